// The virtual adapter: the layer-3 device through which the core exchanges IPv4 packets
// with the operating system, its address, state and MTU, the routes through it and the
// hand-off of its DNS server to the host. This header is the whole seam: os/linux/
// implements it over /dev/net/tun and rtnetlink; another platform implements the same
// functions.
//
// Packets cross this seam with a 4-byte packet word in front of the IPv4 packet
// (00 00 08 00 for IPv4: flags 0, protocol 0x0800). Reads deliver it as the kernel
// wrote it; writes must carry it in the first 4 bytes of the buffer.
//
// All functions run on the core's loop thread. A tunnel name containing "saas" selects
// the SaaS adapter slot; every other name the SD-WAN slot. The slots and the host's DNS
// hand-off belong to the caller, which lends them with zv_tun_set_host; the layer itself
// never reaches into the client.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_TUN_PI_LEN = 4,           // packet word in front of every packet
    ZV_TUN_IFNAME_MAX = 16,      // interface name and terminator
    ZV_TUN_CONN_NAME_MAX = 260,  // connection name (interface alias, else its name)
};

// Process-wide tunnel-up state.
enum { ZV_TUN_CLOSED = 0, ZV_TUN_UP = 1, ZV_TUN_DOWN = 2 };

// zv_tun_read: the device went away under the descriptor (the record is closed already).
enum { ZV_TUN_GONE = -2 };

// The host's modify-DNS hand-off: set = 1 with the adapter name and the server text,
// set = 0 with null texts to restore; non-zero when done.
typedef int (*zv_tun_dns_cb_t)(const char *adapter, const char *servers, const char *extra, int set);

// What the adapter layer borrows from its caller. The slots hold the adapter names (an
// empty slot is filled with the name of the device an open picks); dns_cb points at the
// word where the host's callback is kept, read at each use because the host may replace
// it from another thread (a null word means the host has none).
typedef struct zv_tun_host_s {
    char *sdwan_slot;
    char *saas_slot;
    size_t slot_size;  // bytes of each slot, terminator included
    const zv_tun_dns_cb_t *dns_cb;
} zv_tun_host_t;

// Lends the slots and the DNS word (the record is copied; what it points at must outlive
// the adapter's use). Until it is called the layer uses empty slots of its own and no DNS
// hand-off.
void zv_tun_set_host(const zv_tun_host_t *host);

typedef struct zv_tun_s {
    int fd;            // -1 when closed; non-blocking
    uint32_t ifindex;  // 0 when not found
    uint16_t mtu;      // as read back from the kernel
    void **blocks;     // owned blocks released at close (zv_tun_own)
    uint32_t nblocks;
    uint8_t created;  // the device was created by this open (not a persistent one)
    char ifname[ZV_TUN_IFNAME_MAX];
    char conn_name[ZV_TUN_CONN_NAME_MAX];
} zv_tun_t;

// Route entry: addresses in network order. The gateway is not used for deletion.
typedef struct zv_route_s {
    uint32_t dst;
    uint32_t prefix;
    uint32_t gateway;
    uint32_t metric;
} zv_route_t;

// A record in its closed state.
void zv_tun_init(zv_tun_t *tun);

// Opens the adapter named by the slot the tunnel name selects (a free persistent TUN
// device, or a new one, when the slot is empty; its name is then written into the slot),
// sets it up with the MTU (0 keeps the device's MTU) and installs addr/prefix (network
// order). An open record returns true at once. On failure the record is left closed.
bool zv_tun_open(const char *tun_name, unsigned mtu, uint32_t addr, unsigned prefix, zv_tun_t *tun);
// Routes through the device are cleared, the link set down and the device closed.
void zv_tun_close(zv_tun_t *tun);

// Descriptor to register for readability in the event loop (-1 when closed).
int zv_tun_fd(const zv_tun_t *tun);
// One packet (with its packet word) into buf: bytes delivered, 0 when nothing is waiting
// or the packet was dropped because the tunnel is not up, -1 on error. ZV_TUN_GONE when
// the device went away under the descriptor: the record is closed then, and the caller
// ends what depends on the device (the client stops its loop and tells the host).
int zv_tun_read(zv_tun_t *tun, uint8_t *buf, size_t max);
// Writes buf (packet word + packet) to the device: len - 4 once written, -1 otherwise;
// a buffer of at most 4 bytes writes nothing and returns 0.
int zv_tun_write(zv_tun_t *tun, const uint8_t *buf, size_t len);

// Re-installs the address after a configuration change (addr 0: logged, nothing done).
bool zv_tun_set_address(const char *tun_name, zv_tun_t *tun, uint32_t addr, unsigned prefix);
// Login (up) and logout (down): the SD-WAN tunnel's up state. Packets read while the
// state is not up are dropped. The link itself stays up (its routes survive a logout).
void zv_tun_set_state(const char *tun_name, bool up);
// Sets the device MTU and reads it back into tun->mtu; returns false when refused.
bool zv_tun_set_mtu(const char *tun_name, zv_tun_t *tun, unsigned mtu);
int zv_tun_up_state(void);
bool zv_tun_is_saas_name(const char *tun_name);

// Routes through the SD-WAN tunnel (the last one opened with a non-SaaS name). Return 0
// on success, -1 on failure (also logged); deleting a route that is not there succeeds.
int zv_tun_route_add(const zv_route_t *route);
int zv_tun_route_del(const zv_route_t *route);
// Removes every route through this tunnel's device (except the kernel's own prefix routes).
void zv_tun_route_clear(zv_tun_t *tun);
// Parameter texts of the route commands as they are logged ("route %s").
void zv_tun_route_text_add(char *buf, size_t size, const zv_route_t *route, int ifindex);
void zv_tun_route_text_del(char *buf, size_t size, const zv_route_t *route, int ifindex);

// DNS installation through the host's modify-DNS callback.
typedef struct zv_tun_dns_cfg_s {
    bool enabled;          // DNS service switch
    const char *tun_name;  // selects the slot and the record
    uint32_t addr;         // own virtual address (network order)
    unsigned prefix;
    const char *forwarder;  // server text of the first DNS forwarder, or null
} zv_tun_dns_cfg_t;
bool zv_tun_dns_install(const zv_tun_dns_cfg_t *cfg, const zv_tun_t *tun);
void zv_tun_dns_remove(const char *tun_name);
bool zv_tun_dns_installed(void);

// Hands a block to the record; it is freed when the tunnel closes.
void zv_tun_own(zv_tun_t *tun, void *block);

#ifdef __cplusplus
}
#endif
