// Route caches: digests against an independent MD5, block layout, comparison and
// refresh, search, and the peer route installation into an address set and a
// recording route sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/zv_ipset.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_sdwan_config.h"
#include "share/zv_sdwan_rtable.h"

namespace {

// Parses dotted text into the network-order value that inet_pton leaves in s_addr; a bad string
// fails the current test but still returns the zeroed address.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Turns a network-order address back into dotted text for messages and the sink's operation
// strings.
std::string ip_text(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    in_addr x{a};
    inet_ntop(AF_INET, &x, buf, sizeof(buf));
    return buf;
}

// Reference digest: OpenSSL's MD5 over the 5-byte wire form of each entry.
std::vector<uint8_t> ref_md5(const std::vector<std::pair<uint32_t, uint8_t>> &entries) {
    std::vector<uint8_t> bytes;
    for (auto [net, prefix] : entries) {
        const auto *p = reinterpret_cast<const uint8_t *>(&net);
        bytes.insert(bytes.end(), p, p + 4);
        bytes.push_back(prefix);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
    return {out, out + len};
}

// Copies the cache's 16-byte digest so it can be compared with ref_md5 as a vector.
std::vector<uint8_t> digest(const zvsd_rtable_t *c) {
    return {c->md5, c->md5 + 16};
}

// Frees the held cache with zvsd_rtable_free when the test scope ends, so ASSERT early returns do
// not leak it.
struct CachePtr {
    zvsd_rtable_t *c;
    explicit CachePtr(zvsd_rtable_t *x) : c(x) {}
    ~CachePtr() { zvsd_rtable_free(c); }
};

// The own address is always stored first as a /32, extended subnets follow masked to their prefix,
// and mapped networks come last; the digest must match MD5 over exactly that stored order.
TEST(RtableTest, OwnCacheLayoutAndDigest) {
    struct Case {
        const char *own;
        std::vector<zvsd_rt_subnet_t> ext, map;
        std::vector<std::pair<uint32_t, uint8_t>> want;  // stored entries in order
    };
    std::vector<Case> cases = {
        // 1 only the own address
        {"10.0.0.5", {}, {}, {{ip("10.0.0.5"), 32}}},
        // 2 extended subnets are stored masked, then the mapped networks
        {"10.0.0.5",
         {{ip("192.168.1.77"), 24}, {ip("172.16.0.0"), 12}},
         {{ip("10.99.3.0"), 24}},
         {{ip("10.0.0.5"), 32}, {ip("192.168.1.0"), 24}, {ip("172.16.0.0"), 12}, {ip("10.99.3.0"), 24}}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        CachePtr c(zvsd_rtable_build_own(ip(k.own), k.ext.data(), k.ext.size(), k.map.data(), k.map.size(),
                                         ZVSD_RT_TAG_CLIENT));
        ASSERT_NE(c.c, nullptr);
        EXPECT_EQ(c.c->count, k.want.size()) << "case " << i + 1;
        // Fewer than 201 entries fit in one block (see BlockCountsAndCapacity), so both cases use
        // a single block.
        EXPECT_EQ(c.c->nblocks, 1) << "case " << i + 1;
        // A locally built cache keeps its block bit set; bit 0 for block 0 gives mask 1.
        EXPECT_EQ(c.c->mask, 1u) << "case " << i + 1;
        EXPECT_EQ(c.c->tag, ZVSD_RT_TAG_CLIENT);
        EXPECT_EQ(digest(c.c), ref_md5(k.want)) << "case " << i + 1;
        for (size_t j = 0; j < k.want.size(); j++) {
            EXPECT_EQ(c.c->blocks[0][j].net, k.want[j].first) << "case " << i + 1 << " entry " << j;
            EXPECT_EQ(c.c->blocks[0][j].prefix, k.want[j].second) << "case " << i + 1 << " entry " << j;
        }
        // The slot right after the last entry reads network 0, which marks where the used part of
        // the block ends.
        EXPECT_EQ(c.c->blocks[0][k.want.size()].net, 0u);  // end of the used part
    }
}

// Building from a client record must give the same entries and digest as building from its
// address, extended subnets and netmap passed as plain lists.
TEST(RtableTest, ClientRecordGivesTheSameCacheAsItsLists) {
    zvsd_clt_t *clt = zvsd_clt_new();
    // The record's /24 prefix is not carried over: the own address is still announced as a /32.
    clt->sdwan.address = {ip("10.0.0.5"), 24};
    zv_subnet_append(&clt->subnet_extend, zv_subnet_new(ip("192.168.1.77"), 24));
    zv_subnet_append(&clt->subnet_extend, zv_subnet_new(ip("172.16.0.0"), 12));
    auto *m = static_cast<zv_netmap_t *>(calloc(1, sizeof(zv_netmap_t)));
    *m = {ip("10.50.0.0"), ip("10.99.3.0"), 24, m, nullptr};
    clt->netmap = m;

    zvsd_rt_subnet_t ext[] = {{ip("192.168.1.0"), 24}, {ip("172.16.0.0"), 12}};
    zvsd_rt_subnet_t map[] = {{ip("10.99.3.0"), 24}};
    CachePtr want(zvsd_rtable_build_own(ip("10.0.0.5"), ext, 2, map, 1, ZVSD_RT_TAG_CLIENT));
    CachePtr got(zvsd_rtable_build_clt(clt, ZVSD_RT_TAG_CLIENT));
    ASSERT_NE(got.c, nullptr);
    // Four entries: the own /32, two extended subnets and one mapped network.
    EXPECT_EQ(got.c->count, 4);
    EXPECT_TRUE(zvsd_rtable_equal(got.c, want.c));

    // Without an address and lists there is nothing to announce.
    zvsd_clt_record_free(clt);
    // A fresh record has neither address nor lists, so building yields null instead of an empty
    // cache.
    clt = zvsd_clt_new();
    EXPECT_EQ(zvsd_rtable_build_clt(clt, ZVSD_RT_TAG_CLIENT), nullptr);
    zvsd_clt_record_free(clt);
}

zvsd_rtable_t *build_n(uint32_t n, uint32_t salt = 0) {
    zvsd_rt_builder_t b;
    zvsd_rt_build_begin(&b);
    for (uint32_t i = 0; i < n; i++) zvsd_rt_build_add(&b, htonl(0x0B000000u + ((i + salt) << 8)), 24);
    return zvsd_rt_build_finish(&b, ZVSD_RT_TAG_CLIENT);
}

// Host messages (event code 4) seen while it is installed.
std::vector<std::string> g_host;
// Keeps only ZVSD_EV_MESSAGE texts and ignores null text, so other events never reach g_host.
void record_host(unsigned code, const char *text) {
    if (code == ZVSD_EV_MESSAGE && text) g_host.emplace_back(text);
}

// At level 0 the build itself emits the digest line and one line per entry; the later dump at
// level 1 adds nothing, so exactly three lines are expected.
TEST(RtableTest, DumpListsDigestAndEntriesAtDebugOnly) {
    zvsd_rt_subnet_t ext[] = {{ip("192.168.1.0"), 24}};
    g_host.clear();
    zvsd_core.event_cb = record_host;
    int saved = zv_report_level;
    zv_report_level = 0;
    CachePtr c(zvsd_rtable_build_own(ip("10.0.0.5"), ext, 1, nullptr, 0, ZVSD_RT_TAG_CLIENT));
    zv_report_level = 1;
    zvsd_rtable_dump(c.c);  // DEBUG is filtered out: nothing more
    zv_report_level = saved;
    // The hook is removed before the ASSERT, so an early return on failure does not leave it
    // pointing at this test's recorder.
    zvsd_core.event_cb = nullptr;
    ASSERT_EQ(g_host.size(), 3u);
    std::string md5hex;
    // The expected digest line uses lowercase two-digit hex for each of the 16 bytes.
    for (uint8_t b : ref_md5({{ip("10.0.0.5"), 32}, {ip("192.168.1.0"), 24}})) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", b);
        md5hex += h;
    }
    EXPECT_EQ(g_host[0], "DEBUG route cache md5: " + md5hex + "\n");
    EXPECT_EQ(g_host[1], "DEBUG route cache subnet [0][0]: 10.0.0.5/32\n");
    EXPECT_EQ(g_host[2], "DEBUG route cache subnet [0][1]: 192.168.1.0/24\n");
}

// A block holds 200 entries and there are at most 64 blocks, so 201 entries need two blocks (mask
// 0x3) and the limit is 12,800.
TEST(RtableTest, BlockCountsAndCapacity) {
    int saved = zv_report_level;
    zv_report_level = 1;  // no listing of 12,800 entries
    struct {
        uint32_t n;
        uint16_t count, nblocks;
        uint64_t mask;
    } cases[] = {
        {200, 200, 1, 0x1},
        {201, 201, 2, 0x3},
        {12800, 12800, 64, ~uint64_t(0)},
        {12900, 12800, 64, ~uint64_t(0)},  // beyond 64 blocks: cut, digest of what is kept
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        CachePtr c(build_n(cases[i].n));
        ASSERT_NE(c.c, nullptr);
        EXPECT_EQ(c.c->count, cases[i].count) << "case " << i + 1;
        EXPECT_EQ(c.c->nblocks, cases[i].nblocks) << "case " << i + 1;
        EXPECT_EQ(c.c->mask, cases[i].mask) << "case " << i + 1;
    }
    CachePtr full(build_n(12800)), over(build_n(12900));
    // 12,900 entries are cut to their first 12,800, which are the same networks as the full build,
    // so both digests are equal.
    EXPECT_TRUE(zvsd_rtable_equal(full.c, over.c));

    zvsd_rt_builder_t b;
    zvsd_rt_build_begin(&b);
    // An empty builder yields null, not a cache with zero entries.
    EXPECT_EQ(zvsd_rt_build_finish(&b, ZVSD_RT_TAG_CLIENT), nullptr);  // nothing to announce
    zv_report_level = saved;
}

// Refresh returns true only when the slot changes; an equal new cache leaves the old object in
// place.
TEST(RtableTest, ComparisonAndRefresh) {
    zvsd_rt_subnet_t ab[] = {{ip("192.168.1.0"), 24}, {ip("192.168.2.0"), 24}};
    zvsd_rt_subnet_t ba[] = {{ip("192.168.2.0"), 24}, {ip("192.168.1.0"), 24}};
    zvsd_rtable_t *slot = zvsd_rtable_build_own(ip("10.0.0.5"), ab, 2, nullptr, 0, ZVSD_RT_TAG_CLIENT);
    zvsd_rtable_t *kept = slot;

    // Same configuration again: the old object stays.
    EXPECT_FALSE(zvsd_rtable_refresh(
        &slot, zvsd_rtable_build_own(ip("10.0.0.5"), ab, 2, nullptr, 0, ZVSD_RT_TAG_CLIENT)));
    EXPECT_EQ(slot, kept);
    // Order is part of the digest.
    zvsd_rtable_t *reordered = zvsd_rtable_build_own(ip("10.0.0.5"), ba, 2, nullptr, 0, ZVSD_RT_TAG_CLIENT);
    // Same networks in another order give another digest, so the two caches compare unequal.
    EXPECT_FALSE(zvsd_rtable_equal(slot, reordered));
    EXPECT_TRUE(zvsd_rtable_refresh(&slot, reordered));
    EXPECT_EQ(slot, reordered);
    // Going to nothing releases the cache.
    EXPECT_TRUE(zvsd_rtable_refresh(&slot, nullptr));
    EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(zvsd_rtable_refresh(&slot, nullptr));
    EXPECT_TRUE(zvsd_rtable_equal(nullptr, nullptr));
}

// Lookups answer only for a complete cache (mask 0) and match both the own /32 and the extended
// /24.
TEST(RtableTest, ContainsOnlyOnCompleteCaches) {
    zvsd_rt_subnet_t ext[] = {{ip("192.168.1.0"), 24}};
    CachePtr c(zvsd_rtable_build_own(ip("10.0.0.5"), ext, 1, nullptr, 0, ZVSD_RT_TAG_CLIENT));
    struct {
        const char *addr;
        bool want;
    } cases[] = {{"10.0.0.5", true}, {"10.0.0.6", false}, {"192.168.1.200", true}, {"192.168.2.1", false}};
    // A locally built cache keeps its block bits until it was sent; completeness is mask 0.
    c.c->mask = 0;
    for (auto &k : cases) EXPECT_EQ(zvsd_rtable_contains(c.c, ip(k.addr)), k.want) << k.addr;
    c.c->mask = 1;  // a block still missing
    // With one block bit still set even the own address is reported as not contained.
    EXPECT_FALSE(zvsd_rtable_contains(c.c, ip("10.0.0.5")));
    EXPECT_FALSE(zvsd_rtable_contains(nullptr, ip("10.0.0.5")));
}

// Flatten copies whole blocks: 250 entries use two blocks, so 400 slots come back, and slots from
// index 250 on hold network 0; the caller frees the result with free().
TEST(RtableTest, FlattenCopiesEveryBlock) {
    CachePtr c(build_n(250));
    size_t n = 0;
    zvsd_rt_entry_t *flat = zvsd_rtable_flatten(c.c, &n);
    ASSERT_EQ(n, 400u);
    EXPECT_EQ(flat[0].net, htonl(0x0B000000u));
    EXPECT_EQ(flat[249].net, htonl(0x0B000000u + (249u << 8)));
    EXPECT_EQ(flat[250].net, 0u);
    free(flat);
}

// --- peer routes --------------------------------------------------------------------

struct Sink {
    // Route sink operations recorded as text in call order, so tests can compare whole sequences.
    std::vector<std::string> ops;
};

// Records an added route as "add dst/prefix via gateway metric m" and returns 0.
int sink_add(void *u, const zv_route_t *r) {
    static_cast<Sink *>(u)->ops.push_back("add " + ip_text(r->dst) + "/" + std::to_string(r->prefix) +
                                          " via " + ip_text(r->gateway) + " metric " +
                                          std::to_string(r->metric));
    return 0;
}
// Records a deleted route with destination and prefix only.
int sink_del(void *u, const zv_route_t *r) {
    static_cast<Sink *>(u)->ops.push_back("del " + ip_text(r->dst) + "/" + std::to_string(r->prefix));
    return 0;
}

class PeerRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        set = zv_ipset_create(2048, nullptr, nullptr);
        ctx = {set, ip("10.0.0.5"), 24, sink_add, sink_del, &sink};
    }
    void TearDown() override { zv_ipset_destroy(set); }

