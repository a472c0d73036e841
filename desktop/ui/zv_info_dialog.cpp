/*
 * Shows one of two engine log lists in a list widget and keeps appending what arrives. InitWindow
 * wires the tab buttons, the context menu and the hide button, fills the list and starts the
 * one-second timer. Each OnTimer tick reads the entries after m_next from the shown list and hands
 * them to AddEntry, which cuts and colours them. ShowList and OnTimer hold m_mu while they read,
 * and OnClose stops the timer and empties the list.
 */
#include "zv_info_dialog.h"

#include "ui_info_dlg2.h"
#include "zv_logs.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

// The timer is connected here but only started at the end of InitWindow, after the first fill.
CInfoDialog::CInfoDialog(CEngineLogList &tunnel, CEngineLogList &accel, bool has_saas, QWidget *parent)
    : CBaseDialog(QStringLiteral("info_dlg2.xml"), true, parent),
      ui(new Ui::info_dlg2),
      m_tunnel(tunnel),
      m_accel(accel),
      m_has_saas(has_saas) {
    ui->setupUi(this);
    ConnectDefaults();
    connect(&m_timer, &QTimer::timeout, this, &CInfoDialog::OnTimer);
}

CInfoDialog::~CInfoDialog() {
    delete ui;
}

void CInfoDialog::InitWindow() {
    auto *tabs = new QButtonGroup(this);
    tabs->setExclusive(true);
    tabs->addButton(ui->my_sdwan);
    tabs->addButton(ui->my_saas);
    ui->my_saas->setVisible(m_has_saas);
    // Tab 1 is the tunnel list and tab 2 the accel list, as List maps them.
    connect(ui->my_sdwan, &QPushButton::clicked, this, [this] { ShowList(1); });
    connect(ui->my_saas, &QPushButton::clicked, this, [this] { ShowList(2); });
    connect(ui->scroll_down, &QPushButton::clicked, ui->info_list, &QListWidget::scrollToBottom);
    connect(ui->hidebtn, &QPushButton::clicked, this, [this] {
        OnClose();
        CloseOnce();
    });
    connect(ui->info_list, &QListWidget::customContextMenuRequested, this, [this](QPoint pos) {
        QMenu menu(this);
        QAction *one = menu.addAction(tr("复 制"));
        QAction *all = menu.addAction(tr("复制所有"));
        one->setData(kCopyOne);
        all->setData(kCopyAll);
        if (QAction *a = menu.exec(ui->info_list->viewport()->mapToGlobal(pos)))
            RunMenuCommand(a->data().toInt());
    });
    ShowList(1);
    m_timer.start(kTimerMs);
}

void CInfoDialog::ShowList(int which) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Any value other than 1 selects list 2. Per the header's note on m_next, resetting it to 0
    // replays the chosen list from its start.
    m_shown = which == 1 ? 1 : 2;
    (m_shown == 1 ? ui->my_sdwan : ui->my_saas)->setChecked(true);
    ui->info_list->clear();
    m_next = 0;
    for (const QString &e : List(m_shown).ReadSince(&m_next)) AddEntry(e);
}

QColor CInfoDialog::ColorFor(const QString &text) {
    if (text.contains(QLatin1String("ERR"))) return QColor::fromRgba(0xFFFF0000);
    if (text.contains(QLatin1String("WARN"))) return QColor::fromRgba(0xFFFF7F24);
    return QColor::fromRgba(0xFF000000);
}

void CInfoDialog::AddEntry(const QString &text) {
    QListWidget *list = ui->info_list;
    // Trimming happens before adding: at 501 items the 200 oldest go, leaving 301 plus the new
    // pieces, so the list stays near 500 lines.
    if (list->count() > kMaxLines)
        for (int i = 0; i < kDropLines; ++i) delete list->takeItem(0);
    QColor c = ColorFor(text);
    // The at == 0 test and the break give an empty entry exactly one empty line. A 150-character
    // entry becomes pieces of 68, 68 and 14 characters, all in one colour.
    for (qsizetype at = 0; at < text.size() || at == 0; at += kPieceChars) {
        auto *item = new QListWidgetItem(text.mid(at, kPieceChars));
        item->setForeground(c);
        list->addItem(item);
        if (text.isEmpty()) break;
    }
    m_scroll = true;
}

void CInfoDialog::OnTimer() {
    // Scrolling runs before this tick's reading, so lines added in this tick are scrolled into
    // view on the next tick.
    if (m_scroll) {
        m_scroll = false;
        ui->info_list->scrollToBottom();
    }
    std::lock_guard<std::mutex> lk(m_mu);
    for (const QString &e : List(m_shown).ReadSince(&m_next)) AddEntry(e);
}

void CInfoDialog::CopySelected() {
    QListWidgetItem *it = ui->info_list->currentItem();
    if (it) QGuiApplication::clipboard()->setText(it->text());
}

void CInfoDialog::CopyAll() {
    QString all;
    // Each item ends with a newline, so the pieces of a cut entry land on separate lines.
    for (int i = 0; i < ui->info_list->count(); ++i) all += ui->info_list->item(i)->text() + u'\n';
    QGuiApplication::clipboard()->setText(all);
}

void CInfoDialog::RunMenuCommand(int id) {
    if (id == kCopyOne) CopySelected();
    if (id == kCopyAll) CopyAll();
}

bool CInfoDialog::HandleKeyDown(QKeyEvent *e) {
    if (e->matches(QKeySequence::Copy)) {
        CopySelected();
        return true;
    }
    return false;
}

void CInfoDialog::OnClose() {
    m_timer.stop();
    ui->info_list->clear();
}
