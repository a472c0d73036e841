// Status reports. The masks and bodies are checked as values; the connection runs on the
// core's loop against a loopback listener standing in for the report server, which reads
// the stream back and opens every frame as the server would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_report.h"
#include "client/zv_sdwan_saas.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"

namespace {

constexpr uint32_t kUid = 1001;
constexpr uint32_t kSession = 0x11223344;

using Json = std::unique_ptr<cJSON, void (*)(cJSON *)>;
Json parse(const std::string &text) {
    return Json(cJSON_Parse(text.c_str()), cJSON_Delete);
}
Json own(cJSON *j) {
    return Json(j, cJSON_Delete);
}

// The "peer" array in user-id order (the peer table has no order of its own).
void sort_peers(cJSON *root) {
    cJSON *peers = cJSON_DetachItemFromObject(root, "peer");
    if (!peers) return;
    std::vector<cJSON *> items;
    while (cJSON *e = cJSON_DetachItemFromArray(peers, 0)) items.push_back(e);
    std::sort(items.begin(), items.end(), [](cJSON *a, cJSON *b) {
        return cJSON_GetObjectItem(a, "uid")->valuedouble < cJSON_GetObjectItem(b, "uid")->valuedouble;
    });
    for (cJSON *e : items) cJSON_AddItemToArray(peers, e);
    cJSON_AddItemToObject(root, "peer", peers);
}

void expect_json(const std::string &want, cJSON *got) {
    Json w = parse(want);
    ASSERT_TRUE(w) << want;
    char *text = cJSON_PrintUnformatted(got);
    EXPECT_TRUE(cJSON_Compare(w.get(), got, true)) << "want " << want << "\n got " << text;
    cJSON_free(text);
}

// A loopback TCP listener standing in for the report server.
struct Server {
    int lfd = -1;
    int cfd = -1;
    uint16_t port = 0;
    std::vector<uint8_t> in;  // bytes read so far

