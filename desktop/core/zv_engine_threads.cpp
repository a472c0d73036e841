#include "zv_engine_threads.h"

#include "zv_engine_client.h"
#include "zv_events.h"
#include "zv_logs.h"
#include "zv_system_proxy.h"

#include <QTime>

#include <net/if.h>
#include <string.h>

#include <atomic>

#include "zv_ctl.h"

namespace {
std::atomic<CWanThread *> g_wan{nullptr};
std::atomic<CSpeedThread *> g_speed{nullptr};

// An engine's log text as the log lists keep it: local time, then the text as the engine wrote it
// (it starts with its level name).
void AddEngineText(CEngineLogList &list, const char *text) {
    if (!text) return;
    list.AddPrepared(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + u' ' +
                     QString::fromUtf8(text));
}

QString LicenseLine(const std::string &key) {
    return QStringLiteral("use license : ") + QString::fromStdString(zvctl_key_masked(key.c_str()));
}

void Wipe(std::optional<ZvEngineJob> &job) {
    if (job && !job->key.empty()) explicit_bzero(job->key.data(), job->key.size());
}
}  // namespace

// ---- tunnel engine ----------------------------------------------------------------------------------

CWanThread::~CWanThread() {
    Stop(true);
    CWanThread *self = this;
    g_wan.compare_exchange_strong(self, nullptr);
    // A system proxy still pointing at the local proxy service is taken away; the engine has ended
    // first, so no request can set it again behind this.
    ZvSystemProxy().OnShutdown();
}

CWanThread *CWanThread::Running() {
    return g_wan.load();
}

void CWanThread::OnEngineEvent(unsigned code, const char *text) {
    if (CWanThread *t = g_wan.load()) t->HandleEvent(code, text);
}

int CWanThread::HandleHttpProxy(const char *host, unsigned port, int disable) {
    // The request is kept in the tunnel log, where the user follows what the engine does.
    ZvTunnelLog().Add("INFO", QStringLiteral("http proxy request %1:%2%3")
                                  .arg(QString::fromUtf8(host ? host : ""))
                                  .arg(port)
                                  .arg(disable ? QStringLiteral(" (off)") : QString()));
    return ZvSystemProxy().OnRequest(host, port, disable);
}

void CWanThread::HandleEvent(unsigned code, const char *text) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 10:
            ZvPostMessage(m_owner, kZvMsgEngineStatus, code, 0);
            break;
        case 4:
            AddEngineText(ZvTunnelLog(), text);
            break;
        case 8:
            ZvTunnelLog().Add("WARN", QStringLiteral("device has expired"));
            ZvPostMessage(m_owner, kZvMsgEngineStatus, 8, 0);
            break;
        case 12:
            ZvPostMessage(m_owner, kZvMsgEngineStatus, kZvStatusAdapterAborted, 0);
            break;
        default:  // 5 (acceleration availability) is the acceleration thread's business
            break;
    }
}

void CWanThread::OnStarted() {
    InstallCallbacks();
}

void CWanThread::InstallCallbacks() {
    g_wan = this;
    zvec_sd_set_callback(OnEngineEvent);
    zvec_sd_set_http_proxy_callback(HandleHttpProxy);
}

void CWanThread::OnStop() {
    CBaseThread::OnStop();
    zvec_sd_stop();
}

void CWanThread::Run() {
    // OnStarted runs on the starting thread once the body already runs: the callbacks are installed
    // here too, so that nothing init reports is lost.
    InstallCallbacks();
    std::optional<ZvEngineJob> job = m_source ? m_source() : std::nullopt;
    if (job && m_running) {
        ZvTunnelLog().Add("INFO", LicenseLine(job->key));
        char adapter[IF_NAMESIZE] = {};
        bool have_adapter = true;
        if (m_ifindex != 0 && !if_indextoname(m_ifindex, adapter)) {
            ZvTunnelLog().Add("WARN", QStringLiteral("virtual adapter %1 not found").arg(m_ifindex));
            have_adapter = false;
        }
        if (have_adapter) {
            if (zvec_sd_init(job->key.c_str(), adapter, job->center.c_str(), job->port)) {
                // A stop that came before the engine existed is repeated now that it does.
                if (!m_running) zvec_sd_stop();
                zvec_sd_loop();
            } else {
                ZvTunnelLog().Add("INFO", QStringLiteral("初始化失败"));
            }
            zvec_sd_destroy();
        }
    }
    Wipe(job);
    zvec_sd_set_callback(nullptr);
    zvec_sd_set_http_proxy_callback(nullptr);
    ZvTunnelLog().Add("INFO", QStringLiteral("线程结束"));
    ZvPostMessage(m_owner, kZvMsgEngineStatus, kZvStatusTunnelEnded, 0);
}

// ---- acceleration engine ----------------------------------------------------------------------------

CSpeedThread::~CSpeedThread() {
    Stop(true);
    CSpeedThread *self = this;
    g_speed.compare_exchange_strong(self, nullptr);
}

CSpeedThread *CSpeedThread::Running() {
    return g_speed.load();
}

void CSpeedThread::OnEngineEvent(unsigned code, const char *text) {
    if (CSpeedThread *t = g_speed.load()) t->HandleEvent(code, text);
}

void CSpeedThread::HandleEvent(unsigned code, const char *text) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 10:
            ZvPostMessage(m_owner, kZvMsgEngineStatus, kZvAccelStatusBase + code, 0);
            break;
        case 4:
            AddEngineText(ZvAccelLog(), text);
            break;
        case 5:
            // The value (1 available, 2 unavailable) comes in place of the text.
            ZvPostMessage(m_owner, kZvMsgEngineStatus, 5,
                          static_cast<qint64>(reinterpret_cast<uintptr_t>(text)));
            break;
        case 8:
            // The expiry goes to the tunnel's list: that is where the user looks for the device's state.
            ZvTunnelLog().Add("WARN", QStringLiteral("device has expired"));
            ZvPostMessage(m_owner, kZvMsgEngineStatus, kZvAccelStatusBase + 8, 0);
            break;
        default:
            break;
    }
}

void CSpeedThread::OnStarted() {
    InstallCallbacks();
}

void CSpeedThread::InstallCallbacks() {
    g_speed = this;
    zvec_saas_set_callback(OnEngineEvent);
}

void CSpeedThread::OnStop() {
    CBaseThread::OnStop();
    zvec_saas_stop();
}

void CSpeedThread::Run() {
    // OnStarted runs on the starting thread once the body already runs: the callbacks are installed
    // here too, so that nothing init reports is lost.
    InstallCallbacks();
    std::optional<ZvEngineJob> job = m_source ? m_source() : std::nullopt;
    if (job && m_running) {
        ZvAccelLog().Add("INFO", LicenseLine(job->key));
        if (zvec_saas_init(job->key.c_str(), job->center.c_str(), job->port)) {
            if (!m_running) zvec_saas_stop();
            zvec_saas_loop();
        } else {
            ZvAccelLog().Add("INFO", QStringLiteral("加速业务初始化失败"));
        }
        zvec_saas_destroy();
    }
    Wipe(job);
    zvec_saas_set_callback(nullptr);
    ZvAccelLog().Add("INFO", QStringLiteral("加速业务线程结束"));
    ZvPostMessage(m_owner, kZvMsgEngineStatus, kZvStatusAccelEnded, 0);
}
