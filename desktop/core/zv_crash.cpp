/*
 * Writes a crash report beside the program when a fatal signal arrives, then exits with status 0.
 * ZvInstallCrashHandler splits the program path into g_dir and g_name, preloads backtrace, sets up
 * a 64 KiB alternate stack and registers Handler for each signal in kSignals. Handler builds the
 * file name from those buffers and the time, then writes the signal, pid, fault address and
 * backtrace using raw write calls.
 */
#include "zv_crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {
char g_dir[4096];
char g_name[256];
volatile sig_atomic_t g_in_handler = 0;  // one crash report at a time (the critical section)
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void PutStr(int fd, const char *s) {
    ssize_t r = write(fd, s, strlen(s));
    (void)r;
}

// Digits are filled into buf from its end backwards. For -42: '2' goes at 30, '4' at 29 and '-' at
// 28, so "-42" is written.
void PutNum(int fd, long v) {
    char buf[32];
    int i = 31;
    buf[i] = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    PutStr(fd, buf + i);
}

void Handler(int sig, siginfo_t *info, void *) {
    // A second fatal signal while a report is being written ends the process at once, with no
    // second file.
    if (g_in_handler) _exit(0);
    g_in_handler = 1;
    char path[4600];
    ZvCrashFileName(path, sizeof(path), static_cast<long>(time(nullptr)));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        PutStr(2, "Failed to create the crash file '");
        PutStr(2, path);
        PutStr(2, "'\n");
        _exit(0);
    }
    PutStr(fd, "signal ");
    PutNum(fd, sig);
    PutStr(fd, " (");
    PutStr(fd, strsignal(sig));
    PutStr(fd, ") pid ");
    PutNum(fd, static_cast<long>(getpid()));
    PutStr(fd, " address 0x");
    char hex[20];
    unsigned long a = reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr);
    int i = 19;
    hex[i] = 0;
    // This is the same backward fill in base 16: address 0x1f prints "1f", and a null address
    // prints "0".
    do {
        hex[--i] = "0123456789abcdef"[a & 15];
        a >>= 4;
    } while (a && i > 0);
    PutStr(fd, hex + i);
    PutStr(fd, "\nbacktrace:\n");
    void *frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
    PutStr(2, "crash report written to ");
    PutStr(2, path);
    PutStr(2, "\n");
    _exit(0);
}
}  // namespace

void ZvCrashFileName(char *out, unsigned size, long t) {
    // "%s%s%ld.dmp": folder (with its separator), program name, seconds
    snprintf(out, size, "%s/%s%ld.dmp", g_dir, g_name, t);
}

bool ZvInstallCrashHandler(const char *exe_path) {
    const char *slash = strrchr(exe_path, '/');
    // A path without '/' gives no folder, so nothing is installed.
    if (!slash) return false;
    size_t dlen = static_cast<size_t>(slash - exe_path);
    // dlen must leave one byte of g_dir for the terminating zero.
    if (dlen >= sizeof(g_dir)) return false;
    memcpy(g_dir, exe_path, dlen);
    g_dir[dlen] = 0;
    snprintf(g_name, sizeof(g_name), "%s", slash + 1);

    // backtrace() loads libgcc lazily; do it now, not inside the handler.
    void *warm[1];
    backtrace(warm, 1);

    // The static pointer keeps a second install from allocating another alternate stack.
    static char *alt = nullptr;
    if (!alt) {
        size_t sz = 64 * 1024;
        alt = static_cast<char *>(malloc(sz));
        if (!alt) return false;
        stack_t ss = {};
        ss.ss_sp = alt;
        ss.ss_size = sz;
        if (sigaltstack(&ss, nullptr) != 0) return false;
    }
    struct sigaction sa = {};
    sa.sa_sigaction = Handler;
    // SA_SIGINFO supplies si_addr to Handler, and SA_ONSTACK moves it onto the alternate stack, so
    // a report is still written after a stack overflow.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        if (sigaction(s, &sa, nullptr) != 0) return false;
    return true;
}
