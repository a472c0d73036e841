// Test driver of the DNS filter and of the local-server discovery, run inside the test's
// namespace by dnsfilter_e2e.sh. Every report of the filter is printed as
// "report <code> <text>"; output is line-buffered so the script can follow it.
//
//   mark                  prints the DNS mark (decimal)
//   hold IFNAME           installs for IFNAME, prints "pid N" and "installed" (exit 2 when
//                         the install fails), then takes commands on stdin, one a line:
//                         "remove", "install IFNAME", "spawn" (starts "sleep 120", which
//                         inherits what is not close-on-exec; prints "spawned PID"), "quit";
//                         ends at end of input without removing
//   install-once IFNAME   installs and ends without removing (exit 0 installed, 2 not)
//   clear-stale           runs the stale-table cleanup
//   servers               prints "default N" (the default route's interface index or the
//                         negative errno) and "servers A B ..."
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/zv_dns.h"
#include "os/linux/zv_netlink_linux.h"
#include "os/zv_dns_os.h"

extern char **environ;

namespace {

void print_report(int code, const char *text) {
    printf("report %d %s\n", code, text);
}

bool install(const std::string &ifname) {
    uint32_t ifindex = if_nametoindex(ifname.c_str());
    bool ok = zv_dnsfilter_install(ifindex, print_report);
    printf("%s installed=%d\n", ok ? "installed" : "install-failed", zv_dnsfilter_installed() ? 1 : 0);
    return ok;
}

int hold(const char *ifname) {
    printf("pid %d\n", static_cast<int>(getpid()));
    if (!install(ifname)) return 2;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "remove") {
            zv_dnsfilter_remove(print_report);
            printf("removed installed=%d\n", zv_dnsfilter_installed() ? 1 : 0);
        } else if (line.rfind("install ", 0) == 0) {
            install(line.substr(8));
        } else if (line == "spawn") {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            char a0[] = "sleep", a1[] = "120";
            char *argv[] = {a0, a1, nullptr};
            int rc = posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&fa);
            printf("spawned %d\n", rc == 0 ? static_cast<int>(pid) : -1);
        } else if (line == "quit") {
            break;
        } else {
            printf("unknown %s\n", line.c_str());
        }
    }
    return 0;
}

int servers() {
    printf("default %d\n", zv_nl_route_default_ifindex());
    uint32_t out[8];
    int n = zv_os_dns_local_servers(out, 8);
    printf("servers");
    for (int i = 0; i < n; i++) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &out[i], a, sizeof a);
        printf(" %s", a);
    }
    printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "mark" && argc == 2) {
        printf("%u\n", zv_dns_mark());
        return 0;
    }
    if (cmd == "hold" && argc == 3) return hold(argv[2]);
    if (cmd == "install-once" && argc == 3) return install(argv[2]) ? 0 : 2;
    if (cmd == "clear-stale" && argc == 2) {
        zv_dnsfilter_clear_stale(print_report);
        return 0;
    }
    if (cmd == "servers" && argc == 2) return servers();
    fprintf(stderr, "usage: %s mark | hold IFNAME | install-once IFNAME | clear-stale | servers\n", argv[0]);
    return 64;
}
