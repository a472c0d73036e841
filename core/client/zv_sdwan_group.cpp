// Groups and route exchange with the forwarding server; peer records, peer address set and
// address cache. See zv_sdwan_group.h for the flow.
#include "client/zv_sdwan_group.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_event.h"
#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "client/zv_edition.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_gframe.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"

namespace {

// Group registration in force: the group ids in network byte order, their digest, the count, the
// number of blocks and a mask of blocks the server has not yet acknowledged.
zvsd_group_reg_t g_reg{};
zvsd_rtable_t *g_own = nullptr;  // own route cache; mask = blocks not yet acknowledged
// Peer hash table; a peer sits in bucket zv_hash32(uid) % ZVSD_PEER_BUCKETS and is doubly linked
// through prev and next, so removal needs no walk.
zvsd_peer_t *g_peers[ZVSD_PEER_BUCKETS];
uint32_t g_npeers = 0;
// Upper bound on g_npeers checked by zvsd_peer_get; zvsd_peers_set_max(0) restores the default.
uint32_t g_peers_max = ZVSD_PEERS_MAX_DEFAULT;
zv_ratelog_t g_peers_full_line{};  // "peer table full": one line a second at most
// Address set mapping addresses to peers; route_set creates it on first use,
// zvsd_ipset_table_create can create it with a chosen bucket count first.
zv_ipset_t *g_set = nullptr;
zvsd_addr_entry_t **g_addr = nullptr;  // ZVSD_ADDR_BUCKETS heads, allocated on first use
uint32_t g_naddr = 0;
// Periodic sweep timer; sweep_cb clears it on destroy so that sweep_start may add a new one.
zv_event_node_t *g_sweep_node = nullptr;
// Route callbacks copied into every route context that route_ctx builds.
int (*g_route_add)(void *, const zv_route_t *) = nullptr;
int (*g_route_del)(void *, const zv_route_t *) = nullptr;
void *g_route_user = nullptr;

// Big-endian writes and reads go through memcpy so that fields at any offset of a message buffer
// need no alignment.
inline void put16(uint8_t *p, uint16_t v) {
    v = htons(v);
    memcpy(p, &v, 2);
}
inline void put32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}
inline uint16_t get16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return ntohs(v);
}
inline uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// Mask of the n low bits, e.g. n = 3 gives 0b111; n of 64 or more is handled apart because
// shifting a 64-bit value by 64 is undefined.
uint64_t all_bits(unsigned n) {
    return n >= 64 ? ~0ull : ((1ull << n) - 1);
}

// Address stamps and the sweep are measured in the session's keepalive ticks, not in wall time.
uint64_t ticks_now() {
    return zvsd_session.keep_ticks;
}

// Check callback of the address set: 0 when the entry's peer is reachable and has a completed
// route cache, 1 in every other case, including a null value.
int set_check(const zv_ipset_entry_t *e) {
    const auto *p = static_cast<const zvsd_peer_t *>(e->value);
    return p && (p->flags & ZVSD_PEER_REACHABLE) && p->rt ? 0 : 1;
}

zv_ipset_t *route_set() {
    if (!g_set) g_set = zv_ipset_create(ZVSD_IPSET_BUCKETS, nullptr, set_check);
    return g_set;
}

// Without a client record the context has own address 0 with prefix 32.
zvsd_rt_ctx_t route_ctx(const zvsd_clt_t *clt) {
    zvsd_rt_ctx_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.set = route_set();
    ctx.own_addr = clt ? clt->sdwan.address.addr : 0;
    ctx.own_prefix = clt ? clt->sdwan.address.prefix : 32;
    ctx.route_add = g_route_add;
    ctx.route_del = g_route_del;
    ctx.user = g_route_user;
    return ctx;
}

// The hot-model role bit and the peer's index are handed to the route table along with the peer.
zvsd_rt_peer_t route_peer(zvsd_peer_t *p) {
    return zvsd_rt_peer_t{p, (p->flags & ZVSD_ROLE_HOTMODEL) != 0, p->index};
}

// ---- address cache ----

zvsd_addr_entry_t **addr_table() {
    // The bucket heads are zeroed by the allocation, so every chain starts empty.
    if (!g_addr) g_addr = static_cast<zvsd_addr_entry_t **>(zv_calloc(ZVSD_ADDR_BUCKETS, sizeof *g_addr));
    return g_addr;
}

uint32_t addr_bucket(uint32_t addr) {
    return zv_hash32(addr) % ZVSD_ADDR_BUCKETS;
}

// Takes the entry out of both chains it lives in, the address bucket and its peer's address list;
// a chain head is updated in place of a previous link, and all four links are cleared afterwards
// so a stale link is never followed.
void addr_unlink(zvsd_addr_entry_t *e) {
    if (e->bprev)
        e->bprev->bnext = e->bnext;
    else
        g_addr[addr_bucket(e->addr)] = e->bnext;
    if (e->bnext) e->bnext->bprev = e->bprev;
    if (e->pprev)
        e->pprev->pnext = e->pnext;
    else if (e->peer)
        e->peer->addrs = e->pnext;
    if (e->pnext) e->pnext->pprev = e->pprev;
    e->bprev = e->bnext = e->pprev = e->pnext = nullptr;
}

// Pushes the entry on the front of the peer's list only; the bucket chain is left as it is.
void addr_link_peer(zvsd_addr_entry_t *e, zvsd_peer_t *p) {
    e->peer = p;
    e->pprev = nullptr;
    e->pnext = p->addrs;
    if (p->addrs) p->addrs->pprev = e;
    p->addrs = e;
}

