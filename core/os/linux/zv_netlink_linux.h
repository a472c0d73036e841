// Small rtnetlink client for the adapter layer: link state and MTU, IPv4 addresses,
// routes and neighbour entries of one interface. Each call opens a NETLINK_ROUTE socket,
// sends one request, reads the answer and closes the socket (setup path only).
// Results: 0 or a positive count on success, a negative errno value on failure.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_nl_link_s {
    uint32_t ifindex;
    unsigned flags;  // IFF_* of the interface
    unsigned mtu;
    uint8_t operstate;    // IF_OPER_*
    uint8_t carrier;      // 1 when the lower layer is attached
    uint8_t is_tun;       // link kind "tun" with TUN (layer-3) type
    uint8_t tun_persist;  // persistent device (outlives its last descriptor)
    char name[16];
    char alias[256];
} zv_nl_link_t;

int zv_nl_link_get(uint32_t ifindex, zv_nl_link_t *out);
// Every link of the namespace, at most max, in the kernel's order. Returns the count.
int zv_nl_link_list(zv_nl_link_t *out, size_t max);
// Sets or clears IFF_UP.
int zv_nl_link_set_up(uint32_t ifindex, bool up);
int zv_nl_link_set_mtu(uint32_t ifindex, unsigned mtu);

typedef struct zv_nl_addr_s {
    uint32_t addr;  // network order
    uint8_t prefix;
} zv_nl_addr_t;

// Adds addr/prefix (network order); -EEXIST when the address is there already.
int zv_nl_addr_add(uint32_t ifindex, uint32_t addr, unsigned prefix);
// IPv4 addresses of the interface, at most max. Returns the count.
int zv_nl_addr_list(uint32_t ifindex, zv_nl_addr_t *out, size_t max);
// Deletes every IPv4 address of the interface. Returns the number deleted.
int zv_nl_addr_flush(uint32_t ifindex);

// Route through the interface in the main table (addresses in network order; gateway 0
// for an on-link route).
int zv_nl_route_add(uint32_t ifindex, uint32_t dst, unsigned prefix, uint32_t gateway, uint32_t metric);
int zv_nl_route_del(uint32_t ifindex, uint32_t dst, unsigned prefix);
// Deletes every IPv4 main-table route through the interface that the kernel did not make
// itself for an address. Returns the number deleted.
int zv_nl_route_flush(uint32_t ifindex);
// Interface index of the IPv4 default route (0.0.0.0/0, unicast, main table) with the
// lowest metric; the first one the kernel lists among equals, the first hop of a multipath
// route. -ENOENT when there is none.
int zv_nl_route_default_ifindex(void);

// Deletes every IPv4 neighbour entry of the interface. Returns the number deleted.
int zv_nl_neigh_flush(uint32_t ifindex);

#ifdef __cplusplus
}
#endif
