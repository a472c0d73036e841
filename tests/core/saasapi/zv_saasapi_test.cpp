// The acceleration library's calls on a client record built from a configuration text:
// the status answers, the list export, the direct-write path (against a loopback socket
// playing the acceleration server), the host's address sets and the key records of its
// configuration requests (against a loopback socket playing the center).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_ipset.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_center.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_saas.h"
#include "saas/zv_saas_direct.h"
#include "share/zv_msg.h"
#include "saas_test_util.h"
#include "zarvosaas.h"

namespace {

// These must match the userid and groupid of apply()'s text, because the direct-write checks
// compare header fields against them.
constexpr uint32_t kUid = 3001;
constexpr uint32_t kGroup = 41;

std::vector<std::pair<unsigned, std::string>> &events() {
    static std::vector<std::pair<unsigned, std::string>> e;
    return e;
}
// Non-message events are stored with an empty text, so count_text never matches them.
void on_event(unsigned code, const char *text) {
    events().emplace_back(code, code == ZVSD_EV_MESSAGE && text ? text : "");
}
int count_text(const std::string &t) {
    int n = 0;
    for (auto &e : events()) n += e.second.find(t) != std::string::npos;
    return n;
}

// inet_addr gives network byte order, the same order the library's answers use.
uint32_t ip(const char *text) {
    return inet_addr(text);
}

using zvtest::LoopbackPeer;
using zvtest::udp_packet;

class SaasApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The message keys are set up before any record is freed, because the seal and open steps
        // of the tests need them.
        zvsd_msg_keys_setup();
        zvsd_clt_free();
        zvsd_config_free();
        zvsd_saas_reset();
        zv_saas_direct_reset();
        events().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
    }
    void TearDown() override {
        // The socket a test put into the client record is closed here and the field set to -1
        // before the record is freed.
        if (zvsd_core.clt && zvsd_core.clt->saas_sock >= 0) close(zvsd_core.clt->saas_sock);
        if (zvsd_core.clt) zvsd_core.clt->saas_sock = -1;
        zvsd_clt_free();
        zvsd_config_free();
        zvsd_saas_reset();
        zvsd_set_callback(nullptr);
    }
    // Builds the client record the way a center push does.
    bool apply(const std::string &extra = "", int cipher = 1, const char *address = "10.3.7.9/15") {
        // pretend = 2 and saas_port = 9 are fixed, so only the extra sections, the cipher and the
        // address change between calls.
        std::string text = "[saas_global]\nenabled = 1\nuserid = " + std::to_string(kUid) +
                           "\ngroupid = " + std::to_string(kGroup) + "\nencrypt = " + std::to_string(cipher) +
                           "\npretend = 2\naddress = " + address +
                           "\n[server]\nsaas_host = 127.0.0.1\nsaas_port = 9\n" + extra;
        // The text is copied into a NUL-terminated mutable buffer because the apply call takes a
        // plain char pointer.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        return zvsd_clt_config_apply(buf.data());
    }
    static void add_text(zv_text_t **list, const char *t) { zv_text_append(list, zv_text_new(t, strlen(t))); }
};

// ---------------------------------------------------------------------------------------
// Status

TEST_F(SaasApi, NoClientRecordAnswersZero) {
    char buf[16] = "untouched";
    unsigned from = 7, to = 7;
    const uint8_t pkt[40] = {0x45};
    EXPECT_EQ(saas_get_login(), 0);
    EXPECT_EQ(saas_get_address(), 0u);
    EXPECT_EQ(saas_get_subset(), 0u);
    EXPECT_EQ(saas_get_server_address(), 0u);
    EXPECT_EQ(saas_get_list("dest", buf, sizeof buf, '\n'), 0);
    // With no client record the buffer is left untouched.
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(saas_write_direct(pkt, sizeof pkt), 0) << "before the first configuration";
    EXPECT_EQ(saas_GetIfEntry(&from, &to), 1);
    // Nothing was counted, since the write came before any configuration.
    EXPECT_EQ(to, 0u) << "nothing was counted";
}

