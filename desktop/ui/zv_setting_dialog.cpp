/*
 * Runs the settings window over a shared CAppSetting record. InitWindow copies the record into the
 * controls, then wires each control so that a user change writes its field and saves at once. The
 * browser path comes from a process-wide chooser, which SetChooser can replace. Update checks run
 * in one of two ways: through a synchronous check function, or, when SetUpdateWorker supplied a
 * factory, through a worker. The worker's outcomes arrive as program-command events and are
 * handled in OnUpdateMessage, and a worker waiting on the upgrade question is released with
 * Answer.
 */
#include "zv_setting_dialog.h"

#include "ui_SettingsDialog2.h"
#include "zv_app_setting.h"
#include "zv_events.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {
// Function-local static, so one chooser serves every dialog in the process; while it is empty,
// ChooseBrowser falls back to DefaultChooser.
CSettingDialog::Chooser &ChooserRef() {
    static CSettingDialog::Chooser c;
    return c;
}

QString DefaultChooser(QWidget *owner) {
    // Linux programs carry no file extension: any executable file may be chosen.
    QString path = QFileDialog::getOpenFileName(owner, QObject::tr("选择浏览器"), QStringLiteral("/usr/bin"),
                                                QObject::tr("可执行文件(*)"));
    if (path.isEmpty()) return QString();
    QFileInfo fi(path);
    // Cancel gives an empty path, and so does a path that is missing or not executable, so the
    // caller only ever receives a runnable program's absolute path.
    return fi.exists() && fi.isExecutable() ? fi.absoluteFilePath() : QString();
}
}  // namespace

void CSettingDialog::SetChooser(Chooser c) {
    ChooserRef() = std::move(c);
}

CSettingDialog::CSettingDialog(CAppSetting &setting, ZvUpdateCheckFn update_check, QWidget *parent)
    : CBaseDialog(QStringLiteral("SettingsDialog2.xml"), true, parent),
      ui(new Ui::SettingsDialog2),
      m_set(setting),
      m_update_check(std::move(update_check)) {
    ui->setupUi(this);
    ConnectDefaults();
}

CSettingDialog::~CSettingDialog() {
    // A worker blocked on the upgrade question (message value 4) is answered no first, so it can
    // finish and the reset below can return.
    if (m_worker) m_worker->Answer(false);
    m_worker.reset();  // joins the worker before the window goes away
    delete ui;
}

void CSettingDialog::SetUpdateWorker(ZvUpdateWorkerFactory factory,
                                     std::function<bool(QWidget *owner)> launch) {
    m_worker_factory = std::move(factory);
    m_launch = std::move(launch);
}

void CSettingDialog::InitWindow() {
    m_loading = true;  // the autostart entry is not rewritten while the controls are filled
    ui->SettingAuto->setChecked(m_set.autostart != 0);
    ui->SettingAutoLogin->setChecked(m_set.autologin != 0);
    ui->SettingAutoMin->setChecked(m_set.automin != 0);
    ui->SettingAutoUpdate->setChecked(m_set.autoupdate != 0);
    ui->SettingTray1->setChecked(m_set.tray != 0);
    ui->SettingTray2->setChecked(m_set.tray == 0);
    ui->search_tip->setText(m_set.custompath.isEmpty() ? tr("选择浏览器程序") : m_set.custompath);
    ui->setting_brower->addItem(tr("默认浏览器"));
    ui->setting_brower->addItem(tr("自定义浏览器"));
    ui->setting_brower->setCurrentIndex(m_set.brower == 1 ? 1 : 0);
    ui->find_container->setVisible(m_set.brower == 1);
    ui->webhost->setText(m_set.webhost);
    ui->webhost->setPlaceholderText(QStringLiteral("https://"));
    ui->webhost_tips->clear();
    ui->webhost_tips->hide();  // only a complaint takes room
    // The update button and its row show when either a synchronous check or a worker factory is
    // present, so SetUpdateWorker must run before this.
    const bool can_update = m_update_check || m_worker_factory;
    ui->updatebtn->setVisible(can_update);
    ui->settings_buttons->setVisible(can_update);
    m_loading = false;

    // Handlers are connected only after the fill, and each also returns while m_loading is set, so
    // loading never writes values back. Autostart saves the whole record and then rewrites the
    // autostart entry.
    connect(ui->SettingAuto, &QCheckBox::toggled, this, [this](bool on) {
        if (m_loading) return;
        m_set.autostart = on ? 1 : 0;
        m_set.SaveAll();
        m_set.WriteAutostart(on);
    });
    // Shared wiring for plain on/off options: field points at a uint32_t member of CAppSetting,
    // which is set to 1 or 0, and only the options part is saved.
    auto option = [this](QCheckBox *box, uint32_t CAppSetting::*field) {
        connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
            if (m_loading) return;
            m_set.*field = on ? 1 : 0;
            m_set.SaveOptions();
        });
    };
    option(ui->SettingAutoLogin, &CAppSetting::autologin);
    option(ui->SettingAutoMin, &CAppSetting::automin);
    option(ui->SettingAutoUpdate, &CAppSetting::autoupdate);
    // A switch makes both radio buttons emit toggled, one off and one on; only the one turning on
    // writes, so each switch saves once.
    connect(ui->SettingTray1, &QRadioButton::toggled, this, [this](bool on) {
        if (m_loading || !on) return;
        m_set.tray = 1;
        m_set.SaveAll();
    });
    connect(ui->SettingTray2, &QRadioButton::toggled, this, [this](bool on) {
        if (m_loading || !on) return;
        m_set.tray = 0;
        m_set.SaveAll();
    });
    // activated fires only on a user choice, not on the setCurrentIndex above; index 0 is the
    // default browser and 1 the custom one, whose path row is then shown.
    connect(ui->setting_brower, &QComboBox::activated, this, [this](int index) {
        m_set.brower = static_cast<uint32_t>(index);
        m_set.SaveAll();
        ui->find_container->setVisible(index == 1);
    });
    connect(ui->search_tip, &QPushButton::clicked, this, &CSettingDialog::ChooseBrowser);
    connect(ui->webhost, &QLineEdit::editingFinished, this, &CSettingDialog::ApplyWebHost);
    connect(ui->webhost, &QLineEdit::textEdited, this, [this] {
        ui->webhost_tips->clear();
        ui->webhost_tips->hide();
    });
    connect(ui->updatebtn, &QPushButton::clicked, this, [this] {
        if (!m_worker_factory) {
            // Without a factory the check runs synchronously, and the window closes when it
            // returns true.
            if (ZvRunUpdateCheck(this, m_update_check)) CloseOnce();
            return;
        }
        if (m_update_busy) return;  // one check at a time
        // Any previous worker is destroyed before a new one is made; m_update_busy becomes true
        // only when a worker was made and Start accepted.
        m_worker.reset();
        m_worker = m_worker_factory(this);
        m_update_busy = m_worker && m_worker->Start(false);
    });
}

