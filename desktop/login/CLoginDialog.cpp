/*
 * Runs the sign-in window. The first show queues OpenSteps, which prepares the web API, checks the
 * adapter and the client version, then tries AutoSignIn before leaving the form to the user. Code
 * requests and sign-ins run on CSyncAction workers whose callbacks update the form. Every exit
 * goes through CloseWith, which records the result Run returns. Update outcomes arrive later as
 * program-command events and resume the same steps. Hooks stand in for the built-in checks and
 * message box, and update actions are skipped when their hook is absent.
 */
#include "CLoginDialog.h"

#include "CWebApi.h"
#include "ui_login_dlg2.h"
#include "web_parse.h"
#include "zv_app_setting.h"
#include "zv_events.h"
#include "zv_logs.h"
#include "zv_signin.h"
#include "zv_sync_action.h"

#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>

namespace {

constexpr int kTimerId = 2018;
constexpr int kUpdateDownloaded = kZvUpdateDownloaded;
constexpr int kUpdateFailed = kZvUpdateFailedAtSignIn;
constexpr int kErrTooOld = 40003;

bool g_centerSet = false;  // the acceleration engine's center is set once per process

}  // namespace

// Returns a writable reference to one process-wide value, 1000 ms unless changed. OpenSteps reads
// it when it starts the timer, so a change affects only timers started afterwards.
int &CLoginDialog::TimerIntervalMs() {
    static int ms = 1000;
    return ms;
}

CLoginDialog::CLoginDialog(const ZvSignInHooks &hooks, QWidget *parent)
    : CFramelessDialog(parent), m_hooks(hooks), ui(new Ui::login_dlg2) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("zarvo SD-WAN"));
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("timer2018"));
    connect(m_timer, &QTimer::timeout, this, &CLoginDialog::OnTimer2018);

    connect(ui->user_input, &QLineEdit::textChanged, this, &CLoginDialog::UpdateLoginButton);
    connect(ui->verify_input, &QLineEdit::textChanged, this, &CLoginDialog::UpdateLoginButton);
    connect(ui->verifybtn, &QPushButton::clicked, this, &CLoginDialog::OnVerifyClicked);
    connect(ui->login_btn, &QPushButton::clicked, this, &CLoginDialog::OnLoginClicked);
    connect(ui->auto_login, &QCheckBox::toggled, this, &CLoginDialog::OnAutoLoginChanged);
    connect(ui->closebtn, &QPushButton::clicked, this, [this] {
        m_timer->stop();
        CloseWith(0);
    });
    connect(ui->minbtn, &QPushButton::clicked, this, &QWidget::showMinimized);
    ui->version_text->setText(QStringLiteral("版本 %1").arg(ZvSetting().version));

    // Step 1 of opening: the stored user name and option, countdown not started.
    CAppSetting &s = ZvSetting();
    ui->user_input->setText(s.userid);
    {
        // Blocked so that loading the stored option does not fire OnAutoLoginChanged and save it
        // straight back.
        QSignalBlocker b(ui->auto_login);
        ui->auto_login->setChecked(s.autologin != 0);
    }
    // -2 marks a countdown that never started and -1 one that ran out. OnTimer2018 ignores every
    // value at or below 0.
    m_countdown = -2;
    UpdateLoginButton();
}

CLoginDialog::~CLoginDialog() {
    // The timer is stopped and both workers released before ui is deleted, because their callbacks
    // write to ui.
    m_timer->stop();
    m_codeAction.reset();  // joins the worker before the form goes away
    m_loginAction.reset();
    delete ui;
}

// A messageBox hook takes over completely. Otherwise the box is owned by the dialog only while it
// is visible.
int CLoginDialog::Message(const QString &text, const QString &caption, int mode) {
    if (m_hooks.messageBox) return m_hooks.messageBox(this, text, caption, mode);
    return ZvMessageBox(isVisible() ? this : nullptr, text, caption, mode);
}

void CLoginDialog::CloseWith(int result) {
    // CloseWith runs once: the first result sticks, and later calls, such as one from a following
    // step, change nothing.
    if (m_closing) return;
    m_closing = true;
    m_result = result;
    m_timer->stop();
    done(result);
}

