// The receive path's trust boundary. Messages are sealed as a sender would seal them and
// handed to zvsd_recv_msg with the socket kind and sender they arrived with; a recording
// handler in every slot shows what got through, the drop counters what did not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_recv.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_msg.h"
#include "share/zv_sdwan_rtable.h"

namespace {

// kOwn matches userid in load_client's configuration. The descriptors are only numbers compared
// against main_sock and sockinfo and are never opened.
constexpr uint32_t kOwn = 2000;
constexpr uint32_t kPeer = 1500;  // has a link whose rendezvous server is kRdv
constexpr int kMain = 40, kProbe = 41, kPeerSock = 42, kSaasSock = 43, kCenterSock = 44;
// kCenter and kCenterPort are copied into zvsd_core in SetUp. The center-stranger origin uses the
// same socket and port from another address.
const uint32_t kCenter = inet_addr("10.1.0.1");
constexpr uint16_t kCenterPort = 8001;
const uint32_t kRdv = inet_addr("10.1.0.2");
const uint32_t kPathAddr = inet_addr("10.2.0.9");
constexpr uint16_t kPathPort = 40001;
const uint32_t kStranger = inet_addr("10.9.9.9");

std::vector<std::string> &logs() {
    static std::vector<std::string> l;
    return l;
}
// Keeps only texts of events with code 4, which is what count_logs searches.
void on_event(unsigned code, const char *text) {
    if (code == 4 && text) logs().push_back(text);
}
int count_logs(const std::string &part) {
    int n = 0;
    for (auto &l : logs())
        if (l.find(part) != std::string::npos) n++;
    return n;
}
// Route callbacks that do nothing and report 0, so accepted route messages change no routes.
int no_route(void *, const zv_route_t *) {
    return 0;
}

std::vector<unsigned> &handled() {
    static std::vector<unsigned> h;
    return h;
}
// Records the type byte of every message that reaches a handler, so deliver can tell whether the
// gate let it through.
int record(zvsd_clt_t *, uint8_t *msg, const zvsd_sockinfo_t *) {
    handled().push_back(msg[0]);
    return 0;
}
int g_alive = 0;
void alive(zvsd_clt_t *, const zvsd_sockinfo_t *) {
    g_alive++;
}

// Sums all drop reasons, so a test can check that exactly one drop was counted without knowing
// which reason applies.
uint64_t drops_total() {
    uint64_t n = 0;
    for (int r = 0; r < ZVSD_DROP_COUNT; r++) n += zvsd_recv_drop_count(static_cast<zvsd_recv_drop_t>(r));
    return n;
}

// A sealed message of `type` with an empty body, as its sender would put it on the wire.
std::vector<uint8_t> sealed(unsigned type, uint32_t src_uid = kPeer) {
    const zvsd_family_t fam = zvsd_family_recv(type);
    std::vector<uint8_t> m(ZVSD_PREFIX_LEN + 128, 0);
    uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
    switch (fam) {
    case ZVSD_FAM_FWD:
        zvsd_fwd_head_init(b, static_cast<uint8_t>(type), src_uid, kOwn, 0, 0);
        break;
    case ZVSD_FAM_P2P:
        zvsd_p2p_head_init(b, src_uid, kOwn);
        break;
    case ZVSD_FAM_CTR:
        zvsd_ctr_head_init(b);
        break;
    case ZVSD_FAM_SAAS_MSG:
        zvsd_saas_head_init(b, 9);
        break;
    case ZVSD_FAM_SAAS_FWD:
        zvsd_saas_fwd_head_init(b, 9, 1, 0, 0);
        break;
    default:
        zvsd_msg_head_init(b, 0, src_uid);
        break;
    }
    b[0] = static_cast<uint8_t>(type);
    int n = zvsd_seal(b, fam);
    EXPECT_GT(n, 0) << type;
    m.resize(ZVSD_PREFIX_LEN + static_cast<size_t>(n > 0 ? n : 0));
    return m;
}

// A client record of user 2000 (pretend 3) in group 7, made the running record.
zvsd_clt_t *load_client() {
    // pretend 3 sets this member's own disguise prefix, which OwnPrefix compares against.
    const std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 2000\naddress = 10.8.0.2/24\npretend = 3\n"
        "[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\n"
        "forward_ports_ext = 9\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\n"
        "report_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    // A failed load returns null, which SetUp turns into a failed assertion. Success makes the
    // record the running client that zvsd_clt_free releases.
    if (!zvsd_clt_config_load(buf.data(), clt)) return nullptr;
    zvsd_core.clt = clt;
    return clt;
}

// Where a datagram came from.
struct Origin {
    const char *name;
    zvsd_sockinfo_t si;
};
const std::vector<Origin> &origins() {
    // Only "session" arrives on the client's main socket with the server kind; "probe" has the
    // same kind on another socket. "rendezvous" uses the address written into kPeer's link, and
    // "path" the path registered in SetUp.
    static const std::vector<Origin> o = {
        {"session", {kMain, ZVSD_SOCK_SERVER, inet_addr("10.3.0.1"), 7000}},
        {"probe", {kProbe, ZVSD_SOCK_SERVER, inet_addr("10.3.0.2"), 7000}},
        {"center", {kCenterSock, ZVSD_SOCK_CENTER, kCenter, kCenterPort}},
        {"center-stranger", {kCenterSock, ZVSD_SOCK_CENTER, kStranger, kCenterPort}},
        {"rendezvous", {kPeerSock, ZVSD_SOCK_PEER, kRdv, 3000}},
        {"path", {kPeerSock, ZVSD_SOCK_PEER, kPathAddr, kPathPort}},
        {"stranger", {kPeerSock, ZVSD_SOCK_PEER, kStranger, 5555}},
        {"saas", {kSaasSock, ZVSD_SOCK_SAAS, inet_addr("10.4.0.1"), 9000}},
    };
    return o;
}

class Recv : public ::testing::Test {
protected:
    // Keys come first so sealed() works. The client must be loaded before kPeer's link is fetched
    // and given kRdv. Every type gets the recording handler so any message past the gate is seen.
    // The drop counters are reset last, so the setup's own work cannot show up in them.
    void SetUp() override {
        zvsd_msg_keys_setup();
        logs().clear();
        handled().clear();
        g_alive = 0;
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        zvsd_group_set_route_fns(no_route, no_route, nullptr);
        zvsd_session_reset();
        zvsd_p2p_reset();
        clt_ = load_client();
        ASSERT_NE(nullptr, clt_);
        clt_->main_sock = kMain;
        zvsd_core.center_addr = kCenter;
        zvsd_core.center_port = kCenterPort;
        zvsd_disguise_write(zvsd_core.sdwan_send_room, 3);
        zvsd_peer_t *p = zvsd_peer_get(clt_, kPeer);
        ASSERT_NE(nullptr, p);
        ASSERT_NE(nullptr, p->link);
        p->link->rdv_addr = kRdv;
        // true asks for the path to be created, so it becomes the one known path.
        ASSERT_NE(nullptr, zvsd_p2p_path_get(kPeerSock, kPathAddr, kPathPort, true));
        for (unsigned t = 0; t < ZVSD_T_LIMIT; t++) zvsd_msg_set_handler(t, record, "record");
        zvsd_msg_set_alive_hook(alive);
        zvsd_recv_gate_install();
        zvsd_recv_drops_reset();
    }
    // Undoes SetUp: gate and hooks first, so no later call passes through them, then the groups,
    // paths and client.
    void TearDown() override {
        zvsd_msg_set_gate(nullptr);
        zvsd_msg_set_alive_hook(nullptr);
        zvsd_msg_clear_handlers();
        zvsd_group_free_all();
        zvsd_p2p_reset();
        zvsd_group_set_route_fns(nullptr, nullptr, nullptr);
        clt_->main_sock = -1;
        zvsd_clt_free();
        zvsd_set_callback(nullptr);
        zvsd_core.center_addr = 0;
    }

