// DNS codec: query layout, reply parsing into a cache entry, server selection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/zv_dns.h"
#include "base/zv_utils.h"
#include "zv_test_capture.h"
#include "zv_test_dns.h"

using zvtest::a_record;
using zvtest::reply;
using zvtest::Rr;

namespace {

// Owns the name and the query buffer and frees both in its destructor; sock is -1 because no
// socket is opened.
struct Entry {
    zv_dns_entry_t e{};
    explicit Entry(const char *name) {
        e.name = zv_strdup(name);
        e.sock = -1;
    }
    ~Entry() {
        free(e.name);
        free(e.query);
    }
};

// inet_ntop reads the address in network byte order, as the parser stores it.
std::string dotted(uint32_t a) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

TEST(DnsQuery, Layout) {
    Entry en("www.zarvo.net");  // 13 characters, two dots
    // 31 bytes: a 12-byte header, 15 bytes for the name (3www5zarvo3net0), then 2 bytes of type
    // and 2 of class.
    ASSERT_EQ(zv_dns_build_query("www.zarvo.net", &en.e), 31);
    const uint8_t *q = en.e.query;
    ASSERT_EQ(en.e.query_len, 31);
    // The first two bytes carry the query id, high byte first.
    EXPECT_EQ((uint16_t)(q[0] << 8 | q[1]), en.e.query_id);
    EXPECT_EQ(q[2], 0x01);  // recursion desired
    EXPECT_EQ(q[3], 0x00);
    // Bytes 4 to 30: one question, zero for the other counts, the labels, then type 1 and class 1.
    std::vector<uint8_t> rest(q + 4, q + 31);
    std::vector<uint8_t> want = {0,   1,   0,   0,   0, 0,   0,   0,   3, 'w', 'w', 'w', 5, 'z',
                                 'a', 'r', 'v', 'o', 3, 'n', 'e', 't', 0, 0,   1,   0,   1};
    EXPECT_EQ(rest, want);
}

TEST(DnsQuery, RejectsNamesThatCannotBeAsked) {
    const std::string label64(64, 'x');
    const char *bad[] = {"", ".", "a..b", ".a", "a.", label64.c_str()};
    // Four 63-character labels joined by three dots make 255 characters, one past what is
    // accepted.
    std::string too_long = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                           "." + std::string(63, 'd');  // 255 characters
    for (const char *name : bad) {
        Entry en("x");
        EXPECT_EQ(zv_dns_build_query(name, &en.e), -1) << '"' << name << '"';
    }
    Entry en("x");
    EXPECT_EQ(zv_dns_build_query(too_long.c_str(), &en.e), -1);
    // A single 63-character label is accepted: 12 + 1 + 63 + 1 + 4 = 81 = 63 + 18.
    EXPECT_EQ(zv_dns_build_query(std::string(63, 'a').c_str(), &en.e), 63 + 18);
}

struct ParseCase {
    const char *what;
    std::vector<uint8_t> msg;
    bool ok;
    std::vector<std::string> addrs;  // expected addresses when ok
    uint32_t ttl;                    // expected expiry - now when ok
    const char *log;                 // expected log text ("" = none checked)
};

std::vector<ParseCase> parse_cases() {
    const std::string n = "svc.example.org";
    std::vector<ParseCase> cs;
    cs.push_back(
        {"one A", reply(1, n, {a_record(10, 1, 2, 3)}), true, {"10.1.2.3"}, 300, "address: 10.1.2.3"});
    cs.push_back({"no answers", reply(1, n, {}), true, {"0.0.0.0"}, 150, "No such name: svc.example.org"});
    {
        std::vector<Rr> ten;
        for (int i = 0; i < 10; i++) ten.push_back(a_record(10, 0, 0, (uint8_t)(i + 1)));
        // Of ten A records, only the first eight are kept, in order.
        cs.push_back(
            {"ten A keep eight",
             reply(1, n, ten),
             true,
             {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"},
             300,
             ""});
    }
    {
        Rr cname;
        cname.type = 5;
        cname.data = zvtest::encode_name("other.example.org");
        // A CNAME alone fails to resolve; the same CNAME followed by an A record yields that
        // address.
        cs.push_back({"only CNAME", reply(1, n, {cname}), false, {}, 0, "can't resolve 'svc.example.org'"});
        cs.push_back(
            {"CNAME then A", reply(1, n, {cname, a_record(192, 0, 2, 7)}), true, {"192.0.2.7"}, 300, ""});
    }
    {
        Rr full = a_record(10, 9, 9, 9);
        // The owner name is written out in full instead of as a pointer to the question name.
        full.pointer_name = false;
        cs.push_back({"owner name spelled out", reply(1, n, {full}), true, {"10.9.9.9"}, 300, ""});
    }
    {
        Rr aaaa;
        aaaa.type = 28;
        aaaa.data.assign(16, 1);
        Rr chaos = a_record(1, 1, 1, 1);
        chaos.klass = 3;
        // AAAA records and A records of class 3 are passed over; only the class-1 A record is
        // kept.
        cs.push_back({"other types and classes skipped",
                      reply(1, n, {aaaa, chaos, a_record(10, 0, 0, 9)}),
                      true,
                      {"10.0.0.9"},
                      300,
                      ""});
    }
    // Names are compared with case significant, so "SVC" does not match "svc".
    cs.push_back({"letter case differs",
                  reply(1, "SVC.example.org", {a_record(1, 2, 3, 4)}),
                  false,
                  {},
                  0,
                  "dns parser err: invalid name"});
    cs.push_back({"other name",
                  reply(1, "svc.example.com", {a_record(1, 2, 3, 4)}),
                  false,
                  {},
                  0,
                  "dns parser err: invalid name"});
    // A name that is a prefix of the wanted one fails; no log text is checked for it.
    cs.push_back({"shorter name", reply(1, "svc.example", {a_record(1, 2, 3, 4)}), false, {}, 0, ""});
    {
        auto m = reply(1, n, {a_record(1, 2, 3, 4)});
        m.resize(12);
        cs.push_back({"header only", m, false, {}, 0, ""});
        auto t = reply(1, n, {});
        t.resize(t.size() - 2);  // question cut inside type/class
        // Dropping 2 bytes cuts the question inside its type and class.
        cs.push_back({"question cut short", t, false, {}, 0, "dns parser err: overflow length"});
        auto u = reply(1, n, {});
        u.resize(12 + 8);  // inside the labels, no terminator
        cs.push_back({"labels cut short", u, false, {}, 0, ""});
    }
    {
        auto m = reply(1, n, {a_record(1, 2, 3, 4)});
        m.resize(m.size() - 1);  // data cut
        cs.push_back({"answer data cut", m, false, {}, 0, "can't resolve"});
        // The header claims 5 answers but holds 1; parsing keeps what was read and succeeds.
        auto k = reply(1, n, {a_record(1, 2, 3, 4)}, 5);  // claims more answers than present
        cs.push_back({"answer count too high", k, true, {"1.2.3.4"}, 300, ""});
    }
    {
        Rr odd = a_record(1, 2, 3, 4);
        // An A record with 5 data bytes is skipped; the following valid record is used.
        odd.data.push_back(5);  // A record with 5 data bytes is not an address
        cs.push_back(
            {"A with wrong length", reply(1, n, {odd, a_record(9, 9, 9, 9)}), true, {"9.9.9.9"}, 300, ""});
    }
    return cs;
}

TEST(DnsParse, Table) {
    zv_report_level = 0;
    int i = 0;
    for (auto &c : parse_cases()) {
        Entry en("svc.example.org");
        // rr is set to 3 before each parse, and every successful parse must leave it at 0.
        en.e.rr = 3;
        StdoutCapture cap;
        uint32_t now = zv_now_sec();
        bool ok = zv_dns_parse(c.msg.data(), c.msg.size(), &en.e);
        std::string out = cap.text();
        SCOPED_TRACE(std::to_string(i++) + ": " + c.what);
        EXPECT_EQ(ok, c.ok);
        if (*c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
        if (!c.ok) continue;
        ASSERT_EQ(en.e.count, c.addrs.size());
        for (size_t k = 0; k < c.addrs.size(); k++) EXPECT_EQ(dotted(en.e.addr[k]), c.addrs[k]);
        EXPECT_EQ(en.e.rr, 0);
        // The expiry must be now + ttl, with 1 s allowed for the clock second turning during the
        // parse.
        EXPECT_GE(en.e.expiry, now + c.ttl);
        EXPECT_LE(en.e.expiry, now + c.ttl + 1);
    }
}

// Parses every prefix of a full reply, from 0 bytes to all of it. Only the full length must
// succeed, and any success may hold at most the 2 addresses present.
TEST(DnsParse, SurvivesEveryTruncation) {
    std::vector<Rr> rrs = {a_record(1, 2, 3, 4), a_record(5, 6, 7, 8)};
    auto m = reply(7, "a.b.c", rrs);
    StdoutCapture cap;
    for (size_t len = 0; len <= m.size(); len++) {
        Entry en("a.b.c");
        std::vector<uint8_t> copy(m.begin(), m.begin() + (long)len);  // exact-size buffer for ASan
        bool ok = zv_dns_parse(copy.data(), copy.size(), &en.e);
        if (len == m.size()) {
            EXPECT_TRUE(ok);
        }
        if (ok) {
            EXPECT_LE(en.e.count, 2);
        }
    }
}

TEST(DnsServers, DefaultOrderAndRoundRobin) {
    // A null text restores the four default servers. Indexes wrap, so n = 4 gives the first again,
    // and every default uses port 53.
    ASSERT_EQ(zv_dns_set_servers(nullptr), 0);
    const char *want[] = {"114.114.114.114", "114.114.115.115", "223.5.5.5", "223.6.6.6", "114.114.114.114"};
    for (unsigned n = 0; n < 5; n++) {
        struct sockaddr_in s = zv_dns_server_for(n);
        EXPECT_EQ(dotted(s.sin_addr.s_addr), want[n]) << n;
        EXPECT_EQ(ntohs(s.sin_port), 53);
    }
}

TEST(DnsServers, SettingTable) {
    struct {
        const char *text;
        int rc;
        int count;
    } cases[] = {
        {"127.0.0.1:5353", 0, 1},
        {"127.0.0.1,127.0.0.2:54", 0, 2},
        {"1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4", 0, 4},
        {"1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5", -1, 0},
        {"", -1, 0},
        {"1.1.1.1,", -1, 0},
        {"1.1.1.1:0", -1, 0},
        {"1.1.1.1:70000", -1, 0},
        {"1.1.1.1:", -1, 0},
        {"host.name", -1, 0},
        {"1.1.1.1:53x", -1, 0},
    };
    for (auto &c : cases) {
        ASSERT_EQ(zv_dns_set_servers("9.9.9.9"), 0);
        EXPECT_EQ(zv_dns_set_servers(c.text), c.rc) << c.text;
        EXPECT_EQ(zv_dns_server_count(), c.rc == 0 ? c.count : 1) << c.text;  // failure keeps the old list
    }
    ASSERT_EQ(zv_dns_set_servers("127.0.0.1:5353,127.0.0.2"), 0);
    EXPECT_EQ(ntohs(zv_dns_server_for(0).sin_port), 5353);
    // A port applies only to its own entry, so the second server keeps 53.
    EXPECT_EQ(ntohs(zv_dns_server_for(1).sin_port), 53);
    // Index 3 wraps to 3 mod 2 = 1, the second server.
    EXPECT_EQ(dotted(zv_dns_server_for(3).sin_addr.s_addr), "127.0.0.2");
    // Restores the defaults so later tests see the default list.
    zv_dns_set_servers(nullptr);
}

}  // namespace
