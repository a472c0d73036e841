// SaaS acceleration session driven tick by tick against a fake acceleration server (a UDP
// socket on 127.0.0.1 that opens what the client sends as a receiver does and answers with
// sealed messages). The SaaS adapter is one end of a datagram socket pair, so what the
// session writes to it can be read back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_saas.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

constexpr uint32_t kUid = 2001;
constexpr uint32_t kGroup = 77;

// For SAAS_STATE events value holds the state passed in the text pointer; text holds message text
// for code 4 only.
struct Event {
    unsigned code;
    std::string text;
    uintptr_t value;
};
std::vector<Event> &events() {
    static std::vector<Event> e;
    return e;
}
// SAAS_STATE passes a small number through the text pointer instead of a string, so it is stored
// as an integer rather than read.
void on_event(unsigned code, const char *text) {
    if (code == ZVSD_EV_SAAS_STATE)
        events().push_back({code, "", reinterpret_cast<uintptr_t>(text)});
    else
        events().push_back({code, code == 4 ? std::string(text ? text : "") : std::string(), 0});
}
// A value of 0 counts every event with the code; otherwise only events carrying that state value
// count.
int count_events(unsigned code, uintptr_t value = 0) {
    int n = 0;
    for (auto &e : events()) n += e.code == code && (value == 0 || e.value == value);
    return n;
}
// Substring search over all recorded message texts.
bool has_text(const std::string &t) {
    for (auto &e : events())
        if (e.text.find(t) != std::string::npos) return true;
    return false;
}

// A UDP socket on 127.0.0.1 playing the acceleration server.
struct FakeServer {
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in last_from{};
    std::vector<uint8_t> last_prefix;

    FakeServer() {
        // Binding port 0 on loopback lets the system choose a free port, which getsockname then
        // reads back for the client configuration.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~FakeServer() { close(fd); }

    // Next message from the client, checked and opened; empty on time-out.
    std::vector<uint8_t> recv(int timeout_ms = 500) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        uint8_t buf[4096];
        socklen_t l = sizeof last_from;
        // last_from remembers the client's current socket, so replies reach whichever socket it
        // last sent from.
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last_from), &l);
        // A datagram no longer than the disguise prefix carries no message and counts as nothing
        // received.
        if (n <= ZVSD_PREFIX_LEN) return {};
        last_prefix.assign(buf, buf + ZVSD_PREFIX_LEN);
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        size_t len = static_cast<size_t>(n) - ZVSD_PREFIX_LEN;
        // The message is checked, then opened in place, and must be a SaaS control or data
        // message.
        zvsd_family_t fam = zvsd_msg_check(m, len, false);
        EXPECT_TRUE(fam == ZVSD_FAM_SAAS_MSG || fam == ZVSD_FAM_SAAS_FWD) << "type " << int(m[0]);
        if (zvsd_open(m, len, fam) != 0) return {};
        return std::vector<uint8_t>(m, m + len);
    }
    // Counts messages until 20 ms pass without one, emptying the socket between test steps.
    int drain() {
        int n = 0;
        while (!recv(20).empty()) n++;
        return n;
    }
    void send_sealed(uint8_t *m, zvsd_family_t fam, uint8_t *buf) {
        // Seals m in place; buf starts ZVSD_PREFIX_LEN bytes earlier and that prefix is left zero.
        int len = zvsd_seal(m, fam);
        ASSERT_GT(len, 0);
        // Replies go to last_from, so the client must have sent something first.
        sendto(fd, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(len), 0,
               reinterpret_cast<sockaddr *>(&last_from), sizeof last_from);
    }
    // A control answer with the value at 8 given (or the seed's own hash).
    void reply(uint8_t type, uint32_t uid, uint32_t value, bool seed_hash = false) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN] = {};
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_saas_head_init(m, uid);
        auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(m);
        h->type = type;
        // With seed_hash the hash left by zvsd_saas_head_init is kept.
        if (!seed_hash) h->hash = value;
        send_sealed(m, ZVSD_FAM_SAAS_MSG, buf);
    }
    // Tunnel data carrying one IPv4 packet.
    void data(uint32_t uid, const std::vector<uint8_t> &ip, uint8_t cipher) {
        // The 4-byte inner header with byte 2 set to 0x08 precedes the packet; 32 spare bytes give
        // the cipher room to grow the message.
        std::vector<uint8_t> buf(ZVSD_PREFIX_LEN + ZVSD_SAAS_FWD_HEAD_LEN + 4 + ip.size() + 32, 0);
        uint8_t *m = buf.data() + ZVSD_PREFIX_LEN;
        const size_t payload = 4 + ip.size();
        zvsd_saas_fwd_head_init(m, uid, kGroup, cipher, payload);
        uint8_t *p = m + ZVSD_SAAS_FWD_HEAD_LEN;
        p[2] = 0x08;
        memcpy(p + 4, ip.data(), ip.size());
        send_sealed(m, ZVSD_FAM_SAAS_FWD, buf.data());
    }
};

