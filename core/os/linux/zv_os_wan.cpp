// WAN interfaces and their IPv4 addresses from the kernel's interface list (getifaddrs):
// an interface counts when its link-layer entry is Ethernet and it is up.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string.h>

#include "os/zv_os.h"

namespace {

constexpr unsigned k_max_wan = 32;

bool is_wan(const struct ifaddrs *i) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) return false;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) return false;
    const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(i->ifa_addr);
    return ll->sll_hatype == ARPHRD_ETHER;
}

// Names of the WAN interfaces in list order; returns their count.
unsigned wan_names(const struct ifaddrs *list, const char *names[k_max_wan]) {
    unsigned n = 0;
    for (const struct ifaddrs *i = list; i && n < k_max_wan; i = i->ifa_next)
        if (is_wan(i)) names[n++] = i->ifa_name;
    return n;
}

}  // namespace

unsigned zv_os_wan_count(void) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    const char *names[k_max_wan];
    unsigned n = wan_names(list, names);
    freeifaddrs(list);
    return n;
}

uint32_t zv_os_wan_addr(unsigned n) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    const char *names[k_max_wan];
    unsigned count = wan_names(list, names);
    uint32_t addr = 0;
    if (count != 0) {
        const char *name = names[n % count];
        for (const struct ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || strcmp(i->ifa_name, name) != 0) continue;
            addr = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(list);
    return addr;
}
