// Entry point of zarvowan: start-up checks in a fixed order, then the window loop, then an orderly
// shutdown. Start-up failures end the program with a message; none of them is logged, because the
// program log opens only after them.
#include "zv_app.h"
#include "zv_app_setting.h"
#include "zv_crash.h"
#include "zv_engine_client.h"
#include "zv_info_dialog.h"
#include "zv_logs.h"
#include "zv_startup.h"
#include "zv_ui_common.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <functional>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

// The sign-in windows (desktop/login) provide this loop when they are built into the program.
void ZvRunSignInLoop(const std::function<bool()> &show_main) __attribute__((weak));

namespace {
QString ArgValue(const QStringList &args, const QString &name) {
    int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

bool Flag(const QStringList &args, const char *option, const char *env) {
    return args.contains(QString::fromUtf8(option)) || qEnvironmentVariable(env) == u"1";
}

// SIGTERM and SIGINT end the program through the normal shutdown (keeper told, logs closed).
int g_sigfd[2] = {-1, -1};
void OnSignal(int) {
    char c = 1;
    ssize_t r = write(g_sigfd[0], &c, 1);
    (void)r;
}

void InstallQuitSignals(QApplication &app) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sigfd) != 0) return;
    auto *n = new QSocketNotifier(g_sigfd[1], QSocketNotifier::Read, &app);
    // A quit request must also reach windows opened after it (a nested loop may have swallowed the
    // first exit): keep closing the modal window on top and ending the event loops until main returns.
    auto *closer = new QTimer(&app);
    closer->setInterval(100);
    QObject::connect(closer, &QTimer::timeout, &app, [] {
        if (QWidget *m = QApplication::activeModalWidget()) m->close();
        QCoreApplication::exit(0);
    });
    QObject::connect(n, &QSocketNotifier::activated, &app, [n, closer] {
        char buf[16];
        ssize_t r = read(g_sigfd[1], buf, sizeof(buf));
        (void)r;
        n->setEnabled(false);
        ZV_LOG("end requested by signal");
        closer->start();
        if (QWidget *m = QApplication::activeModalWidget()) m->close();
        QCoreApplication::exit(0);
    });
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Stand-in for the main window until it is linked in: the log window, and the program ends with it.
bool LogWindowAsMain() {
    ZV_LOG("no main window registered; showing the log window");
    (new CInfoDialog(ZvTunnelLog(), ZvAccelLog(), true))->DoModal(nullptr);  // deletes itself
    return true;
}

// Until the sign-in windows are linked in, the program shows its log window and runs until ended.
int FallbackWindowLoop(QApplication &app) {
    ZV_LOG("no sign-in window registered; showing the log window");
    auto *w = new CInfoDialog(ZvTunnelLog(), ZvAccelLog(), true);
    w->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(w, &QDialog::finished, &app, &QCoreApplication::quit);
    w->ShowModeless(nullptr);
    return app.exec();
}

int RunWindowLoop(QApplication &app) {
    if (ZvWindowLoopFn loop = ZvRegisteredWindowLoop()) return loop(app);
    if (ZvRunSignInLoop) {
        ZvMainWindowFn main_window = ZvRegisteredMainWindow();
        ZvRunSignInLoop(main_window ? std::function<bool()>(main_window)
                                    : std::function<bool()>(LogWindowAsMain));
        return 0;
    }
    return FallbackWindowLoop(app);
}
}  // namespace

