// Divert lookup structures: domain set (covering, character match with label dropping),
// DNS cache (covering, learning, expiry and purge), learned set, range splitting and the
// address-list parser.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "zv_divert_lists.h"
#include "zv_divert_test_util.h"

using zvdt::ip;

namespace {

std::string rname(const zv_dv_rname_t &n) {
    return std::string(n.r, n.len);
}

std::vector<std::string> domains_of(const zv_dv_domains_t &d) {
    std::vector<std::string> out;
    for (int i = 0; i < d.count; i++) {
        std::string r = rname(d.items[i]);
        out.emplace_back(r.rbegin(), r.rend());
    }
    return out;
}

struct Domains {
    zv_dv_domains_t d{};
    ~Domains() { zv_dv_domains_free(&d); }
    int add(const std::string &s) { return zv_dv_domains_add(&d, s.data(), s.size()); }
    bool match(const std::string &s) const { return zv_dv_domains_match(&d, s.data(), s.size()); }
};

TEST(DivertDomainSet, InsertKeepsSortedAndSkipsCovered) {
    Domains s;
    EXPECT_EQ(s.add("example.com"), 1);
    EXPECT_EQ(s.add("www.example.com"), 0);  // covered: stored reversed name is its prefix
    EXPECT_EQ(s.add("example.com"), 0);      // equal
    EXPECT_EQ(s.add("xample.com"), 1);       // a shorter name is not covered by a longer one
    EXPECT_EQ(s.add("zzz.org"), 1);
    EXPECT_EQ(s.add("a.net"), 1);
    EXPECT_EQ(s.add("foo.xample.com"), 0);  // covered on characters by "xample.com"
    EXPECT_EQ(s.add(""), -1);
    EXPECT_EQ(s.add(std::string(256, 'a')), -1);
    // Sorted by the reversed form ("gro.zzz" < "moc.elpmax" < "moc.elpmaxe" < "ten.a").
    EXPECT_EQ(domains_of(s.d), (std::vector<std::string>{"zzz.org", "xample.com", "example.com", "a.net"}));
}

TEST(DivertDomainSet, MatchTable) {
    Domains s;
    for (const char *n : {"example.com", "B.Org", "deep.a.b.c.net", "cn"}) ASSERT_EQ(s.add(n), 1) << n;
    struct Case {
        const char *name;
        bool match;
    } cases[] = {
        {".example.com", true},      // query names carry a leading '.'
        {".www.example.com", true},  // one label below
        {".a.b.c.www.example.com", true},
        {".myexample.com", true},  // the match is on characters, not labels
        {".example.co", false},
        {".com", false},
        {".b.org", true},
        {".WWW.Example.COM", true},  // without regard to case, on both sides
        {".x.deep.a.b.c.net", true},
        {".a.b.c.net", false},  // above the stored name
        {".www.site.cn", true},
        {"cn", false},  // no dot: never matches
        {"example.com", true},
        {".", false},
    };
    for (const auto &c : cases) EXPECT_EQ(s.match(c.name), c.match) << c.name;
}

TEST(DivertDomainSet, LabelDroppingFindsCoverMissedByHalving) {
    // "example.com" was added after longer names below it, so it is kept beside them; the
    // halving search for a sibling name lands on the longer ones first and only the
    // shortened name finds it.
    Domains s;
    for (const char *n : {"a.example.com", "b.example.com", "c.example.com", "example.com"})
        ASSERT_EQ(s.add(n), 1) << n;
    EXPECT_TRUE(s.match(".zz.example.com"));
    EXPECT_TRUE(s.match(".b.example.com"));
    Domains empty;
    EXPECT_FALSE(empty.match(".example.com"));
}

TEST(DivertDomainSet, LoadTakesItemsFollowedByComma) {
    Domains s;
    const std::string list = "example.com,,b.org,tail.net";
    EXPECT_EQ(zv_dv_domains_load(&s.d, list.data(), list.size()), 2);
    EXPECT_TRUE(s.match(".x.b.org"));
    EXPECT_FALSE(s.match(".x.tail.net"));  // not followed by ','
}

TEST(DivertLearnedSet, SortedMultisetGrowsBeyondItsRoom) {
    zv_dv_learned_t s;
    ASSERT_EQ(zv_dv_learned_init(&s), 0);
    ASSERT_EQ(zv_dv_learned_reserve(&s, 4), 0);
    for (uint32_t i = 0; i < 3000; i++)
        ASSERT_EQ(zv_dv_learned_insert(&s, htonl(0x0A000000u + (i * 7919u) % 3000u)), 0);
    EXPECT_EQ(zv_dv_learned_count(&s), 3000);
    for (int i = 1; i < s.count; i++) ASSERT_LE(s.addrs[i - 1], s.addrs[i]);
    EXPECT_TRUE(zv_dv_learned_has(&s, htonl(0x0A000000u + 2999)));
    EXPECT_FALSE(zv_dv_learned_has(&s, htonl(0x0A000000u + 3000)));

    // Duplicates: each remove takes one occurrence.
    uint32_t a = ip("1.2.3.4");
    zv_dv_learned_insert(&s, a);
    zv_dv_learned_insert(&s, a);
    zv_dv_learned_remove(&s, a);
    EXPECT_TRUE(zv_dv_learned_has(&s, a));
    zv_dv_learned_remove(&s, a);
    EXPECT_FALSE(zv_dv_learned_has(&s, a));
    zv_dv_learned_remove(&s, a);  // absent: no change
    EXPECT_EQ(zv_dv_learned_count(&s), 3000);
    zv_dv_learned_clear(&s);
    EXPECT_EQ(zv_dv_learned_count(&s), 0);
    zv_dv_learned_destroy(&s);
}

class DivertCache : public ::testing::Test {
protected:
    zv_dv_cache_t c;
    zv_dv_learned_t l;
    void SetUp() override {
        ASSERT_EQ(zv_dv_cache_init(&c), 0);
        ASSERT_EQ(zv_dv_learned_init(&l), 0);
    }
    void TearDown() override {
        zv_dv_cache_destroy(&c);
        zv_dv_learned_destroy(&l);
    }
    int note(const std::string &n, uint64_t now) {
        return zv_dv_cache_note_query(&c, &l, n.data(), n.size(), now);
    }
    int learn(const std::string &n, std::vector<const char *> addrs, uint32_t ttl, uint64_t now) {
        zv_dv_answer_t a{};
        snprintf(a.name, sizeof(a.name), "%s", n.c_str());
        a.name_len = static_cast<int>(n.size());
        for (const char *x : addrs) a.addrs[a.count++] = ip(x);
        a.max_ttl = ttl;
        int e = 0, k = 0;
        return zv_dv_cache_learn(&c, &l, &a, now, &e, &k);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int i = 0; i < c.count; i++) {
            std::string r = rname(c.items[i].name);
            out.emplace_back(r.rbegin(), r.rend());
        }
        return out;
    }
};

