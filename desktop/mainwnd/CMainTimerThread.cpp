#include "CMainTimerThread.h"

#include "CWebApi.h"
#include "zv_adapters.h"
#include "zv_app_setting.h"
#include "zv_engine_client.h"
#include "zv_events.h"
#include "zv_logs.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <mutex>

namespace {

// Result codes of the web API that mean the sign-in is gone (50013: signed in elsewhere).
bool IsTokenError(int code) {
    return code == 50011 || code == 50012 || code == 50013;
}

// Counts a shared countdown down by one; true when this call took it from 1 to 0. A value the window
// thread writes meanwhile wins, and the step is left to the next tick.
bool CountDown(std::atomic<int32_t> &c) {
    int32_t v = c.load();
    if (v <= 0) return false;
    return c.compare_exchange_strong(v, v - 1) && v == 1;
}

const QString kSessionLost = QStringLiteral("您的登录失效，请重新登录");

}  // namespace

CMainTimerThread::CMainTimerThread(ZvTimerServices services, ZvSessionState &state, QObject *window)
    : m_s(std::move(services)), m_state(state), m_window(window) {
    m_lastRefresh = Now();
}

CMainTimerThread::~CMainTimerThread() {
    Stop(true);
}

int64_t CMainTimerThread::Now() const {
    return m_s.nowMs ? m_s.nowMs() : 0;
}

void CMainTimerThread::Log(const QString &text) const {
    if (m_s.log) m_s.log(text);
}

void CMainTimerThread::PostClose() {
    ZvPostMessage(m_window.data(), kZvMsgProgramCommand, kZvCmdCloseSession, 1);
}

void CMainTimerThread::Run() {
    while (m_running && Wait(1000)) {
        if (!m_running) break;
        Tick();
    }
}

void CMainTimerThread::Tick() {
    AccelStep();
    ClosureStep();
    if (m_state.keeper.load() != 0) {
        KeeperStep();
        return;
    }
    RestoreStep();
}

void CMainTimerThread::AccelStep() {
    if (!CountDown(accelCountdown)) return;
    auto size = [this](const char *name, char sep) {
        return m_s.saasListSize ? m_s.saasListSize(name, sep) : -1;
    };
    int n = size("dest", '\n');
    if (n < 2) n = size("domain", ',');
    bool custom = n > 1;
    QString line = custom ? QStringLiteral("load custom data on ifindex %1")
                          : QStringLiteral("load all static data on ifindex %1");
    if (m_s.accelLog) m_s.accelLog(line.arg(m_s.accelIfindex));
    if (m_s.divertLoad) m_s.divertLoad(custom);
    if (m_s.divertActive) m_s.divertActive(true);
    if (m_s.flushDns) m_s.flushDns();
}

void CMainTimerThread::ClosureStep() {
    if (!CountDown(closureCountdown)) return;
    if (!m_window || m_state.IsClosing()) return;
    int code = 0;
    int ok = m_s.checkNetworkList ? m_s.checkNetworkList(&code) : 0;
    if (ok) {
        // The network is gone from the account: end the session, and forbid the automatic restore
        // sign-in that would otherwise bring the user straight back.
        if (!m_state.BeginClosing()) return;
        bool hasNetworks = m_s.accountHasNetworks && m_s.accountHasNetworks();
        if (!hasNetworks) {
            Log(QStringLiteral("当前网络关闭，退出登录"));
            m_state.SetReason(kSessionLost);
        } else {
            Log(QStringLiteral("current network is closed, please relogin"));
            m_state.SetReason(QString());
        }
        if (m_s.clearToken) m_s.clearToken();
        if (m_s.setNoRestore) m_s.setNoRestore();
        PostClose();
        return;
    }
    if (IsTokenError(code)) {
        // The window owns the token error handling (message box, sign-out save, closing).
        ZvPostMessage(m_window.data(), kZvMsgProgramCommand, kZvCmdTokenError, code);
        return;
    }
    Log(QStringLiteral("get current network fail, restart"));
    m_state.restartCountdown = 60;
}

void CMainTimerThread::KeeperStep() {
    int64_t now = Now();
    if (now - m_lastRefresh <= kRefreshEveryMs) return;
    int code = 0;
    int ok = m_s.refreshToken ? m_s.refreshToken(&code) : 0;
    if (ok) {
        m_lastRefresh = now;
        m_failures = 0;
        return;
    }
    m_lastRefresh = now - kRetryBackMs;
    m_failures += 1;
    // A timeout or any other transport failure but "unreachable" gives up at once.
    if (code < 0 && code != -103) m_failures = 3;
    if (m_failures <= 2) return;
    Log(QStringLiteral("entry restore mode"));
    if (m_s.clearToken) m_s.clearToken();
    m_state.keeper = 0;
    m_restore = 5;
}

