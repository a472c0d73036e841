// Divert engine decisions and the serverback path, against the acceleration library's
// interface bound to the core's address set and an in-memory list export; the packets
// the engine hands to the library and delivers locally are kept for inspection.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_ipset.h"
#include "zv_divert.h"
#include "zv_divert_pkt.h"
#include "zv_divert_test_util.h"

using namespace zvdt;

namespace {

// The library side: list export as the library does it (items of fewer than 2
// characters skipped, each item followed by the separator, -1 when the buffer is short).
struct FakeSaas {
    // Keyed by list name. f_get_list serves the "dest" entry for any name that is not present, so
    // a test that sets only "dest" exports it under every name the engine asks for.
    std::map<std::string, std::vector<std::string>> lists;
    unsigned address = 0;
    unsigned server = 0;
    // When negative, f_write_direct returns this value instead of the length, which stands for a
    // failed send; the packet is still recorded in written.
    int write_rc = 0;
    std::mutex mu;  // written is filled on the capture thread in the namespace test
    // Every packet handed to f_write_direct, in call order, including the ones reported as failed.
    std::vector<std::vector<uint8_t>> written;
    // Set through f_set_serverback. The namespace scenario calls it directly to play the server's
    // traffic, and expects it to be null again once the divert thread has ended.
    void (*serverback)(void *, const unsigned char *, int) = nullptr;
    void *serverback_ctx = nullptr;
};
// kApi holds plain function pointers with no context argument, so the fakes reach their state
// through this global. It must point at a live FakeSaas whenever the engine calls into kApi.
FakeSaas *g_saas;

// Adapters from the library's void-pointer set interface to zv_ipset; the engine only ever holds
// the opaque pointer.
void *f_ipset_init(int buckets) {
    return zv_ipset_create(static_cast<uint32_t>(buckets), nullptr, nullptr);
}
void *f_ipset_add(void *set, uint32_t addr, int prefix) {
    return zv_ipset_add(static_cast<zv_ipset_t *>(set), addr, static_cast<unsigned>(prefix), nullptr);
}
// Collapses the zv_ipset_find result to 1 for found and 0 for not found.
int f_ipset_find(void *set, uint32_t addr) {
    return zv_ipset_find(static_cast<zv_ipset_t *>(set), addr) ? 1 : 0;
}
int f_ipset_destory(void *set) {
    zv_ipset_destroy(static_cast<zv_ipset_t *>(set));
    return 1;
}
unsigned f_get_address() {
    return g_saas->address;
}
unsigned f_get_server_address() {
    return g_saas->server;
}
int f_get_list(const char *name, char *buf, int size, char sep) {
    auto it = g_saas->lists.find(name);
    if (it == g_saas->lists.end()) it = g_saas->lists.find("dest");
    // A missing or empty list returns 0, the same result as a list made only of one-character
    // items.
    if (it == g_saas->lists.end() || it->second.empty()) return 0;
    int written = 0;
    for (const std::string &item : it->second) {
        int l = static_cast<int>(item.size());
        if (l < 2) continue;
        if (!buf) {
            written += l + 1;
            continue;
        }
        // Room is kept for the item, the separator and a NUL. Each NUL is overwritten by the next
        // item, so the text stays terminated after the last one.
        if (size - written <= l + 1) return -1;
        memcpy(buf + written, item.data(), item.size());
        buf[written + l] = sep;
        buf[written + l + 1] = '\0';
        written += l + 1;
    }
    return written;
}
// Locked because in the namespace scenario the divert thread appends here while the main thread
// reads written. On success it reports the full length as sent.
int f_write_direct(const unsigned char *pkt, int len) {
    std::lock_guard<std::mutex> g(g_saas->mu);
    g_saas->written.emplace_back(pkt, pkt + len);
    return g_saas->write_rc < 0 ? g_saas->write_rc : len;
}
// Only records the pair. The namespace scenario expects the engine to register through this call
// on open and to clear it with a null callback when the thread ends.
int f_set_serverback(void (*cb)(void *, const unsigned char *, int), void *ctx) {
    g_saas->serverback = cb;
    g_saas->serverback_ctx = ctx;
    return 0;
}

// Positional initialiser: the order of the functions must follow the field order of zv_saas_api_t.
const zv_saas_api_t kApi = {f_ipset_init,         f_ipset_add, f_ipset_find,   f_ipset_destory, f_get_address,
                            f_get_server_address, f_get_list,  f_write_direct, f_set_serverback};

const char *kAccel = "100.64.7.9";     // the acceleration address
const char *kServer = "203.0.113.77";  // the acceleration server
const char *kUplink = "192.168.1.10";  // the uplink's own address

class DivertEngine : public ::testing::Test {
protected:
    FakeSaas saas;
    zv_divert_t *d = nullptr;
    // Pairs of level and line from on_log. logged() matches whole lines exactly, and the tests
    // look at levels 0 and 2.
    std::vector<std::pair<int, std::string>> log;
    // Copies of the packets the engine hands to local delivery through on_deliver.
    std::vector<std::vector<uint8_t>> delivered;
    // Returned by on_deliver. A negative value makes the engine treat the delivery as failed and
    // log a write error.
    int deliver_rc = 0;

