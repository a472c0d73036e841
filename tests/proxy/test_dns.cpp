// Own DNS client: query encoding, reply parsing, name-server list, and the client on a
// loop against a loopback name server that answers, lies or stays silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_util.h"

extern "C" {
#include "zv_dns_client.h"
#include "zv_proxy_dns.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

// Header: id 0x1234 big-endian, flags 0x0100 (recursion desired), one question; then
// length-prefixed labels, a zero root label, and type A, class IN. 12 + (8 + 2) + 4 = 26 bytes.
TEST(DnsQuery, Encoding) {
    uint8_t q[512];
    int n = zv_dns_build_query(q, sizeof(q), 0x1234, "www.a.io", 8);
    Bytes want = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0, 0, 0, 0, 3,
                  'w',  'w',  'w',  1,    'a', 2, 'i', 'o', 0, 0, 1, 0, 1};
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(Bytes(q, q + n), want);
    EXPECT_EQ(n, 18 + 8);
    // A trailing dot is the same name.
    EXPECT_EQ(zv_dns_build_query(q, sizeof(q), 0x1234, "www.a.io.", 9), n);
    // Empty name, lone dot, empty label, leading dot, a 64-byte label (the limit is 63) and a
    // 254-byte name must all be refused.
    const std::string bad[] = {"", ".", "a..b", ".a", std::string(64, 'x') + ".com", std::string(254, 'a')};
    for (const auto &h : bad) EXPECT_EQ(zv_dns_build_query(q, sizeof(q), 1, h.data(), h.size()), -1) << h;
    // The name needs 11 bytes, so the query needs 12 + 11 + 4 = 27 bytes, more than the 20 given.
    EXPECT_EQ(zv_dns_build_query(q, 20, 1, "abcdef.gh", 9), -1);  // no room
}

// Reply builder: question for "x.test", then the given answer records.
Bytes Reply(uint16_t id, const std::vector<Bytes> &answers, uint8_t flags2 = 0x80) {
    // Reply flags 0x81 set the response and recursion-desired bits; flags2 defaults to 0x80 with
    // result code 0. Only the low byte of the answer count is set, and the question begins at
    // offset 12, which is where the 0xc0 12 pointers point.
    Bytes m = {(uint8_t)(id >> 8), (uint8_t)id, 0x81, flags2, 0, 1, 0, (uint8_t)answers.size(), 0, 0, 0, 0};
    Bytes q = {1, 'x', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    m.insert(m.end(), q.begin(), q.end());
    for (const auto &a : answers) m.insert(m.end(), a.begin(), a.end());
    return m;
}
// An A record with TTL 60 and 4 bytes of data, 10.0.0.last; its owner name is either a pointer to
// offset 12 or written out in full.
Bytes A(uint8_t last, bool pointer_name = true) {
    Bytes r = pointer_name ? Bytes{0xc0, 12} : Bytes{1, 'x', 4, 't', 'e', 's', 't', 0};
    Bytes tail = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, last};
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}
// A CNAME record (type 5) whose 4 data bytes are the label y followed by a pointer to offset 12.
Bytes Cname() {
    return {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'y', 0xc0, 12};
}

// The parser returns the number of A addresses stored, at most 4; 0 when the answers hold none or
// are cut short; and -1 for a wrong id, a non-reply, a short header or a broken question.
TEST(DnsReply, Parsing) {
    struct Case {
        const char *what;
        Bytes msg;
        int want;
        uint8_t first;
    } cases[] = {
        {"one A", Reply(7, {A(1)}), 1, 1},
        {"six A: four taken", Reply(7, {A(1), A(2), A(3), A(4), A(5), A(6)}), 4, 1},
        {"CNAME only", Reply(7, {Cname()}), 0, 0},
        {"CNAME then A", Reply(7, {Cname(), A(9)}), 1, 9},
        {"owner name written out", Reply(7, {A(3, false)}), 1, 3},
        {"wrong id", Reply(8, {A(1)}), -1, 0},
        {"not a reply",
         [] {
             auto m = Reply(7, {A(1)});
             m[2] = 0x01;
             return m;
         }(),
         -1, 0},
        {"truncated header", Bytes{0, 7, 0x81}, -1, 0},
        {"truncated answer",
         [] {
             auto m = Reply(7, {A(1)});
             m.resize(m.size() - 3);
             return m;
         }(),
         0, 0},
        {"answer count beyond the data",
         [] {
             auto m = Reply(7, {A(1)});
             m[7] = 200;
             return m;
         }(),
         1, 1},
        {"label running past the end",
         [] {
             auto m = Reply(7, {});
             m[12] = 60;
             return m;
         }(),
         -1, 0},
    };
    for (const auto &c : cases) {
        struct in_addr out[4];
        int n = zv_dns_parse_reply(c.msg.data(), c.msg.size(), 7, out, 4);
        EXPECT_EQ(n, c.want) << c.what;
        if (n > 0) {
            // Only the last byte of the first address is compared, since every test record is
            // 10.0.0.x.
            EXPECT_EQ(ntohl(out[0].s_addr) & 0xff, c.first) << c.what;
        }
    }
}