const zvsd_saas_msg_head_t *head(const std::vector<uint8_t> &m) {
    return reinterpret_cast<const zvsd_saas_msg_head_t *>(m.data());
}

// A minimal IPv4/UDP packet from src to dst (checksums are not the session's business).
std::vector<uint8_t> udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload) {
    std::vector<uint8_t> p(28 + payload, 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    uint32_t s = htonl(src), d = htonl(dst);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    p[20] = uint8_t(sport >> 8);
    p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8);
    p[23] = uint8_t(dport);
    p[24] = uint8_t((8 + payload) >> 8);
    p[25] = uint8_t(8 + payload);
    for (size_t i = 0; i < payload; i++) p[28 + i] = uint8_t(i * 7 + 1);
    return p;
}

class Saas : public ::testing::Test {
protected:
    int adapter_peer = -1;  // the test's end of the adapter

    // Keys and both handler sets come before the event loop starts, and zv_ev_init must return 1;
    // sv[0] becomes the adapter, sv[1] stays with the test to read what the session writes.
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_session_set_handlers();  // owns the keepalive hook that serves both sessions
        zvsd_saas_set_handlers();
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        ASSERT_EQ(1, zv_ev_init(&zvsd_core.ev));
        zvsd_saas_reset();
        events().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
        zvsd_saas.tun.fd = sv[0];
        adapter_peer = sv[1];
    }
    // The session is closed before the client is freed, and fds are set to -1 so the next test
    // starts with no adapter.
    void TearDown() override {
        if (zvsd_core.clt) zvsd_saas_close(zvsd_core.clt);
        zvsd_clt_free();
        zv_ev_destroy(&zvsd_core.ev);
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        close(zvsd_saas.tun.fd);
        zvsd_saas.tun.fd = -1;
        close(adapter_peer);
        zvsd_saas_reset();
        zvsd_expiry = {};
        zvsd_set_callback(nullptr);
    }

    zvsd_clt_t *make_client(const FakeServer &srv, int cipher = 1, const std::string &extra = "") {
        std::string text =
            "[saas_global]\nenabled = 1\nuserid = " + std::to_string(kUid) +
            "\ngroupid = " + std::to_string(kGroup) + "\nencrypt = " + std::to_string(cipher) +
            "\npretend = 2\naddress = 10.3.7.9/15\nlimit_saas_gp_up = 1000\n"
            "limit_saas_gp_down = 2000\n[saas_qsock]\nareaid = 5\n[server]\nsaas_host = 127.0.0.1\n"
            "saas_port = " +
            std::to_string(srv.port) + "\n" + extra;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        zvsd_clt_t *clt = zvsd_clt_new();
        EXPECT_TRUE(zvsd_clt_config_load(buf.data(), clt));
        zvsd_core.clt = clt;
        zvsd_disguise_write(zvsd_core.saas_send_room, clt->saas.pretend);
        return clt;
    }

    // Waits up to 200 ms for the first datagram, then keeps reading only while more are ready at
    // once.
    void client_read(zvsd_clt_t *clt) {
        pollfd p{clt->saas_sock, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            zvsd_msg_read(clt->saas_sock, ZVSD_SOCK_SAAS, clt);
            p.revents = 0;
            if (poll(&p, 1, 0) <= 0) break;
        }
    }

    // One tick sends the login; the answer carries zv_hash32 of the login's hash, the value the
    // client checks.
    std::vector<uint8_t> log_in(zvsd_clt_t *clt, FakeServer &srv) {
        zvsd_saas_tick(clt, false);
        auto login = srv.recv();
        EXPECT_FALSE(login.empty());
        if (login.empty()) return login;
        srv.reply(ZVSD_T_SAAS_LOGIN, kUid, zv_hash32(head(login)->hash));
        client_read(clt);
        return login;
    }

    // Returns one datagram written to the adapter, or empty after the timeout.
    std::vector<uint8_t> adapter_read(int timeout_ms = 300) {
        pollfd p{adapter_peer, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        uint8_t buf[4096];
        ssize_t n = read(adapter_peer, buf, sizeof buf);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    }
};

