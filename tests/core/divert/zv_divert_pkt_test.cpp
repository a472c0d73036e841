// Divert packet helpers: IPv4 parsing, DNS query acceptance, answer reading, and
// readdressing whose checksums the kernel must accept (raw socket over loopback, root only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_divert_pkt.h"
#include "zv_divert_test_util.h"

using namespace zvdt;

namespace {

// Builds one valid UDP/IPv4 packet, checks what zv_dv_parse reads from it, then makes each bad
// case by changing one field of it, so each refusal can come only from that change.
TEST(DivertPkt, ParseRejectsUnsoundHeaders) {
    // The offsets written below (2, 6, 24) assume a 20-byte IPv4 header, so UDP starts at byte 20.
    // With a 3-byte payload the UDP length is 11 and the total length is 31.
    auto good = udp(ip("10.0.0.1"), ip("10.0.0.2"), 1000, 53, {1, 2, 3});
    zv_dv_ip_t info;
    ASSERT_EQ(zv_dv_parse(good.data(), good.size(), &info), 0);
    EXPECT_TRUE(info.udp);
    EXPECT_EQ(info.dport, 53);
    EXPECT_EQ(info.payload_len, 3);
    // daddr is compared directly with ip(), so it is kept in the same byte order that ip()
    // returns.
    EXPECT_EQ(info.daddr, ip("10.0.0.2"));

    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
    } cases[] = {
        {"ipv6",
         [] {
             std::vector<uint8_t> v(40, 0);
             // 0x60 puts version 6 in the top nibble, and only IPv4 is accepted.
             v[0] = 0x60;
             return v;
         }()},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
        {"ihl 4",
         [&] {
             auto v = good;
             // 0x44 keeps version 4 but sets IHL to 4 words (16 bytes), below the 20-byte minimum
             // header.
             v[0] = 0x44;
             return v;
         }()},
        {"ihl beyond total",
         [&] {
             auto v = good;
             // IHL 15 claims a 60-byte header, but the whole packet is only 31 bytes.
             v[0] = 0x4F;
             return v;
         }()},
        {"total beyond buffer",
         [&] {
             auto v = good;
             // Offset 2 is the IPv4 total length. A value one more than the buffer holds must be
             // refused rather than read past the end.
             put16(v, 2, static_cast<uint16_t>(v.size() + 1));
             return v;
         }()},
    };
    for (const auto &c : cases) EXPECT_EQ(zv_dv_parse(c.pkt.data(), c.pkt.size(), &info), -1) << c.what;

    // A whole UDP datagram whose length is impossible is no sound packet (no checksum can
    // be made for it), and readdressing leaves it as it was; in a fragment the stated
    // length is the whole datagram's, so it is not held against the fragment.
    for (uint16_t ulen : {7, 12, 400}) {
        auto lying = good;
        // Offset 24 is the UDP length field. 7 is below the 8-byte UDP header, 12 is one more than
        // the 11 bytes present, and 400 is far beyond them.
        put16(lying, 24, ulen);
        EXPECT_EQ(zv_dv_parse(lying.data(), lying.size(), &info), -1) << ulen;
        auto before = lying;
        // A refused packet makes readdressing return -1, and the comparison that follows checks
        // that no byte was touched.
        EXPECT_EQ(zv_dv_set_saddr(lying.data(), lying.size(), ip("1.2.3.4")), -1);
        EXPECT_EQ(lying, before);
        put16(lying, 6, 0x2000);  // more fragments
        EXPECT_EQ(zv_dv_parse(lying.data(), lying.size(), &info), 0) << ulen;
    }
}