TEST_F(SaasApi, AddressAndItsSlash15Network) {
    struct {
        const char *address;
        const char *subset;
    } cases[] = {
        {"10.3.7.9/15", "10.2.0.0"},
        {"10.3.7.9/30", "10.2.0.0"},  // whatever the configured prefix
        {"10.2.255.1/8", "10.2.0.0"},
        {"192.169.1.1/24", "192.168.0.0"},
    };
    for (auto &c : cases) {
        zvsd_clt_free();
        ASSERT_TRUE(apply("", 1, c.address)) << c.address;
        std::string addr(c.address, strchr(c.address, '/'));
        EXPECT_EQ(saas_get_address(), ip(addr.c_str())) << c.address;
        EXPECT_EQ(saas_get_subset(), ip(c.subset)) << c.address;
    }
}

TEST_F(SaasApi, LoginAndServerAddress) {
    ASSERT_TRUE(apply());
    EXPECT_EQ(saas_get_login(), 0);
    zvsd_saas.logged_in = 1;
    EXPECT_EQ(saas_get_login(), 1);
    zvsd_saas.logged_in = 0;

    // Before any socket exists the answer is 0.
    EXPECT_EQ(saas_get_server_address(), 0u) << "no SaaS socket";
    LoopbackPeer server;
    zvsd_core.clt->saas_sock = server.connected_socket();
    EXPECT_EQ(saas_get_server_address(), htonl(INADDR_LOOPBACK));
    // A socket that was never connected has no peer, so the answer falls back to 0.
    int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
    close(zvsd_core.clt->saas_sock);
    zvsd_core.clt->saas_sock = unconnected;
    EXPECT_EQ(saas_get_server_address(), 0u) << "no peer to read";
}

// ---------------------------------------------------------------------------------------
// List export

TEST_F(SaasApi, ListsByNameSizesAndSmallBuffers) {
    ASSERT_TRUE(
        apply("[saas_usrc_ip]\nstring = 1.1.1.1\nstring = 2.2.2.0/24\n"
              "[saas_udomain_extend]\nstring = a.example\nstring = b.example\n"
              "[saas_udst_ip_exclude]\nstring = 9.9.9.9\n"));
    add_text(&zvsd_saas.active_dest, "1.2.3.0/24");
    add_text(&zvsd_saas.active_dest, "x");  // shorter than 2 characters: left out
    add_text(&zvsd_saas.active_domain, "b.example");

    struct {
        const char *what;
        const char *name;
        int size;  // -1: no buffer
        char sep;
        int result;
        const char *content;  // expected buffer text, null: not checked
    } cases[] = {
        {"size needed", "dest", -1, '\n', 11, nullptr},
        {"one byte short for the NUL", "dest", 11, '\n', -1, ""},
        {"exact fit", "dest", 12, '\n', 11, "1.2.3.0/24\n"},
        {"unknown name is dest", "other", 12, '\n', 11, "1.2.3.0/24\n"},
        {"names are case-sensitive", "Domain", 12, '\n', 11, "1.2.3.0/24\n"},
        {"active domains", "domain", 64, ';', 10, "b.example;"},
        {"configured domains", "domainex", 64, ';', 20, "a.example;b.example;"},
        {"sources", "src", 64, ',', 19, "1.1.1.1,2.2.2.0/24,"},
        {"the first item fits, the second not", "src", 12, ',', -1, "1.1.1.1,"},
        {"excluded destinations", "black", 64, ',', 8, "9.9.9.9,"},
        {"null name is dest", nullptr, -1, ',', 11, nullptr},
    };
    for (auto &c : cases) {
        char buf[64];
        memset(buf, 0, sizeof buf);
        // A null buffer with size 0 asks only for the length needed.
        int r = saas_get_list(c.name, c.size < 0 ? nullptr : buf, c.size < 0 ? 0 : c.size, c.sep);
        EXPECT_EQ(r, c.result) << c.what;
        if (c.content) {
            EXPECT_STREQ(buf, c.content) << c.what;
        }
    }
}

