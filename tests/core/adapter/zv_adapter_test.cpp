// Virtual adapter on a real TUN device. The process moves into a network namespace of
// its own (unshare) before the first device test, so every device, address and route it
// makes disappears with the process, and nothing of the host is touched. Checks read the
// kernel state back both over rtnetlink and with `ip`.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_session.h"
#include "os/linux/zv_netlink_linux.h"
#include "os/zv_tun.h"

namespace {

// Parses dotted IPv4 text into the network-order value that the adapter structs and socket calls
// expect; a text that fails to parse is flagged as a test failure, and the zero-filled address is
// still returned.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Output of a shell command (the namespace is inherited by the child).
std::string sh(const std::string &cmd) {
    // Output is collected line by line into one string, so callers can search it with find or
    // compare it whole, as the "ok\n" checks do.
    std::string out;
    // Appending 2>&1 merges the command's error text into the result, so a failing `ip` command
    // yields its message instead of "ok\n" and the assertion prints why.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    // A text that can never equal "ok\n", so every setup assertion built on sh fails visibly
    // instead of passing on an empty string.
    if (!p) return "popen failed";
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    return out;
}

// --- route command texts (no device needed) -----------------------------------------

TEST(RouteText, AddAndDeleteParameterStrings) {
    zv_route_t r{ip("10.8.0.0"), 16, ip("10.0.0.1"), 5};
    char buf[128];
    zv_tun_route_text_add(buf, sizeof(buf), &r, 12);
    // The exact text is pinned, including keyword case, spacing and the interface index 12 passed
    // above, so any change to the command format fails here.
    EXPECT_STREQ(buf, "ADD 10.8.0.0 MASK 255.255.0.0  10.0.0.1 metric 5 if 12");
    zv_tun_route_text_del(buf, sizeof(buf), &r, 12);
    EXPECT_STREQ(buf, "DELETE 10.8.0.0 mask 255.255.0.0 IF 12");
}

// Any name containing "saas", not only the exact word, selects the SaaS slot, and a null name is
// rejected instead of crashing.
TEST(RouteText, SaasNamesSelectTheSaasSlot) {
    EXPECT_TRUE(zv_tun_is_saas_name("saas"));
    EXPECT_TRUE(zv_tun_is_saas_name("my_saas_tun"));
    EXPECT_FALSE(zv_tun_is_saas_name("sdwan"));
    EXPECT_FALSE(zv_tun_is_saas_name(nullptr));
}

// --- device tests -------------------------------------------------------------------

std::string g_skip;  // why device tests cannot run here ("" = they can)
// Set once the process has left the host namespace, so a later call of SetUpTestSuite does not
// unshare again or rerun the checks.
bool g_entered = false;

// Every event the core reports through event_cb while a test runs, kept in order as code and text
// pairs.
std::vector<std::pair<unsigned, std::string>> g_events;
void record_event(unsigned code, const char *text) {
    // A null text is stored as "(null)" because building a std::string from a null pointer is
    // undefined.
    g_events.emplace_back(code, text ? text : "(null)");
}

class Adapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The outcome of the first call sticks: a skip reason or a successful entry both make
        // later calls return at once.
        if (g_entered || !g_skip.empty()) return;
        // The root check comes first because both unshare(CLONE_NEWNET) and opening /dev/net/tun
        // need privileges; the later branches only run when the earlier ones pass.
        if (geteuid() != 0) {
            g_skip = "device tests need root (network namespace and /dev/net/tun)";
        } else if (access("/dev/net/tun", R_OK | W_OK) != 0) {
            g_skip = "device tests need /dev/net/tun";
        } else if (unshare(CLONE_NEWNET) != 0) {
            g_skip = std::string("cannot enter a new network namespace: ") + strerror(errno);
        } else {
            // From here on, every device, address and route the tests make lives only in this
            // namespace and disappears with the process.
            g_entered = true;
            // Index 1 is the loopback in a new namespace, and it starts down there.
            zv_nl_link_set_up(1, true);  // loopback of the fresh namespace
        }
    }

    void SetUp() override {
        // Skipping from SetUp stops the test body from running, so no device test touches a
        // namespace that was never entered.
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        // Both slot names are cleared, so a test that does not name a device makes zv_tun_open
        // choose or create one, as EmptySlotTakesLastFreePersistentDeviceElseCreatesOne relies on.
        zvsd_core.adapter_name[0] = 0;
        zvsd_core.saas_adapter_name[0] = 0;
        zvsd_core.event_cb = record_event;
        zvsd_core.modifydns_cb = nullptr;
        g_events.clear();
        // Resets the record, and TearDown uses its fd to decide whether there is still a device to
        // close.
        zv_tun_init(&tun);
    }

    void TearDown() override {
        // Only a record that is still open is closed; tests that close it themselves or lose the
        // device leave fd at -1.
        if (tun.fd >= 0) zv_tun_close(&tun);
        zvsd_core.event_cb = nullptr;
        zvsd_core.modifydns_cb = nullptr;
        // Clears any DNS installation a test left behind, so zv_tun_dns_installed starts false in
        // the next test.
        zv_tun_dns_remove("sdwan");
    }

    // Opens "zvt0" with 10.77.0.2/24 and MTU 1400.
    void open_default() {
        zv_strlcpy(zvsd_core.adapter_name, "zvt0", sizeof(zvsd_core.adapter_name));
        ASSERT_TRUE(zv_tun_open("sdwan", 1400, ip("10.77.0.2"), 24, &tun));
    }

    // Next packet from the device (waits up to 2 s for it).
    std::vector<uint8_t> read_packet() {
        // Twenty polls of 100 ms each give the two-second limit; a timeout or a poll error only
        // moves on to the next round.
        pollfd p{zv_tun_fd(&tun), POLLIN, 0};
        for (int i = 0; i < 20; i++) {
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[2048];
            int n = zv_tun_read(&tun, buf, sizeof(buf));
            if (n > 0) return {buf, buf + n};
            // A negative read result, such as ZV_TUN_GONE for a vanished device, ends the wait at
            // once with an empty packet.
            if (n < 0) return {};
        }
        return {};
    }

    zv_tun_t tun{};
};