    Server() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        EXPECT_EQ(0, listen(lfd, 8));
        socklen_t len = sizeof sa;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Server() {
        if (cfd >= 0) close(cfd);
        if (lfd >= 0) close(lfd);
    }
    bool accept_one(int rcvbuf = 0) {
        if (cfd >= 0) return true;
        cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        if (cfd >= 0 && rcvbuf) setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        return cfd >= 0;
    }
    // Reads what is waiting (at most max bytes); false when the peer closed.
    bool pump(size_t max = SIZE_MAX) {
        if (cfd < 0) return true;
        uint8_t buf[65536];
        while (max > 0) {
            ssize_t n = recv(cfd, buf, std::min(sizeof buf, max), 0);
            if (n == 0) return false;
            if (n < 0) return true;
            in.insert(in.end(), buf, buf + n);
            max -= static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the accepted connection with a reset.
    void reset_conn() {
        linger l{1, 0};
        setsockopt(cfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(cfd);
        cfd = -1;
    }
};

// One frame opened as the report server opens it: (type, JSON text).
struct Frame {
    uint8_t type;
    std::string text;
};
// Takes the complete frames off the front of buf; a frame failing a check fails the test.
std::vector<Frame> take_frames(std::vector<uint8_t> *buf) {
    std::vector<Frame> out;
    size_t off = 0;
    while (buf->size() - off >= ZVSD_REPORT_HEAD_LEN) {
        const uint8_t *p = buf->data() + off;
        const uint32_t len = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
        EXPECT_GE(len, static_cast<uint32_t>(ZVSD_REPORT_HEAD_LEN));
        if (len < ZVSD_REPORT_HEAD_LEN || buf->size() - off < len) break;
        std::vector<uint8_t> m(p, p + len);
        EXPECT_EQ(ZVSD_FAM_REPORT, zvsd_msg_check_as(m.data(), len, ZVSD_FAM_REPORT));
        EXPECT_EQ(0, zvsd_open(m.data(), len, ZVSD_FAM_REPORT));
        EXPECT_TRUE(zvsd_msg_hash_ok(m.data(), ZVSD_FAM_REPORT, "report"));
        out.push_back({m[0], std::string(m.begin() + ZVSD_REPORT_HEAD_LEN, m.end())});
        off += len;
    }
    buf->erase(buf->begin(), buf->begin() + static_cast<long>(off));
    return out;
}

// Runs the core's loop, polling the phases in turn every 20 ms until the last one is done or
// the time is up. The loop is destroyed when it ends (as zv_ev_run does).
bool drive(std::vector<std::function<bool()>> phases, int timeout_ms = 5000) {
    zv_event_t &ev = zvsd_core.ev;
    ev.max_events = ZV_EV_DEFAULT_MAX_EVENTS;
    ev.timeout_ms = 0;
    if (!zv_ev_init(&ev)) return false;
    struct State {
        std::vector<std::function<bool()>> phases;
        size_t at = 0;
        std::chrono::steady_clock::time_point until;
    } st{std::move(phases), 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)};
    auto cb = [](int, void *user, int *, int) -> int {
        auto *s = static_cast<State *>(user);
        while (s->at < s->phases.size() && s->phases[s->at]()) s->at++;
        if (s->at == s->phases.size() || std::chrono::steady_clock::now() > s->until)
            zv_ev_stop(&zvsd_core.ev);
        return 0;
    };
    if (!zv_ev_add_timer(&ev, 20, 20, cb, &st)) return false;
    zv_ev_run(&ev);
    return st.at == st.phases.size();
}

bool is_connected() {
    return (zvsd_core.flags & ZVSD_F_REPORT_CONNECTED) != 0;
}

Json small_body(int i) {
    Json j = own(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "uid", kUid);
    cJSON_AddNumberToObject(j.get(), "n", i);
    return j;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_core.wire.center_session = kSession;
        zvsd_core.wire.key.type = ZVSD_KEY_TYPE;
        for (int i = 0; i < 16; i++) zvsd_core.wire.key.key[i] = static_cast<uint8_t>(0xa0 + i);
        clt_ = zvsd_clt_new();
        clt_->sdwan.userid = kUid;
        clt_->saas.userid = 7001;
        clt_->server.report_host = strdup("127.0.0.1");
        clt_->server.report_port = server_.port;
        zvsd_core.clt = clt_;
        zvsd_report_reset();
        zvsd_report.conflict_due = 0;
        zvsd_report.ticks = 0;
        *zvsd_clt_traffic() = zvsd_traffic_t{};
    }
    void TearDown() override {
        zvsd_report_reset();
        zvsd_session.logged_in = 0;
        zvsd_peers_free_all(clt_);
        zvsd_p2p_reset();
        zvsd_core.clt = nullptr;
        zvsd_clt_record_free(clt_);
        zv_ev_destroy(&zvsd_core.ev);
    }
    // A peer record in a given state: reachable or not, with n connected paths whose last
    // one has the given statistics, forced or not.
    zvsd_peer_t *peer(uint32_t uid, bool reachable, int npaths, bool forced, uint8_t state) {
        zvsd_peer_t *p = zvsd_peer_get(clt_, uid);
        if (reachable) p->flags |= ZVSD_PEER_REACHABLE;
        if (!p->link) p->link = zvsd_p2p_link_new(uid);
        zvsd_p2p_link_t *l = p->link;
        l->forced = forced ? 1 : 0;
        l->state = state;
        for (int i = 0; i < npaths; i++) {
            zvsd_p2p_path_t *pa =
                zvsd_p2p_path_get(100, htonl(0x0a000001 + uid), static_cast<uint16_t>(i + 1), true);
            pa->link = l;
            l->paths[l->nconn++] = pa;
        }
        return p;
    }

    Server server_;
    zvsd_clt_t *clt_ = nullptr;
};

// ---- masks -------------------------------------------------------------------------------------

TEST(ReportMask, PerTickAndState) {
    using M = unsigned;
    const M Z = ZVSD_REPORT_M_LINKS, T = ZVSD_REPORT_M_TRAFFIC, S = ZVSD_REPORT_M_SAAS,
            C = ZVSD_REPORT_M_CONFLICT;
    struct Case {
        uint64_t c;
        bool sdwan, saas, conflict, saving;
        M want;
    };
    const std::vector<Case> cases = {
        {1, false, false, false, false, 0},
        {2, false, false, false, false, 0},
        {1, true, false, false, false, Z},      // peer links every tick
        {2, true, false, false, false, Z | T},  // traffic every second tick
        {3, true, false, false, false, Z},
        {2, true, false, false, true, Z},  // saving mode: links only
        {3, true, false, false, true, Z},
        {1, false, true, false, false, 0},  // SaaS state on even ticks only
        {2, false, true, false, false, S},
        {2, false, true, false, true, S},   // saving mode is an SD-WAN setting
        {1, false, false, true, false, C},  // conflict alone
        {2, false, false, true, true, C},
        {4, true, true, true, false, Z | T | S | C},
        {5, true, true, true, false, Z | C},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("C=" + std::to_string(c.c) + " sdwan=" + std::to_string(c.sdwan) +
                     " saas=" + std::to_string(c.saas) + " conflict=" + std::to_string(c.conflict) +
                     " saving=" + std::to_string(c.saving));
        EXPECT_EQ(c.want, zvsd_report_mask(c.c, c.sdwan, c.saas, c.conflict, c.saving));
    }
}

// ---- bodies ------------------------------------------------------------------------------------

TEST_F(Report, PeerLinkBodyListsReachablePeersWithTheirState) {
    peer(2001, true, 0, false, ZVSD_LINK_IDLE);        // relayed
    peer(2002, true, 1, false, ZVSD_LINK_PHASE2);      // direct path up
    peer(2003, false, 1, false, ZVSD_LINK_CONNECTED);  // not reachable: absent
    peer(2004, true, 1, true, ZVSD_LINK_CONNECTED);    // forced and complete
    peer(2005, true, 0, true, ZVSD_LINK_PHASE1);       // forced, nothing up
    Json j = own(zvsd_report_links_json(clt_, 1700000003));
    expect_json(R"({"uid":1001,"ts":1700000000,"type":2,
                    "peer_link":{"2001":2,"2002":1,"2004":3,"2005":4}})",
                j.get());
}

