// Route caches: building with the digest, comparison, search, logging, and entering a
// peer's subnets into the peer address set and the system routing table.
#include "share/zv_sdwan_rtable.h"

#include <stdlib.h>
#include <string.h>

#include "base/zv_ipset.h"
#include "share/zv_sdwan_config.h"

// Starts an empty cache and a fresh MD5 context; the builder holds the cache until
// zvsd_rt_build_finish hands it over, so zvsd_rt_build_add must only be called between the two.
void zvsd_rt_build_begin(zvsd_rt_builder_t *b) {
    b->cache = static_cast<zvsd_rtable_t *>(zv_calloc(1, sizeof(zvsd_rtable_t)));
    zv_md5_init(&b->md5);
    b->seen = 0;
}

// Entry number seen goes to block seen / 200, position seen % 200; the 451st entry (i = 450) lands
// in block 2 at position 50. The digest covers the stored five-byte entries in call order, so the
// same subnets given in another order yield another digest.
void zvsd_rt_build_add(zvsd_rt_builder_t *b, uint32_t net, unsigned prefix) {
    uint32_t i = b->seen++;
    // Entries beyond the 64 blocks cannot be carried by the protocol: they are left out
    // of the cache and its digest (finish logs how many).
    if (i >= ZVSD_RT_MAX_ENTRIES) return;
    uint32_t blk = i / ZVSD_RT_BLOCK_ENTRIES;
    // Blocks are allocated on first use and zero-filled, so the unused tail of the last block
    // keeps network 0, which readers take as the end of the block.
    if (!b->cache->blocks[blk])
        b->cache->blocks[blk] =
            static_cast<zvsd_rt_entry_t *>(zv_calloc(ZVSD_RT_BLOCK_ENTRIES, sizeof(zvsd_rt_entry_t)));
    zvsd_rt_entry_t *e = &b->cache->blocks[blk][i % ZVSD_RT_BLOCK_ENTRIES];
    e->net = net & zv_netmask(prefix);
    e->prefix = static_cast<uint8_t>(prefix > 32 ? 32 : prefix);
    zv_md5_update(&b->md5, e, sizeof(*e));
}

// Hands the cache to the caller and clears the builder's pointer to it.
zvsd_rtable_t *zvsd_rt_build_finish(zvsd_rt_builder_t *b, uint32_t tag) {
    zvsd_rtable_t *c = b->cache;
    b->cache = nullptr;
    if (b->seen == 0) {
        zvsd_rtable_free(c);
        return nullptr;
    }
    if (b->seen > ZVSD_RT_MAX_ENTRIES)
        ZV_WARN("route cache full: %u of %u subnets left out\n",
                static_cast<unsigned>(b->seen - ZVSD_RT_MAX_ENTRIES), static_cast<unsigned>(b->seen));
    uint32_t n = b->seen > ZVSD_RT_MAX_ENTRIES ? uint32_t(ZVSD_RT_MAX_ENTRIES) : b->seen;
    c->count = static_cast<uint16_t>(n);
    // Rounds up: 200 entries give one block, 201 give two, 12800 give 64.
    c->nblocks = static_cast<uint16_t>((n - 1) / ZVSD_RT_BLOCK_ENTRIES + 1);
    // One bit per block in use; with 64 blocks the shift would span the full width of uint64_t, so
    // the all-ones value is taken directly.
    c->mask = c->nblocks >= 64 ? ~uint64_t(0) : (uint64_t(1) << c->nblocks) - 1;
    c->tag = tag;
    zv_md5_final(&b->md5, c->md5);
    zvsd_rtable_dump(c);
    return c;
}

zvsd_rtable_t *zvsd_rtable_build_own(uint32_t own_addr, const zvsd_rt_subnet_t *extended, size_t n_extended,
                                     const zvsd_rt_subnet_t *mapped, size_t n_mapped, uint32_t tag) {
    zvsd_rt_builder_t b;
    zvsd_rt_build_begin(&b);
    // The own address always comes first as a /32, so this builder never returns null.
    zvsd_rt_build_add(&b, own_addr, 32);
    for (size_t i = 0; i < n_extended; i++) zvsd_rt_build_add(&b, extended[i].addr, extended[i].prefix);
    for (size_t i = 0; i < n_mapped; i++) zvsd_rt_build_add(&b, mapped[i].addr, mapped[i].prefix);
    return zvsd_rt_build_finish(&b, tag);
}

// The own /32 is left out while the SD-WAN address is zero, so a record with no address and empty
// lists yields null.
zvsd_rtable_t *zvsd_rtable_build_clt(const zvsd_clt_t *clt, uint32_t tag) {
    zvsd_rt_builder_t b;
    zvsd_rt_build_begin(&b);
    if (clt->sdwan.address.addr)  // no address yet: nothing of ours to announce
        zvsd_rt_build_add(&b, clt->sdwan.address.addr, 32);
    for (const zv_subnet_t *s = clt->subnet_extend; s; s = s->next) zvsd_rt_build_add(&b, s->addr, s->prefix);
    // Network-map entries announce their second network.
    for (const zv_netmap_t *m = clt->netmap; m; m = m->next) zvsd_rt_build_add(&b, m->net2, m->prefix);
    return zvsd_rt_build_finish(&b, tag);
}

