// Forwarding-server session: link statistics and POP selection over tables of cases, and
// the session state machine driven tick by tick against fake POPs (UDP sockets on
// 127.0.0.1 that read what the client sends and answer with sealed messages).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

// ---- link statistics ------------------------------------------------------------------------

struct Op {
    char kind;  // 'r' record, 'm' match hash32(id), 'l' match low 16 bits, 'R' rotate, 'S' sample
    // Probe id given to zvsd_link_record; a match passes zv_hash32 of it, or its low 16 bits for
    // 'l'.
    uint32_t id;
    // Time in milliseconds: send time for 'r', answer time for 'm' and 'l'; the round trip is
    // their difference.
    uint64_t at_ms;
    bool matched;  // expected result of a match
};

// loss and rtt are read from the stats after the last op; loss is a percentage, as 1 lost of 4
// giving 25 shows.
struct StatsCase {
    const char *name;
    std::vector<Op> ops;
    uint32_t loss, rtt;  // after the last op
};

TEST(LinkStats, TableOfSequences) {
    // Traced for "all answered": probe 1 sent at 0, answered at 50 (50 ms); probe 2 sent at 100,
    // answered at 130 (30 ms); after the rotate rtt is (50 + 30) / 2 = 40 and loss is 0. The
    // expected values count a probe pushed out of the three-probe window as sent and lost, while
    // probes still pending are not counted: four records with ids 2 to 4 answered give 1 lost of 4
    // = 25.
    const std::vector<StatsCase> cases = {
        {"all answered",
         {{'r', 1, 0, 0}, {'m', 1, 50, true}, {'r', 2, 100, 0}, {'m', 2, 130, true}, {'R', 0, 0, 0}},
         0,
         40},
        {"fourth unanswered probe pushes the oldest out as lost",
         {{'r', 1, 0, 0},
          {'r', 2, 0, 0},
          {'r', 3, 0, 0},
          {'r', 4, 0, 0},
          {'m', 1, 10, false},
          {'m', 2, 10, true},
          {'m', 3, 10, true},
          {'m', 4, 10, true},
          {'R', 0, 0, 0}},
         25,
         10},
        {"low 16 bits of the hash match", {{'r', 7, 0, 0}, {'l', 7, 20, true}, {'R', 0, 0, 0}}, 0, 20},
        {"unknown value is not counted", {{'r', 1, 0, 0}, {'m', 99, 5, false}, {'R', 0, 0, 0}}, 0, 0},
        {"an answer matches once only",
         {{'r', 1, 0, 0}, {'m', 1, 30, true}, {'m', 1, 40, false}, {'R', 0, 0, 0}},
         0,
         30},
        {"sample without acknowledgement", {{'r', 1, 0, 0}, {'r', 2, 0, 0}, {'S', 0, 0, 0}}, 100, 1000},
        {"sample of one answered probe", {{'r', 1, 0, 0}, {'m', 1, 45, true}, {'S', 0, 0, 0}}, 0, 45},
        {"sample counts pushed-out probes as lost",
         {{'r', 1, 0, 0}, {'r', 2, 0, 0}, {'r', 3, 0, 0}, {'r', 4, 0, 0}, {'m', 4, 60, true}, {'S', 0, 0, 0}},
         50,
         60},
        {"rotate sums the four buckets",
         {{'r', 1, 0, 0},
          {'m', 1, 100, true},
          {'R', 0, 0, 0},
          {'r', 2, 0, 0},
          {'m', 2, 300, true},
          {'R', 0, 0, 0}},
         0,
         200},
        {"the oldest bucket leaves after four rotations",
         {{'r', 1, 0, 0},
          {'m', 1, 1000, true},
          {'R', 0, 0, 0},
          {'r', 2, 0, 0},
          {'m', 2, 10, true},
          {'R', 0, 0, 0},
          {'R', 0, 0, 0},
          {'R', 0, 0, 0},
          {'R', 0, 0, 0}},
         0,
         10},
    };
    // Each case starts from cleared stats; SCOPED_TRACE adds the case name to any failure inside
    // the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zvsd_link_stats_t st;
        zvsd_link_clear(&st);
        for (const Op &op : c.ops) {
            switch (op.kind) {
                case 'r':
                    zvsd_link_record(&st, op.id, op.at_ms);
                    break;
                case 'm':
                    // The answer echoes zv_hash32 of the id rather than the id, so the test hashes
                    // it the same way.
                    EXPECT_EQ(op.matched, zvsd_link_match(&st, zv_hash32(op.id), op.at_ms)) << "id " << op.id;
                    break;
                case 'l':
                    // Only the low 16 bits of the hash are passed, and the expected result shows
                    // that they are enough to match.
                    EXPECT_EQ(op.matched, zvsd_link_match(&st, zv_hash32(op.id) & 0xffff, op.at_ms));
                    break;
                case 'R':
                    zvsd_link_rotate(&st);
                    break;
                case 'S':
                    zvsd_link_sample(&st);
                    break;
            }
        }
        // Checked once per case, after every op has run.
        EXPECT_EQ(c.loss, st.loss);
        EXPECT_EQ(c.rtt, st.rtt);
    }
}