TEST_F(Report, TrafficBodyReportsTotalsRatesAndQuality) {
    zvsd_traffic_t &t = *zvsd_clt_traffic();
    t = {50000, 30000, 1005, 507};
    zvsd_peer_t *relayed = peer(2001, true, 0, false, ZVSD_LINK_IDLE);
    relayed->traffic = {4000, 2000, 400, 200};
    relayed->fwd_stats.loss = 7;
    relayed->fwd_stats.rtt = 40;
    zvsd_peer_t *direct = peer(2002, true, 2, false, ZVSD_LINK_CONNECTED);
    direct->traffic = {900, 800, 90, 80};
    direct->fwd_stats.loss = 99;  // not used while a direct path is up
    direct->link->paths[0]->stats.loss = 50;
    direct->link->paths[1]->stats.loss = 3;  // the last path rotated
    direct->link->paths[1]->stats.rtt = 12;
    zvsd_peer_t *gone = peer(2003, false, 0, false, ZVSD_LINK_IDLE);
    gone->traffic = {10, 10, 10, 10};

    Json j = own(zvsd_report_traffic_json(clt_, 1700000009));
    sort_peers(j.get());
    expect_json(R"({"uid":1001,"ts":1700000000,"Total":[50000,30000,100,50],
        "Unknown":[0,0],"HTTP":[0,0],"Download":[0,0],"Transport":[0,0],"Video":[0,0],
        "Common":[0,0],"Game":[0,0],"Others":[0,0],"Test":[0,0],
        "peer":[{"uid":2001,"Total":[4000,2000,40,20],"loss_percent":7,"rtt_average":40},
                {"uid":2002,"Total":[900,800,9,8],"loss_percent":3,"rtt_average":12}]})",
                j.get());
    // the "since" counters start again; the totals stay
    EXPECT_EQ(0u, t.rx_since + t.tx_since);
    EXPECT_EQ(50000u, t.rx_total);
    EXPECT_EQ(0u, relayed->traffic.rx_since + relayed->traffic.tx_since + direct->traffic.rx_since +
                      gone->traffic.rx_since + gone->traffic.tx_since);
    Json again = own(zvsd_report_traffic_json(clt_, 1700000019));
    cJSON *total = cJSON_GetObjectItem(again.get(), "Total");
    EXPECT_EQ(0, cJSON_GetArrayItem(total, 2)->valueint);
    EXPECT_EQ(0, cJSON_GetArrayItem(total, 3)->valueint);
}