TEST_F(DivertCache, InsertCoverAndOrder) {
    EXPECT_EQ(note(".example.com", 1), 1);
    EXPECT_EQ(note(".www.example.com", 1), 0);  // covered on a label edge
    EXPECT_EQ(note(".example.com", 1), 0);
    EXPECT_EQ(note(".myexample.com", 1), 1);  // not covered: the leading '.' aligns labels
    EXPECT_EQ(note(".b.org", 1), 1);
    EXPECT_EQ(note("no-dot.com", 1), -1);  // names must carry the leading '.'
    EXPECT_EQ(names(), (std::vector<std::string>{".b.org", ".example.com", ".myexample.com"}));
}

TEST_F(DivertCache, LearningFillsLearnedSetAndSetsExpiry) {
    ASSERT_EQ(note(".example.com", 1000), 1);
    EXPECT_EQ(learn(".other.org", {"1.1.1.1"}, 60, 20000), 0);  // no entry covers it
    // An answer for a name below the entry is learned by that entry.
    EXPECT_EQ(learn(".www.example.com", {"1.2.3.4", "5.6.7.8"}, 300, 20000), 1);
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("1.2.3.4")));
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("5.6.7.8")));
    EXPECT_EQ(c.items[0].count, 2);
    EXPECT_EQ(c.items[0].last_ms, 20000u);
    EXPECT_EQ(c.items[0].expiry_ms, 20000u + 300u * 1000u + 60000u);

    // Within 5 s of the last learning nothing changes.
    EXPECT_EQ(learn(".example.com", {"9.9.9.9"}, 10, 24999), 0);
    EXPECT_FALSE(zv_dv_learned_has(&l, ip("9.9.9.9")));
    // Later the entry takes the new addresses and the old ones leave the learned set.
    EXPECT_EQ(learn(".example.com", {"9.9.9.9", "5.6.7.8"}, 10, 25000), 1);
    EXPECT_FALSE(zv_dv_learned_has(&l, ip("1.2.3.4")));
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("5.6.7.8")));
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("9.9.9.9")));
    EXPECT_EQ(zv_dv_learned_count(&l), 2);
    EXPECT_EQ(c.items[0].expiry_ms, 25000u + 10u * 1000u + 60000u);
}

