/*
 * Builds the program's diagnostics services by binding each member to a concrete source: its own
 * ICMP pinger with the engine service as fallback, the libiperf runner, the engine service's
 * counters, the web API's selected line, the message box and the log. The caller's adapter-index
 * functions are moved in, and an empty one is replaced.
 */
#include "zv_diag_services.h"

#include "CWebApi.h"
#include "zv_dialogs.h"
#include "zv_engine_client.h"
#include "zv_logs.h"

#include <mutex>

ZvDiagServices ZvDefaultDiagServices(std::function<int()> vifIndex, std::function<int()> accelIfIndex) {
    ZvDiagServices s;
    s.ping = [](const std::string &addr, int timeout_ms) {
        int r = ZvIcmpPing(addr, timeout_ms);
        // The system does not allow this user an ICMP socket: the engine service pings instead.
        if (r == kZvPingNoSocket) r = zvec_ping(addr.c_str(), timeout_ms);
        return r;
    };
    s.speedTest = [](const std::string &addr, int port, int duration_s, int mode, int rate_limit_kbit,
                     const ZvDiagServices::ReportFn &report, const std::atomic<bool> &stop,
                     std::string *error) {
        return ZvIperfRun(addr, port, duration_s, mode, rate_limit_kbit, report, stop, error);
    };
    // The replacement returns 0, so the member is never empty and DataHolder reads 0 as "no
    // adapter, nothing to sample".
    s.vifIndex = vifIndex ? std::move(vifIndex) : std::function<int()>([] { return 0; });
    s.accelIfIndex = accelIfIndex ? std::move(accelIfIndex) : std::function<int()>([] { return 0; });
    s.ifCounters = [](int ifindex, uint64_t *rx, uint64_t *tx) { return zvec_if_counters(ifindex, rx, tx); };
    s.accelCounters = [](uint64_t *rx, uint64_t *tx) { return zvec_saas_counters(rx, tx); };
    s.hasAccelLine = [] {
        CWebApi &web = CWebApi::Instance();
        // The same recursive lock the login dialog holds while reading the web API's lists.
        std::lock_guard<std::recursive_mutex> g(web.Lock());
        return web.OsList().Selected() != nullptr;
    };
    s.messageBox = [](QWidget *owner, const QString &text, const QString &caption, int mode) {
        return ZvMessageBox(owner, text, caption, mode);
    };
    s.log = [](const QString &line) { ZV_LOG("%s", line.toUtf8().constData()); };
    return s;
}