void CLoginDialog::reject() {
    CloseWith(0);
}

int CLoginDialog::Run() {
    CenterOver(nullptr);
    exec();
    return m_result;
}

void CLoginDialog::showEvent(QShowEvent *e) {
    CFramelessDialog::showEvent(e);
    if (m_opened) return;
    m_opened = true;
    // The remaining opening steps run once the window is on screen (they may close it again).
    QTimer::singleShot(0, this, &CLoginDialog::OpenSteps);
}

void CLoginDialog::OpenSteps() {
    CAppSetting &s = ZvSetting();
    CWebApi &api = CWebApi::Instance();
    const ZvSignInHooks &hooks = m_hooks;

    // Step 2: the acceleration engine's center, once per process.
    if (!g_centerSet) {
        // The center is set only by the first dialog of the process. The port below is recomputed
        // on every opening from the current setting.
        g_centerSet = true;
        api.saasCenter = "12";
        ZV_LOG("use center:%s", api.saasCenter.c_str());
    }
    api.saasCenterPort = s.port ? 8501 : 0;

    // Step 3: virtual adapter.
    QString tun = hooks.adapterCheck ? hooks.adapterCheck() : ZvCheckTunAdapter();
    // A non-empty text is an error: it is shown and the dialog closes with 0 before the token or
    // timer are touched.
    if (!tun.isEmpty()) {
        ZV_LOG("adapter check: %s", tun.toUtf8().constData());
        Message(tun, QStringLiteral("错误"), 0);
        CloseWith(0);
        return;
    }

    // Step 4.
    api.ClearAll();
    // The stored token is reloaded after the clear, so AutoSignIn can sign in with it even when
    // auto sign-in is off.
    api.SetToken(s.token);
    m_timer->start(TimerIntervalMs());

    // Step 5: client version.
    // A file that does not verify is deleted by the check, and the version is checked as usual.
    const bool waiting =
        hooks.setupWaiting ? hooks.setupWaiting() : ZvSetupFileReady(ZvDefaultUpdateConfig());
    // Without a waiting setup file, the version is checked. A newer one is taken at once when
    // auto-update is on; otherwise the user is asked.
    if (!waiting) {
        ZvVersionInfo v =
            hooks.versionCheck ? hooks.versionCheck() : ZvCheckVersionFile(ZvDefaultUpdateConfig());
        if (v.newer) {
            bool go = s.autoupdate != 0;
            if (!go) {
                QString text = v.force ? QStringLiteral("您有新版本可升级，请升级版本后登录使用！")
                                       : QStringLiteral("发现最新版本，是否升级");
                go = Message(text, QStringLiteral("升级提醒"), 0) == kMsgOk;
            }
            if (go && hooks.startUpdate) {
                hooks.startUpdate(this);  // continues with message 4024/1028
                return;
            }
            // A declined forced update closes the dialog. A declined optional one falls through to
            // sign-in, as does an accepted one with no startUpdate hook, which is only logged.
            if (!go && v.force) {
                CloseWith(0);
                return;
            }
            if (go) ZV_LOG("update download not available in this build");
        }
    } else {
        OfferSetupInstall(s.autoupdate == 0);
        if (m_closing) return;
    }

    // Step 6.
    if (AutoSignIn()) return;

    // Step 7.
    raise();
    activateWindow();
    StartTestScript();
}

void CLoginDialog::OfferSetupInstall(bool ask) {
    const ZvSignInHooks &hooks = m_hooks;
    // With ask false the install starts without a question. A declined or failed launch leaves the
    // dialog open.
    bool go = !ask || Message(QStringLiteral("升级文件已经准备好，是否立即升级？"),
                              QStringLiteral("升级提醒"), 1) == kMsgOk;
    if (go && hooks.launchUpdater && hooks.launchUpdater()) CloseWith(0);
}

