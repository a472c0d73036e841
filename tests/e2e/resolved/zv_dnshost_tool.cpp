// zv_dnshost_tool: drives the host's DNS hand-off and the core's resolved question from a
// shell script.
//
//   zv_dnshost_tool hold ADAPTER SERVER [EXTRA]   set, then restore once standard input
//                                                 ends; exit 0 when both succeeded
//   zv_dnshost_tool servers IFINDEX               the link's IPv4 servers by resolved, one
//                                                 a line; exit 3 when resolved does not run
//
// Every line of the hand-off is printed on standard output as it comes.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "os/linux/zv_resolved_linux.h"
#include "zv_dnshost.h"

namespace {

void print_line(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

int usage() {
    fprintf(stderr, "usage: zv_dnshost_tool hold ADAPTER SERVER [EXTRA] | servers IFINDEX\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    zv_dnshost_set_print(print_line);
    if (strcmp(argv[1], "hold") == 0 && (argc == 4 || argc == 5)) {
        if (!zv_dnshost_modify(argv[2], argv[3], argc == 5 ? argv[4] : "", 1)) return 1;
        printf("set\n");
        fflush(stdout);
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return zv_dnshost_modify(nullptr, nullptr, nullptr, 0) ? 0 : 1;
    }
    if (strcmp(argv[1], "servers") == 0 && argc == 3) {
        uint32_t out[16];
        int n = zv_resolved_link_servers(atoi(argv[2]), out, 16);
        if (n < 0) return 3;
        for (int i = 0; i < n; ++i) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &out[i], text, sizeof text);
            printf("%s\n", text);
        }
        return 0;
    }
    return usage();
}
