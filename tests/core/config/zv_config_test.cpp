// Configuration text: value kinds, number bases, netmask forms, list order, line syntax,
// section handling, the server merge and every validation message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>

#include "base/zv_ipset.h"
#include "config_log.h"
#include "share/zv_sdwan_config.h"

namespace {

using zvtest::LogCapture;

// Returns the address in network byte order, as inet_addr does, so record fields compared with
// ip() are expected in that order; the subnet network and broadcast checks below use host-order
// literals instead.
uint32_t ip(const char *s) {
    return inet_addr(s);
}

// A record loaded from text; released at the end of the scope.
struct Loaded {
    // The record is created in the member initializer, before the constructor body runs, so the
    // destructor always has a record to release even when loading fails.
    zvsd_clt_t *clt = zvsd_clt_new();
    bool ok = false;
    explicit Loaded(std::string text) {
        // zvsd_clt_config_load takes a non-const char pointer, so the string is copied into a
        // writable buffer and given a terminating zero byte.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        ok = zvsd_clt_config_load(buf.data(), clt);
    }
    // Runs whether or not the load succeeded, so tests that expect a failed load need no cleanup
    // of their own.
    ~Loaded() { zvsd_clt_record_free(clt); }
    // Lets a test read record fields as r->field without naming clt.
    zvsd_clt_t *operator->() { return clt; }
};

// A complete, valid SD-WAN text; tests add or replace lines.
const std::string kBase =
    "[sdwan_global]\n"
    "enabled = 1\n"
    "userid = 1001\n"
    "address = 10.8.0.2/24\n"
    "[sdwan_group]\n"
    "groupid = 7\n"
    "[server]\n"
    "forward_host = pop1.lab\n"
    "forward_port = 7000\n"
    "p2pcatd_host = rdv.lab\n"
    "p2pcatd_port = 7100\n"
    "report_host = rpt.lab\n"
    "report_port = 7200\n"
    "[sdwan_forward_dns]\n"
    "address = 10.8.0.1@53\n"
    "[sdwan_domain]\n"
    "record = lab@www@10.8.0.9@\n";

// Expected results follow strtoull-style automatic base selection: leading blanks and a sign are
// skipped, a leading 0 selects octal, and reading stops at the first character that is not a
// digit. So "08" yields 0, "0777" is 7*64+7*8+7 = 511, and "-1" negates to all ones. Unlike
// strtoull, an overflowing value wraps instead of saturating: 2^64+1 gives 1.
TEST(ConfigNumber, AutomaticBaseAndTruncation) {
    struct Case {
        const char *text;
        uint64_t value;
    } cases[] = {
        {"12", 12},
        {"012", 10},
        {"0x1f", 31},
        {"0X1F", 31},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  7", 7},
        {"\t+5", 5},
        {"08", 0},
        {"0x", 0},
        {"12\r", 12},
        {"0x400", 1024},
        {"-1", ~0ull},
        {"4294967296", 1ull << 32},
        {"0777", 511},
        {"0x10000000000000001", 1},  // wraps modulo 2^64
    };
    // The case index and its text go into the failure message, so a failing row can be found in
    // the table.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(zv_cfg_number(cases[i].text), cases[i].value)
            << "case " << i << " `" << cases[i].text << "`";
}

TEST(ConfigBind, EveryIntegerWidthTruncates) {
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    // The table ends with a value-initialized entry. The fourth field is an element count: 0 means
    // a single scalar.
    const zv_cfg_key_t keys[] = {
        {"i8", ZV_CFG_I8, &i8, 0},    {"i16", ZV_CFG_I16, &i16, 0}, {"i32", ZV_CFG_I32, &i32, 0},
        {"i64", ZV_CFG_I64, &i64, 0}, {"u8", ZV_CFG_U8, &u8, 0},    {"u16", ZV_CFG_U16, &u16, 0},
        {"u32", ZV_CFG_U32, &u32, 0}, {"u64", ZV_CFG_U64, &u64, 0}, {},
    };
    // Each width keeps only its low bits. 0x1ff becomes 0xff, 65537 (0x10001) becomes 1 in 16
    // bits, and 0x100000005 becomes 5 in 32 bits.
    EXPECT_TRUE(zv_config_bind(keys, "u8", "0x1ff"));
    EXPECT_EQ(u8, 0xff);
    EXPECT_TRUE(zv_config_bind(keys, "u16", "65537"));
    EXPECT_EQ(u16, 1);
    EXPECT_TRUE(zv_config_bind(keys, "u32", "0x100000005"));
    EXPECT_EQ(u32, 5u);
    EXPECT_TRUE(zv_config_bind(keys, "u64", "0x123456789a"));
    EXPECT_EQ(u64, 0x123456789aull);
    EXPECT_TRUE(zv_config_bind(keys, "i8", "-2"));
    EXPECT_EQ(i8, -2);
    EXPECT_TRUE(zv_config_bind(keys, "i16", "-300"));
    EXPECT_EQ(i16, -300);
    // The minus sign is applied after hex parsing, so "-0x10" stores -16.
    EXPECT_TRUE(zv_config_bind(keys, "i32", "-0x10"));
    EXPECT_EQ(i32, -16);
    EXPECT_TRUE(zv_config_bind(keys, "i64", "-5"));
    EXPECT_EQ(i64, -5);
    // Lookup compares exact key names, and a name missing from the table returns false without
    // touching any field.
    EXPECT_FALSE(zv_config_bind(keys, "U8", "1")) << "key names are case-sensitive";
    EXPECT_FALSE(zv_config_bind(keys, "nokey", "1"));
}

TEST(ConfigBind, ArraysBytesTextsAndAddresses) {
    uint32_t arr[4] = {9, 9, 9, 9};
    uint8_t raw[6];
    uint8_t hex[4] = {};
    char *text = nullptr;
    uint32_t addr = 0;
    zv_ipmask_t mask{};
    // Each entry's count is its capacity: four array elements, six raw bytes, four hex bytes. The
    // ZV_CFG_NONE entry checks that a kind with no reader is refused.
    const zv_cfg_key_t keys[] = {
        {"arr", ZV_CFG_U32, arr, 4},          {"raw", ZV_CFG_BYTES, raw, 6},
        {"hex", ZV_CFG_HEXBYTES, hex, 4},     {"text", ZV_CFG_TEXT, &text, 0},
        {"ip", ZV_CFG_IPV4, &addr, 0},        {"mask", ZV_CFG_IPMASK, &mask, 0},
        {"bad", ZV_CFG_NONE, &addr, 0}, {},
    };
    // Arrays take comma-separated numbers, each with automatic base.
    EXPECT_TRUE(zv_config_bind(keys, "arr", "1,0x2"));
    EXPECT_EQ(arr[0], 1u);
    EXPECT_EQ(arr[1], 2u);
    EXPECT_EQ(arr[2], 9u) << "missing elements keep their old value";
    // Values beyond the count are dropped: five values fill the four slots with 5 to 8, and 9 is
    // lost.
    EXPECT_TRUE(zv_config_bind(keys, "arr", "5,6,7,8,9"));
    EXPECT_EQ(arr[3], 8u);
    // Raw bytes are copied as text, and the rest of the buffer is zero-filled up to its count.
    EXPECT_TRUE(zv_config_bind(keys, "raw", "abc"));
    EXPECT_EQ(0, memcmp(raw, "abc\0\0\0", 6));
    // Two hex digits make one byte, and letter case does not matter. Three bytes are given here,
    // so only hex[0] to hex[2] are checked.
    EXPECT_TRUE(zv_config_bind(keys, "hex", "0aFF10"));
    EXPECT_EQ(hex[0], 0x0a);
    EXPECT_EQ(hex[1], 0xff);
    EXPECT_EQ(hex[2], 0x10);
    // A text key stores a heap copy, and rebinding releases the earlier copy. The caller frees the
    // last copy with free().
    EXPECT_TRUE(zv_config_bind(keys, "text", "first"));
    EXPECT_TRUE(zv_config_bind(keys, "text", "second"));  // the first copy is released (ASan checks)
    EXPECT_STREQ(text, "second");
    free(text);
    EXPECT_TRUE(zv_config_bind(keys, "ip", "192.168.1.20"));
    EXPECT_EQ(addr, ip("192.168.1.20"));
    // The result matches inet_addr's failure value rather than a refusal: the bind still reports
    // success.
    EXPECT_TRUE(zv_config_bind(keys, "ip", "192.168.1"));
    EXPECT_EQ(addr, 0xffffffffu) << "not a dotted quad gives the all-ones address";
    EXPECT_FALSE(zv_config_bind(keys, "bad", "1")) << "unknown kind";
}

// A netmask is written as an address alone (prefix 32), address/prefix, or address/dotted-mask.
// Irregular dotted masks are accepted rather than refused, and the prefixes expected for them here
// pin the current behaviour.
TEST(ConfigBind, NetmaskForms) {
    struct Case {
        const char *text;
        bool ok;
        const char *addr;
        uint32_t prefix;
    } cases[] = {
        {"10.1.2.3/255.255.255.0", true, "10.1.2.3", 24},
        {"10.1.2.3", true, "10.1.2.3", 32},
        {"10.1.2.3/16", true, "10.1.2.3", 16},
        {"10.1.2.3/0", true, "10.1.2.3", 0},
        {"10.1.2.3/32", true, "10.1.2.3", 32},
        {"10.1.2.3/255.255.128.0", true, "10.1.2.3", 17},
        {"10.1.2.3/255.0.255.0", true, "10.1.2.3", 16},  // only contiguous byte masks count
        {"10.1.2.3/255.255.255.3", true, "10.1.2.3", 24},
        {"10.1.2.3/24\r", true, "10.1.2.3", 24},
        {"10.1.2.3/-1", false, nullptr, 0},
        {"10.1.2.3/", false, nullptr, 0},
        {"10.1.2/8", true, "255.255.255.255", 8},
    };
    for (auto &c : cases) {
        zv_ipmask_t m{};
        ASSERT_EQ(zv_cfg_ipmask(c.text, &m), c.ok) << c.text;
        // Fields of refused forms are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(m.addr, ip(c.addr)) << c.text;
        EXPECT_EQ(m.prefix, c.prefix) << c.text;
    }
    // zv_netmask returns a mask in network byte order. Both ends of the range are covered: 0 gives
    // no bits and 32 gives all bits.
    EXPECT_EQ(zv_netmask(0), 0u);
    EXPECT_EQ(zv_netmask(24), ip("255.255.255.0"));
    EXPECT_EQ(zv_netmask(32), 0xffffffffu);
}

// Empty text loads successfully. Only the SD-WAN block gets a default interface name and MTU; the
// SaaS block stays zeroed, and main_sock starts at -1.
TEST(ConfigLoad, EmptyTextHoldsOnlyDefaults) {
    Loaded r("");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r->sdwan.enabled, 0);
    EXPECT_EQ(r->saas.enabled, 0);
    EXPECT_STREQ(r->sdwan.tun_ifname, "sdwan");
    EXPECT_EQ(r->sdwan.tun_ifmtu, 1500);
    EXPECT_EQ(r->saas.tun_ifname, nullptr);
    EXPECT_EQ(r->saas.tun_ifmtu, 0);
    EXPECT_EQ(r->main_sock, -1);
}

