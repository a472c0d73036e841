/*
 * Implements the dialog windows. CFramelessDialog paints a white rounded box with a grey border,
 * clips the window to a rounded mask and lets the user drag it by its caption area. CBaseDialog
 * adds a one-time InitWindow, a fixed designed size, a single close path through CloseOnce, and
 * virtual hooks for timers, keys and closing. CMessageDialog sizes itself to its text and ends
 * with kMsgOk, kMsgCancel or kMsgClose. For CBaseDialog subclasses the order is: the constructor
 * calls setupUi and ConnectDefaults, then PrepareShow runs, then show or exec.
 */
#include "zv_dialogs.h"

#include "ui_MessageBoxDialog.h"
#include "ui_about_dlg2.h"
#include "ui_wait_dlg.h"
#include "zv_app_setting.h"
#include "zv_events.h"
#include "zv_sync_action.h"
#include "zv_ui_common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QUrl>
#include <QWindow>

// ---------------------------------------------------------------- CFramelessDialog
CFramelessDialog::CFramelessDialog(QWidget *parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

int CFramelessDialog::RoundCorner() const {
    // Only the first number of "roundcorner" counts, and a negative value becomes 0; when
    // ZvParseInts returns nothing the radius is 8.
    QList<int> v = ZvParseInts(property("roundcorner").toString());
    return v.isEmpty() ? 8 : qMax(0, v[0]);
}

QRect CFramelessDialog::CaptionRect() const {
    // "left,top,right,bottom": from the left edge + left to the right edge - right, from top to bottom.
    QList<int> v = ZvParseInts(property("caption").toString());
    // Any count other than four uses the full width and the top 40 rows; for example "10,0,20,40"
    // on a 300-wide window gives x 10..279 and y 0..39.
    if (v.size() != 4) v = {0, 0, 0, 40};
    return QRect(QPoint(v[0], v[1]), QPoint(width() - v[2] - 1, v[3] - 1));
}

bool CFramelessDialog::IsCaptionHit(QPoint pos) const {
    if (!CaptionRect().contains(pos)) return false;
    // Walks from the deepest child under pos up to the dialog, so a control anywhere in that
    // chain, such as a button containing a label, refuses the drag.
    for (QWidget *w = childAt(pos); w && w != this; w = w->parentWidget()) {
        // Buttons and options, edits and selectable texts keep their own mouse handling.
        if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) ||
            qobject_cast<QComboBox *>(w))
            return false;
        // A widget whose "zvtext" property is true counts as selectable text.
        if (w->property("zvtext").toBool()) return false;
    }
    return true;
}

void CFramelessDialog::CenterOver(QWidget *owner) {
    QRect area;
    // Uses the owner's frame if it is visible, otherwise the primary screen's available area; with
    // neither, the window is not moved. Example: owner frame at (100,100) sized 800x600 has centre
    // (499,399), so a 300x200 dialog moves to (349,299).
    if (owner && owner->isVisible())
        area = owner->frameGeometry();
    else if (QScreen *s = QGuiApplication::primaryScreen())
        area = s->availableGeometry();
    if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2));
}

void CFramelessDialog::resizeEvent(QResizeEvent *e) {
    // The window region: a rounded rectangle one pixel larger than the window.
    int r = RoundCorner();
    QPainterPath path;
    // Extends the rectangle one pixel past each edge so that the 1-pixel border drawn in
    // paintEvent lies inside the mask; the mask is rebuilt on each resize because it is in pixels.
    path.addRoundedRect(QRectF(-1, -1, width() + 2, height() + 2), r, r);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    QDialog::resizeEvent(e);
}

void CFramelessDialog::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int r = RoundCorner();
    // The half-pixel inset puts the 1-pixel pen on whole pixels instead of spreading it over two.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(0xC9, 0xD1, 0xDC), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, r, r);
}

void CFramelessDialog::mousePressEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton && IsCaptionHit(e->position().toPoint())) {
        // Let the window system move the window where it can; otherwise move it ourselves.
        if (windowHandle() && windowHandle()->startSystemMove()) return;
        m_dragging = true;
        m_drag_offset = e->globalPosition().toPoint() - frameGeometry().topLeft();
        return;
    }
    QDialog::mousePressEvent(e);
}

void CFramelessDialog::mouseMoveEvent(QMouseEvent *e) {
    if (m_dragging) {
        move(e->globalPosition().toPoint() - m_drag_offset);
        return;
    }
    QDialog::mouseMoveEvent(e);
}

void CFramelessDialog::mouseReleaseEvent(QMouseEvent *e) {
    // Any button release ends a manual drag.
    m_dragging = false;
    QDialog::mouseReleaseEvent(e);
}

