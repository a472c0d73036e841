// The core's only door to the operating system's interface data. os/linux implements
// it; another platform provides the same functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Interface index of the first interface (in index order) whose name starts with
// prefix; 0 when there is none or prefix is empty.
int zv_os_ifindex_by_prefix(const char *prefix);
// Connection name of that interface: its alias when one is set, else its name. Copies
// at most size - 1 characters and a terminator into buf and returns 0; returns -1 and
// leaves buf untouched when there is no such interface.
int zv_os_if_connection_name(const char *prefix, char *buf, size_t size);

// WAN interfaces: the Ethernet interfaces that are up (loopback, tunnels and
// point-to-point links excluded), in the system's order. Count of them.
unsigned zv_os_wan_count(void);
// First IPv4 address (network order) of WAN interface n mod the current count; 0 when
// that interface has no IPv4 address or there is no WAN interface.
uint32_t zv_os_wan_addr(unsigned n);

// One interface by name: its index, whether it is up with a carrier (usable), and its
// first IPv4 address (network order, 0 when it has none). 0 found, -1 no such interface.
typedef struct zv_os_iface_s {
    int index;
    int usable;
    uint32_t addr;
} zv_os_iface_t;
int zv_os_iface_get(const char *name, zv_os_iface_t *out);
// Binds socket fd to the interface name (SO_BINDTODEVICE) and to src (network order,
// port 0) as its source address, so that its datagrams leave through that interface
// whatever the routing table prefers. 0 done; -1 with errno set.
int zv_os_sock_bind_iface(int fd, const char *name, uint32_t src);

#ifdef __cplusplus
}
#endif