// Feeds one or more keys to every supported section. Titles repeated after kBase (such as
// [sdwan_global] and [server]) add keys on top of kBase.
TEST(ConfigLoad, EverySectionReachesItsField) {
    Loaded r(kBase +
             "[sdwan_global]\n"
             "groupid = 3\nlimit_fwd_up = 8000\nlimit_fwd_down = 2\nlimit_saas_gp_up = 3\n"
             "limit_saas_gp_down = 4\nlimit_p2p_up = 5\nlimit_p2p_down = 6\nlimit_total_up = 7\n"
             "limit_total_down = 8\ntun_ifname = zv0\nlayer2_ifname = eth9\ntun_ifmtu = 1400\n"
             "encrypt = 2\npretend = 3\nautonat = 1\nlearn_route = 1\nhotmodel = 1\nsaving_mode = 1\n"
             "p2p_port = 30000\np2p_host = 1.2.3.4\nexpires = 99\n"
             "[sdwan_subnet_extend]\nipmask = 192.168.10.7/24\n"
             "[sdwan_subnet_exclude]\nipmask = 172.16.0.0/12\n"
             "[sdwan_forward_config]\nenabled = 1\n"
             "[sdwan_http_proxy]\nenabled = 1\nhash = abc\nconfig = {\"a\":1}\n"
             "[sdwan_netmap]\nmap = 10.0.0.1/24,192.168.5.9/24\n"
             "[sdwan_viface]\nviface = tap9\n"
             "[sdwan_aclp2p]\nuserid = 5,0,6,5\nenabled = 1\naclmode = 2\n"
             "[sdwan_aclp2p_rule]\nrules = r1\n"
             "[sdwan_acluser]\nuserid = 11\n"
             "[sdwan_interfaces]\nifnames = eth0,eth1\nweight = 3,1\nmode = 2\n"
             "[sdwan_acluser_rule]\nrules = u1\n"
             "[sdwan_aclattr_rule]\nrules = a1\n"
             "[sdwan_tap_acl_rule]\nrules = t1\n"
             "[center]\ntimestamp = 50\n"
             "[location]\ncountry = CN\nprovince = GD\n"
             "[saas_global]\nenabled = 0\nuserid = 77\ntun_ifname = s0\n"
             "[saas_qsock]\nifnames = wan0\nareaid = 4\n"
             "[saas_mode]\nclient_fast = 1\nclient_flow = 2\n"
             "[saas_udomain_extend]\nstring = a.com\n"
             "[saas_udomain_exclude]\nstring = b.com\n"
             "[saas_usrc_ip]\nstring = 1.1.1.1\n"
             "[saas_usrc_mac]\nstring = aa:bb\n"
             "[saas_udst_ip_extend]\nstring = 2.2.2.2\n"
             "[saas_udst_ip_exclude]\nstring = 3.3.3.3\n");
    ASSERT_TRUE(r.ok);
    const zvsd_cfg_global_t &g = r->sdwan;
    EXPECT_EQ(g.userid, 1001u);
    EXPECT_EQ(g.groupid, 3u);
    EXPECT_EQ(g.limit_fwd_up, 8000u);
    EXPECT_EQ(g.limit_total_down, 8u);
    EXPECT_STREQ(g.tun_ifname, "zv0");
    EXPECT_STREQ(g.layer2_ifname, "eth9");
    EXPECT_EQ(g.tun_ifmtu, 1400);
    EXPECT_EQ(g.encrypt, 2);
    EXPECT_EQ(g.pretend, 3);
    EXPECT_EQ(g.saving_mode, 1);
    EXPECT_EQ(g.p2p_port, 30000);
    EXPECT_EQ(g.p2p_host, ip("1.2.3.4"));
    EXPECT_EQ(g.expires, 99u);
    EXPECT_EQ(g.address.addr, ip("10.8.0.2"));
    EXPECT_EQ(g.address.prefix, 24u);
    ASSERT_NE(r->subnet_extend, nullptr);
    EXPECT_EQ(r->subnet_extend->network, 0xc0a80a00u);
    EXPECT_EQ(r->subnet_extend->broadcast, 0xc0a80affu);
    EXPECT_EQ(r->subnet_exclude->prefix, 12u);
    EXPECT_EQ(r->dns_enabled, 1);
    ASSERT_NE(r->httpproxy, nullptr);
    EXPECT_EQ(r->httpproxy->enabled, 1);
    EXPECT_STREQ(r->httpproxy->hash, "abc");
    EXPECT_STREQ(r->httpproxy->config, "{\"a\":1}");
    // config_len is the byte length of {"a":1}, which is 7.
    EXPECT_EQ(r->httpproxy->config_len, 7u);
    ASSERT_NE(r->netmap, nullptr);
    EXPECT_EQ(r->netmap->net1, ip("10.0.0.0"));
    EXPECT_EQ(r->netmap->net2, ip("192.168.5.0"));
    EXPECT_EQ(r->netmap->prefix, 24u);
    EXPECT_STREQ(r->viface->text, "tap9");
    ASSERT_NE(r->acl_p2p, nullptr);
    EXPECT_EQ(r->acl_p2p->nuids, 2u) << "0 skipped, duplicates kept once";
    EXPECT_TRUE(zvsd_acl_has_uid(r->acl_p2p, 5));
    EXPECT_TRUE(zvsd_acl_has_uid(r->acl_p2p, 6));
    EXPECT_FALSE(zvsd_acl_has_uid(r->acl_p2p, 0));
    EXPECT_EQ(r->acl_p2p->aclmode, 2);
    EXPECT_STREQ(r->acl_p2p->rules->text, "r1");
    EXPECT_TRUE(zvsd_acl_has_uid(r->acl_user, 11));
    EXPECT_STREQ(r->acl_user->rules->text, "u1");
    EXPECT_STREQ(r->acl_attr->rules->text, "a1");
    EXPECT_STREQ(r->acl_tap->rules->text, "t1");
    ASSERT_NE(r->qsock, nullptr);
    // The [sdwan_interfaces] ifnames and weight lists fill qsock->iface by index, so eth0 gets
    // weight 3.
    EXPECT_EQ(r->qsock->count, 2);
    EXPECT_STREQ(r->qsock->iface[1].name, "eth1");
    EXPECT_EQ(r->qsock->iface[0].weight, 3);
    EXPECT_EQ(r->qsock->mode, 2);
    // Every slot starts with socket -1, not just the slots of configured interfaces.
    for (auto &s : r->qsock->slot) EXPECT_EQ(s.sock, -1);
    EXPECT_EQ(r->center_time, 50u);
    EXPECT_STREQ(r->country, "CN");
    EXPECT_STREQ(r->province, "GD");
    EXPECT_EQ(r->saas.userid, 77u);
    EXPECT_STREQ(r->saas.tun_ifname, "s0");
    EXPECT_STREQ(r->saas_ifname, "wan0");
    EXPECT_EQ(r->saas_areaid, 4u);
    EXPECT_EQ(r->client_fast, 1);
    EXPECT_EQ(r->client_flow, 2);
    EXPECT_STREQ(r->saas_udomain_extend->text, "a.com");
    EXPECT_STREQ(r->saas_udomain_exclude->text, "b.com");
    EXPECT_STREQ(r->saas_usrc_ip->text, "1.1.1.1");
    EXPECT_STREQ(r->saas_usrc_mac->text, "aa:bb");
    EXPECT_STREQ(r->saas_udst_ip_extend->text, "2.2.2.2");
    EXPECT_STREQ(r->saas_udst_ip_exclude->text, "3.3.3.3");
    ASSERT_NE(r->server.fwd, nullptr);
    EXPECT_EQ(r->server.fwd->count, 1);
    EXPECT_STREQ(r->server.fwd->entry[0].host, "pop1.lab");
    EXPECT_EQ(r->server.fwd->entry[0].port, 7000);
    EXPECT_EQ(r->server.forward_host, nullptr) << "the pair moved into the table";
    // An address written as server@port is split at the @ into two strings.
    EXPECT_STREQ(r->dnsfwd->server, "10.8.0.1");
    EXPECT_STREQ(r->dnsfwd->port, "53");
    // A record is zone@host@values1@values2. An empty fourth field leaves values2 null.
    EXPECT_STREQ(r->domains->zone, "lab");
    EXPECT_STREQ(r->domains->host, "www");
    EXPECT_STREQ(r->domains->values1->text, "10.8.0.9");
    EXPECT_EQ(r->domains->values2, nullptr);
}