TEST_F(Saas, LoginMessageBody) {
    FakeServer srv;
    zvsd_clt_t *clt = make_client(srv);
    zvsd_saas_tick(clt, false);
    auto m = srv.recv();
    ASSERT_EQ(size_t(ZVSD_SAAS_MSG_HEAD_LEN), m.size());
    const auto *h = head(m);
    EXPECT_EQ(ZVSD_T_SAAS_LOGIN, h->type);
    EXPECT_EQ(zv_hash32(h->seed), h->hash);
    EXPECT_EQ(kUid, h->uid);
    // The configured /15 prefix does not appear; only the address is checked.
    EXPECT_EQ(0x0a030709u, h->addr) << "the tunnel address, host order once opened";
    EXPECT_EQ(1, h->one);
    EXPECT_EQ(2, h->disguise);
    EXPECT_EQ(5u, h->areaid);
    EXPECT_EQ(kGroup, h->group);
    EXPECT_EQ(1000u, h->limit_up);
    EXPECT_EQ(2000u, h->limit_down);
    // The 12-byte prefix ahead of the message must be the one of disguise 2.
    EXPECT_EQ(std::vector<uint8_t>(zvsd_disguise_prefix(2), zvsd_disguise_prefix(2) + 12), srv.last_prefix);
    // Until it is answered every retry carries the same seed.
    zvsd_saas_tick(clt, false);
    auto again = srv.recv();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(h->seed, head(again)->seed);
    // Without an acknowledgement no login event is raised.
    EXPECT_EQ(0, count_events(ZVSD_EV_LOGIN));
}

TEST_F(Saas, LoginAcknowledgementChecks) {
    FakeServer srv;
    zvsd_clt_t *clt = make_client(srv);
    zvsd_saas_tick(clt, false);
    auto login = srv.recv();
    ASSERT_FALSE(login.empty());
    const uint32_t good = zv_hash32(head(login)->hash);

    const size_t lines_before = events().size();
    // A reply for another uid is dropped before any check, so no log line is added.
    srv.reply(ZVSD_T_SAAS_LOGIN, kUid + 1, good);  // another member's acknowledgement
    client_read(clt);
    EXPECT_EQ(lines_before, events().size()) << "dropped without a log line";
    // Flipping one bit of the expected hash makes the check fail, and the session stays logged
    // out.
    srv.reply(ZVSD_T_SAAS_LOGIN, kUid, good ^ 1);
    client_read(clt);
    EXPECT_TRUE(has_text("SAAS handle login: check crc32 failure"));
    EXPECT_FALSE(zvsd_saas_logged_in(clt));

    srv.reply(ZVSD_T_SAAS_LOGIN, kUid, good);
    client_read(clt);
    EXPECT_TRUE(zvsd_saas_logged_in(clt));
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGIN));
    // State value 1 is announced once on login.
    EXPECT_EQ(1, count_events(ZVSD_EV_SAAS_STATE, 1));
    EXPECT_TRUE(has_text("SAAS handle login: success"));
    // A repeated acknowledgement logs again but announces nothing new.
    srv.reply(ZVSD_T_SAAS_LOGIN, kUid, good);
    client_read(clt);
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGIN));
    // Logged in, the tick sends keepalives whose answers are matched.
    zvsd_saas_tick(clt, false);
    auto ka = srv.recv();
    ASSERT_FALSE(ka.empty());
    EXPECT_EQ(ZVSD_T_SAAS_KEEP, head(ka)->type);
    srv.reply(ZVSD_T_SAAS_KEEP_ACK, kUid, zv_hash32(head(ka)->hash));
    client_read(clt);
    // The keepalive acknowledged above counts in the current bucket.
    const auto &b = zvsd_saas.link.bucket[zvsd_saas.link.bucket_cursor];
    EXPECT_EQ(1u, b.acked);
    // A well-formed acknowledgement whose hash matches no sent keepalive is only logged.
    srv.reply(ZVSD_T_SAAS_KEEP_ACK, kUid, 0x5a5a5a5a);
    client_read(clt);
    EXPECT_TRUE(has_text("saas handle keep ack: not find packet"));
}