TEST_F(DivertCache, LargeTtlDoesNotWrapExpiry) {
    ASSERT_EQ(note(".example.com", 1), 1);
    ASSERT_EQ(learn(".example.com", {"1.2.3.4"}, 0x7FFFFFFF, 10000), 1);
    EXPECT_EQ(c.items[0].expiry_ms, 10000u + 0x7FFFFFFFull * 1000u + 60000u);
}

TEST_F(DivertCache, PurgesOneExpiredEntryFromTwentyOn) {
    // 19 entries, the first two in sorted order expired after learning.
    for (int i = 0; i < 19; i++) ASSERT_EQ(note(".n" + std::to_string(100 + i) + ".com", 1), 1);
    ASSERT_EQ(learn(".n100.com", {"10.0.0.1"}, 0, 10000), 1);  // expires at 70000
    ASSERT_EQ(learn(".n101.com", {"10.0.0.2"}, 0, 10000), 1);
    ASSERT_EQ(learn(".n102.com", {"10.0.0.3"}, 3600, 10000), 1);

    // Below 20 entries nothing is purged, expired or not.
    ASSERT_EQ(note(".x1.org", 100000), 1);
    EXPECT_EQ(c.count, 20);
    // From 20 on, each query purges the first expired entry in sorted order.
    ASSERT_EQ(note(".x2.org", 100000), 1);
    EXPECT_EQ(c.count, 20);
    EXPECT_FALSE(zv_dv_learned_has(&l, ip("10.0.0.1")));
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("10.0.0.2")));
    ASSERT_EQ(note(".x3.org", 100000), 1);
    EXPECT_FALSE(zv_dv_learned_has(&l, ip("10.0.0.2")));
    // Entries never answered (no expiry) and not yet expired ones stay.
    ASSERT_EQ(note(".x4.org", 100000), 1);
    EXPECT_EQ(c.count, 21);
    EXPECT_TRUE(zv_dv_learned_has(&l, ip("10.0.0.3")));
    auto n = names();
    EXPECT_EQ(std::count(n.begin(), n.end(), ".n100.com"), 0);
    EXPECT_EQ(std::count(n.begin(), n.end(), ".n102.com"), 1);
}

TEST_F(DivertCache, BoundedWhenNothingExpires) {
    for (int i = 0; i < ZV_DV_CACHE_MAX; i++) ASSERT_EQ(note(".h" + std::to_string(i) + ".net", 1), 1);
    EXPECT_EQ(note(".one-more.net", 2), 0);
    EXPECT_EQ(c.count, ZV_DV_CACHE_MAX);
}

struct Block {
    const char *addr;
    int prefix;
};

std::vector<std::string> blocks_text(const zv_dv_block_t *b, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        char buf[INET_ADDRSTRLEN];
        in_addr a{b[i].addr};
        inet_ntop(AF_INET, &a, buf, sizeof(buf));
        out.push_back(std::string(buf) + "/" + std::to_string(b[i].prefix));
    }
    return out;
}

