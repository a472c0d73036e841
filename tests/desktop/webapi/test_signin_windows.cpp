// Sign-in and selection windows against the lab web service, driven by the controls'
// object names (offscreen platform). Each case starts from the state it sets up.
#include "CLoginDialog.h"
#include "CNetDialog.h"
#include "CWebApi.h"
#include "lab_web_fixture.h"
#include "zv_app_setting.h"
#include "zv_signin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// One lab server, started once, serves every case; the hooks stand in for the adapter check and
// message boxes, so no dialog blocks on a real popup and every message text can be compared.
class TestSignInWindows : public QObject {
    Q_OBJECT
    LabWeb m_lab;
    // Cleared by init() before each case, so each case compares only the messages it caused.
    QStringList m_messages;
    ZvSignInHooks m_hooks;

    template <class T>
    static T *Child(QWidget *w, const char *name) {
        // qFatal stops the whole run rather than failing one case, so a renamed control shows up
        // at once instead of as a null pointer in a later step.
        T *c = w->findChild<T *>(QString::fromUtf8(name));
        if (!c) qFatal("no control %s", name);
        return c;
    }
    // Signs in through the web API directly (for the selection window cases).
    bool ApiSignIn(const std::string &tel) {
        // Requests a code, reads it back from the lab's log, signs in and fetches the network
        // list, so CWebApi already holds the lists a CNetDialog reads; SmsCode returns an empty
        // string after 5 s without a code, and the sign-in then fails.
        CWebApi &api = CWebApi::Instance();
        if (!api.RequestTelCode(tel)) return false;
        std::string code = m_lab.SmsCode(tel);
        return api.LoginByTel(tel, code) && api.GetSdwanList();
    }
    void SignedOut() {
        // Turns off automatic sign-in, saves the logout and clears the in-memory token, so the
        // next CLoginDialog has no token to sign in with and waits for input.
        CAppSetting &s = ZvSetting();
        s.autologin = 0;
        s.SaveLogout();
        s.SaveOptions();
        CWebApi::Instance().SetToken(QString());
    }

private slots:
    void initTestCase() {
        // The lab must be running before the host variable is set, because Url() carries the port
        // the lab reports only after it has bound it.
        QVERIFY(m_lab.Start());
        qputenv("ZV_WEBAPI_HOST", m_lab.Url().c_str());
        qputenv("ZV_WEBAPI_CAFILE", ZV_LAB_CERT);
        ZvSetting().Load();
        ZvPrepareWebApi();
        auto &h = m_hooks;
        // An empty string means no adapter problem, the same result tunAdapterCheck expects for a
        // usable device, so sign-in does not depend on this machine's tun setup.
        h.adapterCheck = [] { return QString(); };
        // Records the text and answers 1 without showing a window.
        h.messageBox = [this](QWidget *, const QString &text, const QString &, int) {
            m_messages << text;
            return 1;
        };
    }
    void init() { m_messages.clear(); }

