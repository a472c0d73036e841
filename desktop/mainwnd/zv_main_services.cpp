/*
 * Builds the program's ZvMainServices: each member is a lambda bound to the process-wide web API
 * client, the settings record, the engine service's zvec_ calls, the real engine threads or the
 * existing dialogs. The engine threads get a job source rather than a job, and it reads the
 * selected network or acceleration line under the client's lock each time a thread body starts, so
 * a restart uses the current selection. The diagnostics windows likewise read the adapter indexes
 * from the client record each time they open. ZvRunMainWindow opens a CMainFrame over these
 * services, runs it, and turns its exit flag into end-program or back-to-sign-in.
 */
#include "zv_main_services.h"

#include "zv_guard_process.h"

#include "CMainFrame.h"
#include "CWebApi.h"
#include "zv_app_setting.h"
#include "zv_diag_dialogs.h"
#include "zv_diag_services.h"
#include "zv_traffic.h"
#include "zv_dialogs.h"
#include "zv_engine_client.h"
#include "zv_engine_threads.h"
#include "zv_info_dialog.h"
#include "zv_logs.h"
#include "zv_setting_dialog.h"
#include "zv_update.h"

#include <QDesktopServices>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>

#include <chrono>
#include <mutex>
#include <optional>

namespace {
// What the tunnel engine is started with: the selected network's device key, the center text and the
// network's port. Read when the engine thread's body starts (also on every restart).
std::optional<ZvEngineJob> TunnelJob(CWebApi &api) {
    // The entry pointer is read under the lock and its fields are copied into the job before the
    // lock is released.
    std::lock_guard<std::recursive_mutex> g(api.Lock());
    SdwanEntry *net = api.SdwanList().Selected();
    // With no selected network the thread gets no job.
    if (!net) return std::nullopt;
    // The port is narrowed to 16 bits, so a stored value above 65535 wraps.
    return ZvEngineJob{net->gwid, api.saasCenter, static_cast<uint16_t>(net->port)};
}

// The acceleration engine: the selected line's device key, the center text and the center port.
std::optional<ZvEngineJob> AccelJob(CWebApi &api) {
    std::lock_guard<std::recursive_mutex> g(api.Lock());
    OsEntry *line = api.OsList().Selected();
    if (!line) return std::nullopt;
    // Unlike the tunnel job, the port is the center's port, not one stored on the line.
    return ZvEngineJob{line->gwid, api.saasCenter, static_cast<uint16_t>(api.saasCenterPort)};
}
}  // namespace

