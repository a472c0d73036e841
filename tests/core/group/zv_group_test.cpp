// Groups and route exchange driven message by message: messages are built as the server
// sends them, handed to the handlers, and the answers are read back from a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_msg.h"

namespace {

// The local user id; it matches `userid = 1001` in the configuration loaded by `SetUp` and goes
// into the head of every message the tests build.
constexpr uint32_t kUid = 1001;

// A function-local static, so every test shares one buffer; `SetUp` clears it, and some tests
// clear it again before each case.
std::vector<std::string> &logs() {
    static std::vector<std::string> l;
    return l;
}
// Stores each event as "code text", with a null text stored as an empty string, so `logged` can
// match on the code or the message.
void on_event(unsigned code, const char *text) {
    logs().push_back(std::to_string(code) + " " + (text ? text : ""));
}
// Matches a substring of any recorded line, so a check passes on part of a longer log line.
bool logged(const std::string &part) {
    for (auto &l : logs())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Holds the routes the group code installs through `route_add`; tests read it to see which
// prefixes reached the system table.
std::vector<zv_route_t> &sys_routes() {
    static std::vector<zv_route_t> r;
    return r;
}
int route_add(void *, const zv_route_t *r) {
    sys_routes().push_back(*r);
    return 0;
}
// Removes only the first route with the same destination and prefix, and a missing route is
// ignored. Both hooks always return 0.
int route_del(void *, const zv_route_t *r) {
    auto &v = sys_routes();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].dst == r->dst && v[i].prefix == r->prefix) {
            v.erase(v.begin() + static_cast<long>(i));
            break;
        }
    return 0;
}

// Returns the address in network byte order, the order in which `dst`, the address set and the
// message entries are compared.
uint32_t ip(const char *s) {
    return inet_addr(s);
}

// Writes big-endian values through `memcpy`, because the message offsets need not be aligned;
// `r16` reads them back in host order.
void w16(uint8_t *p, uint16_t v) {
    v = htons(v);
    memcpy(p, &v, 2);
}
void w32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}
uint16_t r16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return ntohs(v);
}

// A route broadcast as the server sends it (header in host order, as handlers see it).
struct Bcast {
    uint32_t uid = 2002, guid = 77;
    uint16_t pop = 3;
    uint8_t md5[16] = {1, 2, 3};
    uint16_t count = 2, nblocks = 1, index = 0;
    std::vector<std::pair<const char *, uint8_t>> entries = {{"10.8.0.3", 32}, {"192.168.50.0", 24}};
    int block_len = -1;  // -1: 5 bytes per entry

    // Leaves 64 zero bytes after the block. The header length is the block offset plus `blen`, and
    // the handler derives the block length from it. With the defaults, two entries give `blen` 10,
    // count 2 and one block.
    std::vector<uint8_t> build() const {
        size_t blen = block_len >= 0 ? size_t(block_len) : entries.size() * 5;
        std::vector<uint8_t> m(size_t(ZVSD_PREFIX_LEN) + size_t(ZVSD_RTM_OFF_BLOCK) + blen + 64, 0);
        uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(b, 0, kUid);
        auto *h = reinterpret_cast<zvsd_msg_head_t *>(b);
        h->type = ZVSD_T_ROUTE;
        h->req_id = 0x4242;
        h->length = static_cast<uint16_t>(ZVSD_RTM_OFF_BLOCK + blen);
        w16(b + ZVSD_RTM_OFF_POP, pop);
        w32(b + ZVSD_RTM_OFF_GUID, guid);
        w32(b + ZVSD_RTM_OFF_UID, uid);
        memcpy(b + ZVSD_RTM_OFF_MD5, md5, 16);
        // Copied raw, without a byte-order swap, unlike the fields around it.
        uint32_t tag = 0x07000000;  // not a desktop client
        memcpy(b + ZVSD_RTM_OFF_TAG, &tag, 4);
        w16(b + ZVSD_RTM_OFF_COUNT, count);
        w16(b + ZVSD_RTM_OFF_NBLOCKS, nblocks);
        w16(b + ZVSD_RTM_OFF_INDEX, index);
        // Writes entries only while a whole 5-byte entry still fits. With `block_len` 7 and two
        // entries, only the first is written; with 1000 and one entry, the remaining bytes stay
        // zero.
        for (size_t i = 0; i < entries.size() && i * 5 + 5 <= blen; i++) {
            uint32_t net = ip(entries[i].first);
            memcpy(b + ZVSD_RTM_OFF_BLOCK + i * 5, &net, 4);
            b[ZVSD_RTM_OFF_BLOCK + i * 5 + 4] = entries[i].second;
        }
        return m;
    }
};