    std::mutex log_mu;  // lines come from the test's threads as well
    static void on_log(void *ctx, int level, const char *line) {
        auto *self = static_cast<DivertEngine *>(ctx);
        std::lock_guard<std::mutex> g(self->log_mu);
        self->log.emplace_back(level, line);
    }
    // The packet is recorded before deliver_rc is returned, so a delivery reported as failed still
    // appears in delivered.
    static int on_deliver(void *ctx, const uint8_t *pkt, size_t len) {
        auto *self = static_cast<DivertEngine *>(ctx);
        self->delivered.emplace_back(pkt, pkt + len);
        return self->deliver_rc;
    }

    // g_saas and both addresses are set before zv_divert_create, so every kApi call the engine
    // makes sees this fixture's fake. Ifindex 7 is the number the load log lines report.
    void SetUp() override {
        g_saas = &saas;
        saas.address = ip(kAccel);
        saas.server = ip(kServer);
        d = zv_divert_create(&kApi, on_log, this);
        ASSERT_NE(d, nullptr);
        zv_divert_set_uplink(d, 7, ip(kUplink));
        zv_divert_set_deliver(d, on_deliver, this);
        // The built-in mode relies on the direct set loaded here. Without it nothing is
        // accelerated, as BuiltinWithoutDirectSetAcceleratesNothingByDefault shows.
        ASSERT_EQ(zv_divert_prepare(d, ZV_DIVERT_DIRECT_LIST), 0);
    }
    void TearDown() override {
        zv_divert_destroy(d);
        g_saas = nullptr;
    }

    bool logged(int level, const std::string &line) const {
        return std::find(log.begin(), log.end(), std::make_pair(level, line)) != log.end();
    }

    // A failing ASSERT here only returns from load and not from the calling test. Each call loads
    // the lists fresh and then turns the engine active.
    void load(int mode) {
        ASSERT_EQ(mode == ZV_DIVERT_MODE_CUSTOM ? zv_divert_load_custom(d) : zv_divert_load_builtin(d), 0);
        zv_divert_set_active(d, true);
    }

    // Runs one outbound packet through the engine. True when it was accelerated (then it
    // must have been dropped from the kernel path and handed to the library readdressed).
    bool accelerated(std::vector<uint8_t> p) {
        size_t before = saas.written.size();
        auto orig = p;
        zv_divert_verdict_t v = zv_divert_packet(d, p.data(), p.size());
        // No new entry in written means the engine kept the packet. It must then be accepted and
        // left byte for byte as it was.
        if (saas.written.size() == before) {
            EXPECT_EQ(v, ZV_DIVERT_ACCEPT);
            EXPECT_EQ(p, orig) << "a packet sent on must be unchanged";
            return false;
        }
        // An accelerated packet is dropped from the kernel path, and the library gets it at the
        // same length. Bytes 12..15 (the IPv4 source) become the acceleration address, and the
        // checksums are valid after the rewrite.
        EXPECT_EQ(v, ZV_DIVERT_DROP);
        const auto &w = saas.written.back();
        EXPECT_EQ(w.size(), orig.size());
        uint32_t src;
        memcpy(&src, &w[12], 4);
        EXPECT_EQ(src, ip(kAccel));
        EXPECT_TRUE(checksums_ok(w));
        EXPECT_EQ(0, memcmp(&w[16], &orig[16], 4)) << "destination kept";
        return true;
    }