// Each case pairs a DNS message with the name zv_dv_dns_query_name must return (leading dot, lower
// case), or with null where it must return -1.
TEST(DivertDns, QueryAcceptanceTable) {
    auto good = dns_query("www.example.com");
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        const char *name;  // null: refused
    } cases[] = {
        {"good", good, ".www.example.com"},
        {"single label", dns_query("localhost"), ".localhost"},
        {"bad flags (no recursion)", dns_query("www.example.com", 0x0000), nullptr},
        {"response flags", dns_query("www.example.com", 0x8180), nullptr},
        {"two questions",
         [] {
             // Flags 0x0100 set only recursion desired. QDCOUNT is 2, which is refused even though
             // both questions are well formed.
             auto m = dns_header(0x0100, 2, 0);
             name_bytes(m, "a.example.com");
             m.insert(m.end(), {0, 1, 0, 1});
             name_bytes(m, "b.example.com");
             m.insert(m.end(), {0, 1, 0, 1});
             return m;
         }(),
         nullptr},
        {"EDNS OPT record (resolved, dig)",
         [] {
             auto m = dns_header(0x0100, 1, 0, 0, 1);
             name_bytes(m, "www.example.com");
             // After type A and class IN comes the OPT record: root owner 0, type 41, class 0x0400
             // (a UDP size of 1024), TTL 0 and RDLENGTH 0.
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0});
             return m;
         }(),
         ".www.example.com"},
        {"EDNS with options and the AD bit",
         [] {
             // 0x0120 adds the AD bit (0x0020) to recursion desired, and the query must still be
             // accepted.
             auto m = dns_header(0x0120, 1, 0, 0, 1);
             name_bytes(m, "www.example.com");
             // RDLENGTH 4 covers one option with code 10 and zero length, so the record ends
             // exactly at the end of the message.
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 0});
             return m;
         }(),
         ".www.example.com"},
        {"OPT record longer than the payload",
         [] {
             auto m = dns_header(0x0100, 1, 0, 0, 1);
             name_bytes(m, "www.example.com");
             // RDLENGTH says 9, but only one byte follows, so the record runs past the message.
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 9, 0});
             return m;
         }(),
         nullptr},
        {"additional record that is not OPT",
         [] {
             auto m = dns_header(0x0100, 1, 0, 0, 1);
             name_bytes(m, "www.example.com");
             // Type 1, class 1 in the additional section is an A record, not OPT.
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
             return m;
         }(),
         nullptr},
        {"two additional records",
         [] {
             // ARCOUNT 2 with two OPT records is refused: at most one additional record is
             // accepted.
             auto m = dns_header(0x0100, 1, 0, 0, 2);
             name_bytes(m, "www.example.com");
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0});
             m.insert(m.end(), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0});
             return m;
         }(),
         nullptr},
        {"mixed case is read in lower case", dns_query("WWW.Example.COM"), ".www.example.com"},
        {"truncated type/class", std::vector<uint8_t>(good.begin(), good.end() - 1), nullptr},
        {"trailing byte",
         [&] {
             auto m = good;
             // One extra byte after the question is refused, because the message must end exactly
             // where the parse ends.
             m.push_back(0);
             return m;
         }(),
         nullptr},
        {"truncated in a label", std::vector<uint8_t>(good.begin(), good.begin() + 20), nullptr},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), nullptr},
        {"compression pointer",
         [] {
             auto m = dns_header(0x0100, 1, 0);
             // 0xC0 starts a compression pointer to offset 12. A query name must be written out in
             // labels.
             m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1});
             return m;
         }(),
         nullptr},
        {"label of 64", dns_query(std::string(64, 'a') + ".com"), nullptr},
        {"root name",
         [] {
             auto m = dns_header(0x0100, 1, 0);
             // A lone zero byte is the root name. It would give an empty name, so it is refused.
             m.insert(m.end(), {0, 0, 1, 0, 1});
             return m;
         }(),
         nullptr},
    };
    for (const auto &c : cases) {
        // One byte more than ZV_DV_NAME_MAX leaves room for the terminating nul that EXPECT_STREQ
        // relies on.
        char name[ZV_DV_NAME_MAX + 1];
        int n = zv_dv_dns_query_name(c.msg.data(), c.msg.size(), name);
        if (c.name) {
            ASSERT_EQ(n, static_cast<int>(strlen(c.name))) << c.what;
            EXPECT_STREQ(name, c.name) << c.what;
        } else {
            EXPECT_EQ(n, -1) << c.what;
        }
    }
}