TEST(PopSelection, BestOfSampleTables) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> samples;  // loss, rtt
        unsigned best;
    };
    const std::vector<Case> cases = {
        {"lower round trip with higher loss loses", {{0, 50}, {0, 40}, {10, 30}}, 1},
        {"silent first POP is replaced", {{100, 1000}, {0, 80}}, 1},
        {"nobody answered: the first stays", {{100, 1000}, {100, 1000}, {100, 1000}}, 0},
        {"equal round trip keeps the earlier", {{0, 40}, {0, 40}}, 0},
        {"lower loss and lower round trip wins", {{20, 90}, {0, 30}, {0, 35}}, 1},
        {"a later POP must beat the current best", {{0, 50}, {0, 20}, {0, 30}, {0, 25}}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stats are cleared and then only loss and rtt are overwritten; zvsd_pop_best gets an
        // array of pointers and its length.
        std::vector<zvsd_link_stats_t> st(c.samples.size());
        std::vector<const zvsd_link_stats_t *> ptr;
        for (size_t i = 0; i < st.size(); i++) {
            zvsd_link_clear(&st[i]);
            st[i].loss = c.samples[i].first;
            st[i].rtt = c.samples[i].second;
            ptr.push_back(&st[i]);
        }
        EXPECT_EQ(c.best, zvsd_pop_best(ptr.data(), static_cast<unsigned>(ptr.size())));
    }
}

// ---- session against fake POPs --------------------------------------------------------------

constexpr uint32_t kUid = 1001;

// One callback event; text is kept only for codes 4 and 10 and left empty for the others.
struct Event {
    unsigned code;
    std::string text;
};
std::vector<Event> &events() {
    static std::vector<Event> e;
    return e;
}
void on_event(unsigned code, const char *text) {
    // A null text pointer is stored as an empty string.
    events().push_back({code, code == 4 || code == 10 ? std::string(text ? text : "") : std::string()});
}
int count_events(unsigned code) {
    int n = 0;
    for (auto &e : events()) n += e.code == code;
    return n;
}
// Substring search across the kept texts, so a test can check for part of a log message.
bool has_text(const std::string &t) {
    for (auto &e : events())
        if (e.text.find(t) != std::string::npos) return true;
    return false;
}

// A UDP socket on 127.0.0.1 playing a forwarding server.
struct FakePop {
    int fd = -1;
    uint16_t port = 0;
    // Source address of the last datagram received; reply() answers it, so a reply goes back to
    // whichever client socket spoke last and needs a recv first.
    sockaddr_in last_from{};

    // Binds port 0 on loopback and reads back the port the kernel picked; make_client writes that
    // port into the configuration.
    FakePop() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~FakePop() { close(fd); }