    // Per these rows an 11-digit phone number with a code enables sign-in, 10 digits or an empty
    // code do not, and an e-mail address is accepted even with a one-character code.
    void loginButtonFollowsInputs_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("phone 11, code") << "13800000001"
                                        << "123456" << true;
        QTest::newRow("phone 10, code") << "1380000000"
                                        << "123456" << false;
        QTest::newRow("phone 11, no code") << "13800000001"
                                           << "" << false;
        QTest::newRow("e-mail 14, code") << "lab@zarvo.test"
                                         << "1" << true;
    }
    void loginButtonFollowsInputs() {
        QFETCH(QString, user);
        QFETCH(QString, code);
        QFETCH(bool, enabled);
        CLoginDialog dlg(m_hooks);
        Child<QLineEdit>(&dlg, "user_input")->setText(user);
        Child<QLineEdit>(&dlg, "verify_input")->setText(code);
        QCOMPARE(Child<QPushButton>(&dlg, "login_btn")->isEnabled(), enabled);
        // Return clicks login_btn only when it is enabled; nothing is sent without a code.
        QTest::keyClick(&dlg, Qt::Key_Return);
        QCOMPARE(Child<QLabel>(&dlg, "error_tips")->text().isEmpty(), true);
    }

    void codeRequestValidationAndCountdown() {
        SignedOut();
        CLoginDialog dlg(m_hooks);
        // -2 is the state before any accepted request; later steps show that a finished countdown
        // leaves -1 and a failed request leaves 0.
        QCOMPARE(dlg.Countdown(), -2);
        auto *user = Child<QLineEdit>(&dlg, "user_input");
        auto *btn = Child<QPushButton>(&dlg, "verifybtn");
        // The dialog refuses the number itself: a message, no request, no countdown, and the
        // button stays usable.
        user->setText("138000000");  // 9 digits: refused
        btn->click();
        QCOMPARE(m_messages, QStringList{QStringLiteral("请输入有效手机号")});
        QCOMPARE(dlg.Countdown(), -2);
        QVERIFY(btn->isEnabled());

        user->setText("13800000001");
        btn->click();
        QCOMPARE(dlg.Countdown(), CLoginDialog::kCountdownStart);
        QVERIFY(!btn->isEnabled());
        // SmsCode polls the lab's log for up to 5 s, so a non-empty code proves the request
        // reached the server.
        QVERIFY(!m_lab.SmsCode("13800000001").empty());
        // Ticks are driven by calling the timer handler directly: tick 1 shows 59 S, tick 59 shows
        // 1 S, and tick 60 ends the countdown, re-enables the button and restores its label.
        dlg.OnTimer2018();
        QCOMPARE(btn->text(), QStringLiteral("59 S"));
        for (int i = 0; i < 58; ++i) dlg.OnTimer2018();
        QCOMPARE(btn->text(), QStringLiteral("1 S"));
        QVERIFY(!btn->isEnabled());
        dlg.OnTimer2018();
        QCOMPARE(dlg.Countdown(), -1);
        QVERIFY(btn->isEnabled());
        QCOMPARE(btn->text(), QStringLiteral("获取验证码"));
    }

    void codeRequestFailureResetsCountdown() {
        CLoginDialog dlg(m_hooks);
        // "a@b" passes the dialog's own check, so no message appears; the lab answers that the
        // account does not exist, and the countdown drops to 0 once that asynchronous reply
        // arrives.
        Child<QLineEdit>(&dlg, "user_input")->setText("a@b");  // short e-mail may ask
        auto *btn = Child<QPushButton>(&dlg, "verifybtn");
        btn->click();
        QVERIFY(m_messages.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(dlg.Countdown(), 0, 10000);
        QVERIFY(btn->isEnabled());
        QCOMPARE(btn->text(), QStringLiteral("获取验证码"));
        QCOMPARE(Child<QLabel>(&dlg, "error_tips")->text(), QStringLiteral("账号不存在"));
    }

    void signInWithCodeThenAutomaticSignIn() {
        SignedOut();
        {
            CLoginDialog dlg(m_hooks);
            dlg.show();
            QTest::qWait(100);
            QVERIFY(dlg.isVisible());  // no stored token: the window waits for input
            Child<QLineEdit>(&dlg, "user_input")->setText("13800000001");
            Child<QCheckBox>(&dlg, "auto_login")->setChecked(true);
            Child<QPushButton>(&dlg, "verifybtn")->click();
            std::string code;
            // QTRY re-evaluates the whole expression, storing each polled code, and each SmsCode
            // call itself waits up to 5 s.
            QTRY_VERIFY_WITH_TIMEOUT(!(code = m_lab.SmsCode("13800000001")).empty(), 10000);
            // A wrong code first: the error shows and the button comes back.
            Child<QLineEdit>(&dlg, "verify_input")->setText("999999x");
            Child<QPushButton>(&dlg, "login_btn")->click();
            QTRY_COMPARE_WITH_TIMEOUT(Child<QLabel>(&dlg, "error_tips")->text(), QStringLiteral("验证码错误"),
                                      10000);
            QTRY_VERIFY(Child<QPushButton>(&dlg, "login_btn")->isEnabled());
            QVERIFY(dlg.isVisible());
            // The first request's countdown still disables verifybtn, so it is re-enabled by hand;
            // SmsCode returns the last code already logged, and the 300 ms wait lets the second
            // code reach the log before it is read.
            Child<QPushButton>(&dlg, "verifybtn")->setEnabled(true);
            Child<QPushButton>(&dlg, "verifybtn")->click();
            QTest::qWait(300);
            code = m_lab.SmsCode("13800000001");
            Child<QLineEdit>(&dlg, "verify_input")->setText(QString::fromStdString(code));
            QTest::keyClick(Child<QLineEdit>(&dlg, "verify_input"), Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 10000);
            QCOMPARE(dlg.Result(), 1);
        }
        CAppSetting &s = ZvSetting();
        QCOMPARE(s.userid, QStringLiteral("13800000001"));
        QCOMPARE(s.autologin, 1u);
        QCOMPARE(s.token, CWebApi::Instance().Token());
        // The stored token is sealed, not the session token in the clear.
        QFile ini(s.Reg().FileName());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        // The raw session token must not appear anywhere in the settings file.
        QVERIFY(!ini.readAll().contains(s.token.toUtf8()));

        // A new start loads the token and signs in without asking for a code.
        s.Load();
        QVERIFY(s.token.size() >= 13);
        // SMS lines counted before the automatic sign-in; the count must not change, which shows
        // no code was requested.
        int codes = QString::fromStdString(m_lab.Log()).count(QStringLiteral("SMS code for"));
        CLoginDialog auto_dlg(m_hooks);
        // Bounds the wait in case the automatic sign-in never finishes; a successful sign-in still
        // has to make Run return 1.
        QTimer::singleShot(15000, &auto_dlg, [&] { Child<QPushButton>(&auto_dlg, "closebtn")->click(); });
        QCOMPARE(auto_dlg.Run(), 1);
        QCOMPARE(QString::fromStdString(m_lab.Log()).count(QStringLiteral("SMS code for")), codes);
        QCOMPARE(CWebApi::Instance().SdwanList().Count(), 2);
    }

    void selectionWithOneNetworkDoesNotWait() {
        QVERIFY(ApiSignIn("13800000002"));
        CNetDialog dlg(m_hooks);
        dlg.Run();
        // Account ...0002 has one network: Run returns without waiting for the user, picks network
        // 0, selects no line and hides the line picker.
        QVERIFY(!dlg.Waited());
        QCOMPARE(dlg.ExitFlag(), 0);
        CWebApi &api = CWebApi::Instance();
        QCOMPARE(api.SdwanList().Sel(), 0);
        QCOMPARE(api.OsList().Sel(), -1);
        QCOMPARE(api.GroupList().Count(), 2);
        QVERIFY(!Child<QWidget>(&dlg, "speed_list_line")->isVisibleTo(&dlg));
    }

    void selectionWithTwoChoicesWaitsForTheUser() {
        QVERIFY(ApiSignIn("13800000003"));  // two lines, no network
        CNetDialog dlg(m_hooks);
        QTimer::singleShot(200, &dlg, [&] {
            Child<QComboBox>(&dlg, "speed_list")->setCurrentIndex(1);
            QTest::keyClick(&dlg, Qt::Key_Return);
        });
        // Bounds the case if the dialog never closes by itself.
        QTimer::singleShot(15000, &dlg, [&] { Child<QPushButton>(&dlg, "closebtn")->click(); });
        dlg.Run();
        QVERIFY(dlg.Waited());
        QCOMPARE(dlg.ExitFlag(), 0);
        CWebApi &api = CWebApi::Instance();
        QCOMPARE(api.OsList().Sel(), 1);
        QCOMPARE(api.OsList().At(1)->bandwidth, QStringLiteral("100"));
        QCOMPARE(api.SdwanList().Sel(), -1);
        QVERIFY(!Child<QComboBox>(&dlg, "net_list")->isEnabled());
    }

    void selectionCloseButtonEndsTheProgram() {
        QVERIFY(ApiSignIn("13800000001"));
        CNetDialog dlg(m_hooks);
        QTimer::singleShot(200, &dlg, [&] { Child<QPushButton>(&dlg, "closebtn")->click(); });
        dlg.Run();
        // Closing the window sets exit flag 1 and leaves no network selected.
        QCOMPARE(dlg.ExitFlag(), 1);
        QCOMPARE(CWebApi::Instance().SdwanList().Sel(), -1);
    }

    void selectionWithNothingEndsTheProgram() {
        QVERIFY(ApiSignIn("13800000004"));
        CNetDialog dlg(m_hooks);
        dlg.Run();
        QCOMPARE(dlg.ExitFlag(), 1);
        // An account with neither networks nor lines gets one message, exit flag 1 and a disabled
        // confirm button.
        QCOMPARE(m_messages, QStringList{QStringLiteral("您没有开通任何业务")});
        QVERIFY(!Child<QPushButton>(&dlg, "loginbtn")->isEnabled());
    }

    void loopReturnsToSignInAfterTheMainWindow() {
        // Signed in with "keep me signed in": every pass signs in automatically; the selection
        // window waits (two networks) and is confirmed by a timer.
        SignedOut();
        QVERIFY(ApiSignIn("13800000001"));
        CAppSetting &s = ZvSetting();
        s.autologin = 1;
        s.SaveOptions();
        s.SaveUserName(QStringLiteral("13800000001"));
        int passes = 0;
        // The loop creates its own CNetDialog, so the click finds whichever one is visible among
        // the top-level widgets 300 ms later.
        auto confirm_next = [this] {
            QTimer::singleShot(300, this, [] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *n = qobject_cast<CNetDialog *>(w); n && n->isVisible())
                        n->findChild<QPushButton *>(QStringLiteral("loginbtn"))->click();
            });
        };
        confirm_next();
        // The callback runs once per pass after a network is chosen; false sends the loop back to
        // sign-in, true ends it, and only the first pass arms a confirmation for the second.
        ZvRunSignInLoop(m_hooks, [&] {
            ++passes;
            if (passes < 2) confirm_next();
            return passes >= 2;  // the first main window logs out to the sign-in, the second ends
        });
        QCOMPARE(passes, 2);
        QCOMPARE(CWebApi::Instance().SdwanList().Sel(), 0);
    }

    // Network codes -101 to -104 and the protocol code -2 map to fixed advice; a server code
    // passes its own text through unchanged.
    void webErrorsInPlainWords_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no server") << -103 << "网络错误(-103)"
                                   << "无法连接服务器，请检查网络或服务器地址";
        QTest::newRow("time-out") << -104 << "网络错误(-104)"
                                  << "连接服务器超时，请检查网络后重试";
        QTest::newRow("tls or other") << -102 << "网络错误(-102)"
                                      << "无法与服务器安全通信，请检查服务器地址或证书";
        QTest::newRow("bad address") << -101 << "网络错误(-101)"
                                     << "服务器地址无效，请在设置中填写正确的服务器地址";
        QTest::newRow("bad reply") << -2 << "网络协议错误"
                                   << "服务器的回复无法识别，请检查服务器地址";
        QTest::newRow("server's own word") << 40001 << "账号不存在"
                                           << "账号不存在";
    }
    void webErrorsInPlainWords() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ZvWebErrorText(code, text), shown);
    }

    void unreachableServerIsNamedInTheSignInWindow() {
        // A loopback port nobody listens on, set the way the settings window sets it.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        QVERIFY(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
        QVERIFY(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
        ::close(fd);
        const QString dead = QStringLiteral("https://127.0.0.1:%1").arg(ntohs(a.sin_port));
        // Kept to check that saving an empty address restores it.
        const std::string lab = CWebApi::Instance().Host();
        // SaveWebHost applies the address to CWebApi immediately, with no restart.
        QVERIFY(ZvSetting().SaveWebHost(dead));
        QCOMPARE(QString::fromStdString(CWebApi::Instance().Host()), dead);  // applied at once
        {
            CLoginDialog dlg(m_hooks);
            Child<QLineEdit>(&dlg, "user_input")->setText("13800000001");
            Child<QPushButton>(&dlg, "verifybtn")->click();
            QTRY_COMPARE_WITH_TIMEOUT(Child<QLabel>(&dlg, "error_tips")->text(),
                                      QStringLiteral("无法连接服务器，请检查网络或服务器地址"), 15000);
            QTRY_VERIFY(Child<QPushButton>(&dlg, "verifybtn")->isEnabled());
        }
        // Emptied, the address goes back to the server the program started with.
        QVERIFY(ZvSetting().SaveWebHost(QString()));
        QCOMPARE(CWebApi::Instance().Host(), lab);
    }

    void adapterButtonOnlyWithAnOpener() {
        QVERIFY(ApiSignIn("13800000001"));  // two networks: the window waits
        // Each pass copies the hooks, so the opener set in the second pass never leaks into
        // m_hooks or later cases.
        for (bool with_opener : {false, true}) {
            ZvSignInHooks h = m_hooks;
            int opened = 0;
            if (with_opener) h.openAdapterWindow = [&opened](QWidget *) { ++opened; };
            CNetDialog dlg(h);
            auto *wk = Child<QPushButton>(&dlg, "wkbtn");
            // The checks run while Run waits, once the window is shown; wkbtn is visible only when
            // openAdapterWindow is set, and a click calls it exactly once.
            QTimer::singleShot(200, &dlg, [&] {
                QCOMPARE(wk->isVisible(), with_opener);
                if (with_opener) wk->click();
                Child<QPushButton>(&dlg, "closebtn")->click();
            });
            dlg.Run();
            QVERIFY(dlg.Waited());
            QCOMPARE(opened, with_opener ? 1 : 0);
        }
    }

    void tunAdapterCheck() {
        QTemporaryDir dir;
        QDir d(dir.path());
        // The first path is the device node and the second the directory of network devices; a
        // missing node gives the driver message.
        QCOMPARE(ZvCheckTunAdapter(d.filePath("missing"), d.filePath("net")),
                 QStringLiteral("未发现Tun 驱动，请安装Tun驱动!"));
        // A device node that cannot be opened, and no free tun device.
        QFile f(d.filePath("tun"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        f.setPermissions(QFileDevice::Permissions());
        d.mkpath("net/eth0");
        bool root = geteuid() == 0;  // root opens the file regardless of its mode
        // Skipped as root, because root can open the mode-less node and the check would take
        // another path.
        if (!root)
            QCOMPARE(ZvCheckTunAdapter(d.filePath("tun"), d.filePath("net")),
                     QStringLiteral("未发现Tun网卡，请重新安装!"));
        // A persistent tun device that is down can be used.
        d.mkpath("net/zv0");
        QFile flags(d.filePath("net/zv0/tun_flags")), state(d.filePath("net/zv0/operstate"));
        QVERIFY(flags.open(QIODevice::WriteOnly) && state.open(QIODevice::WriteOnly));
        flags.write("0x1001\n");
        state.write("down\n");
        flags.close();
        state.close();
        // Once net/zv0 exists, the result is empty even though a non-root user still cannot open
        // the node, so a free device counts as usable.
        QCOMPARE(ZvCheckTunAdapter(d.filePath("tun"), d.filePath("net")), QString());
    }

    void versionNumbers() {
        // Worked: (2 * 1024 + 5) * 4096 + 7 = 8409095; patch 4095 gives 8413183 and 2.6.0 gives
        // 8413184, so every patch below 4096 stays below the next minor version.
        QCOMPARE(ZvVersionNumber("2.5.7"), (2LL * 1024 + 5) * 4096 + 7);
        QVERIFY(ZvVersionNumber("2.5.8") > ZvVersionNumber("2.5.7"));
        QVERIFY(ZvVersionNumber("2.6.0") > ZvVersionNumber("2.5.4095"));
        QVERIFY(ZvVersionNumber("3.0.0") > ZvVersionNumber("2.6.0"));
        // Anything other than three numeric parts gives -1.
        QCOMPARE(ZvVersionNumber("2.5"), -1LL);
        QCOMPARE(ZvVersionNumber("x.y.z"), -1LL);
        // The lab's version file names this client's own version: no update.
        QVERIFY(!ZvCheckVersionFile().newer);
    }

    // Also done by LabWeb's destructor; stopping here ends the lab and removes its directory
    // before the test program exits.
    void cleanupTestCase() { m_lab.Stop(); }
};

QTEST_MAIN(TestSignInWindows)
#include "test_signin_windows.moc"