// Appended lists keep file order, with head->prev as the last node. Prepended lists put the newest
// node first, with head->prev as the oldest.
TEST(ConfigLoad, ListOrderAppendedAndPrepended) {
    Loaded r(kBase +
             "[sdwan_subnet_extend]\nipmask = 10.1.0.0/16\nipmask = 10.2.0.0/16\nipmask = 10.3.0.0/16\n"
             "[sdwan_group]\ngroupid = 8\n[sdwan_group]\ngroupid = 9\n"
             "[sdwan_netmap]\nmap = 1.0.0.0/8,2.0.0.0/8\nmap = 3.0.0.0/8,4.0.0.0/8\n"
             "[sdwan_forward_dns]\naddress = 9.9.9.9@5353\n"
             "[sdwan_domain]\nrecord = z2@h2@@\n"
             "[sdwan_viface]\nviface = v1\nviface = v2\n");
    ASSERT_TRUE(r.ok);
    // appended: file order; head->prev is the last
    EXPECT_EQ(r->subnet_extend->network, 0x0a010000u);
    EXPECT_EQ(r->subnet_extend->next->network, 0x0a020000u);
    EXPECT_EQ(r->subnet_extend->prev->network, 0x0a030000u);
    EXPECT_STREQ(r->viface->text, "v1");
    EXPECT_STREQ(r->viface->prev->text, "v2");
    // prepended: newest first
    EXPECT_EQ(r->groups->groupid, 9u);
    EXPECT_EQ(r->groups->next->groupid, 8u);
    // kBase's group 7 was added first, so it ends up last, reachable from the head's prev.
    EXPECT_EQ(r->groups->prev->groupid, 7u);
    EXPECT_EQ(r->netmap->net1, ip("3.0.0.0"));
    EXPECT_EQ(r->netmap->next->net1, ip("1.0.0.0"));
    EXPECT_STREQ(r->dnsfwd->server, "9.9.9.9");
    EXPECT_STREQ(r->dnsfwd->next->server, "10.8.0.1");
    EXPECT_STREQ(r->domains->zone, "z2");
    // An empty third field in a record leaves values1 null.
    EXPECT_EQ(r->domains->values1, nullptr);
}

