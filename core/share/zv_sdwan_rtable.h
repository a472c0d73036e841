// Route caches: the subnets a member announces, as blocks of 200 five-byte entries
// identified by the MD5 of all entries. A cache is built locally from the own address and
// the configured subnets, or received block by block from the server (the receiver marks
// missing blocks in `mask`). The peer functions enter a peer's subnets into the peer
// address set and, for subnets outside the own virtual network, into the system routing
// table through the virtual adapter.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zv_utils.h"
#include "os/zv_tun.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_ipset_s;

enum {
    ZVSD_RT_ENTRY_SIZE = 5,
    ZVSD_RT_BLOCK_ENTRIES = 200,
    ZVSD_RT_BLOCK_SIZE = ZVSD_RT_ENTRY_SIZE * ZVSD_RT_BLOCK_ENTRIES,
    ZVSD_RT_MAX_BLOCKS = 64,
    ZVSD_RT_MAX_ENTRIES = ZVSD_RT_BLOCK_ENTRIES * ZVSD_RT_MAX_BLOCKS,
};
// Tag this client writes into its caches; peers read it as "a desktop client".
#define ZVSD_RT_TAG_CLIENT 0x02000001u
// Tag of a router member (01 00 00 01): peers accept connections from it like from any
// member that is not a desktop client.
#define ZVSD_RT_TAG_ROUTER 0x01000001u

// One entry as it travels: network (network order) then prefix length. An entry with
// network 0 ends the used part of a block.
typedef struct __attribute__((packed)) zvsd_rt_entry_s {
    uint32_t net;
    uint8_t prefix;
} zvsd_rt_entry_t;
static_assert(sizeof(zvsd_rt_entry_t) == ZVSD_RT_ENTRY_SIZE, "route entries are sent as is");

typedef struct zvsd_rtable_s {
    uint8_t md5[16];
    uint32_t tag;
    uint16_t count;                               // entries
    uint16_t nblocks;                             // (count - 1) / 200 + 1
    uint64_t mask;                                // built: one bit per block; receiving: blocks still missing
    zvsd_rt_entry_t *blocks[ZVSD_RT_MAX_BLOCKS];  // owned, ZVSD_RT_BLOCK_ENTRIES each
} zvsd_rtable_t;

// Incremental building: begin, add entries in order, finish.
typedef struct zvsd_rt_builder_s {
    zvsd_rtable_t *cache;
    zv_md5_ctx_t md5;
    uint32_t seen;  // entries offered, including those beyond the capacity
} zvsd_rt_builder_t;

void zvsd_rt_build_begin(zvsd_rt_builder_t *b);
// net in network order; it is stored masked with the prefix.
void zvsd_rt_build_add(zvsd_rt_builder_t *b, uint32_t net, unsigned prefix);
// The finished cache (dumped at DEBUG), or null when no entry was added.
zvsd_rtable_t *zvsd_rt_build_finish(zvsd_rt_builder_t *b, uint32_t tag);

// A source subnet: address (network order) and prefix length.
typedef struct zvsd_rt_subnet_s {
    uint32_t addr;
    uint32_t prefix;
} zvsd_rt_subnet_t;
// The own cache: own_addr/32, then every extended subnet, then the second network of
// every network-map entry, in the order given. Null when there is nothing to announce.
zvsd_rtable_t *zvsd_rtable_build_own(uint32_t own_addr, const zvsd_rt_subnet_t *extended, size_t n_extended,
                                     const zvsd_rt_subnet_t *mapped, size_t n_mapped, uint32_t tag);

// The own cache of a client record: its SD-WAN `address`, `[sdwan_subnet_extend]` and
// the second networks of `[sdwan_netmap]`, in list order.
struct zvsd_clt_s;
zvsd_rtable_t *zvsd_rtable_build_clt(const struct zvsd_clt_s *clt, uint32_t tag);

// An empty cache header (for a cache being received).
zvsd_rtable_t *zvsd_rtable_new(void);
void zvsd_rtable_free(zvsd_rtable_t *cache);
// Equal digests (two missing caches are equal; one missing is not).
bool zvsd_rtable_equal(const zvsd_rtable_t *a, const zvsd_rtable_t *b);
// Keeps *slot when fresh has the same digest (fresh is released); otherwise *slot is
// released and replaced. Returns true when the slot changed.
bool zvsd_rtable_refresh(zvsd_rtable_t **slot, zvsd_rtable_t *fresh);
// True when the complete cache has an entry covering addr (network order).
bool zvsd_rtable_contains(const zvsd_rtable_t *cache, uint32_t addr);
void zvsd_rtable_dump(const zvsd_rtable_t *cache);
// Owned copy of all blocks in order (nblocks * 200 entries, missing blocks as zeros).
zvsd_rt_entry_t *zvsd_rtable_flatten(const zvsd_rtable_t *cache, size_t *n);

// Where a peer's routes go. Route functions default to the SD-WAN tunnel's
// zv_tun_route_add / zv_tun_route_del when left null.
typedef struct zvsd_rt_ctx_s {
    struct zv_ipset_s *set;  // the peer address set
    uint32_t own_addr;       // own virtual address and prefix
    uint32_t own_prefix;
    int (*route_add)(void *user, const zv_route_t *route);
    int (*route_del)(void *user, const zv_route_t *route);
    void *user;
} zvsd_rt_ctx_t;

// The announcing peer: its record (the value stored in the address set), whether it has
// the hot-model role, and its index (the route metric).
typedef struct zvsd_rt_peer_s {
    void *peer;
    bool hot_model;
    uint32_t metric;
} zvsd_rt_peer_t;

void zvsd_rtable_install(const zvsd_rt_ctx_t *ctx, const zvsd_rt_peer_t *peer, const zvsd_rtable_t *cache,
                         bool add);
void zvsd_rtable_update(const zvsd_rt_ctx_t *ctx, const zvsd_rt_peer_t *peer, const zvsd_rtable_t *old_cache,
                        const zvsd_rtable_t *new_cache);

#ifdef __cplusplus
}
#endif