TEST(DivertAddrList, RangeSplitTable) {
    struct Case {
        const char *first, *last;
        std::vector<std::string> want;
    } cases[] = {
        {"10.0.0.0", "10.0.0.255", {"10.0.0.0/24"}},
        {"10.0.0.1", "10.0.0.1", {"10.0.0.1/32"}},
        {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
        {"192.168.1.100",
         "192.168.2.3",
         {"192.168.1.100/30", "192.168.1.104/29", "192.168.1.112/28", "192.168.1.128/25", "192.168.2.0/30"}},
        {"0.0.0.0", "255.255.255.255", {"0.0.0.0/1", "128.0.0.0/1"}},
        {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
        {"1.0.0.0", "0.255.255.255", {}},
    };
    for (const auto &c : cases) {
        uint32_t f = ntohl(ip(c.first)), l = ntohl(ip(c.last));
        int n = zv_dv_range_split(f, l, nullptr, 0);
        std::vector<zv_dv_block_t> b(static_cast<size_t>(n) + 1);
        ASSERT_EQ(zv_dv_range_split(f, l, b.data(), n), n);
        EXPECT_EQ(blocks_text(b.data(), n), c.want) << c.first << "-" << c.last;
    }
}

TEST(DivertAddrList, RangeSplitCoversExactly) {
    // Every split covers its range exactly with aligned blocks in ascending order.
    uint32_t seed = 12345;
    for (int round = 0; round < 500; round++) {
        seed = seed * 1103515245u + 12345u;
        uint32_t f = seed;
        seed = seed * 1103515245u + 12345u;
        uint32_t l = f + (seed % 100000u);
        if (l < f) l = 0xFFFFFFFFu;
        int n = zv_dv_range_split(f, l, nullptr, 0);
        std::vector<zv_dv_block_t> b(static_cast<size_t>(n));
        zv_dv_range_split(f, l, b.data(), n);
        uint64_t at = f;
        for (const auto &x : b) {
            uint32_t net = ntohl(x.addr);
            uint64_t size = 1ull << (32 - x.prefix);
            ASSERT_EQ(net, at);
            ASSERT_EQ(net % size, 0u);
            at += size;
        }
        ASSERT_EQ(at, static_cast<uint64_t>(l) + 1);
    }
}

TEST(DivertAddrList, ParseLinesOfEveryForm) {
    const std::string text =
        "# comment\r\n"
        "1.0.1.0/24\r\n"
        "10.0.0.1-10.0.0.6\n"
        "\n"
        "  8.8.8.8  \r"
        "172.16.5.9/12\n"
        "bad line\n"
        "1.2.3.4/33\n"
        "9.9.9.9-1.1.1.1\n"
        "2.2.2.2/x\n"
        "0.0.0.0/0\n"
        "3.3.3.3";  // last line without an end
    int bad = -1;
    int n = zv_dv_parse_addrs(text.data(), text.size(), nullptr, 0, &bad);
    EXPECT_EQ(bad, 4);
    std::vector<zv_dv_block_t> b(static_cast<size_t>(n));
    ASSERT_EQ(zv_dv_parse_addrs(text.data(), text.size(), b.data(), n, nullptr), n);
    EXPECT_EQ(
        blocks_text(b.data(), n),
        (std::vector<std::string>{"1.0.1.0/24", "10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32",
                                  "8.8.8.8/32", "172.16.0.0/12", "0.0.0.0/1", "128.0.0.0/1", "3.3.3.3/32"}));
    // A smaller array gets the first blocks and the count stays the list's.
    std::vector<zv_dv_block_t> few(3);
    EXPECT_EQ(zv_dv_parse_addrs(text.data(), text.size(), few.data(), 3, nullptr), n);
    EXPECT_EQ(blocks_text(few.data(), 3),
              (std::vector<std::string>{"1.0.1.0/24", "10.0.0.1/32", "10.0.0.2/31"}));
}

TEST(DivertAddrList, ShippedDirectListParses) {
    // The built-in list shipped with the divert: every line is a block.
    FILE *f = fopen(ZV_DIVERT_DIRECT_LIST, "rb");
    ASSERT_NE(f, nullptr) << ZV_DIVERT_DIRECT_LIST;
    std::string text(1 << 16, '\0');
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    int bad = -1;
    int n = zv_dv_parse_addrs(text.data(), text.size(), nullptr, 0, &bad);
    EXPECT_EQ(bad, 0);
    std::vector<zv_dv_block_t> b(static_cast<size_t>(n));
    zv_dv_parse_addrs(text.data(), text.size(), b.data(), n, nullptr);
    auto t = blocks_text(b.data(), n);
    for (const char *want :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
          "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4"})
        EXPECT_NE(std::find(t.begin(), t.end(), want), t.end()) << want;
}

}  // namespace
