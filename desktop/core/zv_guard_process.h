// GuardProcess: keeps the local HTTP proxy service (zarvohttp, installed beside the client) running.
//
// The body starts the service without arguments, stdin and stdout on /dev/null, with the client's
// environment and working folder, and waits for it. An exit with code 0 is the service's orderly end and
// ends the thread; a failed start or any other end is followed by a pause (3000 ms) and a new start for
// as long as the thread is meant to run. Stop() ends the pause at once and ends a running service:
// SIGTERM, then SIGKILL when it has not gone after a grace time, so no child outlives the client.
#pragma once

#include "zv_base_thread.h"

#include <QString>

#include <atomic>
#include <sys/types.h>

class GuardProcess : public CBaseThread {
public:
    static constexpr int kRestartDelayMs = 3000;
    static constexpr int kTermGraceMs = 2000;

    GuardProcess();
    ~GuardProcess() override;

    // Folder of the program to start; default: the folder of the client executable.
    void SetProgramDir(const QString &dir) { m_dir = dir; }
    void SetRestartDelayMs(int ms) { m_delay_ms = ms; }
    void SetTermGraceMs(int ms) { m_grace_ms = ms; }
    QString ProgramPath() const;
    // Process id of the running service, 0 when none runs.
    pid_t ChildPid() const { return m_child.load(); }

protected:
    void Run() override;
    void OnStop() override;

private:
    // Starts the service; its pid, or -1 with errno set.
    pid_t Spawn(const QByteArray &path);
    // Waits for the child; true with its wait status when it ended on its own, false when a stop came
    // first (the child is then ended and reaped).
    bool WaitChild(pid_t pid, int *status);
    void EndChild(pid_t pid);
    // Waits ms or until Stop; true when the time ran out.
    bool Pause(int ms);

    QString m_dir;
    int m_delay_ms = kRestartDelayMs;
    int m_grace_ms = kTermGraceMs;
    int m_wake_fd = -1;  // eventfd: Stop() wakes the body through it
    std::atomic<pid_t> m_child{0};
};