zvsd_rtable_t *zvsd_rtable_new(void) {
    return static_cast<zvsd_rtable_t *>(zv_calloc(1, sizeof(zvsd_rtable_t)));
}

void zvsd_rtable_free(zvsd_rtable_t *cache) {
    if (!cache) return;
    // free ignores the null pointers of blocks never allocated or received.
    for (auto *blk : cache->blocks) free(blk);
    free(cache);
}

// Only the digests are compared; tag and counts play no part.
bool zvsd_rtable_equal(const zvsd_rtable_t *a, const zvsd_rtable_t *b) {
    if (!a || !b) return a == b;
    return memcmp(a->md5, b->md5, sizeof(a->md5)) == 0;
}

// Takes ownership of fresh in every case. Same digest on both sides keeps the slot and frees
// fresh; both null changes nothing; null to cache, cache to null, or differing digests free the
// old cache, store fresh and return true.
bool zvsd_rtable_refresh(zvsd_rtable_t **slot, zvsd_rtable_t *fresh) {
    if (*slot && fresh && zvsd_rtable_equal(*slot, fresh)) {
        zvsd_rtable_free(fresh);
        return false;
    }
    if (!*slot && !fresh) return false;
    zvsd_rtable_free(*slot);
    *slot = fresh;
    return true;
}

bool zvsd_rtable_contains(const zvsd_rtable_t *cache, uint32_t addr) {
    // Only a cache whose mask is zero is searched; any other mask gives false.
    if (!cache || cache->mask != 0) return false;
    for (unsigned b = 0; b < cache->nblocks && b < ZVSD_RT_MAX_BLOCKS; b++) {
        const zvsd_rt_entry_t *blk = cache->blocks[b];
        if (!blk) continue;
        // Each block is read up to its first entry with network 0; an entry matches when addr,
        // masked with the entry's prefix, equals its network.
        for (unsigned i = 0; i < ZVSD_RT_BLOCK_ENTRIES && blk[i].net != 0; i++) {
            if ((addr & zv_netmask(blk[i].prefix)) == blk[i].net) return true;
        }
    }
    return false;
}