TEST_F(Adapter, OpenConfiguresAddressMtuAndState) {
    open_default();
    uint32_t idx = if_nametoindex("zvt0");
    ASSERT_NE(idx, 0u);
    EXPECT_EQ(tun.ifindex, idx);
    EXPECT_STREQ(tun.ifname, "zvt0");
    EXPECT_STREQ(tun.conn_name, "zvt0");
    EXPECT_EQ(tun.mtu, 1400);
    // The up state is queried without a record, so it reflects the SD-WAN tunnel as a whole.
    EXPECT_EQ(zv_tun_up_state(), ZV_TUN_UP);

    zv_nl_link_t link;
    ASSERT_EQ(zv_nl_link_get(idx, &link), 0);
    EXPECT_TRUE(link.flags & IFF_UP);
    EXPECT_EQ(link.mtu, 1400u);
    EXPECT_TRUE(link.is_tun);
    zv_nl_addr_t addrs[4];
    // Exactly one address must be present: the one given to the open and nothing else.
    ASSERT_EQ(zv_nl_addr_list(idx, addrs, 4), 1);
    EXPECT_EQ(addrs[0].addr, ip("10.77.0.2"));
    EXPECT_EQ(addrs[0].prefix, 24);
    EXPECT_NE(sh("ip -o -4 addr show dev zvt0").find("inet 10.77.0.2/24"), std::string::npos);
    std::string l = sh("ip -o link show dev zvt0");
    EXPECT_NE(l.find("mtu 1400"), std::string::npos) << l;
    // The leading comma matches the UP flag in the list but not LOWER_UP, so this checks the
    // administrative state only.
    EXPECT_NE(l.find(",UP"), std::string::npos) << l;

    int fd = tun.fd;
    EXPECT_TRUE(zv_tun_open("sdwan", 1400, ip("10.77.0.3"), 24, &tun));  // already open
    EXPECT_EQ(tun.fd, fd);
    ASSERT_EQ(zv_nl_addr_list(idx, addrs, 4), 1);

    zv_tun_close(&tun);
    EXPECT_EQ(tun.fd, -1);
    EXPECT_EQ(zv_tun_up_state(), ZV_TUN_CLOSED);
    // A device made by the open itself is removed by the close, unlike the persistent device of
    // the next test.
    EXPECT_EQ(if_nametoindex("zvt0"), 0u);  // created by the open, gone with it
    EXPECT_EQ(sh("ip -o link show dev zvt0").find("zvt0:"), std::string::npos);
}

