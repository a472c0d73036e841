// Forwarding path against a loopback socket standing in for the server: what the client
// sends is read back and opened as the server would; inbound messages are handed to the
// handler and what reaches the adapter is captured.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

// Own user id; it matches `userid = 1001` in the text that load() parses. It is the source
// expected on every outbound header and the destination of every inbound message that deliver()
// builds.
constexpr uint32_t kUid = 1001;

// The static vector is kept alive across the plain C callbacks. SetUp and some tests clear it so
// that each check sees only its own events.
std::vector<std::string> &logs() {
    static std::vector<std::string> l;
    return l;
}
// Stores the code and text joined by a space, so logged() can find a fragment such as "can't
// handle forward userid: 4004" by substring search.
void on_event(unsigned code, const char *text) {
    logs().push_back(std::to_string(code) + " " + (text ? text : ""));
}
bool logged(const std::string &part) {
    for (auto &l : logs())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

std::vector<std::vector<uint8_t>> &written() {
    static std::vector<std::vector<uint8_t>> w;
    return w;
}
// Stands in for the adapter writer and keeps a copy of every packet for byte comparison. It
// returns the length minus the 4-byte packet word, e.g. 44 for a 48-byte packet.
int capture(const uint8_t *buf, size_t len) {
    written().emplace_back(buf, buf + len);
    return static_cast<int>(len) - 4;
}
// Route callbacks that only report 0, so installing or removing peer routes never touches the
// host's tables.
int no_route(void *, const zv_route_t *) {
    return 0;
}

uint32_t ip(const char *s) {
    return inet_addr(s);
}

// Packet word + IPv4 header + ICMP (type, code) with a 16-byte body.
std::vector<uint8_t> icmp_packet(const char *src, const char *dst, uint8_t type = 8, uint8_t code = 0) {
    // Size is the 4-byte packet word plus 20 bytes of IPv4 header plus 24 bytes of ICMP (8 header,
    // 16 body). Hence total length 44 in h[3]. Checksums are left zero.
    std::vector<uint8_t> p(4 + 20 + 24, 0);
    p[2] = 0x08;
    uint8_t *h = p.data() + 4;
    h[0] = 0x45;
    h[2] = 0;
    h[3] = 44;
    h[8] = 64;
    h[9] = 1;
    uint32_t s = ip(src), d = ip(dst);
    memcpy(h + 12, &s, 4);
    memcpy(h + 16, &d, 4);
    h[20] = type;
    h[21] = code;
    h[24] = 0x12;  // identifier
    // Body bytes 28..43 hold their own offsets, so a shifted, cut or padded delivery shows up in
    // the byte comparison.
    for (int i = 28; i < 44; i++) h[i] = static_cast<uint8_t>(i);
    return p;
}

// Each test gets a freshly loaded record and a connected loopback UDP pair. The client's main_sock
// sends to rx_, which plays the server. Two peers are also announced through the route handler.
class Forward : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys are set up first, and the callback before load(), so parse errors and message
        // handling already log into logs().
        zvsd_msg_keys_setup();
        logs().clear();
        written().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        // The stub route functions must be in place before add_peer() so the /32 routes land in
        // no_route.
        zvsd_group_set_route_fns(no_route, no_route, nullptr);
        zvsd_forward_set_writer(capture);
        zvsd_session_reset();
        // load() must come first, because clt_ is needed below to hold the sending socket.
        load(0);
        rx_ = socket(AF_INET, SOCK_DGRAM, 0);
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is zero, so the kernel picks a port. getsockname reads it back so tx can
        // connect to exactly this socket.
        ASSERT_EQ(0, bind(rx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        socklen_t sl = sizeof sa;
        getsockname(rx_, reinterpret_cast<sockaddr *>(&sa), &sl);
        ASSERT_EQ(0, connect(tx, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        clt_->main_sock = tx;
        // These uid, guid and pop values are what the header checks in the tests expect: 2002/40/2
        // and 3003/50/4.
        add_peer(2002, "10.8.0.3", 40, 2);
        add_peer(3003, "10.8.0.4", 50, 4);
    }
    // Peers are freed while the stub route functions are still installed; only then are defaults
    // restored. The socket is closed and main_sock set to -1 before the record is freed.
    void TearDown() override {
        zvsd_group_free_all();
        zvsd_group_set_route_fns(nullptr, nullptr, nullptr);
        zvsd_forward_set_writer(nullptr);
        close(clt_->main_sock);
        clt_->main_sock = -1;
        zvsd_clt_free();
        zvsd_set_callback(nullptr);
        close(rx_);
    }

    // The cipher number becomes the `encrypt` key. SetUp passes 0, and the cipher test changes
    // clt_->sdwan.encrypt directly instead of reloading.
    void load(int cipher) {
        std::string text = "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\nencrypt = " +
                           std::to_string(cipher) +
                           "\n[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\n"
                           "forward_ports_ext = 9\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\n"
                           "report_host = 127.0.0.1\nreport_port = 9\n";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt_ = zvsd_clt_new();
        ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt_));
        zvsd_core.clt = clt_;
    }

    // A peer that announced addr/32 (not a desktop client, so its data passes the checks).
    void add_peer(uint32_t uid, const char *addr, uint32_t guid, uint16_t pop) {
        // The route broadcast is built as the server would send it, with ZVSD_PREFIX_LEN bytes
        // reserved in front. The length covers exactly one 5-byte block: a 4-byte address and
        // prefix length 32. Counts and ids go in network order. The tag bytes are copied as they
        // lie.
        std::vector<uint8_t> m(ZVSD_PREFIX_LEN + 128, 0);
        uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(b, 0, kUid);
        b[0] = ZVSD_T_ROUTE;
        reinterpret_cast<zvsd_msg_head_t *>(b)->length = ZVSD_RTM_OFF_BLOCK + 5;
        uint16_t v16 = htons(pop);
        memcpy(b + ZVSD_RTM_OFF_POP, &v16, 2);
        uint32_t v32 = htonl(guid);
        memcpy(b + ZVSD_RTM_OFF_GUID, &v32, 4);
        v32 = htonl(uid);
        memcpy(b + ZVSD_RTM_OFF_UID, &v32, 4);
        // The first digest byte takes the uid's low byte, so the two peers' digests differ.
        b[ZVSD_RTM_OFF_MD5] = static_cast<uint8_t>(uid);
        uint32_t tag = 0x07000000;
        memcpy(b + ZVSD_RTM_OFF_TAG, &tag, 4);
        v16 = htons(1);
        memcpy(b + ZVSD_RTM_OFF_COUNT, &v16, 2);
        memcpy(b + ZVSD_RTM_OFF_NBLOCKS, &v16, 2);
        uint32_t a = ip(addr);
        memcpy(b + ZVSD_RTM_OFF_BLOCK, &a, 4);
        b[ZVSD_RTM_OFF_BLOCK + 4] = 32;
        zvsd_sockinfo_t si{-1, ZVSD_SOCK_SERVER, 0, 0};
        ASSERT_EQ(0, zvsd_handle_route_bcast(clt_, b, &si));
        ASSERT_NE(nullptr, zvsd_peer_find(uid));
    }

    // The next message on the server side, opened (header in host order); empty if none.
    std::vector<uint8_t> server_recv(int wait_ms = 200) {
        // A wait of 0, as used by the drain loops, returns at once when nothing is queued.
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return {};
        std::vector<uint8_t> b(4096);
        ssize_t n = recv(rx_, b.data(), b.size(), 0);
        // Anything no longer than the prefix carries no message. Otherwise the prefix is cut and
        // the rest trimmed to what was received: with n = 100 the result is 100 - ZVSD_PREFIX_LEN
        // bytes.
        if (n <= ZVSD_PREFIX_LEN) return {};
        b.erase(b.begin(), b.begin() + ZVSD_PREFIX_LEN);
        b.resize(size_t(n) - ZVSD_PREFIX_LEN);
        // A message of another family fails the expectation and yields empty, as does one that
        // fails to open. Callers then treat it as nothing received.
        zvsd_family_t fam = zvsd_msg_check(b.data(), b.size(), false);
        EXPECT_EQ(ZVSD_FAM_FWD, fam);
        if (fam != ZVSD_FAM_FWD || zvsd_open(b.data(), b.size(), fam) != 0) return {};
        return b;
    }

    // Sends pkt out of the adapter side (framed in the send buffer as the read path does).
    int send_out(const std::vector<uint8_t> &pkt, zvsd_peer_t *relay = nullptr) {
        // The packet goes into the shared send buffer ZVSD_FWD_HEAD_LEN bytes in, leaving the
        // header room in front free for zvsd_clt_forward_out.
        uint8_t *at = zvsd_sdwan_send_buf() + ZVSD_FWD_HEAD_LEN;
        memcpy(at, pkt.data(), pkt.size());
        return zvsd_clt_forward_out(relay, at, pkt.size(), clt_);
    }

    // Inbound data message from src carrying pkt, as the handler receives it.
    int deliver(uint32_t src, const std::vector<uint8_t> &pkt, uint8_t flags = 0, uint32_t final_uid = 0) {
        // Reusing the member vector means assign() keeps its capacity after the first call. This
        // lets the allocation test run deliver() without new heap use.
        std::vector<uint8_t> &m = inbound_;
        m.assign(ZVSD_PREFIX_LEN + ZVSD_FWD_HEAD_LEN + pkt.size() + 64, 0);
        uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
        // The header names src as sender and kUid as receiver, with length pkt.size(). The 64
        // trailing zero bytes are only slack.
        zvsd_fwd_head_init(b, ZVSD_T_DATA, src, kUid, 0, pkt.size());
        auto *h = reinterpret_cast<zvsd_fwd_head_t *>(b);
        h->flags = flags;
        h->final_uid = final_uid;
        memcpy(b + ZVSD_FWD_HEAD_LEN, pkt.data(), pkt.size());
        zvsd_sockinfo_t si{clt_->main_sock, ZVSD_SOCK_SERVER, 0, 0};
        return zvsd_handle_fwd_data(clt_, b, &si);
    }

    zvsd_clt_t *clt_ = nullptr;
    int rx_ = -1;
    std::vector<uint8_t> inbound_;
};

TEST_F(Forward, OutboundIsFramedForTheServerWithEveryCipher) {
    // Ciphers 0..4 are set on the live record. server_recv() opens each message, so the payload is
    // compared in plain form against the original packet.
    for (int cipher = 0; cipher <= 4; cipher++) {
        SCOPED_TRACE(cipher);
        clt_->sdwan.encrypt = static_cast<uint8_t>(cipher);
        auto pkt = icmp_packet("10.8.0.2", "10.8.0.3");
        int sent = send_out(pkt);
        ASSERT_GT(sent, 0);
        auto m = server_recv();
        ASSERT_FALSE(m.empty());
        const auto *h = reinterpret_cast<const zvsd_fwd_head_t *>(m.data());
        EXPECT_EQ(ZVSD_T_DATA, h->type);
        EXPECT_EQ(kUid, h->src_uid);
        EXPECT_EQ(2002u, h->dst_uid);
        EXPECT_EQ(40u, h->guid);
        EXPECT_EQ(2u, h->pop);
        EXPECT_EQ(cipher, h->cipher);
        EXPECT_EQ(0, h->flags);
        ASSERT_GE(m.size(), ZVSD_FWD_HEAD_LEN + pkt.size());
        EXPECT_EQ(0, memcmp(m.data() + ZVSD_FWD_HEAD_LEN, pkt.data(), pkt.size()));
    }
    // The counter for peer 2002 must have grown from the five sends.
    EXPECT_GT(zvsd_peer_find(2002)->traffic.tx_total, 0u);
}

// One warm-up round in each direction is done before measuring. The queued server messages are
// then drained so the loop starts from a steady state.
TEST_F(Forward, ASteadyStreamAllocatesNothing) {
    // both directions once, so the address-cache entries and the tracking records exist
    auto out = icmp_packet("10.8.0.2", "10.8.0.3");
    auto in = icmp_packet("10.8.0.3", "10.8.0.2", 0, 0);  // the echo reply
    ASSERT_GT(send_out(out), 0);
    deliver(2002, in);
    while (!server_recv(0).empty()) {
    }
    written().clear();
    // Reserving keeps written() from growing inside the loop. The copy that capture() makes is
    // freed again by clear().
    written().reserve(16);
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 1000; i++) {
        ASSERT_GT(send_out(out), 0);
        deliver(2002, in);
        ASSERT_EQ(1u, written().size());
        written().clear();  // the capture's own copy is freed again
        // Draining every 50 rounds keeps the receive socket from filling. server_recv() frees its
        // own 4096-byte buffer before returning.
        if (i % 50 == 0)
            while (!server_recv(0).empty()) {
            }
    }
    struct mallinfo2 after = mallinfo2();
    // uordblks counts bytes in use. The check catches only growth that remains after the loop, not
    // allocations freed within it.
    EXPECT_LE(after.uordblks, before.uordblks)
        << "the forwarding path allocated " << (after.uordblks - before.uordblks) << " bytes";
    while (!server_recv(0).empty()) {
    }
}