TEST_F(SaasApi, EmptyListGivesZero) {
    ASSERT_TRUE(apply());
    char buf[8] = "keep";
    EXPECT_EQ(saas_get_list("black", buf, sizeof buf, ','), 0);
    EXPECT_EQ(saas_get_list("dest", nullptr, 0, ','), 0);
    // An empty list returns 0 and leaves the buffer as it was.
    EXPECT_STREQ(buf, "keep");
}

// ---------------------------------------------------------------------------------------
// Direct write

class DirectWrite : public SaasApi {
protected:
    LoopbackPeer server;
    // Only the socket is connected to the loopback server; every other field of the record comes
    // from apply().
    void connect_session() { zvsd_core.clt->saas_sock = server.connected_socket(); }
    unsigned to_server() {
        unsigned from = 0, to = 0;
        saas_GetIfEntry(&from, &to);
        return to;
    }
    // Opens a datagram the way the server does; returns the payload (packet word + packet).
    std::vector<uint8_t> open(std::vector<uint8_t> d, std::vector<uint8_t> *prefix = nullptr,
                              zvsd_saas_fwd_head_t *head = nullptr) {
        // A datagram no longer than the prefix gives an empty payload.
        if (d.size() <= ZVSD_PREFIX_LEN) return {};
        if (prefix) prefix->assign(d.begin(), d.begin() + ZVSD_PREFIX_LEN);
        uint8_t *m = d.data() + ZVSD_PREFIX_LEN;
        size_t len = d.size() - ZVSD_PREFIX_LEN;
        EXPECT_EQ(zvsd_msg_check(m, len, false), ZVSD_FAM_SAAS_FWD);
        if (zvsd_open(m, len, ZVSD_FAM_SAAS_FWD) != 0) return {};
        auto *h = reinterpret_cast<zvsd_saas_fwd_head_t *>(m);
        if (head) *head = *h;
        // The payload runs from the end of the head to the head's length field, which includes the
        // word and any cipher padding.
        return std::vector<uint8_t>(m + ZVSD_SAAS_FWD_HEAD_LEN, m + h->length);
    }
};

TEST_F(DirectWrite, LengthLimitAndCounters) {
    struct {
        int cipher;
        size_t len;
        bool sent;
    } cases[] = {
        {1, 2001, false}, {1, 2000, true}, {1, 60, true}, {4, 2001, false}, {4, 2000, true}, {4, 61, true},
    };
    // 2000 bytes is the largest packet sent; the cipher 4 length of 61 makes the padding visible,
    // since 61 + 4 = 65 rounds up to 80.
    for (auto &c : cases) {
        SCOPED_TRACE("cipher " + std::to_string(c.cipher) + ", " + std::to_string(c.len) + " bytes");
        zvsd_clt_free();
        ASSERT_TRUE(apply("", c.cipher));
        connect_session();
        events().clear();
        const unsigned before = to_server();
        std::vector<uint8_t> pkt = udp_packet(c.len);
        int r = saas_write_direct(pkt.data(), static_cast<int>(pkt.size()));
        // The wait is short when no datagram is expected, so the drop cases do not wait the full
        // 300 ms.
        std::vector<uint8_t> d = server.recv(c.sent ? 300 : 50);
        if (!c.sent) {
            EXPECT_EQ(r, static_cast<int>(c.len)) << "a packet above 2000 bytes is dropped with its length";
            EXPECT_EQ(to_server(), before);
            EXPECT_TRUE(d.empty());
            continue;
        }
        // Cipher 4 rounds the payload (word + packet) up to whole 16-byte blocks.
        size_t payload = c.len + 4;
        // Worked example: 2000 + 4 = 2004 rounds up to 2016; 60 + 4 = 64 is left as it is.
        if (c.cipher == 4) payload = (payload + 15) / 16 * 16;
        const size_t datagram = ZVSD_PREFIX_LEN + ZVSD_SAAS_FWD_HEAD_LEN + payload;
        EXPECT_EQ(r, static_cast<int>(datagram));
        EXPECT_EQ(d.size(), datagram);
        // Toward the server only the packet's own length is counted, without the word.
        EXPECT_EQ(to_server(), before + c.len);
        std::vector<uint8_t> prefix;
        zvsd_saas_fwd_head_t h{};
        std::vector<uint8_t> got = open(d, &prefix, &h);
        ASSERT_GE(got.size(), c.len + 4);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{0, 0, 8, 0}));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.begin() + 4 + long(c.len)), pkt);
        EXPECT_EQ(h.type, ZVSD_T_SAAS_DATA);
        EXPECT_EQ(h.uid, kUid);
        EXPECT_EQ(h.cipher, c.cipher);
        // Disguise mode 0 whatever the configuration's pretend (2 here).
        EXPECT_EQ(prefix, std::vector<uint8_t>(zvsd_disguise_prefix(0), zvsd_disguise_prefix(0) + 12));
        // A 2000-byte packet under cipher 4 runs past the 2036-byte data part into the
        // tail room; nothing behind the buffer may change.
        EXPECT_EQ(zv_saas_direct.capacity, static_cast<uint32_t>(ZV_SAAS_DIRECT_CAP));
        EXPECT_EQ(zv_saas_direct.data_ptr, zv_saas_direct.data);
        EXPECT_EQ(count_text("Err: memory over-write!"), 0);
    }
}