TEST(ConfigParse, LineSyntax) {
    // LogCapture collects log lines, which are prefixed with their level; clear() separates the
    // cases.
    LogCapture log;
    struct Case {
        const char *name;
        std::string text;
        const char *message;  // nullptr: no warning expected
    } cases[] = {
        {"comment", "[center]\n# timestamp = 5\n", nullptr},
        {"blank and tab line", "[center]\n \t \n", nullptr},
        {"hash after blanks is not a comment", "[center]\n  # word\n", "config syntax error, at line 2\n"},
        {"missing value", "[center]\ntimestamp 5\n", "config syntax error, at line 2\n"},
        {"unknown title", "[nosuch]\ntimestamp = 5\n", "ignore nonsupport title at line 1\n"},
        {"title is case-sensitive", "[CENTER]\n", "ignore nonsupport title at line 1\n"},
        {"unknown key", "[center]\nstamp = 5\n", "ignore nonsupport syntax at line 2\n"},
        {"key before any title is skipped", "timestamp = 5\n", nullptr},
    };
    for (auto &c : cases) {
        log.clear();
        Loaded r(c.text);
        EXPECT_TRUE(r.ok) << c.name;
        if (c.message) {
            EXPECT_EQ(log.count(std::string("WARN ") + c.message), 1) << c.name << "\n" << log.all();
        } else {
            EXPECT_EQ(log.count("WARN"), 0) << c.name << "\n" << log.all();
        }
        // No case may apply a timestamp, which proves that comments, refused titles and refused
        // keys change nothing.
        EXPECT_EQ(r->center_time, 0u) << c.name;
    }
}