bool CLoginDialog::AutoSignIn() {
    CAppSetting &s = ZvSetting();
    CWebApi &api = CWebApi::Instance();
    const ZvSignInHooks &hooks = m_hooks;
    // norestore suppresses the restore even with auto sign-in on. A successful manual sign-in
    // resets it to 0.
    if (s.autologin && !s.norestore) {
        api.LoginRestore(s.userid.toStdString(), false);
        // Each kErrTooOld branch returns true, telling the caller the window's fate is settled,
        // whether an update started or the dialog closed.
        if (api.ResultCode() == kErrTooOld) {
            if (s.autoupdate && hooks.startUpdate) {
                hooks.startUpdate(this);
                return true;
            }
            int r = Message(QStringLiteral("当前版本过低，无法正常使用，请升级！"),
                            QStringLiteral("升级提醒"), 0);
            if (r == kMsgOk && hooks.startUpdate) {
                hooks.startUpdate(this);
            } else {
                CloseWith(0);
            }
            return true;
        }
    }
    // A token shorter than 13 characters counts as none.
    if (api.Token().size() < 13) return false;
    bool listed = false;
    // Up to three list requests, each failure followed by a 200 ms sleep on the window thread, so
    // failures hold the window for about 600 ms plus the requests.
    for (int i = 0; i < 3 && !listed; ++i) {
        listed = api.GetSdwanList() != 0;
        if (!listed) QThread::msleep(200);
    }
    if (!listed) return false;
    {
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        // A list that yields neither an SD-WAN nor an OS entry is treated as not signed in, and
        // the form is left to the user.
        if (api.SdwanList().Count() == 0 && api.OsList().Count() == 0) return false;
    }
    CloseWith(1);
    return true;
}

bool CLoginDialog::event(QEvent *e) {
    if (e->type() == ZvWindowMessage::TypeOf(kZvMsgProgramCommand)) {
        auto *m = static_cast<ZvWindowMessage *>(e);
        // A failed update resumes at steps 6 and 7 of OpenSteps, which the update had cut short. A
        // finished download offers the install as step 5 does for a waiting file.
        if (m->WParam() == kZvCmdUpdate && m->LParam() == kUpdateFailed) {
            if (!AutoSignIn()) StartTestScript();
        } else if (m->WParam() == kZvCmdUpdate && m->LParam() == kUpdateDownloaded) {
            OfferSetupInstall(ZvSetting().autoupdate == 0);
        }
        return true;
    }
    return CFramelessDialog::event(e);
}

void CLoginDialog::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (ui->login_btn->isEnabled()) ui->login_btn->click();
        return;
    }
    if (e->key() == Qt::Key_Escape) return;  // only closebtn ends the window
    CFramelessDialog::keyPressEvent(e);
}

void CLoginDialog::UpdateLoginButton() {
    // Needs a code, a user name longer than 10 characters and no sign-in in flight: an 11-digit
    // number enables the button, a 10-digit one does not.
    ui->login_btn->setEnabled(!ui->verify_input->text().isEmpty() && ui->user_input->text().size() > 10 &&
                              !m_loginAction);
}

void CLoginDialog::OnAutoLoginChanged(bool on) {
    CAppSetting &s = ZvSetting();
    s.autologin = on ? 1 : 0;
    s.SaveOptions();
}

void CLoginDialog::OnTimer2018() {
    // Example from a start of 3: the ticks show "2 S", then "1 S"; at 0 the button is re-enabled
    // and the counter is parked at -1.
    if (m_countdown <= 0) return;
    --m_countdown;
    if (m_countdown > 0) {
        ui->verifybtn->setText(QStringLiteral("%1 S").arg(m_countdown));
    } else {
        ui->verifybtn->setEnabled(true);
        ui->verifybtn->setText(QStringLiteral("获取验证码"));
        m_countdown = -1;
    }
}