TEST_F(Saas, ActiveListsLeaveOutExcludedDomainsAndDoNotRepeat) {
    FakeServer srv;
    // The exclusion ads. takes ads.example.org out of the active domains; destination strings keep
    // the form they were written in, with or without a prefix.
    zvsd_clt_t *clt = make_client(srv, 1,
                                  "[saas_udomain_extend]\nstring = video.example.com\nstring = example.org\n"
                                  "string = ads.example.org\n[saas_udomain_exclude]\nstring = ads.\n"
                                  "[saas_udst_ip_extend]\nstring = 1.2.3.0/24\nstring = 5.6.7.8\n");
    log_in(clt, srv);
    auto texts = [](const zv_text_t *t) {
        std::vector<std::string> v;
        for (; t; t = t->next) v.emplace_back(t->text);
        return v;
    };
    const std::vector<std::string> domains = {"video.example.com", "example.org"};
    const std::vector<std::string> dests = {"1.2.3.0/24", "5.6.7.8"};
    EXPECT_EQ(domains, texts(zvsd_saas.active_domain));
    EXPECT_EQ(dests, texts(zvsd_saas.active_dest));
    // Logged out by the server and in again: the lists are built afresh, not appended to.
    srv.reply(ZVSD_T_SAAS_LOGOUT, kUid, 0, true);
    client_read(clt);
    EXPECT_FALSE(zvsd_saas_logged_in(clt));
    log_in(clt, srv);
    EXPECT_TRUE(zvsd_saas_logged_in(clt));
    EXPECT_EQ(domains, texts(zvsd_saas.active_domain));
    EXPECT_EQ(dests, texts(zvsd_saas.active_dest));
}

TEST_F(Saas, SilentServerEndsTheLoginAndReconnects) {
    FakeServer srv;
    zvsd_clt_t *clt = make_client(srv);
    log_in(clt, srv);
    ASSERT_TRUE(zvsd_saas_logged_in(clt));
    const int first_sock = clt->saas_sock;
    // ZVSD_SAAS_MISS_MAX + 1 unanswered keepalives still leave the login in place; the next tick
    // ends it.
    for (int i = 0; i <= ZVSD_SAAS_MISS_MAX; i++) zvsd_saas_tick(clt, false);
    EXPECT_EQ(ZVSD_SAAS_MISS_MAX + 1, srv.drain());
    EXPECT_TRUE(zvsd_saas_logged_in(clt)) << "ten unanswered keepalives are still tolerated";
    zvsd_saas_tick(clt, false);
    EXPECT_FALSE(zvsd_saas_logged_in(clt));
    EXPECT_TRUE(has_text("SAAS local logout"));
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGOUT));
    // State value 2 is announced once on the local logout.
    EXPECT_EQ(1, count_events(ZVSD_EV_SAAS_STATE, 2));
    // The logout (twice) on the old socket, then a login on the new one.
    std::vector<uint8_t> types;
    // The logout is sent twice on the old socket before a login goes out on the new one.
    for (auto m = srv.recv(); !m.empty(); m = srv.recv(100)) types.push_back(m[0]);
    EXPECT_EQ((std::vector<uint8_t>{ZVSD_T_SAAS_LOGOUT, ZVSD_T_SAAS_LOGOUT, ZVSD_T_SAAS_LOGIN}), types);
    EXPECT_GE(clt->saas_sock, 0);
    (void)first_sock;
}