class Group : public ::testing::Test {
protected:
    void SetUp() override {
        // Message keys are set up before any message is built or opened.
        zvsd_msg_keys_setup();
        logs().clear();
        sys_routes().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        zvsd_group_set_route_fns(route_add, route_del, nullptr);
        // Resets the global session, so `keep_ticks` and related state start fresh for each test.
        zvsd_session_reset();
        std::string text =
            "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\n"
            "[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\n"
            "p2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
        // The loader is given a mutable, NUL-terminated copy of the text.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt_ = zvsd_clt_new();
        ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt_));
        // The handlers reach the client through the global core as well as through their argument,
        // so it must point at this client.
        zvsd_core.clt = clt_;
        // answers go from tx_ to rx_
        rx_ = socket(AF_INET, SOCK_DGRAM, 0);
        tx_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(rx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        socklen_t sl = sizeof sa;
        getsockname(rx_, reinterpret_cast<sockaddr *>(&sa), &sl);
        ASSERT_EQ(0, connect(tx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        // Handlers answer on `tx_` as if it were the server socket.
        si_ = {tx_, ZVSD_SOCK_SERVER, 0, 0};
    }
    void TearDown() override {
        // Groups are freed while the route hooks are still set, so any route removal made while
        // freeing still reaches `route_del`.
        zvsd_group_free_all();
        zvsd_group_set_route_fns(nullptr, nullptr, nullptr);
        zvsd_clt_free();
        zvsd_set_callback(nullptr);
        close(rx_);
        close(tx_);
    }

    // The next answer the handlers sent, opened; empty when none came.
    std::vector<uint8_t> answer() {
        // Waits up to 200 ms. A timeout, or a datagram no longer than the prefix, counts as no
        // answer.
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) return {};
        std::vector<uint8_t> b(4096);
        ssize_t n = recv(rx_, b.data(), b.size(), 0);
        if (n <= ZVSD_PREFIX_LEN) return {};
        // Strips the prefix and trims to the bytes received, then checks the family and opens the
        // message in place. Any failure yields an empty vector, so tests use `empty()` to mean
        // "nothing was sent".
        b.erase(b.begin(), b.begin() + ZVSD_PREFIX_LEN);
        b.resize(size_t(n) - ZVSD_PREFIX_LEN);
        zvsd_family_t fam = zvsd_msg_check(b.data(), b.size(), false);
        EXPECT_EQ(ZVSD_FAM_MSG, fam);
        if (fam != ZVSD_FAM_MSG || zvsd_open(b.data(), b.size(), fam) != 0) return {};
        return b;
    }

    int deliver(std::vector<uint8_t> &m, zvsd_msg_handler_t fn) {
        // Skips the prefix and passes the fixture's client and socket info; the handler's return
        // value is passed back unchanged.
        return fn(clt_, m.data() + ZVSD_PREFIX_LEN, &si_);
    }

    zvsd_clt_t *clt_ = nullptr;
    int rx_ = -1, tx_ = -1;
    zvsd_sockinfo_t si_{};
};

// ---- registration blocks -------------------------------------------------------------------