ZvMainServices ZvDefaultMainServices() {
    ZvMainServices s;
    s.web = &CWebApi::Instance();
    s.settings = &ZvSetting();
    s.sdLogin = [] { return zvec_sd_get_login(); };
    s.nodeStatusEx = [](unsigned id) { return zvec_sd_get_node_status_ex(id); };
    // The lambdas capture the client's pointer, not the services struct, so they stay valid after
    // s is copied or destroyed.
    CWebApi *web = s.web;
    s.tunnelThread = [web](QObject *owner, int vif) -> std::unique_ptr<CBaseThread> {
        auto t = std::make_unique<CWanThread>();
        t->SetOwner(owner);
        t->SetAdapterIndex(static_cast<unsigned>(vif));
        t->SetJobSource([web] { return TunnelJob(*web); });
        return t;
    };
    s.accelThread = [web](QObject *owner) -> std::unique_ptr<CBaseThread> {
        auto t = std::make_unique<CSpeedThread>();
        t->SetOwner(owner);
        t->SetJobSource([web] { return AccelJob(*web); });
        return t;
    };
    s.startThread = [](CBaseThread &t, bool with_event) { return t.Start(with_event); };
    s.proxyService = []() -> std::unique_ptr<CBaseThread> { return std::make_unique<GuardProcess>(); };
    s.timerServices = [](int vif, int accel_if) { return ZvDefaultTimerServices(vif, accel_if); };
    s.trafficSampler = [](int vif, int accel_if) {
        // The sampler's indexes are the values passed in at creation, unlike diag below, which
        // reads them from the client at every call.
        return ZvCreateDataHolder(ZvDefaultDiagServices([vif] { return vif; }, [accel_if] { return accel_if; }));
    };
    // The diagnostics windows read the adapters the main window chose from the web API record.
    auto diag = [web] {
        return ZvDefaultDiagServices(
            [web] {
                std::lock_guard<std::recursive_mutex> g(web->Lock());
                return web->vifIndex;
            },
            [web] {
                std::lock_guard<std::recursive_mutex> g(web->Lock());
                return web->OsList().Selected() ? web->mainIfIndex : 0;
            });
    };
    s.openTraffic = [diag](QWidget *owner) { ZvOpenTrafficWindow(owner, diag()); };
    s.openPing = [diag](QWidget *owner, const QString &remark, const QString &addr) {
        ZvOpenPingWindow(owner, remark, addr, diag());
    };
    s.openPerf = [diag](QWidget *owner, const QString &remark, const QString &addr) {
        ZvOpenPerfWindow(owner, remark, addr, diag());
    };
    s.chooseAdapters = [] { return ZvChooseAdapters(); };
    s.divertStart = [](unsigned ifindex, uint32_t addr) { return zvec_divert_start(ifindex, addr); };
    s.divertSetActive = [](int active) { zvec_divert_set_active(active); };
    s.divertStop = [] { zvec_divert_stop(); };
    CAppSetting *settings = s.settings;
    s.openSettings = [settings](QWidget *owner) {
        auto *d = new CSettingDialog(*settings);
        // The settings window's update button: a download worker; once the package is there the
        // updater starts and the main window ends the program.
        QPointer<QWidget> main = owner;
        d->SetUpdateWorker(
            [](QObject *o) -> std::unique_ptr<CUpdateWorker> {
                return std::make_unique<CDownloadThread>(o, ZvDefaultUpdateConfig());
            },
            [main](QWidget *w) {
                // If the updater does not start, false is returned and the main window keeps
                // running.
                if (!ZvStartUpdater(w, ZvDefaultUpdateConfig())) return false;
                if (auto *f = qobject_cast<CMainFrame *>(main.data())) f->ExitForUpdate();
                return true;
            });
        d->DoModal(owner);
    };
    s.openLog = [web](QWidget *owner) {
        bool saas;
        {
            // The lock is scoped to this read, so it is released before the log window runs
            // modally; saas is true when an acceleration line is selected.
            std::lock_guard<std::recursive_mutex> g(web->Lock());
            saas = web->OsList().Selected() != nullptr;
        }
        (new CInfoDialog(ZvTunnelLog(), ZvAccelLog(), saas))->DoModal(owner);
    };
    // The about window shows the tunnel core's version as the engine service reports it.
    s.openAbout = [](QWidget *owner) {
        (new CAboutDialog(zvec_core_version(), ZvUpdateCheckFor(ZvDefaultUpdateConfig)))->DoModal(owner);
    };
    s.startUpdate = [](QWidget *owner) {
        ZvRunUpdateWithProgress(owner, ZvDefaultUpdateConfig(), kZvUpdateDownloaded, kZvUpdateFailed);
    };
    s.launchUpdater = [](QWidget *owner) { return ZvStartUpdater(owner, ZvDefaultUpdateConfig()); };
    s.openUrl = [](const QString &url, const QString &program) {
        // The URL goes to the program as one argument; no shell is involved.
        if (!program.isEmpty()) return QProcess::startDetached(program, {url});
        // With no program chosen, the desktop's default handler opens the URL.
        return QDesktopServices::openUrl(QUrl(url));
    };
    s.messageBox = [](QWidget *owner, const QString &text, const QString &caption, int mode) {
        return ZvMessageBox(owner, text, caption, mode);
    };
    // The line goes through "%s", so any '%' inside it is printed rather than read as a format
    // directive.
    s.log = [](const QString &line) { ZV_LOG("%s", line.toUtf8().constData()); };
    // steady_clock is monotonic, so changes to the wall clock cannot move this timer's clock back
    // or forward.
    s.nowMs = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    s.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    return s;
}

std::pair<QString, QString> ZvOwnMember(const ZvMainServices &s) {
    // A filled ownMember wins; without one and without a web API client the pair is empty.
    if (s.ownMember) return s.ownMember();
    if (!s.web) return {};
    std::lock_guard<std::recursive_mutex> g(s.web->Lock());
    return {s.web->Remark(), s.web->MemberIp()};
}

// If Open fails, true is returned and the program ends; after Run, a non-zero exit flag ends the
// program and zero returns to the sign-in window.
bool ZvRunMainWindow(const ZvMainServices &services) {
    CMainFrame w(services);
    if (!w.Open()) return true;
    w.Run();
    return w.ExitFlag() != 0;
}
