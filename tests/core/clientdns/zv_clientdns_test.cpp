// The client side of the DNS service against a datagram socket pair standing in for the
// adapter and a loopback socket standing in for the upstream server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_dns.h"
#include "client/zv_sdwan_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(uint8_t *p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
unsigned get16(const uint8_t *p) {
    return (p[0] << 8) | p[1];
}

// A DNS query message for name (type A), with an EDNS OPT record when edns is set.
Bytes dns_query(const std::string &name, uint16_t id, bool edns = false) {
    // The 12-byte header starts zeroed, so every count except the question count (and the
    // additional count when edns is set) stays 0.
    Bytes m(12, 0);
    put16(m.data(), id);
    m[2] = 0x01;  // recursion desired
    put16(m.data() + 4, 1);
    size_t start = 0;
    // Emits one length-prefixed label per dot-separated piece, and the <= bound lets the piece
    // after the last dot through. For "a.b": start 0 finds dot 1 and pushes 1,'a'; start 2 finds
    // no dot, uses 3 and pushes 1,'b'; start 4 ends the loop.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
    // Question type 1 (A) and class 1 (IN), two bytes each.
    for (uint8_t b : {0, 1, 0, 1}) m.push_back(b);
    if (edns) {
        // The additional count becomes 1 for the OPT record appended next. It has an empty owner
        // name, type 41, the class field carrying the advertised UDP payload size, and zero TTL
        // and data length, 11 bytes in all. The relay test strips exactly these 11 bytes to build
        // its answer.
        put16(m.data() + 10, 1);
        for (uint8_t b : {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0}) m.push_back(b);
    }
    return m;
}

