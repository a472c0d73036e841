// The main window's timer thread: once a second it keeps the sign-in alive (token refresh every 20
// minutes, restore mode when refreshing keeps failing), confirms a network closure reported by the
// tunnel engine and, when the acceleration engine is ready for data, loads the diversion lists.
//
// Everything it needs from outside comes through ZvTimerServices, so that tests drive Tick() with a
// test clock and scripted web API answers; the program fills them from the web API client, the
// engine service and the adapter lookups.
#pragma once

#include "zv_base_thread.h"
#include "zv_session_state.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// Message 4024 codes the timer thread posts to the window: 1033 ends the session (value 1: show the
// reason first); kZvCmdTokenError asks the window for its token error handling (value: result code).
inline constexpr int kZvCmdCloseSession = 1033;
inline constexpr int kZvCmdTokenError = 1040;

struct ZvTimerServices {
    // Monotonic milliseconds.
    std::function<int64_t()> nowMs;
    // Web API calls: non-zero on success; *code receives the result code (negative: transport).
    std::function<int(int *code)> refreshToken;
    std::function<int(int *code)> loginRestore;      // stored user name, forced
    std::function<int(int *code)> checkNetworkList;  // GetSdwanList into temporary lists
    std::function<bool()> accountHasNetworks;        // the web API's own network list is not empty
    std::function<void()> clearToken;    // token := empty in the web API and the settings record (memory)
    std::function<void()> setNoRestore;  // no-restore flag := 1
    // Main physical adapter: interface index of the lowest-metric IPv4 default route not on the
    // virtual adapter (0 when none), and an interface's operational state (5 = up, -1 = unknown).
    std::function<int()> mainAdapter;
    std::function<int(int ifindex)> interfaceState;
    // Acceleration: size of a list of the acceleration engine ("dest" with '\n', "domain" with ',').
    std::function<int(const char *name, char sep)> saasListSize;
    // Diversion: load the custom lists or the built-in data, mark active; flush the resolver cache.
    std::function<void(bool custom)> divertLoad;
    std::function<void(bool active)> divertActive;
    std::function<void()> flushDns;
    // Logs: program log and acceleration engine log (INFO).
    std::function<void(const QString &)> log;
    std::function<void(const QString &)> accelLog;
    // Main adapter the diversion runs on (named in the acceleration log lines).
    int accelIfindex = 0;
};

class CMainTimerThread : public CBaseThread {
public:
    static constexpr int64_t kRefreshEveryMs = 1200000;  // 20 minutes
    static constexpr int64_t kRetryBackMs = 1080000;     // next try 120 s after a failure

    // window receives message 4024 (code 1033) when the session has to end; state is the window's.
    CMainTimerThread(ZvTimerServices services, ZvSessionState &state, QObject *window);
    ~CMainTimerThread() override;

    // One second's work (the thread calls it after each one-second wait; tests call it directly).
    void Tick();

    // Written by the window thread on engine status messages.
    std::atomic<int32_t> accelCountdown{0};    // seconds; 0 = idle
    std::atomic<int32_t> closureCountdown{0};  // seconds; 0 = idle

    // Read by tests.
    int Failures() const { return m_failures; }
    int RestoreCountdown() const { return m_restore; }
    int LastMainAdapter() const { return m_lastMain; }
    void SetLastMainAdapter(int ifindex) { m_lastMain = ifindex; }

protected:
    void Run() override;

private:
    // The four steps of a tick, in this order; the keeper and restore steps exclude each other.
    void AccelStep();
    void ClosureStep();
    void KeeperStep();
    void RestoreStep();
    void CheckMainAdapter();
    int64_t Now() const;
    void Log(const QString &text) const;
    void PostClose();

    ZvTimerServices m_s;
    ZvSessionState &m_state;
    QPointer<QObject> m_window;
    int64_t m_lastRefresh = 0;
    int m_failures = 0;
    int m_restore = 0;
    int m_lastMain = 0;
};

// The program's services: the web API client, the settings record, the adapter lookups
// (zv_adapters.h) and the engine service client (zv_engine_client.h); vifIndex is the virtual
// adapter the main adapter search skips. accelIfindex is the main adapter used for diversion.
ZvTimerServices ZvDefaultTimerServices(int vifIndex, int accelIfindex);