void CMainTimerThread::CheckMainAdapter() {
    int main = m_s.mainAdapter ? m_s.mainAdapter() : 0;
    if (main != m_lastMain) {
        Log(QStringLiteral("the main adapter changed from %1 to %2").arg(m_lastMain).arg(main));
        m_lastMain = main;
    }
}

void CMainTimerThread::RestoreStep() {
    if (m_restore <= 0) return;
    if (--m_restore > 0) return;
    CheckMainAdapter();
    int state = m_s.interfaceState ? m_s.interfaceState(m_lastMain) : -1;
    if (state != 5) {
        m_restore = 5;
        return;
    }
    Log(QStringLiteral("restore mode: check network good"));
    int code = 0;
    int ok = m_s.loginRestore ? m_s.loginRestore(&code) : 0;
    if (ok) {
        Log(QStringLiteral("restore mode: login restore ok"));
        CheckMainAdapter();
    } else {
        Log(QStringLiteral("restore mode: login restore %1").arg(code));
        if (code < 0) {
            m_restore = 5;
            return;
        }
        if (code > 0 && m_state.BeginClosing()) {
            m_state.SetReason(kSessionLost);
            PostClose();
        }
    }
    Log(QStringLiteral("exit restore mode,start token keeper"));
    m_state.keeper = 1;
    m_failures = 0;
    m_restore = 0;
    m_lastRefresh = Now();
}

// ---- the program's services ---------------------------------------------------------------------------

namespace {

// Calls a web API endpoint and reads its result code under the same lock, so that no request of
// another thread slips in between.
template <class F>
int CallWebApi(F &&call, int *code) {
    CWebApi &api = CWebApi::Instance();
    std::lock_guard<std::recursive_mutex> g(api.Lock());
    int ok = call(api);
    if (code) *code = api.ResultCode();
    return ok;
}

// Flushes the resolver cache when the system runs a caching resolver the user may flush
// (systemd-resolved); a plain resolv.conf setup keeps no cache and needs nothing. The command is run
// with a fixed argument list, never through a shell; a failure is only logged.
void FlushResolverCache() {
    if (!QFileInfo::exists(QStringLiteral("/run/systemd/resolve"))) return;
    QString tool = QStandardPaths::findExecutable(QStringLiteral("resolvectl"));
    if (tool.isEmpty()) {
        ZV_LOG("flush dns cache: resolvectl not found");
        return;
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, {QStringLiteral("flush-caches")});
    if (!p.waitForStarted(3000)) {
        ZV_LOG("flush dns cache: %s", p.errorString().toUtf8().constData());
        return;
    }
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        ZV_LOG("flush dns cache: resolvectl did not finish");
        return;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ZV_LOG("flush dns cache failed (%d): %s", p.exitCode(),
               QString::fromUtf8(p.readAll()).trimmed().toUtf8().constData());
}

}  // namespace

ZvTimerServices ZvDefaultTimerServices(int vifIndex, int accelIfindex) {
    ZvTimerServices s;
    s.accelIfindex = accelIfindex;
    s.nowMs = [] {
        using namespace std::chrono;
        return static_cast<int64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    s.refreshToken = [](int *code) {
        return CallWebApi([](CWebApi &api) { return api.RefreshToken(); }, code);
    };
    s.loginRestore = [](int *code) {
        std::string user = ZvSetting().userid.toStdString();
        return CallWebApi([&](CWebApi &api) { return api.LoginRestore(user, true); }, code);
    };
    s.checkNetworkList = [](int *code) {
        // Temporary lists: the account's lists the window shows stay as they are.
        InfoList<SdwanEntry> nets;
        InfoList<OsEntry> lines;
        return CallWebApi([&](CWebApi &api) { return api.GetSdwanList(&nets, &lines); }, code);
    };
    s.accountHasNetworks = [] {
        CWebApi &api = CWebApi::Instance();
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        return api.SdwanList().Count() > 0;
    };
    s.clearToken = [] {
        CWebApi::Instance().SetToken(QString());
        ZvSetting().token.clear();
    };
    s.setNoRestore = [] { ZvSetting().norestore = 1; };
    s.mainAdapter = [vifIndex] { return ZvMainAdapter(vifIndex); };
    s.interfaceState = [](int ifindex) { return ZvInterfaceState(ifindex); };
    s.saasListSize = [](const char *name, char sep) { return zvec_saas_list_size(name, sep); };
    s.divertLoad = [](bool custom) {
        if (!zvec_divert_load(custom ? 1 : 0))
            ZV_LOG("divert load (%s) failed", custom ? "custom" : "built-in");
    };
    s.divertActive = [](bool active) {
        if (!zvec_divert_set_active(active ? 1 : 0)) ZV_LOG("divert set active %d failed", active ? 1 : 0);
    };
    s.flushDns = FlushResolverCache;
    s.log = [](const QString &text) { ZV_LOG("%s", text.toUtf8().constData()); };
    s.accelLog = [](const QString &text) { ZvAccelLog().Add("INFO", text); };
    return s;
}