int main(int argc, char **argv) {
    // Crash handler first: the path of the program decides where the backtrace file goes.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = 0;
        ZvInstallCrashHandler(exe);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarvowan"));
    ZvInstallTranslator(app, QLocale::system().name());
    ZvApplyStyle(app);
    const QStringList args = app.arguments();

    if (args.contains(QStringLiteral("--preview")))
        return ZvRunPreview(app, ArgValue(args, QStringLiteral("--preview")),
                            ArgValue(args, QStringLiteral("--screenshot")));

    // 1. The program's folder is the working folder (logs are relative to it).
    const QString exe_path = QApplication::applicationFilePath();
    const QString exe_dir = ZvEnterProgramFolder(exe_path);

    // 3. Privileges: the program runs as the user; the engines run in the engine service. When the
    //    service does not answer, the way to start it is reported (and logged once the log is open);
    //    the program goes on, its engine threads report the failure when they start. --no-elevate is
    //    obsolete and accepted without effect.
    //    With ZV_ENGINE_INPROC=1 (development) the engines run in this process and no service is
    //    asked for.
    const bool engines_inproc = zvec_inproc();
    ZvServiceCheck service;
    if (engines_inproc)
        service.reachable = true;
    else
        service = ZvCheckEngineService(exe_dir);
    if (!service.reachable) fprintf(stderr, "zarvowan: %s\n", service.hint.toUtf8().constData());

    // 5. Settings (of the user who started the program, also when started through sudo or pkexec).
    ZvAdoptInvokingUserHome();
    CAppSetting &setting = ZvSetting();
    setting.Reg().SetNames(QStringLiteral("zarvo6"), QStringLiteral("sdwan"));
    setting.Load();

    // 6. Single instance.
    ZvInstanceLock lock(ZvDefaultInstanceLockPath());
    if (!lock.Acquire()) {
        ZvSystemMessage(QObject::tr("程序已经运行"), QObject::tr("错误"));
        return 1;
    }

    // 7. Keeper hand-off: without a keeper, start it and end; the keeper starts the client again.
    if (!Flag(args, "--no-keeper", "ZV_NO_KEEPER") && !ZvKeeperNotifyStart()) {
        if (QFileInfo(ZvKeeperProgram(exe_dir)).isExecutable()) {
            lock.Release();  // the instance the keeper starts must not find this one still holding the lock
            if (ZvStartKeeper(exe_dir)) return 0;
            fprintf(stderr, "zarvowan: cannot start the keeper %s\n",
                    ZvKeeperProgram(exe_dir).toUtf8().constData());
            return 1;
        }
        fprintf(stderr, "zarvowan: no keeper program at %s; running without keeper\n",
                ZvKeeperProgram(exe_dir).toUtf8().constData());
    }

    // 8. Program log.
    if (!ZvProgramLog().Open()) {
        ZvSystemMessage(QObject::tr("程序已经运行"), QObject::tr("错误"));
        return 1;
    }
    InstallQuitSignals(app);
    ZV_LOG("zarvowan %s start, folder %s", setting.version.toUtf8().constData(),
           exe_dir.toUtf8().constData());
    if (!service.reachable) ZV_LOG("%s", service.hint.toUtf8().constData());
    if (engines_inproc) ZV_LOG("engines run in-process (ZV_ENGINE_INPROC)");

    // 10. Clock check against the configured time source.
    ZvClockCheck clock;
    clock.network_time = [&setting] { return ZvFetchNetworkTime(setting.timeurl); };
    clock.local_time = [] { return static_cast<int64_t>(time(nullptr)); };
    clock.ask_correct = [] {
        return ZvSystemAsk(QObject::tr("当前系统时间不准确，需要更正。是否现在校准？"), QObject::tr("错误"));
    };
    clock.set_system_time = ZvSetSystemTime;
    switch (ZvRunClockCheck(clock)) {
        case ZvClockResult::Declined:
            ZV_LOG("clock off by more than %d s, correction declined",
                   static_cast<int>(kClockToleranceSeconds));
            if (ZvHaveDisplay()) {
                ZvProgramLog().Close();
                return 0;
            }
            break;
        case ZvClockResult::CorrectFailed:
            ZV_LOG("clock correction failed");
            break;
        case ZvClockResult::Corrected:
            ZV_LOG("clock corrected from %s", setting.timeurl.toUtf8().constData());
            break;
        default:
            break;
    }

    // 11. Engine logs.
    ZvTunnelLog().Clear();
    ZvAccelLog().Clear();
    ZvOpenEngineLogs(exe_dir, setting.logkeep != 0);

    // 12. Window loop.
    int rc = RunWindowLoop(app);

    // 13. Shutdown: the keeper must not start the client again.
    ZvKeeperNotifyEnd();
    ZV_LOG("zarvowan exit %d", rc);
    ZvProgramLog().Close();
    ZvCloseEngineLogs();
    return rc;
}