TEST_F(Report, SaasAndConflictBodies) {
    zvsd_traffic_t saas{7000, 6000, 250, 125};
    zvsd_link_stats_t st{};
    st.loss = 5;
    st.rtt = 33;
    Json i = own(zvsd_report_saas_json(7001, 1700000015, &saas, &st));
    expect_json(R"({"uid":7001,"ts":1700000010,"state":1,"Total":[7000,6000,25,12],
        "Unknown":[0,0],"HTTP":[0,0],"Download":[0,0],"Transport":[0,0],"Video":[0,0],
        "Common":[0,0],"Game":[0,0],"Others":[0,0],"Test":[0,0],"loss_percent":5,"rtt_average":33})",
                i.get());
    EXPECT_EQ(0u, saas.rx_since + saas.tx_since);
    Json c = own(zvsd_report_conflict_json(clt_, 1700000017));
    expect_json(R"({"uid":1001,"ts":1700000017,"conflict":[]})", c.get());
}

// ---- framing -----------------------------------------------------------------------------------

// Internet checksum over 16-bit little-endian words of the 48 header bytes, offset 6 left out.
uint16_t header_sum(const uint8_t *h) {
    uint32_t sum = 0;
    for (int i = 0; i < ZVSD_REPORT_HEAD_LEN; i += 2)
        if (i != 6) sum += static_cast<uint32_t>(h[i] | (h[i + 1] << 8));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

TEST_F(Report, FrameOnTheStreamByteForByte) {
    Json body = small_body(1);
    char *text = cJSON_PrintUnformatted(body.get());
    const std::string json = text;
    cJSON_free(text);
    ASSERT_TRUE(drive({
        [&] { return zvsd_report_connect(clt_) == 0; },
        [&] { return server_.accept_one() && is_connected(); },
        [&] { return zvsd_report_send('Z', body.get()); },
        [&] {
            server_.pump();
            return server_.in.size() >= ZVSD_REPORT_HEAD_LEN + json.size();
        },
    }));
    std::vector<uint8_t> &w = server_.in;
    ASSERT_EQ(ZVSD_REPORT_HEAD_LEN + json.size(), w.size());
    const uint32_t len = static_cast<uint32_t>(w.size());
    EXPECT_EQ('Z', w[0]);
    EXPECT_EQ(0, w[1]);
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)}),
              std::vector<uint8_t>(w.begin() + 2, w.begin() + 6));
    EXPECT_EQ(header_sum(w.data()), static_cast<uint16_t>((w[6] << 8) | w[7])) << "checksum, big-endian";
    // the seed is in clear; everything from offset 10 is enciphered with the report context
    const uint16_t seed = static_cast<uint16_t>((w[8] << 8) | w[9]);
    std::vector<uint8_t> plain = w;
    zv_tcipher_t ctx{};
    zv_tcipher_init(&ctx, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_REPORT], 16, 16);
    zv_tcipher_decrypt(&ctx, seed, plain.data() + 10, plain.size() - 10);
    const uint32_t hash = zv_hash32(seed);
    EXPECT_EQ(
        (std::vector<uint8_t>{uint8_t(hash >> 24), uint8_t(hash >> 16), uint8_t(hash >> 8), uint8_t(hash)}),
        std::vector<uint8_t>(plain.begin() + 10, plain.begin() + 14));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}),
              std::vector<uint8_t>(plain.begin() + 14, plain.begin() + 18));
    // device key record: type word in host (little-endian) order, then the key
    std::vector<uint8_t> key = {0x01, 0x00, 0x00, 0x02};
    for (int i = 0; i < 16; i++) key.push_back(static_cast<uint8_t>(0xa0 + i));
    EXPECT_EQ(key, std::vector<uint8_t>(plain.begin() + 18, plain.begin() + 38));
    EXPECT_EQ(std::vector<uint8_t>(10, 0), std::vector<uint8_t>(plain.begin() + 38, plain.begin() + 48));
    EXPECT_EQ(json, std::string(plain.begin() + 48, plain.end())) << "the text, no terminator";
}

// ---- connection and queue ----------------------------------------------------------------------

