/* Crash handler for Linux. Everything the handler needs (paths, the alternate stack,
 * the unwinder) is prepared at install time; the handler itself only uses
 * async-signal-safe calls plus backtrace(), whose library is loaded in advance. */
#include "zv_minidump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char g_prefix[PATH_MAX + 64]; /* "<folder>/<program base name>" */
static int g_ready;
static char g_alt_stack[64 * 1024]; /* the handler runs here, so a stack overflow is caught too */
static const int g_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

static void zv_put_num(char *p, int width, long v) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = (char)('0' + v % 10);
        v /= 10;
    }
}

/* "YYYY-mm-dd-HHMMSS" in UTC, computed by hand (gmtime is not async-signal-safe). */
static void zv_stamp(char out[18], time_t t) {
    long days = (long)(t / 86400), secs = (long)(t % 86400);
    /* civil-from-days, Howard Hinnant's algorithm */
    long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    zv_put_num(out, 4, y);
    out[4] = '-';
    zv_put_num(out + 5, 2, m);
    out[7] = '-';
    zv_put_num(out + 8, 2, d);
    out[10] = '-';
    zv_put_num(out + 11, 2, secs / 3600);
    zv_put_num(out + 13, 2, (secs / 60) % 60);
    zv_put_num(out + 15, 2, secs % 60);
    out[17] = '\0';
}

static void zv_write_str(int fd, const char *s) {
    ssize_t w = write(fd, s, strlen(s));
    (void)w;
}

static void zv_crash_handler(int sig, siginfo_t *info, void *ctx) {
    (void)ctx;
    if (g_ready) {
        g_ready = 0; /* a second fault inside the handler goes straight to the default */
        char path[sizeof(g_prefix) + 32];
        char stamp[18];
        zv_stamp(stamp, time(NULL));
        size_t n = strlen(g_prefix);
        memcpy(path, g_prefix, n);
        path[n++] = '-';
        memcpy(path + n, stamp, 17);
        n += 17;
        memcpy(path + n, ".crash", 7);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char num[24];
            zv_write_str(fd, "zarvohttp crashed: signal ");
            int len = 0;
            int v = sig;
            char tmp[12];
            do {
                tmp[len++] = (char)('0' + v % 10);
                v /= 10;
            } while (v);
            for (int i = 0; i < len; ++i) num[i] = tmp[len - 1 - i];
            num[len] = '\0';
            zv_write_str(fd, num);
            zv_write_str(fd, " (");
            zv_write_str(fd, sig == SIGSEGV   ? "SIGSEGV"
                             : sig == SIGABRT ? "SIGABRT"
                             : sig == SIGBUS  ? "SIGBUS"
                                              : "SIGFPE");
            zv_write_str(fd, ")\nfault address: ");
            uintptr_t a = info ? (uintptr_t)info->si_addr : 0;
            char hex[19] = "0x0000000000000000";
            for (int i = 17; i >= 2; --i, a >>= 4) hex[i] = "0123456789abcdef"[a & 15];
            zv_write_str(fd, hex);
            zv_write_str(fd, "\nbacktrace:\n");
            void *frames[64];
            int count = backtrace(frames, 64);
            backtrace_symbols_fd(frames, count, fd);
            close(fd);
        }
    }
    /* End the process the way the signal would have, so its parent sees a crash. */
    signal(sig, SIG_DFL);
    raise(sig);
}

int zv_minidump_install(const char *folder) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    const char *base = slash ? slash + 1 : exe;
    if (folder)
        snprintf(g_prefix, sizeof(g_prefix), "%s/%s", folder, base);
    else
        snprintf(g_prefix, sizeof(g_prefix), "%s", exe);

    void *warm[1];
    backtrace(warm, 1); /* loads the unwinder now, not inside the handler */

    static int stack_ready;
    if (!stack_ready) {
        stack_t ss;
        memset(&ss, 0, sizeof(ss));
        ss.ss_size = sizeof(g_alt_stack);
        ss.ss_sp = g_alt_stack;
        if (sigaltstack(&ss, NULL) != 0) return -1;
        stack_ready = 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = zv_crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof(g_signals) / sizeof(g_signals[0]); ++i)
        if (sigaction(g_signals[i], &sa, NULL) != 0) return -1;
    g_ready = 1;
    return 0;
}