// Frees every entry of the peer and keeps g_naddr in step; the loop ends because each unlink
// advances p->addrs.
void addr_drop_peer(zvsd_peer_t *p) {
    while (p->addrs) {
        zvsd_addr_entry_t *e = p->addrs;
        addr_unlink(e);
        free(e);
        g_naddr--;
    }
}

// After a peer's routes changed: its own entries go, and so does every entry whose address
// the route set now gives to this peer (resolved again on next use).
void addr_forget_for(zvsd_peer_t *p) {
    // Entries owned by the peer go first; the scan below catches entries owned by another hop (for
    // instance an upstream member) whose address the set now gives to p.
    addr_drop_peer(p);
    // Without a table or a set no other entry can map to this peer.
    if (!g_addr || !g_set) return;
    for (uint32_t b = 0; b < ZVSD_ADDR_BUCKETS; b++) {
        for (zvsd_addr_entry_t *e = g_addr[b], *n; e; e = n) {
            // The next link is read before the entry may be freed.
            n = e->bnext;
            zv_ipset_entry_t *r = zv_ipset_find(g_set, e->addr);
            if (r && r->value == p) {
                addr_unlink(e);
                free(e);
                g_naddr--;
            }
        }
    }
}

// ---- peers ----

uint32_t peer_bucket(uint32_t uid) {
    return zv_hash32(uid) % ZVSD_PEER_BUCKETS;
}

// Installs or removes every route of the peer's completed cache; a peer whose cache is still being
// received has nothing installed.
void peer_routes(zvsd_clt_t *clt, zvsd_peer_t *p, bool add) {
    if (!p->rt) return;
    zvsd_rt_ctx_t ctx = route_ctx(clt);
    zvsd_rt_peer_t rp = route_peer(p);
    zvsd_rtable_install(&ctx, &rp, p->rt, add);
}

// The last argument tells the ACL whether a group was found for the peer.
bool connect_allowed(zvsd_clt_t *clt, zvsd_peer_t *p) {
    return zvsd_acl_check(clt, p->uid, ZVSD_ACL_CHK_CONNECT, p->group != nullptr);
}

// Answers a received control message: fresh header of type, the first `length` bytes of the
// received body. The answer is built in the send buffer, whose headroom holds this member's
// own disguise prefix (the receive buffer holds the prefix the server chose).
void answer(zvsd_clt_t *clt, const uint8_t *msg, uint8_t type, uint16_t length, const zvsd_sockinfo_t *si) {
    // Any 16-bit length fits the send buffer (ZVSD_BUF_SIZE bytes).
    static_assert(ZVSD_BUF_SIZE > UINT16_MAX, "an answer always fits the send buffer");
    // Nothing is sent without a socket or when the length would not even cover the header.
    if (!si || si->sock < 0 || length < ZVSD_MSG_HEAD_LEN) return;
    // The request id of the received message becomes the ack id of the answer.
    const uint16_t req = reinterpret_cast<const zvsd_msg_head_t *>(msg)->req_id;
    uint8_t *out = zvsd_sdwan_send_buf();
    memcpy(out + ZVSD_MSG_HEAD_LEN, msg + ZVSD_MSG_HEAD_LEN, length - ZVSD_MSG_HEAD_LEN);
    zvsd_msg_head_init(out, 0, clt->sdwan.userid);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(out);
    h->type = type;
    h->ack_id = req;
    // The length covers the header too: for length equal to ZVSD_MSG_HEAD_LEN no body bytes are
    // copied.
    h->length = length;
    zvsd_send_msg(si->sock, out, 1);
}

// Expiry sweeps the address cache; destroy forgets the node so sweep_start can add a fresh one;
// any other event is ignored.
int sweep_cb(int, void *, int *, int what) {
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) g_sweep_node = nullptr;
        return 0;
    }
    zvsd_addr_sweep();
    return 0;
}

void sweep_start() {
    // At most one sweep timer, and only once the event loop has a handle and buckets.
    if (g_sweep_node || zvsd_core.ev.handle < 0 || !zvsd_core.ev.buckets) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = sweep_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = 3600;
    g_sweep_node = zv_ev_add(&zvsd_core.ev, &req);
}

}  // namespace

// ---- blocks -------------------------------------------------------------------------------------

uint32_t zvsd_block_len(uint32_t count, uint32_t per, uint32_t each, uint32_t idx) {
    // Bytes of block idx when count items are split into blocks of per items of each bytes.
    // Example count 10, per 4, each 4: three blocks, blocks 0 and 1 hold 16 bytes, block 2 (10 /
    // 4) holds 4 * (10 % 4) = 8. For count 8 the last index 1 never equals 8 / 4, so both blocks
    // are full; an idx past the last block gives 0.
    if (count == 0 || per == 0) return 0;
    uint32_t nblocks = (count - 1) / per + 1;
    if (idx >= nblocks) return 0;
    if (idx == count / per) return each * (count % per);
    return each * per;
}

// Leaves ids null and the mask zero, which the registration code reads as "nothing registered,
// nothing pending".
void zvsd_group_reg_clear(zvsd_group_reg_t *reg) {
    free(reg->ids);
    memset(reg, 0, sizeof *reg);
}