void zvsd_rtable_dump(const zvsd_rtable_t *cache) {
    // Logs only when zv_report_level is 0.
    if (!cache || zv_report_level >= 1) return;
    const uint8_t *m = cache->md5;
    ZV_DEBUG("route cache md5: %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", m[0],
             m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
    for (unsigned b = 0; b < cache->nblocks && b < ZVSD_RT_MAX_BLOCKS; b++) {
        const zvsd_rt_entry_t *blk = cache->blocks[b];
        if (!blk) continue;
        for (unsigned i = 0; i < ZVSD_RT_BLOCK_ENTRIES && blk[i].net != 0; i++) {
            uint32_t net = blk[i].net;
            // The network is stored in network order, so its bytes in memory read as the dotted
            // quad.
            const auto *o = reinterpret_cast<const uint8_t *>(&net);
            ZV_DEBUG("route cache subnet [%d][%d]: %u.%u.%u.%u/%u\n", static_cast<int>(b),
                     static_cast<int>(i), o[0], o[1], o[2], o[3], static_cast<unsigned>(blk[i].prefix));
        }
    }
}

// The caller frees the result; a cache with no blocks still gets a one-entry allocation, with *n
// set to 0.
zvsd_rt_entry_t *zvsd_rtable_flatten(const zvsd_rtable_t *cache, size_t *n) {
    unsigned nb = cache->nblocks > ZVSD_RT_MAX_BLOCKS ? unsigned(ZVSD_RT_MAX_BLOCKS) : cache->nblocks;
    *n = size_t(nb) * ZVSD_RT_BLOCK_ENTRIES;
    auto *out = static_cast<zvsd_rt_entry_t *>(zv_calloc(*n ? *n : 1, sizeof(zvsd_rt_entry_t)));
    for (unsigned b = 0; b < nb; b++) {
        if (cache->blocks[b])
            memcpy(&out[size_t(b) * ZVSD_RT_BLOCK_ENTRIES], cache->blocks[b], ZVSD_RT_BLOCK_SIZE);
    }
    return out;
}

// --- peer routes --------------------------------------------------------------------

static uint32_t own_net(const zvsd_rt_ctx_t *ctx) {
    return ctx->own_addr & zv_netmask(ctx->own_prefix);
}

static bool inside_own(const zvsd_rt_ctx_t *ctx, uint32_t net) {
    return (net & zv_netmask(ctx->own_prefix)) == own_net(ctx);
}

// Peer routes point at the first host address of the virtual network.
static uint32_t gateway(const zvsd_rt_ctx_t *ctx) {
    uint32_t gw = own_net(ctx);
    reinterpret_cast<uint8_t *>(&gw)[3] += 1;
    return gw;
}

static void system_route(const zvsd_rt_ctx_t *ctx, const zvsd_rt_peer_t *peer, const zvsd_rt_entry_t &e,
                         bool add) {
    zv_route_t r{e.net, e.prefix, gateway(ctx), peer->metric};
    // The context's callbacks, given its user pointer, take precedence; when null the tunnel's
    // route functions are called.
    if (add) {
        if (ctx->route_add)
            ctx->route_add(ctx->user, &r);
        else
            zv_tun_route_add(&r);
    } else {
        if (ctx->route_del)
            ctx->route_del(ctx->user, &r);
        else
            zv_tun_route_del(&r);
    }
}

// Adding a hot-model peer enters only the first entry per block inside the own virtual network,
// with no system route; entries outside are skipped. Removal ignores the role and withdraws every
// used entry, deleting a system route for each one outside.
void zvsd_rtable_install(const zvsd_rt_ctx_t *ctx, const zvsd_rt_peer_t *peer, const zvsd_rtable_t *cache,
                         bool add) {
    if (!cache) return;
    for (unsigned b = 0; b < ZVSD_RT_MAX_BLOCKS; b++) {
        const zvsd_rt_entry_t *blk = cache->blocks[b];
        if (!blk) continue;
        // Every position is scanned: a received cache may carry holes.
        for (unsigned i = 0; i < ZVSD_RT_BLOCK_ENTRIES; i++) {
            zvsd_rt_entry_t e = blk[i];
            // Prefix 0 is skipped like network 0, and the scan goes on past it.
            if (e.net == 0 || e.prefix == 0) continue;
            bool inside = inside_own(ctx, e.net);
            bool last_of_block = false;
            if (add && peer->hot_model) {
                // A hot-model peer contributes one subnet of the virtual network per block.
                if (!inside) continue;
                zv_ipset_add(ctx->set, e.net, e.prefix, peer->peer);
                last_of_block = true;
            } else if (add) {
                zv_ipset_add(ctx->set, e.net, e.prefix, peer->peer);
            } else {
                zv_ipset_remove(ctx->set, e.net, e.prefix, peer->peer);
            }
            // Subnets inside the own virtual network are only entered into the address set.
            if (!inside) system_route(ctx, peer, e, add);
            if (last_of_block) break;
        }
    }
}

static bool same_entry(const zvsd_rt_entry_t &a, const zvsd_rt_entry_t &b) {
    return a.net == b.net && a.prefix == b.prefix;
}

// With no old cache the new one is installed whole; with no new cache nothing is withdrawn.
void zvsd_rtable_update(const zvsd_rt_ctx_t *ctx, const zvsd_rt_peer_t *peer, const zvsd_rtable_t *old_cache,
                        const zvsd_rtable_t *new_cache) {
    if (!old_cache) {
        zvsd_rtable_install(ctx, peer, new_cache, true);
        return;
    }
    if (!new_cache) return;
    size_t n_old = 0, n_new = 0;
    zvsd_rt_entry_t *olds = zvsd_rtable_flatten(old_cache, &n_old);
    zvsd_rt_entry_t *news = zvsd_rtable_flatten(new_cache, &n_new);

    // Entries present in both are struck from the new list (swap with its last element);
    // entries only in the old list are withdrawn.
    for (size_t k = n_old; k-- > 0;) {
        // Each old entry strikes at most one equal new entry, so a duplicate in the new cache
        // still gets added.
        zvsd_rt_entry_t e = olds[k];
        bool found = false;
        for (size_t j = n_new; j-- > 0;) {
            if (same_entry(news[j], e)) {
                // Moving the last element into the hole keeps the unmatched new entries in news[0
                // .. n_new); only their order changes.
                news[j] = news[n_new - 1];
                n_new--;
                found = true;
                break;
            }
        }
        // Unused positions (network 0 or prefix 0) never entered anything.
        if (found || e.net == 0 || e.prefix == 0) continue;
        zv_ipset_remove(ctx->set, e.net, e.prefix, peer->peer);
        if (!inside_own(ctx, e.net)) system_route(ctx, peer, e, false);
    }
    // What remains was only in the new cache. A hot-model peer gets every inside entry here, not
    // only one per block as in zvsd_rtable_install.
    for (size_t j = 0; j < n_new; j++) {
        zvsd_rt_entry_t e = news[j];
        if (e.net == 0 || e.prefix == 0) continue;
        bool inside = inside_own(ctx, e.net);
        if (peer->hot_model && !inside) continue;
        zv_ipset_add(ctx->set, e.net, e.prefix, peer->peer);
        if (!inside) system_route(ctx, peer, e, true);
    }
    // Both flattened copies were allocated by zvsd_rtable_flatten and belong to this function.
    free(olds);
    free(news);
}