    // Next session message from the client, checked and opened as a receiver does; empty
    // on time-out. Group registration and route-cache blocks, which the group module sends
    // with each keepalive, are checked the same way and skipped.
    std::vector<uint8_t> recv(int timeout_ms = 500) {
        // Loops only to skip group and route blocks; returns empty on a time-out, on a datagram
        // with nothing after the prefix, or when the check or open fails.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return {};
            uint8_t buf[2048];
            socklen_t l = sizeof last_from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last_from), &l);
            if (n <= ZVSD_PREFIX_LEN) return {};
            uint8_t *m = buf + ZVSD_PREFIX_LEN;
            size_t len = static_cast<size_t>(n) - ZVSD_PREFIX_LEN;
            // A datagram that is not of the message family also records a test failure through
            // EXPECT_EQ before it is turned away.
            zvsd_family_t fam = zvsd_msg_check(m, len, false);
            EXPECT_EQ(ZVSD_FAM_MSG, fam);
            if (fam != ZVSD_FAM_MSG || zvsd_open(m, len, fam) != 0) return {};
            if (m[0] == ZVSD_T_GROUP || m[0] == ZVSD_T_ROUTE) continue;
            return std::vector<uint8_t>(m, m + len);
        }
    }
    // Drains everything waiting; returns the number of datagrams.
    int drain() {
        // Each wait is 20 ms, so the count stops at the first gap; skipped group and route blocks
        // are not counted.
        int n = 0;
        while (!recv(20).empty()) n++;
        return n;
    }
    // Builds a header-only message for uid; with seed_hash the hash that head_init set is kept,
    // otherwise it is replaced by hash. The token goes into the header before sealing.
    void reply(uint8_t type, uint32_t uid, uint32_t hash, uint32_t token = 0, bool seed_hash = false) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN] = {};
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(m, 0, uid);
        auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
        h->type = type;
        if (!seed_hash) h->hash = hash;
        h->token = token;
        // ASSERT_GT in a void member returns early, so nothing is sent if sealing fails.
        int len = zvsd_seal(m, ZVSD_FAM_MSG);
        ASSERT_GT(len, 0);
        sendto(fd, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(len), 0,
               reinterpret_cast<sockaddr *>(&last_from), sizeof last_from);
    }
};

// Views the opened bytes as a header; the pointer is valid only while the vector lives.
const zvsd_msg_head_t *head(const std::vector<uint8_t> &m) {
    return reinterpret_cast<const zvsd_msg_head_t *>(m.data());
}

class Session : public ::testing::Test {
protected:
    // Same per-test reset as the lab suite, but with report level 0.
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_session_set_handlers();
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        ASSERT_EQ(1, zv_ev_init(&zvsd_core.ev));
        zvsd_session_reset();
        zvsd_core.wire.session_token = 0;
        events().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
    }
    void TearDown() override {
        // Sockets are closed only when a test created a client, since some tests leave
        // zvsd_core.clt unset.
        if (zvsd_core.clt) {
            zvsd_session_close_main(zvsd_core.clt);
            zvsd_session_close_probes(zvsd_core.clt);
        }
        zvsd_clt_free();
        zv_ev_destroy(&zvsd_core.ev);
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        zvsd_session_reset();
        // ExpiryCountdown sets the expiry state, so it is cleared here to keep it out of later
        // tests.
        zvsd_expiry = {};
        zvsd_set_callback(nullptr);
    }

    // A client record with SD-WAN enabled and the given POPs (all on 127.0.0.1).
    zvsd_clt_t *make_client(std::vector<FakePop *> pops, int pretend = 3) {
        std::string hosts, ports;
        for (auto *p : pops) {
            hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
            ports += (ports.empty() ? "" : ",") + std::to_string(p->port);
        }
        std::string text =
            "[sdwan_global]\nenabled = 1\nuserid = " + std::to_string(kUid) +
            "\naddress = 10.8.0.2/24\npretend = " + std::to_string(pretend) +
            "\n[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = " + hosts +
            "\nforward_ports_ext = " + ports +
            "\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        zvsd_clt_t *clt = zvsd_clt_new();
        // EXPECT rather than ASSERT because the function returns a value; the client is installed
        // in zvsd_core either way.
        EXPECT_TRUE(zvsd_clt_config_load(buf.data(), clt));
        zvsd_core.clt = clt;
        return clt;
    }

    // Reads whatever waits on the client's sockets and dispatches it.
    void client_read(zvsd_clt_t *clt, int fd = -2) {
        // The default -2 stands for the main socket; passing a probe socket's fd reads probe
        // answers instead.
        if (fd == -2) fd = clt->main_sock;
        pollfd p{fd, POLLIN, 0};
        // Waits up to 200 ms for the first datagram, then keeps dispatching only while more are
        // already queued (poll with 0 ms).
        while (poll(&p, 1, 200) > 0) {
            zvsd_msg_read(fd, ZVSD_SOCK_SERVER, clt);
            p.revents = 0;
            if (poll(&p, 1, 0) <= 0) break;
        }
    }

    // Single POP: select, send the login, acknowledge it. Returns the login message.
    std::vector<uint8_t> log_in(zvsd_clt_t *clt, FakePop &pop, uint32_t token = 0x1234) {
        // The acknowledgement must echo zv_hash32 of the login's hash and carry the token the
        // client is to store.
        zvsd_clt_select_tick(clt);
        zvsd_clt_keepalive_tick(clt, false);
        auto login = pop.recv();
        EXPECT_FALSE(login.empty());
        if (login.empty()) return login;
        pop.reply(ZVSD_T_LOGIN, kUid, zv_hash32(head(login)->hash), token);
        client_read(clt);
        return login;
    }
};