// Clamps the count, stores the ids in network order and takes the digest over those bytes, so list
// order changes the digest. At least one slot is allocated so ids is set even with no groups.
// Every block starts pending; with no groups nblocks and mask are 0.
void zvsd_group_reg_fill(zvsd_group_reg_t *reg, const uint32_t *ids, uint32_t count) {
    zvsd_group_reg_clear(reg);
    if (count > ZVSD_GRP_MAX_GROUPS) {
        ZV_ERR("too many groups: %u, only the first %u are registered\n", count,
               static_cast<unsigned>(ZVSD_GRP_MAX_GROUPS));
        count = ZVSD_GRP_MAX_GROUPS;
    }
    zv_md5_ctx_t md5;
    zv_md5_init(&md5);
    reg->ids = static_cast<uint32_t *>(zv_calloc(count ? count : 1, sizeof(uint32_t)));
    for (uint32_t i = 0; i < count; i++) {
        reg->ids[i] = htonl(ids[i]);
        zv_md5_update(&md5, &reg->ids[i], 4);
    }
    zv_md5_final(&md5, reg->md5);
    reg->count = static_cast<uint16_t>(count);
    reg->nblocks = static_cast<uint16_t>(count ? (count - 1) / ZVSD_GRP_BLOCK_IDS + 1 : 0);
    reg->mask = all_bits(reg->nblocks);
}

zvsd_group_reg_t *zvsd_group_reg(void) {
    return &g_reg;
}

// Builds block idx of the group registration in buf and returns its length, or 0 past the last
// block. The ids are already in network order and are copied as they are, starting idx *
// ZVSD_GRP_BLOCK_IDS entries in.
uint32_t zvsd_group_block_msg(uint8_t *buf, const zvsd_group_reg_t *reg, uint32_t own_uid, uint32_t idx) {
    uint32_t blen = zvsd_block_len(reg->count, ZVSD_GRP_BLOCK_IDS, 4, idx);
    if (blen == 0) return 0;
    zvsd_msg_head_init(buf, 0, own_uid);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(buf);
    h->type = ZVSD_T_GROUP;
    // Every byte between the header and the ids is zeroed, so fields not written below go out as
    // zero.
    memset(buf + ZVSD_MSG_HEAD_LEN, 0, size_t(ZVSD_GRP_OFF_IDS) - size_t(ZVSD_MSG_HEAD_LEN));
    put32(buf + ZVSD_GRP_OFF_UID, own_uid);
    memcpy(buf + ZVSD_GRP_OFF_MD5, reg->md5, 16);
    put16(buf + ZVSD_GRP_OFF_COUNT, reg->count);
    put16(buf + ZVSD_GRP_OFF_NBLOCKS, reg->nblocks);
    put16(buf + ZVSD_GRP_OFF_INDEX, static_cast<uint16_t>(idx));
    memcpy(buf + ZVSD_GRP_OFF_IDS, reg->ids + idx * ZVSD_GRP_BLOCK_IDS, blen);
    h->length = static_cast<uint16_t>(ZVSD_GRP_OFF_IDS + blen);
    return h->length;
}

// Same layout for the own route cache; 0 also when the cache or the requested block is absent. The
// tag is copied raw, not byte-swapped.
uint32_t zvsd_route_block_msg(uint8_t *buf, const zvsd_rtable_t *cache, uint32_t own_uid, uint32_t idx) {
    if (!cache) return 0;
    uint32_t blen = zvsd_block_len(cache->count, ZVSD_RT_BLOCK_ENTRIES, ZVSD_RT_ENTRY_SIZE, idx);
    if (blen == 0 || !cache->blocks[idx]) return 0;
    zvsd_msg_head_init(buf, 0, own_uid);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(buf);
    h->type = ZVSD_T_ROUTE;
    memset(buf + ZVSD_MSG_HEAD_LEN, 0, size_t(ZVSD_RTM_OFF_BLOCK) - size_t(ZVSD_MSG_HEAD_LEN));
    put32(buf + ZVSD_RTM_OFF_UID, own_uid);
    memcpy(buf + ZVSD_RTM_OFF_MD5, cache->md5, 16);
    memcpy(buf + ZVSD_RTM_OFF_TAG, &cache->tag, 4);
    put16(buf + ZVSD_RTM_OFF_COUNT, cache->count);
    put16(buf + ZVSD_RTM_OFF_NBLOCKS, cache->nblocks);
    put16(buf + ZVSD_RTM_OFF_INDEX, static_cast<uint16_t>(idx));
    memcpy(buf + ZVSD_RTM_OFF_BLOCK, cache->blocks[idx], blen);
    h->length = static_cast<uint16_t>(ZVSD_RTM_OFF_BLOCK + blen);
    return h->length;
}

// ---- registration -------------------------------------------------------------------------------

bool zvsd_group_reg_build(zvsd_clt_t *clt) {
    // Collects the group ids in list order and builds a candidate registration. When one exists
    // with the same count and digest it is kept, pending mask included, and false is returned;
    // otherwise it is replaced with every block pending and true is returned.
    uint32_t n = 0;
    for (const zvsd_cfg_group_t *g = clt ? clt->groups : nullptr; g; g = g->next) n++;
    uint32_t *ids = static_cast<uint32_t *>(zv_calloc(n ? n : 1, sizeof(uint32_t)));
    n = 0;
    for (const zvsd_cfg_group_t *g = clt ? clt->groups : nullptr; g; g = g->next) ids[n++] = g->groupid;
    zvsd_group_reg_t fresh{};
    zvsd_group_reg_fill(&fresh, ids, n);
    free(ids);
    // A registration never built (ids null) is always replaced.
    if (g_reg.ids && g_reg.count == fresh.count && memcmp(g_reg.md5, fresh.md5, 16) == 0) {
        zvsd_group_reg_clear(&fresh);
        return false;
    }
    zvsd_group_reg_clear(&g_reg);
    // The candidate's id array now belongs to g_reg, so the candidate is not cleared.
    g_reg = fresh;
    return true;
}

