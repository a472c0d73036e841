// Connection tracking: packet parsing, the tracking table with its record pool, the send
// and forward checks, and the expiry tick. See zv_sdwan_conntrack.h for the flow.
#include "client/zv_sdwan_conntrack.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/zv_lookup3.h"
#include "base/zv_utils.h"
#include "client/zv_edition.h"

// ---------------------------------------------------------------------------------------
// Packet parsing

namespace {

inline uint16_t rd16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;  // as stored (network order)
}

inline uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

bool zvsd_pkt_parse(const uint8_t *ip, size_t len, zvsd_pkt_info_t *out) {
    if (!ip || !out || len < 20) return false;
    if ((ip[0] >> 4) != 4) return false;
    size_t ihl = size_t(ip[0] & 0x0f) * 4;
    if (ihl < 20) return false;
    size_t total = (size_t(ip[2]) << 8) | ip[3];
    if (total < ihl || total > len) return false;

    memset(out, 0, sizeof *out);
    out->ihl = uint8_t(ihl);
    out->ip_len = uint16_t(total);
    out->proto = ip[9];
    out->saddr = rd32(ip + 12);
    out->daddr = rd32(ip + 16);

    // Transport words are taken after the real header length, so that a header with
    // options does not turn option bytes into ports.
    const uint8_t *l4 = ip + ihl;
    size_t l4len = total - ihl;
    if (out->proto == ZVSD_IPPROTO_ICMP) {
        // The identifier is the word at offset 4 of an echo-style message; type and code
        // stand in for the destination port.
        if (l4len >= 6) {
            out->word1 = rd16(l4 + 4);
            out->word2 = rd16(l4);
            out->has_l4 = 1;
        }
    } else if (l4len >= 4) {
        out->word1 = rd16(l4);
        out->word2 = rd16(l4 + 2);
        out->has_l4 = 1;
    }
    if (out->proto == ZVSD_IPPROTO_TCP && l4len >= 14) {
        out->tcp_flags = l4[13];
        out->has_tcp_flags = 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The table

namespace {

constexpr uint32_t kSlabRecords = 4096;
constexpr uint8_t kTcpSyn = 0x02, kTcpAck = 0x10;

// Expiry classes, one per distinct timeout. A refresh sets expires = clock + timeout and
// moves the record to the tail of its class list; the clock never goes back, so every
// class list stays sorted by expiry, oldest first, and the tick only looks at the heads.
enum { kClassNew, kClassLong, kClassTcpBoth, kClasses };
constexpr uint64_t kClassTimeout[kClasses] = {ZVSD_CT_TIMEOUT_NEW, ZVSD_CT_TIMEOUT_OTHER,
                                              ZVSD_CT_TIMEOUT_TCP_BOTH};
static_assert(ZVSD_CT_TIMEOUT_UDP_BOTH == ZVSD_CT_TIMEOUT_OTHER, "UDP seen both ways shares a class");

struct Slab {
    zvsd_ct_rec_t rec[kSlabRecords];
};

}  // namespace

struct zvsd_ct_table_s {
    uint32_t salt;
    uint32_t max_records;
    uint32_t count;
    uint64_t clock;
    zvsd_ct_tnode_t **buckets;  // ZVSD_CT_BUCKETS heads
    // Together the class lists are the list of all records. Each is circular through
    // lprev/lnext with this sentinel (only its links are used): lnext is the oldest.
    zvsd_ct_rec_t expiry[kClasses];
    zvsd_ct_rec_t *free_list;  // unused pool records, linked through lnext
    Slab **slabs;              // grown on demand, at most nslabs_max
    uint32_t nslabs;
    uint32_t nslabs_max;
};

zvsd_ct_table_t *zvsd_ct_create(uint32_t salt, uint32_t max_records) {
    if (max_records == 0 || max_records > ZVSD_CT_MAX) max_records = ZVSD_CT_MAX;
    auto *t = static_cast<zvsd_ct_table_t *>(zv_calloc(1, sizeof(zvsd_ct_table_t)));
    t->salt = salt;
    t->max_records = max_records;
    t->buckets = static_cast<zvsd_ct_tnode_t **>(zv_calloc(ZVSD_CT_BUCKETS, sizeof(zvsd_ct_tnode_t *)));
    t->nslabs_max = (max_records + kSlabRecords - 1) / kSlabRecords;
    t->slabs = static_cast<Slab **>(zv_calloc(t->nslabs_max, sizeof(Slab *)));
    for (zvsd_ct_rec_t &head : t->expiry) head.lprev = head.lnext = &head;
    return t;
}

void zvsd_ct_destroy(zvsd_ct_table_t *t) {
    if (!t) return;
    for (uint32_t i = 0; i < t->nslabs; ++i) free(t->slabs[i]);
    free(t->slabs);
    free(t->buckets);
    free(t);
}

uint32_t zvsd_ct_count(const zvsd_ct_table_t *t) {
    return t ? t->count : 0;
}
uint64_t zvsd_ct_clock(const zvsd_ct_table_t *t) {
    return t ? t->clock : 0;
}
uint32_t zvsd_ct_slabs(const zvsd_ct_table_t *t) {
    return t ? t->nslabs : 0;
}

// lookup3 over the identifying part of the tuple (both addresses and ports), seeded with
// the destination port and protocol mixed with the salt. Hashing both addresses keeps
// the flows of one source address to one service (all DNS or QUIC flows of this client)
// from piling up in a single chain.
uint32_t zvsd_ct_bucket(const zvsd_ct_table_t *t, const zvsd_ct_tuple_t *tuple) {
    uint32_t init = ((uint32_t(tuple->dport) << 16) | tuple->proto) ^ t->salt;
    return zv_hashlittle(tuple, offsetof(zvsd_ct_tuple_t, proto), init) % ZVSD_CT_BUCKETS;
}

bool zvsd_ct_tuple_of(const uint8_t *pkt, size_t len, zvsd_ct_tuple_t *out) {
    if (!pkt || len < ZVSD_PKT_ROOM) return false;
    zvsd_pkt_info_t info;
    if (!zvsd_pkt_parse(pkt + ZVSD_PKT_ROOM, len - ZVSD_PKT_ROOM, &info) || !info.has_l4) return false;
    memset(out, 0, sizeof *out);
    memcpy(out->src, &info.saddr, 4);
    memcpy(out->dst, &info.daddr, 4);
    out->family = 2;
    out->proto = info.proto;
    out->sport = info.word1;
    out->dport = info.word2;
    return true;
}

bool zvsd_ct_invert(const zvsd_ct_tuple_t *orig, zvsd_ct_tuple_t *reply) {
    memset(reply, 0, sizeof *reply);
    memcpy(reply->src, orig->dst, 16);
    memcpy(reply->dst, orig->src, 16);
    reply->family = orig->family;
    reply->proto = orig->proto;
    reply->dir = uint8_t(!orig->dir);
    if (orig->proto == ZVSD_IPPROTO_ICMP) {
        // word2 holds type and code as stored: the type is its first byte.
        uint8_t tc[2];
        memcpy(tc, &orig->dport, 2);
        uint8_t answer;
        switch (tc[0]) {
            case 8:
                answer = 0;
                break;
            case 0:
                answer = 8;
                break;
            case 13:
                answer = 14;
                break;
            case 14:
                answer = 13;
                break;
            case 15:
                answer = 16;
                break;
            case 16:
                answer = 15;
                break;
            case 17:
                answer = 18;
                break;
            case 18:
                answer = 17;
                break;
            default:
                return false;
        }
        tc[0] = answer;
        reply->sport = orig->sport;  // the identifier is kept
        memcpy(&reply->dport, tc, 2);
        return true;
    }
    reply->sport = orig->dport;
    reply->dport = orig->sport;
    return true;
}

namespace {

// Equal in everything but the direction.
inline bool same_flow(const zvsd_ct_tuple_t *a, const zvsd_ct_tuple_t *b) {
    return memcmp(a, b, offsetof(zvsd_ct_tuple_t, dir)) == 0;
}

inline zvsd_ct_rec_t *rec_of(zvsd_ct_tnode_t *n) {
    // t[dir] sits at the start of the record plus dir nodes.
    return reinterpret_cast<zvsd_ct_rec_t *>(n - n->tuple.dir);
}

zvsd_ct_tnode_t *find_node(const zvsd_ct_table_t *t, const zvsd_ct_tuple_t *tuple, uint32_t bucket) {
    for (zvsd_ct_tnode_t *n = t->buckets[bucket]; n; n = n->bnext)
        if (same_flow(&n->tuple, tuple)) return n;
    return nullptr;
}

void bucket_insert(zvsd_ct_table_t *t, zvsd_ct_tnode_t *n, uint32_t bucket) {
    n->bprev = nullptr;
    n->bnext = t->buckets[bucket];
    if (n->bnext) n->bnext->bprev = n;
    t->buckets[bucket] = n;
}

void bucket_remove(zvsd_ct_table_t *t, zvsd_ct_tnode_t *n) {
    if (n->bprev)
        n->bprev->bnext = n->bnext;
    else
        t->buckets[zvsd_ct_bucket(t, &n->tuple)] = n->bnext;
    if (n->bnext) n->bnext->bprev = n->bprev;
    n->bprev = n->bnext = nullptr;
}

zvsd_ct_rec_t *pool_get(zvsd_ct_table_t *t) {
    if (!t->free_list) {
        if (t->nslabs >= t->nslabs_max) return nullptr;
        auto *s = static_cast<Slab *>(zv_malloc(sizeof(Slab)));
        t->slabs[t->nslabs++] = s;
        // Chain the new slab's records in address order.
        for (uint32_t i = 0; i < kSlabRecords; ++i)
            s->rec[i].lnext = i + 1 < kSlabRecords ? &s->rec[i + 1] : nullptr;
        t->free_list = &s->rec[0];
    }
    zvsd_ct_rec_t *r = t->free_list;
    t->free_list = r->lnext;
    return r;
}

// Links r as the newest record of expiry class c.
void expiry_append(zvsd_ct_table_t *t, zvsd_ct_rec_t *r, int c) {
    zvsd_ct_rec_t *head = &t->expiry[c];
    r->lnext = head;
    r->lprev = head->lprev;
    head->lprev->lnext = r;
    head->lprev = r;
}

void expiry_remove(zvsd_ct_rec_t *r) {
    r->lprev->lnext = r->lnext;
    r->lnext->lprev = r->lprev;
}

void rec_unlink(zvsd_ct_table_t *t, zvsd_ct_rec_t *r) {
    bucket_remove(t, &r->t[0]);
    bucket_remove(t, &r->t[1]);
    expiry_remove(r);
    r->lprev = nullptr;
    r->lnext = t->free_list;
    t->free_list = r;
    t->count--;
}

int class_of(const zvsd_ct_rec_t *r) {
    switch (r->t[0].tuple.proto) {
        case ZVSD_IPPROTO_ICMP:
            return kClassNew;
        case ZVSD_IPPROTO_TCP:
            return r->seen_both ? kClassTcpBoth : kClassNew;
        case ZVSD_IPPROTO_UDP:
            return r->seen_both ? kClassLong : kClassNew;
        default:
            return kClassLong;
    }
}

// O(1): a new expiry from the protocol's timeout, and the record moves to the tail of
// that timeout's class (which it may enter for the first time once seen both ways).
void refresh(zvsd_ct_table_t *t, zvsd_ct_rec_t *r) {
    const int c = class_of(r);
    r->expires = t->clock + kClassTimeout[c];
    expiry_remove(r);
    expiry_append(t, r, c);
}

inline uint32_t a4(const uint8_t *addr16) {
    return rd32(addr16);
}

// Diagnosis dump of the whole table, one line per record, newest first within each
// expiry class. O(records): the caller runs it only at DEBUG level.
void dump_table(const zvsd_ct_table_t *t) {
    for (const zvsd_ct_rec_t &head : t->expiry) {
        for (const zvsd_ct_rec_t *r = head.lprev; r != &head; r = r->lprev) {
            const zvsd_ct_tuple_t &o = r->t[0].tuple, &p = r->t[1].tuple;
            ZV_DEBUG("zvconn: %d %lld %x:%x->%x:%x reply: %x:%x->%x:%x\n", o.proto,
                     (long long)(r->expires - t->clock), a4(o.src), o.sport, a4(o.dst), o.dport, a4(p.src),
                     p.sport, a4(p.dst), p.dport);
        }
    }
    ZV_DEBUG("conntrack: total %u conntracks.\n", t->count);
}

// Creation step of the send check for a tuple that is not in the table.
zvsd_ct_rec_t *create(zvsd_ct_table_t *t, const zvsd_ct_tuple_t *orig, uint32_t obucket, size_t extra_len) {
    if (t->count > ZVSD_CT_LIMIT || t->count >= t->max_records) {
        ZV_ERR("conntrack: too many conntrack.\n");
        return nullptr;
    }
    zvsd_ct_tuple_t reply;
    if (!zvsd_ct_invert(orig, &reply)) {
        ZV_ERR("conntrack: invert tuple failed!\n");
        return nullptr;
    }
    uint32_t rbucket = zvsd_ct_bucket(t, &reply);
    ZV_DEBUG("conntrack: init repl_hash:%u\n", rbucket);
    zvsd_ct_rec_t *r = pool_get(t);
    if (!r) {
        ZV_ERR("conntrack: too many conntrack.\n");
        return nullptr;
    }
    memset(r, 0, sizeof *r);
    r->t[0].tuple = *orig;
    r->t[0].tuple.dir = 0;
    r->t[1].tuple = reply;
    r->t[1].tuple.dir = 1;
    (void)extra_len;  // the extra bytes start zeroed
    // Every record starts with the short timeout, whatever its protocol.
    r->expires = t->clock + kClassTimeout[kClassNew];
    bucket_insert(t, &r->t[0], obucket);
    bucket_insert(t, &r->t[1], rbucket);
    expiry_append(t, r, kClassNew);
    t->count++;
    // The dump walks the whole table: at 100,000 flows, doing it below DEBUG would make
    // every new flow cost O(records).
    if (zv_report_level < 1) dump_table(t);
    return r;
}

}  // namespace

zvsd_ct_rec_t *zvsd_ct_find(const zvsd_ct_table_t *t, const zvsd_ct_tuple_t *tuple, int *dir_out) {
    zvsd_ct_tnode_t *n = find_node(t, tuple, zvsd_ct_bucket(t, tuple));
    if (!n) return nullptr;
    if (dir_out) *dir_out = n->tuple.dir;
    return rec_of(n);
}

zvsd_ct_rec_t *zvsd_ct_find_or_create(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len, size_t extra_len) {
    if (!t || extra_len > ZVSD_CT_EXTRA_MAX) return nullptr;
    zvsd_ct_tuple_t tuple;
    if (!zvsd_ct_tuple_of(pkt, len, &tuple)) return nullptr;
    uint32_t bucket = zvsd_ct_bucket(t, &tuple);
    if (zvsd_ct_tnode_t *n = find_node(t, &tuple, bucket)) {
        zvsd_ct_rec_t *r = rec_of(n);
        refresh(t, r);
        return r;
    }
    return create(t, &tuple, bucket, extra_len);
}

void zvsd_ct_mark_both(zvsd_ct_rec_t *rec) {
    if (rec) rec->seen_both = 1;
}

bool zvsd_ct_send_check(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len) {
    zvsd_pkt_info_t info;
    if (!t || !pkt || len < ZVSD_PKT_ROOM || !zvsd_pkt_parse(pkt + ZVSD_PKT_ROOM, len - ZVSD_PKT_ROOM, &info))
        return false;
    if (info.proto == ZVSD_IPPROTO_ICMP || info.proto == ZVSD_IPPROTO_TCP) return true;

    zvsd_ct_tuple_t tuple;
    if (!zvsd_ct_tuple_of(pkt, len, &tuple)) {
        ZV_ERR("get tuple failed\n");
        return false;
    }
    uint32_t bucket = zvsd_ct_bucket(t, &tuple);
    ZV_DEBUG("send---hash:%u\n", bucket);
    if (zvsd_ct_tnode_t *n = find_node(t, &tuple, bucket)) {
        ZV_DEBUG("find hash\n");
        refresh(t, rec_of(n));
        return true;
    }
    ZV_DEBUG("not find hash!\n");
    return create(t, &tuple, bucket, 0) != nullptr;
}

bool zvsd_ct_forward_check(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len, uint32_t tag) {
    zvsd_pkt_info_t info;
    if (!t || !pkt || len < ZVSD_PKT_ROOM || !zvsd_pkt_parse(pkt + ZVSD_PKT_ROOM, len - ZVSD_PKT_ROOM, &info))
        return false;
    if (info.proto == ZVSD_IPPROTO_ICMP) return true;
    if (tag == ZVSD_WIN_CLIENT_TAG) {
        ZV_DEBUG("drop pkg for this is from win client!\n");
        return false;
    }
    if (info.proto == ZVSD_IPPROTO_TCP) {
        // A segment too short to carry its flags cannot be judged: drop it.
        if (!info.has_tcp_flags) return false;
        if ((info.tcp_flags & kTcpSyn) && !(info.tcp_flags & kTcpAck)) {
            ZV_DEBUG("drop pkg for this is tcp syn!\n");
            return false;
        }
        return true;
    }
    zvsd_ct_tuple_t tuple;
    if (!zvsd_ct_tuple_of(pkt, len, &tuple)) {
        ZV_ERR("get tuple failed!\n");
        return false;
    }
    uint32_t bucket = zvsd_ct_bucket(t, &tuple);
    ZV_DEBUG("forward check hash:%u\n", bucket);
    zvsd_ct_tnode_t *n = find_node(t, &tuple, bucket);
    // Only an answer counts: a packet from a peer that matches an original tuple would
    // carry this client's own source address and is not an answer to anything.
    if (!n || n->tuple.dir != 1) return false;
    refresh(t, rec_of(n));
    return true;
}

// O(expired): each class list is sorted by expiry, so the tick stops at the first record
// of a class that is still alive.
void zvsd_ct_tick(zvsd_ct_table_t *t) {
    if (!t) return;
    t->clock++;
    for (zvsd_ct_rec_t &head : t->expiry)
        while (head.lnext != &head && head.lnext->expires <= t->clock) rec_unlink(t, head.lnext);
}

void zvsd_ct_clear(zvsd_ct_table_t *t) {
    if (!t) return;
    for (zvsd_ct_rec_t &head : t->expiry)
        while (head.lnext != &head) rec_unlink(t, head.lnext);
}

// ---------------------------------------------------------------------------------------
// The client's table

namespace {
zvsd_ct_table_t *g_table;
}

namespace {
// Router edition: every well-formed IPv4 packet passes in both directions; the kernel's
// own forwarding and filtering decide what reaches the LAN.
[[maybe_unused]] bool zvsd_router_accepts(const uint8_t *pkt, size_t len) {
    zvsd_pkt_info_t info;
    return pkt && len >= ZVSD_PKT_ROOM && zvsd_pkt_parse(pkt + ZVSD_PKT_ROOM, len - ZVSD_PKT_ROOM, &info);
}
}  // namespace

void zvsd_clt_conn_init(void) {
    if (g_table) return;
    // The salt only spreads the buckets; the C generator seeded with the time suffices.
    srand(unsigned(time(nullptr)));
    g_table = zvsd_ct_create(uint32_t(rand()), ZVSD_CT_MAX);
}

void zvsd_clt_conn_free(void) {
    zvsd_ct_destroy(g_table);
    g_table = nullptr;
}

void zvsd_clt_conn_clear(void) {
    zvsd_ct_clear(g_table);
}

void zvsd_clt_conn_tick(void) {
    zvsd_ct_tick(g_table);
}

bool zvsd_clt_send_check(const uint8_t *pkt, size_t len) {
    // A router edition forwards for its LAN and tracks nothing.
    if (zvsd_router_edition) return zvsd_router_accepts(pkt, len);
    if (!g_table) zvsd_clt_conn_init();
    return zvsd_ct_send_check(g_table, pkt, len);
}

bool zvsd_clt_forward_check(const uint8_t *pkt, size_t len, uint32_t tag) {
    if (zvsd_router_edition) return zvsd_router_accepts(pkt, len);
    if (!g_table) zvsd_clt_conn_init();
    return zvsd_ct_forward_check(g_table, pkt, len, tag);
}

zvsd_ct_table_t *zvsd_clt_conn_table(void) {
    return g_table;
}