TEST(DivertDns, QueryNameLengthLimits) {
    // Four labels of 62 (4 * 63 decoded) plus ".a" is 254: one too many; a fourth label
    // one character shorter gives 253.
    std::string l62(62, 'x');
    // With the leading dot this is 1+62+1+62+1+62+1+61+2 = 253 characters, exactly the limit.
    std::string name253 = l62 + "." + l62 + "." + l62 + "." + std::string(61, 'y') + ".a";
    std::string name254 = l62 + "." + l62 + "." + l62 + "." + l62 + ".a";
    char out[ZV_DV_NAME_MAX + 1];
    auto m = dns_query(name253);
    EXPECT_EQ(zv_dv_dns_query_name(m.data(), m.size(), out), 253);
    m = dns_query(name254);
    EXPECT_EQ(zv_dv_dns_query_name(m.data(), m.size(), out), -1);
}

// Each case gives the expected return value, the A addresses kept in order, and max_ttl. The cases
// show that max_ttl is the largest TTL among the kept A records only: 600 from 300 and 600, and 30
// where skipped records carry 900.
TEST(DivertDns, AnswerTable) {
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        int rc;
        std::vector<const char *> addrs;
        uint32_t ttl;
    } cases[] = {
        {"two A",
         dns_answer("www.example.com", {a_rr("1.2.3.4", 300), a_rr("5.6.7.8", 600)}),
         0,
         {"1.2.3.4", "5.6.7.8"},
         600},
        {"CNAME, AAAA and CH skipped",
         dns_answer("www.example.com",
                    {Rr{5, 1, 900, {3, 'c', 'd', 'n', 0xC0, 12}}, Rr{28, 1, 900, std::vector<uint8_t>(16, 1)},
                     Rr{1, 3, 900, {9, 9, 9, 9}}, a_rr("1.2.3.4", 30), Rr{1, 1, 900, {1, 2, 3, 4, 5}}}),
         0,
         {"1.2.3.4"},
         30},
        {"no A at all",
         dns_answer("www.example.com", {Rr{28, 1, 60, std::vector<uint8_t>(16, 0)}}),
         0,
         {},
         0},
        {"top-bit TTL read as 0", dns_answer("x.org", {a_rr("1.1.1.1", 0x80000000u)}), 0, {"1.1.1.1"}, 0},
        {"truncated last record",
         [] {
             // Cutting two bytes leaves the second A record's data short. The first record is
             // still kept and the call still returns 0.
             auto m = dns_answer("www.example.com", {a_rr("1.2.3.4", 300), a_rr("5.6.7.8", 600)});
             m.resize(m.size() - 2);
             return m;
         }(),
         0,
         {"1.2.3.4"},
         300},
        {"count above records",
         [] {
             auto m = dns_answer("www.example.com", {a_rr("1.2.3.4", 300)});
             // Offset 6 is ANCOUNT. Claiming 40 answers when only one is present stops at the end
             // of the message and keeps what was read.
             put16(m, 6, 40);
             return m;
         }(),
         0,
         {"1.2.3.4"},
         300},
        {"uncompressed owner",
         [] {
             // Starts with no answers, then sets ANCOUNT to 1 and appends a record whose owner is
             // written out in labels rather than as a pointer: type A, class IN, TTL 50, RDLENGTH
             // 4, address 7.7.7.7.
             auto m = dns_answer("a.b", {});
             put16(m, 6, 1);
             name_bytes(m, "a.b");
             m.insert(m.end(), {0, 1, 0, 1, 0, 0, 0, 50, 0, 4, 7, 7, 7, 7});
             return m;
         }(),
         0,
         {"7.7.7.7"},
         50},
        {"NXDOMAIN", dns_answer("www.example.com", {a_rr("1.2.3.4", 300)}, 0x8183), -1, {}, 0},
        {"authoritative answer", dns_answer("www.example.com", {a_rr("1.2.3.4", 300)}, 0x8580), 0, {"1.2.3.4"}, 300},
        {"query flags", dns_answer("www.example.com", {a_rr("1.2.3.4", 300)}, 0x0100), -1, {}, 0},
        {"no answers", dns_answer("www.example.com", {}), -1, {}, 0},
        {"two questions",
         [] {
             auto m = dns_answer("www.example.com", {a_rr("1.2.3.4", 300)});
             // Offset 4 is QDCOUNT. A response with two questions is refused.
             put16(m, 4, 2);
             return m;
         }(),
         -1,
         {},
         0},
        {"four bytes after the name",
         [] {
             auto m = dns_answer("www.example.com", {a_rr("1.2.3.4", 300)});
             m.resize(12 + 17 + 4);
             return m;
         }(),
         -1,
         {},
         0},
        {"name past the end",
         std::vector<uint8_t>{0xBE, 0xEF, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 30, 'a'},
         -1,
         {},
         0},
    };
    for (const auto &c : cases) {
        zv_dv_answer_t a;
        ASSERT_EQ(zv_dv_dns_answer(c.msg.data(), c.msg.size(), &a), c.rc) << c.what;
        if (c.rc < 0) continue;
        ASSERT_EQ(a.count, static_cast<int>(c.addrs.size())) << c.what;
        for (size_t i = 0; i < c.addrs.size(); i++) EXPECT_EQ(a.addrs[i], ip(c.addrs[i])) << c.what;
        EXPECT_EQ(a.max_ttl, c.ttl) << c.what;
    }
    // The answer also carries the question name in query-name form (leading dot, length 16 not
    // counting the nul), which zv_dv_cache_learn matches against cache entries.
    zv_dv_answer_t a;
    auto m = dns_answer("www.example.com", {a_rr("1.2.3.4", 1)});
    ASSERT_EQ(zv_dv_dns_answer(m.data(), m.size(), &a), 0);
    EXPECT_STREQ(a.name, ".www.example.com");
    EXPECT_EQ(a.name_len, 16);
}