void CLoginDialog::OnVerifyClicked() {
    QString user = ui->user_input->text().trimmed();
    // An e-mail address (an "@" after the first character) of any length; a phone number of 10 or more.
    if (user.indexOf(u'@', 1) < 0 && user.size() < 10) {
        Message(QStringLiteral("请输入有效手机号"), QStringLiteral("提示"), 0);
        return;
    }
    ui->verifybtn->setEnabled(false);
    m_countdown = kCountdownStart;
    ui->verifybtn->setText(QStringLiteral("%1 S").arg(m_countdown));
    ui->error_tips->clear();
    std::string tel = user.toStdString();
    // As in the destructor, resetting joins any earlier request's worker before a new one is made.
    m_codeAction.reset();
    m_codeAction = std::make_unique<CSyncAction>(
        this, [tel] { return CWebApi::Instance().RequestTelCode(tel); },
        [this](int ok) {
            // Setting 0 makes later ticks do nothing, so the button is restored here directly.
            if (ok) return;
            m_countdown = 0;
            ui->verifybtn->setEnabled(true);
            ui->verifybtn->setText(QStringLiteral("获取验证码"));
            ShowWebError("code request");
        });
    m_codeAction->Start(false);
}

void CLoginDialog::OnLoginClicked() {
    if (m_loginAction) return;
    ui->login_btn->setEnabled(false);
    ui->error_tips->clear();
    QString user = ui->user_input->text().trimmed();
    ZvSetting().SaveUserName(user);
    std::string tel = user.toStdString(), code = ui->verify_input->text().trimmed().toStdString();
    m_loginAction = std::make_unique<CSyncAction>(
        this,
        [tel, code] {
            CWebApi &api = CWebApi::Instance();
            // The worker returns 0 when sign-in fails, 1 when the network list cannot be fetched
            // afterwards, and 2 when both succeed.
            if (!api.LoginByTel(tel, code)) return 0;
            return api.GetSdwanList() ? 2 : 1;
        },
        [this](int r) {
            // The worker has finished; release it on the next turn of the loop (not from inside its own
            // call).
            QTimer::singleShot(0, this, [this] {
                m_loginAction.reset();
                UpdateLoginButton();
            });
            if (r == 0) {
                ShowWebError("sign-in");
                return;
            }
            // Set for 1 as well as 2, so AutoSignIn's restore runs again on a later start.
            ZvSetting().norestore = 0;
            if (r == 2) {
                m_timer->stop();
                CloseWith(1);
            } else {
                ShowWebError("network list");
            }
        });
    m_loginAction->Start(false);
}

void CLoginDialog::ShowWebError(const char *what) {
    CWebApi &api = CWebApi::Instance();
    int code;
    QString text;
    {
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        code = api.ResultCode();
        text = api.ErrorText();
    }
    ZV_LOG("%s failed: code %d", what, code);
    ui->error_tips->setText(ZvWebErrorText(code, text));
}

// Scripted runs (scripts/signin-flow.sh): fills the inputs from the environment, clicks
// the named controls and saves a picture of the window. Inactive unless
// ZV_TEST_SCRIPT is set.
void CLoginDialog::StartTestScript() {
    if (!qEnvironmentVariableIsSet("ZV_TEST_SCRIPT")) return;
    QString shots = qEnvironmentVariable("ZV_TEST_SHOT_DIR");
    auto shot = [this, shots](const QString &name) {
        if (!shots.isEmpty()) grab().save(shots + u'/' + name);
    };
    // After 300 ms the first picture is taken; without ZV_TEST_TEL that is all the script does.
    QTimer::singleShot(300, this, [this, shot] {
        shot(QStringLiteral("login.png"));
        QString tel = qEnvironmentVariable("ZV_TEST_TEL");
        if (tel.isEmpty()) return;
        ui->user_input->setText(tel);
        if (qEnvironmentVariableIntValue("ZV_TEST_AUTOLOGIN")) ui->auto_login->setChecked(true);
        findChild<QPushButton *>(QStringLiteral("verifybtn"))->click();
        QString code_file = qEnvironmentVariable("ZV_TEST_CODE_FILE");
        // Polls every 200 ms. A missing, unreadable or empty file waits for the next tick, and the
        // first non-empty code stops polling and clicks the login button.
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll, code_file, shot] {
            QFile f(code_file);
            if (!f.open(QIODevice::ReadOnly)) return;
            QString code = QString::fromUtf8(f.readAll()).trimmed();
            if (code.isEmpty()) return;
            poll->stop();
            ui->verify_input->setText(code);
            shot(QStringLiteral("login_code.png"));
            findChild<QPushButton *>(QStringLiteral("login_btn"))->click();
        });
        poll->start(200);
    });
}