TEST_F(Session, SinglePopLogsInWithoutProbes) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop}, 3);
    zvsd_clt_select_tick(clt);
    EXPECT_TRUE(clt->server.fwd->flags & ZVSD_FWD_SELECTED);
    EXPECT_GE(clt->main_sock, 0);
    EXPECT_TRUE(has_text("INFO zvsd login ..."));
    EXPECT_EQ(0, pop.drain()) << "no probe with a single POP";

    zvsd_clt_keepalive_tick(clt, false);
    auto login = pop.recv();
    ASSERT_FALSE(login.empty());
    const zvsd_msg_head_t *h = head(login);
    EXPECT_EQ(ZVSD_T_LOGIN, h->type);
    EXPECT_EQ(kUid, h->uid);
    // The login hash is zv_hash32 of its seed; the acknowledgement below must in turn carry
    // zv_hash32 of that hash.
    EXPECT_EQ(zv_hash32(h->seed), h->hash);
    EXPECT_EQ(0, h->arg0) << "no queue sockets";
    EXPECT_EQ(3, h->arg1) << "disguise mode";

    // A retry of the same attempt keeps the seed.
    zvsd_clt_keepalive_tick(clt, false);
    auto again = pop.recv();
    ASSERT_FALSE(again.empty());
    // The retry is still the same attempt, so the seed, and with it the expected echo, stays the
    // same.
    EXPECT_EQ(h->seed, head(again)->seed);

    pop.reply(ZVSD_T_LOGIN, kUid, zv_hash32(h->hash), 0xbeef);
    client_read(clt);
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGIN));
    EXPECT_EQ(1, zvsd_session_login_state());
    EXPECT_EQ(0xbeefu, zvsd_core.wire.session_token);
    // A completed login resets next_peer_index to ZVSD_FIRST_PEER_INDEX.
    EXPECT_EQ(static_cast<uint32_t>(ZVSD_FIRST_PEER_INDEX), zvsd_core.next_peer_index);

    // Logged in: keepalives carry the token; their ids go to the link statistics.
    zvsd_clt_keepalive_tick(clt, false);
    auto ka = pop.recv();
    ASSERT_FALSE(ka.empty());
    EXPECT_EQ(ZVSD_T_KEEP, head(ka)->type);
    EXPECT_EQ(0xbeefu, head(ka)->token);
    // One keepalive sent and not yet answered; the acknowledgement brings keep_miss back to 0 and
    // adds to the current bucket.
    EXPECT_EQ(1, zvsd_session.keep_miss);
    pop.reply(ZVSD_T_KEEP_ACK, kUid, zv_hash32(head(ka)->hash));
    client_read(clt);
    EXPECT_EQ(0, zvsd_session.keep_miss);
    EXPECT_EQ(1u, zvsd_session.link.bucket[zvsd_session.link.bucket_cursor].acked);
}

