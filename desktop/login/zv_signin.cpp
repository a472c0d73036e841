/*
 * Configures the process-wide CWebApi from the environment and the settings, and turns failure
 * codes into user messages. It also checks that a tunnel device is usable and wraps the update
 * functions as sign-in hooks. ZvRunSignInLoop drives the windows: sign-in, selection, then the
 * caller's main window, and back to sign-in.
 */
#include "zv_signin.h"

#include "CHttpClient.h"
#include "CLoginDialog.h"
#include "CNetDialog.h"
#include "CWebApi.h"
#include "web_parse.h"
#include "zv_app_setting.h"
#include "zv_dialogs.h"
#include "zv_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <json/value.h>

namespace {

// A non-empty environment variable wins; otherwise the stored setting is read as text.
std::string Setting(const char *env, const char *reg) {
    if (const char *v = getenv(env); v && *v) return v;
    return ZvSetting().Reg().ReadText(QString::fromUtf8(reg)).toStdString();
}

}  // namespace

namespace {
// The web API's host before the settings changed it: where an emptied server address goes back to.
std::string &DefaultHost() {
    // Filled on the first ZvPrepareWebApi call and never changed afterwards.
    static std::string h;
    return h;
}
}  // namespace

void ZvApplyWebHost(const QString &host) {
    std::string h = host.trimmed().toStdString();
    // Surrounding spaces are trimmed first, so a blank address also falls back to DefaultHost.
    CWebApi::Instance().SetHost(h.empty() ? DefaultHost() : h);
    ZV_LOG("web api host: %s", CWebApi::Instance().Host().c_str());
}

QString ZvWebErrorText(int result_code, const QString &error_text) {
    switch (result_code) {
        case kHttpErrBadUrl:
            return QStringLiteral("服务器地址无效，请在设置中填写正确的服务器地址");
        case kHttpErrFailed:
            return QStringLiteral("无法与服务器安全通信，请检查服务器地址或证书");
        case kHttpErrNoServer:
            return QStringLiteral("无法连接服务器，请检查网络或服务器地址");
        case kHttpErrTimeout:
            return QStringLiteral("连接服务器超时，请检查网络后重试");
        case -2:  // the reply was not the web API's JSON
            return QStringLiteral("服务器的回复无法识别，请检查服务器地址");
        default:
            return error_text;
    }
}

void ZvPrepareWebApi() {
    CAppSetting &s = ZvSetting();
    CWebApi &api = CWebApi::Instance();
    // The static initialiser runs once per process, before any SetHost below. Later calls
    // therefore keep the very first host.
    static const bool first = [&api] {
        DefaultHost() = api.Host();
        return true;
    }();
    (void)first;
    // The device identifier is made only when the settings hold none, so it stays the same across
    // calls.
    if (s.imei.isEmpty()) s.imei = QString::fromStdString(CWebApi::MakeDeviceId());
    api.SetClientInfo(s.version.toStdString(), s.imei.toStdString());
    // The environment host wins over the stored web host; neither changes DefaultHost.
    if (const char *env = getenv("ZV_WEBAPI_HOST"); env && *env)
        api.SetHost(env);
    else if (!s.webhost.isEmpty())
        api.SetHost(s.webhost.toStdString());
    // From here on, a web host saved in the settings is applied through ZvApplyWebHost.
    s.SetWebHostSink([](const QString &host) { ZvApplyWebHost(host); });
    if (std::string c = Setting("ZV_WEBAPI_CAFILE", "webcafile"); !c.empty()) api.SetCaFile(c);
    api.SetLogger([](const std::string &line) { ZV_LOG("%s", line.c_str()); });
    api.SetTokenSink([](const QString &token, int64_t now) {
        CAppSetting &st = ZvSetting();
        st.token = token;
        st.expired = now;
        st.SaveToken();  // the settings store keeps the token sealed
    });
}

QString ZvCheckTunAdapter(const QString &dev_path, const QString &sys_net) {
    if (!QFileInfo::exists(dev_path)) return QStringLiteral("未发现Tun 驱动，请安装Tun驱动!");
    // Opening read-write tests permission as well as existence; the descriptor is closed at once.
    int fd = ::open(QFile::encodeName(dev_path).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // Without access to the clone device a persistent tun device that is down can still be used.
    QDir d(sys_net);
    // Only interfaces with a tun_flags entry count, and one whose operstate reads "down" is
    // accepted.
    for (const QString &ifn : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QFileInfo::exists(d.filePath(ifn + QStringLiteral("/tun_flags")))) continue;
        QFile st(d.filePath(ifn + QStringLiteral("/operstate")));
        if (st.open(QIODevice::ReadOnly) && st.readAll().trimmed() == "down") return {};
    }
    return QStringLiteral("未发现Tun网卡，请重新安装!");
}

ZvVersionInfo ZvCheckVersionFile(const ZvUpdateConfig &config) {
    ZvVersionInfo r;
    CUpdateCheck check(config);
    r.newer = check.Check();
    r.force = check.force != 0;
    r.version = check.version;
    return r;
}

void ZvAddUpdateHooks(ZvSignInHooks &hooks, std::function<ZvUpdateConfig()> config) {
    // Config is asked on every call; an empty function falls back to ZvDefaultUpdateConfig.
    auto cfg = [config] { return config ? config() : ZvDefaultUpdateConfig(); };
    hooks.versionCheck = [cfg] { return ZvCheckVersionFile(cfg()); };
    hooks.setupWaiting = [cfg] { return ZvSetupFileReady(cfg()); };
    hooks.startUpdate = [cfg](QWidget *owner) {
        ZvRunUpdateWithProgress(owner, cfg(), kZvUpdateDownloaded, kZvUpdateFailedAtSignIn);
    };
    hooks.launchUpdater = [cfg] { return ZvStartUpdater(nullptr, cfg()); };
}

void ZvRunSignInLoop(const ZvSignInHooks &hooks, const std::function<bool()> &show_main) {
    for (;;) {
        int result;
        {
            // The scope destroys each window before the next one is built.
            CLoginDialog login(hooks);
            result = login.Run();
        }
        if (result == 0) return;
        CWebApi &api = CWebApi::Instance();
        {
            CNetDialog net(hooks);
            net.Run();
            // The flag is set by the close button or by finding nothing to choose.
            if (net.ExitFlag()) return;
        }
        int net_sel, line_sel;
        {
            std::lock_guard<std::recursive_mutex> g(api.Lock());
            net_sel = api.SdwanList().Sel();
            line_sel = api.OsList().Sel();
        }
        // Neither a network nor a line is marked, so there is nothing to run the main window with.
        if (net_sel < 0 && line_sel < 0) return;
        // An empty show_main ends the program here; false from it starts another sign-in.
        if (!show_main || show_main()) return;
    }
}