// Large reports against a reader that takes little at a time: the socket takes parts of
// messages, and every frame still arrives whole and in order.
TEST_F(Report, PartialSendsAreResumedInOrder) {
    constexpr int kMsgs = 40;
    const std::string filler(1 << 20, 'x');
    std::vector<Json> bodies;
    for (int i = 0; i < kMsgs; i++) {
        Json j = small_body(i);
        cJSON_AddStringToObject(j.get(), "pad", filler.c_str());
        bodies.push_back(std::move(j));
    }
    std::vector<Frame> got;
    bool saw_partial = false;
    ASSERT_TRUE(drive({
                          [&] { return zvsd_report_connect(clt_) == 0; },
                          [&] { return server_.accept_one(64 * 1024) && is_connected(); },
                          [&] {
                              for (auto &b : bodies) EXPECT_TRUE(zvsd_report_send('[', b.get()));
                              EXPECT_EQ(static_cast<uint32_t>(kMsgs), zvsd_report.count);
                              return true;
                          },
                          [&] {
                              if (zvsd_report.head && zvsd_report.head->sent > 0 &&
                                  zvsd_report.head->sent < zvsd_report.head->len)
                                  saw_partial = true;
                              server_.pump(4 << 20);
                              for (auto &f : take_frames(&server_.in)) got.push_back(f);
                              return got.size() == kMsgs;
                          },
                      },
                      60000));
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(0u, zvsd_report.count);
    EXPECT_EQ(nullptr, zvsd_report.head);
    for (int i = 0; i < kMsgs; i++) {
        Json j = parse(got[i].text);
        ASSERT_TRUE(j);
        EXPECT_EQ(i, cJSON_GetObjectItem(j.get(), "n")->valueint);
        EXPECT_EQ(filler, cJSON_GetObjectItem(j.get(), "pad")->valuestring);
    }
}

// A server that never reads: the queue stops at 100, further reports are lost and counted,
// and a tick after more than 9 lost ones reconnects with an empty queue.
TEST_F(Report, FullQueueLosesReportsAndForcesAReconnect) {
    Json body = small_body(0);
    int first_sock = -1;
    zvsd_report.conflict_due = 1;
    ASSERT_TRUE(drive({
        [&] { return zvsd_report_connect(clt_) == 0; },
        [&] { return server_.accept_one() && is_connected(); },
        [&] {
            first_sock = zvsd_report.sock;
            // Queued without the loop flushing in between: nothing leaves the queue yet.
            for (int i = 0; i < ZVSD_REPORT_QUEUE_MAX; i++) EXPECT_TRUE(zvsd_report_send('Z', body.get()));
            for (int i = 0; i < 9; i++) EXPECT_FALSE(zvsd_report_send('Z', body.get()));
            EXPECT_EQ(9u, zvsd_report.lost);
            // nine lost: the tick keeps the connection (its report is lost too)
            zvsd_report_tick();
            EXPECT_EQ(first_sock, zvsd_report.sock);
            EXPECT_EQ(10u, zvsd_report.lost);
            EXPECT_EQ(1, zvsd_report.conflict_due) << "a lost conflict report stays due";
            // ten lost: the next tick resets first and connects again
            zvsd_report_tick();
            EXPECT_EQ(0u, zvsd_report.lost);
            EXPECT_NE(-1, zvsd_report.sock);
            return true;
        },
    }));
}

// The server resets the connection: the next send fails, the queue is discarded, and the next
// tick connects again and delivers.
TEST_F(Report, ConnectionResetDropsTheQueueAndTheNextTickReconnects) {
    Json body = small_body(0);
    std::vector<Frame> got;
    ASSERT_TRUE(drive({
                          [&] { return zvsd_report_connect(clt_) == 0; },
                          [&] { return server_.accept_one() && is_connected(); },
                          [&] {
                              server_.reset_conn();
                              return true;
                          },
                          [&] {
                              // sends until the reset is noticed (the first may still be taken by the socket)
                              if (zvsd_report.sock >= 0) zvsd_report_send('Z', body.get());
                              return zvsd_report.sock < 0;
                          },
                          [&] {
                              EXPECT_FALSE(is_connected());
                              EXPECT_EQ(0u, zvsd_report.count);
                              EXPECT_EQ(nullptr, zvsd_report.head);
                              zvsd_report.conflict_due = 1;
                              zvsd_report_tick();  // connects; not reportable until established
                              return zvsd_report.sock >= 0;
                          },
                          [&] { return server_.accept_one() && is_connected(); },
                          [&] {
                              zvsd_report_tick();  // the conflict report goes out
                              return true;
                          },
                          [&] {
                              server_.pump();
                              for (auto &f : take_frames(&server_.in)) got.push_back(f);
                              return !got.empty();
                          },
                      },
                      10000));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(']', got[0].type);
    EXPECT_EQ(0, zvsd_report.conflict_due);
}