    // Hands the datagram to the receive path as the socket read does; true when a handler ran.
    bool deliver(std::vector<uint8_t> m, const zvsd_sockinfo_t &si) {
        handled().clear();
        zvsd_recv_msg(m.data() + ZVSD_PREFIX_LEN, m.size() - ZVSD_PREFIX_LEN, clt_, &si);
        return !handled().empty();
    }

    zvsd_clt_t *clt_ = nullptr;
};

// Where each type a client receives may come from. Every other (type, origin) pair must be
// dropped and counted; types not listed are never taken from anywhere.
const std::map<unsigned, std::vector<std::string>> kAccepted = {
    {ZVSD_T_LOGIN, {"session"}},
    {ZVSD_T_LOGOUT, {"session"}},
    {ZVSD_T_KEEP_ACK, {"session"}},
    {ZVSD_T_ROUTE, {"session"}},
    {ZVSD_T_ROUTE_ACK, {"session"}},
    {ZVSD_T_GROUP_ACK, {"session"}},
    {ZVSD_T_NOTIFY, {"session"}},
    {ZVSD_T_LOGOFF, {"session"}},
    {ZVSD_T_PROBE_ACK, {"session", "probe"}},
    {ZVSD_T_DATA, {"session", "path"}},
    {ZVSD_T_FWD_CHECK, {"session"}},
    {ZVSD_T_FWD_CHECK_ACK, {"session"}},
    {ZVSD_T_P2P_CAND, {"rendezvous"}},
    {ZVSD_T_P2P_CONN, {"rendezvous", "path", "stranger"}},
    {ZVSD_T_P2P_KEEP, {"rendezvous", "path", "stranger"}},
    {ZVSD_T_P2P_KEEP_ACK, {"path"}},
    {ZVSD_T_CTR_REJECT, {"center"}},
    {ZVSD_T_CTR_BLOCK, {"center"}},
    {ZVSD_T_SAAS_LOGIN, {"saas"}},
    {ZVSD_T_SAAS_LOGOUT, {"saas"}},
    {ZVSD_T_SAAS_KEEP_ACK, {"saas"}},
    {ZVSD_T_SAAS_DATA, {"saas"}},
};

// Every type below ZVSD_T_LIMIT is tried from all eight origins. A pair must reach the handler
// exactly when kAccepted lists it; otherwise exactly one drop must be counted.
TEST_F(Recv, EveryTypeOnlyFromWhereItBelongs) {
    for (unsigned type = 0; type < ZVSD_T_LIMIT; type++) {
        auto it = kAccepted.find(type);
        for (const Origin &o : origins()) {
            const bool want = it != kAccepted.end() &&
                              std::find(it->second.begin(), it->second.end(), o.name) != it->second.end();
            const uint64_t before = drops_total();
            const bool got = deliver(sealed(type), o.si);
            EXPECT_EQ(want, got) << "type " << type << " from " << o.name;
            EXPECT_EQ(before + (want ? 0 : 1), drops_total()) << "type " << type << " from " << o.name;
        }
    }
}

TEST_F(Recv, DropReasonsAreCountedByName) {
    struct Case {
        unsigned type;
        const char *origin;
        zvsd_recv_drop_t reason;
    };
    // Each case names the one counter its drop must raise. That separates a wrong socket kind, a
    // non-session server, a wrong center address, an unknown path and a wrong rendezvous.
    const Case cases[] = {
        {ZVSD_T_KEEP, "session", ZVSD_DROP_TYPE},           // our own request coming back
        {ZVSD_T_CTR_REQUEST, "center", ZVSD_DROP_TYPE},
        {ZVSD_T_LOGOFF, "stranger", ZVSD_DROP_SOCKET},      // forced logoff to a peer socket
        {ZVSD_T_ROUTE, "path", ZVSD_DROP_SOCKET},           // even from a known path
        {ZVSD_T_CTR_BLOCK, "stranger", ZVSD_DROP_SOCKET},   // configuration push to a peer socket
        {ZVSD_T_LOGOFF, "probe", ZVSD_DROP_SESSION},        // another POP is not our session
        {ZVSD_T_CTR_BLOCK, "center-stranger", ZVSD_DROP_CENTER},
        {ZVSD_T_DATA, "stranger", ZVSD_DROP_PATH},
        {ZVSD_T_P2P_KEEP_ACK, "stranger", ZVSD_DROP_PATH},
        {ZVSD_T_P2P_CAND, "stranger", ZVSD_DROP_RENDEZVOUS},
        {ZVSD_T_P2P_CAND, "path", ZVSD_DROP_RENDEZVOUS},
    };
    for (const Case &c : cases) {
        const Origin *o = nullptr;
        // Finds the origin by name; the assertion catches a misspelt case.
        for (const Origin &x : origins())
            if (std::string(x.name) == c.origin) o = &x;
        ASSERT_NE(nullptr, o);
        const uint64_t before = zvsd_recv_drop_count(c.reason);
        EXPECT_FALSE(deliver(sealed(c.type), o->si)) << c.type << " from " << c.origin;
        EXPECT_EQ(before + 1, zvsd_recv_drop_count(c.reason))
            << c.type << " from " << c.origin << " as " << zvsd_recv_drop_name(c.reason);
    }
}

TEST_F(Recv, AnnouncementOnlyFromTheRendezvousOfThatPeersLink) {
    const zvsd_sockinfo_t rdv{kPeerSock, ZVSD_SOCK_PEER, kRdv, 3000};
    // The sender uid decides the check. kPeer's link has kRdv as its rendezvous, while user 4242
    // has no peer, so the same origin is refused.
    EXPECT_TRUE(deliver(sealed(ZVSD_T_P2P_CAND, kPeer), rdv));
    EXPECT_FALSE(deliver(sealed(ZVSD_T_P2P_CAND, 4242), rdv)) << "no link to that user";
}

TEST_F(Recv, RefusedMessagesDoNotCountAsServerLife) {
    const zvsd_sockinfo_t probe{kProbe, ZVSD_SOCK_SERVER, inet_addr("10.3.0.2"), 7000};
    // The refused LOGOFF from the probe must not reach the alive hook. The accepted KEEP_ACK from
    // the session reaches it once.
    deliver(sealed(ZVSD_T_LOGOFF), probe);
    EXPECT_EQ(0, g_alive) << "a refused message must not reset the keepalive miss counter";
    deliver(sealed(ZVSD_T_KEEP_ACK), origins()[0].si);
    EXPECT_EQ(1, g_alive);
}

TEST_F(Recv, DropLinesAreRateLimitedAndCarryTheCount) {
    const zvsd_sockinfo_t stranger{kPeerSock, ZVSD_SOCK_PEER, kStranger, 5555};
    auto m = sealed(ZVSD_T_LOGOFF);
    // All 500 drops are counted. Log lines are limited to one a second, so up to 2 are allowed
    // when the loop crosses a second boundary. The detailed line with type and sender appears only
    // once.
    for (int i = 0; i < 500; i++) deliver(m, stranger);
    EXPECT_EQ(500u, zvsd_recv_drop_count(ZVSD_DROP_SOCKET));
    const int lines = count_logs("recv_drop_socket");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << "at most one line a second";
    EXPECT_EQ(1, count_logs("type 12 on peer socket from 10.9.9.9:5555"));
}

// ---- answers behind the member's own prefix --------------------------------------------------

// The answers to route broadcasts, notifies and forward checks are built from received
// messages; they must carry this member's disguise prefix, not the one the server used.
class OwnPrefix : public ::testing::Test {
protected:
    // report is on here, and the client's own prefix (pretend 3) is written. rx_ is bound to a
    // loopback port and tx_ connected to it and used as the main socket, so every answer the
    // member sends lands on rx_.
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_set_report(1);
        zvsd_group_set_route_fns(no_route, no_route, nullptr);
        zvsd_session_reset();
        clt_ = load_client();
        ASSERT_NE(nullptr, clt_);
        zvsd_disguise_write(zvsd_core.sdwan_send_room, clt_->sdwan.pretend);
        rx_ = socket(AF_INET, SOCK_DGRAM, 0);
        tx_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(rx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        socklen_t sl = sizeof sa;
        getsockname(rx_, reinterpret_cast<sockaddr *>(&sa), &sl);
        ASSERT_EQ(0, connect(tx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        clt_->main_sock = tx_;
    }
    void TearDown() override {
        zvsd_group_free_all();
        zvsd_group_set_route_fns(nullptr, nullptr, nullptr);
        clt_->main_sock = -1;
        zvsd_clt_free();
        close(rx_);
        close(tx_);
    }
    // Prefix and type of the next datagram the member sent; type -1 when none came.
    std::pair<std::vector<uint8_t>, int> next(int wait_ms = 200) {
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return {{}, -1};
        std::vector<uint8_t> b(4096);
        ssize_t n = recv(rx_, b.data(), b.size(), 0);
        if (n <= ZVSD_PREFIX_LEN) return {{}, -1};
        return {std::vector<uint8_t>(b.begin(), b.begin() + ZVSD_PREFIX_LEN), b[ZVSD_PREFIX_LEN]};
    }
    // Delivers a message behind the server's prefix (pretend 1) through the receive path.
    void deliver(std::vector<uint8_t> m) {
        zvsd_disguise_write(m.data(), 1);
        const zvsd_family_t fam = zvsd_family_recv(m[ZVSD_PREFIX_LEN]);
        const int n = zvsd_seal(m.data() + ZVSD_PREFIX_LEN, fam);
        ASSERT_GT(n, 0);
        zvsd_sockinfo_t si{tx_, ZVSD_SOCK_SERVER, 0, 0};
        zvsd_recv_msg(m.data() + ZVSD_PREFIX_LEN, static_cast<size_t>(n), clt_, &si);
    }
    zvsd_clt_t *clt_ = nullptr;
    int rx_ = -1, tx_ = -1;
};

// htons/htonl plus memcpy write network order at any offset without an aligned store.
void put16(uint8_t *p, uint16_t v) {
    v = htons(v);
    memcpy(p, &v, 2);
}
void put32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}

TEST_F(OwnPrefix, AnswersBuiltFromReceivedMessages) {
    zvsd_group_set_handlers();
    zvsd_forward_start(clt_);
    // own is the prefix for pretend 3. The assertion checks that it differs from the server's
    // prefix, since equal prefixes would make the checks below prove nothing.
    const std::vector<uint8_t> own(zvsd_disguise_prefix(3), zvsd_disguise_prefix(3) + ZVSD_PREFIX_LEN);
    ASSERT_NE(0, memcmp(zvsd_disguise_prefix(1), own.data(), ZVSD_PREFIX_LEN));

    // route broadcast of one block with one entry -> route broadcast reply (7)
    std::vector<uint8_t> r(size_t(ZVSD_PREFIX_LEN) + size_t(ZVSD_RTM_OFF_BLOCK) + 5 + 32, 0);
    uint8_t *b = r.data() + ZVSD_PREFIX_LEN;
    zvsd_msg_head_init(b, 0, kOwn);
    b[0] = ZVSD_T_ROUTE;
    reinterpret_cast<zvsd_msg_head_t *>(b)->length = static_cast<uint16_t>(ZVSD_RTM_OFF_BLOCK + 5);
    put32(b + ZVSD_RTM_OFF_UID, 2002);
    put16(b + ZVSD_RTM_OFF_COUNT, 1);
    put16(b + ZVSD_RTM_OFF_NBLOCKS, 1);
    uint32_t net = inet_addr("10.8.0.3");
    memcpy(b + ZVSD_RTM_OFF_BLOCK, &net, 4);
    b[ZVSD_RTM_OFF_BLOCK + 4] = 32;
    deliver(r);
    auto ack = next();
    ASSERT_EQ(ZVSD_T_ROUTE_ACK, ack.second);
    EXPECT_EQ(own, ack.first) << "route broadcast reply";

    // forward check from that peer -> forward check reply ('2')
    std::vector<uint8_t> f(size_t(ZVSD_PREFIX_LEN) + size_t(ZVSD_FWD_HEAD_LEN) + 32, 0);
    // A forward check from user 2002 to this member; the answer must carry the member's prefix.
    zvsd_fwd_head_init(f.data() + ZVSD_PREFIX_LEN, ZVSD_T_FWD_CHECK, 2002, kOwn, 0, 0);
    deliver(f);
    auto rep = next();
    ASSERT_EQ(ZVSD_T_FWD_CHECK_ACK, rep.second);
    EXPECT_EQ(own, rep.first) << "forward check reply";

    // notify: the peer left -> notify acknowledgement (11)
    std::vector<uint8_t> n(ZVSD_PREFIX_LEN + 80, 0);
    uint8_t *nb = n.data() + ZVSD_PREFIX_LEN;
    zvsd_msg_head_init(nb, 0, kOwn);
    nb[0] = ZVSD_T_NOTIFY;
    reinterpret_cast<zvsd_msg_head_t *>(nb)->length = 70;
    // A notify that user 2002 logged out; its acknowledgement is checked for the same prefix.
    nb[ZVSD_NTY_OFF_TYPE] = ZVSD_NTY_LOGOUT;
    put32(nb + ZVSD_NTY_OFF_UID, 2002);
    deliver(n);
    auto nack = next();
    ASSERT_EQ(ZVSD_T_NOTIFY_ACK, nack.second);
    EXPECT_EQ(own, nack.first) << "notify acknowledgement";
}

// ---- peer table bound --------------------------------------------------------------------------

TEST_F(OwnPrefix, PeerTableStopsAtItsBoundAndSaysSo) {
    zvsd_group_set_handlers();
    logs().clear();
    zvsd_set_report(1);
    zvsd_set_callback(on_event);
    // A bound of 3 means users 5000 to 5002 get peers. From 5003 on, the broadcast is refused and
    // not acknowledged, so the wait for those is cut to 10 ms.
    zvsd_peers_set_max(3);
    for (uint32_t uid = 5000; uid < 5010; uid++) {
        std::vector<uint8_t> r(size_t(ZVSD_PREFIX_LEN) + size_t(ZVSD_RTM_OFF_BLOCK) + 5 + 32, 0);
        uint8_t *b = r.data() + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(b, 0, kOwn);
        b[0] = ZVSD_T_ROUTE;
        reinterpret_cast<zvsd_msg_head_t *>(b)->length = static_cast<uint16_t>(ZVSD_RTM_OFF_BLOCK + 5);
        put32(b + ZVSD_RTM_OFF_UID, uid);
        put16(b + ZVSD_RTM_OFF_COUNT, 1);
        put16(b + ZVSD_RTM_OFF_NBLOCKS, 1);
        // Each user announces its own /32, e.g. 5000 gives 0x0a091388, that is 10.9.19.136.
        uint32_t net = htonl(0x0a090000u + uid);
        memcpy(b + ZVSD_RTM_OFF_BLOCK, &net, 4);
        b[ZVSD_RTM_OFF_BLOCK + 4] = 32;
        deliver(r);
        auto ack = next(uid < 5003 ? 200 : 10);
        EXPECT_EQ(uid < 5003 ? int(ZVSD_T_ROUTE_ACK) : -1, ack.second) << "a refused block is not acknowledged";
    }
    EXPECT_EQ(3u, zvsd_peer_count());
    EXPECT_EQ(nullptr, zvsd_peer_find(5003));
    EXPECT_EQ(1, count_logs("peer table full (3 peers)"));
    // Setting 0 restores the default bound, so later tests see the usual table size.
    zvsd_peers_set_max(0);
    EXPECT_EQ(uint32_t(ZVSD_PEERS_MAX_DEFAULT), zvsd_peers_max());
    zvsd_set_callback(nullptr);
}

// ---- own route cache -------------------------------------------------------------------------

TEST_F(OwnPrefix, ChangedOwnRouteCacheIsAnnouncedAfterAnApply) {
    // Right after the registration restarts, the own route cache exists but no block is pending.
    zvsd_group_reg_restart(clt_);
    const zvsd_rtable_t *before = zvsd_group_own_cache();
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(0u, before->mask) << "no block is pending before the group registration completes";
    // the same record again: the cache object stays, nothing to announce
    zvsd_rtable_own_rebuild(clt_);
    EXPECT_EQ(before, zvsd_group_own_cache());
    EXPECT_EQ(0u, zvsd_group_own_cache()->mask);
    // an extended subnet appears while the groups are registered: announced with the next tick
    zvsd_group_reg()->mask = 0;
    zv_subnet_append(&clt_->subnet_extend, zv_subnet_new(inet_addr("192.168.7.0"), 24));
    zvsd_rtable_own_rebuild(clt_);
    const zvsd_rtable_t *after = zvsd_group_own_cache();
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(2u, after->count);
    EXPECT_EQ(1u, after->mask) << "the changed cache's block is pending";
    zvsd_group_reg_send(clt_);
    auto m = next();
    EXPECT_EQ(ZVSD_T_ROUTE, m.second) << "the block goes out";
}

}  // namespace