const zvsd_rtable_t *zvsd_group_own_cache(void) {
    return g_own;
}

void zvsd_group_set_handlers(void) {
    // Each handler is registered with a label string that the message layer receives alongside it.
    zvsd_msg_set_handler(ZVSD_T_GROUP_ACK, zvsd_handle_group_ack, "zvsd_clt_handle_brdgp_ack");
    zvsd_msg_set_handler(ZVSD_T_ROUTE_ACK, zvsd_handle_route_ack, "zvsd_clt_handle_brdrt_ack");
    zvsd_msg_set_handler(ZVSD_T_ROUTE, zvsd_handle_route_bcast, "zvsd_clt_handle_brdrt_req");
    zvsd_msg_set_handler(ZVSD_T_NOTIFY, zvsd_handle_notify, "zvsd_clt_handle_notify_req");
}

// Forwarding registers its handlers and the adapter read with the registration restart.
extern "C" void zvsd_forward_start(zvsd_clt_t *clt);

// On each login: handlers, forwarding and the sweep timer are set up, the registration is built
// only if none exists, and every group block is made pending again even when it was acknowledged
// before.
void zvsd_group_reg_restart(zvsd_clt_t *clt) {
    zvsd_group_set_handlers();
    zvsd_forward_start(clt);
    sweep_start();
    if (!g_reg.ids) zvsd_group_reg_build(clt);
    g_reg.mask = all_bits(g_reg.nblocks);
    // The own cache is rebuilt from the record in force; its blocks go out after the groups.
    zvsd_rtable_t *fresh = clt ? zvsd_rtable_build_clt(clt, zvsd_own_rt_tag) : nullptr;
    zvsd_rtable_refresh(&g_own, fresh);
    // Route blocks stay held back until the last group block is acknowledged;
    // zvsd_handle_group_ack then marks them all pending.
    if (g_own) g_own->mask = 0;
}

// At every configuration apply: the own cache is built again from the record in force and
// replaces the registered one only when its digest changed. A changed cache is announced:
// its blocks go out with the next keepalive tick once no group block is pending (a pending
// group registration sends them when it completes, and a new login starts over anyway).
extern "C" void zvsd_rtable_own_rebuild(zvsd_clt_t *clt) {
    if (!clt) return;
    zvsd_rtable_t *fresh = zvsd_rtable_build_clt(clt, zvsd_own_rt_tag);
    if (!zvsd_rtable_refresh(&g_own, fresh)) return;
    if (!g_own) return;
    ZV_INFO("own route cache changed: %u entries\n", static_cast<unsigned>(g_own->count));
    // With group blocks still pending the route mask stays 0 and the group acknowledgement sets
    // it; otherwise every route block is pending at once.
    g_own->mask = g_reg.mask ? 0 : all_bits(g_own->nblocks);
}

// Each call sends every block still unacknowledged. While any group block is pending only group
// blocks go out; route blocks follow only once the group mask is empty.
void zvsd_group_reg_send(zvsd_clt_t *clt) {
    if (!clt || clt->main_sock < 0) return;
    uint8_t *buf = zvsd_sdwan_send_buf();
    if (g_reg.mask) {
        for (uint32_t i = 0; i < g_reg.nblocks; i++)
            if ((g_reg.mask >> i) & 1)
                if (zvsd_group_block_msg(buf, &g_reg, clt->sdwan.userid, i))
                    zvsd_send_msg(clt->main_sock, buf, 1);
        return;
    }
    if (!g_own || !g_own->mask) return;
    for (uint32_t i = 0; i < g_own->nblocks && i < ZVSD_RT_MAX_BLOCKS; i++)
        if ((g_own->mask >> i) & 1)
            if (zvsd_route_block_msg(buf, g_own, clt->sdwan.userid, i)) zvsd_send_msg(clt->main_sock, buf, 1);
}

// Acknowledgement of one group block. Ignored (0) when nothing is pending or the digest names
// another registration; -1 on a bad hash, short length or out-of-range index. The last
// acknowledgement makes all route blocks pending and sends them at once.
int zvsd_handle_group_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "zvsd_clt_handle_brdgp_ack")) return -1;
    if (!g_reg.mask) return 0;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    if (h->length < ZVSD_GRP_OFF_IDS) {
        ZV_ERR("check length invalid\n");
        return -1;
    }
    if (memcmp(msg + ZVSD_GRP_OFF_MD5, g_reg.md5, 16) != 0) return 0;
    unsigned idx = get16(msg + ZVSD_GRP_OFF_INDEX);
    if (idx >= ZVSD_GRP_MAX_BLOCKS) {
        ZV_ERR("invalid nbit %u\n", idx);
        return -1;
    }
    // A repeated acknowledgement clears a bit that is already clear, so duplicates do no harm.
    g_reg.mask &= ~(1ull << idx);
    if (g_reg.mask) return 0;
    if (g_own) {
        g_own->mask = all_bits(g_own->nblocks);
        zvsd_group_reg_send(clt);
    }
    char note[64];
    // With a report level above 0 the group id is left out of the message.
    if (zv_report_level > 0)
        snprintf(note, sizeof note, "INFO register group  success");
    else
        snprintf(note, sizeof note, "INFO register group %d success",
                 g_reg.count ? static_cast<int>(ntohl(g_reg.ids[0])) : 0);
    zvsd_event(ZVSD_EV_MESSAGE, note);
    return 0;
}