TEST_F(Session, LoginAcknowledgementChecks) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    zvsd_clt_select_tick(clt);
    zvsd_clt_keepalive_tick(clt, false);
    auto login = pop.recv();
    ASSERT_FALSE(login.empty());
    uint32_t good = zv_hash32(head(login)->hash);

    // Neither the acknowledgement for uid 1002 nor the one with a wrong echo logs the client in,
    // and neither ends the attempt: the correct acknowledgement afterwards still succeeds.
    pop.reply(ZVSD_T_LOGIN, kUid + 1, good);  // someone else's acknowledgement
    client_read(clt);
    EXPECT_TRUE(has_text("INFO handle login: recv userid invalid"));
    pop.reply(ZVSD_T_LOGIN, kUid, good ^ 1);  // wrong echo
    client_read(clt);
    EXPECT_TRUE(has_text("handle login: check crc32 failure"));
    EXPECT_EQ(0, count_events(ZVSD_EV_LOGIN));
    EXPECT_EQ(0, zvsd_session_login_state());

    pop.reply(ZVSD_T_LOGIN, kUid, good);
    client_read(clt);
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGIN));
}

TEST_F(Session, KeepaliveAckOutsideTheWindowIsNotCounted) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; i++) {
        zvsd_clt_keepalive_tick(clt, false);
        auto ka = pop.recv();
        ASSERT_FALSE(ka.empty());
        ids.push_back(head(ka)->hash);
    }
    // Four keepalives overflow the three-entry window, so the first id is gone. The bucket then
    // shows sent 2 (the pushed-out one and the acknowledged fourth) while the two still pending
    // are not counted.
    pop.reply(ZVSD_T_KEEP_ACK, kUid, zv_hash32(ids[0]));  // pushed out by the fourth
    client_read(clt);
    EXPECT_TRUE(has_text("sdwan handle keep ack: not find packet"));
    pop.reply(ZVSD_T_KEEP_ACK, kUid, zv_hash32(ids[3]));
    client_read(clt);
    const auto &b = zvsd_session.link.bucket[zvsd_session.link.bucket_cursor];
    EXPECT_EQ(1u, b.acked);
    EXPECT_EQ(2u, b.sent) << "one acknowledged, one pushed out";
}

TEST_F(Session, TenSilentKeepalivesDegradeAndALoginAckRecovers) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    ASSERT_EQ(1, zvsd_session_login_state());
    // ZVSD_KEEP_MISS_MAX keepalives are all sent and unanswered; degrading happens on the next
    // tick, when that many misses are found.
    for (int i = 0; i < ZVSD_KEEP_MISS_MAX; i++) zvsd_clt_keepalive_tick(clt, false);
    EXPECT_EQ(ZVSD_KEEP_MISS_MAX, pop.drain());
    EXPECT_EQ(0, zvsd_session.degraded);
    zvsd_clt_keepalive_tick(clt, false);  // the eleventh finds ten unanswered
    EXPECT_EQ(1, zvsd_session.degraded);
    EXPECT_EQ(1, zvsd_session.logged_in) << "degraded keeps the logged-in flag";
    // Degraded keeps logged_in at 1 but makes the login state read 0, and raises no logout event.
    EXPECT_EQ(0, zvsd_session_login_state());
    EXPECT_EQ(0, count_events(ZVSD_EV_LOGOUT));
    auto m = pop.recv();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(ZVSD_T_LOGIN, head(m)->type) << "degraded sends logins, not keepalives";
    pop.reply(ZVSD_T_LOGIN, kUid, zv_hash32(head(m)->hash), 0x77);
    client_read(clt);
    EXPECT_EQ(0, zvsd_session.degraded);
    EXPECT_EQ(2, count_events(ZVSD_EV_LOGIN));
    EXPECT_EQ(1, zvsd_session_login_state());
}

TEST_F(Session, AnyValidServerMessageKeepsTheSessionAlive) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    // Replies with a hash that matches no keepalive, for three times the miss limit; the session
    // stays logged in and is never degraded.
    for (int i = 0; i < 3 * ZVSD_KEEP_MISS_MAX; i++) {
        zvsd_clt_keepalive_tick(clt, false);
        ASSERT_FALSE(pop.recv().empty());
        // not an acknowledgement of anything, but a valid server message
        pop.reply(ZVSD_T_KEEP_ACK, kUid, 0x5a5a5a5a);
        client_read(clt);
    }
    EXPECT_EQ(0, zvsd_session.degraded);
    EXPECT_EQ(1, zvsd_session_login_state());
}

