// The two editions built from the same sources: the client library must keep refusing what
// a client refuses, the lab's router edition must accept what a router accepts. The same
// cases run against both; ZV_EXPECT_ROUTER says which library this binary links.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/zv_sdwan_conntrack.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_msg.h"
#include "zarvocore.h"

namespace {

#ifdef ZV_EXPECT_ROUTER
constexpr bool kRouter = true;
#else
constexpr bool kRouter = false;
#endif

// A packet as the forwarding path hands it over: packet word, then IPv4.
std::vector<uint8_t> packet(uint8_t proto, uint8_t tcp_flags, const char *src, const char *dst) {
    std::vector<uint8_t> p(4 + 40, 0);
    p[2] = 0x08;
    uint8_t *ip = p.data() + 4;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = proto;
    uint32_t s = inet_addr(src), d = inet_addr(dst);
    memcpy(ip + 12, &s, 4);
    memcpy(ip + 16, &d, 4);
    ip[20] = 0x30;  // source port 12345
    ip[21] = 0x39;
    ip[23] = 80;
    if (proto == ZVSD_IPPROTO_TCP) ip[33] = tcp_flags;
    if (proto == ZVSD_IPPROTO_ICMP) ip[20] = 8;  // echo request
    return p;
}

constexpr uint8_t kSyn = 0x02;

TEST(Edition, ServerAnswerNamesTheEdition) {
    EXPECT_EQ(kRouter ? 1 : 0, zvsd_is_server());
}

// Inbound packets from peers: a client refuses new connections and unsolicited datagrams,
// everything from a desktop client except ICMP; a router accepts them all.
TEST(Edition, InboundChecks) {
    struct Case {
        const char *name;
        uint8_t proto, flags;
        uint32_t tag;
        bool client_passes;
    };
    const Case cases[] = {
        {"icmp from a router", ZVSD_IPPROTO_ICMP, 0, ZVSD_RT_TAG_ROUTER, true},
        {"icmp from a client", ZVSD_IPPROTO_ICMP, 0, ZVSD_RT_TAG_CLIENT, true},
        {"tcp syn from a router's LAN", ZVSD_IPPROTO_TCP, kSyn, ZVSD_RT_TAG_ROUTER, false},
        {"tcp syn from a client", ZVSD_IPPROTO_TCP, kSyn, ZVSD_RT_TAG_CLIENT, false},
        {"tcp ack from a client", ZVSD_IPPROTO_TCP, 0x10, ZVSD_RT_TAG_CLIENT, false},
        {"tcp ack from a router", ZVSD_IPPROTO_TCP, 0x10, ZVSD_RT_TAG_ROUTER, true},
        {"unsolicited udp from a router's LAN", ZVSD_IPPROTO_UDP, 0, ZVSD_RT_TAG_ROUTER, false},
        {"udp from a client", ZVSD_IPPROTO_UDP, 0, ZVSD_RT_TAG_CLIENT, false},
    };
    zvsd_clt_conn_init();
    for (const auto &c : cases) {
        auto p = packet(c.proto, c.flags, "192.168.50.10", "10.8.0.2");
        EXPECT_EQ(kRouter || c.client_passes, zvsd_clt_forward_check(p.data(), p.size(), c.tag)) << c.name;
    }
    // Malformed packets are refused by both editions.
    auto bad = packet(ZVSD_IPPROTO_TCP, kSyn, "192.168.50.10", "10.8.0.2");
    bad[4] = 0x65;
    EXPECT_FALSE(zvsd_clt_forward_check(bad.data(), bad.size(), ZVSD_RT_TAG_ROUTER));
    EXPECT_FALSE(zvsd_clt_send_check(bad.data(), bad.size()));
    zvsd_clt_conn_free();
}

// The kind marker of the own route cache registered with the server.
TEST(Edition, OwnRouteCacheTag) {
    zvsd_msg_keys_setup();
    zvsd_session_reset();
    std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\n"
        "[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\n"
        "p2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt));
    zvsd_core.clt = clt;
    zvsd_group_reg_restart(clt);
    ASSERT_NE(nullptr, zvsd_group_own_cache());
    EXPECT_EQ(kRouter ? ZVSD_RT_TAG_ROUTER : ZVSD_RT_TAG_CLIENT, zvsd_group_own_cache()->tag);
    zvsd_group_free_all();
    zvsd_clt_free();
}

}  // namespace
