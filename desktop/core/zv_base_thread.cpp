/*
 * Runs a derived Run() on its own std::thread and lets another thread end it. Body records the
 * kernel thread id, calls Run, then sets m_finished under m_mu and notifies m_cv. Stop clears
 * m_running, sets the stop event on that same condition variable, calls OnStop, and may wait a
 * bounded time before joining.
 */
#include "zv_base_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

CBaseThread::~CBaseThread() {
    Stop(true);
    // A body that outlived the bounded wait is joined here: the object must not disappear under it.
    if (m_thread.joinable()) m_thread.join();
}

void CBaseThread::Body() {
    m_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    Run();
    std::lock_guard<std::mutex> lk(m_mu);
    m_finished = true;
    m_cv.notify_all();
}

bool CBaseThread::Start(bool with_event) {
    // A previous thread that already ended is reaped first; one still running is left alone.
    if (m_thread.joinable()) {
        std::unique_lock<std::mutex> lk(m_mu);
        // If the earlier body has not returned yet, Start fails instead of replacing a joinable
        // thread.
        if (!m_finished) return false;
        lk.unlock();
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lk(m_mu);
        if (with_event) {
            m_has_event = true;
            m_event_set = false;
        }
        m_finished = false;
    }
    // This is set before the thread exists, so Run reads 1 on its first check.
    m_running = 1;
    try {
        m_thread = std::thread(&CBaseThread::Body, this);
    } catch (...) {
        std::lock_guard<std::mutex> lk(m_mu);
        m_finished = true;
        m_tid = 0;
        m_running = 0;
        return false;
    }
    OnStarted();
    return true;
}

bool CBaseThread::Stop(bool wait) {
    if (!m_thread.joinable()) return true;
    m_running = 0;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_event_set = true;
        m_cv.notify_all();
    }
    OnStop();
    if (!wait) return true;
    std::unique_lock<std::mutex> lk(m_mu);
    // On a timeout the thread stays joinable and m_tid keeps its value; the destructor joins it
    // later.
    bool done = m_cv.wait_for(lk, std::chrono::milliseconds(m_stop_wait_ms), [this] { return m_finished; });
    lk.unlock();
    if (done) {
        m_thread.join();
        m_tid = 0;
    }
    return done;
}

int CBaseThread::Wait(int ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    // Without an event nothing can wake Wait early: it sleeps the whole time and always returns 1.
    if (!m_has_event) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 1;
    }
    bool set = m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_event_set; });
    return set ? 0 : 1;
}
