// Facts of the machine's uplink that the engines' hosts read from the kernel: the interface
// of the IPv4 default route and an interface's IPv4 address. Header only: the hosts use the
// engines' exported interfaces and link no part of the core's internals.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The interface of the IPv4 default route with the lowest metric (on a tie the later route
// wins), from the kernel's route table.
inline bool default_route_ifname(std::string *name) {
    FILE *f = fopen("/proc/net/route", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    unsigned long best = 0;
    if (!fgets(line, sizeof line, f)) line[0] = 0;  // the heading
    while (fgets(line, sizeof line, f)) {
        char ifname[IF_NAMESIZE + 1];
        unsigned long dst, gw, flags, refcnt, use, metric, mask;
        if (sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", ifname, &dst, &gw, &flags, &refcnt, &use,
                   &metric, &mask) != 8)
            continue;
        if (dst != 0 || mask != 0 || !(flags & 1 /* RTF_UP */)) continue;
        if (!found || metric <= best) {
            *name = ifname;
            best = metric;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The interface's first IPv4 address (network order), 0 when it has none.
inline uint32_t interface_ipv4(const std::string &name) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0) return 0;
    uint32_t addr = 0;
    for (ifaddrs *a = list; a && !addr; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name && name == a->ifa_name)
            addr = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    return addr;
}