// A line is split into whitespace-separated fields: the first is the key, the third is the value,
// and the second can be any word.
TEST(ConfigParse, FieldsQuotesAndCarriageReturns) {
    LogCapture log;
    {
        Loaded r("[center]\ntimestamp = 42 extra words\n");
        EXPECT_EQ(r->center_time, 42u) << "fields beyond the third are ignored";
    }
    {
        Loaded r("[center]\ntimestamp := 43\n");
        EXPECT_EQ(r->center_time, 43u) << "any word is accepted as second field";
    }
    {
        // Double quotes let a value hold blanks and tabs. An unmatched opening quote is removed.
        Loaded r("[sdwan_group]\nfamily = \"a b\tc\"\n[location]\ncountry = \"x\n");
        ASSERT_NE(r->groups, nullptr);
        EXPECT_STREQ(r->groups->family, "a b\tc");
        EXPECT_STREQ(r->country, "x") << "a leading quote alone is removed";
    }
    {
        // Numbers stop at the carriage return, as in the number table, but text values keep it.
        Loaded r("[center]\r\ntimestamp = 44\r\n[location]\r\ncountry = CN\r\n");
        EXPECT_EQ(r->center_time, 44u) << "numbers read correctly with CR LF";
        EXPECT_STREQ(r->country, "CN\r") << "texts keep the carriage return";
    }
    {
        Loaded r("[center]\ntimestamp = 45");  // no final line feed
        EXPECT_EQ(r->center_time, 45u);
    }
}

