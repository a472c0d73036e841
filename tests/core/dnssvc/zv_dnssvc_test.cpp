// Local DNS service: zone and binding tables, matching (letter case, longest zone, names
// outside or unbound), answers byte for byte, colliding keys, malformed messages (every
// truncation of a valid query, pointer loops, over-long names, reserved label types), the
// reply bound, the log hook and the name helpers.
#include "dns/zv_dns_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/zv_dns_server.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Helpers

struct LogLine {
    // The level as passed to the hook. The line number the hook also gets is not kept.
    int level;
    std::string file;
    std::string text;
};
// Lines go into a global because the hook is a plain function with no user pointer. Readers must
// clear it first, which LogCapture's constructor does.
std::vector<LogLine> g_lines;

// This is the hook passed to zv_dns_srv_set_log. file and text are copied into std::string so they
// outlive the call; the line argument is dropped.
void capture(int level, const char *file, int line, const char *text) {
    g_lines.push_back({level, file, text});
}

// Installs capture for the lifetime of the object and removes it on destruction. Later tests
// without a LogCapture then log to no hook at all instead of into g_lines.
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        zv_dns_srv_set_log(capture);
    }
    ~LogCapture() { zv_dns_srv_set_log(nullptr); }
    // True only for a line whose level and whole text both match exactly; substrings do not count.
    bool has(int level, const std::string &text) const {
        for (const auto &l : g_lines)
            if (l.level == level && l.text == text) return true;
        return false;
    }
};