// Each packet must pass checksums_ok as built, so a failure after readdressing points at
// zv_dv_set_saddr or zv_dv_set_daddr.
TEST(DivertPkt, ReaddressingRecomputesEveryChecksum) {
    // Three bytes make the UDP checksum run over an odd length. The "udp even" case is its
    // four-byte counterpart.
    std::vector<uint8_t> odd_payload = {'o', 'd', 'd'};
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
    } cases[] = {
        {"udp", udp(ip("192.168.1.10"), ip("8.8.8.8"), 5353, 53, odd_payload)},
        {"udp even", udp(ip("192.168.1.10"), ip("8.8.8.8"), 5353, 53, {1, 2, 3, 4})},
        {"tcp", tcp(ip("192.168.1.10"), ip("1.1.1.1"), 40000, 443, 0x02)},
        {"icmp", icmp_echo(ip("192.168.1.10"), ip("9.9.9.9"))},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(checksums_ok(c.pkt)) << c.what;
        auto p = c.pkt;
        ASSERT_EQ(zv_dv_set_saddr(p.data(), p.size(), ip("100.64.7.9")), 0) << c.what;
        EXPECT_EQ(memcmp(&p[12], "\x64\x40\x07\x09", 4), 0) << c.what;
        EXPECT_TRUE(checksums_ok(p)) << c.what;
        // Readdressing a second time, on top of the first change, checks that edits applied one
        // after another keep every checksum right.
        ASSERT_EQ(zv_dv_set_daddr(p.data(), p.size(), ip("192.168.1.10")), 0) << c.what;
        EXPECT_TRUE(checksums_ok(p)) << c.what;
    }
    // An unsound packet is left as it was.
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    auto before = v6;
    EXPECT_EQ(zv_dv_set_saddr(v6.data(), v6.size(), ip("1.2.3.4")), -1);
    EXPECT_EQ(v6, before);
}

// ---- the kernel as the judge (root only) ----