bool CSettingDialog::event(QEvent *e) {
    // Program-command events are consumed here whatever their code; only kZvCmdUpdate is acted on,
    // with LParam as the outcome value.
    if (e->type() == ZvWindowMessage::TypeOf(kZvMsgProgramCommand)) {
        auto *m = static_cast<ZvWindowMessage *>(e);
        if (m->WParam() == kZvCmdUpdate) OnUpdateMessage(static_cast<int>(m->LParam()));
        return true;
    }
    return CBaseDialog::event(e);
}

void CSettingDialog::OnUpdateMessage(int value) {
    // Every value but 4 ends the worker; a declined 4 ends it too.
    m_update_busy = value == 4;
    switch (value) {
        case 1:  // downloaded: hand over to the updater and end the program
            // With no launcher, or one that returns false, the window stays open.
            if (m_launch && m_launch(this)) CloseOnce();
            break;
        case 2:
            MessageBox(tr("您已经是最新版本"), tr("提示"), 0);
            break;
        case 3:
            MessageBox(tr("下载安装包失败"), tr("提示"), 0);
            break;
        case 4: {  // the worker waits for the answer
            // The worker counts as busy only when the user accepts, but it gets the answer either
            // way.
            const bool ok = MessageBox(tr("发现新版本，是否升级"), tr("升级提醒"), 1) == kMsgOk;
            m_update_busy = ok;
            if (m_worker) m_worker->Answer(ok);
            break;
        }
        default:
            break;
    }
}

bool CSettingDialog::ApplyWebHost() {
    // Leading and trailing spaces are dropped before comparing; an unchanged address returns true
    // without saving.
    const QString text = ui->webhost->text().trimmed();
    if (text == m_set.webhost) return true;
    // An empty field goes back to the program's default server.
    if (!m_set.SaveWebHost(text)) {
        // The typed text stays in the field, and the complaint stays until the next edit clears
        // it.
        ui->webhost_tips->setText(tr("服务器地址无效，请输入 http:// 或 https:// 开头的地址"));
        ui->webhost_tips->show();
        return false;
    }
    // On success the field shows the address as m_set now holds it, and any earlier complaint is
    // removed.
    ui->webhost->setText(m_set.webhost);
    ui->webhost_tips->clear();
    ui->webhost_tips->hide();
    return true;
}

void CSettingDialog::ChooseBrowser() {
    // An empty result (cancel or an unusable file) leaves the stored path and the button text
    // unchanged. Only custompath is written; the browser choice itself is set by the combo box.
    QString path = ChooserRef() ? ChooserRef()(this) : DefaultChooser(this);
    if (path.isEmpty()) return;
    ui->search_tip->setText(path);
    m_set.custompath = path;
    m_set.SaveAll();
}