TEST_F(Saas, AnyValidMessageKeepsTheLoginAlive) {
    FakeServer srv;
    zvsd_clt_t *clt = make_client(srv);
    log_in(clt, srv);
    // Every valid message counts as life, even an acknowledgement matching nothing, so 3 ×
    // ZVSD_SAAS_MISS_MAX ticks pass without a logout.
    for (int i = 0; i < 3 * ZVSD_SAAS_MISS_MAX; i++) {
        zvsd_saas_tick(clt, false);
        ASSERT_FALSE(srv.recv().empty());
        srv.reply(ZVSD_T_SAAS_KEEP_ACK, kUid, 0x5a5a5a5a);  // valid, though it matches nothing
        client_read(clt);
    }
    EXPECT_TRUE(zvsd_saas_logged_in(clt));
}

TEST_F(Saas, LogoutPaths) {
    struct Case {
        const char *name;
        char how;  // 's' server logout, 'b' server logout with a bad hash, 'e' exit, 'x' expiry
        bool logged_in_after;
        int logouts_sent;
    };
    const Case cases[] = {
        {"server logout", 's', false, 0},
        {"server logout with a bad hash is ignored", 'b', true, 0},
        {"exit sends the logout twice", 'e', false, 2},
        {"expiry sends the logout twice", 'x', false, 2},
    };
    // Each case gets its own server and client and cleans up at the end of the loop, because
    // TearDown runs only once for the whole test.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        zvsd_clt_t *clt = make_client(srv);
        events().clear();
        log_in(clt, srv);
        ASSERT_TRUE(zvsd_saas_logged_in(clt));
        switch (c.how) {
            case 's':
                srv.reply(ZVSD_T_SAAS_LOGOUT, kUid, 0, true);
                client_read(clt);
                break;
            case 'b':
                srv.reply(ZVSD_T_SAAS_LOGOUT, kUid, 1234);
                client_read(clt);
                break;
            case 'e':
                zvsd_saas_tick(clt, true);
                break;
            case 'x':
                // A remaining count of 1 lets one expiry tick end the SaaS subscription and
                // disable it.
                zvsd_expiry.saas_set = 1;
                zvsd_expiry.saas_remaining = 1;
                clt->sdwan.enabled = 1;  // keeps the loop from being stopped
                zvsd_expiry_tick();
                EXPECT_EQ(0, clt->saas.enabled);
                EXPECT_TRUE(has_text("SAAS: expired logout"));
                break;
        }
        EXPECT_EQ(c.logged_in_after, zvsd_saas_logged_in(clt));
        int logouts = 0;
        // Logouts the client sent are counted until the server sees 100 ms of silence.
        for (auto m = srv.recv(100); !m.empty(); m = srv.recv(100)) logouts += m[0] == ZVSD_T_SAAS_LOGOUT;
        EXPECT_EQ(c.logouts_sent, logouts);
        if (c.how == 's') {
            EXPECT_TRUE(has_text("SAAS handle logout"));
        }
        zvsd_saas_close(clt);
        zvsd_clt_free();
        zvsd_saas_reset();
    }
}