struct Fd {
    // Closes the descriptor when it leaves scope, so an ASSERT that returns early does not leave
    // it open. A failed socket() stores -1, and then nothing is closed.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool readable(int fd, int ms) {
    // True only when poll reports the one descriptor ready within ms milliseconds. A timeout (0)
    // or an error (-1) gives false.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

uint16_t bound_port(int fd) {
    // The tests bind with port 0 (the zeroed sockaddr), so the kernel picks the port. This reads
    // it back in host order.
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

int send_raw(int raw, const std::vector<uint8_t> &p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Bytes 16 to 19 of the IPv4 header are the destination address. They are copied as they stand
    // into sin_addr, which is in network order.
    memcpy(&to.sin_addr, &p[16], 4);
    return static_cast<int>(
        sendto(raw, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
}

class DivertKernel : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body. raw stays -1, so TearDown closes nothing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (raw sockets)";
        // IPPROTO_RAW sends each packet with the IPv4 header the test built, so the readdressed
        // headers reach the kernel as written.
        raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        ASSERT_GE(raw, 0);
    }
    void TearDown() override {
        if (raw >= 0) close(raw);
    }
    int raw = -1;
};

TEST_F(DivertKernel, ReaddressedUdpIsDelivered) {
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip("127.0.0.1");
    ASSERT_EQ(bind(u.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // The crafted packet is sent to this kernel-chosen port on 127.0.0.1.
    uint16_t port = bound_port(u.fd);

    // As it came from the acceleration server: addressed elsewhere, then readdressed.
    auto p = udp(ip("203.0.113.5"), ip("100.64.7.9"), 40001, port, {'h', 'e', 'l', 'l', 'o'});
    ASSERT_EQ(zv_dv_set_daddr(p.data(), p.size(), ip("127.0.0.1")), 0);
    ASSERT_EQ(zv_dv_set_saddr(p.data(), p.size(), ip("127.0.0.2")), 0);

    // Control first: the same packet with a broken UDP checksum must be refused, which
    // shows that this path checks checksums at all.
    auto broken = p;
    // Byte 27 is the low byte of the UDP checksum (the UDP header starts at 20, and its checksum
    // is at 26 to 27).
    broken[27] ^= 0x5A;
    ASSERT_EQ(send_raw(raw, broken), static_cast<int>(broken.size()));
    EXPECT_FALSE(readable(u.fd, 300)) << "kernel accepted a broken checksum: the test proves nothing";

    ASSERT_EQ(send_raw(raw, p), static_cast<int>(p.size()));
    ASSERT_TRUE(readable(u.fd, 2000));
    char buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(u.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The socket sees the rewritten source address and the port the packet was built with, so both
    // address changes took effect.
    EXPECT_EQ(from.sin_addr.s_addr, ip("127.0.0.2"));
    EXPECT_EQ(ntohs(from.sin_port), 40001);
}

TEST_F(DivertKernel, ReaddressedFragmentsReassemble) {
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip("127.0.0.1");
    ASSERT_EQ(bind(u.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    uint16_t port = bound_port(u.fd);

    std::vector<uint8_t> payload(64);
    // Each byte differs from its neighbours (1, 4, 7, …), so fragments joined in the wrong order
    // or at the wrong offset would not compare equal.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 3 + 1);
    auto whole = udp(ip("203.0.113.5"), ip("100.64.7.9"), 40002, port, payload);
    // Split after 32 bytes of the UDP datagram (offset 4 in 8-byte units).
    std::vector<uint8_t> l4(whole.begin() + 20, whole.end());
    // f1 holds the UDP header and the first 24 payload bytes with flags 0x2000 (more fragments,
    // offset 0). f2 holds the last 40 bytes at offset 4 (byte 32) with no more-fragments bit. Both
    // share ID 0x7777, so the kernel joins them.
    auto f1 = ipv4(17, ip("203.0.113.5"), ip("100.64.7.9"), std::vector<uint8_t>(l4.begin(), l4.begin() + 32),
                   0x7777, 0x2000);
    auto f2 = ipv4(17, ip("203.0.113.5"), ip("100.64.7.9"), std::vector<uint8_t>(l4.begin() + 32, l4.end()),
                   0x7777, 0x0004);
    // The UDP checksum can be checked only on the reassembled datagram, so delivery shows that
    // readdressing f1, the only fragment holding the UDP header, adjusted that checksum for the
    // new addresses.
    for (auto *f : {&f1, &f2}) {
        ASSERT_EQ(zv_dv_set_daddr(f->data(), f->size(), ip("127.0.0.1")), 0);
        ASSERT_EQ(zv_dv_set_saddr(f->data(), f->size(), ip("127.0.0.2")), 0);
    }
    ASSERT_EQ(send_raw(raw, f1), static_cast<int>(f1.size()));
    ASSERT_EQ(send_raw(raw, f2), static_cast<int>(f2.size()));
    ASSERT_TRUE(readable(u.fd, 2000)) << "reassembled datagram refused (checksum)";
    std::vector<uint8_t> got(128);
    ssize_t n = recv(u.fd, got.data(), got.size(), 0);
    // One recv returns the whole reassembled 64-byte payload.
    ASSERT_EQ(n, 64);
    got.resize(64);
    EXPECT_EQ(got, payload);
}

TEST_F(DivertKernel, ReaddressedSynIsAnswered) {
    Fd l(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip("127.0.0.1");
    ASSERT_EQ(bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l.fd, 4), 0);
    uint16_t port = bound_port(l.fd);
    // Sees every TCP segment on the host, among them the listener's SYN-ACK.
    Fd sniff(socket(AF_INET, SOCK_RAW, IPPROTO_TCP));
    ASSERT_GE(sniff.fd, 0);

    auto wait_synack = [&](uint16_t sport, int ms) {
        // Reads up to 50 segments, and each wait lasts up to ms, so the whole call can take longer
        // than ms.
        for (int i = 0; i < 50; i++) {
            if (!readable(sniff.fd, ms)) return false;
            uint8_t b[128];
            ssize_t n = recv(sniff.fd, b, sizeof(b), 0);
            // Fewer than 40 bytes cannot hold a minimal IPv4 header plus a minimal TCP header.
            if (n < 40) continue;
            size_t ihl = (b[0] & 15) * 4u;
            // Byte 13 of the TCP header is the flags byte, so ihl + 14 bytes must be present.
            if (static_cast<size_t>(n) < ihl + 14) continue;
            const uint8_t *t = b + ihl;
            // The source port must be the listener's, the destination port the probe's, and 0x12
            // is SYN plus ACK. Any other segment the raw socket sees is skipped.
            if (((t[0] << 8) | t[1]) == port && ((t[2] << 8) | t[3]) == sport && (t[13] & 0x12) == 0x12)
                return true;
        }
        return false;
    };

    // Control: a broken TCP checksum gets no answer.
    auto broken = tcp(ip("198.51.100.7"), ip("100.64.7.9"), 41001, port, 0x02);
    ASSERT_EQ(zv_dv_set_daddr(broken.data(), broken.size(), ip("127.0.0.1")), 0);
    ASSERT_EQ(zv_dv_set_saddr(broken.data(), broken.size(), ip("127.0.0.3")), 0);
    // Byte 37 is the low byte of the TCP checksum (the TCP header starts at 20, and its checksum
    // is at 36 to 37).
    broken[37] ^= 0x33;
    ASSERT_EQ(send_raw(raw, broken), static_cast<int>(broken.size()));
    EXPECT_FALSE(wait_synack(41001, 300)) << "kernel answered a broken checksum: the test proves nothing";

    auto syn = tcp(ip("198.51.100.7"), ip("100.64.7.9"), 41002, port, 0x02);
    ASSERT_EQ(zv_dv_set_daddr(syn.data(), syn.size(), ip("127.0.0.1")), 0);
    ASSERT_EQ(zv_dv_set_saddr(syn.data(), syn.size(), ip("127.0.0.3")), 0);
    ASSERT_EQ(send_raw(raw, syn), static_cast<int>(syn.size()));
    EXPECT_TRUE(wait_synack(41002, 2000));
}

}  // namespace
