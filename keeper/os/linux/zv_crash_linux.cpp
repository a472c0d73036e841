// Linux crash reports: a handler for fatal signals, running on its own stack so a
// stack overflow is caught too, writes "<dir>/<name>.<seconds>.bt" with the signal
// and a backtrace, then re-raises the signal so the process ends as crashed.
// Only async-signal-safe calls happen inside the handler; all text is prepared
// or formatted by hand.
#include "os/zv_os.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr std::size_t kPathMax = 4096;

char g_prefix[kPathMax];  // "<dir>/<name>."
volatile sig_atomic_t g_in_handler;

// Appends text to buf at *pos, never past cap - 1.
void put(char *buf, std::size_t cap, std::size_t *pos, const char *s) {
    while (*s && *pos + 1 < cap) buf[(*pos)++] = *s++;
    buf[*pos] = 0;
}

void put_num(char *buf, std::size_t cap, std::size_t *pos, unsigned long long v, unsigned base) {
    char tmp[32];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(v % base);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v && n < 31);
    char out[32];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    put(buf, cap, pos, out);
}

void write_all(int fd, const char *s, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

const char *signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        default:
            return "signal";
    }
}

void on_crash(int sig, siginfo_t *info, void *) {
    if (!g_in_handler) {
        g_in_handler = 1;
        int saved = errno;
        char path[kPathMax];
        std::size_t pl = 0;
        put(path, sizeof path, &pl, g_prefix);
        put_num(path, sizeof path, &pl, static_cast<unsigned long long>(time(nullptr)), 10);
        put(path, sizeof path, &pl, ".bt");
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            char msg[kPathMax + 128];
            std::size_t ml = 0;
            put(msg, sizeof msg, &ml, "Failed to create the mini-dump file '");
            put(msg, sizeof msg, &ml, path);
            put(msg, sizeof msg, &ml, "' (error ");
            put_num(msg, sizeof msg, &ml, static_cast<unsigned long long>(errno), 10);
            put(msg, sizeof msg, &ml, ")\n");
            write_all(STDERR_FILENO, msg, ml);
        } else {
            char head[256];
            std::size_t hl = 0;
            put(head, sizeof head, &hl, signal_name(sig));
            put(head, sizeof head, &hl, " (signal ");
            put_num(head, sizeof head, &hl, static_cast<unsigned long long>(sig), 10);
            put(head, sizeof head, &hl, ") in process ");
            put_num(head, sizeof head, &hl, static_cast<unsigned long long>(getpid()), 10);
            put(head, sizeof head, &hl, ", fault address 0x");
            put_num(head, sizeof head, &hl,
                    reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
            put(head, sizeof head, &hl, "\nbacktrace:\n");
            write_all(fd, head, hl);
            void *frames[64];
            int n = backtrace(frames, 64);
            backtrace_symbols_fd(frames, n, fd);
            close(fd);
        }
        errno = saved;
    }
    // Die from the same signal, so whoever watches the process sees the crash.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool zv_crash_thread_init() {
    // Stacks come from a fixed pool: a few threads need one, none frees it.
    constexpr int kStacks = 4;
    constexpr std::size_t kSize = 64 * 1024;
    alignas(16) static char pool[kStacks][kSize];
    static std::atomic<int> used{0};
    // A thread that has a signal stack already (a sanitizer runtime gives every
    // thread one and frees it itself) keeps it.
    stack_t cur = {};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return true;
    int i = used.fetch_add(1);
    if (i >= kStacks) return false;
    stack_t ss = {};
    ss.ss_sp = pool[i];
    ss.ss_size = kSize;
    return sigaltstack(&ss, nullptr) == 0;
}

bool zv_crash_install(const std::string &dir, const std::string &name) {
    std::string prefix = dir + "/" + name + ".";
    if (prefix.size() + 32 >= kPathMax) return false;
    std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);

    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void *warm[2];
    backtrace(warm, 2);

    if (!zv_crash_thread_init()) return false;
    struct sigaction sa = {};
    sa.sa_sigaction = on_crash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) {
        if (sigaction(s, &sa, nullptr) != 0) return false;
    }
    return true;
}