// ---------------------------------------------------------------- CBaseDialog
CBaseDialog::CBaseDialog(const QString &layout, bool auto_delete, QWidget *parent)
    : CFramelessDialog(parent), m_layout(layout), m_auto_delete(auto_delete) {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

void CBaseDialog::ConnectDefaults() {
    if (auto *b = findChild<QAbstractButton *>(QStringLiteral("closebtn")))
        connect(b, &QAbstractButton::clicked, this, [this] {
            OnClose();
            CloseOnce();
        });
    if (auto *b = findChild<QAbstractButton *>(QStringLiteral("exitbtn")))
        connect(b, &QAbstractButton::clicked, this, [this] {
            OnClose();
            // Queued, so quit happens after the click handler returns to the event loop.
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        });
}

void CBaseDialog::EnsureInit() {
    // PrepareShow calls this on every opening; the flag keeps InitWindow to the first one.
    if (m_inited) return;
    m_inited = true;
    InitWindow();
}

void CBaseDialog::PrepareShow(QWidget *owner) {
    // Passing the current flags keeps the frameless, on-top window flags across the reparent.
    if (owner && owner != parentWidget()) setParent(owner, windowFlags());
    // The form's geometry is the window's size until it is first shown; take it before anything
    // (initialisation, layout activation) can change it.
    if (!m_designed.isValid()) m_designed = size();
    EnsureInit();
    setFixedSize(m_designed);
    CenterOver(owner);
}

bool CBaseDialog::ShowModeless(QWidget *owner) {
    PrepareShow(owner);
    show();
    return isVisible() || testAttribute(Qt::WA_WState_Created);
}

int CBaseDialog::DoModal(QWidget *owner) {
    PrepareShow(owner);
    int code = exec();
    // deleteLater rather than delete, so the object stays alive until control is back in the event
    // loop; code is already a local copy.
    if (m_auto_delete) deleteLater();
    return code;
}

void CBaseDialog::CloseOnce() {
    if (m_closing) return;
    // Set before done(1), so closebtn, Escape and the work callback together still close only
    // once.
    m_closing = true;
    done(1);
}

int CBaseDialog::MessageBox(const QString &text, const QString &caption, int mode) {
    return ZvMessageBox(this, text, caption, mode);
}

void CBaseDialog::timerEvent(QTimerEvent *e) {
    if (!HandleTimer(e->timerId())) CFramelessDialog::timerEvent(e);
}

void CBaseDialog::keyPressEvent(QKeyEvent *e) {
    if (!HandleKeyDown(e)) CFramelessDialog::keyPressEvent(e);
}

void CBaseDialog::closeEvent(QCloseEvent *e) {
    OnClose();
    CFramelessDialog::closeEvent(e);
}

void CBaseDialog::reject() {
    // Escape and the window manager's close behave like closebtn.
    OnClose();
    CloseOnce();
}

// ---------------------------------------------------------------- message box
CMessageDialog::CMessageDialog(QWidget *owner, const QString &text, const QString &caption, int mode)
    : CFramelessDialog(owner), ui(new Ui::MessageBoxDialog), m_owner(owner) {
    ui->setupUi(this);
    // Each button ends exec with its own code; the reject override maps Escape and the window
    // close to kMsgClose.
    connect(ui->closebtn, &QAbstractButton::clicked, this, [this] { done(kMsgClose); });
    connect(ui->okbtn, &QAbstractButton::clicked, this, [this] { done(kMsgOk); });
    connect(ui->cancelbtn, &QAbstractButton::clicked, this, [this] { done(kMsgCancel); });
    if (mode == 0) ui->cancelbtn->hide();
    ui->caption->setText(caption);
    ui->text->setText(text);
    ui->text->setFont(ZvFont(0));
    QLayout *row = ui->TextLayout->layout();
    int tw = QFontMetrics(ZvFont(0)).horizontalAdvance(text);
    // A negative spacing counts as 0. Example: text 400 px, spacing 6, left margin 12 gives
    // 400+6+12+15 = 433; text 100 px gives 133, so the 280 minimum applies.
    int w =
        FitWidth(tw, row->spacing() > 0 ? row->spacing() : 0, row->contentsMargins().left(), kInitialWidth);
    resize(w, height());
    setMinimumWidth(w);
    ui->okbtn->setDefault(true);
}

CMessageDialog::~CMessageDialog() {
    delete ui;
}

int CMessageDialog::FitWidth(int text_width, int child_padding, int left_inset, int initial) {
    return qMax(initial, text_width + child_padding + left_inset + 15);
}

int CMessageDialog::Run() {
    // m_owner is a QPointer, so if the owner was destroyed it is null and the box centres on the
    // primary screen.
    CenterOver(m_owner);
    return exec();
}

int ZvMessageBox(QWidget *owner, const QString &text, const QString &caption, int mode) {
    CMessageDialog d(owner, text, caption, mode);
    return d.Run();
}

// ---------------------------------------------------------------- update check
bool ZvRunUpdateCheck(QWidget *owner, const ZvUpdateCheckFn &check) {
    if (!check) return false;
    int r = check(owner);
    // A positive result asks with mode 1; only kMsgOk posts the update command and returns true,
    // while cancel or close returns false.
    if (r > 0) {
        if (ZvMessageBox(owner, QObject::tr("发现最新版本，是否升级"), QObject::tr("升级提醒"), 1) ==
            kMsgOk) {
            ZvPostMessage(ZvMainWindowRef(), kZvMsgProgramCommand, kZvCmdUpdate, 4);
            return true;
        }
        return false;
    }
    // Zero and negative results only inform the user; both return false.
    if (r == 0)
        ZvMessageBox(owner, QObject::tr("您已经是最新版本"), QObject::tr("提示"), 0);
    else
        ZvMessageBox(owner, QObject::tr("检查更新失败，请稍后重试"), QObject::tr("提示"), 0);
    return false;
}

// ---------------------------------------------------------------- about
CAboutDialog::CAboutDialog(uint32_t core_version, ZvUpdateCheckFn update_check, QWidget *parent)
    : CBaseDialog(QStringLiteral("about_dlg2.xml"), true, parent),
      ui(new Ui::about_dlg2),
      m_core_version(core_version),
      m_update_check(std::move(update_check)) {
    ui->setupUi(this);
    ConnectDefaults();
}

CAboutDialog::~CAboutDialog() {
    delete ui;
}

QString CAboutDialog::VersionText(int major, int minor, int build, unsigned core) {
    // The core version is printed in hex without a prefix: (2,1,305,0x1a2b) gives "2.1.305 -1a2b".
    return QString::asprintf("%d.%d.%d -%x", major, minor, build, core);
}

namespace {
// Only web addresses are opened; anything else in the setting is ignored.
void OpenWebAddress(const QString &address) {
    QUrl u(address);
    // Schemes such as file are rejected, so a setting can only open a web page.
    if (u.isValid() && (u.scheme() == u"http" || u.scheme() == u"https")) QDesktopServices::openUrl(u);
}
}  // namespace

void CAboutDialog::InitWindow() {
    const CAppSetting &s = ZvSetting();
    ui->logo->setPixmap(ZvImage(QStringLiteral("images\\logo.png"), QSize(64, 64)));
    ui->text_full_name->setText(s.makerName);
    ui->text_support->setText(s.supportLine);
    ui->text_web->setText(s.webSite);
    ui->verno->setText(VersionText(s.Major(), s.Minor(), s.Build(), m_core_version));
    // Without an update check there is nothing the button could do: it is not offered.
    ui->updatebtn->setVisible(static_cast<bool>(m_update_check));
    connect(ui->updatebtn, &QAbstractButton::clicked, this, [this] {
        // The about window closes only when the user accepted the update.
        if (ZvRunUpdateCheck(this, m_update_check)) CloseOnce();
    });
    connect(ui->visit1, &QAbstractButton::clicked, this, [] { OpenWebAddress(ZvSetting().privacyUrl); });
    connect(ui->visit2, &QAbstractButton::clicked, this, [] { OpenWebAddress(ZvSetting().agreementUrl); });
}

// ---------------------------------------------------------------- wait
CWaitDlg::CWaitDlg(QWidget *parent)
    : CBaseDialog(QStringLiteral("wait_dlg.xml"), false, parent), ui(new Ui::wait_dlg) {
    ui->setupUi(this);
    ConnectDefaults();
}

CWaitDlg::~CWaitDlg() {
    delete ui;
}

void CWaitDlg::InitWindow() {
    // The progress bar is looked up by name and may be absent; HandleTimer checks for null.
    m_progress = findChild<QProgressBar *>(QStringLiteral("progress1"));
    // Timer ids are matched in HandleTimer; other ids fall through to the base timerEvent.
    m_timer = startTimer(kTimerMs);
    CenterOver(parentWidget());
}

bool CWaitDlg::HandleTimer(int id) {
    if (id != m_timer) return false;
    // Advances one step per 300 ms tick.
    if (m_progress) m_progress->setValue(m_progress->value() + 1);
    return true;
}

void CWaitDlg::SetText(const QString &t) {
    ui->text->setText(t);
}

int CWaitDlg::Run(QWidget *owner, const QString &text, std::function<int()> work) {
    CWaitDlg dlg(owner);
    dlg.SetText(text);
    int result = 0;
    // The callback stores the work's result and ends exec; if the user closes the window first,
    // result stays 0 and the later CloseOnce does nothing. action is declared after dlg, so it is
    // destroyed first, before the dialog and result that its callback refers to.
    CSyncAction action(&dlg, std::move(work), [&dlg, &result](int r) {
        result = r;
        dlg.CloseOnce();
    });
    // The dialog is prepared before the work starts, so a quick callback already finds an
    // initialised window.
    dlg.PrepareShow(owner);
    action.Start(false);
    dlg.exec();
    action.Stop(true);
    return result;
}
