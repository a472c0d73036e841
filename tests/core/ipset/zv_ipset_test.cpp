// Address set: longest-prefix lookup, removal, range cover, and a differential run
// against a linear reference on random data.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/zv_ipset.h"

namespace {

// Returns network byte order, and the test fails on unparsable text.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Prints an entry as net/prefix, with `net` read in network order, or "none" for null, so results
// compare as strings.
std::string cidr(const zv_ipset_entry_t *e) {
    if (!e) return "none";
    char buf[INET_ADDRSTRLEN];
    in_addr a{e->net};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return std::string(buf) + "/" + std::to_string(e->prefix);
}

// Bucket lists are intact: next/prev agree and the head's prev is the last entry.
::testing::AssertionResult buckets_intact(const zv_ipset_t *set) {
    // Each bucket is a list linked by `next` and ending in null, while `prev` runs backwards and
    // the head's `prev` is the tail. The walk checks every non-head `prev` against the entry
    // before it.
    for (uint32_t b = 0; b < set->nbuckets; b++) {
        const zv_ipset_entry_t *head = set->buckets[b], *last = nullptr;
        for (const zv_ipset_entry_t *e = head; e; e = e->next) {
            if (e != head && e->prev != last)
                return ::testing::AssertionFailure() << "bucket " << b << ": broken prev link";
            last = e;
        }
        if (head && head->prev != last)
            return ::testing::AssertionFailure()
                   << "bucket " << b << ": head does not point at the last entry";
    }
    return ::testing::AssertionSuccess();
}

// Destroys the set at scope exit, even when an `ASSERT` returns early.
struct SetPtr {
    zv_ipset_t *set;
    explicit SetPtr(zv_ipset_t *s) : set(s) {}
    ~SetPtr() { zv_ipset_destroy(set); }
};

TEST(IpsetTest, LongestPrefixTable) {
    SetPtr s(zv_ipset_create(1000, nullptr, nullptr));
    for (const char *c : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/32", "192.168.0.0/16",
                          "192.168.7.128/25", "128.0.0.0/1", "172.16.5.9/12"}) {
        std::string t(c);
        auto slash = t.find('/');
        ASSERT_NE(
            zv_ipset_add(s.set, ip(t.substr(0, slash).c_str()), std::stoul(t.substr(slash + 1)), nullptr),
            nullptr);
    }
    struct {
        const char *addr;
        const char *want;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3/32"},            // 1 exact host wins over every cover
        {"10.1.2.4", "10.1.2.0/24"},            // 2 next to the host
        {"10.1.3.1", "10.1.0.0/16"},            // 3
        {"10.2.0.1", "10.0.0.0/8"},             // 4
        {"11.0.0.1", "none"},                   // 5
        {"192.168.7.200", "192.168.7.128/25"},  // 6 upper half
        {"192.168.7.127", "192.168.0.0/16"},    // 7 lower half falls back
        {"200.1.1.1", "128.0.0.0/1"},           // 8 /1 covers the upper half of the space
        {"127.255.255.255", "none"},            // 9 ...and not the lower
        {"172.31.255.255", "172.16.0.0/12"},    // 10 stored masked
        {"172.32.0.0", "128.0.0.0/1"},          // 11
        {"0.0.0.0", "none"},                    // 12 address 0 is never found
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(cidr(zv_ipset_find(s.set, ip(cases[i].addr))), cases[i].want) << "case " << i + 1;
}

TEST(IpsetTest, PrefixBoundsAndBuckets) {
    SetPtr s(zv_ipset_create(128, nullptr, nullptr));
    // As these cases show, the bucket count is bounded: a hint of 128 gives 1000 buckets and
    // 5,000,000 gives 1,000,000.
    EXPECT_EQ(s.set->nbuckets, 1000u);
    EXPECT_EQ(zv_ipset_find(s.set, ip("1.2.3.4")), nullptr);  // empty set
    // Prefixes 0 and 33 are refused with null and leave the count and prefix bookkeeping at zero.
    EXPECT_EQ(zv_ipset_add(s.set, ip("1.2.3.4"), 0, nullptr), nullptr);
    EXPECT_EQ(zv_ipset_add(s.set, ip("1.2.3.4"), 33, nullptr), nullptr);
    EXPECT_EQ(s.set->count, 0u);
    EXPECT_EQ(s.set->min_prefix, 0);
    EXPECT_EQ(s.set->prefix_bits, 0u);
    ASSERT_NE(zv_ipset_add(s.set, ip("1.2.3.4"), 32, nullptr), nullptr);
    EXPECT_EQ(cidr(zv_ipset_find(s.set, ip("1.2.3.4"))), "1.2.3.4/32");
    EXPECT_EQ(zv_ipset_find(s.set, ip("1.2.3.5")), nullptr);
    // `prefix_bits` has one bit per prefix length present; /32 sets bit 31.
    EXPECT_EQ(s.set->prefix_bits, 1u << 31);

    SetPtr big(zv_ipset_create(5000000, nullptr, nullptr));
    EXPECT_EQ(big.set->nbuckets, 1000000u);
}

// Only its address is used, as a marker value.
int g_rejects_value;  // entries with this value are rejected by the check
// Returns nonzero, meaning reject, when the entry's value points at the marker.
int reject_marked(const zv_ipset_entry_t *e) {
    return e->value == &g_rejects_value;
}

TEST(IpsetTest, CheckFunctionFallsBackToShorterPrefix) {
    SetPtr s(zv_ipset_create(1000, nullptr, reject_marked));
    int keep = 0;
    zv_ipset_add(s.set, ip("10.0.0.0"), 8, &keep);
    zv_ipset_add(s.set, ip("10.1.0.0"), 16, &g_rejects_value);
    // The /16 is rejected by the check, so the lookup falls back to the /8.
    const zv_ipset_entry_t *e = zv_ipset_find(s.set, ip("10.1.2.3"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, &keep);
    // A rejected duplicate does not hide an accepted one of the same prefix.
    int other = 0;
    // An accepted entry with the same net and prefix is then found in place of the rejected one.
    zv_ipset_add(s.set, ip("10.1.0.0"), 16, &other);
    EXPECT_EQ(zv_ipset_find(s.set, ip("10.1.2.3"))->value, &other);
}

std::vector<void *> g_released;
void record_release(zv_ipset_entry_t *e) {
    g_released.push_back(e->value);
}

TEST(IpsetTest, RemoveTakesFirstEqualEntryAndReleasesIt) {
    g_released.clear();
    zv_ipset_t *set = zv_ipset_create(1000, record_release, nullptr);
    int a = 0, b = 0, c = 0;
    zv_ipset_add(set, ip("10.0.0.0"), 24, &a);
    zv_ipset_add(set, ip("10.0.0.0"), 24, &b);
    zv_ipset_add(set, ip("10.0.0.0"), 24, &c);

    // Removal needs net, prefix and value to match, and takes only the first such entry, passing
    // it to the release function.
    zv_ipset_remove(set, ip("10.0.0.0"), 24, &b);  // middle
    zv_ipset_remove(set, ip("10.0.0.7"), 24, &b);  // gone already: nothing
    zv_ipset_remove(set, ip("10.0.0.0"), 23, &a);  // other prefix: nothing
    EXPECT_EQ(g_released, std::vector<void *>{&b});
    // Of entries with equal prefix, the lookup returns the one added earliest, so `a` is found
    // ahead of `c`.
    EXPECT_EQ(zv_ipset_find(set, ip("10.0.0.9"))->value, &a);
    zv_ipset_remove(set, ip("10.0.0.0"), 24, &a);  // head
    EXPECT_EQ(zv_ipset_find(set, ip("10.0.0.9"))->value, &c);
    zv_ipset_remove(set, ip("10.0.0.0"), 24, &c);  // last one
    EXPECT_EQ(zv_ipset_find(set, ip("10.0.0.9")), nullptr);
    // The emptied bucket takes new entries again.
    zv_ipset_add(set, ip("10.0.0.0"), 24, &a);
    zv_ipset_add(set, ip("10.0.0.0"), 24, &b);
    zv_ipset_remove(set, ip("10.0.0.0"), 24, &b);  // tail
    EXPECT_TRUE(buckets_intact(set));
    zv_ipset_add(set, ip("10.0.0.0"), 24, &c);
    EXPECT_TRUE(buckets_intact(set));
    zv_ipset_remove(set, ip("10.0.0.0"), 24, &a);
    EXPECT_EQ(zv_ipset_find(set, ip("10.0.0.9"))->value, &c);

    g_released.clear();
    zv_ipset_destroy(set);
    // Destroy releases every remaining entry; only `c` is left.
    EXPECT_EQ(g_released, std::vector<void *>{&c});
}

TEST(IpsetTest, AddRangeCoversWithBlocks) {
    struct {
        const char *first, *last;
        std::vector<std::string> want;
    } cases[] = {
        {"10.0.0.5", "10.0.0.10", {"10.0.0.5/32", "10.0.0.6/31", "10.0.0.8/31", "10.0.0.10/32"}},
        {"10.0.0.0", "10.0.0.255", {"10.0.0.0/24"}},
        {"0.0.0.0", "0.0.0.3", {"0.0.0.1/32", "0.0.0.2/31"}},            // 0 is treated as 1
        {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},  // ends without wrapping
        {"10.0.0.9", "10.0.0.9", {"10.0.0.9/32"}},
        {"10.0.0.9", "10.0.0.8", {}},  // first after last
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SetPtr s(zv_ipset_create(1000, nullptr, nullptr));
        // The range bounds are host order, hence `ntohl`. The range is covered with aligned
        // blocks: 5..10 becomes 5/32, 6/31, 8/31 and 10/32.
        zv_ipset_add_range(ntohl(ip(cases[i].first)), ntohl(ip(cases[i].last)), s.set);
        std::vector<std::string> got;
        for (uint32_t b = 0; b < s.set->nbuckets; b++)
            for (auto *e = s.set->buckets[b]; e; e = e->next) got.push_back(cidr(e));
        std::sort(got.begin(), got.end());
        auto want = cases[i].want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "case " << i + 1;
    }
    SetPtr all(zv_ipset_create(1000, nullptr, nullptr));
    zv_ipset_add_range(0, 0xFFFFFFFFu, all.set);
    EXPECT_EQ(all.set->count, 32u);  // 1/32, 2/31, 4/30 ... 128.0.0.0/1
    EXPECT_EQ(cidr(zv_ipset_find(all.set, ip("250.0.0.1"))), "128.0.0.0/1");
}

// Linear reference: every live entry in insertion order.
struct RefEntry {
    uint32_t net;
    unsigned prefix;
    void *value;
};

// Matches by masking the address, skips entries the check rejects, and replaces the best entry
// only on a strictly longer prefix. The earliest entry of equal length therefore wins, as in the
// set. Address 0 finds nothing.
const RefEntry *ref_find(const std::vector<RefEntry> &ref, uint32_t addr,
                         int (*check)(const zv_ipset_entry_t *)) {
    const RefEntry *best = nullptr;
    if (addr == 0) return nullptr;
    for (const auto &r : ref) {
        if ((addr & zv_netmask(r.prefix)) != r.net) continue;
        // A probe entry with the same net, prefix and value, so the check sees what it would see
        // in the set.
        zv_ipset_entry_t probe{r.net, static_cast<uint8_t>(r.prefix), r.value, nullptr, nullptr};
        if (check && check(&probe)) continue;
        if (!best || r.prefix > best->prefix) best = &r;  // the first of equal prefix length stays
    }
    return best;
}

TEST(IpsetTest, DifferentialAgainstLinearReference) {
    // A fixed seed makes every run repeat the same operations. `values` is static, so its
    // addresses stay valid as entry values.
    std::mt19937 rng(20261213);
    static int values[64];
    for (int round = 0; round < 4; round++) {
        // Odd rounds install the rejecting check.
        auto check = round % 2 ? reject_marked : nullptr;
        SetPtr s(zv_ipset_create(1000, nullptr, check));
        std::vector<RefEntry> ref;
        // A narrow address space so that prefixes overlap a lot.
        auto rand_addr = [&] { return htonl(0x0A000000u | (rng() & 0x0000FFFFu) << (rng() % 8)); };
        for (int op = 0; op < 3000; op++) {
            // Half of the operations add, two in ten remove and the rest look up. With an empty
            // reference, the remove share also becomes lookups.
            unsigned kind = rng() % 10;
            if (kind < 5) {
                // Includes the refused 0 and 33; half the rounds keep to long prefixes
                // so that the shortest one present is often the only cover.
                unsigned prefix = round < 2 ? rng() % 34 : (rng() % 8 ? 20 + rng() % 14 : 0);
                // One value in eight is the rejected marker.
                void *v = rng() % 8 == 0 ? static_cast<void *>(&g_rejects_value) : &values[rng() % 64];
                uint32_t a = rand_addr();
                bool added = zv_ipset_add(s.set, a, prefix, v) != nullptr;
                // The set must accept exactly prefixes 1 to 32, and only accepted entries enter
                // the reference.
                ASSERT_EQ(added, prefix >= 1 && prefix <= 32);
                if (added) ref.push_back({a & zv_netmask(prefix), prefix, v});
            } else if (kind < 7 && !ref.empty()) {
                // Removes the first reference entry equal to the victim, which matches the set's
                // first-equal removal, so both sides keep the same order.
                RefEntry victim = ref[rng() % ref.size()];
                zv_ipset_remove(s.set, victim.net, victim.prefix, victim.value);
                for (auto it = ref.begin(); it != ref.end(); ++it) {
                    if (it->net == victim.net && it->prefix == victim.prefix && it->value == victim.value) {
                        ref.erase(it);
                        break;
                    }
                }
                ASSERT_TRUE(buckets_intact(s.set)) << "op " << op;
            } else {
                // Three lookups in four stay in the narrow space; the rest take any address.
                uint32_t q = rng() % 4 ? rand_addr() : htonl(rng());
                const RefEntry *want = ref_find(ref, q, check);
                const zv_ipset_entry_t *got = zv_ipset_find(s.set, q);
                ASSERT_EQ(got != nullptr, want != nullptr) << "op " << op;
                if (got) {
                    ASSERT_EQ(got->prefix, want->prefix) << "op " << op;
                    ASSERT_EQ(got->net, want->net) << "op " << op;
                    ASSERT_EQ(got->value, want->value) << "op " << op;
                }
            }
        }
    }
}

}  // namespace
