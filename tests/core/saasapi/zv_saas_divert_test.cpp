// The divert adapter layer: which tunnel names open, what a write hands to the host's
// serverback callback and counts, and that reads, addresses and state only log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_saas.h"
#include "os/zv_tun.h"
#include "saas/zv_tun_divert.h"
#include "zarvosaas.h"

namespace {

// The function-local static keeps the message log for the whole test binary, so SetUp has to clear
// it or one case's messages would satisfy the next case's checks.
std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
}
// Only message events with a non-null text are kept; every other event code is ignored, so
// logged() sees log lines only.
void on_event(unsigned code, const char *text) {
    if (code == ZVSD_EV_MESSAGE && text) lines().push_back(text);
}
// Matches a substring of any single logged line, so an expected text carries its trailing space
// and newline exactly as the adapter writes them.
bool logged(const std::string &t) {
    for (auto &l : lines())
        if (l.find(t) != std::string::npos) return true;
    return false;
}

struct Delivered {
    void *ctx = nullptr;
    std::vector<uint8_t> packet;
    int calls = 0;
};
// Holds the last delivery and a running call count; SetUp replaces it with a fresh value so each
// case counts from zero.
Delivered g_got;
// Copies the bytes so the checks can compare them after the callback has returned.
void serverback(void *ctx, const unsigned char *packet, int length) {
    g_got.ctx = ctx;
    g_got.packet.assign(packet, packet + length);
    g_got.calls++;
}

// Keeps only the from-server counter of saas_GetIfEntry and drops the to-server one.
unsigned from_server() {
    unsigned from = 0, to = 0;
    saas_GetIfEntry(&from, &to);
    return from;
}

class SaasDivert : public ::testing::Test {
protected:
    void SetUp() override {
        // The later cases expect the from-server counter to start at 0, so the divert state is
        // reset before anything else.
        zv_tun_divert_reset();
        g_got = Delivered{};
        lines().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
    }
    void TearDown() override {
        // Clears the host callback so a later case cannot deliver into this case's context
        // pointer.
        saas_set_serverback(nullptr, nullptr);
        zvsd_set_callback(nullptr);
    }
};

TEST_F(SaasDivert, OpenAcceptsOnlySaasNames) {
    struct {
        const char *name;
        bool opens;
    } cases[] = {
        {ZVSD_SAAS_TUN_NAME, true}, {"saas", true},  {"mysaas0", true}, {"sdwan", false},
        {"zvsdwan", false},         {"SAAS", false}, {"", false},       {nullptr, false},
    };
    // Names containing lowercase "saas" open; other names, uppercase "SAAS", empty and null are
    // refused, and neither outcome yields a descriptor.
    for (auto &c : cases) {
        zv_tun_t tun;
        zv_tun_init(&tun);
        EXPECT_EQ(zv_tun_open(c.name, 1500, inet_addr("10.3.7.9"), 24, &tun), c.opens)
            << (c.name ? c.name : "(null)");
        EXPECT_EQ(zv_tun_fd(&tun), -1) << "no descriptor for the loop";
    }
    zv_tun_t open_record;
    zv_tun_init(&open_record);
    // Any fd other than -1 counts as an already open record.
    open_record.fd = 5;  // a record already open keeps opening, whatever the name
    EXPECT_TRUE(zv_tun_open("sdwan", 1500, 0, 24, &open_record));
}