// Packet word + IPv4 + UDP around a payload, from src:sport to dst:dport.
Bytes udp_packet(const Bytes &payload, const char *src, uint16_t sport, const char *dst, uint16_t dport) {
    // Four bytes of packet word, a 20-byte IPv4 header without options and an 8-byte UDP header,
    // all zeroed, so both checksums are left 0.
    Bytes p(4 + 20 + 8, 0);
    // Bytes 2 and 3 of the packet word become 0x0800, the IPv4 EtherType.
    p[2] = 0x08;
    uint8_t *h = p.data() + 4;
    // Version 4 with a header length of 5 words (20 bytes); the query check turns away 0x46.
    h[0] = 0x45;
    // The IPv4 total length covers the 28 header bytes and the payload but not the packet word;
    // check_reply applies the same rule to replies.
    put16(h + 2, static_cast<unsigned>(28 + payload.size()));
    put16(h + 4, 0x1234);
    h[8] = 64;
    h[9] = 17;
    // inet_addr already yields network order, so the copies lay the address bytes down as written.
    uint32_t s = inet_addr(src), d = inet_addr(dst);
    memcpy(h + 12, &s, 4);
    memcpy(h + 16, &d, 4);
    put16(h + 20, sport);
    put16(h + 22, dport);
    put16(h + 24, static_cast<unsigned>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Adds big-endian words to a one's-complement sum without folding, so a pseudo-header sum can be
// passed in and carried on over the UDP bytes. An odd last byte counts as the high byte of a
// zero-padded word.
uint32_t sum16(uint32_t sum, const uint8_t *p, size_t n) {
    for (; n > 1; p += 2, n -= 2) sum += get16(p);
    if (n) sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}
// Folds carries back into the low 16 bits until none remain, e.g. 0x2fffd becomes 0xfffd + 2 =
// 0xffff; data that includes a correct checksum folds to 0xffff.
uint16_t folded(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Each test gets a fresh datagram pair and event loop: the code under test writes replies to the
// session's tun descriptor pair_[0], and the test reads them from pair_[1].
class ClientDns : public ::testing::Test {
protected:
    void SetUp() override {
        // Datagram sockets keep each packet a separate message, so one recv in adapter() reads
        // exactly one reply.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair_));
        zvsd_session.tun.fd = pair_[0];
        ASSERT_EQ(1, zv_ev_init(&zvsd_core.ev));
    }
    void TearDown() override {
        zv_ev_destroy(&zvsd_core.ev);
        zvsd_core.ev.handle = -2;
        // The DNS service is shut down before the record it was set up with is freed below.
        zvsd_clt_dns_shutdown();
        zvsd_session.tun.fd = -1;
        if (clt_) zvsd_clt_record_free(clt_);
        zvsd_core.clt = nullptr;
        close(pair_[0]);
        close(pair_[1]);
        if (upstream_ >= 0) close(upstream_);
    }

    // Builds a complete text from a base holding the required sections plus extra. The record is
    // installed as the core's before the DNS setup runs.
    void load(const std::string &extra) {
        std::string text =
            "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.66.0.2/24\n[sdwan_group]\ngroupid = 7\n"
            "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\np2pcatd_host = 127.0.0.1\n"
            "p2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n" +
            extra;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt_ = zvsd_clt_new();
        // A failed ASSERT here returns only from load, and the calling test goes on.
        ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt_));
        zvsd_core.clt = clt_;
        zvsd_clt_dns_setup(clt_);
    }
    void load_default() {
        load(
            "[sdwan_forward_config]\nenabled = 1\n[sdwan_domain]\n"
            "record = corp.zv@peer.corp.zv@10.66.0.3,10.66.0.4@\n" +
            forwarder_);
    }

    // A loopback socket as the upstream; the forwarder points at it.
    void upstream() {
        // Binding to port 0 lets the kernel pick a free port; getsockname reads it back so the
        // forwarder text names that port.
        upstream_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(upstream_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        socklen_t sl = sizeof sa;
        getsockname(upstream_, reinterpret_cast<sockaddr *>(&sa), &sl);
        forwarder_ = "[sdwan_forward_dns]\naddress = 127.0.0.1@" + std::to_string(ntohs(sa.sin_port)) + "\n";
    }

    // Returns -1 for a non-query without calling the handler, otherwise the handler's result. The
    // tests expect 0 when the service takes the query and 1 when it is left to the tunnel.
    int handle(Bytes &pkt) {
        if (!zvsd_clt_dns_is_query(clt_, pkt.data(), pkt.size())) return -1;
        return zvsd_clt_dns_handle(&zvsd_session.tun, clt_, pkt.data(), pkt.size());
    }

    // What the adapter received (empty when nothing within wait_ms).
    Bytes adapter(int wait_ms = 0) {
        pollfd p{pair_[1], POLLIN, 0};
        // With wait_ms 0 this only checks whether a reply is already queued; a failed recv below
        // yields an empty result.
        if (poll(&p, 1, wait_ms) <= 0) return {};
        Bytes b(8192);
        ssize_t n = recv(pair_[1], b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

    // Runs the loop for about ms milliseconds; the run ends the loop for good.
    void run_loop(unsigned ms) {
        // The one-shot timer stops the loop after ms. A stopped loop is not run again, so a test
        // calls this at most once and adds any other timers before it.
        zv_ev_add_timer(
            &zvsd_core.ev, ms, 0,
            [](int, void *, int *, int) {
                zv_ev_stop(&zvsd_core.ev);
                return -1;
            },
            nullptr);
        zv_ev_run(&zvsd_core.ev);
    }

    // The reply packet is a well-formed answer to q: addresses and ports swapped, both
    // checksums right; returns its DNS message.
    Bytes check_reply(const Bytes &r, const Bytes &q) {
        EXPECT_GE(r.size(), 4u + 28u + 12u);
        // After the failure is recorded, a short packet returns early so no field is read past its
        // end.
        if (r.size() < 44) return {};
        const uint8_t *ip = r.data() + 4, *qip = q.data() + 4;
        EXPECT_EQ(0, memcmp(ip + 12, qip + 16, 4)) << "source is the queried address";
        EXPECT_EQ(0, memcmp(ip + 16, qip + 12, 4)) << "destination is the asking address";
        EXPECT_EQ(get16(ip + 20), get16(qip + 22));
        EXPECT_EQ(get16(ip + 22), get16(qip + 20));
        // The IPv4 total length excludes the 4-byte packet word; the UDP length excludes that word
        // and the 20-byte IPv4 header too.
        EXPECT_EQ(get16(ip + 2), r.size() - 4);
        EXPECT_EQ(get16(ip + 24), r.size() - 24);
        // All 20 header bytes, checksum field included, must fold to 0xffff.
        EXPECT_EQ(0xffff, folded(sum16(0, ip, 20))) << "IPv4 header checksum";
        // UDP pseudo-header: the source and destination addresses (8 bytes from offset 12),
        // protocol 17 and the UDP length. The UDP header and payload are then added on.
        uint32_t s = sum16(0, ip + 12, 8) + 17 + get16(ip + 24);
        EXPECT_EQ(0xffff, folded(sum16(s, ip + 20, r.size() - 24))) << "UDP checksum";
        // The DNS message starts after the 32 bytes of packet word, IPv4 header and UDP header.
        return Bytes(r.begin() + 32, r.end());
    }

    int pair_[2] = {-1, -1};
    int upstream_ = -1;
    std::string forwarder_;
    zvsd_clt_t *clt_ = nullptr;
};

TEST_F(ClientDns, WhichPacketsAreQueries) {
    load_default();
    struct Case {
        const char *what;
        bool expect;
        void (*change)(Bytes &);
    };
    const Case cases[] = {
        {"a plain query to port 53", true, [](Bytes &) {}},
        {"a query with an EDNS record", true,
         [](Bytes &p) { p = udp_packet(dns_query("a.b", 7, true), "10.66.0.2", 4000, "10.66.0.0", 53); }},
        {"another destination address", true, [](Bytes &p) { p[4 + 19] = 99; }},
        {"a response", false, [](Bytes &p) { p[32 + 2] |= 0x80; }},
        {"another operation code", false, [](Bytes &p) { p[32 + 2] |= 0x10; }},
        {"two questions", false, [](Bytes &p) { p[32 + 5] = 2; }},
        {"an answer record", false, [](Bytes &p) { p[32 + 7] = 1; }},
        {"two additional records", false, [](Bytes &p) { p[32 + 11] = 2; }},
        {"port 5353", false, [](Bytes &p) { put16(p.data() + 4 + 22, 5353); }},
        {"TCP", false, [](Bytes &p) { p[4 + 9] = 6; }},
        {"IPv4 options", false, [](Bytes &p) { p[4] = 0x46; }},
        {"a later fragment", false, [](Bytes &p) { put16(p.data() + 4 + 6, 0x0010); }},
        {"more fragments follow", false, [](Bytes &p) { put16(p.data() + 4 + 6, 0x2000); }},
        {"cut short", false, [](Bytes &p) { p.resize(4 + 28 + 11); }},
        {"IPv4 length beyond the packet", false,
         [](Bytes &p) { put16(p.data() + 4 + 2, static_cast<unsigned>(p.size())); }},
        {"UDP length beyond the IPv4 length", false,
         [](Bytes &p) { put16(p.data() + 4 + 24, static_cast<unsigned>(p.size())); }},
    };
    for (const Case &c : cases) {
        Bytes p = udp_packet(dns_query("peer.corp.zv", 7), "10.66.0.2", 4000, "10.66.0.0", 53);
        c.change(p);
        EXPECT_EQ(c.expect, zvsd_clt_dns_is_query(clt_, p.data(), p.size())) << c.what;
    }
}

TEST_F(ClientDns, SwitchOffTakesNothing) {
    // There is no sdwan_forward_config section, so the switch is off and even a bound name is not
    // taken.
    load("[sdwan_domain]\nrecord = corp.zv@peer.corp.zv@10.66.0.3@\n");
    Bytes p = udp_packet(dns_query("peer.corp.zv", 7), "10.66.0.2", 4000, "10.66.0.0", 53);
    EXPECT_FALSE(zvsd_clt_dns_is_query(clt_, p.data(), p.size()));
}

TEST_F(ClientDns, BoundNameIsAnsweredFromTheAdapter) {
    load_default();
    // Letter case as asked, an EDNS record in the query: neither may spoil the answer.
    Bytes q = udp_packet(dns_query("Peer.CORP.zv", 0x4242, true), "10.66.0.2", 40000, "10.66.0.0", 53);
    EXPECT_EQ(0, handle(q));
    Bytes m = check_reply(adapter(), q);
    ASSERT_GE(m.size(), 12u);
    EXPECT_EQ(0x4242u, get16(m.data()));
    EXPECT_TRUE(m[2] & 0x80) << "response bit";
    EXPECT_EQ(1u, get16(m.data() + 4));
    EXPECT_EQ(2u, get16(m.data() + 6)) << "one answer count per record";
    EXPECT_EQ(0u, get16(m.data() + 8));
    EXPECT_EQ(0u, get16(m.data() + 10)) << "the query's EDNS record is not claimed";
    const size_t qlen = dns_query("Peer.CORP.zv", 0).size();
    // The reply is the query without its OPT record plus two 16-byte answers. Each answer holds a
    // 2-byte name pointer, type, class, a 4-byte TTL, the data length and 4 address bytes.
    ASSERT_EQ(qlen + 2 * 16, m.size());
    // Comparing from offset 12 checks that the question bytes, letter case included, come back
    // unchanged.
    EXPECT_EQ(0, memcmp(m.data() + 12, dns_query("Peer.CORP.zv", 0).data() + 12, qlen - 12))
        << "question as asked";
    std::vector<std::string> addrs;
    for (int i = 0; i < 2; i++) {
        const uint8_t *rr = m.data() + qlen + 16 * i;
        // 0xc00c is a compression pointer to offset 12, where the question name begins.
        EXPECT_EQ(0xc00cu, get16(rr));
        EXPECT_EQ(1u, get16(rr + 2));
        EXPECT_EQ(4u, get16(rr + 10));
        char t[16];
        addrs.push_back(inet_ntop(AF_INET, rr + 12, t, sizeof t));
    }
    // The answer order is not fixed, so the addresses are sorted before comparing.
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ((std::vector<std::string>{"10.66.0.3", "10.66.0.4"}), addrs);
    EXPECT_EQ(1u, zvsd_clt_dns_stats()->local);
}

TEST_F(ClientDns, ReverseLookupGetsAnEmptyAnswer) {
    load_default();
    for (const char *name : {"3.0.66.10.in-addr.arpa", "b.a.9.8.ip6.arpa"}) {
        Bytes q = udp_packet(dns_query(name, 9, true), "10.66.0.2", 40001, "10.66.0.0", 53);
        EXPECT_EQ(0, handle(q)) << name;
        Bytes m = check_reply(adapter(), q);
        // A reply exactly as long as the plain query means no answers and no OPT record were
        // added.
        ASSERT_EQ(dns_query(name, 9).size(), m.size()) << name;
        EXPECT_TRUE(m[2] & 0x80);
        EXPECT_EQ(0, m[3] & 0x0f) << "no error";
        EXPECT_EQ(0u, get16(m.data() + 6));
        EXPECT_EQ(0u, get16(m.data() + 10));
    }
}

TEST_F(ClientDns, OtherNamesAreRelayedOnceAndAnswered) {
    upstream();
    load_default();
    Bytes q = udp_packet(dns_query("www.example.lab", 0x7777, true), "10.66.0.2", 40002, "10.66.0.0", 53);
    Bytes again = q;
    EXPECT_EQ(0, handle(q));
    // The copy has the same source port and identifier. It is counted as a duplicate and leaves
    // the pending count at 1.
    EXPECT_EQ(0, handle(again)) << "the repeated query is taken too";
    EXPECT_EQ(1u, zvsd_clt_dns_pending());
    EXPECT_EQ(1u, zvsd_clt_dns_stats()->duplicates);
    EXPECT_TRUE(adapter().empty()) << "nothing is answered before the upstream";

    // The upstream gets the query whole, once.
    pollfd p{upstream_, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 1000));
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(upstream_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    Bytes sent = dns_query("www.example.lab", 0x7777, true);
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), n);
    EXPECT_EQ(0, memcmp(buf, sent.data(), sent.size()));
    // MSG_DONTWAIT makes recv return -1 at once when no second datagram waits.
    EXPECT_EQ(-1, recv(upstream_, buf, sizeof buf, MSG_DONTWAIT)) << "one datagram upstream";

    // A stranger's answer first (refused by the connected relay socket), then one with
    // another identifier (no pending request), then the upstream's.
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    // The answer is the sent query with the response bit set, one answer record, the 11-byte OPT
    // record removed and the additional count cleared. An A record follows that points at the
    // question name, with TTL 60 and address 10.123.0.9.
    Bytes answer = sent;
    answer[2] |= 0x80;
    put16(answer.data() + 6, 1);
    answer.resize(answer.size() - 11);
    put16(answer.data() + 10, 0);
    for (uint8_t b : {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 123, 0, 9}) answer.push_back(b);
    Bytes forged = answer;
    // The forged copy differs only in its last address byte, so a reply carrying it would fail the
    // comparison below.
    forged.back() = 66;
    // from is the relay socket's address as the upstream saw it; the stranger sends from another
    // port.
    sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    close(stranger);
    Bytes other_id = answer;
    put16(other_id.data(), 0x7778);
    // This one comes from the real upstream, but with an identifier no pending request has.
    sendto(upstream_, other_id.data(), other_id.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sendto(upstream_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    // The relay socket's datagrams are handled only while the loop runs.
    run_loop(300);
    Bytes r = adapter(100);
    Bytes m = check_reply(r, q);
    EXPECT_EQ(answer, m) << "the upstream's answer, unchanged";
    EXPECT_TRUE(adapter(50).empty()) << "one answer for the two copies of the query";
    EXPECT_EQ(0u, zvsd_clt_dns_pending());
    EXPECT_EQ(1u, zvsd_clt_dns_stats()->replies);
}

TEST_F(ClientDns, ForwarderInsideTheNetworkLeavesQueriesToTheTunnel) {
    forwarder_ = "[sdwan_forward_dns]\naddress = 10.66.0.9@53\n";
    load_default();
    Bytes q = udp_packet(dns_query("www.example.lab", 1), "10.66.0.2", 40003, "10.66.0.9", 53);
    // 1 means the packet is left to the tunnel, and nothing is relayed or pending.
    EXPECT_EQ(1, handle(q));
    EXPECT_EQ(0u, zvsd_clt_dns_pending());
    // Bound names are still answered locally.
    Bytes b = udp_packet(dns_query("peer.corp.zv", 2), "10.66.0.2", 40003, "10.66.0.9", 53);
    EXPECT_EQ(0, handle(b));
    EXPECT_FALSE(adapter().empty());
}

}  // namespace

namespace {

// It is a global so the captureless timer callback, converted to a function pointer, can store its
// reading; 99 makes an untouched value fail the check.
unsigned g_pending_at_8s = 99;

TEST_F(ClientDns, UnansweredQueriesExpireAfterTenSeconds) {
    upstream();
    load_default();
    Bytes q = udp_packet(dns_query("slow.example.lab", 0x0101), "10.66.0.2", 40004, "10.66.0.0", 53);
    EXPECT_EQ(0, handle(q));
    EXPECT_EQ(1u, zvsd_clt_dns_pending());
    // One run of the loop (a run ends it for good): a look at 8 s, the end at 12.5 s.
    zv_ev_add_timer(
        &zvsd_core.ev, 8000, 0,
        [](int, void *, int *, int) {
            g_pending_at_8s = zvsd_clt_dns_pending();
            return -1;
        },
        nullptr);
    // Both timers share this single run: the look at 8 s fires first, and the stop at 12.5 s comes
    // after it.
    run_loop(12500);
    EXPECT_EQ(1u, g_pending_at_8s) << "still waiting after 8 s";
    EXPECT_EQ(0u, zvsd_clt_dns_pending()) << "gone 10 to 12 s after the query";
    EXPECT_EQ(1u, zvsd_clt_dns_stats()->expired);
}

}  // namespace