TEST_F(Adapter, OpenReplacesStaleAddressesOfTheDevice) {
    // Prepares a persistent device holding a stale address; "&& echo ok" prints ok only when every
    // step succeeded.
    ASSERT_EQ(sh("ip tuntap add dev zvs0 mode tun && ip addr add 10.5.5.5/24 dev zvs0 && echo ok"), "ok\n");
    zv_strlcpy(zvsd_core.adapter_name, "zvs0", sizeof(zvsd_core.adapter_name));
    ASSERT_TRUE(zv_tun_open("sdwan", 0, ip("10.77.0.2"), 24, &tun));
    // created stays 0 because the named device already existed; this decides whether the close
    // deletes the device.
    EXPECT_EQ(tun.created, 0);
    std::string a = sh("ip -o -4 addr show dev zvs0");
    EXPECT_EQ(a.find("10.5.5.5"), std::string::npos) << a;
    EXPECT_NE(a.find("10.77.0.2/24"), std::string::npos) << a;
    zv_tun_close(&tun);
    // A device that the open did not create survives the close but is left down.
    EXPECT_NE(if_nametoindex("zvs0"), 0u);  // persistent: stays, down
    EXPECT_EQ(sh("ip -o link show dev zvs0").find(",UP"), std::string::npos);
    sh("ip tuntap del dev zvs0 mode tun");
}

TEST_F(Adapter, EmptySlotTakesLastFreePersistentDeviceElseCreatesOne) {
    ASSERT_EQ(sh("ip tuntap add dev zvp1 mode tun && ip tuntap add dev zvp2 mode tun && "
                 "ip tuntap add dev zvtap mode tap && echo ok"),
              "ok\n");
    // With both slots empty, the open takes zvp2, the later of the two free TUN devices, and skips
    // the tap device; the chosen name is written back into the slot.
    ASSERT_TRUE(zv_tun_open("sdwan", 0, ip("10.77.0.2"), 24, &tun));
    EXPECT_STREQ(zvsd_core.adapter_name, "zvp2");
    EXPECT_STREQ(tun.ifname, "zvp2");

    // zvp2 is held now: the next free one is zvp1.
    zv_tun_t second;
    zv_tun_init(&second);
    zvsd_core.saas_adapter_name[0] = 0;
    // The SaaS slot is filled from what is still free, and zvp2 is held by tun, so zvp1 is chosen.
    ASSERT_TRUE(zv_tun_open("saas", 0, ip("10.78.0.2"), 24, &second));
    EXPECT_STREQ(zvsd_core.saas_adapter_name, "zvp1");
    // A SaaS tunnel always gets a host address.
    EXPECT_NE(sh("ip -o -4 addr show dev zvp1").find("10.78.0.2/32"), std::string::npos);
    zv_tun_close(&second);

    // The tap device is never taken; with every TUN device busy a new one is made.
    ASSERT_EQ(sh("ip tuntap del dev zvp1 mode tun && echo ok"), "ok\n");
    zv_tun_init(&second);
    zvsd_core.saas_adapter_name[0] = 0;
    ASSERT_TRUE(zv_tun_open("saas", 0, ip("10.78.0.2"), 24, &second));
    // rfind with position 0 is true only when the name starts with "tun".
    EXPECT_EQ(std::string(zvsd_core.saas_adapter_name).rfind("tun", 0), 0u) << zvsd_core.saas_adapter_name;
    EXPECT_EQ(second.created, 1);
    std::string made = second.ifname;
    zv_tun_close(&second);
    // The device created for the second record is deleted by its close.
    EXPECT_EQ(if_nametoindex(made.c_str()), 0u);

    zv_tun_close(&tun);
    sh("ip tuntap del dev zvp2 mode tun; ip tuntap del dev zvtap mode tap");
}