// Passing false as the last argument makes parsing strict: the first problem logs an ERR line and
// parsing fails. An unknown key is then reported as a syntax error rather than ignored.
TEST(ConfigParse, StrictModeStopsAtFirstError) {
    LogCapture log;
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"[nosuch]\n", "ERR nonsupport title at line 1\n"},
        {"[center]\n\nx\n", "ERR config syntax error, at line 3\n"},
        {"[center]\nstamp = 1\n", "ERR config syntax error, at line 2\n"},
    };
    for (auto &c : cases) {
        log.clear();
        // This test calls the parser directly instead of using Loaded, so it must release the
        // record itself.
        zvsd_clt_t *clt = zvsd_clt_new();
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back(0);
        EXPECT_FALSE(zv_config_parse(buf.data(), zvsd_clt_sections, clt, false)) << c.text;
        EXPECT_TRUE(log.has(c.message)) << log.all();
        zvsd_clt_record_free(clt);
    }
}

// Each of the 12 bad values logs one warning and is dropped. The DNS forwarder has four (no @,
// empty server, empty port, 128-character server). Domain records have four (three fields, empty
// zone, 1024-character host, 256-character value). Netmap has two (prefixes that differ, no second
// network), and interfaces and the global address have one each.
TEST(ConfigSections, RejectedValuesLeaveTheRecordUnchanged) {
    LogCapture log;
    Loaded r(std::string("[sdwan_forward_dns]\naddress = 10.0.0.1\naddress = @53\naddress = 1.1.1.1@\n") +
             "address = " + std::string(128, 'a') +
             "@53\n"
             "[sdwan_domain]\nrecord = a@b@c\nrecord = @h@@\nrecord = z@" +
             std::string(1024, 'h') +
             "@@\n"
             "record = z@h@" +
             std::string(256, 'v') +
             "@\n"
             "[sdwan_netmap]\nmap = 10.0.0.0/24,192.168.0.0/16\nmap = 10.0.0.0/24\n"
             "[sdwan_interfaces]\nifnames = " +
             std::string(16, 'e') +
             "\n"
             "[sdwan_global]\naddress = 10.0.0.1/-3\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r->dnsfwd, nullptr);
    EXPECT_EQ(r->domains, nullptr);
    EXPECT_EQ(r->netmap, nullptr);
    // The interfaces block exists, because its title was seen, but holds no interface after the
    // 16-character name is refused.
    EXPECT_EQ(r->qsock->count, 0);
    EXPECT_EQ(r->sdwan.address.addr, 0u);
    EXPECT_EQ(log.count("WARN ignore nonsupport syntax at line"), 12) << log.all();
}

// Builds 300 comma-separated values, "0" through "299".
TEST(ConfigSections, DomainListsAreSplitAndBounded) {
    std::string many;
    for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::to_string(i);
    Loaded r("[sdwan_domain]\nrecord = lab@host@1.1.1.1,,2.2.2.2@" + many + "\n");
    ASSERT_NE(r->domains, nullptr);
    // Empty items between commas are skipped, so three items give two values.
    EXPECT_EQ(zv_text_list_count(r->domains->values1), 2u);
    // A list keeps at most its first 256 values, so the last one kept is "255".
    EXPECT_EQ(zv_text_list_count(r->domains->values2), 256u);
    EXPECT_STREQ(r->domains->values2->prev->text, "255");
}

// Counting the text's lines from 1, the repeated [server] title is the eighth line and the
// repeated [sdwan_interfaces] title the twelfth. Each logs a warning, yet the keys after it still
// reach the existing block.
TEST(ConfigSections, RepeatedTitles) {
    LogCapture log;
    Loaded r(
        "[sdwan_http_proxy]\nenabled = 1\nhash = h1\n[sdwan_http_proxy]\nhash = h2\n"
        "[server]\nreport_port = 1\n[server]\nreport_port = 2\n"
        "[sdwan_interfaces]\nmode = 1\n[sdwan_interfaces]\nmode = 2\n"
        "[sdwan_aclp2p]\nuserid = 4\n[sdwan_aclp2p_rule]\nrules = x\n[sdwan_aclp2p]\nuserid = 5\n");
    ASSERT_TRUE(r.ok);
    // The second proxy block starts from zero, so enabled = 1 from the first block is not carried
    // over.
    EXPECT_EQ(r->httpproxy->enabled, 0) << "a repeated proxy title starts new storage";
    EXPECT_STREQ(r->httpproxy->hash, "h2");
    EXPECT_EQ(r->server.report_port, 2) << "keys after a repeated [server] go to the existing block";
    EXPECT_EQ(r->qsock->mode, 2);
    EXPECT_TRUE(log.has("WARN ignore nonsupport syntax at line 8\n")) << log.all();
    EXPECT_TRUE(log.has("WARN ignore nonsupport syntax at line 12\n")) << log.all();
    EXPECT_EQ(log.count("ignore nonsupport syntax"), 2);
    // Repeating [sdwan_aclp2p] adds to the same list: user ids 4 and 5 both remain, and the rule
    // set in between is kept.
    EXPECT_EQ(r->acl_p2p->nuids, 2u);
    EXPECT_STREQ(r->acl_p2p->rules->text, "x");
}

TEST(ConfigMerge, ForwardServerTable) {
    {
        // Extension hosts and ports are paired by position. The table holds four entries: a, b and
        // c fill the first three, the forward_host/forward_port pair takes the fourth, and d and e
        // are dropped.
        Loaded r(kBase + "[server]\nforward_hosts_ext = a,b,c,d,e\nforward_ports_ext = 1,2,3,4,5\n");
        ASSERT_TRUE(r.ok);
        const zvsd_fwd_table_t *f = r->server.fwd;
        EXPECT_EQ(f->count, 4);
        EXPECT_STREQ(f->entry[0].host, "a");
        EXPECT_EQ(f->entry[2].port, 3);
        EXPECT_STREQ(f->entry[3].host, "pop1.lab") << "the pair replaces the fourth entry of a full table";
        EXPECT_EQ(f->entry[3].port, 7000);
        // Every entry starts with socket -1, including entries past count.
        for (auto &e : f->entry) EXPECT_EQ(e.sock, -1);
    }
    {
        // With two extension entries, the pair is appended third.
        Loaded r(kBase + "[server]\nforward_hosts_ext = a,b\nforward_ports_ext = 1,2\n");
        EXPECT_EQ(r->server.fwd->count, 3);
        EXPECT_STREQ(r->server.fwd->entry[2].host, "pop1.lab");
    }
    {
        LogCapture log;
        // A later forward_port = 0 overrides kBase's 7000. The pair is then dropped, the table is
        // empty, and validation fails.
        Loaded r(kBase + "[server]\nforward_port = 0\n");
        EXPECT_FALSE(r.ok) << "a host without port is dropped";
        EXPECT_TRUE(log.has("ERR [sdwan_global] config error: need param forward_host,forward_port\n"));
    }
    {
        // Values from [custom_server] override [server] values: its forward table replaces the
        // server table, and a non-empty host or non-zero port replaces the matching field. The
        // custom fields are emptied after the merge.
        Loaded r(kBase +
                 "[custom_server]\nforward_host = c1\nforward_port = 9000\nreport_host = crpt\n"
                 "saas_port = 33\np2pcatd_port = 0\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r->server.fwd->count, 1);
        EXPECT_STREQ(r->server.fwd->entry[0].host, "c1") << "the custom table replaces the server table";
        EXPECT_STREQ(r->server.report_host, "crpt");
        EXPECT_STREQ(r->server.p2pcatd_host, "rdv.lab");
        EXPECT_EQ(r->server.p2pcatd_port, 7100) << "a custom port of 0 does not replace";
        EXPECT_EQ(r->server.saas_port, 33);
        EXPECT_EQ(r->custom.fwd, nullptr);
        EXPECT_EQ(r->custom.report_host, nullptr);
    }
    {
        LogCapture log;
        // A custom section with no forward pair still replaces the table, leaving it empty.
        Loaded r(kBase + "[custom_server]\np2pcatd_host = other\n");
        EXPECT_FALSE(r.ok) << "an empty custom table replaces the server table";
        EXPECT_TRUE(log.has("need param forward_host,forward_port"));
    }
}

TEST(ConfigCheck, EveryValidationMessage) {
    LogCapture log;
    // A minimal valid SaaS configuration. Cases append titles to override single keys.
    const std::string saas =
        "[saas_global]\nenabled = 1\nuserid = 5\naddress = 10.9.0.2/24\n[server]\nsaas_host = acc\nsaas_port "
        "= 9\n";
    struct Case {
        const char *name;
        std::string text;
        const char *message;  // nullptr: passes
    } cases[] = {
        {"valid", kBase, nullptr},
        {"valid with saas", kBase + saas, nullptr},
        {"saas only", saas, nullptr},
        {"saas pretend", saas + "[saas_global]\npretend = 10\n",
         "[saas] config error: param pretend invalid\n"},
        {"saas host", "[saas_global]\nenabled = 1\n",
         "[saas] config error: need param saas_host,saas_port\n"},
        {"saas port", saas + "[server]\nsaas_port = 0\n",
         "[saas] config error: need param saas_host,saas_port\n"},
        {"saas userid", saas + "[saas_global]\nuserid = 0\n", "[saas] config error: need param userid\n"},
        {"saas address", saas + "[saas_global]\naddress = 0.0.0.0\n",
         "[saas] config error: need param address\n"},
        {"disabled sdwan skips checks", "[sdwan_global]\nenabled = 0\npretend = 200\n", nullptr},
        {"pretend", kBase + "[sdwan_global]\npretend = 10\n",
         "[sdwan_global] config error: param pretend invalid\n"},
        {"pretend 9", kBase + "[sdwan_global]\npretend = 9\n", nullptr},
        {"forward", "[sdwan_global]\nenabled = 1\n",
         "[sdwan_global] config error: need param forward_host,forward_port\n"},
        {"p2pcatd", kBase + "[server]\np2pcatd_port = 0\n",
         "[sdwan_global] config error: need param p2pcatd_host,p2pcatd_port\n"},
        {"report", kBase + "[server]\nreport_port = 0\n",
         "[sdwan_global] config error: need param report_host,report_port\n"},
        {"userid", kBase + "[sdwan_global]\nuserid = 0\n",
         "[sdwan_global] config error: need param userid\n"},
        {"address", kBase + "[sdwan_global]\naddress = 0.0.0.0/8\n",
         "[sdwan_global] config error: need param address\n"},
        {"group",
         "[sdwan_global]\nenabled = 1\nuserid = 1\naddress = 10.0.0.1\n[server]\nforward_host = a\n"
         "forward_port = 1\np2pcatd_host = b\np2pcatd_port = 2\nreport_host = c\nreport_port = 3\n",
         "[sdwan_group] config error: need a group config\n"},
        {"p2p_port 0x400", kBase + "[sdwan_global]\np2p_port = 0x400\n",
         "[sdwan_group] config error: p2p_port range 1025 ~ 65000\n"},
        {"p2p_port 1025", kBase + "[sdwan_global]\np2p_port = 1025\n", nullptr},
        {"p2p_port 65000", kBase + "[sdwan_global]\np2p_port = 65000\n", nullptr},
        {"p2p_port 65001", kBase + "[sdwan_global]\np2p_port = 65001\n",
         "[sdwan_group] config error: p2p_port range 1025 ~ 65000\n"},
        {"local subnet prefix 0", kBase + "[sdwan_subnet_extend]\nipmask = 10.0.0.0/0\n",
         "[sdwan_global] config error: param local_subnets invalid\n"},
        {"local subnet address 0", kBase + "[sdwan_subnet_extend]\nipmask = 0.0.0.0/8\n",
         "[sdwan_global] config error: param local_subnets invalid\n"},
        {"group id", kBase + "[sdwan_group]\nallow_global = 1\n",
         "[sdwan_group] config error: need param group_id\n"},
    };
    for (auto &c : cases) {
        log.clear();
        Loaded r(c.text);
        // Passing cases must log no ERR line at all.
        if (!c.message) {
            EXPECT_TRUE(r.ok) << c.name << "\n" << log.all();
            EXPECT_EQ(log.count("ERR "), 0) << c.name << "\n" << log.all();
            continue;
        }
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(log.count(std::string("ERR ") + c.message), 1) << c.name << "\n" << log.all();
        // Exactly one ERR line is allowed, so checks must stop at the first failure.
        EXPECT_EQ(log.count("ERR "), 1) << "only the first failing check reports: " << c.name;
    }
}

TEST(ConfigCheck, Notices) {
    LogCapture log;
    // Valid SD-WAN text without DNS-forward or domain sections loads successfully, but logs a
    // warning and a notice.
    Loaded r(
        "[sdwan_global]\nenabled = 1\nuserid = 1\naddress = 10.0.0.1\n[sdwan_group]\ngroupid = 1\n"
        "[server]\nforward_host = a\nforward_port = 1\np2pcatd_host = b\np2pcatd_port = 2\n"
        "report_host = c\nreport_port = 3\n");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(
        log.has("WARN [sdwan_forward_dns] please note that the dns forwarding server address is empty\n"));
    EXPECT_TRUE(
        log.has("INFO [sdwan_domain] config info: user did not set up domain name resolution service\n"));
}

// Malformed, truncated, huge and binary texts never crash the loader and never produce
// an enabled record that skipped validation.
TEST(ConfigRobustness, MalformedTruncatedHugeBinary) {
    zvsd_set_report(3);  // keep the thousands of warnings off standard output
    // Cuts kBase every 7 characters. Whatever survives, a successful load with SD-WAN enabled must
    // have a forward table and a group.
    for (size_t cut = 0; cut < kBase.size(); cut += 7) {
        Loaded r(kBase.substr(0, cut));
        if (r.ok && r->sdwan.enabled) {
            EXPECT_NE(r->server.fwd, nullptr);
            EXPECT_NE(r->groups, nullptr);
        }
    }
    std::string huge;
    while (huge.size() < (1u << 20)) huge += "[sdwan_viface]\nviface = " + std::string(200, 'v') + "\n";
    {
        Loaded r(huge);
        EXPECT_TRUE(r.ok);
        EXPECT_GT(zv_text_list_count(r->viface), 4000u);
    }
    {
        // A single line with no title and no = sign is dropped like any key before a title, so the
        // load succeeds.
        Loaded r(std::string(1 << 20, 'x'));  // one line of a megabyte
        EXPECT_TRUE(r.ok);
    }
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 rng(12345);
    for (int i = 0; i < 200; ++i) {
        std::string bin(1 + rng() % 2048, '\0');
        // Bytes range from 1 to 255, so no zero byte ends the text early. Odd rounds append the
        // noise to kBase, so valid sections are parsed before it.
        for (auto &ch : bin) ch = static_cast<char>(rng() % 255 + 1);
        if (i % 2) bin = kBase + bin;
        Loaded r(bin);
        (void)r.ok;
    }
    // Restores the report setting so later tests capture logs again.
    zvsd_set_report(0);
}

}  // namespace