    // Builds a tag-0 cache from literal entries; the test's addresses are already network
    // addresses.
    zvsd_rtable_t *cache(std::initializer_list<std::pair<const char *, uint8_t>> entries) {
        zvsd_rt_builder_t b;
        zvsd_rt_build_begin(&b);
        for (auto [a, p] : entries) zvsd_rt_build_add(&b, ip(a), p);
        return zvsd_rt_build_finish(&b, 0);
    }
    // Reports which set entry covers addr and whether it belongs to this peer, or "none" when
    // nothing covers it.
    std::string owner(const char *addr) {
        const zv_ipset_entry_t *e = zv_ipset_find(set, ip(addr));
        if (!e) return "none";
        return ip_text(e->net) + "/" + std::to_string(e->prefix) +
               (e->value == &peer_rec ? " peer" : " other");
    }

    zv_ipset_t *set = nullptr;
    Sink sink;
    zvsd_rt_ctx_t ctx{};
    int peer_rec = 0;
    // The peer's record pointer is what owner() compares set values with; 5001 is the index used
    // as the route metric.
    zvsd_rt_peer_t peer{&peer_rec, false, 5001};
};

TEST_F(PeerRoutes, InstallAndRemove) {
    CachePtr c(cache({{"10.0.0.0", 24}, {"192.168.1.0", 24}, {"10.0.0.9", 32}}));
    zvsd_rtable_install(&ctx, &peer, c.c, true);
    // Inside the own network: address set only. Outside: also a system route via the
    // first host of the virtual network, metric = peer index.
    EXPECT_EQ(sink.ops, std::vector<std::string>{"add 192.168.1.0/24 via 10.0.0.1 metric 5001"});
    EXPECT_EQ(owner("10.0.0.9"), "10.0.0.9/32 peer");
    EXPECT_EQ(owner("10.0.0.200"), "10.0.0.0/24 peer");
    EXPECT_EQ(owner("192.168.1.7"), "192.168.1.0/24 peer");

    sink.ops.clear();
    // Removing takes the peer's entries out of the set and deletes only the one system route that
    // was added.
    zvsd_rtable_install(&ctx, &peer, c.c, false);
    EXPECT_EQ(sink.ops, std::vector<std::string>{"del 192.168.1.0/24"});
    EXPECT_EQ(owner("10.0.0.9"), "none");
    EXPECT_EQ(owner("192.168.1.7"), "none");

    sink.ops.clear();
    // A null cache changes nothing.
    zvsd_rtable_install(&ctx, &peer, nullptr, true);
    EXPECT_TRUE(sink.ops.empty());
}