TEST_F(SaasDivert, WriteHandsThePacketToTheHost) {
    std::vector<uint8_t> buf(64);
    // Bytes 0 to 3 are the packet word, with 0x08 in byte 2, and the packet proper starts at byte
    // 4 with the IPv4 version/length byte.
    buf[2] = 0x08;
    buf[4] = 0x45;
    for (size_t i = 5; i < buf.size(); i++) buf[i] = uint8_t(i);
    int ctx_value = 0;
    EXPECT_EQ(saas_set_serverback(serverback, &ctx_value), serverback);
    zv_tun_t tun;
    zv_tun_init(&tun);

    // The return value is the whole length including the word; the callback gets only the 60 bytes
    // behind it.
    EXPECT_EQ(zv_tun_write(&tun, buf.data(), buf.size()), 64);
    EXPECT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.ctx, &ctx_value);
    EXPECT_EQ(g_got.packet, std::vector<uint8_t>(buf.begin() + 4, buf.end()))
        << "the packet without its word";
    EXPECT_EQ(from_server(), 64u) << "counted with the word";

    saas_set_serverback(nullptr, nullptr);
    // With no callback the write still reports success and is counted: 64 + 64 = 128.
    EXPECT_EQ(zv_tun_write(&tun, buf.data(), buf.size()), 64) << "no callback: counted and dropped";
    EXPECT_EQ(g_got.calls, 1);
    EXPECT_EQ(from_server(), 128u);

    // Nothing to deliver: no packet, or no more than the word.
    saas_set_serverback(serverback, nullptr);
    // A null buffer, or a length of at most 4 bytes (the word alone), returns 0 and is neither
    // delivered nor counted, so the counter stays 128.
    EXPECT_EQ(zv_tun_write(&tun, nullptr, 64), 0);
    EXPECT_EQ(zv_tun_write(&tun, buf.data(), 0), 0);
    EXPECT_EQ(zv_tun_write(&tun, buf.data(), 3), 0);
    EXPECT_EQ(zv_tun_write(&tun, buf.data(), 4), 0);
    EXPECT_EQ(g_got.calls, 1);
    EXPECT_EQ(from_server(), 128u);
}

TEST_F(SaasDivert, CounterWrapsAt32Bits) {
    std::vector<uint8_t> buf(1 << 16);
    zv_tun_t tun;
    zv_tun_init(&tun);
    // 65537 writes of 65536 bytes add up to 2^32 + 65536, and the unsigned 32-bit counter keeps
    // only the 65536.
    for (int i = 0; i < 65537; i++) zv_tun_write(&tun, buf.data(), buf.size());
    EXPECT_EQ(from_server(), 65536u) << "65537 * 65536 mod 2^32";
}

TEST_F(SaasDivert, NothingIsReadAndSettingsOnlyLog) {
    zv_tun_t tun;
    zv_tun_init(&tun);
    ASSERT_TRUE(zv_tun_open(ZVSD_SAAS_TUN_NAME, 1500, inet_addr("10.3.7.9"), 15, &tun));
    uint8_t buf[2048];
    // Read always gives 0 bytes, so the loop never gets a packet from this adapter.
    EXPECT_EQ(zv_tun_read(&tun, buf, sizeof buf), 0);

    EXPECT_TRUE(zv_tun_set_address("zvtun", &tun, inet_addr("10.1.2.3"), 24));
    EXPECT_TRUE(logged("INFO tun set ip 10.1.2.3/24 \n"));
    zv_tun_set_state(ZVSD_SAAS_TUN_NAME, true);
    EXPECT_TRUE(logged("INFO set tun zvsaas status to 1\n"));
    EXPECT_FALSE(zv_tun_set_mtu("zvtun", &tun, 1400));
    EXPECT_TRUE(logged("INFO tun device not support set mtu\n"));

    // A route add or del only reports 0; nothing is checked beyond the return value.
    zv_route_t r{inet_addr("10.9.0.0"), 16, 0, 1};
    EXPECT_EQ(zv_tun_route_add(&r), 0);
    EXPECT_EQ(zv_tun_route_del(&r), 0);
    zv_tun_dns_cfg_t dns{true, "zvtun", inet_addr("10.1.2.3"), 24, "10.1.2.1"};
    EXPECT_TRUE(zv_tun_dns_install(&dns, &tun));
    // Install reports success, yet the adapter reports nothing installed.
    EXPECT_FALSE(zv_tun_dns_installed());

    // The malloc'd block handed to zv_tun_own is released by close, which leaves nblocks at 0 and
    // blocks null.
    zv_tun_own(&tun, malloc(16));
    zv_tun_close(&tun);
    EXPECT_TRUE(logged("INFO tun device closed \n"));
    EXPECT_EQ(tun.nblocks, 0u);
    EXPECT_EQ(tun.blocks, nullptr);
}

}  // namespace
