// Groups and route exchange with the forwarding server.
//
// Flow:
//   login acknowledgement -> zvsd_group_reg_restart: every group block pending
//   keepalive tick        -> zvsd_group_reg_send: pending group blocks go out as type 8;
//                            once the server acknowledged all of them (type 9) the own route
//                            cache goes out block by block as type 6 until each block is
//                            acknowledged (type 7)
//   route broadcast (6)   -> the peer record of the announcing user is found or created, the
//                            blocks are collected into a cache under reception; when it is
//                            complete the user ACL decides whether its subnets enter the peer
//                            address set (and the system routes); each block is answered (7)
//   notify (10)           -> a member that left is removed with its routes; answered (11)
//
// The peer records kept here are the part forwarding needs (user id, guid, POP index, role
// bits, route caches, address-cache entries, counters). The address cache maps destination
// addresses to the peer that serves them; entries unused for 24 hours go at the hourly sweep.
//
// Everything runs on the core's loop thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_msg.h"
#include "share/zv_sdwan_config.h"
#include "share/zv_sdwan_rtable.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_ipset_s;

// ---- wire layout of the registration and route messages (body after the control header) ----
enum {
    ZVSD_GRP_OFF_UID = 49,
    ZVSD_GRP_OFF_MD5 = 53,
    ZVSD_GRP_OFF_COUNT = 69,
    ZVSD_GRP_OFF_NBLOCKS = 71,
    ZVSD_GRP_OFF_INDEX = 73,
    ZVSD_GRP_OFF_IDS = 80,  // also the length of an acknowledgement
    ZVSD_GRP_BLOCK_IDS = 256,
    ZVSD_GRP_BLOCK_SIZE = 4 * ZVSD_GRP_BLOCK_IDS,
    ZVSD_GRP_MAX_BLOCKS = 64,
    ZVSD_GRP_MAX_GROUPS = ZVSD_GRP_BLOCK_IDS * ZVSD_GRP_MAX_BLOCKS,

    ZVSD_RTM_OFF_POP = 49,
    ZVSD_RTM_OFF_GUID = 51,
    ZVSD_RTM_OFF_UID = 55,
    ZVSD_RTM_OFF_MD5 = 63,
    ZVSD_RTM_OFF_TAG = 79,
    ZVSD_RTM_OFF_COUNT = 83,
    ZVSD_RTM_OFF_NBLOCKS = 85,
    ZVSD_RTM_OFF_INDEX = 87,
    ZVSD_RTM_OFF_BLOCK = 96,  // also the length of an acknowledgement

    ZVSD_NTY_OFF_TYPE = 48,
    ZVSD_NTY_OFF_POP = 58,  // data starts here
    ZVSD_NTY_OFF_UID = 60,
    ZVSD_NTY_LOGOUT = 2,
    ZVSD_NTY_LOGOUT_MIN = 10,  // data bytes a logout notify carries at least
};

// Group registration record of the own groups.
typedef struct zvsd_group_reg_s {
    uint8_t md5[16];
    uint16_t count;    // group ids
    uint16_t nblocks;  // (count - 1) / 256 + 1
    uint64_t mask;     // bit i: block i not yet acknowledged
    uint32_t *ids;     // network order, count entries (owned)
} zvsd_group_reg_t;

// Bytes of block idx of a record holding count entries of size `each` in blocks of `per`:
// a full block, or the remainder for the last one; 0 past the end.
uint32_t zvsd_block_len(uint32_t count, uint32_t per, uint32_t each, uint32_t idx);

// Builds a registration record from the group ids (host order) in list order.
void zvsd_group_reg_fill(zvsd_group_reg_t *reg, const uint32_t *ids, uint32_t count);
void zvsd_group_reg_clear(zvsd_group_reg_t *reg);
// The record in force (tests and the send path).
zvsd_group_reg_t *zvsd_group_reg(void);
// Writes block idx of the record as a type-8 message (host-order header) at buf; returns its
// length, or 0 when idx is not a block of the record.
uint32_t zvsd_group_block_msg(uint8_t *buf, const zvsd_group_reg_t *reg, uint32_t own_uid, uint32_t idx);
// Writes block idx of a route cache as a type-6 message at buf; returns its length or 0.
uint32_t zvsd_route_block_msg(uint8_t *buf, const zvsd_rtable_t *cache, uint32_t own_uid, uint32_t idx);

// ---- peers ----------------------------------------------------------------------------------

enum { ZVSD_PEER_BUCKETS = 1024, ZVSD_ADDR_BUCKETS = 50000, ZVSD_ADDR_IDLE_TICKS = 28800 };
enum { ZVSD_PEER_REACHABLE = 1u << 0 };

typedef struct zvsd_traffic_s {
    uint64_t rx_total;
    uint64_t tx_total;
    uint64_t rx_since;
    uint64_t tx_since;
} zvsd_traffic_t;

