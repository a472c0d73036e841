// Interface state by name and binding a socket to an interface (the queue sockets of the
// interface set).
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "os/zv_os.h"

// 0 with the index, a usable flag and the first IPv4 address (network order); -1 for an empty, too
// long or unknown name or an unreadable list, before anything is written to out.
int zv_os_iface_get(const char *name, zv_os_iface_t *out) {
    if (!name || !*name || !out || strlen(name) >= IF_NAMESIZE) return -1;
    unsigned index = if_nametoindex(name);
    if (index == 0) return -1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    out->index = static_cast<int>(index);
    out->usable = 0;
    out->addr = 0;
    // getifaddrs lists a name once per address, so usable is set when any of its entries is up and
    // running, and addr keeps the first AF_INET one.
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || strcmp(i->ifa_name, name) != 0) continue;
        // Up and running: administratively up and with a carrier.
        if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) out->usable = 1;
        if (out->addr == 0 && i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out->addr = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    return 0;
}

int zv_os_sock_bind_iface(int fd, const char *name, uint32_t src) {
    if (fd < 0 || !name || !*name || strlen(name) >= IF_NAMESIZE) {
        errno = EINVAL;
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) != 0)
        return -1;
    // The source address is src (0 lets the kernel choose) and the port is 0; -1 with errno set
    // when either step fails.
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = src;
    return bind(fd, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa);
}