TEST_F(Session, DegradedMovesToTheNextPop) {
    FakePop a, b;
    zvsd_clt_t *clt = make_client({&a, &b});
    // probe ticks: only b answers
    for (int t = 0; t < ZVSD_SELECT_PROBE_TICKS; t++) {
        zvsd_clt_select_tick(clt);
        ASSERT_FALSE(a.recv().empty());
        auto p = b.recv();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(ZVSD_T_PROBE, head(p)->type);
        b.reply(ZVSD_T_PROBE_ACK, kUid, zv_hash32(head(p)->hash));
        client_read(clt, clt->server.fwd->entry[1].sock);
    }
    zvsd_clt_select_tick(clt);
    ASSERT_EQ(1, clt->server.fwd->selected) << "the silent POP samples as 100 % loss";
    zvsd_clt_keepalive_tick(clt, false);
    auto login = b.recv();
    ASSERT_FALSE(login.empty());
    b.reply(ZVSD_T_LOGIN, kUid, zv_hash32(head(login)->hash));
    client_read(clt);
    ASSERT_EQ(1, zvsd_session_login_state());
    // Removes a's leftover probes so that the next recv on a returns the login sent after the
    // switch.
    a.drain();

    // ZVSD_KEEP_MISS_MAX + 1 unanswered ticks degrade the session and move selected from 1 to 0,
    // and the login then goes to a.
    for (int i = 0; i <= ZVSD_KEEP_MISS_MAX; i++) zvsd_clt_keepalive_tick(clt, false);
    EXPECT_EQ(1, zvsd_session.degraded);
    EXPECT_EQ(0, clt->server.fwd->selected) << "switched to the other POP";
    auto m = a.recv();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(ZVSD_T_LOGIN, head(m)->type);
    a.reply(ZVSD_T_LOGIN, kUid, zv_hash32(head(m)->hash));
    client_read(clt);
    EXPECT_EQ(1, zvsd_session_login_state());
}

TEST_F(Session, SelectionPrefersTheFastestAnsweringPop) {
    FakePop a, b, c;
    zvsd_clt_t *clt = make_client({&a, &b, &c});
    for (int t = 0; t < ZVSD_SELECT_PROBE_TICKS; t++) {
        zvsd_clt_select_tick(clt);
        auto pa = a.recv(), pb = b.recv(), pc = c.recv();
        ASSERT_FALSE(pa.empty() || pb.empty() || pc.empty());
        // a never answers; c answers after 30 ms, b after 40 ms
        zv_clock_advance_ms(30);
        c.reply(ZVSD_T_PROBE_ACK, kUid, zv_hash32(head(pc)->hash));
        client_read(clt, clt->server.fwd->entry[2].sock);
        zv_clock_advance_ms(10);
        b.reply(ZVSD_T_PROBE_ACK, kUid, zv_hash32(head(pb)->hash));
        client_read(clt, clt->server.fwd->entry[1].sock);
    }
    // a probe answer on the wrong socket is refused
    b.reply(ZVSD_T_PROBE_ACK, kUid, 1);
    client_read(clt, clt->server.fwd->entry[1].sock);
    EXPECT_TRUE(has_text("forward handle echo ack: not find packet"));
    zvsd_clt_select_tick(clt);
    EXPECT_EQ(2, clt->server.fwd->selected);
    // flags must equal ZVSD_FWD_SELECTED exactly, with no reselect request left behind.
    EXPECT_EQ(ZVSD_FWD_SELECTED, clt->server.fwd->flags);
    EXPECT_GE(clt->main_sock, 0);
}

TEST_F(Session, PoorLinkRequestsANewSelectionWithoutLogout) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    // Every keepalive answered after 700 ms: thirty poor 9-second evaluations.
    for (int i = 0; i < 3 * ZVSD_POOR_MAX + 3 && !(clt->server.fwd->flags & ZVSD_FWD_RESELECT); i++) {
        zvsd_clt_keepalive_tick(clt, false);
        auto ka = pop.recv();
        ASSERT_FALSE(ka.empty());
        zv_clock_advance_ms(700);
        pop.reply(ZVSD_T_KEEP_ACK, kUid, zv_hash32(head(ka)->hash));
        client_read(clt);
    }
    EXPECT_TRUE(clt->server.fwd->flags & ZVSD_FWD_RESELECT);
    EXPECT_EQ(700u, zvsd_session.link.rtt);
    EXPECT_EQ(1, zvsd_session_login_state()) << "no logout for a poor link";
    EXPECT_EQ(0, count_events(ZVSD_EV_LOGOUT));
}

