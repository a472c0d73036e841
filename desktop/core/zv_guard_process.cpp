/*
 * Keeps a child service running from a worker thread. Run spawns the program from m_dir, or from
 * the executable's folder, with posix_spawn, then waits for it in WaitChild. It restarts after
 * Pause unless the child exits with code 0 or a stop arrives. The eventfd created in the
 * constructor is the shared wake-up: OnStop writes to it, and Pause and WaitChild poll it
 * (WaitChild alongside a pidfd), so a stop cuts either wait short. EndChild sends SIGTERM, waits
 * m_grace_ms, then sends SIGKILL. m_child holds the running pid for ChildPid and goes back to 0
 * when a wait ends.
 */
#include "zv_guard_process.h"

#include "zv_logs.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern char **environ;

namespace {
// Monotonic milliseconds, so deadlines here do not move when the wall clock is set; tv_sec 5 with
// tv_nsec 250000000 gives 5250.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reaps pid if it has ended within ms; true when it has.
bool ReapWithin(pid_t pid, int ms) {
    // ECHILD also counts as ended, since no such child is left to wait for. Checks run every 10
    // ms, so ms = 2000 allows about 200 tries.
    const int64_t end = NowMs() + ms;
    for (;;) {
        int status = 0;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) return true;
        if (NowMs() >= end) return false;
        usleep(10000);
    }
}

QString ExeDir() {
    char buf[PATH_MAX];
    // readlink does not terminate the string, hence the size - 1 and the '\0' below. On failure
    // the folder is ".", which resolves against the current directory.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return QStringLiteral(".");
    buf[n] = '\0';
    return QFileInfo(QFile::decodeName(buf)).absolutePath();
}
}  // namespace

// The eventfd counter starts at 0. If it cannot be created, m_wake_fd stays -1 and the waits fall
// back to short timed sleeps.
GuardProcess::GuardProcess() : m_wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GuardProcess::~GuardProcess() {
    // Stopping first ends a running child and the thread before the eventfd they poll is closed.
    Stop(true);
    if (m_wake_fd >= 0) close(m_wake_fd);
}

QString GuardProcess::ProgramPath() const {
    return (m_dir.isEmpty() ? ExeDir() : m_dir) + QStringLiteral("/zarvohttp");
}

void GuardProcess::OnStop() {
    CBaseThread::OnStop();
    if (m_wake_fd >= 0) {
        uint64_t one = 1;
        // Adding 1 makes the eventfd readable and wakes a poll in Pause or WaitChild; the count
        // stays set until Run drains it.
        ssize_t n = write(m_wake_fd, &one, sizeof(one));
        (void)n;
    }
}

pid_t GuardProcess::Spawn(const QByteArray &path) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Hidden: no terminal input or output; nothing of the client's open files goes along.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Only descriptors 0 and 1 are replaced. Descriptor 2 stays the client's, and closefrom from 3
    // keeps every other descriptor out of the child.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The service starts with no blocked signals and default handling of the ones it cares about,
    // whatever this thread has.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal set to ignored stays ignored across exec, so these five are reset to default
    // handling in the child.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv needs non-const char pointers, so a copy of path supplies argv[0].
    QByteArray arg0 = path;
    char *argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.constData(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno; copying it lets Run print it
        // with strerror.
        errno = rc;
        return -1;
    }
    return pid;
}

void GuardProcess::EndChild(pid_t pid) {
    kill(pid, SIGTERM);
    // The worst case is m_grace_ms and then 2000 ms more, which is 4000 ms with the defaults.
    if (ReapWithin(pid, m_grace_ms)) return;
    ZV_LOG("zarvohttp did not end within %d ms; killed", m_grace_ms);
    kill(pid, SIGKILL);
    ReapWithin(pid, 2000);
}

bool GuardProcess::WaitChild(pid_t pid, int *status) {
    // A pidfd makes the child's end and a stop one wait; without one (old kernel) the wait polls.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        // Checked before every poll, so an end that came between polls, or that woke the poll, is
        // seen at once.
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid) {
            ended = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            // The child was reaped elsewhere: its end is known, its exit code is not.
            ZV_LOG("waiting for zarvohttp failed: %s", strerror(errno));
            *status = -1;
            ended = true;
            break;
        }
        if (!m_running) {
            EndChild(pid);
            break;
        }
        pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {pfd, POLLIN, 0}};
        // With a pidfd the poll blocks until either descriptor is ready; without one it also wakes
        // every 100 ms to check again.
        poll(fds, pfd >= 0 ? 2 : 1, pfd >= 0 ? -1 : 100);
    }
    if (pfd >= 0) close(pfd);
    // Cleared on every way out, so ChildPid reads 0 once the child is reaped or its end is known.
    m_child = 0;
    return ended;
}

bool GuardProcess::Pause(int ms) {
    const int64_t end = NowMs() + ms;
    while (m_running) {
        // The remaining time is recomputed after each wake. For example, ms = 3000 woken early at
        // 1200 waits only 1800 more.
        int64_t left = end - NowMs();
        if (left <= 0) return true;
        pollfd fd = {m_wake_fd, POLLIN, 0};
        if (m_wake_fd >= 0)
            poll(&fd, 1, static_cast<int>(left));
        else
            usleep(static_cast<useconds_t>(std::min<int64_t>(left, 100) * 1000));
    }
    return false;
}

void GuardProcess::Run() {
    // A wake-up left from an earlier Stop is dropped; a Stop from now on clears m_running first.
    uint64_t pending = 0;
    // One read returns the whole counter and resets it to 0. The next read fails with EAGAIN,
    // since the fd is non-blocking, and ends the loop.
    while (m_wake_fd >= 0 &&
           read(m_wake_fd, &pending, sizeof(pending)) == static_cast<ssize_t>(sizeof(pending))) {
    }
    // Resolved once per Run, so SetProgramDir takes effect from the next start of the thread.
    const QString program = ProgramPath();
    const QByteArray path = QFile::encodeName(program);
    while (m_running) {
        pid_t pid = Spawn(path);
        if (pid < 0) {
            // Saved before the log calls, which may change errno.
            const int err = errno;
            ZV_LOG("CreateProcess child process (zarvohttp) failed: %s %d %s", path.constData(), err,
                   strerror(err));
            printf("CreateProcess child process (zarvohttp) failed: %s %d %s\n", path.constData(), err,
                   strerror(err));
            fflush(stdout);
        } else {
            m_child = pid;
            int status = 0;
            if (!WaitChild(pid, &status)) break;  // stopped: the child was ended
            if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;  // orderly end
            // A status of -1 comes from WaitChild when the exit code is unknown. The child is
            // restarted like any other failure, but nothing is logged here.
            if (status != -1 && WIFSIGNALED(status))
                ZV_LOG("zarvohttp ended by signal %d; starting again in %d ms", WTERMSIG(status), m_delay_ms);
            else if (status != -1)
                ZV_LOG("zarvohttp ended with code %d; starting again in %d ms", WEXITSTATUS(status),
                       m_delay_ms);
        }
        // Also reached after a failed start, so a missing program is retried every m_delay_ms
        // rather than in a tight loop.
        if (!Pause(m_delay_ms)) break;
    }
}