// The IPv6 entry in r1 is skipped, a trailing comment and a tab separator are accepted, so three
// IPv4 servers remain; r2 yields none and a missing file gives -1.
TEST(DnsServers, ResolvConf) {
    zvtest::TempDir dir;
    std::ofstream(dir.file("r1")) << "# comment\nsearch x\nnameserver 10.0.0.1\nnameserver\t10.0.0.2 # x\n"
                                     "nameserver fe80::1\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n";
    std::ofstream(dir.file("r2")) << "#nameserver 1.1.1.1\nnameserver ::1\nnameserver not-an-address\n";
    zv_dns_servers_t s;
    EXPECT_EQ(zv_dns_read_resolv_conf(dir.file("r1").c_str(), &s), 3);
    EXPECT_STREQ(s.addr[0], "10.0.0.1");
    EXPECT_STREQ(s.addr[1], "10.0.0.2");
    EXPECT_STREQ(s.addr[2], "10.0.0.3");
    EXPECT_EQ(zv_dns_read_resolv_conf(dir.file("r2").c_str(), &s), 0);
    EXPECT_EQ(zv_dns_read_resolv_conf(dir.file("none").c_str(), &s), -1);

    zvtest::LogCapture log;
    char saved[256];
    snprintf(saved, sizeof(saved), "%s", g_zv_settings.resolv_conf);
    snprintf(g_zv_settings.resolv_conf, sizeof(g_zv_settings.resolv_conf), "%s", dir.file("none").c_str());
    zv_dns_servers_reset();
    // When the file is missing, the list falls back to two built-in servers; it is built once and
    // kept until reset, so the open failure is logged only on first use.
    const zv_dns_servers_t *list = zv_dns_servers();
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->addr[0], "223.5.5.5");
    EXPECT_STREQ(list->addr[1], "114.114.114.114");
    zv_dns_servers();
    EXPECT_EQ(log.Count("Failed opening"), 1u);  // first use only
    snprintf(g_zv_settings.resolv_conf, sizeof(g_zv_settings.resolv_conf), "%s", saved);
    zv_dns_servers_reset();
}

// A name server on loopback driven by a reply function (empty reply: stay silent).
class FakeNameServer {
public:
    // Listens for UDP on a kernel-chosen loopback port. The thread polls with a 20 ms timeout so
    // it notices stop_, counts every datagram as a query and sends the replies fn_ returns in
    // order.
    explicit FakeNameServer(std::function<std::vector<Bytes>(const Bytes &)> fn) : fn_(std::move(fn)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                uint8_t buf[1500];
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
                if (n <= 0) continue;
                ++queries_;
                for (const auto &r : fn_(Bytes(buf, buf + n)))
                    sendto(fd_, r.data(), r.size(), 0, (sockaddr *)&from, fl);
            }
        });
    }
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    ~FakeNameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int queries() const { return queries_; }

private:
    std::function<std::vector<Bytes>(const Bytes &)> fn_;
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Copies the query so the reply keeps its id and question, then sets the reply flags and the low
// byte of the answer count and appends the records.
Bytes AnswerTo(const Bytes &q, std::vector<Bytes> answers) {
    Bytes m(q);
    m[2] = 0x81;
    m[3] = 0x80;
    m[7] = (uint8_t)answers.size();
    for (const auto &a : answers) m.insert(m.end(), a.begin(), a.end());
    return m;
}

struct Result {
    bool called = false;
    bool has_addr = false;
    sockaddr_in addr{};
};

// addr is null when resolution fails, so has_addr tells success apart from a mere callback.
void OnResult(void *caller, const sockaddr_in *addr, const char *) {
    auto *r = static_cast<Result *>(caller);
    r->called = true;
    if (addr) {
        r->has_addr = true;
        r->addr = *addr;
    }
}

class DnsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_zv_settings;
        std::ofstream(dir_.file("resolv.conf")) << "nameserver 127.0.0.1\n";
        snprintf(g_zv_settings.resolv_conf, sizeof(g_zv_settings.resolv_conf), "%s",
                 dir_.file("resolv.conf").c_str());
        zv_dns_servers_reset();
        ev_ = zv_event_loop_create();
    }
    // The queue is closed and the loop run to completion before freeing, so pending handles finish
    // closing first.
    void TearDown() override {
        zv_event_queue_close(ev_->queue);
        uv_run(&ev_->loop, UV_RUN_DEFAULT);
        zv_event_loop_free(ev_);
        g_zv_settings = saved_;
        zv_dns_servers_reset();
    }
    // Waits about max_ms milliseconds for the callback; the final NOWAIT run lets work queued by
    // the callback complete. The last request argument is the mark seen in the log.
    Result Resolve(uint16_t server_port, const char *host, int max_ms = 3000) {
        g_zv_settings.dns_port = server_port;
        Result r;
        zv_dns_client_t *c = zv_dns_client_create(ev_, OnResult);
        EXPECT_TRUE(zv_dns_client_request(c, host, 8080, &r, 3));
        for (int i = 0; i < max_ms && !r.called; ++i) {
            uv_run(&ev_->loop, UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        uv_run(&ev_->loop, UV_RUN_NOWAIT);
        return r;
    }
    zvtest::LogCapture log_;
    zvtest::TempDir dir_;
    zv_settings_t saved_;
    zv_event_loop_t *ev_ = nullptr;
};

// The first of the two A records is used, and the request's port, 8080, is put into the address.
TEST_F(DnsClientTest, AnswerGivesTheFirstAddressWithThePort) {
    FakeNameServer ns([](const Bytes &q) { return std::vector<Bytes>{AnswerTo(q, {A(7), A(8)})}; });
    Result r = Resolve(ns.port(), "host.test");
    ASSERT_TRUE(r.has_addr);
    EXPECT_EQ(r.addr.sin_addr.s_addr, inet_addr("10.0.0.7"));
    EXPECT_EQ(ntohs(r.addr.sin_port), 8080);
    EXPECT_TRUE(log_.Contains("new dns request mark: 3 domain: host.test port: 8080"));
}

// The forged reply's id differs, so the client must ignore it and take the second, matching reply.
TEST_F(DnsClientTest, ForgedRepliesAreIgnored) {
    // First a reply with another identifier, then the true one.
    FakeNameServer ns([](const Bytes &q) {
        Bytes forged = AnswerTo(q, {A(66)});
        forged[0] ^= 0xff;
        return std::vector<Bytes>{forged, AnswerTo(q, {A(5)})};
    });
    Result r = Resolve(ns.port(), "host.test");
    ASSERT_TRUE(r.has_addr);
    EXPECT_EQ(r.addr.sin_addr.s_addr, inet_addr("10.0.0.5"));
}

TEST_F(DnsClientTest, CnameOnlyIsInvalid) {
    FakeNameServer ns([](const Bytes &q) { return std::vector<Bytes>{AnswerTo(q, {Cname()})}; });
    Result r = Resolve(ns.port(), "host.test");
    EXPECT_TRUE(r.called);
    EXPECT_FALSE(r.has_addr);
    EXPECT_TRUE(log_.Contains("dns resolved invalid: host.test"));
}

// With a 200 ms timeout and a silent server, exactly one query is sent and the callback reports
// failure.
TEST_F(DnsClientTest, SilentServerTimesOut) {
    g_zv_settings.dns_timeout_ms = 200;
    FakeNameServer ns([](const Bytes &) { return std::vector<Bytes>{}; });
    Result r = Resolve(ns.port(), "host.test");
    EXPECT_TRUE(r.called);
    EXPECT_FALSE(r.has_addr);
    EXPECT_EQ(ns.queries(), 1);
    EXPECT_TRUE(log_.Contains("dns resolved timeout: host.test"));
}

// A literal IPv4 address is returned without any query reaching the server.
TEST_F(DnsClientTest, LiteralAddressNeedsNoQuery) {
    FakeNameServer ns([](const Bytes &q) { return std::vector<Bytes>{AnswerTo(q, {A(1)})}; });
    Result r = Resolve(ns.port(), "192.0.2.9");
    ASSERT_TRUE(r.has_addr);
    EXPECT_EQ(r.addr.sin_addr.s_addr, inet_addr("192.0.2.9"));
    EXPECT_EQ(ns.queries(), 0);
}

// Mark 0 and a silent server keep the client in its requesting state; after it is freed, 50 loop
// runs must not deliver a callback.
TEST_F(DnsClientTest, CancelWhileWaiting) {
    FakeNameServer ns([](const Bytes &) { return std::vector<Bytes>{}; });
    g_zv_settings.dns_port = ns.port();
    Result r;
    zv_dns_client_t *c = zv_dns_client_create(ev_, OnResult);
    ASSERT_TRUE(zv_dns_client_request(c, "host.test", 80, &r, 0));
    EXPECT_EQ(zv_dns_client_state(c), DNSC_REQUESTING);
    zv_dns_client_free(c);  // the session ended; no callback may follow
    for (int i = 0; i < 50; ++i) uv_run(&ev_->loop, UV_RUN_NOWAIT);
    EXPECT_FALSE(r.called);
}

}  // namespace