// Acknowledgement of one own route block; the digest check drops acknowledgements of a replaced
// cache. When the mask is empty nothing more is sent.
int zvsd_handle_route_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "zvsd_clt_handle_brdrt_ack")) return -1;
    if (!g_own || !g_own->mask) return 0;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    if (h->length < ZVSD_RTM_OFF_BLOCK) {
        ZV_ERR("check length invalid\n");
        return -1;
    }
    if (memcmp(msg + ZVSD_RTM_OFF_MD5, g_own->md5, 16) != 0) return 0;
    unsigned idx = get16(msg + ZVSD_RTM_OFF_INDEX);
    if (idx >= ZVSD_RT_MAX_BLOCKS) {
        ZV_ERR("invalid nbit %u\n", idx);
        return -1;
    }
    g_own->mask &= ~(1ull << idx);
    return 0;
}

// Receives one block of a peer's route cache, collects the blocks in rt_rx and, when all have
// arrived, makes it the peer's cache and installs or updates its routes. Every accepted block is
// acknowledged, including repeats.
int zvsd_handle_route_bcast(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "zvsd_clt_handle_brdrt_req")) return -1;
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(msg);
    int blen = static_cast<int>(h->length) - ZVSD_RTM_OFF_BLOCK;
    // The block must hold at least one whole entry and no more than a full block.
    if (blen < 1 || blen > ZVSD_RT_BLOCK_SIZE || blen % ZVSD_RT_ENTRY_SIZE != 0) {
        ZV_ERR("invalid block_len = %d\n", blen);
        return -1;
    }
    uint16_t count = get16(msg + ZVSD_RTM_OFF_COUNT);
    uint16_t nblocks = get16(msg + ZVSD_RTM_OFF_NBLOCKS);
    unsigned idx = get16(msg + ZVSD_RTM_OFF_INDEX);
    // Expected length of block idx. Example: count of two full blocks plus 3 entries gives nblocks
    // 3, and block 2 must hold 3 entries; any other index expects a full block.
    uint32_t expect = (idx == count / ZVSD_RT_BLOCK_ENTRIES)
                          ? ZVSD_RT_ENTRY_SIZE * (count % ZVSD_RT_BLOCK_ENTRIES)
                          : static_cast<uint32_t>(ZVSD_RT_BLOCK_SIZE);
    // A full-size block passes at any index; a shorter one only as the exact size of the last
    // block.
    if (blen != ZVSD_RT_BLOCK_SIZE && static_cast<uint32_t>(blen) != expect) {
        ZV_ERR("check calc_block_len faliure\n");
        return -1;
    }
    if (idx >= ZVSD_RT_MAX_BLOCKS) {
        ZV_ERR("invalid nbit %u\n", idx);
        return -1;
    }
    // A block count that disagrees with the entry count would never complete (or would
    // complete with missing blocks): refuse it like a malformed length.
    if (count == 0 || nblocks != (count - 1) / ZVSD_RT_BLOCK_ENTRIES + 1 || idx >= nblocks) {
        ZV_ERR("check calc_block_len faliure\n");
        return -1;
    }
    uint16_t pop = get16(msg + ZVSD_RTM_OFF_POP);
    uint32_t guid = get32(msg + ZVSD_RTM_OFF_GUID);
    uint32_t uid = get32(msg + ZVSD_RTM_OFF_UID);
    const uint8_t *md5 = msg + ZVSD_RTM_OFF_MD5;
    // Broadcasts naming this client or user 0 are refused.
    if (uid == clt->sdwan.userid || uid == 0) {
        ZV_ERR("invalid route broadcast userid %u\n", uid);
        return -1;
    }
    zvsd_peer_t *p = zvsd_peer_get(clt, uid);
    // Table full: not acknowledged, so the server sends the block again later.
    if (!p) return -1;
    // Same digest as the completed cache: only the pop is recorded, nothing is stored, the block
    // is still acknowledged.
    if (p->rt && memcmp(p->rt->md5, md5, 16) == 0) {
        p->pop = pop;
    } else {
        // A reception restarts from nothing when none is in progress, the digest differs, or the
        // pop differs, so blocks of two announcements are never mixed.
        if (!p->rt_rx || memcmp(p->rt_rx->md5, md5, 16) != 0 || p->pop != pop) {
            zvsd_rtable_free(p->rt_rx);
            p->rt_rx = zvsd_rtable_new();
            p->guid = guid;
            p->pop = pop;
            memcpy(p->rt_rx->md5, md5, 16);
            memcpy(&p->rt_rx->tag, msg + ZVSD_RTM_OFF_TAG, 4);
            p->rt_rx->count = count;
            p->rt_rx->nblocks = nblocks;
            p->rt_rx->mask = all_bits(nblocks);
        }
        zvsd_rtable_t *rx = p->rt_rx;
        // A block already received is not copied again.
        if ((rx->mask >> idx) & 1) {
            // The storage is always a full block, whatever blen is.
            if (!rx->blocks[idx])
                rx->blocks[idx] =
                    static_cast<zvsd_rt_entry_t *>(zv_calloc(ZVSD_RT_BLOCK_ENTRIES, sizeof(zvsd_rt_entry_t)));
            memcpy(rx->blocks[idx], msg + ZVSD_RTM_OFF_BLOCK, static_cast<size_t>(blen));
            rx->mask &= ~(1ull << idx);
        }
        // All blocks present: admission is checked against the ACL, routes are installed fresh or
        // updated against the old cache, and the direct path is kept only if the peer-to-peer ACL
        // allows it.
        if (!rx->mask) {
            ZV_INFO("completion route cache, pop_idx(%u) guid = %u:%u\n", p->pop, p->guid, p->uid);
            zvsd_rtable_t *old = p->rt;
            if (!connect_allowed(clt, p)) {
                if (p->flags & ZVSD_PEER_REACHABLE) peer_routes(clt, p, false);
                p->flags &= ~ZVSD_PEER_REACHABLE;
                addr_drop_peer(p);
                ZV_INFO("not allow connected uid = %u\n", p->uid);
            } else {
                zvsd_rt_ctx_t ctx = route_ctx(clt);
                zvsd_rt_peer_t rp = route_peer(p);
                if (p->flags & ZVSD_PEER_REACHABLE)
                    zvsd_rtable_update(&ctx, &rp, old, rx);
                else
                    zvsd_rtable_install(&ctx, &rp, rx, true);
                p->flags |= ZVSD_PEER_REACHABLE;
            }
            if (p->link) {
                if (!zvsd_acl_check(clt, p->uid, ZVSD_ACL_CHK_P2P, p->group != nullptr)) {
                    zvsd_p2p_link_free(p->link);
                    p->link = nullptr;
                    ZV_INFO("not allow p2p uid = %u, by aclp2p reject\n", p->uid);
                } else {
                    zvsd_p2p_link_refresh(clt, p->link);
                }
            }
            // The new cache is kept even when the peer was refused, so a later reevaluation can
            // install it without a new broadcast.
            p->rt = rx;
            p->rt_rx = nullptr;
            // The old cache is freed only after zvsd_rtable_update has compared against it.
            zvsd_rtable_free(old);
            if (p->flags & ZVSD_PEER_REACHABLE) addr_forget_for(p);
        }
    }
    // The answer echoes the received fields up to the block data.
    answer(clt, msg, ZVSD_T_ROUTE_ACK, ZVSD_RTM_OFF_BLOCK, si);
    return 0;
}