TEST_F(Session, LogoutIsSentTwiceOnlyWhenLoggedIn) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    // One logout event and two LOGOUT messages; the second call finds the session already ended
    // and sends nothing.
    zvsd_clt_logout(clt, 1);
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGOUT));
    for (int i = 0; i < 2; i++) {
        auto m = pop.recv();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(ZVSD_T_LOGOUT, head(m)->type);
        EXPECT_EQ(kUid, head(m)->uid);
    }
    zvsd_clt_logout(clt, 1);
    EXPECT_EQ(0, pop.drain()) << "nothing to log out a second time";
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGOUT));
}

TEST_F(Session, ServerLogoutAndForcedLogoff) {
    FakePop pop;
    zvsd_clt_t *clt = make_client({&pop});
    log_in(clt, pop);
    // A LOGOUT whose hash is not the seed hash is dropped and the session is kept; the LOGOFF with
    // the seed hash is accepted.
    pop.reply(ZVSD_T_LOGOUT, kUid, 0xdead);  // hash is not the seed hash: dropped
    client_read(clt);
    EXPECT_EQ(1, zvsd_session_login_state());

    pop.reply(ZVSD_T_LOGOFF, kUid, 0, 0, true);
    client_read(clt);
    EXPECT_EQ(0, zvsd_session_login_state());
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGOUT));
    ASSERT_EQ(1, count_events(ZVSD_EV_FORCED_OFF));
    for (auto &e : events())
        if (e.code == ZVSD_EV_FORCED_OFF) {
            EXPECT_EQ("LOGIN SERVER", e.text);
        }
    // A forced logoff stops the event loop and sends no logout message back to the POP.
    EXPECT_FALSE(zv_ev_running(&zvsd_core.ev)) << "the loop is told to stop";
    EXPECT_EQ(0, pop.drain()) << "no logout message after a forced logoff";
}

TEST_F(Session, ExpiryCountdown) {
    struct Case {
        const char *name;
        uint32_t remaining;
        int ticks_to_logout;
    };
    // Remaining 0 logs out on the first tick, 3 on the third; before that each tick leaves the
    // session logged in. The logout also disables SD-WAN and stops the loop.
    for (const Case &c : {Case{"already passed", 0, 1}, Case{"three seconds", 3, 3}}) {
        SCOPED_TRACE(c.name);
        FakePop pop;
        zvsd_clt_t *clt = make_client({&pop});
        log_in(clt, pop);
        zvsd_expiry.sdwan_set = 1;
        zvsd_expiry.sdwan_remaining = c.remaining;
        for (int i = 1; i < c.ticks_to_logout; i++) {
            zvsd_expiry_tick();
            EXPECT_EQ(1, zvsd_session_login_state()) << "tick " << i;
        }
        zvsd_expiry_tick();
        EXPECT_EQ(0, zvsd_session_login_state());
        EXPECT_EQ(0, clt->sdwan.enabled);
        auto m = pop.recv();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(ZVSD_T_LOGOUT, head(m)->type);
        EXPECT_FALSE(zv_ev_running(&zvsd_core.ev)) << "neither SD-WAN nor SaaS left";
        // TearDown and SetUp reset the fixture between cases; after the last case the framework
        // calls TearDown itself.
        TearDown();
        SetUp();
    }
}