TEST_F(Adapter, FailedOpenLeavesTheRecordClosed) {
    ASSERT_EQ(sh("ip tuntap add dev zvtap1 mode tap && echo ok"), "ok\n");
    // Each case names a slot that the open must refuse.
    struct {
        const char *slot;
    } cases[] = {
        {"zvtap1"},                      // 1 a layer-2 device cannot be taken as TUN
        {"a-name-far-too-long-for-it"},  // 2 longer than an interface name
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        zv_strlcpy(zvsd_core.adapter_name, cases[i].slot, sizeof(zvsd_core.adapter_name));
        EXPECT_FALSE(zv_tun_open("sdwan", 1400, ip("10.77.0.2"), 24, &tun)) << "case " << i + 1;
        EXPECT_EQ(tun.fd, -1) << "case " << i + 1;
        EXPECT_EQ(tun.ifindex, 0u) << "case " << i + 1;
        // A failed open must leave the record fully closed: no descriptor, no index and the closed
        // state.
        EXPECT_EQ(zv_tun_up_state(), ZV_TUN_CLOSED) << "case " << i + 1;
    }
    // Empty output means the device still exists, since a missing device would print an error, and
    // that no address was put on it.
    EXPECT_EQ(sh("ip -o -4 addr show dev zvtap1"), "");
    sh("ip tuntap del dev zvtap1 mode tap");
}

// IPv4/UDP packet with the packet word in front.
std::vector<uint8_t> udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                const std::string &data) {
    // Layout: 4-byte packet word, 20-byte IPv4 header with no options, 8-byte UDP header, then the
    // payload; the vector starts zeroed, so the flags and unset fields are 0.
    std::vector<uint8_t> pkt(4 + 20 + 8 + data.size());
    // Bytes 2 and 3 carry the protocol in big-endian order, giving 00 00 08 00 for IPv4.
    pkt[2] = 0x08;  // protocol 0x0800
    auto *iph = reinterpret_cast<iphdr *>(&pkt[4]);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(static_cast<uint16_t>(20 + 8 + data.size()));
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = src;
    iph->daddr = dst;
    uint32_t sum = 0;
    // One's-complement sum of the ten 16-bit header words, taken while the check field is still 0
    // from the zeroed vector.
    for (int i = 0; i < 10; i++) sum += (pkt[4 + 2 * i] << 8) | pkt[4 + 2 * i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    iph->check = htons(static_cast<uint16_t>(~sum));
    auto *uh = reinterpret_cast<udphdr *>(&pkt[24]);
    uh->source = htons(sport);
    uh->dest = htons(dport);
    // A UDP checksum of 0 means no checksum for IPv4, so the receiver accepts the datagram without
    // one.
    uh->len = htons(static_cast<uint16_t>(8 + data.size()));  // checksum 0: none
    memcpy(&pkt[32], data.data(), data.size());
    return pkt;
}

TEST_F(Adapter, PacketsCrossTheDeviceWithThePacketWord) {
    open_default();
    zv_route_t r{ip("10.78.0.0"), 16, ip("10.77.0.1"), 7};
    ASSERT_EQ(zv_tun_route_add(&r), 0);
    std::string routes = sh("ip -4 route show dev zvt0");
    EXPECT_NE(routes.find("10.78.0.0/16 via 10.77.0.1"), std::string::npos) << routes;
    EXPECT_NE(routes.find("metric 7"), std::string::npos) << routes;

    // Out: a datagram to a routed address arrives on the descriptor.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip("10.78.1.1");
    to.sin_port = htons(5000);
    ASSERT_EQ(sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 5);
    std::vector<uint8_t> pkt;
    // The device can also carry packets other than this datagram, so up to ten reads are tried
    // until one has IP protocol UDP; byte 4+9 is the protocol field after the packet word.
    for (int tries = 0; tries < 10; tries++) {  // skip anything else the kernel sends
        pkt = read_packet();
        if (pkt.size() >= 24 && pkt[4 + 9] == IPPROTO_UDP) break;
    }
    close(s);
    // 4 + 20 + 8 + 5 = 37 bytes: the packet word, both headers and "hello".
    ASSERT_EQ(pkt.size(), 4u + 20 + 8 + 5);
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x00, 0x08, 0x00}));
    uint32_t dst;
    // The destination address sits at offset 16 of the IP header, which is byte 20 after the
    // packet word.
    memcpy(&dst, &pkt[4 + 16], 4);
    EXPECT_EQ(dst, ip("10.78.1.1"));
    EXPECT_EQ(std::string(pkt.end() - 5, pkt.end()), "hello");

    // In: a packet written to the device reaches a local socket.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = ip("10.77.0.2");
    me.sin_port = htons(6000);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&me), sizeof(me)), 0);
    auto in = udp_packet(ip("10.78.1.1"), ip("10.77.0.2"), 5000, 6000, "world");
    // The packet word is not counted as written: the 37-byte buffer for "world" reports 33.
    EXPECT_EQ(zv_tun_write(&tun, in.data(), in.size()), static_cast<int>(in.size() - 4));
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char got[16] = {};
    EXPECT_EQ(recv(rx, got, sizeof(got), 0), 5);
    EXPECT_STREQ(got, "world");
    close(rx);

    uint8_t word[4] = {0, 0, 8, 0};
    // A buffer holding only the packet word is accepted with a result of 0.
    EXPECT_EQ(zv_tun_write(&tun, word, 4), 0);  // empty packet: nothing written

    ASSERT_EQ(zv_tun_route_del(&r), 0);
    EXPECT_EQ(sh("ip -4 route show dev zvt0").find("10.78.0.0/16"), std::string::npos);
    // Deleting a route that is already gone still returns 0.
    EXPECT_EQ(zv_tun_route_del(&r), 0);  // not there: still fine
}