// Only a logout notice with enough data is acted on; other types return 0 and are not answered.
int zvsd_handle_notify(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "zvsd_clt_handle_notify_req")) return -1;
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(msg);
    int dlen = static_cast<int>(h->length) - ZVSD_NTY_OFF_POP;
    if (dlen < 1) {
        ZV_ERR("check length invalid, nty_len = %d\n", dlen);
        return -1;
    }
    if (msg[ZVSD_NTY_OFF_TYPE] != ZVSD_NTY_LOGOUT || dlen < ZVSD_NTY_LOGOUT_MIN) return 0;
    uint16_t pop = get16(msg + ZVSD_NTY_OFF_POP);
    uint32_t uid = get32(msg + ZVSD_NTY_OFF_UID);
    zvsd_peer_t *p = zvsd_peer_find(uid);
    // A logout whose pop differs from the one recorded with the peer's last routes leaves the peer
    // in place; the notice is answered either way, also for an unknown user.
    if (p && p->pop == pop) zvsd_peer_remove(clt, p);
    ZV_INFO("Notify: rerouter logout, pop_idx = %u userid = %u\n", pop, uid);
    answer(clt, msg, ZVSD_T_NOTIFY_ACK, h->length, si);
    return 0;
}

// ---- peers ----------------------------------------------------------------------------------------

zvsd_peer_t *zvsd_peer_find(uint32_t uid) {
    for (zvsd_peer_t *p = g_peers[peer_bucket(uid)]; p; p = p->next)
        if (p->uid == uid) return p;
    return nullptr;
}

// Returns the existing peer or creates one. When the table is full it returns null and logs at
// most one line per rate period with the number refused since the last line.
zvsd_peer_t *zvsd_peer_get(zvsd_clt_t *clt, uint32_t uid) {
    zvsd_peer_t *p = zvsd_peer_find(uid);
    if (p) return p;
    if (g_npeers >= g_peers_max) {
        uint64_t refused = 0;
        if (zv_ratelog_due(&g_peers_full_line, zv_tick_ms(), &refused))
            ZV_ERR("peer table full (%u peers): user %u not added, %llu refused since last line\n", g_npeers,
                   uid, static_cast<unsigned long long>(refused));
        return nullptr;
    }
    p = static_cast<zvsd_peer_t *>(zv_calloc(1, sizeof *p));
    p->uid = uid;
    // Indices come from a core-wide counter that only grows, so a removed peer's index is not
    // reused.
    p->index = zvsd_core.next_peer_index++;
    uint32_t b = peer_bucket(uid);
    p->next = g_peers[b];
    if (p->next) p->next->prev = p;
    g_peers[b] = p;
    g_npeers++;
    // The group is chosen before the link check because the role bits it sets decide whether a
    // direct path is allowed.
    zvsd_group_of(clt, p, true);
    // Direct paths only where the framework role allows them.
    if (zvsd_roles_link_allowed(p->flags)) {
        p->link = zvsd_p2p_link_new(uid);
        zvsd_p2p_link_refresh(clt, p->link);
    }
    return p;
}

// Removes routes only when the peer is reachable and a client record exists, then frees caches,
// addresses and link and unlinks the peer; p must not be used afterwards.
void zvsd_peer_remove(zvsd_clt_t *clt, zvsd_peer_t *p) {
    if (!p) return;
    // Without a client record (core destroy) the adapter and its routes are gone already.
    if (clt && (p->flags & ZVSD_PEER_REACHABLE)) peer_routes(clt, p, false);
    addr_drop_peer(p);
    zvsd_rtable_free(p->rt);
    zvsd_rtable_free(p->rt_rx);
    zvsd_p2p_link_free(p->link);
    p->link = nullptr;
    if (p->prev)
        p->prev->next = p->next;
    else
        g_peers[peer_bucket(p->uid)] = p->next;
    if (p->next) p->next->prev = p->prev;
    g_npeers--;
    free(p);
}