TEST_F(Session, SwitchingTheLoginPath) {
    struct Case {
        const char *name;
        unsigned pops;
        uint8_t selected, failures;
        bool two_interfaces;  // interface set in mode 1 with two interfaces
        uint8_t want_selected, want_failures;
        bool want_reselect;
        uint8_t want_interface;
    };
    // Traced: with 3 POPs, selected 0 and failures 0 move to selected 1, failures 1; selected 2
    // with failures 1 wraps to 0 with failures 2. With 2 POPs and one failure on index 1, every
    // POP has failed: failures reset to 0 and selected stays 1, and only with a second interface
    // does the path move to wlan0 and request a new selection. A single POP with two interfaces
    // moves at once.
    const Case cases[] = {
        {"next POP", 3, 0, 0, false, 1, 1, false, 0},
        {"wraps to the first POP", 3, 2, 1, false, 0, 2, false, 0},
        {"every POP failed, no other interface", 2, 1, 1, false, 1, 0, false, 0},
        {"every POP failed: next interface and a new selection", 2, 1, 1, true, 1, 0, true, 1},
        {"one POP: next interface at once", 1, 0, 0, true, 0, 0, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakePop> pops(c.pops);
        std::vector<FakePop *> ptr;
        for (auto &p : pops) ptr.push_back(&p);
        zvsd_clt_t *clt = make_client(ptr);
        zvsd_fwd_table_t *t = clt->server.fwd;
        t->flags = ZVSD_FWD_SELECTED;
        t->selected = c.selected;
        t->failures = c.failures;
        if (c.two_interfaces) {
            // Two interfaces in mode 1, with every slot marked -1 for no socket.
            clt->qsock = static_cast<zvsd_qsock_t *>(calloc(1, sizeof(zvsd_qsock_t)));
            clt->qsock->mode = 1;
            clt->qsock->count = clt->qsock->inuse = 2;
            strcpy(clt->qsock->iface[0].name, "eth0");
            strcpy(clt->qsock->iface[1].name, "wlan0");
            for (auto &sl : clt->qsock->slot) sl.sock = -1;
        }
        zvsd_clt_switch_path(clt);
        EXPECT_EQ(c.want_selected, t->selected);
        EXPECT_EQ(c.want_failures, t->failures);
        EXPECT_EQ(c.want_reselect, (t->flags & ZVSD_FWD_RESELECT) != 0);
        if (c.two_interfaces) {
            EXPECT_EQ(c.want_interface, clt->qsock->current);
            EXPECT_EQ(c.want_reselect, has_text("qsock change login interface: wlan0"));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Session, NoSwitchWhileASelectionIsPending) {
    FakePop a, b;
    zvsd_clt_t *clt = make_client({&a, &b});
    // With a reselect pending, switch_path leaves selected at 0 and login is refused before any
    // main socket is opened.
    clt->server.fwd->flags = ZVSD_FWD_SELECTED | ZVSD_FWD_RESELECT;
    zvsd_clt_switch_path(clt);
    EXPECT_EQ(0, clt->server.fwd->selected);
    EXPECT_FALSE(zvsd_clt_login(clt)) << "no login while a new selection is requested";
    EXPECT_LT(clt->main_sock, 0);
}

TEST_F(Session, ProbeSocketsOfAReplacedTableAreClosed) {
    FakePop a, b;
    zvsd_clt_t *clt = make_client({&a, &b});
    zvsd_clt_select_tick(clt);
    ASSERT_GE(clt->server.fwd->entry[0].sock, 0);
    ASSERT_GE(clt->server.fwd->entry[1].sock, 0);
    // Counted after the first select tick has opened the two probe sockets.
    const int registered = zvsd_core.ev.registrations;
    // a configuration push swaps in a new table whose entries have no sockets yet
    zvsd_fwd_table_t *fresh = static_cast<zvsd_fwd_table_t *>(calloc(1, sizeof(zvsd_fwd_table_t)));
    *fresh = *clt->server.fwd;
    // The copy takes over the host pointers, so the old entries drop theirs before the old table
    // is freed.
    for (auto &e : clt->server.fwd->entry) e.host = nullptr;  // now owned by the new table
    for (auto &e : fresh->entry) e.sock = -1;
    zvsd_fwd_table_free(clt->server.fwd);
    clt->server.fwd = fresh;
    zvsd_clt_select_tick(clt);  // new probe sockets; the stale ones are closed first
    // An equal count after the second tick means the old table's two probe sockets were removed
    // from the loop as the two new ones were added.
    EXPECT_EQ(registered, zvsd_core.ev.registrations) << "no socket of the old table left in the loop";
    EXPECT_EQ(2, a.drain()) << "one probe from the old socket, one from the new";
    zvsd_session_close_probes(clt);
    // Closing the probes removes the two new registrations and marks both the table entries and
    // the session's probe_fd slots -1.
    EXPECT_EQ(registered - 2, zvsd_core.ev.registrations);
    EXPECT_EQ(-1, fresh->entry[0].sock);
    EXPECT_EQ(-1, zvsd_session.probe_fd[0]);
    EXPECT_EQ(-1, zvsd_session.probe_fd[1]);
}

}  // namespace
