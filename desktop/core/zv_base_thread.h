// Worker thread base of the desktop client.
//
// Every worker (engines, timer, traffic sampler, proxy guard, downloads, one-shot actions) derives from
// CBaseThread and implements Run(). A thread is told to end by Stop(): the running flag drops to 0, the
// optional stop event is set and OnStop() runs (engine threads use it to call their engine's stop
// function), then Stop waits a bounded time for the body to return.
//
// Ownership: a derived class must call Stop(true) in its own destructor, because the body calls the
// derived Run() and that object part is gone by the time ~CBaseThread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CBaseThread {
public:
    static constexpr int kStopWaitMs = 10000;

    explicit CBaseThread(uint32_t arg = 0) : m_arg(arg) {}
    virtual ~CBaseThread();
    CBaseThread(const CBaseThread &) = delete;
    CBaseThread &operator=(const CBaseThread &) = delete;

    // Starts the body on a new thread. with_event creates (or resets) the stop event that Wait() uses.
    bool Start(bool with_event);
    // Asks the body to end; with wait, waits up to kStopWaitMs for it. Returns false on a timeout.
    virtual bool Stop(bool wait);
    // Waits ms milliseconds: 1 when the time ran out (keep running), 0 when the stop event was set.
    int Wait(int ms);

    bool IsRunning() const { return m_running.load() != 0; }
    bool HasThread() const { return m_thread.joinable(); }
    uint32_t ThreadId() const { return m_tid.load(); }
    uint32_t Arg() const { return m_arg; }
    // Test seam: how long Stop(true) waits for the body.
    void SetStopWaitMs(int ms) { m_stop_wait_ms = ms; }

protected:
    virtual void Run() = 0;
    virtual void OnStarted() {}
    virtual void OnStop() { m_running = 0; }

    std::atomic<int> m_running{0};

private:
    void Body();
    void JoinOrKeep(bool wait);

    std::atomic<uint32_t> m_tid{0};
    std::thread m_thread;
    uint32_t m_arg;
    int m_stop_wait_ms = kStopWaitMs;

    // Stop event (manual reset) and the "body returned" signal share one mutex.
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_has_event = false;
    bool m_event_set = false;
    bool m_finished = true;
};