TEST_F(Adapter, ClearRemovesOnlyRoutesThroughThisDevice) {
    open_default();
    // A second device with its own route, used to show that the clear leaves routes of other
    // devices alone.
    ASSERT_EQ(sh("ip link add zvd0 type veth peer name zvd1 && ip link set zvd1 up && ip link set zvd0 up && "
                 "ip addr add 10.66.0.1/24 dev zvd0 && "
                 "ip route add 10.67.0.0/16 dev zvd0 && echo ok"),
              "ok\n");
    zv_route_t a{ip("10.78.0.0"), 16, ip("10.77.0.1"), 5001};
    zv_route_t b{ip("192.168.50.0"), 24, ip("10.77.0.1"), 5002};
    // A route whose gateway is the tunnel's own address must still be added and later cleared.
    zv_route_t own_gw{ip("10.79.0.0"), 16, ip("10.77.0.2"), 5003};  // gateway = own address
    ASSERT_EQ(zv_tun_route_add(&a), 0);
    // Adding an existing route again returns 0.
    ASSERT_EQ(zv_tun_route_add(&a), 0);  // again: already there
    ASSERT_EQ(zv_tun_route_add(&b), 0);
    ASSERT_EQ(zv_tun_route_add(&own_gw), 0);
    EXPECT_NE(sh("ip -4 route show dev zvt0").find("10.79.0.0/16"), std::string::npos);

    zv_tun_route_clear(&tun);
    std::string left = sh("ip -4 route show dev zvt0");
    // Only the kernel's connected route for the /24 may remain; all three added routes, metrics
    // 5001 to 5003, are gone.
    EXPECT_EQ(left, "10.77.0.0/24 proto kernel scope link src 10.77.0.2 \n");
    EXPECT_NE(sh("ip -4 route show dev zvd0").find("10.67.0.0/16"), std::string::npos);
    sh("ip link del zvd0");
}