TEST(GroupBlocks, CountsAndLengths) {
    struct Case {
        uint32_t groups;
        uint16_t nblocks;
        std::vector<uint32_t> lens;  // message length of each block
    };
    // As the cases show, a block holds up to 256 ids of 4 bytes after an 80-byte header. For 257
    // groups, block 0 is 80+1024 bytes and block 1 is 80+4.
    const std::vector<Case> cases = {
        {1, 1, {80 + 4}},
        {255, 1, {80 + 1020}},
        {256, 1, {80 + 1024}},
        {257, 2, {80 + 1024, 80 + 4}},
        {512, 2, {80 + 1024, 80 + 1024}},
        {513, 3, {80 + 1024, 80 + 1024, 80 + 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.groups);
        std::vector<uint32_t> ids(c.groups);
        for (uint32_t i = 0; i < c.groups; i++) ids[i] = 100 + i;
        zvsd_group_reg_t reg{};
        zvsd_group_reg_fill(&reg, ids.data(), c.groups);
        EXPECT_EQ(c.nblocks, reg.nblocks);
        // One mask bit per block: three blocks give 0b111.
        EXPECT_EQ((1ull << c.nblocks) - 1, reg.mask);
        std::vector<uint8_t> buf(2048);
        for (uint32_t b = 0; b < c.lens.size(); b++) {
            ASSERT_EQ(c.lens[b], zvsd_group_block_msg(buf.data(), &reg, kUid, b));
            EXPECT_EQ(ZVSD_T_GROUP, buf[0]);
            EXPECT_EQ(b, r16(buf.data() + ZVSD_GRP_OFF_INDEX));
            EXPECT_EQ(c.groups, r16(buf.data() + ZVSD_GRP_OFF_COUNT));
            uint32_t first;
            memcpy(&first, buf.data() + ZVSD_GRP_OFF_IDS, 4);
            // Block `b` starts at the id with index 256*`b`, so with ids from 100 the first id of
            // block 2 is 612.
            EXPECT_EQ(100 + b * 256, ntohl(first));
        }
        // Asking for the block one past the last returns length 0.
        EXPECT_EQ(0u, zvsd_group_block_msg(buf.data(), &reg, kUid, static_cast<uint32_t>(c.lens.size())));
        zvsd_group_reg_clear(&reg);
    }
}

TEST(GroupBlocks, RouteBlockLengths) {
    // 201 entries: a full block of 1000 bytes and one of 5
    struct Case {
        uint32_t count, idx, len;
    };
    // Entries are 5 bytes and, as the cases show, 200 fill a block of 1000 bytes. An index past
    // the last block, or a count of 0, gives 0.
    const std::vector<Case> cases = {{1, 0, 5},   {200, 0, 1000}, {200, 1, 0}, {201, 0, 1000},
                                     {201, 1, 5}, {400, 1, 1000}, {0, 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.len, zvsd_block_len(c.count, ZVSD_RT_BLOCK_ENTRIES, ZVSD_RT_ENTRY_SIZE, c.idx))
            << c.count << "/" << c.idx;
}

TEST_F(Group, RegistrationChangesOnlyWithTheGroupList) {
    // The first build reports a change, a rebuild from the same group list reports none, and a
    // changed group id counts as a change again.
    EXPECT_TRUE(zvsd_group_reg_build(clt_));
    EXPECT_FALSE(zvsd_group_reg_build(clt_));
    clt_->groups->groupid = 8;
    EXPECT_TRUE(zvsd_group_reg_build(clt_));
    EXPECT_EQ(1, zvsd_group_reg()->count);
}

TEST_F(Group, AcknowledgementsClearBlocksThenRoutesGoOut) {
    // A single group fits one block, so the restart leaves only bit 0 pending.
    zvsd_group_reg_restart(clt_);
    const zvsd_group_reg_t *reg = zvsd_group_reg();
    ASSERT_EQ(1u, reg->mask);
    ASSERT_NE(nullptr, zvsd_group_own_cache());
    EXPECT_EQ(0u, zvsd_group_own_cache()->mask);  // routes wait for the groups

    struct AckCase {
        const char *name;
        uint16_t length;
        bool same_md5;
        uint16_t index;
        const char *log;  // expected line, or null
        uint64_t mask_after;
    };
    // The cases run in order on the same registration: a length under 80 is refused, a foreign md5
    // is dropped without a log, index 64 lies outside a 64-bit mask, and only the last case clears
    // bit 0.
    const std::vector<AckCase> cases = {
        {"short", 79, true, 0, "check length invalid", 1},
        {"other md5 ignored", 80, false, 0, nullptr, 1},
        {"index 64", 80, true, 64, "invalid nbit 64", 1},
        {"valid", 80, true, 0, "INFO register group 7 success", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs().clear();
        std::vector<uint8_t> m(ZVSD_PREFIX_LEN + 128, 0);
        uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(b, 0, kUid);
        b[0] = ZVSD_T_GROUP_ACK;
        reinterpret_cast<zvsd_msg_head_t *>(b)->length = c.length;
        memcpy(b + ZVSD_GRP_OFF_MD5, reg->md5, 16);
        if (!c.same_md5) b[ZVSD_GRP_OFF_MD5] ^= 0xff;
        w16(b + ZVSD_GRP_OFF_INDEX, c.index);
        deliver(m, zvsd_handle_group_ack);
        EXPECT_EQ(c.mask_after, reg->mask);
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
    // Once every group block is acknowledged, the own route cache gets its pending bit.
    EXPECT_EQ(1u, zvsd_group_own_cache()->mask);  // the own cache is now pending
}

// ---- route broadcasts --------------------------------------------------------------------

TEST_F(Group, MalformedBroadcastsAreRefused) {
    struct Case {
        const char *name;
        Bcast b;
        const char *log;
    };
    std::vector<Case> cases;
    {
        Bcast b;
        b.block_len = 1005;
        cases.push_back({"1005 bytes", b, "invalid block_len = 1005"});
    }
    {
        Bcast b;
        b.block_len = 0;
        cases.push_back({"empty", b, "invalid block_len = 0"});
    }
    {
        Bcast b;
        b.block_len = 7;
        cases.push_back({"not whole entries", b, "invalid block_len = 7"});
    }
    {
        Bcast b;
        // Two 5-byte entries give a 10-byte block, while a count of 3 in one block needs 15, so
        // the length check fails.
        b.count = 3;  // the last block should hold 15 bytes
        cases.push_back({"length against count", b, "check calc_block_len faliure"});
    }
    {
        Bcast b;
        // 13000 entries need 65 blocks of 200, and index 64 does not fit a 64-bit mask.
        b.count = 13000;
        b.nblocks = 65;
        b.index = 64;
        b.block_len = 1000;
        cases.push_back({"index 64", b, "invalid nbit 64"});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs().clear();
        auto m = c.b.build();
        // Each refused block returns -1, logs its reason and is not answered; after all cases no
        // peer exists.
        EXPECT_EQ(-1, deliver(m, zvsd_handle_route_bcast));
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_TRUE(answer().empty()) << "a refused block is not answered";
    }
    EXPECT_EQ(0u, zvsd_peer_count());
}

TEST_F(Group, CompleteBroadcastInstallsRoutesAndAnswers) {
    Bcast b;
    auto m = b.build();
    ASSERT_EQ(0, deliver(m, zvsd_handle_route_bcast));
    auto a = answer();
    ASSERT_FALSE(a.empty());
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(a.data());
    // The acknowledgement carries only the header, with no entries. It echoes the broadcast's
    // `req_id` 0x4242 as `ack_id`, along with its md5.
    EXPECT_EQ(ZVSD_T_ROUTE_ACK, h->type);
    EXPECT_EQ(ZVSD_RTM_OFF_BLOCK, h->length);
    EXPECT_EQ(0x4242, h->ack_id);
    EXPECT_EQ(0, memcmp(a.data() + ZVSD_RTM_OFF_MD5, b.md5, 16));

    zvsd_peer_t *p = zvsd_peer_find(2002);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_EQ(77u, p->guid);
    EXPECT_EQ(3u, p->pop);
    EXPECT_TRUE(logged("completion route cache, pop_idx(3) guid = 77:2002"));
    // inside the own network: address set only; outside: also a system route
    zv_ipset_entry_t *e = zv_ipset_find(zvsd_route_set(), ip("10.8.0.3"));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(p, e->value);
    ASSERT_EQ(1u, sys_routes().size());
    EXPECT_EQ(ip("192.168.50.0"), sys_routes()[0].dst);
    zvsd_addr_entry_t *ae = zvsd_addr_resolve(ip("192.168.50.9"));
    ASSERT_NE(nullptr, ae);
    EXPECT_EQ(p, ae->peer);
    EXPECT_EQ(nullptr, zvsd_addr_resolve(ip("172.16.0.1")));

    // the same cache again (another POP): only the POP index changes
    b.pop = 5;
    m = b.build();
    ASSERT_EQ(0, deliver(m, zvsd_handle_route_bcast));
    EXPECT_FALSE(answer().empty());
    EXPECT_EQ(5u, p->pop);
    EXPECT_EQ(1u, sys_routes().size());
    EXPECT_EQ(1u, zvsd_addr_count());

    // notify: the peer leaves with its routes
    std::vector<uint8_t> n(ZVSD_PREFIX_LEN + 80, 0);
    uint8_t *nb = n.data() + ZVSD_PREFIX_LEN;
    zvsd_msg_head_init(nb, 0, kUid);
    nb[0] = ZVSD_T_NOTIFY;
    // A logout notify for POP 5 and uid 2002. It is answered, and it removes the peer together
    // with its system route, address-set entries and address-cache entries.
    reinterpret_cast<zvsd_msg_head_t *>(nb)->length = 70;
    nb[ZVSD_NTY_OFF_TYPE] = ZVSD_NTY_LOGOUT;
    w16(nb + ZVSD_NTY_OFF_POP, 5);
    w32(nb + ZVSD_NTY_OFF_UID, 2002);
    ASSERT_EQ(0, deliver(n, zvsd_handle_notify));
    auto na = answer();
    ASSERT_FALSE(na.empty());
    EXPECT_EQ(ZVSD_T_NOTIFY_ACK, na[0]);
    EXPECT_EQ(nullptr, zvsd_peer_find(2002));
    EXPECT_TRUE(sys_routes().empty());
    EXPECT_EQ(0u, zvsd_addr_count());
    EXPECT_EQ(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.3")));
    EXPECT_TRUE(logged("Notify: rerouter logout, pop_idx = 5 userid = 2002"));
}

TEST_F(Group, BlocksCompleteInAnyOrderAndOnlyOnce) {
    // 201 entries: block 1 (5 bytes) first, then block 0
    Bcast b;
    // 201 entries make two blocks. Block 1 holds the last entry (5 bytes) and is sent first, which
    // creates the peer, but it stays unreachable and nothing is installed.
    b.count = 201;
    b.nblocks = 2;
    b.entries.clear();
    b.index = 1;
    b.block_len = 5;
    b.entries = {{"10.8.0.9", 32}};
    auto m = b.build();
    ASSERT_EQ(0, deliver(m, zvsd_handle_route_bcast));
    zvsd_peer_t *p = zvsd_peer_find(2002);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_EQ(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.9")));
    b.index = 0;
    // Block 0 claims 1000 bytes but holds one real entry; the rest is zero. Completing it installs
    // the entries of both blocks.
    b.block_len = 1000;
    b.entries = {{"10.8.0.3", 32}};
    m = b.build();
    ASSERT_EQ(0, deliver(m, zvsd_handle_route_bcast));
    EXPECT_TRUE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_NE(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.9")));
    EXPECT_NE(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.3")));
}

TEST_F(Group, UserAclRefusesThePeer) {
    // A separate client with a user ACL (`aclmode` 0, user 3003). As the test shows, peer 2002 is
    // not allowed in.
    std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\n"
        "[sdwan_group]\ngroupid = 7\n[sdwan_acluser]\nenabled = 1\naclmode = 0\nuserid = 3003\n"
        "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\n"
        "p2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *c = zvsd_clt_new();
    ASSERT_TRUE(zvsd_clt_config_load(buf.data(), c));
    ASSERT_TRUE(c->acl_user && c->acl_user->enabled);
    Bcast b;
    auto m = b.build();
    // Called directly with `c`, not through `deliver`. The handler still returns 0 and creates the
    // peer, but marks it unreachable and installs nothing.
    ASSERT_EQ(0, zvsd_handle_route_bcast(c, m.data() + ZVSD_PREFIX_LEN, &si_));
    zvsd_peer_t *p = zvsd_peer_find(2002);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_TRUE(logged("not allow connected uid = 2002"));
    EXPECT_EQ(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.3")));
    EXPECT_TRUE(sys_routes().empty());

    // the list is switched off: re-evaluation installs the routes it held back
    c->acl_user->enabled = 0;
    zvsd_peers_reevaluate(c);
    EXPECT_TRUE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_NE(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.3")));
    EXPECT_EQ(1u, sys_routes().size());
    EXPECT_NE(nullptr, zvsd_addr_resolve(ip("192.168.50.7")));

    // and on again: routes and address-cache entries go
    logs().clear();
    c->acl_user->enabled = 1;
    zvsd_peers_reevaluate(c);
    EXPECT_FALSE(p->flags & ZVSD_PEER_REACHABLE);
    EXPECT_TRUE(logged("not allow connected uid = 2002"));
    EXPECT_EQ(nullptr, zv_ipset_find(zvsd_route_set(), ip("10.8.0.3")));
    EXPECT_TRUE(sys_routes().empty());
    EXPECT_EQ(0u, zvsd_addr_count());
    EXPECT_EQ(nullptr, zvsd_addr_resolve(ip("192.168.50.7")));
    // `c` is not the fixture's client, so this test frees its peers and record itself.
    zvsd_peers_free_all(c);
    zvsd_clt_record_free(c);
}

// ---- address cache --------------------------------------------------------------------------

TEST_F(Group, SweepDropsEntriesIdleForADay) {
    Bcast b;
    auto m = b.build();
    ASSERT_EQ(0, deliver(m, zvsd_handle_route_bcast));
    // `keep_ticks` acts as the clock: as the existing comments show, a resolve stamps an entry
    // with `keep_ticks` + 1.
    zvsd_session.keep_ticks = 10;
    ASSERT_NE(nullptr, zvsd_addr_resolve(ip("192.168.50.1")));  // stamp 11
    ASSERT_NE(nullptr, zvsd_addr_resolve(ip("192.168.50.2")));
    EXPECT_EQ(2u, zvsd_addr_count());
    zvsd_session.keep_ticks = 20000;
    ASSERT_NE(nullptr, zvsd_addr_resolve(ip("192.168.50.2")));  // used again: stamp 20001
    // A sweep at stamp + `ZVSD_ADDR_IDLE_TICKS` keeps the entry; one tick later, the entry stamped
    // 11 goes while the one stamped 20001 stays.
    zvsd_addr_sweep_at(11 + ZVSD_ADDR_IDLE_TICKS);              // not yet beyond a day
    EXPECT_EQ(2u, zvsd_addr_count());
    zvsd_addr_sweep_at(12 + ZVSD_ADDR_IDLE_TICKS);
    EXPECT_EQ(1u, zvsd_addr_count());
    zvsd_session.keep_ticks = 20002;
    // Resolving the kept address again reuses its entry instead of adding one.
    EXPECT_NE(nullptr, zvsd_addr_resolve(ip("192.168.50.2")));
    EXPECT_EQ(1u, zvsd_addr_count());
    // Resets the shared session clock for the tests that follow.
    zvsd_session.keep_ticks = 0;
}

}  // namespace