TEST_F(Forward, OutboundWithoutAPeerIsDroppedSilently) {
    logs().clear();
    EXPECT_EQ(-1, send_out(icmp_packet("10.8.0.2", "10.9.9.9")));
    EXPECT_TRUE(server_recv().empty());
    for (auto &l : logs()) EXPECT_EQ(std::string::npos, l.find("zv_sdwan_forward")) << l;
}

TEST_F(Forward, InboundCases) {
    struct Case {
        const char *name;
        uint32_t src;
        std::vector<uint8_t> pkt;
        uint8_t flags;
        uint32_t final_uid;
        size_t written;  // packets at the adapter afterwards
        bool relayed;    // a message went out to the server
        const char *log;
    };
    // For relayed cases, the message to the server must go to 3003 with guid 50, the relay flag
    // and final_uid 3003. In the other cases server_recv() waits its full 200 ms and must find
    // nothing.
    const std::vector<Case> cases = {
        {"echo request delivered", 2002, icmp_packet("10.8.0.3", "10.8.0.2"), 0, 0, 1, false, nullptr},
        {"unknown sender", 4004, icmp_packet("10.8.0.3", "10.8.0.2"), 0, 0, 0, false,
         "can't handle forward userid: 4004"},
        {"host redirect dropped", 2002, icmp_packet("10.8.0.3", "10.8.0.2", 5, 1), 0, 0, 0, false, nullptr},
        {"relay to itself is delivered", 2002, icmp_packet("10.8.0.3", "10.8.0.2"), ZVSD_FWD_F_RELAY, kUid, 1,
         false, nullptr},
        {"relay to a third peer leaves again", 2002, icmp_packet("10.8.0.3", "10.8.0.4"), ZVSD_FWD_F_RELAY,
         3003, 0, true, nullptr},
        {"no payload", 2002, icmp_packet("10.8.0.3", "10.8.0.2"), ZVSD_FWD_F_NO_PAYLOAD, 0, 0, false,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs().clear();
        written().clear();
        deliver(c.src, c.pkt, c.flags, c.final_uid);
        EXPECT_EQ(c.written, written().size());
        if (c.written) {
            EXPECT_EQ(c.pkt, written()[0]);
        }
        auto out = server_recv();
        EXPECT_EQ(c.relayed, !out.empty());
        if (c.relayed && !out.empty()) {
            const auto *h = reinterpret_cast<const zvsd_fwd_head_t *>(out.data());
            EXPECT_EQ(3003u, h->dst_uid);
            EXPECT_EQ(50u, h->guid);
            EXPECT_EQ(ZVSD_FWD_F_RELAY, h->flags & ZVSD_FWD_F_RELAY);
            EXPECT_EQ(3003u, h->final_uid);
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
}

TEST_F(Forward, PaddedPayloadIsTrimmedToThePacket) {
    auto pkt = icmp_packet("10.8.0.3", "10.8.0.2");
    auto padded = pkt;
    // The payload grows from 48 to 60 bytes. The adapter must still receive exactly the 48
    // original bytes.
    padded.resize(pkt.size() + 12, 0);  // as a block cipher leaves it
    written().clear();
    deliver(2002, padded);
    ASSERT_EQ(1u, written().size());
    EXPECT_EQ(pkt, written()[0]);
}

TEST_F(Forward, ForwardCheckIsAnsweredAndMatched) {
    zvsd_peer_t *p = zvsd_peer_find(2002);
    // The request is a bare header whose length equals ZVSD_FWD_HEAD_LEN. Its seed is what the
    // peer must answer.
    ASSERT_GT(zvsd_fwd_check_send(clt_, p), 0);
    auto req = server_recv();
    ASSERT_FALSE(req.empty());
    auto *rh = reinterpret_cast<zvsd_fwd_head_t *>(req.data());
    EXPECT_EQ(ZVSD_T_FWD_CHECK, rh->type);
    EXPECT_EQ(ZVSD_FWD_HEAD_LEN, rh->length);
    // the peer's answer: the request seed hashed, low 16 bits
    std::vector<uint8_t> m(ZVSD_PREFIX_LEN + 64, 0);
    uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
    zvsd_fwd_head_init(b, ZVSD_T_FWD_CHECK_ACK, 2002, kUid, 0, 0);
    reinterpret_cast<zvsd_fwd_head_t *>(b)->seed = static_cast<uint16_t>(zv_hash32(rh->seed) & 0xffff);
    zvsd_sockinfo_t si{clt_->main_sock, ZVSD_SOCK_SERVER, 0, 0};
    EXPECT_EQ(0, zvsd_handle_fwd_check_ack(clt_, b, &si));
    // A matched request is consumed, so the same answer a second time returns -1.
    EXPECT_EQ(-1, zvsd_handle_fwd_check_ack(clt_, b, &si)) << "matched once only";
    // a check from the peer is answered with a reply carrying the hashed seed
    zvsd_fwd_head_init(b, ZVSD_T_FWD_CHECK, 2002, kUid, 0, 0);
    // Whatever seed zvsd_fwd_head_init leaves is the one the reply must carry, hashed and cut to
    // its low 16 bits.
    uint16_t seed = reinterpret_cast<zvsd_fwd_head_t *>(b)->seed;
    EXPECT_EQ(0, zvsd_handle_fwd_check(clt_, b, &si));
    auto rep = server_recv();
    ASSERT_FALSE(rep.empty());
    const auto *ph = reinterpret_cast<const zvsd_fwd_head_t *>(rep.data());
    EXPECT_EQ(ZVSD_T_FWD_CHECK_ACK, ph->type);
    EXPECT_EQ(static_cast<uint16_t>(zv_hash32(seed) & 0xffff), ph->seed);
    EXPECT_EQ(2002u, ph->dst_uid);
}

TEST_F(Forward, ChecksGoToEachPeerEveryTenTicksOnItsDigit) {
    // Checks are sent only while logged in. The reset starts the tick counter from zero, so the
    // counts below are absolute.
    zvsd_session.logged_in = 1;
    zvsd_forward_reset();
    std::vector<std::pair<uint32_t, uint32_t>> sent;  // tick, destination
    for (int i = 0; i < 25; i++) {
        zvsd_clt_fwdcheck_tick(clt_);
        for (auto m = server_recv(20); !m.empty(); m = server_recv(20)) {
            const auto *h = reinterpret_cast<const zvsd_fwd_head_t *>(m.data());
            EXPECT_EQ(ZVSD_T_FWD_CHECK, h->type);
            sent.emplace_back(zvsd_fwdcheck_ticks(), h->dst_uid);
        }
    }
    // Each peer is checked every ten ticks on the tick whose last digit matches its uid's last
    // digit: 2002 on 2, 12, 22 and 3003 on 3, 13, 23.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{2, 2002},  {3, 3003},  {12, 2002},
                                                             {13, 3003}, {22, 2002}, {23, 3003}};
    EXPECT_EQ(want, sent);
    zvsd_session.logged_in = 0;
    // Once logged out, a tick neither sends nor counts, so the counter stays at 25.
    zvsd_clt_fwdcheck_tick(clt_);
    EXPECT_EQ(25u, zvsd_fwdcheck_ticks()) << "no ticks counted while logged out";
}

}  // namespace