    // A TCP segment from the uplink address, port 50000, to port 443, with only the ACK flag set.
    std::vector<uint8_t> to(const char *dst) { return tcp(ip(kUplink), ip(dst), 50000, 443, 0x10); }
    std::vector<uint8_t> query(const char *name, const char *dns = "8.8.8.8") {
        return udp(ip(kUplink), ip(dns), 53000, 53, dns_query(name));
    }
    // Built as the library would return it: from the DNS server to the acceleration address, port
    // 53000, fed into the serverback path. sport lets a test send an answer from a port other than
    // 53.
    void answer(const char *name, std::vector<Rr> rrs, const char *dns = "8.8.8.8", uint16_t sport = 53) {
        auto p = udp(ip(dns), ip(kAccel), sport, 53000, dns_answer(name, rrs));
        zv_divert_serverback(d, p.data(), static_cast<int>(p.size()));
    }
};

TEST_F(DivertEngine, InactiveSendsEverythingOnUnchanged) {
    // The two /1 blocks cover all of IPv4, so while active every IPv4 destination would match.
    saas.lists["dest"] = {"0.0.0.0/1", "128.0.0.0/1"};
    load(ZV_DIVERT_MODE_CUSTOM);
    zv_divert_set_active(d, false);
    std::vector<uint8_t> v6(60, 0);
    // A first byte of 0x60 is the IPv6 version nibble; the rest is zero.
    v6[0] = 0x60;
    for (auto p : {to("1.2.3.4"), query("www.example.com"), v6}) {
        auto orig = p;
        EXPECT_EQ(zv_divert_packet(d, p.data(), p.size()), ZV_DIVERT_ACCEPT);
        EXPECT_EQ(p, orig);
    }
    EXPECT_TRUE(saas.written.empty());
}

TEST_F(DivertEngine, Ipv6AndUnsoundAreNotSentOnWhileActive) {
    load(ZV_DIVERT_MODE_BUILTIN);
    std::vector<uint8_t> v6(60, 0);
    v6[0] = 0x60;
    EXPECT_EQ(zv_divert_packet(d, v6.data(), v6.size()), ZV_DIVERT_DROP);
    auto bad = to("1.2.3.4");
    // Version 4 with a header length of 3 words, which is below the 5-word minimum of an IPv4
    // header.
    bad[0] = 0x43;
    EXPECT_EQ(zv_divert_packet(d, bad.data(), bad.size()), ZV_DIVERT_DROP);
    zv_divert_counters_t c;
    zv_divert_get_counters(d, &c);
    // Both the IPv6 packet and the unsound one count as dropped, and neither reaches the library.
    EXPECT_EQ(c.dropped_pkts, 2u);
    EXPECT_TRUE(saas.written.empty());
}

TEST_F(DivertEngine, DecisionTable) {
    // "x" is shorter than 2 characters, so the export skips it. The server's /24 is listed here to
    // show that the server itself is still never accelerated.
    saas.lists["dest"] = {"1.2.3.0/24", "5.5.5.5", "7.7.7.0-7.7.7.3", "203.0.113.0/24", "x"};
    saas.lists["black"] = {"8.8.8.0/24", "1.2.3.0/24"};
    saas.lists["domain"] = {"example.com"};
    saas.lists["domainex"] = {"example.org"};
    struct Case {
        int mode;
        const char *dst;
        bool accel;
        const char *why;
    } cases[] = {
        {ZV_DIVERT_MODE_CUSTOM, "1.2.3.4", true, "dest block (black is built-in only)"},
        {ZV_DIVERT_MODE_CUSTOM, "5.5.5.5", true, "bare dest address"},
        {ZV_DIVERT_MODE_CUSTOM, "7.7.7.3", true, "dest range"},
        {ZV_DIVERT_MODE_CUSTOM, "7.7.7.4", false, "after the range"},
        {ZV_DIVERT_MODE_CUSTOM, "8.8.4.4", false, "not in dest"},
        {ZV_DIVERT_MODE_CUSTOM, "10.1.1.1", false, "direct does not matter in custom mode"},
        {ZV_DIVERT_MODE_CUSTOM, kServer, false, "the server, though in dest"},
        {ZV_DIVERT_MODE_BUILTIN, "5.5.5.5", true, "not direct"},
        {ZV_DIVERT_MODE_BUILTIN, "93.184.216.34", true, "not direct"},
        {ZV_DIVERT_MODE_BUILTIN, "10.1.1.1", false, "direct (private)"},
        {ZV_DIVERT_MODE_BUILTIN, "192.168.1.1", false, "direct (private)"},
        {ZV_DIVERT_MODE_BUILTIN, "224.0.0.251", false, "direct (multicast)"},
        {ZV_DIVERT_MODE_BUILTIN, "8.8.8.8", false, "black"},
        {ZV_DIVERT_MODE_BUILTIN, "1.2.3.4", false, "black"},
        {ZV_DIVERT_MODE_BUILTIN, kServer, false, "the server"},
    };
    // Both modes are loaded one after the other on the same engine, so the built-in results also
    // show that the custom lists from before are not kept.
    for (int mode : {ZV_DIVERT_MODE_CUSTOM, ZV_DIVERT_MODE_BUILTIN}) {
        load(mode);
        EXPECT_EQ(zv_divert_mode(d), mode);
        for (const auto &c : cases) {
            if (c.mode != mode) continue;
            EXPECT_EQ(accelerated(to(c.dst)), c.accel) << c.dst << ": " << c.why;
        }
        // Every transport is readdressed with valid checksums.
        EXPECT_TRUE(accelerated(udp(ip(kUplink), ip("5.5.5.5"), 1000, 2000, {1, 2, 3})));
        EXPECT_TRUE(accelerated(icmp_echo(ip(kUplink), ip("5.5.5.5"))));
    }
    // The trailing comma is the separator the engine passes to f_get_list, echoed in the load
    // line.
    EXPECT_TRUE(logged(0, "load domain: example.com,"));
    EXPECT_TRUE(logged(0, "load domain: example.org,"));
    zv_divert_counters_t c;
    zv_divert_get_counters(d, &c);
    EXPECT_GT(c.accel_pkts, 0u);
    EXPECT_GT(c.passed_pkts, 0u);
}

TEST_F(DivertEngine, BuiltinWithoutDirectSetAcceleratesNothingByDefault) {
    // This engine has no log callback and no deliver target. Its prepare fails on the missing
    // file, so no direct set exists when the built-in mode loads.
    zv_divert_t *bare = zv_divert_create(&kApi, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(zv_divert_prepare(bare, "/nonexistent/direct.txt"), -1);
    ASSERT_EQ(zv_divert_load_builtin(bare), 0);
    zv_divert_set_active(bare, true);
    auto p = to("93.184.216.34");
    EXPECT_EQ(zv_divert_packet(bare, p.data(), p.size()), ZV_DIVERT_ACCEPT);
    zv_divert_destroy(bare);
}

class DivertEngineModes : public DivertEngine, public ::testing::WithParamInterface<int> {};

TEST_P(DivertEngineModes, DnsQueryAcceleratedAndAnswerLearned) {
    saas.lists["domain"] = {"example.com"};
    // The same domain is in both lists, so the query is accelerated in either mode.
    saas.lists["domainex"] = {"example.com"};
    saas.lists["black"] = {"8.8.8.0/24"};  // built-in mode: the black set also bars learned ones
    if (GetParam() == ZV_DIVERT_MODE_CUSTOM) saas.lists["dest"] = {"1.2.3.0/24"};
    load(GetParam());

    // 10.20.30.40 is direct in built-in mode and outside dest in custom mode: only
    // learning can accelerate it.
    EXPECT_FALSE(accelerated(to("10.20.30.40")));
    // A name under neither listed domain is not accelerated.
    EXPECT_FALSE(accelerated(query("www.other.org")));
    // The header counts two questions, both under example.com. The assertion below shows such a
    // query is not accelerated.
    auto two = udp(ip(kUplink), ip("8.8.8.8"), 53000, 53, [] {
        auto m = dns_header(0x0100, 2, 0);
        name_bytes(m, "www.example.com");
        m.insert(m.end(), {0, 1, 0, 1});
        name_bytes(m, "mail.example.com");
        m.insert(m.end(), {0, 1, 0, 1});
        return m;
    }());
    EXPECT_FALSE(accelerated(two));

    EXPECT_TRUE(accelerated(query("www.example.com")));  // one label below the domain
    int entries = 0, learned = 0;
    // One cache entry after one matching query; learned is not checked here.
    zv_divert_cache_report(d, &entries, &learned);
    EXPECT_EQ(entries, 1);

    // Two A records with TTL 120. The single delivered copy shows the answer is rewritten from the
    // acceleration address back to the uplink address, with checksums redone, before local
    // delivery.
    answer("www.example.com", {a_rr("10.20.30.40", 120), a_rr("8.8.8.9", 120)});
    ASSERT_EQ(delivered.size(), 1u);
    uint32_t dst;
    memcpy(&dst, &delivered[0][16], 4);
    EXPECT_EQ(dst, ip(kUplink));
    EXPECT_TRUE(checksums_ok(delivered[0]));
    EXPECT_TRUE(logged(0, ".www.example.com has 2 address to speed."));
    EXPECT_TRUE(logged(0, "Cache report domain 1 , address 2"));

    EXPECT_TRUE(accelerated(to("10.20.30.40")));
    // Built-in mode loads the black set, which bars learned addresses too.
    EXPECT_EQ(accelerated(to("8.8.8.9")), GetParam() == ZV_DIVERT_MODE_CUSTOM);

    // A new load starts from empty lists: the learned address is forgotten.
    load(GetParam());
    EXPECT_FALSE(accelerated(to("10.20.30.40")));
}

INSTANTIATE_TEST_SUITE_P(BothModes, DivertEngineModes,
                         ::testing::Values(ZV_DIVERT_MODE_CUSTOM, ZV_DIVERT_MODE_BUILTIN));

TEST_F(DivertEngine, ServerbackLearnsOnlyDnsAnswersWhileActive) {
    saas.lists["domainex"] = {"example.com"};
    load(ZV_DIVERT_MODE_BUILTIN);
    // This puts example.com in the cache, so a later answer for it could be learned.
    ASSERT_TRUE(accelerated(query("example.com")));

    // Not from port 53: delivered, not learned.
    answer("example.com", {a_rr("10.1.1.1", 60)}, "8.8.8.8", 5353);
    // Inactive: delivered, not learned.
    zv_divert_set_active(d, false);
    answer("example.com", {a_rr("10.1.1.2", 60)});
    zv_divert_set_active(d, true);
    EXPECT_FALSE(accelerated(to("10.1.1.1")));
    EXPECT_FALSE(accelerated(to("10.1.1.2")));
    EXPECT_EQ(delivered.size(), 2u);

    // Not IPv4: nothing delivered. A failed delivery is logged.
    std::vector<uint8_t> v6(60, 0);
    v6[0] = 0x60;
    // Nothing is delivered for the IPv6 packet, so the count stays at 2.
    zv_divert_serverback(d, v6.data(), static_cast<int>(v6.size()));
    EXPECT_EQ(delivered.size(), 2u);
    // deliver_rc makes the next delivery fail, and errno is set so the error line has a value to
    // report. Only the prefix of the line is checked.
    deliver_rc = -1;
    errno = 5;
    auto p = udp(ip(kServer), ip(kAccel), 1, 2, {1});
    zv_divert_serverback(d, p.data(), static_cast<int>(p.size()));
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto &l) {
        return l.first == 2 && l.second.rfind("packet write error (", 0) == 0;
    }));
    zv_divert_counters_t c;
    zv_divert_get_counters(d, &c);
    EXPECT_EQ(c.inject_pkts, 2u);
    EXPECT_EQ(c.inject_errors, 2u);

    // Without delivery nothing happens at all.
    zv_divert_set_deliver(d, nullptr, nullptr);
    answer("example.com", {a_rr("10.1.1.3", 60)});
    // The failed delivery still passed through on_deliver, so three packets are recorded. With no
    // deliver target, this answer adds none.
    EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(DivertEngine, TimerLoadChoosesByListSizes) {
    struct Case {
        std::map<std::string, std::vector<std::string>> lists;
        int mode;
        const char *line;
    } cases[] = {
        {{{"dest", {"1.2.3.0/24"}}}, ZV_DIVERT_MODE_CUSTOM, "load custom data on ifindex 7"},
        {{{"domain", {"a.com"}}, {"domainex", {"b.com"}}},
         ZV_DIVERT_MODE_CUSTOM,
         "load custom data on ifindex 7"},
        {{{"domainex", {"b.com"}}, {"src", {"1.1.1.1"}}},
         ZV_DIVERT_MODE_BUILTIN,
         "load all static data on ifindex 7"},
        {{{"dest", {"x"}}}, ZV_DIVERT_MODE_BUILTIN, "load all static data on ifindex 7"},
    };
    for (const auto &c : cases) {
        saas.lists = c.lists;
        log.clear();
        // Turned off first, so zv_divert_active afterwards shows that zv_divert_timer_load turns
        // the engine on itself.
        zv_divert_set_active(d, false);
        EXPECT_EQ(zv_divert_timer_load(d), c.mode) << c.line;
        EXPECT_EQ(zv_divert_mode(d), c.mode);
        EXPECT_TRUE(zv_divert_active(d));
        EXPECT_TRUE(logged(0, c.line)) << c.line;
    }
}