// Wire form of a dotted name (labels of any length, so that bad names can be built too).
Bytes wire(const std::string &name) {
    Bytes out;
    size_t start = 0;
    // "." is the root and becomes the single zero byte. Any other text is split at each dot, so an
    // empty text or an empty label between dots yields a zero-length label.
    if (name != ".") {
        while (true) {
            size_t dot = name.find('.', start);
            std::string label =
                name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // The label length is written as one byte with no check. A label over 63 characters
            // therefore gives a length byte outside the normal label range, which is how callers
            // build bad names.
            out.push_back((uint8_t)label.size());
            out.insert(out.end(), label.begin(), label.end());
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // The zero byte that ends every name, the root included.
    out.push_back(0);
    return out;
}

// Builds a 12-byte header with each field big-endian. The default flags 0x0100 set only the
// recursion-desired bit, with one question and no other records.
Bytes header(uint16_t id = 0x1234, uint16_t flags = 0x0100, uint16_t qd = 1, uint16_t an = 0, uint16_t ns = 0,
             uint16_t ar = 0) {
    return {(uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(flags >> 8), (uint8_t)flags,
            (uint8_t)(qd >> 8), (uint8_t)qd, (uint8_t)(an >> 8),    (uint8_t)an,
            (uint8_t)(ns >> 8), (uint8_t)ns, (uint8_t)(ar >> 8),    (uint8_t)ar};
}

// Gives header, then name, then type, then class 1 (IN). Its size, 12 + wire length + 4, is the
// qlen that the reply checks below use as the offset of the first answer record.
Bytes query(const std::string &name, uint16_t type = 1, uint16_t id = 0x1234) {
    Bytes q = header(id);
    Bytes n = wire(name);
    q.insert(q.end(), n.begin(), n.end());
    q.insert(q.end(), {(uint8_t)(type >> 8), (uint8_t)type, 0, 1});
    return q;
}

// snprintf truncates zone and host to their field sizes and always NUL-terminates, so over-long
// test names arrive cut short rather than overflowing.
zvsd_cfg_domain_t record(const std::string &zone, const std::string &host = "") {
    zvsd_cfg_domain_t r{};
    snprintf(r.zone, sizeof r.zone, "%s", zone.c_str());
    snprintf(r.host, sizeof r.host, "%s", host.c_str());
    return r;
}

// Builds an A binding. The address from inet_addr goes in network order into the first 4 bytes of
// data. The name fields stay zero here and are filled in by Service::bind.
zv_dns_binding_t entry(const std::string &addr, uint32_t ttl = 1, uint32_t type = ZV_DNS_TYPE_A) {
    zv_dns_binding_t e{};
    e.type = type;
    e.ttl = ttl;
    in_addr_t a = inet_addr(addr.c_str());
    memcpy(e.data, &a, 4);
    return e;
}

struct SrvDeleter {
    void operator()(zv_dns_srv_t *s) const { zv_dns_srv_destroy(s); }
};

// Each Service wraps one fresh service with empty tables, destroyed through SrvDeleter when the
// test scope ends. Table rows build one per row so earlier rows cannot leak zones or bindings.
struct Service {
    std::unique_ptr<zv_dns_srv_t, SrvDeleter> s{zv_dns_srv_create()};

    // Returns add_zone's result. The tests expect 1 when the zone is added or already present, and
    // 0 when its text is rejected.
    int zone(const std::string &z) {
        zvsd_cfg_domain_t r = record(z);
        return zv_dns_srv_add_zone(s.get(), &r);
    }
    int bind(const std::string &z, const std::string &host, const std::string &addr, uint32_t ttl = 1,
             uint32_t type = ZV_DNS_TYPE_A) {
        zvsd_cfg_domain_t r = record(z, host);
        zv_dns_binding_t e = entry(addr, ttl, type);
        snprintf(e.name, sizeof e.name, "%s", host.c_str());
        // name_len counts the terminating NUL, so host "h.corp.lan" (10 characters) gives 11.
        e.name_len = (uint32_t)strlen(e.name) + 1;
        return zv_dns_srv_add_binding(s.get(), &r, host.c_str(), &e);
    }
    // Reads the size of the server's domain table straight from the member structures, counting
    // zones after duplicates and rejects.
    size_t zones() const { return s->server->domain->size(); }

    struct Result {
        int rc;
        Bytes reply;
    };
    // Answers from an exact-size heap copy, so that a read past the end is an error under
    // the sanitizers.
    Result answer(const Bytes &q, size_t cap = 2048) {
        // Allocates at least one byte so there is always a valid pointer, while the length passed
        // on stays q.size(), which can be 0.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[q.size() ? q.size() : 1]);
        if (!q.empty()) {
            memcpy(copy.get(), q.data(), q.size());
        }
        Bytes buf(cap);
        // len is the offset where the reply starts. It begins at 0 here; the DnsCap test covers
        // non-zero starts.
        size_t len = 0;
        int rc = zv_dns_srv_answer(s.get(), copy.get(), q.size(), buf.data(), cap, &len);
        // The reply's end must never pass cap, on any result code.
        EXPECT_LE(len, cap);
        buf.resize(len);
        return {rc, buf};
    }
};

uint16_t get16(const Bytes &b, size_t off) {
    // Reads a big-endian 16-bit field. at() throws on a short reply instead of reading past it.
    return (uint16_t)(b.at(off) << 8 | b.at(off + 1));
}

// The addresses of the answer records of a reply (after header and question of qlen).
std::vector<std::string> addresses(const Bytes &reply, size_t qlen) {
    std::vector<std::string> out;
    // Each answer record is taken as 16 bytes: a 2-byte name pointer, type, class, 4-byte TTL,
    // 2-byte length, then the 4-byte address at +12. Trailing bytes under 16 are ignored.
    for (size_t p = qlen; p + 16 <= reply.size(); p += 16) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, reply.data() + p + 12, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

uint32_t key(const std::string &lower) {
    // The tables below assume this is the key the service computes for a lower-case name. If the
    // seed or hash differ, the key-0 and collision cases no longer test what their names say.
    return XXH32(lower.data(), lower.size(), 0x11223344u);
}

// ---------------------------------------------------------------------------------------
// Zones

TEST(DnsZones, Table) {
    // A valid text of 253 characters, and one over it.
    std::string n253 =
        repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 61);
    // 3 labels of 63, 1 of 61 and 3 dots: 189 + 61 + 3 = 253.
    ASSERT_EQ(n253.size(), 253u);
    // Checked up front so the rows marked "key 0" really exercise a zone whose key is 0.
    ASSERT_EQ(key("jsbtatm.zero"), 0u);  // precondition of the key-0 cases
    struct Case {
        std::string zone;
        int rc;
    } cases[] = {
        {"example.com", 1},
        {"Example.COM", 1},
        {"com", 1},
        {"", 0},
        {".", 0},
        {"a..b", 0},
        {".a", 0},
        {"a.", 0},
        {repeat('x', 63) + ".z", 1},
        {repeat('x', 64) + ".z", 0},
        {n253, 1},
        {n253 + "d", 0},
        {"jsbtatm.zero", 0},  // key 0
        {"JSBTATM.Zero", 0},  // key of the lower-case text: 0 too
    };
    // A fresh service per row, so the zone count is 1 after an accepted zone and 0 after a
    // rejected one.
    for (const auto &c : cases) {
        Service s;
        EXPECT_EQ(s.zone(c.zone), c.rc) << "[" << c.zone << "]";
        EXPECT_EQ(s.zones(), c.rc == 1 ? 1u : 0u) << c.zone;
    }
}

// The zone field holds no NUL at all. Adding must refuse it with 0 rather than read past the
// field; a null record also gives 0.
TEST(DnsZones, UnterminatedZoneText) {
    Service s;
    zvsd_cfg_domain_t r{};
    memset(r.zone, 'a', sizeof r.zone);
    EXPECT_EQ(zv_dns_srv_add_zone(s.s.get(), &r), 0);
    EXPECT_EQ(zv_dns_srv_add_zone(s.s.get(), nullptr), 0);
}

TEST(DnsZones, SameZoneTwiceKeepsOne) {
    Service s;
    // Re-adding an existing zone, even in another letter case, still returns 1, keeps one table
    // entry and keeps the bindings made before it.
    EXPECT_EQ(s.zone("example.com"), 1);
    EXPECT_EQ(s.bind("example.com", "www.example.com", "10.0.0.1"), 1);
    EXPECT_EQ(s.zone("example.com"), 1);
    EXPECT_EQ(s.zone("EXAMPLE.com"), 1);
    EXPECT_EQ(s.zones(), 1u);
    EXPECT_EQ(s.bind("Example.Com", "www.example.com", "10.0.0.2"), 1);
    auto r = s.answer(query("www.example.com"));
    ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
    size_t qlen = 12 + wire("www.example.com").size() + 4;
    EXPECT_EQ(addresses(r.reply, qlen), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// With no service the adders return -1, unlike the 0 they give for bad input. answer returns
// ZV_DNS_NO_SERVICE and leaves len at 0. destroy must accept null.
TEST(DnsZones, NoService) {
    zvsd_cfg_domain_t r = record("example.com", "www.example.com");
    zv_dns_binding_t e = entry("10.0.0.1");
    uint8_t q[32] = {0}, reply[64];
    size_t len = 0;
    EXPECT_EQ(zv_dns_srv_add_zone(nullptr, &r), -1);
    EXPECT_EQ(zv_dns_srv_add_binding(nullptr, &r, "www.example.com", &e), -1);
    EXPECT_EQ(zv_dns_srv_answer(nullptr, q, sizeof q, reply, sizeof reply, &len), ZV_DNS_NO_SERVICE);
    EXPECT_EQ(len, 0u);
    zv_dns_srv_destroy(nullptr);
}

// ---------------------------------------------------------------------------------------
// Bindings

TEST(DnsBindings, Table) {
    // 3 labels of 63, one of 49, ".example.com" (12) and 3 dots: 189 + 49 + 12 + 3 = 253.
    std::string h253 = repeat('h', 63) + "." + repeat('h', 63) + "." + repeat('h', 63) + "." +
                       repeat('h', 49) + ".example.com";
    ASSERT_EQ(h253.size(), 253u);
    struct Case {
        std::string zone, host;
        uint32_t type;
        int rc;
    } cases[] = {
        {"example.com", "www.example.com", ZV_DNS_TYPE_A, 1},
        {"EXAMPLE.com", "www.example.com", ZV_DNS_TYPE_A, 1},  // zone looked up in any case
        {"example.com", "example.com", ZV_DNS_TYPE_A, 1},      // the zone's own name
        {"example.com", h253, ZV_DNS_TYPE_A, 1},
        {"example.com", h253 + "m", ZV_DNS_TYPE_A, 0},  // over 253 characters
        {"example.com", "", ZV_DNS_TYPE_A, 0},
        {"example.com", "a..example.com", ZV_DNS_TYPE_A, 0},
        {"example.com", "www.example.com.", ZV_DNS_TYPE_A, 0},
        {"example.com", repeat('w', 64) + ".example.com", ZV_DNS_TYPE_A, 0},
        {"example.com", "www.example.com", 0, 0},
        {"example.com", "www.example.com", 28, 0},         // only A records
        {"other.org", "www.other.org", ZV_DNS_TYPE_A, 0},  // zone not in the table
        {"", "www.example.com", ZV_DNS_TYPE_A, 0},
    };
    // Each row starts from a fresh service holding only example.com. This is why "other.org" and
    // the empty zone fail: the zone is not in the table.
    for (const auto &c : cases) {
        Service s;
        ASSERT_EQ(s.zone("example.com"), 1);
        EXPECT_EQ(s.bind(c.zone, c.host, "10.1.2.3", 1, c.type), c.rc) << c.zone << " / " << c.host;
    }
    Service s;
    ASSERT_EQ(s.zone("example.com"), 1);
    zvsd_cfg_domain_t r = record("example.com");
    zv_dns_binding_t e = entry("10.0.0.1");
    // A null host, a null binding and a null record each make add_binding return 0.
    EXPECT_EQ(zv_dns_srv_add_binding(s.s.get(), &r, nullptr, &e), 0);
    EXPECT_EQ(zv_dns_srv_add_binding(s.s.get(), &r, "www.example.com", nullptr), 0);
    EXPECT_EQ(zv_dns_srv_add_binding(s.s.get(), nullptr, "www.example.com", &e), 0);
}

TEST(DnsBindings, TwoAddressesTwoRecords) {
    Service s;
    ASSERT_EQ(s.zone("lab.net"), 1);
    ASSERT_EQ(s.bind("lab.net", "db.lab.net", "10.9.0.1"), 1);
    ASSERT_EQ(s.bind("lab.net", "db.lab.net", "10.9.0.2"), 1);
    auto r = s.answer(query("db.lab.net"));
    ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
    size_t qlen = 12 + wire("db.lab.net").size() + 4;
    // qlen is 12 + 12 + 4 = 28 for "db.lab.net". Two bindings add two 16-byte records, giving 60.
    ASSERT_EQ(r.reply.size(), qlen + 32);
    EXPECT_EQ(get16(r.reply, 4), 1);  // questions
    EXPECT_EQ(get16(r.reply, 6), 2);  // answers: one per record
    EXPECT_EQ(addresses(r.reply, qlen), (std::vector<std::string>{"10.9.0.1", "10.9.0.2"}));
}

TEST(DnsBindings, TtlOfTheBinding) {
    Service s;
    ASSERT_EQ(s.zone("lab.net"), 1);
    ASSERT_EQ(s.bind("lab.net", "db.lab.net", "10.9.0.1", 0x01020304), 1);
    auto r = s.answer(query("db.lab.net"));
    ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
    size_t p = 12 + wire("db.lab.net").size() + 4;
    // The TTL starts 6 bytes into the record, after pointer, type and class. It is big-endian, so
    // 0x01020304 shows as 0x0102 then 0x0304.
    EXPECT_EQ(get16(r.reply, p + 6), 0x0102);
    EXPECT_EQ(get16(r.reply, p + 8), 0x0304);
}

// ---------------------------------------------------------------------------------------
// Matching

struct Bind {
    std::string zone, host, addr;
};

// rc is written as a number in the rows. Rows with 2 are checked as forwards at the branch below;
// the others are checked as answers with their records counted.
TEST(DnsMatch, Table) {
    struct Case {
        const char *what;
        std::vector<std::string> zones;
        std::vector<Bind> binds;
        std::string qname;
        uint16_t qtype;
        int rc;
        std::vector<std::string> addrs;
    } cases[] = {
        {"bound", {"corp.lan"}, {{"corp.lan", "h.corp.lan", "10.0.0.5"}}, "h.corp.lan", 1, 1, {"10.0.0.5"}},
        {"query in upper case",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "H.CORP.Lan",
         1,
         1,
         {"10.0.0.5"}},
        {"configured in upper case",
         {"CORP.LAN"},
         {{"Corp.Lan", "H.Corp.LAN", "10.0.0.5"}},
         "h.corp.lan",
         1,
         1,
         {"10.0.0.5"}},
        {"other name under the zone",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "g.corp.lan",
         1,
         2,
         {}},
        {"name outside the zones",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "h.corp.net",
         1,
         2,
         {}},
        {"zone without bindings", {"corp.lan"}, {}, "h.corp.lan", 1, 2, {}},
        {"suffix of characters, not labels",
         {"corp.lan"},
         {{"corp.lan", "xcorp.lan", "10.0.0.5"}},
         "xcorp.lan",
         1,
         2,
         {}},
        {"below a bound name",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "a.h.corp.lan",
         1,
         2,
         {}},
        {"zone's own name bound",
         {"corp.lan"},
         {{"corp.lan", "corp.lan", "10.0.0.7"}},
         "corp.lan",
         1,
         1,
         {"10.0.0.7"}},
        {"longest zone wins",
         {"z.org", "c.z.org"},
         {{"c.z.org", "h.c.z.org", "10.0.0.8"}},
         "h.c.z.org",
         1,
         1,
         {"10.0.0.8"}},
        {"longest zone wins, added first",
         {"c.z.org", "z.org"},
         {{"c.z.org", "h.c.z.org", "10.0.0.8"}},
         "h.c.z.org",
         1,
         1,
         {"10.0.0.8"}},
        {"binding in the shorter zone is not seen",
         {"z.org", "c.z.org"},
         {{"z.org", "h.c.z.org", "10.0.0.8"}},
         "h.c.z.org",
         1,
         2,
         {}},
        {"same host in both zones: the longer's",
         {"z.org", "c.z.org"},
         {{"z.org", "h.c.z.org", "10.0.0.1"}, {"c.z.org", "h.c.z.org", "10.0.0.2"}},
         "h.c.z.org",
         1,
         1,
         {"10.0.0.2"}},
        {"query type not examined (AAAA)",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "h.corp.lan",
         28,
         1,
         {"10.0.0.5"}},
        {"query type not examined (MX)",
         {"corp.lan"},
         {{"corp.lan", "h.corp.lan", "10.0.0.5"}},
         "h.corp.lan",
         15,
         1,
         {"10.0.0.5"}},
        {"root name", {"corp.lan"}, {{"corp.lan", "h.corp.lan", "10.0.0.5"}}, ".", 1, 2, {}},
        {"no zones at all", {}, {}, "h.corp.lan", 1, 2, {}},
        {"two hosts, one zone",
         {"corp.lan"},
         {{"corp.lan", "a.corp.lan", "10.0.0.1"}, {"corp.lan", "b.corp.lan", "10.0.0.2"}},
         "b.corp.lan",
         1,
         1,
         {"10.0.0.2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Service s;
        // An ASSERT in this loop ends the whole test. A setup failure stops every later row, not
        // just this one.
        for (const auto &z : c.zones) ASSERT_EQ(s.zone(z), 1);
        for (const auto &b : c.binds) ASSERT_EQ(s.bind(b.zone, b.host, b.addr), 1);
        Bytes q = query(c.qname, c.qtype);
        auto r = s.answer(q);
        ASSERT_EQ(r.rc, c.rc);
        size_t qlen = q.size();  // header and question
        // the question comes back as asked, letter case kept
        ASSERT_GE(r.reply.size(), qlen);
        // Compares everything after the 12-byte header, so the question must come back with the
        // querier's letter case, whatever case matched.
        EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), r.reply.begin() + 12));
        if (c.rc == ZV_DNS_FORWARD) {
            // A forward is the query unchanged, header and flags included, with no answer records.
            EXPECT_EQ(r.reply, q);
        } else {
            // An answer is the query's size plus 16 per address. The answer count at offset 6 must
            // agree with the records present.
            EXPECT_EQ(r.reply.size(), qlen + 16 * c.addrs.size());
            EXPECT_EQ(get16(r.reply, 6), c.addrs.size());
            EXPECT_EQ(addresses(r.reply, qlen), c.addrs);
        }
    }
}

// Two names "c<i>.z" whose keys collide, found by a birthday search.
std::pair<std::string, std::string> colliding_names() {
    // A birthday search. The loop ends only when two names share a 32-bit key, which happens after
    // roughly tens of thousands of names. It returns the name seen first, then the new one.
    std::unordered_map<uint32_t, std::string> seen;
    for (int i = 0;; ++i) {
        std::string n = "c" + std::to_string(i) + ".z";
        auto [it, fresh] = seen.emplace(key(n), n);
        if (!fresh) return {it->second, n};
    }
}

TEST(DnsMatch, CollidingKeysNeverAnswerForEachOther) {
    auto [a, b] = colliding_names();
    ASSERT_NE(a, b);
    ASSERT_EQ(key(a), key(b));
    {  // two hosts of one zone with the same key
        Service s;
        ASSERT_EQ(s.zone("z"), 1);
        ASSERT_EQ(s.bind("z", a, "10.0.0.1"), 1);
        // b shares a's key but is not bound, so it is forwarded. Matching must compare the names,
        // not only the keys.
        EXPECT_EQ(s.answer(query(b)).rc, ZV_DNS_FORWARD);
        ASSERT_EQ(s.bind("z", b, "10.0.0.2"), 1);
        auto ra = s.answer(query(a)), rb = s.answer(query(b));
        ASSERT_EQ(ra.rc, ZV_DNS_ANSWERED);
        ASSERT_EQ(rb.rc, ZV_DNS_ANSWERED);
        EXPECT_EQ(addresses(ra.reply, query(a).size()), std::vector<std::string>{"10.0.0.1"});
        EXPECT_EQ(addresses(rb.reply, query(b).size()), std::vector<std::string>{"10.0.0.2"});
    }
    {  // two zones with the same key: zone a never stands for zone b
        Service s;
        ASSERT_EQ(s.zone(a), 1);
        // The binding is accepted (rc 1) because zone a exists. Its host lies under b, so queries
        // never reach it through zone a.
        ASSERT_EQ(s.bind(a, "h." + b, "10.0.0.3"), 1);  // a binding outside its zone: never seen
        EXPECT_EQ(s.answer(query("h." + b)).rc, ZV_DNS_FORWARD);
        ASSERT_EQ(s.zone(b), 1);
        EXPECT_EQ(s.zones(), 2u);
        // Once zone b is added both same-key zones are kept. The name is still forwarded, because
        // its only binding sits in zone a's table, not b's.
        EXPECT_EQ(s.answer(query("h." + b)).rc, ZV_DNS_FORWARD);
        ASSERT_EQ(s.bind(b, "h." + b, "10.0.0.4"), 1);
        auto r = s.answer(query("h." + b));
        ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
        EXPECT_EQ(addresses(r.reply, query("h." + b).size()), std::vector<std::string>{"10.0.0.4"});
    }
}

// ---------------------------------------------------------------------------------------
// Answers byte for byte

TEST(DnsAnswer, BytesOfOneAnswer) {
    // The name is bound in lower case and asked in mixed case. The reply keeps the asked case,
    // sets the response bit over the copied RD flag, and adds one record. That record points back
    // to offset 12 (0xc0 0x0c) for its name, with type A, class IN, TTL 1, length 4 and the
    // address.
    Service s;
    ASSERT_EQ(s.zone("example.com"), 1);
    ASSERT_EQ(s.bind("example.com", "www.example.com", "192.168.7.9"), 1);
    // id 0xbeef, RD set, one question; authority 0, additional 0; the name in mixed case
    const Bytes q = {0xbe, 0xef, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                     3,    'w',  'W',  'w',  7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',   //
                     3,    'c',  'O',  'm',  0,    0x00, 0x01, 0x00, 0x01};
    const Bytes expected = {0xbe, 0xef, 0x81, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
                            3,    'w',  'W',  'w',  7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',   //
                            3,    'c',  'O',  'm',  0,    0x00, 0x01, 0x00, 0x01,                    //
                            0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04,  //
                            192,  168,  7,    9};
    auto r = s.answer(q);
    EXPECT_EQ(r.rc, ZV_DNS_ANSWERED);
    EXPECT_EQ(r.reply, expected);
}

TEST(DnsAnswer, ForwardCopiesHeaderAndQuestionOnly) {
    LogCapture log;
    Service s;
    ASSERT_EQ(s.zone("example.com"), 1);
    Bytes q = query("WWW.Other.org", 1, 0x4242);
    // The extra record is 11 bytes after the question, and head marks where the question ends. The
    // forwarded reply must stop at head, with the header copied as sent.
    q[11] = 1;  // one additional record (an EDNS OPT record) behind the question
    const size_t head = q.size();
    q.insert(q.end(), {0, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
    auto r = s.answer(q);
    EXPECT_EQ(r.rc, ZV_DNS_FORWARD);
    EXPECT_EQ(r.reply, Bytes(q.begin(), q.begin() + head));
    // The forward log line is level 0 and shows the name exactly as asked, in its case. The file
    // the hook reports is the server's source file name.
    EXPECT_TRUE(log.has(0, "forward [WWW.Other.org] domain data"));
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines[0].file, "zv_dns_server.cpp");
}

TEST(DnsAnswer, KeepsQueryFlagsAndCounts) {
    Service s;
    ASSERT_EQ(s.zone("corp.lan"), 1);
    ASSERT_EQ(s.bind("corp.lan", "h.corp.lan", "10.0.0.5"), 1);
    Bytes q = query("h.corp.lan");
    q[2] = 0x01;  // RD
    q[3] = 0x10;  // AD... a flag of the second byte stays as it is
    auto r = s.answer(q);
    ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
    // 0x01 (RD) becomes 0x81, with only the response bit added. The id bytes 0x12 0x34 come back
    // as sent.
    EXPECT_EQ(r.reply[2], 0x81);
    EXPECT_EQ(r.reply[3], 0x10);
    EXPECT_EQ(r.reply[0], 0x12);
    EXPECT_EQ(r.reply[1], 0x34);

    // An EDNS record behind the question and an authenticated-data bit: the reply holds
    // neither, so it claims neither.
    Bytes e = query("h.corp.lan");
    e[3] = 0x20;
    e[11] = 1;
    e.insert(e.end(), {0, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
    auto re = s.answer(e);
    ASSERT_EQ(re.rc, ZV_DNS_ANSWERED);
    // Bit 0x20 of byte 3 is cleared and the authority and additional counts are zeroed. The reply
    // is the plain query plus one record, without the 11-byte record that followed the question.
    EXPECT_EQ(re.reply[3], 0x00);
    EXPECT_EQ(re.reply[8], 0);
    EXPECT_EQ(re.reply[9], 0);
    EXPECT_EQ(re.reply[10], 0);
    EXPECT_EQ(re.reply[11], 0);
    EXPECT_EQ(re.reply.size(), query("h.corp.lan").size() + 16);
}

TEST(DnsAnswer, LongestNameAnswered) {
    // 255 bytes in wire form, 253 characters
    std::string host =
        repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 57) + ".lan";
    // 3 labels of 63, one of 57, ".lan" and 3 dots: 189 + 57 + 4 + 3 = 253 characters, 255 bytes
    // in wire form. This is the largest name that is still answered.
    ASSERT_EQ(host.size(), 253u);
    Service s;
    ASSERT_EQ(s.zone("lan"), 1);
    ASSERT_EQ(s.bind("lan", host, "10.0.0.9"), 1);
    auto r = s.answer(query(host));
    ASSERT_EQ(r.rc, ZV_DNS_ANSWERED);
    EXPECT_EQ(addresses(r.reply, query(host).size()), std::vector<std::string>{"10.0.0.9"});
}

TEST(DnsAnswer, QuestionNameThroughAPointer) {
    // The question name is a pointer into the header: offset 4 holds the question count's
    // high byte, 0, which reads as the root name. Header and question = 12 + 2 + 4 bytes.
    Service s;
    ASSERT_EQ(s.zone("corp.lan"), 1);
    Bytes q = header();
    q.insert(q.end(), {0xc0, 0x04, 0, 1, 0, 1});
    auto r = s.answer(q);
    EXPECT_EQ(r.rc, ZV_DNS_FORWARD);
    // The pointer is followed and reads as the root, which no zone covers, so the query comes back
    // unchanged as a forward.
    EXPECT_EQ(r.reply, q);
}

TEST(DnsAnswer, DottedOrNulLabelNeverAnswered) {
    Service s;
    ASSERT_EQ(s.zone("corp.lan"), 1);
    ASSERT_EQ(s.bind("corp.lan", "h.corp.lan", "10.0.0.5"), 1);
    // one label "h.corp" then "lan": reads as the text "h.corp.lan" but is another name
    Bytes q = header();
    // A label holding a dot is a different name from h.corp.lan, even though its text form reads
    // the same, so it must not match.
    q.insert(q.end(), {6, 'h', '.', 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0, 0, 1, 0, 1});
    EXPECT_EQ(s.answer(q).rc, ZV_DNS_FORWARD);
    Bytes q2 = header();
    // Here the first label is a single NUL byte, followed by "h". A text comparison that stopped
    // at the NUL must not turn this into a match either.
    q2.insert(q2.end(), {1, 0, 1, 'h', 4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0, 0, 1, 0, 1});
    EXPECT_EQ(s.answer(q2).rc, ZV_DNS_FORWARD);
}

// ---------------------------------------------------------------------------------------
// Malformed messages

TEST(DnsMalformed, EveryTruncationOfAValidQuery) {
    LogCapture log;
    Service s;
    ASSERT_EQ(s.zone("corp.lan"), 1);
    ASSERT_EQ(s.bind("corp.lan", "www.corp.lan", "10.0.0.5"), 1);
    Bytes full = query("www.corp.lan");
    const size_t head = full.size();
    // Four extra bytes after the question. Truncations that cut only these must still give a full
    // answer, since bytes past the question are ignored.
    full.insert(full.end(), {0xde, 0xad, 0xbe, 0xef});  // trailing bytes beyond the question
    // Covers every length from 0 to the full message. Any cut before the end of the question,
    // header included, must drop with an empty reply and one level-3 log line.
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        g_lines.clear();
        auto r = s.answer(Bytes(full.begin(), full.begin() + n));
        if (n < head) {
            EXPECT_EQ(r.rc, ZV_DNS_DROP);
            EXPECT_TRUE(r.reply.empty());
            EXPECT_TRUE(log.has(3, "failed to resolve domain name message from resp_parser"));
        } else {
            EXPECT_EQ(r.rc, ZV_DNS_ANSWERED);
            // The reply is head + 16, never carrying the trailing bytes.
            EXPECT_EQ(r.reply.size(), head + 16);
        }
    }
}

TEST(DnsMalformed, Table) {
    struct Case {
        const char *what;
        Bytes name;  // bytes from offset 12 on (type and class added)
    } cases[] = {
        {"pointer to itself", {0xc0, 0x0c}},
        {"pointer forwards", {0xc0, 0x0e, 1, 'a', 0}},
        {"loop through a label", {1, 'a', 0xc0, 0x0c}},
        {"pointer at the end", {1, 'a', 0xc0}},
        {"reserved label type 0x40", {0x40, 'a', 0}},
        {"reserved label type 0x80", {0x80, 'a', 0}},
        {"reserved label type 0xbf", {0xbf, 'a', 0}},
        {"label past the end", {10, 'a', 'b'}},
        {"no closing zero", {1, 'a'}},
        {"pointer past the message", {0xff, 0xff}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Service s;
        // The zone "a" makes sure any case that wrongly decoded to the name "a" would be in a
        // zone, rather than merely forwarded.
        ASSERT_EQ(s.zone("a"), 1);
        Bytes q = header();
        q.insert(q.end(), c.name.begin(), c.name.end());
        // First sent without type and class, then again with them, so the drop must come from the
        // bad name itself and not from a missing field.
        auto r = s.answer(q);  // no type and class: only the name counts here
        EXPECT_EQ(r.rc, ZV_DNS_DROP);
        q.insert(q.end(), {0, 1, 0, 1});
        r = s.answer(q);
        EXPECT_EQ(r.rc, ZV_DNS_DROP);
        EXPECT_TRUE(r.reply.empty());
        EXPECT_TRUE(log.has(3, "failed to resolve domain name message from resp_parser"));
    }
}

TEST(DnsMalformed, LoopOfTwoPointers) {
    // 12: 1 'b' then a pointer back to 12 (a loop through the label), reached from a
    // pointer at 16 as the question... built so that each pointer points backwards from
    // its own position: 12: 01 'b' c0 0c; the question at 12 loops.
    Service s;
    ASSERT_EQ(s.zone("b"), 1);
    Bytes q = header();
    // At 12 the label 'b' is followed by a pointer back to 12, so following the name never ends.
    // Reading must give up and drop.
    q.insert(q.end(), {1, 'b', 0xc0, 0x0c, 0, 1, 0, 1});
    EXPECT_EQ(s.answer(q).rc, ZV_DNS_DROP);
    // and a chain: 20: c0 10, 16: 01 'b' c0 10 (points to its own run)
    Bytes m(24, 0);
    Bytes tail = {1, 'b', 0xc0, 0x10};
    std::copy(tail.begin(), tail.end(), m.begin() + 16);
    m[20] = 0xc0;
    m[21] = 0x10;
    // Offset 20 points to 16, where 'b' is followed by a pointer to 16 again. The length reader
    // must detect the cycle and return -1.
    EXPECT_EQ(zv_dns_name_len(m.data(), m.size(), 20, false), -1);
}

TEST(DnsMalformed, OverLongName) {
    Service s;
    ASSERT_EQ(s.zone("lan"), 1);
    // 256 bytes in wire form: 3 labels of 63, one of 62, the zero
    std::string n = repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 62);
    EXPECT_EQ(s.answer(query(n)).rc, ZV_DNS_DROP);
    // one less: 255 bytes, read (and forwarded)
    n.pop_back();
    // At 255 bytes the name is readable. It is not under "lan", so it is forwarded rather than
    // dropped.
    EXPECT_EQ(s.answer(query(n)).rc, ZV_DNS_FORWARD);
    // a name made long by pointers: label run at 12 (4 labels of 63 = 256 bytes), fails
    Bytes q = header();
    // 129 bytes: 1 + 63 + 1 + 63 + the zero. Removing the zero leaves the 128 bytes of two labels.
    Bytes part = wire(repeat('x', 63) + "." + repeat('y', 63));  // 129 bytes with its zero
    part.pop_back();
    q.insert(q.end(), part.begin(), part.end());  // 12..139: two labels
    q.push_back(0);                               // 140: end of the first name
    size_t second = q.size();                     // 141: two more labels, then a pointer to 12
    q.insert(q.end(), part.begin(), part.end());
    q.insert(q.end(), {0xc0, 0x0c, 0, 1, 0, 1});
    // From 141: two labels (128 bytes), then the pointer to 12 adds two more and the zero at 140.
    // 4 × 64 + 1 = 257 bytes is over 255, so -1.
    EXPECT_EQ(zv_dns_name_len(q.data(), q.size(), second, false), -1);
    // The name at 12 alone is 63 + 1 + 63 = 127 characters of text.
    EXPECT_EQ(zv_dns_name_len(q.data(), q.size(), 12, false), 127);
}

TEST(DnsMalformed, NullArguments) {
    Service s;
    Bytes q = query("a.b");
    uint8_t reply[64];
    size_t len = 0;
    // A null query, a null reply buffer and a null len pointer each drop without touching the
    // others.
    EXPECT_EQ(zv_dns_srv_answer(s.s.get(), nullptr, 10, reply, sizeof reply, &len), ZV_DNS_DROP);
    EXPECT_EQ(zv_dns_srv_answer(s.s.get(), q.data(), q.size(), nullptr, 0, &len), ZV_DNS_DROP);
    EXPECT_EQ(zv_dns_srv_answer(s.s.get(), q.data(), q.size(), reply, sizeof reply, nullptr), ZV_DNS_DROP);
}

// ---------------------------------------------------------------------------------------
// Reply bound

TEST(DnsCap, ReplyNeverExceedsCap) {
    Service s;
    ASSERT_EQ(s.zone("lab.net"), 1);
    ASSERT_EQ(s.bind("lab.net", "db.lab.net", "10.9.0.1"), 1);
    ASSERT_EQ(s.bind("lab.net", "db.lab.net", "10.9.0.2"), 1);
    const Bytes q = query("db.lab.net");
    const size_t head = q.size();
    struct Case {
        // start is the incoming len, where the reply begins. cap bounds the end offset counted
        // from the buffer's start, not from start. With head 28, {7, 7 + head - 1} leaves room for
        // only 27 bytes.
        size_t start, cap;
        int rc;
        size_t records;
    } cases[] = {
        {0, 0, ZV_DNS_DROP, 0},
        {0, head - 1, ZV_DNS_DROP, 0},
        {0, head, ZV_DNS_FORWARD, 0},  // no record fits: forwarded
        {0, head + 15, ZV_DNS_FORWARD, 0},
        {0, head + 16, ZV_DNS_ANSWERED, 1},
        {0, head + 31, ZV_DNS_ANSWERED, 1},
        {0, head + 32, ZV_DNS_ANSWERED, 2},
        {0, 2048, ZV_DNS_ANSWERED, 2},
        {7, 7 + head - 1, ZV_DNS_DROP, 0},
        {7, 7 + head + 16, ZV_DNS_ANSWERED, 1},
        {7, 7 + head + 40, ZV_DNS_ANSWERED, 2},
        {9, 8, ZV_DNS_DROP, 0},  // already past the bound
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " cap " << c.cap);
        // 64 extra sentinel bytes after cap. Any stray write past the bound or before start shows
        // up in the check below.
        Bytes buf(c.cap + 64, 0xee);
        size_t len = c.start;
        int rc = zv_dns_srv_answer(s.s.get(), q.data(), q.size(), buf.data(), c.cap, &len);
        EXPECT_EQ(rc, c.rc);
        // A drop writes nothing and leaves len at start. Otherwise len grows by header, question
        // and 16 per record.
        size_t written = rc == ZV_DNS_DROP ? 0 : head + 16 * c.records;
        EXPECT_EQ(len, c.start + written);
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i >= c.start && i < c.start + written) continue;
            ASSERT_EQ(buf[i], 0xee) << "byte " << i << " touched";
        }
        if (rc == ZV_DNS_ANSWERED) {
            // The answer count is read at offset 6 relative to start, since the reply begins
            // there.
            EXPECT_EQ(get16(Bytes(buf.begin() + c.start, buf.end()), 6), c.records);
        }
        if (rc == ZV_DNS_FORWARD) {
            EXPECT_TRUE(std::equal(q.begin(), q.end(), buf.begin() + c.start));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Log hook

TEST(DnsLog, NoHookDropsLines) {
    zv_dns_srv_set_log(nullptr);
    Service s;
    Bytes q = {1, 2, 3};
    // With no hook installed, a three-byte message still drops and nothing fails from the missing
    // log target.
    EXPECT_EQ(s.answer(q).rc, ZV_DNS_DROP);  // nothing to log to: nothing happens
    LogCapture log;
    EXPECT_EQ(s.answer(q).rc, ZV_DNS_DROP);
    // With capture installed, the same drop logs exactly one line, at level 3.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, 3);
}

TEST(DnsLog, ControlBytesOfANameAreNotLogged) {
    LogCapture log;
    Service s;
    Bytes q = header();
    q.insert(q.end(), {3, 'a', '\n', 'b', 0, 0, 1, 0, 1});
    EXPECT_EQ(s.answer(q).rc, ZV_DNS_FORWARD);
    // The newline byte inside the label is logged as '?'. The name is forwarded because this
    // service has no zones.
    EXPECT_TRUE(log.has(0, "forward [a?b] domain data"));
}

// ---------------------------------------------------------------------------------------
// Name helpers

TEST(DnsNames, LenAndText) {
    // 12: com; 17: example -> 12; 27: www -> 17
    Bytes m = header();
    Bytes com = wire("com");
    m.insert(m.end(), com.begin(), com.end());                            // 12..16
    m.insert(m.end(), {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xc0, 12});  // 17..26
    m.insert(m.end(), {3, 'w', 'w', 'w', 0xc0, 17});                      // 27..32
    // 12: com (5 bytes). 17: example plus a pointer to 12 (10 bytes). 27: www plus a pointer to 17
    // (6 bytes). 33: the root. 34: a pointer to 33 (0x21).
    m.insert(m.end(), {0});                                               // 33: root
    m.insert(m.end(), {0xc0, 0x21});                                      // 34: -> root
    struct Case {
        size_t off;
        int len;  // text length, -1 unreadable
        std::string text;
        int used;
    } cases[] = {
        {12, 3, "com", 5},
        {17, 11, "example.com", 10},
        {27, 15, "www.example.com", 6},
        {33, 1, ".", 1},
        {34, 1, ".", 2},
        {13, -1, "", -1},  // 'c' = 99: reserved type
        {35, -1, "", -1},  // pointer cut off
        {36, -1, "", -1},  // past the end
        {1000, -1, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        // len is the text length; with the flag set it is one more, the room for the terminating
        // NUL. used is the count of bytes the name occupies at off, pointers counted as 2 and not
        // followed.
        EXPECT_EQ(zv_dns_name_len(m.data(), m.size(), c.off, false), c.len);
        EXPECT_EQ(zv_dns_name_len(m.data(), m.size(), c.off, true), c.len < 0 ? -1 : c.len + 1);
        char out[300];
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(zv_dns_name_text(m.data(), m.size(), c.off, out, sizeof out), c.used);
        if (c.used >= 0) {
            EXPECT_EQ(std::string(out), c.text);
        }
        // Text output needs len + 1 bytes. Exactly that much succeeds with the same count used;
        // one byte less fails. For "." that is 2 and 1.
        if (c.len > 0) {  // exactly enough room, and one byte less
            EXPECT_EQ(zv_dns_name_text(m.data(), m.size(), c.off, out, (size_t)c.len + 1), c.used);
            EXPECT_EQ(zv_dns_name_text(m.data(), m.size(), c.off, out, (size_t)c.len), -1);
        }
    }
    char out[8];
    EXPECT_EQ(zv_dns_name_text(nullptr, 10, 0, out, sizeof out), -1);
    EXPECT_EQ(zv_dns_name_text(m.data(), m.size(), 12, nullptr, 10), -1);
    // A null message or a null output buffer gives -1 from either helper.
    EXPECT_EQ(zv_dns_name_len(nullptr, 10, 0, false), -1);
}

TEST(DnsNames, FourteenBitPointer) {
    Bytes m(300, 0);
    Bytes n = wire("far.away");
    std::copy(n.begin(), n.end(), m.begin() + 256);
    // 0xc1 0x00 holds the offset in its low 14 bits: (0xc1 & 0x3f) << 8 | 0x00 = 0x100 = 256,
    // where "far.away" was written. The name uses 2 bytes at 290.
    m[290] = 0xc1;  // offset 0x100
    m[291] = 0x00;
    char out[64];
    EXPECT_EQ(zv_dns_name_text(m.data(), m.size(), 290, out, sizeof out), 2);
    EXPECT_STREQ(out, "far.away");
}

TEST(DnsNames, Encode) {
    struct Case {
        std::string text;
        size_t cap;
        int rc;
    } cases[] = {
        {"www.example.com", 64, 17},
        {"a", 3, 3},
        {"a", 2, -1},  // out too small
        {repeat('x', 63), 65, 65},
        {repeat('x', 63), 64, -1},
        {repeat('x', 64), 100, -1},  // 64 characters: -1
        {"a." + repeat('x', 62), 100, -1},
        {"", 10, -1},
        {"a..b", 10, -1},
        {".a", 10, -1},
        {"a.", 10, -1},
        {".", 10, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[128];
        EXPECT_EQ(zv_dns_name_encode(c.text.c_str(), out, c.cap), c.rc);
        if (c.rc > 0) {
            Bytes expected = wire(c.text);
            EXPECT_EQ(Bytes(out, out + c.rc), expected);
            char back[80];
            // Decoding the encoded bytes from offset 0 uses all rc bytes, since they contain no
            // pointers, and gives back the original text.
            EXPECT_EQ(zv_dns_name_text(out, (size_t)c.rc, 0, back, sizeof back), c.rc);
            EXPECT_EQ(std::string(back), c.text);
        }
    }
    uint8_t out[8];
    // A null text or a null output buffer gives -1.
    EXPECT_EQ(zv_dns_name_encode(nullptr, out, sizeof out), -1);
    EXPECT_EQ(zv_dns_name_encode("a", nullptr, 8), -1);
}

}  // namespace