// A record without a connected socket accepts the packet, counts it, and returns the failed send
// as a negative value.
TEST_F(DirectWrite, WithoutSocketCountsAndFails) {
    ASSERT_TRUE(apply());
    std::vector<uint8_t> pkt = udp_packet(100);
    EXPECT_LT(saas_write_direct(pkt.data(), 100), 0);
    EXPECT_EQ(to_server(), 100u) << "counted when accepted, whatever the send gave";
    // A null packet or a length of zero or below returns -1 and is not counted.
    EXPECT_EQ(saas_write_direct(nullptr, 100), -1);
    EXPECT_EQ(saas_write_direct(pkt.data(), 0), -1);
    EXPECT_EQ(saas_write_direct(pkt.data(), -5), -1);
    EXPECT_EQ(to_server(), 100u);
}

TEST_F(DirectWrite, CanaryBehindTheBufferIsChecked) {
    ASSERT_TRUE(apply());
    connect_session();
    std::vector<uint8_t> pkt = udp_packet(100);
    // A capacity smaller than ZV_SAAS_DIRECT_CAP makes the check behind the buffer fail, and it
    // logs exactly once.
    zv_saas_direct.capacity = 2040;  // as if something had written past the buffer
    saas_write_direct(pkt.data(), 100);
    EXPECT_EQ(count_text("Err: memory over-write!"), 1);
}

// ---------------------------------------------------------------------------------------
// Address sets for the host

TEST_F(SaasApi, HostAddressSets) {
    saas_ipset_t *set = saas_ipset_init(10);
    ASSERT_NE(set, nullptr);
    // A request of 10 buckets is raised to the minimum of 1000.
    EXPECT_EQ(set->nbuckets, 1000u) << "clamped up";
    ASSERT_NE(saas_ipset_add(set, ip("10.0.0.0"), 8), nullptr);
    EXPECT_EQ(saas_ipset_find(set, ip("10.200.1.1")), 1);
    EXPECT_EQ(saas_ipset_find(set, ip("11.0.0.1")), 0);
    // Prefix lengths 0 and 33 are rejected with null.
    EXPECT_EQ(saas_ipset_add(set, ip("1.2.3.4"), 0), nullptr);
    EXPECT_EQ(saas_ipset_add(set, ip("1.2.3.4"), 33), nullptr);
    ASSERT_NE(saas_ipset_add(set, ip("11.0.0.1"), 32), nullptr);
    EXPECT_EQ(saas_ipset_find(set, ip("11.0.0.1")), 1);
    saas_ipset_remove(set, ip("11.0.0.1"));
    EXPECT_EQ(saas_ipset_find(set, ip("11.0.0.1")), 0);
    saas_ipset_remove(set, ip("10.0.0.0"));  // only host entries are removed
    EXPECT_EQ(saas_ipset_find(set, ip("10.200.1.1")), 1);
    EXPECT_EQ(saas_ipset_destory(set), 1);

    struct {
        int asked;
        uint32_t got;
    } clamp[] = {{-1, 1000}, {0, 1000}, {5000, 5000}, {2000000, 1000000}};
    for (auto &c : clamp) {
        saas_ipset_t *s = saas_ipset_init(c.asked);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->nbuckets, c.got) << c.asked;
        saas_ipset_destory(s);
    }
    // A null set finds nothing and adds nothing.
    EXPECT_EQ(saas_ipset_find(nullptr, ip("10.0.0.1")), 0);
    EXPECT_EQ(saas_ipset_add(nullptr, ip("10.0.0.1"), 8), nullptr);
}

