// Test driver of the diversion capture, run inside the test's namespace by divert_e2e.sh.
// Log lines of the capture are printed as "log <level> <text>"; output is line-buffered so
// the script can follow it.
//
//   hold IFNAME QUEUE DROP_ADDR   opens the capture on IFNAME with a callback that drops
//                                 every IPv4 packet to DROP_ADDR and accepts the rest,
//                                 prints "pid N" and "running", then runs until killed (or
//                                 stopped by SIGTERM/SIGINT: prints "run <result>", closes,
//                                 prints "closed"). Exit 2 when the open fails ("open-failed
//                                 <error>").
#include <arpa/inet.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "zv_divert_os.h"

namespace {

uint32_t g_drop;  // network order
zv_capture_t *g_cap;

zv_divert_verdict_t drop_one(void *, uint8_t *pkt, size_t len) {
    if (len >= 20 && (pkt[0] >> 4) == 4) {
        uint32_t dst;
        memcpy(&dst, pkt + 16, 4);
        if (dst == g_drop) return ZV_DIVERT_DROP;
    }
    return ZV_DIVERT_ACCEPT;
}

void print_log(void *, int level, const char *line) {
    printf("log %d %s\n", level, line);
}

int hold(const char *ifname, const char *queue, const char *drop) {
    in_addr a{};
    if (inet_pton(AF_INET, drop, &a) != 1) {
        fprintf(stderr, "bad address %s\n", drop);
        return 1;
    }
    g_drop = a.s_addr;
    zv_capture_cfg_t cfg{};
    cfg.ifindex = if_nametoindex(ifname);
    cfg.queue_num = static_cast<uint16_t>(atoi(queue));
    cfg.max_packet = 2000;
    cfg.cb = drop_one;
    cfg.log = print_log;
    char err[256];
    printf("pid %d\n", static_cast<int>(getpid()));
    g_cap = zv_capture_open(&cfg, err, sizeof err);
    if (!g_cap) {
        printf("open-failed %s\n", err);
        return 2;
    }
    // SIGTERM/SIGINT stop the run from a thread of their own (the stop call is not
    // async-signal-safe by contract).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig;
        sigwait(&set, &sig);
        zv_capture_stop(g_cap);
    }).detach();
    printf("running\n");
    int rc = zv_capture_run(g_cap);
    printf("run %d\n", rc);
    zv_capture_close(g_cap);
    printf("closed\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: %s hold IFNAME QUEUE DROP_ADDR\n", argv[0]);
    return 1;
}