void zvsd_peers_free_all(zvsd_clt_t *clt) {
    for (auto &head : g_peers)
        while (head) zvsd_peer_remove(clt, head);
}

// After the apply deleted the rules that do not name this client: admission once more, now
// against the rules in force.
extern "C" void zvsd_peers_acl_recheck(zvsd_clt_t *clt) {
    zvsd_peers_reevaluate(clt);
}

// The loop reads the next link after calling fn, so fn must not remove the peer it is given.
void zvsd_peer_foreach(void (*fn)(zvsd_peer_t *peer, void *user), void *user) {
    for (auto *head : g_peers)
        for (zvsd_peer_t *p = head; p; p = p->next) fn(p, user);
}

// For each peer: choose the group again, recheck admission, install or move routes, and create,
// keep or drop the direct path.
void zvsd_peers_reevaluate(zvsd_clt_t *clt) {
    if (!clt) return;
    for (auto *head : g_peers)
        for (zvsd_peer_t *p = head; p; p = p->next) {
            // The hot-model bit is saved before the group choice may change it.
            uint32_t hot = p->flags & ZVSD_ROLE_HOTMODEL;
            zvsd_group_of(clt, p, true);
            if (!connect_allowed(clt, p)) {
                if (p->flags & ZVSD_PEER_REACHABLE) {
                    peer_routes(clt, p, false);
                    p->flags &= ~ZVSD_PEER_REACHABLE;
                    addr_drop_peer(p);
                    ZV_INFO("not allow connected uid = %u\n", p->uid);
                }
                continue;
            }
            if (!(p->flags & ZVSD_PEER_REACHABLE)) {
                // A peer whose cache is still incomplete becomes reachable when the broadcast
                // completes.
                if (!p->rt) continue;  // reachable once its cache is complete
                p->flags |= ZVSD_PEER_REACHABLE;
                peer_routes(clt, p, true);
                addr_forget_for(p);
            } else if (hot != (p->flags & ZVSD_ROLE_HOTMODEL)) {
                // the hot-model role decides which subnets are installed
                uint32_t now = p->flags;
                // Routes are removed with the old hot-model bit, so exactly the installed subnets
                // go, then reinstalled with the new one.
                p->flags = (p->flags & ~static_cast<uint32_t>(ZVSD_ROLE_HOTMODEL)) | hot;
                peer_routes(clt, p, false);
                p->flags = now;
                peer_routes(clt, p, true);
                addr_forget_for(p);
            }
            // Direct paths: through the group (not via its upstream), not to a desktop
            // client, and allowed by the peer-to-peer ACL.
            const bool via_up = (p->flags & ZVSD_ROLE_VIA_GROUP_UP) && !(p->flags & ZVSD_ROLE_GROUP_UP_P2P);
            // (A router member accepts desktop clients, direct paths included.)
            const bool desktop = !zvsd_router_edition && p->rt && p->rt->tag == ZVSD_WIN_CLIENT_TAG;
            // An existing link is thawed and refreshed rather than created anew.
            if (p->group && !via_up && !desktop && zvsd_acl_check(clt, p->uid, ZVSD_ACL_CHK_P2P, true)) {
                if (!p->link)
                    p->link = zvsd_p2p_link_new(p->uid);
                else
                    zvsd_p2p_link_thaw(p->link);
                zvsd_p2p_link_refresh(clt, p->link);
            } else if (p->link) {
                zvsd_p2p_link_free(p->link);
                p->link = nullptr;
                ZV_INFO("not allow p2p uid = %u, it's forbidden by P2PACL\n", p->uid);
            }
        }
}

void zvsd_peers_set_max(uint32_t max) {
    // Lowering the limit below the current count evicts nobody; it only refuses new peers.
    g_peers_max = max ? max : static_cast<uint32_t>(ZVSD_PEERS_MAX_DEFAULT);
}

uint32_t zvsd_peers_max(void) {
    return g_peers_max;
}

uint32_t zvsd_peer_count(void) {
    return g_npeers;
}

// Group choice. The member tables of the hierarchical frameworks are not built by this
// client yet, so every peer is reached through the first group and directly (role bits
// clear); the user ACL still decides whether it is reachable at all.
const zvsd_cfg_group_t *zvsd_group_of(zvsd_clt_t *clt, zvsd_peer_t *peer, bool refresh) {
    if (!peer) return nullptr;
    // The cached group is returned unless refresh is asked for.
    if (!refresh && peer->group) return peer->group;
    uint32_t flags = peer->flags;
    uint32_t upstream[4];
    // The chooser works on copies, so the role bits and upstream ids change only when a group is
    // found.
    memcpy(upstream, peer->upstream, sizeof upstream);
    const zvsd_cfg_group_t *g = zvsd_gframe_choose(clt, peer->uid, &flags, upstream);
    peer->group = g;
    if (g) {  // none found: the role bits stay as they were
        peer->flags = flags;
        memcpy(peer->upstream, upstream, sizeof upstream);
    }
    return g;
}

zvsd_peer_t *zvsd_peer_next_hop(zvsd_clt_t *clt, zvsd_peer_t *peer) {
    (void)clt;
    if (!peer) return nullptr;
    // Role kind 1 goes through the group's upstream ids, kind 2 through the peer's own; any other
    // kind, or kind 1 without a group, returns the peer itself.
    int kind = zvsd_roles_next_hop(peer->flags);
    const uint32_t *ids = nullptr;
    if (kind == 1 && peer->group)
        ids = peer->group->upstream;
    else if (kind == 2)
        ids = peer->upstream;
    else
        return peer;
    if (!ids) return nullptr;
    // The first listed upstream id that is a known peer is the hop; null when none of them is
    // known.
    for (int i = 0; i < 4; i++)
        if (ids[i])
            if (zvsd_peer_t *n = zvsd_peer_find(ids[i])) return n;
    return nullptr;
}