TEST_F(Adapter, DownStateDropsReadPackets) {
    open_default();
    zv_route_t r{ip("10.78.0.0"), 16, 0, 1};
    ASSERT_EQ(zv_tun_route_add(&r), 0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip("10.78.1.1");
    to.sin_port = htons(5000);

    zv_tun_set_state("sdwan", false);
    EXPECT_EQ(zv_tun_up_state(), ZV_TUN_DOWN);
    ASSERT_EQ(sendto(s, "lost", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
    pollfd p{zv_tun_fd(&tun), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t buf[2048];
    while (poll(&p, 1, 200) == 1) EXPECT_EQ(zv_tun_read(&tun, buf, sizeof(buf)), 0);  // consumed and dropped

    // A SaaS name changes nothing here: the state is still down after it.
    zv_tun_set_state("saas", true);  // the SaaS name leaves the SD-WAN state alone
    EXPECT_EQ(zv_tun_up_state(), ZV_TUN_DOWN);
    zv_tun_set_state("sdwan", true);
    // With nothing queued the read returns 0 right away.
    EXPECT_EQ(zv_tun_read(&tun, buf, sizeof(buf)), 0);  // nothing waiting
    ASSERT_EQ(sendto(s, "kept", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
    std::vector<uint8_t> pkt;
    // The loop stops at the first packet longer than the two headers whose protocol is UDP.
    for (int tries = 0; tries < 10 && !(pkt.size() > 24 && pkt[4 + 9] == IPPROTO_UDP); tries++)
        pkt = read_packet();
    close(s);
    ASSERT_GT(pkt.size(), 4u);
    EXPECT_EQ(std::string(pkt.end() - 4, pkt.end()), "kept");
}

TEST_F(Adapter, SetAddressAndMtu) {
    open_default();
    zv_route_t r{ip("10.78.0.0"), 16, ip("10.77.0.1"), 5};
    ASSERT_EQ(zv_tun_route_add(&r), 0);

    // An address of 0 keeps the current address and still reports success.
    EXPECT_TRUE(zv_tun_set_address("sdwan", &tun, 0, 24));  // nothing changes
    EXPECT_NE(sh("ip -o -4 addr show dev zvt0").find("10.77.0.2/24"), std::string::npos);

    EXPECT_TRUE(zv_tun_set_address("sdwan", &tun, ip("10.90.0.2"), 16));
    std::string a = sh("ip -o -4 addr show dev zvt0");
    EXPECT_EQ(a.find("10.77.0.2"), std::string::npos) << a;
    EXPECT_NE(a.find("10.90.0.2/16"), std::string::npos) << a;
    // Changing the address also removed the route added through the old network.
    EXPECT_EQ(sh("ip -4 route show dev zvt0").find("10.78.0.0"), std::string::npos);  // cleared

    EXPECT_TRUE(zv_tun_set_mtu("sdwan", &tun, 1280));
    EXPECT_EQ(tun.mtu, 1280);
    EXPECT_NE(sh("ip -o link show dev zvt0").find("mtu 1280"), std::string::npos);
    EXPECT_FALSE(zv_tun_set_mtu("sdwan", &tun, 20));  // below the IPv4 minimum
    EXPECT_EQ(tun.mtu, 1280);
}

bool host_told_aborted() {
    // True if any recorded event carries the adapter-aborted code, wherever it appears in the
    // list.
    for (auto &[code, text] : g_events)
        if (code == ZVSD_EV_ADAPTER_ABORTED) return true;
    return false;
}

// The adapter layer reports a vanished device by its result and closes the record; what
// follows (the loop, the host) is its caller's business.
TEST_F(Adapter, RemovedDeviceIsReportedAndTheRecordClosed) {
    open_default();
    ASSERT_EQ(sh("ip link del zvt0 && echo ok"), "ok\n");
    uint8_t buf[2048];
    // The read itself detects the missing device, reports ZV_TUN_GONE and closes the record.
    EXPECT_EQ(zv_tun_read(&tun, buf, sizeof(buf)), ZV_TUN_GONE);
    EXPECT_EQ(tun.fd, -1);
    EXPECT_EQ(zv_tun_up_state(), ZV_TUN_CLOSED);
    // The adapter layer sends no event; that is left to its caller, as the next test shows.
    EXPECT_FALSE(host_told_aborted());
    EXPECT_EQ(zv_tun_read(&tun, buf, sizeof(buf)), -1);  // closed record
    EXPECT_EQ(zv_tun_write(&tun, buf, 40), -1);
}

// The forwarding engine's read callback, the adapter's caller, ends the loop and tells
// the host with event code 12 when the device is gone.
TEST_F(Adapter, RemovedDeviceStopsTheLoopAndTellsTheHost) {
    // The callback works on the global session record, so the device is opened into
    // zvsd_session.tun and not into the fixture's record.
    zv_tun_init(&zvsd_session.tun);
    zv_strlcpy(zvsd_core.adapter_name, "zvt0", sizeof(zvsd_core.adapter_name));
    ASSERT_TRUE(zv_tun_open("sdwan", 1400, ip("10.77.0.2"), 24, &zvsd_session.tun));
    ASSERT_EQ(zv_ev_init(&zvsd_core.ev), 1);
    ASSERT_TRUE(zv_ev_running(&zvsd_core.ev));
    ASSERT_EQ(sh("ip link del zvt0 && echo ok"), "ok\n");
    int events = ZV_EV_READ;
    zvsd_tun_read_cb(zvsd_session.tun.fd, nullptr, &events, ZV_EV_READY);
    EXPECT_EQ(zvsd_session.tun.fd, -1);
    // The loop stops running and the host is told, both from the single callback.
    EXPECT_FALSE(zv_ev_running(&zvsd_core.ev));
    EXPECT_TRUE(host_told_aborted());
    zv_ev_destroy(&zvsd_core.ev);
    zvsd_core.ev.handle = -2;
}

// Arguments of one host DNS call, with null texts stored as "(null)".
struct DnsCall {
    std::string adapter, servers, extra;
    int set;
};
std::vector<DnsCall> g_dns;
// Result returned to the adapter: 1 accepts the call and 0 refuses it, as case 5 uses.
int g_dns_result = 1;
const char *orn(const char *s) {
    return s ? s : "(null)";
}
int record_dns(const char *adapter, const char *servers, const char *extra, int set) {
    g_dns.push_back({orn(adapter), orn(servers), orn(extra), set});
    return g_dns_result;
}

TEST_F(Adapter, DnsInstallPicksTheServerAndRemoveRestores) {
    zv_tun_dns_cfg_t cfg{true, "sdwan", ip("10.77.0.2"), 24, nullptr};
    // A closed tunnel is refused before any host call.
    EXPECT_FALSE(zv_tun_dns_install(&cfg, &tun));  // closed tunnel
    open_default();
    EXPECT_FALSE(zv_tun_dns_install(&cfg, &tun));  // no host callback
    zvsd_core.modifydns_cb = record_dns;

    struct {
        const char *forwarder;
        int result;
        const char *want_server;
        bool want_ok;
    } cases[] = {
        {"10.77.0.53", 1, "10.77.0.53", true},   // 1 forwarder inside the virtual network
        {"8.8.8.8", 1, "10.77.0.0", true},       // 2 outside: the network's own address
        {nullptr, 1, "10.77.0.0", true},         // 3 none
        {"not-an-ip", 1, "10.77.0.0", true},     // 4 unreadable
        {"10.77.0.53", 0, "10.77.0.53", false},  // 5 the host refuses
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // Each case starts uninstalled, so every install makes exactly one host call.
        zv_tun_dns_remove("sdwan");
        g_dns.clear();
        g_dns_result = cases[i].result;
        cfg.forwarder = cases[i].forwarder;
        EXPECT_EQ(zv_tun_dns_install(&cfg, &tun), cases[i].want_ok) << "case " << i + 1;
        ASSERT_EQ(g_dns.size(), 1u) << "case " << i + 1;
        EXPECT_EQ(g_dns[0].adapter, "zvt0");
        EXPECT_EQ(g_dns[0].servers, cases[i].want_server) << "case " << i + 1;
        EXPECT_EQ(g_dns[0].extra, "");
        EXPECT_EQ(g_dns[0].set, 1);
        // The installed flag follows the host's answer: false after the refusal in case 5.
        EXPECT_EQ(zv_tun_dns_installed(), cases[i].want_ok);
    }
    g_dns_result = 1;
    cfg.forwarder = nullptr;
    ASSERT_TRUE(zv_tun_dns_install(&cfg, &tun));
    g_dns.clear();
    // A second install while already installed returns true without calling the host again.
    EXPECT_TRUE(zv_tun_dns_install(&cfg, &tun));  // installed already: no second call
    EXPECT_TRUE(g_dns.empty());

    // When disabled, install turns into a removal that calls the host twice with no servers and
    // set 0, and it still reports success.
    cfg.enabled = false;  // switched off: removal (restore twice), reported as done
    EXPECT_TRUE(zv_tun_dns_install(&cfg, &tun));
    ASSERT_EQ(g_dns.size(), 2u);
    for (auto &c : g_dns) {
        EXPECT_EQ(c.adapter, "zvt0");
        EXPECT_EQ(c.servers, "(null)");
        EXPECT_EQ(c.set, 0);
    }
    EXPECT_FALSE(zv_tun_dns_installed());
}

}  // namespace