TEST_F(DivertEngine, FailedSendIsCountedAndLogged) {
    saas.lists["dest"] = {"5.5.5.0/24"};
    load(ZV_DIVERT_MODE_CUSTOM);
    // Every packet sent to the library is now reported as failed. The verdict is still DROP, so
    // the packet does not also go the kernel path.
    saas.write_rc = -1;
    auto p = to("5.5.5.5");
    EXPECT_EQ(zv_divert_packet(d, p.data(), p.size()), ZV_DIVERT_DROP);
    p = to("5.5.5.5");
    EXPECT_EQ(zv_divert_packet(d, p.data(), p.size()), ZV_DIVERT_DROP);
    zv_divert_counters_t c;
    zv_divert_get_counters(d, &c);
    EXPECT_EQ(c.accel_errors, 2u);
    // One line a second at most.
    EXPECT_EQ(
        std::count(log.begin(), log.end(), std::make_pair(2, std::string("Send packet failed (err=-1)"))), 1);
}

// The capture thread, the engine thread and the main thread's reloads run together. The counts are
// bounded, so the test ends even if done never becomes true.
TEST_F(DivertEngine, ConcurrentPacketsAnswersAndLoads) {
    // The capture thread, the library's thread and the host timer at once (bounded counts):
    // the locks keep the lists whole; run under a thread sanitizer this checks them.
    saas.lists["dest"] = {"5.5.5.0/24"};
    saas.lists["domain"] = {"example.com"};
    load(ZV_DIVERT_MODE_CUSTOM);
    std::atomic<bool> done{false};
    std::thread capture([&] {
        for (int i = 0; i < 3000; i++) {
            // Only 50 distinct names are queried, which is the bound on cache entries checked at
            // the end.
            auto q = query(("h" + std::to_string(i % 50) + ".example.com").c_str());
            zv_divert_packet(d, q.data(), q.size());
            auto p = to(i % 2 ? "10.20.30.40" : "5.5.5.5");
            zv_divert_packet(d, p.data(), p.size());
        }
        done = true;
    });
    std::thread engine([&] {
        for (int i = 0; !done && i < 100000; i++) {
            // TTL 0 on every answer; the checks below only bound entries and learned.
            answer(("h" + std::to_string(i % 50) + ".example.com").c_str(), {a_rr("10.20.30.40", 0)});
        }
    });
    for (int i = 0; i < 20 && !done; i++) {
        // Each reload runs between turning acceleration off and on again, the same order
        // zv_divert_timer_load is checked against in TimerLoadChoosesByListSizes.
        zv_divert_set_active(d, false);
        ASSERT_EQ(zv_divert_load_custom(d), 0);
        zv_divert_set_active(d, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    capture.join();
    engine.join();
    int entries = 0, learned = 0;
    zv_divert_cache_report(d, &entries, &learned);
    EXPECT_LE(entries, 50);
    EXPECT_LE(learned, entries);
}

// ---- the engine over the real capture and injection, in a network namespace ----
//
// A child process makes its own namespace with a veth pair (peer without address, so that
// packets for 10.77.0.0/24 leave through the uplink zvd0) and runs the divert thread
// there: a datagram to an accelerated destination must reach the library readdressed and
// not the wire, a packet from the acceleration server must arrive at a local socket, and
// stop must end the thread and undo the registration. The namespace ends with the child.

bool sh(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The scenario runs in a forked child, where gtest assertions would not reach the parent. Each
// check therefore ends the child through _exit with its own code, which the parent reports.
#define CHILD_CHECK(cond, code)                                                         \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "namespace check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(code);                                                                \
        }                                                                               \
    } while (0)

[[noreturn]] void namespace_scenario() {
    // Exit code 77 tells the parent to skip the test, not fail it.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (!sh("ip link set lo up") || !sh("ip link add zvd0 type veth peer name zvd1") ||
        !sh("ip addr add 10.77.0.1/24 dev zvd0") || !sh("ip link set zvd0 up") || !sh("ip link set zvd1 up"))
        _exit(77);
    unsigned ifindex = if_nametoindex("zvd0");
    CHILD_CHECK(ifindex != 0, 10);

    // Static so that the captureless on_log lambda can reach the log lines and g_saas can point at
    // the fake for as long as the child lives.
    static FakeSaas saas;
    g_saas = &saas;
    saas.address = ip("100.64.7.9");
    saas.server = ip("203.0.113.77");
    saas.lists["dest"] = {"10.77.0.0/24"};
    static std::mutex log_mu;
    static std::vector<std::string> lines;
    // Captureless, so it converts to the plain function pointer zv_divert_create takes.
    auto on_log = [](void *, int, const char *line) {
        std::lock_guard<std::mutex> g(log_mu);
        lines.emplace_back(line);
    };
    zv_divert_t *d = zv_divert_create(&kApi, on_log, nullptr);
    CHILD_CHECK(d != nullptr, 11);
    CHILD_CHECK(zv_divert_open(d, ifindex, ip("10.77.0.1"), 77) == 0, 12);
    // Opening must register the engine's serverback with the library.
    CHILD_CHECK(saas.serverback == zv_divert_serverback, 13);
    CHILD_CHECK(zv_divert_timer_load(d) == ZV_DIVERT_MODE_CUSTOM, 14);
    // -2 marks that zv_divert_run has not returned yet; the waits below poll for a change.
    std::atomic<int> run_rc{-2};
    std::thread th([&] { run_rc = zv_divert_run(d); });

    // Outbound: a datagram to 10.77.0.2 is handed to the library.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip("10.77.0.1");
    // Bound to zvd0's address with port 0, so the kernel picks the port that getsockname then
    // reads back.
    CHILD_CHECK(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0, 15);
    socklen_t al = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
    uint16_t port = ntohs(a.sin_port);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(9);
    dst.sin_addr.s_addr = ip("10.77.0.2");
    bool got = false;
    for (int i = 0; i < 40 && !got; i++) {  // the capture thread may still be starting
        sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> g(saas.mu);
        got = !saas.written.empty();
    }
    CHILD_CHECK(got, 16);
    {
        std::lock_guard<std::mutex> g(saas.mu);
        const auto &w = saas.written.front();
        uint32_t src;
        memcpy(&src, &w[12], 4);
        CHILD_CHECK(src == ip("100.64.7.9"), 17);
        CHILD_CHECK(checksums_ok(w), 18);
    }

    // Inbound: what the server sends back to the acceleration address reaches the socket.
    auto back = udp(ip("10.77.0.2"), ip("100.64.7.9"), 9, port, {'p', 'o', 'n', 'g'});
    saas.serverback(saas.serverback_ctx, back.data(), static_cast<int>(back.size()));
    pollfd p{s, POLLIN, 0};
    // At most 2 s for the injected datagram to arrive.
    CHILD_CHECK(poll(&p, 1, 2000) == 1, 19);
    char buf[16];
    CHILD_CHECK(recv(s, buf, sizeof(buf), 0) == 4 && memcmp(buf, "pong", 4) == 0, 20);

    zv_divert_stop(d);
    // Up to 2 s (100 × 20 ms) for the thread to leave zv_divert_run after stop.
    for (int i = 0; i < 100 && run_rc == -2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHILD_CHECK(run_rc == 0, 21);
    th.join();
    CHILD_CHECK(!zv_divert_active(d), 22);
    CHILD_CHECK(saas.serverback == nullptr, 23);
    {
        std::lock_guard<std::mutex> g(log_mu);
        CHILD_CHECK(std::find(lines.begin(), lines.end(), "saas divert start") != lines.end(), 24);
        CHILD_CHECK(std::find(lines.begin(), lines.end(), "saas divert exit") != lines.end(), 25);
        CHILD_CHECK(std::find(lines.begin(), lines.end(),
                              "load custom data on ifindex " + std::to_string(ifindex)) != lines.end(),
                    26);
    }
    // Once the thread has ended, traffic flows again without the engine.
    size_t before;
    {
        std::lock_guard<std::mutex> g(saas.mu);
        before = saas.written.size();
    }
    // The ping must not reach the library now, which shows the kernel path no longer goes through
    // the engine.
    sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> g(saas.mu);
        CHILD_CHECK(saas.written.size() == before, 27);
    }

    // Opened again: an outbound packet above 2000 bytes ends the divert thread, which
    // turns acceleration off and lets traffic flow again.
    CHILD_CHECK(zv_divert_open(d, ifindex, ip("10.77.0.1"), 77) == 0, 28);
    CHILD_CHECK(zv_divert_timer_load(d) == ZV_DIVERT_MODE_CUSTOM, 29);
    run_rc = -2;
    std::thread th2([&] { run_rc = zv_divert_run(d); });
    std::vector<char> big(3000, 'b');
    // Large datagrams are sent every 20 ms for up to 2 s, until the thread returns.
    for (int i = 0; i < 100 && run_rc == -2; i++) {
        sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A run ended by an oversized packet returns 1, unlike the 0 of a requested stop.
    CHILD_CHECK(run_rc == 1, 30);
    th2.join();
    CHILD_CHECK(!zv_divert_active(d), 31);
    CHILD_CHECK(saas.serverback == nullptr, 32);

    close(s);
    zv_divert_destroy(d);
    _exit(0);
}

TEST(DivertEngineNamespace, DivertThreadOverRealCapture) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, netfilter queue)";
    // Flushed before fork so that buffered output is not written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) namespace_scenario();
    int status = 0;
    bool done = false;
    // The child is polled with WNOHANG so that a hung scenario is killed and does not block the
    // test run.
    for (int i = 0; i < 300 && !done; i++) {  // 30 s at most
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "namespace scenario did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    // 77 is the child's code for a host that cannot make the namespace or the veth pair.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace with a veth pair";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