zv_ipset_t *zvsd_route_set(void) {
    return route_set();
}

// The core's start creates the peer address set, its destroy frees it (after the peers
// that fill it are gone).
void zvsd_ipset_table_create(unsigned buckets) {
    // Does nothing when the set already exists, including one that route_set created with its
    // default bucket count.
    if (!g_set) g_set = zv_ipset_create(buckets, nullptr, set_check);
}
void zvsd_ipset_table_free(void) {
    zv_ipset_destroy(g_set);
    g_set = nullptr;
}

// ---- address cache ------------------------------------------------------------------------------

namespace {
// A peer declared with related ids (members that serve the same networks) that is not the
// first of them hands the address to the first related peer whose routes contain it.
zvsd_peer_t *related_holder(zvsd_peer_t *p, uint32_t addr) {
    // Hands over only when the peer is in its group's member table, lists at least two related ids
    // and is not the first of them. The related ids are tried in order up to the first zero; the
    // first known peer whose completed cache contains the address wins, which may be p itself.
    const zvsd_gmember_t *m = zvsd_gframe_member(p->group, p->uid);
    if (!m || !m->related[1] || m->related[0] == p->uid) return p;
    for (uint32_t id : m->related) {
        if (!id) break;
        zvsd_peer_t *q = zvsd_peer_find(id);
        if (q && q->rt && zvsd_rtable_contains(q->rt, addr)) return q;
    }
    return p;
}
}  // namespace

// Cached address: its stamp is refreshed. Otherwise the route set gives the peer, the next hop is
// found, the related holder is tried only for a direct hop, and a new entry is linked to that hop.
// Null for address 0, no route or no hop.
zvsd_addr_entry_t *zvsd_addr_resolve(uint32_t addr) {
    if (addr == 0) return nullptr;
    zvsd_addr_entry_t **t = addr_table();
    uint32_t b = addr_bucket(addr);
    for (zvsd_addr_entry_t *e = t[b]; e; e = e->bnext)
        if (e->addr == addr) {
            // Stamp is one past the current tick; an address last used at tick 10 gets stamp 11
            // and is swept only once the tick exceeds 11 + ZVSD_ADDR_IDLE_TICKS.
            e->stamp = ticks_now() + 1;
            return e;
        }
    zv_ipset_entry_t *r = g_set ? zv_ipset_find(g_set, addr) : nullptr;
    if (!r) return nullptr;
    zvsd_peer_t *hop = zvsd_peer_next_hop(zvsd_core.clt, static_cast<zvsd_peer_t *>(r->value));
    if (!hop) return nullptr;
    if (hop == r->value) hop = related_holder(hop, addr);
    auto *e = static_cast<zvsd_addr_entry_t *>(zv_calloc(1, sizeof(zvsd_addr_entry_t)));
    e->addr = addr;
    e->stamp = ticks_now() + 1;
    e->bnext = t[b];
    if (e->bnext) e->bnext->bprev = e;
    t[b] = e;
    addr_link_peer(e, hop);
    g_naddr++;
    return e;
}

// Moves an existing entry to the peer the address was seen from, only when both peers are in the
// same group. An unknown address creates no entry.
void zvsd_addr_learn(uint32_t addr, zvsd_peer_t *peer) {
    if (!g_addr || !peer || addr == 0) return;
    for (zvsd_addr_entry_t *e = g_addr[addr_bucket(addr)]; e; e = e->bnext) {
        if (e->addr != addr) continue;
        if (e->peer != peer && e->peer && e->peer->group && e->peer->group == peer->group) {
            // unlink from the old peer only, the bucket position stays
            if (e->pprev)
                e->pprev->pnext = e->pnext;
            else
                e->peer->addrs = e->pnext;
            if (e->pnext) e->pnext->pprev = e->pprev;
            addr_link_peer(e, peer);
        }
        return;
    }
}

// Walks every peer's address list, so entries are reached through their owners; the next link is
// saved before an entry is freed.
void zvsd_addr_sweep_at(uint64_t now) {
    for (auto *head : g_peers)
        for (zvsd_peer_t *p = head; p; p = p->next)
            for (zvsd_addr_entry_t *e = p->addrs, *n; e; e = n) {
                n = e->pnext;
                if (e->stamp + ZVSD_ADDR_IDLE_TICKS < now) {
                    addr_unlink(e);
                    free(e);
                    g_naddr--;
                }
            }
}

void zvsd_addr_sweep(void) {
    zvsd_addr_sweep_at(ticks_now());
}

uint32_t zvsd_addr_count(void) {
    return g_naddr;
}

void zvsd_group_set_route_fns(int (*add)(void *, const zv_route_t *), int (*del)(void *, const zv_route_t *),
                              void *user) {
    g_route_add = add;
    g_route_del = del;
    g_route_user = user;
}

// Peers go first because removing their routes goes through route_ctx, which would create the set
// again if it were gone; all address entries are owned by peers, so only the bucket array is left
// to free.
void zvsd_group_free_all(void) {
    zvsd_peers_free_all(zvsd_core.clt);
    zv_ipset_destroy(g_set);
    g_set = nullptr;
    free(g_addr);
    g_addr = nullptr;
    g_naddr = 0;
    zvsd_group_reg_clear(&g_reg);
    zvsd_rtable_free(g_own);
    g_own = nullptr;
}