// ---------------------------------------------------------------------------------------
// Key records of the configuration request

TEST_F(SaasApi, ConfigurationRequestKeyRecords) {
    LoopbackPeer center;
    // The event loop and the center endpoint are set by hand so zvsd_center_request can send to
    // the loopback center.
    ASSERT_TRUE(zv_ev_init(&zvsd_core.ev));
    zvsd_core.center_host = "127.0.0.1";
    zvsd_core.center_port = center.port();
    zvsd_core.wire.center_session = 0x5aa5;
    zvsd_core.wire.key.type = ZVSD_KEY_TYPE;
    memset(zvsd_core.wire.key.key, 0, 16);
    zvsd_core.saas_key.type = ZVSD_SAAS_KEY_TYPE;
    // Key bytes 0xa0 to 0xaf differ from the device key's zeros, so the memcmp below can tell
    // which record was copied.
    for (int i = 0; i < 16; ++i) zvsd_core.saas_key.key[i] = static_cast<uint8_t>(0xa0 + i);

    struct {
        const char *what;
        uint16_t flags;
        std::vector<uint32_t> types;  // key records in order
    } cases[] = {
        {"no key", 0, {}},
        {"acceleration key", ZVSD_F_SAAS_KEY_PRESENT, {ZVSD_SAAS_KEY_TYPE}},
        {"device key", ZVSD_F_KEY_PRESENT, {ZVSD_KEY_TYPE}},
        {"both", ZVSD_F_KEY_PRESENT | ZVSD_F_SAAS_KEY_PRESENT, {ZVSD_KEY_TYPE, ZVSD_SAAS_KEY_TYPE}},
    };
    // Only the flags select which key records the request carries; each case sends a fresh
    // request.
    for (auto &c : cases) {
        zvsd_core.flags = c.flags;
        ASSERT_GT(zvsd_center_request(), 0) << c.what;
        std::vector<uint8_t> d = center.recv();
        ASSERT_FALSE(d.empty()) << c.what;
        ASSERT_EQ(zvsd_msg_check(d.data(), d.size(), false), ZVSD_FAM_CTR) << c.what;
        ASSERT_EQ(zvsd_open(d.data(), d.size(), ZVSD_FAM_CTR), 0) << c.what;
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(d.data());
        EXPECT_EQ(h->type, ZVSD_T_CTR_REQUEST) << c.what;
        // When both records are present, the device key record comes first.
        EXPECT_EQ(h->length, 40 + 20 * c.types.size()) << c.what << ": 20 bytes per key record";
        EXPECT_EQ(d.size(), h->length) << c.what;
        // The size guard keeps a short datagram from being read past its end.
        for (size_t i = 0; i < c.types.size() && d.size() >= 60 + 20 * i; ++i) {
            const uint8_t *rec = d.data() + 40 + 20 * i;
            uint32_t type;
            memcpy(&type, rec, 4);
            EXPECT_EQ(type, c.types[i]) << c.what << " record " << i;
            const uint8_t *want =
                type == ZVSD_SAAS_KEY_TYPE ? zvsd_core.saas_key.key : zvsd_core.wire.key.key;
            EXPECT_EQ(memcmp(rec + 4, want, 16), 0) << c.what << " record " << i;
        }
    }
    zv_ev_destroy(&zvsd_core.ev);
    // The request opened the center socket, so it is closed here and the address and flags are
    // reset for the cases that follow.
    close(zvsd_core.wire.center_sock);
    zvsd_core.wire.center_sock = -1;
    zvsd_core.center_addr = 0;
    zvsd_core.flags = 0;
}

}  // namespace