// A hot-model peer gets no system routes; only the first entry inside the own network enters the
// set, later inside entries and outside ones stay out.
TEST_F(PeerRoutes, HotModelPeerTakesFirstInsideEntryPerBlock) {
    peer.hot_model = true;
    CachePtr c(cache({{"192.168.1.0", 24}, {"10.0.0.7", 32}, {"10.0.0.8", 32}}));
    zvsd_rtable_install(&ctx, &peer, c.c, true);
    EXPECT_TRUE(sink.ops.empty());
    EXPECT_EQ(owner("10.0.0.7"), "10.0.0.7/32 peer");
    EXPECT_EQ(owner("10.0.0.8"), "none");
    EXPECT_EQ(owner("192.168.1.1"), "none");
}

// Update withdraws entries only in the old cache, leaves shared ones alone and adds entries only
// in the new one.
TEST_F(PeerRoutes, UpdateWithdrawsKeepsAndAdds) {
    CachePtr ab(cache({{"192.168.1.0", 24}, {"192.168.2.0", 24}}));
    CachePtr bc(cache({{"192.168.2.0", 24}, {"192.168.3.0", 24}}));
    zvsd_rtable_update(&ctx, &peer, nullptr, ab.c);  // no old cache: plain install
    EXPECT_EQ(sink.ops, (std::vector<std::string>{"add 192.168.1.0/24 via 10.0.0.1 metric 5001",
                                                  "add 192.168.2.0/24 via 10.0.0.1 metric 5001"}));
    const zv_ipset_entry_t *b_entry = zv_ipset_find(set, ip("192.168.2.1"));

    sink.ops.clear();
    zvsd_rtable_update(&ctx, &peer, ab.c, bc.c);
    EXPECT_EQ(sink.ops, (std::vector<std::string>{"del 192.168.1.0/24",
                                                  "add 192.168.3.0/24 via 10.0.0.1 metric 5001"}));
    EXPECT_EQ(owner("192.168.1.1"), "none");
    // The shared entry is the same object as before, so it was neither removed nor inserted again.
    EXPECT_EQ(zv_ipset_find(set, ip("192.168.2.1")), b_entry);  // B untouched
    EXPECT_EQ(owner("192.168.3.1"), "192.168.3.0/24 peer");

    sink.ops.clear();
    // The test expects no sink operations when the new cache is null.
    zvsd_rtable_update(&ctx, &peer, bc.c, nullptr);
    EXPECT_TRUE(sink.ops.empty());
}

TEST_F(PeerRoutes, UpdateToLargerCacheDeletesNothing) {
    // The old cache has more unused positions (network 0) than the new one; they never
    // entered anything and must not turn into deletions of a 0.0.0.0/0 route.
    CachePtr few(build_n(10));
    CachePtr many(build_n(150));
    zvsd_rtable_update(&ctx, &peer, nullptr, few.c);
    sink.ops.clear();
    zvsd_rtable_update(&ctx, &peer, few.c, many.c);
    ASSERT_EQ(sink.ops.size(), 140u);
    for (const auto &op : sink.ops) EXPECT_EQ(op.rfind("add 11.", 0), 0u) << op;
}

}  // namespace