static inline void zvsd_traffic_rx(zvsd_traffic_t *t, uint64_t n) {
    t->rx_total += n;
    t->rx_since += n;
}
static inline void zvsd_traffic_tx(zvsd_traffic_t *t, uint64_t n) {
    t->tx_total += n;
    t->tx_since += n;
}

struct zvsd_peer_s;
typedef struct zvsd_addr_entry_s {
    uint32_t addr;   // network order
    uint64_t stamp;  // keepalive tick count + 1 at creation and at every hit
    struct zvsd_peer_s *peer;
    struct zvsd_addr_entry_s *bprev, *bnext;  // bucket
    struct zvsd_addr_entry_s *pprev, *pnext;  // the owning peer's entries
} zvsd_addr_entry_t;

typedef struct zvsd_peer_s {
    uint32_t uid;
    uint32_t guid;  // learned from route broadcasts
    uint16_t pop;
    uint32_t flags;  // ZVSD_PEER_REACHABLE | role bits (ZVSD_ROLE_*)
    uint32_t index;  // metric of its system routes
    uint32_t upstream[4];
    const zvsd_cfg_group_t *group;
    zvsd_rtable_t *rt;     // active route cache
    zvsd_rtable_t *rt_rx;  // cache under reception
    zvsd_addr_entry_t *addrs;
    zvsd_traffic_t traffic;
    zvsd_link_stats_t fwd_stats;   // forward checks
    struct zvsd_p2p_link_s *link;  // direct-path link (zv_sdwan_p2p.h), null when not allowed
    struct zvsd_peer_s *prev, *next;
} zvsd_peer_t;

zvsd_peer_t *zvsd_peer_find(uint32_t uid);
// Calls fn for every peer record (fn must not remove records).
void zvsd_peer_foreach(void (*fn)(zvsd_peer_t *peer, void *user), void *user);
// After a configuration apply changed the access lists: group and role bits chosen again;
// a peer the user ACL now refuses loses its routes, one it now allows gets them.
void zvsd_peers_reevaluate(zvsd_clt_t *clt);
// Finds or creates; the group and role bits of a new record are chosen at once. Null when
// the record does not exist and the table holds its maximum (logged once a second).
zvsd_peer_t *zvsd_peer_get(zvsd_clt_t *clt, uint32_t uid);
// Most peer records kept at once (default ZVSD_PEERS_MAX_DEFAULT; the host's setting
// ZV_MAX_PEERS). A value of 0 restores the default.
enum { ZVSD_PEERS_MAX_DEFAULT = 65536 };
void zvsd_peers_set_max(uint32_t max);
uint32_t zvsd_peers_max(void);
// Removes the peer's routes, address-cache entries and route caches, then the record.
void zvsd_peer_remove(zvsd_clt_t *clt, zvsd_peer_t *peer);
void zvsd_peers_free_all(zvsd_clt_t *clt);
uint32_t zvsd_peer_count(void);
// Next hop of a peer (itself, or a member of its group's / its own upstream ids); null when
// the upstream it must go through has no record.
zvsd_peer_t *zvsd_peer_next_hop(zvsd_clt_t *clt, zvsd_peer_t *peer);
// The group a peer is reached through; with refresh chosen anew and role bits set.
const zvsd_cfg_group_t *zvsd_group_of(zvsd_clt_t *clt, zvsd_peer_t *peer, bool refresh);

// Peer address set (subnet -> peer); entries of unreachable peers or peers without an
// active cache are skipped by lookups.
struct zv_ipset_s *zvsd_route_set(void);

// ---- address cache --------------------------------------------------------------------------

zvsd_addr_entry_t *zvsd_addr_resolve(uint32_t addr);
// Inbound data from peer with this source address: an entry of another peer reachable
// through the same group moves to peer.
void zvsd_addr_learn(uint32_t addr, zvsd_peer_t *peer);
// Removes every entry unused for more than 28,800 keepalive ticks (now = tick count T).
void zvsd_addr_sweep_at(uint64_t now);
void zvsd_addr_sweep(void);
uint32_t zvsd_addr_count(void);

// ---- interface of the session and the configuration apply ---------------------------------

bool zvsd_group_reg_build(zvsd_clt_t *clt);
void zvsd_group_reg_restart(zvsd_clt_t *clt);
void zvsd_group_reg_send(zvsd_clt_t *clt);
// Registers the handlers of types 6, 7, 9 and 10.
void zvsd_group_set_handlers(void);
// The own route cache registered with the server (rebuilt from the client record at restart).
const zvsd_rtable_t *zvsd_group_own_cache(void);

int zvsd_handle_group_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_route_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_route_bcast(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_notify(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Route-set insertions go through these (tests replace the system-route functions).
void zvsd_group_set_route_fns(int (*add)(void *, const zv_route_t *), int (*del)(void *, const zv_route_t *),
                              void *user);
// Frees the route set, the address cache and the registration (core destroy, tests).
void zvsd_group_free_all(void);

#ifdef __cplusplus
}
#endif