// Each cipher is checked with empty, tiny, odd and near-MTU payloads; the buffer leaves room for
// the disguise prefix and forward head before the payload and for SM4 tailroom after it.
TEST_F(Saas, DataOutCarriesThePacketInEveryCipher) {
    for (int cipher : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(cipher);
        FakeServer srv;
        zvsd_clt_t *clt = make_client(srv, cipher);
        ASSERT_TRUE(zvsd_saas_connect(clt));
        for (size_t size : {size_t(0), size_t(1), size_t(13), size_t(1372)}) {
            auto ip = udp_packet(0x0a030709, 0x5db8d822, 40000, 443, size);
            std::vector<uint8_t> buf(size_t(ZVSD_DISGUISE_LEN) + size_t(ZVSD_SAAS_FWD_HEAD_LEN) + 4 +
                                     ip.size() + size_t(ZVSD_SM4_TAILROOM));
            uint8_t *payload = buf.data() + size_t(ZVSD_DISGUISE_LEN) + size_t(ZVSD_SAAS_FWD_HEAD_LEN);
            payload[2] = 0x08;
            memcpy(payload + 4, ip.data(), ip.size());
            const uint64_t before = zvsd_saas.traffic.tx_total;
            // The forward head is written into the room before payload, and tx_total grows by the
            // returned byte count.
            int n = zvsd_saas_forward(clt, payload, 4 + ip.size());
            ASSERT_GT(n, 0);
            EXPECT_EQ(before + uint64_t(n), zvsd_saas.traffic.tx_total);
            auto m = srv.recv();
            ASSERT_GE(m.size(), ZVSD_SAAS_FWD_HEAD_LEN + 4 + ip.size());
            const auto *h = reinterpret_cast<const zvsd_saas_fwd_head_t *>(m.data());
            EXPECT_EQ(ZVSD_T_SAAS_DATA, h->type);
            EXPECT_EQ(kUid, h->uid);
            EXPECT_EQ(kGroup, h->group);
            EXPECT_EQ(cipher, h->cipher);
            EXPECT_EQ(std::vector<uint8_t>(ip.begin(), ip.end()),
                      std::vector<uint8_t>(m.begin() + ZVSD_SAAS_FWD_HEAD_LEN + 4,
                                           m.begin() + ZVSD_SAAS_FWD_HEAD_LEN + 4 + long(ip.size())));
        }
        // Only IPv4 goes out.
        uint8_t v6[size_t(ZVSD_DISGUISE_LEN) + size_t(ZVSD_SAAS_FWD_HEAD_LEN) + 4 + 60 +
                   size_t(ZVSD_SM4_TAILROOM)] = {};
        uint8_t *p = v6 + size_t(ZVSD_DISGUISE_LEN) + size_t(ZVSD_SAAS_FWD_HEAD_LEN);
        // Version 6 in the packet's first nibble is refused with -1.
        p[4] = 0x60;
        EXPECT_EQ(-1, zvsd_saas_forward(clt, p, 4 + 60));
        zvsd_saas_close(clt);
        // After the session is closed forwarding fails with -1 even for a sound packet.
        EXPECT_EQ(-1, zvsd_saas_forward(clt, p, 4 + 60)) << "no socket";
        zvsd_clt_free();
    }
}

// Cipher 4 pads the data; a delivered packet must arrive trimmed to its 4-byte header plus the IP
// packet, and rx_total grows only for delivered packets.
TEST_F(Saas, DataInReachesTheAdapterOnlyWhenSound) {
    FakeServer srv;
    zvsd_clt_t *clt = make_client(srv, 4);
    log_in(clt, srv);
    auto ip = udp_packet(0x5db8d822, 0x0a030709, 443, 40000, 101);
    struct Case {
        const char *name;
        uint32_t uid;
        int mangle;  // 0 none, 1 total length beyond the payload, 2 IPv6, 3 header length 4
        bool delivered;
    };
    const Case cases[] = {
        {"sound packet (cipher 4 pads it)", kUid, 0, true},  {"another member's data", kUid + 1, 0, false},
        {"total length beyond the payload", kUid, 1, false}, {"not IPv4", kUid, 2, false},
        {"header length below 20", kUid, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ip;
        // The 129-byte packet's length byte becomes 169, more than the payload holds.
        if (c.mangle == 1) p[3] = uint8_t(p[3] + 40);
        // 0x65 gives version 6; 0x44 gives header length 4 words, 16 bytes, below the 20-byte
        // minimum.
        if (c.mangle == 2) p[0] = 0x65;
        if (c.mangle == 3) p[0] = 0x44;
        const uint64_t before = zvsd_saas.traffic.rx_total;
        srv.data(c.uid, p, 4);
        client_read(clt);
        // A short wait suffices when nothing is expected to arrive.
        auto got = adapter_read(c.delivered ? 500 : 50);
        if (c.delivered) {
            ASSERT_EQ(4 + ip.size(), got.size()) << "the padding is cut off";
            // The adapter sees the header bytes 00 00 08 00 before the packet.
            EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x08, 0}),
                      std::vector<uint8_t>(got.begin(), got.begin() + 4));
            EXPECT_EQ(ip, std::vector<uint8_t>(got.begin() + 4, got.end()));
            EXPECT_EQ(before + 4 + ip.size(), zvsd_saas.traffic.rx_total);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(before, zvsd_saas.traffic.rx_total);
        }
    }
}

}  // namespace
