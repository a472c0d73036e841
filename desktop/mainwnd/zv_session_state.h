// What the main window and its timer thread share while the user is signed in. The window thread
// and the timer thread both write these; every field is a single atomic value except the log-off
// reason, which has a lock of its own.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

struct ZvSessionState {
    // Set once a log-off or exit has begun; every later log-off trigger is ignored. BeginClosing
    // returns true only for the caller that set it.
    std::atomic<int> closing{0};
    bool BeginClosing() {
        int expected = 0;
        return closing.compare_exchange_strong(expected, 1);
    }
    bool IsClosing() const { return closing.load() != 0; }

    // Seconds until the tunnel engine is started again; -1 = idle.
    std::atomic<int32_t> restartCountdown{-1};
    // Time of the last information refresh (monotonic ms).
    std::atomic<int64_t> lastInfoRefreshMs{0};
    // 1 while the token keeper runs, 0 in restore mode (the window's one-second timer pauses then).
    std::atomic<int32_t> keeper{1};

    void SetReason(const QString &r) {
        std::lock_guard<std::mutex> g(m_lock);
        m_reason = r;
    }
    QString Reason() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_reason;
    }

private:
    mutable std::mutex m_lock;
    QString m_reason;
};