// Nothing listening: the connect fails and is reset; nothing is queued meanwhile.
TEST_F(Report, RefusedConnectResets) {
    close(server_.lfd);
    server_.lfd = -1;
    zvsd_session.logged_in = 1;
    ASSERT_TRUE(drive({
        [&] {
            zvsd_report_tick();
            return true;
        },
        [&] { return zvsd_report.sock < 0; },
    }));
    EXPECT_FALSE(is_connected());
    EXPECT_EQ(0u, zvsd_report.count);
}

// The tick sends what the mask says, in order, once the connection is up.
TEST_F(Report, TickSendsTheReportsOfTheMask) {
    struct Case {
        bool saving;
        bool saas_only;    // the SaaS session logged in, the SD-WAN session not
        std::string want;  // types sent by ticks 2, 3 and 4 (tick 1 only connects)
    };
    // C = 2: links, traffic (even C, not in saving mode), conflict; 3: links; 4: links, traffic.
    // The SaaS state goes first on even ticks.
    for (const Case &c : {Case{false, false, "Z[]ZZ["}, Case{true, false, "Z]ZZ"}, Case{false, true, "i]i"}}) {
        SCOPED_TRACE(c.saas_only ? "saas only" : c.saving ? "saving mode" : "normal");
        zvsd_report_reset();
        zvsd_report.ticks = 0;
        server_.in.clear();
        if (server_.cfd >= 0) close(server_.cfd);
        server_.cfd = -1;
        clt_->sdwan.saving_mode = c.saving ? 1 : 0;
        zvsd_session.logged_in = c.saas_only ? 0 : 1;
        zvsd_saas.logged_in = c.saas_only ? 1 : 0;
        zvsd_report.conflict_due = 1;
        peer(2001, true, 0, false, ZVSD_LINK_IDLE);
        std::string types;
        ASSERT_TRUE(drive({
                              [&] {
                                  zvsd_report_tick();  // C = 1: connects
                                  return zvsd_report.sock >= 0;
                              },
                              [&] { return server_.accept_one() && is_connected(); },
                              [&] {
                                  for (int i = 0; i < 3; i++) zvsd_report_tick();  // C = 2, 3, 4
                                  return true;
                              },
                              [&] {
                                  server_.pump();
                                  for (auto &f : take_frames(&server_.in)) types += static_cast<char>(f.type);
                                  return types.size() >= c.want.size();
                              },
                          },
                          5000));
        EXPECT_EQ(c.want, types);
        zvsd_saas.logged_in = 0;
    }
}

// The loop ends with the connection open and reports queued: the socket closes and the
// queue goes with the loop, and a reset afterwards touches nothing of the old loop.
TEST_F(Report, LoopEndClosesTheConnectionAndFreesTheQueue) {
    Json body = small_body(0);
    ASSERT_TRUE(drive({
        [&] {
            zvsd_report_tick_start();
            return zvsd_report.tick_node != nullptr;
        },
        [&] { return zvsd_report_connect(clt_) == 0; },
        [&] { return server_.accept_one() && is_connected(); },
        [&] {
            for (int i = 0; i < 3; i++) EXPECT_TRUE(zvsd_report_send('Z', body.get()));
            return zvsd_report.count == 3;
        },
    }));
    EXPECT_EQ(-1, zvsd_report.sock);
    EXPECT_EQ(nullptr, zvsd_report.node);
    EXPECT_EQ(nullptr, zvsd_report.tick_node);
    EXPECT_EQ(0u, zvsd_report.count);
    EXPECT_FALSE(is_connected());
    zvsd_report_reset();
    // the server sees the end of the stream
    bool eof = false;
    for (int i = 0; i < 100 && !eof; i++) {
        eof = !server_.pump();
        if (!eof) usleep(10000);
    }
    EXPECT_TRUE(eof);
}

}  // namespace
