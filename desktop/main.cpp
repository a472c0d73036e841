// Entry point of zarvowan: start-up checks in a fixed order, then the window loop, then an orderly
// shutdown. Start-up failures end the program with a message; none of them is logged, because the
// program log opens only after them.
//
// This is the one place where the program's parts are connected: the sign-in windows get their hooks,
// the main window its services, the previews their list, and the engine service client the windows
// that show its facts.
#include "CAdapterDialog.h"
#include "zv_app.h"
#include "zv_app_setting.h"
#include "zv_crash.h"
#include "zv_diag_preview.h"
#include "zv_dialogs.h"
#include "zv_engine_client.h"
#include "zv_logs.h"
#include "zv_main_preview.h"
#include "zv_main_services.h"
#include "zv_signin.h"
#include "zv_startup.h"
#include "zv_system_proxy.h"
#include "zv_ui_common.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
bool EnvFlag(const char *env) {
    return qEnvironmentVariable(env) == u"1";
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

// --version: this program's version and, when the engine service answers, the tunnel core's.
int PrintVersion() {
    printf("zarvowan %s\n", CAppSetting::ProgramVersion().toUtf8().constData());
    if (uint32_t core = zvec_core_version())
        printf("core %x\n", core);
    else if (zvec_inproc())
        printf("core unknown\n");
    else
        printf("core unknown (the engine service does not answer on %s)\n", zvec_socket().c_str());
    return 0;
}

// What the sign-in and selection windows need from the rest of the program.
ZvSignInHooks SignInHooks() {
    ZvSignInHooks h;
    // The engines run in the engine service: its view of the TUN driver counts. Without an answer
    // the local device is checked.
    h.adapterCheck = [] {
        ZvecAdapters a;
        std::string err;
        if (zvec_adapters(&a, &err))
            return a.tun_driver ? QString() : QStringLiteral("未发现Tun 驱动，请安装Tun驱动!");
        return ZvCheckTunAdapter();
    };
    h.messageBox = [](QWidget *owner, const QString &text, const QString &caption, int mode) {
        return ZvMessageBox(owner && owner->isVisible() ? owner : nullptr, text, caption, mode);
    };
    // Update: the version file, a verified package waiting in "Update", the download with its progress
    // window and the updater, all with the settings of the moment.
    ZvAddUpdateHooks(h, ZvDefaultUpdateConfig);
    h.openAdapterWindow = [](QWidget *owner) { ZvRunAdapterDialog(owner); };
    return h;
}

// Every window the program can show with sample data.
QList<ZvPreview> Previews() {
    QList<ZvPreview> p = ZvWidgetPreviews();
    p.append({QStringLiteral("adapters"), ZvAdapterDialogPreview});
    p.append(ZvDiagPreviews());
    for (const char *what : {"main", "main_menu", "node_menu", "tray_menu"}) {
        const QString name = QString::fromUtf8(what);
        p.append({name, [name] { return ZvCreateMainWindowPreview(name); }});
    }
    return p;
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

    // --help and --version need neither a display nor the instance lock: they are answered before
    // the window toolkit starts.
    QStringList raw;
    for (int i = 0; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
    const ZvCommandLine cmd = ZvParseCommandLine(raw);
    if (cmd.help) {
        fputs(ZvUsageText(QStringLiteral("zarvowan")).toUtf8().constData(), stdout);
        return 0;
    }
    if (!cmd.error.isEmpty()) {
        fprintf(stderr, "zarvowan: %s (see zarvowan --help)\n", cmd.error.toUtf8().constData());
        return 2;
    }
    if (cmd.version) return PrintVersion();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarvowan"));
    ZvInstallTranslator(app, QLocale::system().name());
    ZvApplyStyle(app);

    if (cmd.preview) return ZvRunPreview(app, Previews(), cmd.previewName, cmd.screenshot);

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
    if (!cmd.noKeeper && !EnvFlag("ZV_NO_KEEPER") && !ZvKeeperNotifyStart()) {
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

    // A desktop proxy setting left pointing at the proxy service by a client that did not end in
    // order is put back first.
    ZvSystemProxyRecover();

    // Web API: host from the environment or the settings; --webhost is stored like the settings
    // window's server address and applied at once.
    ZvPrepareWebApi();
    if (cmd.hasWebHost && setting.SaveWebHost(cmd.webHost))
        ZV_LOG("server address set from the command line");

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

    // 12. Window loop: sign-in, selection, main window, and back to the sign-in until the program ends.
    const ZvSignInHooks hooks = SignInHooks();
    const ZvMainServices services = ZvDefaultMainServices();
    ZvRunSignInLoop(hooks, [&services] { return ZvRunMainWindow(services); });
    int rc = 0;

    // 13. Shutdown: the keeper must not start the client again.
    ZvKeeperNotifyEnd();
    ZV_LOG("zarvowan exit %d", rc);
    ZvProgramLog().Close();
    ZvCloseEngineLogs();
    return rc;
}
