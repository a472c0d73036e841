// Direct peer-to-peer paths against real UDP sockets on 127.0.0.1. The test's sockets play
// the rendezvous server and the remote peer: what they send is sealed as the other side
// would seal it and read by the module from its own peer sockets (zvsd_msg_read); what the
// module sends is read back, opened, and checked together with its IP TTL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "zarvocore.h"

namespace {

// Drives the direct-path module through its public calls and real loopback sockets, as user 2000
// with disguise value 3. The P2p fixture resets session, group and direct-path state and loads a
// base configuration, and tests may reload it with extra ACL lines. Each test follows the same
// order: init the module's peer sockets, create a peer link, seal and deliver messages with
// inject, then assert on link fields, on datagrams read back by receive or drain, and on counted
// log lines. Log text arrives through on_event and is matched by substring, so many assertions
// depend on exact module wording.
constexpr uint32_t kOwn = 2000;
constexpr uint32_t kLow = 1000;   // a peer with a lower user id: we answer its 'B'
constexpr uint32_t kHigh = 3001;  // a peer with a higher user id: it answers ours
// Written into the send room by load and expected in two places: as the disguise prefix on every
// datagram receive opens, and in the pretend byte of rendezvous requests. It matches "pretend = 3"
// in the loaded configuration.
constexpr uint8_t kPretend = 3;

// A function-local static, so the store exists before the first callback and lasts across tests;
// SetUp and several tests clear it to count only the lines of one step.
std::vector<std::string> &logs() {
    static std::vector<std::string> l;
    return l;
}
// Installed as the module callback in SetUp. Only events with code 4 and non-null text are stored,
// so count_logs sees nothing else.
void on_event(unsigned code, const char *text) {
    if (code == 4 && text) logs().push_back(text);
}
// Substring match, not whole-line: a fragment such as "P2PCAT: fd(" counts every stored line that
// contains it.
int count_logs(const std::string &part) {
    int n = 0;
    for (auto &l : logs())
        if (l.find(part) != std::string::npos) n++;
    return n;
}
// Used for both route callbacks in SetUp; it returns 0 for every route and does nothing with it.
int no_route(void *, const zv_route_t *) {
    return 0;
}

// inet_addr gives network byte order, so results compare directly with sin_addr values and with
// link addresses the tests set through this helper.
uint32_t ip(const char *s) {
    return inet_addr(s);
}

// A test socket bound on a loopback address, reporting the TTL of what it receives.
struct Sock {
    // -1 when bind failed; addr and port come from getsockname, so port holds the kernel-chosen
    // port in host order when 0 was asked for.
    int fd = -1;
    uint32_t addr = 0;
    uint16_t port = 0;
};

// Non-blocking, so reads never wait and receive relies on poll alone. IP_RECVTTL makes recvmsg
// attach the arriving TTL as ancillary data. A failed bind closes the descriptor and returns fd
// -1, which free_sequence uses as its sign that a port is taken.
Sock udp_on(const char *addr, uint16_t port = 0) {
    Sock s;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(s.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip(addr);
    sa.sin_port = htons(port);
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s.fd);
        s.fd = -1;
        return s;
    }
    socklen_t sl = sizeof sa;
    // Reads back the bound address, which fills in the real port when 0 was requested.
    getsockname(s.fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    s.addr = sa.sin_addr.s_addr;
    s.port = ntohs(sa.sin_port);
    return s;
}

// One datagram the module sent, opened (header in host order).
struct Got {
    std::vector<uint8_t> msg;  // empty: nothing arrived
    // Source port in host order, used to tell which module socket sent the datagram.
    uint16_t from_port = 0;
    // Stays -1 if no IP_TTL control message came with the datagram.
    int ttl = -1;
};

// Waits up to wait_ms for one datagram. It returns an empty msg on timeout, on a datagram no
// longer than the prefix, or when the family check or zvsd_open fails, so callers treat empty as
// "nothing usable arrived".
Got receive(const Sock &s, int wait_ms = 200) {
    Got g;
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return g;
    std::vector<uint8_t> b(4096);
    sockaddr_in from{};
    iovec iov{b.data(), b.size()};
    char ctl[64];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(s.fd, &mh, 0);
    // A datagram holding only the prefix or less has no message to open.
    if (n <= ZVSD_PREFIX_LEN) return g;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&g.ttl, CMSG_DATA(c), sizeof g.ttl);
    g.from_port = ntohs(from.sin_port);
    // Every sent datagram must start with the disguise prefix for kPretend. A mismatch is
    // reported, but the message is still opened.
    EXPECT_EQ(0, memcmp(b.data(), zvsd_disguise_prefix(kPretend), ZVSD_PREFIX_LEN)) << "disguise prefix";
    b.erase(b.begin(), b.begin() + ZVSD_PREFIX_LEN);
    // After the prefix is removed, resize trims the 4096-byte buffer to exactly the n −
    // ZVSD_PREFIX_LEN sealed bytes, so zvsd_open sees the true length.
    b.resize(size_t(n) - ZVSD_PREFIX_LEN);
    // The family is chosen from the first byte, the message type, the same way inject seals, and
    // then checked against the bytes.
    zvsd_family_t fam = zvsd_msg_check_as(b.data(), b.size(), zvsd_family_send(b[0]));
    EXPECT_NE(ZVSD_FAM_INVALID, fam);
    // zvsd_open works in place. g.msg is filled only on success, so its header fields can be read
    // in host order.
    if (fam == ZVSD_FAM_INVALID || zvsd_open(b.data(), b.size(), fam) != 0) return g;
    g.msg = b;
    return g;
}

// Keeps reading until one receive comes back empty, so it collects everything that arrives within
// wait_ms of the previous datagram. Tests use it both to inspect traffic and to discard pending
// requests before the next step.
std::vector<Got> drain(const Sock &s, int wait_ms = 50) {
    std::vector<Got> all;
    for (Got g = receive(s, wait_ms); !g.msg.empty(); g = receive(s, wait_ms)) all.push_back(g);
    return all;
}

// ---- messages as the rendezvous server and the peer build them (host order) ----

struct Cand {
    // Network byte order, copied into the list as is.
    uint32_t addr;
    // Host order; announce writes it big-endian.
    uint16_t port;
};

// Builds a candidate announcement in host order. After the header come four socket indices, a
// 16-bit big-endian list length, the expected path count, and then 6-byte entries: the 4-byte
// address followed by a big-endian port. By default the flags are 0, the sockets are 0 to 3 and
// one path is expected. Two candidates give a list length of 12 and a total of ZVSD_CAND_OFF_LIST
// + 12 bytes.
std::vector<uint8_t> announce(uint32_t src, uint32_t dst, uint32_t sig, const std::vector<Cand> &cands,
                              uint8_t flags = 0, std::vector<uint8_t> socks = {0, 1, 2, 3},
                              uint8_t expect = 1) {
    std::vector<uint8_t> m(ZVSD_CAND_OFF_LIST + 6 * cands.size(), 0);
    zvsd_p2p_head_init(m.data(), src, dst);
    auto *h = reinterpret_cast<zvsd_p2p_head_t *>(m.data());
    h->type = ZVSD_T_P2P_CAND;
    h->length = static_cast<uint16_t>(m.size());
    h->flags = flags;
    h->signature = sig;
    memcpy(m.data() + ZVSD_CAND_OFF_SOCKS, socks.data(), 4);
    // The list length is split high byte then low byte; for one candidate that is 0 and 6.
    m[ZVSD_CAND_OFF_LEN] = static_cast<uint8_t>((6 * cands.size()) >> 8);
    m[ZVSD_CAND_OFF_LEN + 1] = static_cast<uint8_t>(6 * cands.size());
    m[ZVSD_CAND_OFF_EXPECT] = expect;
    for (size_t i = 0; i < cands.size(); i++) {
        uint8_t *e = m.data() + ZVSD_CAND_OFF_LIST + 6 * i;
        memcpy(e, &cands[i].addr, 4);
        e[4] = static_cast<uint8_t>(cands[i].port >> 8);
        e[5] = static_cast<uint8_t>(cands[i].port);
    }
    return m;
}

// A connect request of header size only. The tests send signature 0 when acting as the side that
// answers, and the link signature when acting as the side that asks.
std::vector<uint8_t> conn(uint32_t src, uint32_t dst, uint32_t sig) {
    std::vector<uint8_t> m(ZVSD_P2P_HEAD_LEN, 0);
    zvsd_p2p_head_init(m.data(), src, dst);
    auto *h = reinterpret_cast<zvsd_p2p_head_t *>(m.data());
    h->type = ZVSD_T_P2P_CONN;
    h->signature = sig;
    return m;
}

// A keepalive built on the generic header. The type byte is set after init, and the link signature
// goes at the direct-path signature offset. The hash that init leaves in the header is the probe
// the module hashes in its acknowledgement.
std::vector<uint8_t> keep(uint32_t src, uint32_t sig) {
    std::vector<uint8_t> m(ZVSD_MSG_HEAD_LEN, 0);
    zvsd_msg_head_init(m.data(), 0, src);
    m[0] = ZVSD_T_P2P_KEEP;
    memcpy(m.data() + ZVSD_P2P_OFF_SIGNATURE, &sig, 4);
    return m;
}

// value goes into the hash field, where the module matches it against the hash of a probe it sent
// on that path.
std::vector<uint8_t> keep_ack(uint32_t src, uint32_t value) {
    std::vector<uint8_t> m(ZVSD_MSG_HEAD_LEN, 0);
    zvsd_msg_head_init(m.data(), 0, src);
    m[0] = ZVSD_T_P2P_KEEP_ACK;
    reinterpret_cast<zvsd_msg_head_t *>(m.data())->hash = value;
    return m;
}

class P2p : public ::testing::Test {
protected:
    // Message keys must be set up before anything is sealed or opened. The callback is installed
    // before load, so lines logged while loading are captured. Session and direct-path state are
    // reset before the handlers are set, and load runs last so zvsd_core.clt points at a fresh
    // client.
    void SetUp() override {
        zvsd_msg_keys_setup();
        logs().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        zvsd_group_set_route_fns(no_route, no_route, nullptr);
        zvsd_session_reset();
        zvsd_p2p_reset();
        zvsd_p2p_set_handlers();
        load("");
    }
    // Groups are freed first, then the direct-path state is reset, the test sockets are closed and
    // the client is freed. Finally the callback and logged_in are cleared, because some tests set
    // logged_in to 1.
    void TearDown() override {
        zvsd_group_free_all();
        zvsd_p2p_reset();
        zvsd_group_set_route_fns(nullptr, nullptr, nullptr);
        for (Sock &s : socks_)
            if (s.fd >= 0) close(s.fd);
        zvsd_clt_free();
        zvsd_set_callback(nullptr);
        zvsd_session.logged_in = 0;
    }

    // The base configuration for user 2000 in group 7, with server addresses on 127.0.0.1. extra
    // is appended, so tests can add ACL sections after calling zvsd_clt_free. The text is copied
    // with a terminating NUL, because the loader takes a mutable C string. An ASSERT failure here
    // returns only from load.
    void load(const std::string &extra) {
        std::string text =
            "[sdwan_global]\nenabled = 1\nuserid = 2000\naddress = 10.8.0.2/24\npretend = 3\n"
            "[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\n"
            "forward_ports_ext = 9\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\n"
            "report_host = 127.0.0.1\nreport_port = 9\n" +
            extra;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt_ = zvsd_clt_new();
        ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt_));
        // The module reads the client through zvsd_core, and its sends take their prefix from the
        // send room written on the next line.
        zvsd_core.clt = clt_;
        zvsd_disguise_write(zvsd_core.sdwan_send_room, kPretend);
    }

    // Moves the socket into socks_, so TearDown closes it. The returned reference stays valid as
    // more sockets are added.
    Sock &own(Sock s) {
        EXPECT_GE(s.fd, 0);
        socks_.push_back(s);
        return socks_.back();
    }

    // A peer record with a link whose rendezvous server is 127.0.0.1.
    zvsd_p2p_link_t *peer(uint32_t uid) {
        zvsd_peer_t *p = zvsd_peer_get(clt_, uid);
        EXPECT_NE(nullptr, p->link);
        if (p->link) p->link->rdv_addr = ip("127.0.0.1");
        return p->link;
    }

    // Sends msg (host order, sealed here) from s to the module's peer socket idx and lets
    // the module read it.
    void inject(const Sock &s, std::vector<uint8_t> msg, unsigned idx = 0) {
        // The prefix area is left zero and 16 spare bytes follow the message, so zvsd_seal can
        // write in place. The seal's return value n is the length that is sent.
        std::vector<uint8_t> d(ZVSD_PREFIX_LEN + msg.size() + 16, 0);
        memcpy(d.data() + ZVSD_PREFIX_LEN, msg.data(), msg.size());
        int n = zvsd_seal(d.data() + ZVSD_PREFIX_LEN, zvsd_family_send(msg[0]));
        ASSERT_GT(n, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip("127.0.0.1");
        // The target is the module's own peer socket idx, so the message arrives just as a
        // datagram from a remote peer would.
        to.sin_port = htons(zvsd_p2p_sock_port(idx));
        ASSERT_EQ(ssize_t(ZVSD_PREFIX_LEN + n), sendto(s.fd, d.data(), ZVSD_PREFIX_LEN + size_t(n), 0,
                                                       reinterpret_cast<sockaddr *>(&to), sizeof to));
        // Waits until the datagram is queued, up to 500 ms, so the module's read finds it.
        pollfd p{zvsd_p2p_sock(idx), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 500));
        // The read reports 0 even when the module drops the message, so rejected cases still pass
        // through here.
        ASSERT_EQ(0, zvsd_msg_read(zvsd_p2p_sock(idx), ZVSD_SOCK_PEER, clt_));
    }

    // Sockets of the module that connect requests came from.
    std::vector<unsigned> sock_indices(const std::vector<Got> &got) {
        std::vector<unsigned> idx;
        for (auto &g : got)
            for (unsigned i = 0; i < ZVSD_P2P_MAX_SOCKS; i++)
                if (zvsd_p2p_sock_port(i) == g.from_port) idx.push_back(i);
        return idx;
    }

    // Link of kHigh connected over one path to s (we are the lower side: its reply opens it).
    zvsd_p2p_path_t *connect_high(const Sock &s, uint32_t sig = 0x1234) {
        zvsd_p2p_link_t *l = peer(kHigh);
        inject(s, announce(kHigh, kOwn, sig, {{s.addr, s.port}}));
        drain(s);
        inject(s, conn(kHigh, kOwn, 0));
        EXPECT_EQ(ZVSD_LINK_CONNECTED, l->state);
        EXPECT_EQ(1, l->nconn);
        return l->paths[0];
    }

    zvsd_clt_t *clt_ = nullptr;
    std::deque<Sock> socks_;  // references stay valid as sockets are added
};

// memcpy avoids unaligned reads. No byte-order conversion is done, so callers compare against
// values in the order the field holds.
uint16_t ld16(const std::vector<uint8_t> &m, size_t off) {
    uint16_t v;
    memcpy(&v, m.data() + off, 2);
    return v;
}
uint32_t ld32(const std::vector<uint8_t> &m, size_t off) {
    uint32_t v;
    memcpy(&v, m.data() + off, 4);
    return v;
}

// ---- peer sockets --------------------------------------------------------------------------------

// First port p of the sequence p, p+1, p+3, p+6, ... whose first `n` ports are all free.
uint16_t free_sequence(unsigned n) {
    for (uint32_t p = 21000; p < 40000; p += 997) {
        bool ok = true;
        uint32_t port = p;
        for (unsigned k = 0; k < n && ok; k++) {
            // Adding k cumulatively gives offsets 0, 1, 3, 6, 10, the spacing the module uses for
            // its own sockets.
            port += k;
            Sock s = udp_on("0.0.0.0", static_cast<uint16_t>(port));
            ok = s.fd >= 0;
            if (s.fd >= 0) close(s.fd);
        }
        if (ok) return static_cast<uint16_t>(p);
    }
    return 0;
}

TEST_F(P2p, SocketsTakeTheConfiguredPortSequence) {
    uint16_t base = free_sequence(ZVSD_P2P_MAX_SOCKS);
    ASSERT_NE(0, base);
    // The module takes its first port from p2p_port and follows the same growing offsets as
    // free_sequence.
    clt_->sdwan.p2p_port = base;
    zvsd_p2p_init(clt_);
    ASSERT_EQ(ZVSD_P2P_MAX_SOCKS, zvsd_p2p_sock_count());
    uint32_t port = base;
    for (unsigned k = 0; k < ZVSD_P2P_MAX_SOCKS; k++) {
        port += k;
        EXPECT_EQ(port, zvsd_p2p_sock_port(k)) << k;
        int buf = 0;
        socklen_t bl = sizeof buf;
        getsockopt(zvsd_p2p_sock(k), SOL_SOCKET, SO_RCVBUF, &buf, &bl);
        // Each socket's receive buffer is enlarged to at least 1 MiB.
        EXPECT_GE(buf, 1 << 20) << "1 MiB receive buffer";
    }
    EXPECT_EQ(ZVSD_P2P_MAX_SOCKS, count_logs("P2P socket create with: default"));
    // A second init while the sockets exist creates none, so the count of creation lines does not
    // change.
    zvsd_p2p_init(clt_);
    EXPECT_EQ(ZVSD_P2P_MAX_SOCKS, count_logs("P2P socket create with:")) << "nothing new while they exist";
    // close_all returns how many sockets it closed.
    EXPECT_EQ(ZVSD_P2P_MAX_SOCKS, zvsd_p2p_close_all(clt_));
    EXPECT_EQ(0, zvsd_p2p_sock_count());
}

TEST_F(P2p, SevenBoundSocketsAreNotEnough) {
    uint16_t base = free_sequence(7);
    ASSERT_NE(0, base);
    // Occupy every later port of the sequence, so that only the first seven can be bound.
    std::vector<int> blockers;
    uint32_t port = base;
    std::vector<uint16_t> first7;
    // The first seven positions of the sequence stay free and every later position up to
    // ZVSD_P2P_PORT_TRIES is held by this test, so the module can bind only seven sockets.
    for (unsigned k = 0; k < ZVSD_P2P_PORT_TRIES; k++) {
        port += k;
        if (k < 7) {
            first7.push_back(static_cast<uint16_t>(port));
            continue;
        }
        Sock s = udp_on("0.0.0.0", static_cast<uint16_t>(port));
        if (s.fd >= 0) blockers.push_back(s.fd);  // one already taken elsewhere fails as well
    }
    clt_->sdwan.p2p_port = base;
    // Binding fewer than ZVSD_P2P_MAX_SOCKS sockets fails the whole init: seven creations are
    // logged, one failure line follows, and no socket is kept.
    zvsd_p2p_init(clt_);
    EXPECT_EQ(0, zvsd_p2p_sock_count());
    EXPECT_EQ(7, count_logs("P2P socket create with:"));
    EXPECT_EQ(1, count_logs("p2p init failed"));
    // The seven sockets the module did bind must have been closed, so their ports can be bound
    // again.
    for (uint16_t p : first7) {
        Sock s = udp_on("0.0.0.0", p);
        EXPECT_GE(s.fd, 0) << "port " << p << " was released";
        if (s.fd >= 0) close(s.fd);
    }
    for (int fd : blockers) close(fd);
}

TEST_F(P2p, SocketsWaitForALinkWhenAPeerAclIsConfigured) {
    zvsd_clt_free();
    // With this peer ACL loaded, init makes no sockets until some link exists; peer() creates one,
    // and the next init opens all of them.
    load("[sdwan_aclp2p_rule]\nrules = 1:2000,3001\n");
    zvsd_p2p_init(clt_);
    EXPECT_EQ(0, zvsd_p2p_sock_count());
    peer(kHigh);
    zvsd_p2p_init(clt_);
    EXPECT_EQ(ZVSD_P2P_MAX_SOCKS, zvsd_p2p_sock_count());
}

TEST_F(P2p, WanAddressIsTakenAtMostEveryMinute) {
    // The test passes whether or not the host has a WAN address. Only the "is empty" wording is
    // checked, and only when the first lookup returned 0.
    const uint32_t first = zvsd_p2p_wan_refresh(false);
    const int lines = count_logs("current wan0 ip address");
    EXPECT_EQ(1, lines) << "one line, with the address or saying it is empty";
    // A second call without force within 60 s returns the cached value and logs nothing.
    EXPECT_EQ(first, zvsd_p2p_wan_refresh(false));
    EXPECT_EQ(lines, count_logs("current wan")) << "cached within 60 s";
    // Passing true bypasses the cache, which adds one more log line.
    zvsd_p2p_wan_refresh(true);
    EXPECT_EQ(lines + 1, count_logs("current wan"));
    if (first == 0) {
        EXPECT_EQ(1, count_logs("current wan0 ip address is empty"));
    }
}

// ---- rendezvous ----------------------------------------------------------------------------------

TEST_F(P2p, RendezvousBurstGoesToFourPortsFromFourSockets) {
    zvsd_p2p_init(clt_);
    ASSERT_EQ(ZVSD_P2P_MAX_SOCKS, zvsd_p2p_sock_count());
    // Four listening ports base+1 .. base+4 (the first burst uses attempt 1).
    std::vector<Sock> rdv;
    uint16_t base = 0;
    // Looks for four consecutive free loopback ports b+1 to b+4, trying bases 23000, 23101 and so
    // on. A partial set is closed before the next base.
    for (uint16_t b = 23000; b < 40000 && rdv.empty(); b += 101) {
        std::vector<Sock> try4;
        for (int i = 1; i <= 4; i++) {
            Sock s = udp_on("127.0.0.1", static_cast<uint16_t>(b + i));
            if (s.fd < 0) break;
            try4.push_back(s);
        }
        if (try4.size() == 4) {
            rdv = try4;
            base = b;
        } else {
            for (Sock &s : try4) close(s.fd);
        }
    }
    ASSERT_EQ(4u, rdv.size());
    for (Sock &s : rdv) own(s);
    // The rendezvous port setting is the base, and the first burst aims at base+1 to base+4.
    clt_->server.p2pcatd_port = base;
    zvsd_p2p_link_t *l = peer(kHigh);
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        const uint32_t pub = pass == 0 ? 0 : ip("127.0.0.5");
        clt_->sdwan.p2p_host = pub;
        // attempts is reset on each pass, so both bursts count as attempt 1 and reach the same
        // four ports.
        l->attempts = 0;
        // The burst returns the number of requests sent and records the rendezvous address on the
        // link.
        ASSERT_EQ(4, zvsd_p2p_rdv_burst(clt_, l, ip("127.0.0.1")));
        EXPECT_EQ(ip("127.0.0.1"), l->rdv_addr);
        EXPECT_EQ(1, l->attempts);
        int first_sock = -1;
        for (unsigned i = 0; i < 4; i++) {
            Got g = receive(rdv[i]);
            ASSERT_FALSE(g.msg.empty()) << "port base+" << i + 1;
            const auto *h = reinterpret_cast<const zvsd_p2p_head_t *>(g.msg.data());
            EXPECT_EQ(ZVSD_T_RDV_REQ, h->type);
            EXPECT_EQ(ZVSD_P2P_HEAD_LEN, h->length);
            EXPECT_EQ(kOwn, h->src_uid);
            EXPECT_EQ(kHigh, h->dst_uid);
            EXPECT_EQ(ZVSD_RDV_KIND_CLIENT, h->reserved20);
            EXPECT_EQ(kPretend, g.msg[ZVSD_RDV_OFF_PRETEND]);
            EXPECT_EQ(i, g.msg[ZVSD_RDV_OFF_INDEX]);
            const unsigned idx = g.msg[ZVSD_RDV_OFF_SOCK];
            if (i == 0) first_sock = static_cast<int>(idx);
            // The four requests use consecutive module sockets that wrap at the socket count: with
            // eight sockets a first index of 6 gives 6, 7, 0, 1.
            EXPECT_EQ((unsigned(first_sock) + i) % ZVSD_P2P_MAX_SOCKS, idx) << "consecutive sockets";
            EXPECT_EQ(zvsd_p2p_sock_port(idx), g.from_port) << "sent from the socket it names";
            EXPECT_EQ(zvsd_p2p_sock_port(idx), ld16(g.msg, ZVSD_RDV_OFF_PORT));
            if (pub != 0) {
                EXPECT_EQ(ZVSD_RDV_F_PUBLIC, g.msg[ZVSD_RDV_OFF_FLAGS]);
                // The public address goes out in host order, so the network-order pub is converted
                // before comparing.
                EXPECT_EQ(ntohl(pub), ld32(g.msg, ZVSD_RDV_OFF_ADDR)) << "host order";
            } else {
                EXPECT_EQ(0, g.msg[ZVSD_RDV_OFF_FLAGS]);
            }
        }
    }
    // Only the first pass has no public address, so the line appears exactly once.
    EXPECT_EQ(1, count_logs("p2p queue tidying to connect userid = 3001 localhost lan address"))
        << "only without a configured public address";
}

// ---- announcements -------------------------------------------------------------------------------

TEST_F(P2p, AnnouncementChecks) {
    zvsd_p2p_init(clt_);
    Sock &rdv = own(udp_on("127.0.0.1"));
    Sock &other = own(udp_on("127.0.0.2"));
    Sock &cand = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    const std::vector<Cand> one = {{cand.addr, cand.port}};

    // Rewrites the candidate length field, appends extra zero bytes and sets the header length to
    // the new size. The logged p2pcat_len rises by the bytes appended: 22, 23 and 28 for 0, 1 and
    // 6 extra.
    auto bad_len = [&](int cand_len, int extra) {
        auto m = announce(kHigh, kOwn, 0x11, one);
        m[ZVSD_CAND_OFF_LEN] = static_cast<uint8_t>(cand_len >> 8);
        m[ZVSD_CAND_OFF_LEN + 1] = static_cast<uint8_t>(cand_len);
        m.resize(m.size() + size_t(extra), 0);
        reinterpret_cast<zvsd_p2p_head_t *>(m.data())->length = static_cast<uint16_t>(m.size());
        return m;
    };
    struct Case {
        const char *name;
        const Sock *from;
        std::vector<uint8_t> msg;
        // Unknown peers and announcements that do not come from the rendezvous address are dropped
        // without any log line.
        const char *log;  // null: dropped without a line
    };
    const std::vector<Case> cases = {
        {"no candidates", &rdv, bad_len(0, 0),
         "handle p2pcat: invalid p2pcat data ipport_len=0 p2pcat_len=22 notify_len=16"},
        {"not a multiple of 6", &rdv, bad_len(7, 1),
         "handle p2pcat: invalid p2pcat data ipport_len=7 p2pcat_len=23 notify_len=16"},
        {"length disagrees", &rdv, bad_len(6, 6),
         "handle p2pcat: invalid p2pcat data ipport_len=6 p2pcat_len=28 notify_len=16"},
        {"body cut short", &rdv,
         [&] {
             auto m = announce(kHigh, kOwn, 0x11, one);
             m.resize(50);
             reinterpret_cast<zvsd_p2p_head_t *>(m.data())->length = 50;
             return m;
         }(),
         "handle p2pcat: invalid p2pcat data ipport_len=0 p2pcat_len=2 notify_len=16"},
        {"someone else's", &rdv, announce(kHigh, kOwn + 1, 0x11, one), "handle p2pcat: recv userid invalid"},
        {"unknown peer", &rdv, announce(4242, kOwn, 0x11, one), nullptr},
        {"not from the rendezvous server", &other, announce(kHigh, kOwn, 0x11, one), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs().clear();
        inject(*c.from, c.msg);
        // Every rejected announcement leaves the link idle with no candidates stored and sends no
        // connect request.
        EXPECT_EQ(0, l->cand_len);
        EXPECT_EQ(ZVSD_LINK_IDLE, l->state);
        EXPECT_TRUE(drain(cand).empty()) << "no connect request";
        if (c.log) {
            EXPECT_EQ(1, count_logs(c.log)) << c.log;
        } else {
            // On failure, the first stored line is printed to show what was logged.
            EXPECT_EQ(0, count_logs("zv_sdwan_p2p")) << (logs().empty() ? "" : logs()[0]);
        }
    }

    // A valid one is taken: signature, candidates, socket indices, expected count.
    logs().clear();
    // A valid announcement with sockets {2, 0, 1, 3} and two expected paths. It stores the
    // signature and the six-byte list, makes socket 2 the first slot, starts phase 1, and sends
    // four connect requests to the single candidate, one from each socket.
    inject(rdv, announce(kHigh, kOwn, 0x11, one, 0, {2, 0, 1, 3}, 2));
    EXPECT_EQ(0x11u, l->signature);
    EXPECT_EQ(6, l->cand_len);
    EXPECT_EQ(2, l->nexpect);
    EXPECT_EQ(2, l->socks[0]);
    EXPECT_EQ(ZVSD_LINK_PHASE1, l->state);
    EXPECT_EQ(1, count_logs("receive p2p signature = 0x00000011"));
    EXPECT_EQ(1, count_logs("current state allows direct connection suid(3001) -> duid(2000)"));
    EXPECT_EQ(4u, drain(cand).size());

    // The same signature again: already handled.
    logs().clear();
    // The repeated signature is ignored even though the candidate port differs, and the round
    // count stays at 1.
    inject(rdv, announce(kHigh, kOwn, 0x11, {{cand.addr, static_cast<uint16_t>(cand.port + 1)}}));
    EXPECT_EQ(0, count_logs("zv_sdwan_p2p"));
    EXPECT_TRUE(drain(cand).empty());
    EXPECT_EQ(1, l->rounds);

    // A new signature with the same candidates updates nothing (no ACL line with flag bit 1).
    inject(rdv, announce(kHigh, kOwn, 0x22, one, ZVSD_P2P_F_NO_ACL));
    EXPECT_EQ(0x11u, l->signature);
    EXPECT_EQ(1, l->rounds);
    EXPECT_TRUE(drain(cand).empty());
    EXPECT_EQ(0, count_logs("current state"));
}

TEST_F(P2p, AnnouncementLogsTheAclState) {
    zvsd_clt_free();
    // The rule for 3001 marks its link forced, as the forced field shows. The rule for 1000 leaves
    // forced at 0, and the announcement log calls that state transit.
    load("[sdwan_aclp2p_rule]\nrules = 2:2000,3001\nrules = 0:2000,1000\n");
    Sock &rdv = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *h = peer(kHigh);
    zvsd_p2p_init(clt_);  // with a peer ACL the sockets wait for the first link
    EXPECT_EQ(1, h->forced);
    inject(rdv, announce(kHigh, kOwn, 0x51, {{rdv.addr, 9}}));
    EXPECT_EQ(1, count_logs("current state forced direct connection suid(3001) -> duid(2000)"));
    // A refused peer keeps a link until the ACL is applied to it; the state says transit.
    zvsd_p2p_link_t *low = peer(kLow);
    inject(rdv, announce(kLow, kOwn, 0x52, {{rdv.addr, 9}}));
    EXPECT_EQ(1, count_logs("current state transit suid(1000) -> duid(2000)"));
    EXPECT_EQ(0, low->forced);
}

TEST_F(P2p, TheSixtyFirstSameLanAnnouncementFreezesTheLink) {
    zvsd_p2p_init(clt_);
    Sock &rdv = own(udp_on("127.0.0.1"));
    Sock &cand = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    // Signatures 1 to 61 are all new, and every announcement carries the same-LAN flag.
    for (uint32_t i = 1; i <= 61; i++) {
        // the candidate port changes so that every announcement is taken
        inject(rdv, announce(kHigh, kOwn, i, {{cand.addr, static_cast<uint16_t>(40000 + i)}},
                             ZVSD_P2P_F_SAME_LAN));
        if (i == 60) {
            // After 60 same-LAN announcements the limit is still not set; the 61st sets it.
            EXPECT_EQ(0, l->samelan_limit);
        }
    }
    EXPECT_EQ(60, count_logs("handle p2pcat: is same lan p2pcat, suid(3001) -> duid(2000)"));
    EXPECT_EQ(1, count_logs("handle p2pcat: samelan p2pcat exceed the limit, suid(3001) -> duid(2000)"));
    EXPECT_EQ(1, l->samelan_limit);
    // The 61st is refused before its signature is stored, so the link keeps signature 60.
    EXPECT_EQ(60u, l->signature) << "the 61st was not taken";
    // A "not same LAN" flag beside it does not count.
    zvsd_p2p_link_t *low = peer(kLow);
    // When the "not same LAN" flag is also set, the announcement is not counted toward the limit.
    inject(rdv, announce(kLow, kOwn, 7, {{cand.addr, 1}}, ZVSD_P2P_F_SAME_LAN | ZVSD_P2P_F_NOT_SAME_LAN));
    EXPECT_EQ(0, low->samelan_count);

    // Frozen: the tick leaves it alone (no connect rounds).
    drain(cand);
    const uint8_t rounds = l->rounds;
    for (int i = 0; i < 3; i++) zvsd_p2p_tick(clt_);
    EXPECT_EQ(rounds, l->rounds);
    // Re-evaluating the ACL thaws it.
    zvsd_peer_find(kHigh)->flags |= ZVSD_PEER_REACHABLE;
    zvsd_peers_reevaluate(clt_);
    EXPECT_EQ(l, zvsd_peer_find(kHigh)->link);
    EXPECT_EQ(0, l->samelan_limit);
    EXPECT_EQ(0, l->samelan);
}

// ---- connect rounds ------------------------------------------------------------------------------

TEST_F(P2p, ConnectRoundsUseTtlFiveThenTenThenTheDefaultAndGiveUpAfterFive) {
    zvsd_p2p_init(clt_);
    Sock &rdv = own(udp_on("127.0.0.1"));
    Sock &c1 = own(udp_on("127.0.0.1"));
    Sock &c2 = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    int def_ttl = 0;
    socklen_t dl = sizeof def_ttl;
    // The default TTL is read before any round, so later rounds and the restore check compare
    // against it.
    getsockopt(zvsd_p2p_sock(0), IPPROTO_IP, IP_TTL, &def_ttl, &dl);
    // socket index 7 of 8 is never used to connect from
    inject(rdv, announce(kHigh, kOwn, 0x77, {{c1.addr, c1.port}, {c2.addr, c2.port}}, 0, {0, 1, 7, 2}, 1));
    // Round 0 is sent when the announcement arrives (phase 1), and each later round is sent by one
    // tick (phase 2). Five rounds give 3 × 2 = 6 requests each, and 5 × 2 = 10 lines for slot 3,
    // which holds socket 2.
    const int want_ttl[5] = {5, 10, def_ttl, def_ttl, def_ttl};
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        if (round > 0) zvsd_p2p_tick(clt_);
        EXPECT_EQ(round == 0 ? ZVSD_LINK_PHASE1 : ZVSD_LINK_PHASE2, l->state);
        for (Sock *s : {&c1, &c2}) {
            auto got = drain(*s);
            ASSERT_EQ(3u, got.size()) << "one request from each of sockets 0, 1 and 2";
            EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), sock_indices(got));
            for (auto &g : got) {
                const auto *h = reinterpret_cast<const zvsd_p2p_head_t *>(g.msg.data());
                EXPECT_EQ(ZVSD_T_P2P_CONN, h->type);
                EXPECT_EQ(kOwn, h->src_uid);
                EXPECT_EQ(kHigh, h->dst_uid);
                EXPECT_EQ(kPretend, h->disguise);
                EXPECT_EQ(0x77u, h->signature);
                EXPECT_EQ(want_ttl[round], g.ttl);
            }
        }
        int ttl = 0;
        getsockopt(zvsd_p2p_sock(0), IPPROTO_IP, IP_TTL, &ttl, &dl);
        // The TTL is set only for the requests of a round, and the socket goes back to its default
        // afterwards.
        EXPECT_EQ(def_ttl, ttl) << "socket TTL restored";
    }
    // The tick after the fifth round gives up: no path opened, so the link returns to idle and
    // drops its candidates.
    zvsd_p2p_tick(clt_);
    EXPECT_EQ(ZVSD_LINK_IDLE, l->state) << "gave up without a path";
    EXPECT_EQ(0, l->cand_len);
    EXPECT_TRUE(drain(c1).empty());
    EXPECT_GE(count_logs("P2PCAT: queue(3), connect request to 127.0.0.1:"), 10);
    EXPECT_EQ(0, count_logs("P2PCAT: queue(2), connect request")) << "slot with socket 7";
}

TEST_F(P2p, RoundsEndConnectedWhenAPathOpenedBeforeTheLast) {
    zvsd_p2p_init(clt_);
    Sock &peer_sock = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    inject(peer_sock, announce(kHigh, kOwn, 0x9, {{peer_sock.addr, peer_sock.port}}, 0, {0, 1, 2, 3}, 2));
    // One of the two expected paths opens, so the link stays in phase 1 rather than becoming
    // connected.
    inject(peer_sock, conn(kHigh, kOwn, 0));  // one of the two expected paths opens
    EXPECT_EQ(1, l->nconn);
    EXPECT_EQ(ZVSD_LINK_PHASE1, l->state);
    // When the rounds run out with at least one path open, the link ends connected instead of
    // idle, and its candidates are cleared.
    for (int i = 0; i < 5; i++) zvsd_p2p_tick(clt_);
    EXPECT_EQ(ZVSD_LINK_CONNECTED, l->state);
    EXPECT_EQ(0, l->cand_len);
}

// ---- who answers, who opens ----------------------------------------------------------------------

TEST_F(P2p, OnlyTheHigherUserIdAnswersConnectRequests) {
    zvsd_p2p_init(clt_);
    Sock &rdv = own(udp_on("127.0.0.1"));
    Sock &lowp = own(udp_on("127.0.0.1"));
    Sock &highp = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *low = peer(kLow);
    zvsd_p2p_link_t *high = peer(kHigh);
    // Both links are announced first, so each has a signature that later connect requests and
    // keepalives are checked against.
    inject(rdv, announce(kLow, kOwn, 0x10, {{lowp.addr, lowp.port}}));
    inject(rdv, announce(kHigh, kOwn, 0x20, {{highp.addr, highp.port}}));
    drain(lowp);
    drain(highp);

    // From the lower peer: we answer from the receiving socket with signature 0, no path yet.
    inject(lowp, conn(kLow, kOwn, 0x10), 3);
    auto reply = drain(lowp);
    ASSERT_EQ(1u, reply.size());
    EXPECT_EQ(zvsd_p2p_sock_port(3), reply[0].from_port);
    const auto *rh = reinterpret_cast<const zvsd_p2p_head_t *>(reply[0].msg.data());
    EXPECT_EQ(ZVSD_T_P2P_CONN, rh->type);
    EXPECT_EQ(0u, rh->signature);
    EXPECT_EQ(kLow, rh->dst_uid);
    // The answer opens no path; kLow's keepalive opens it later.
    EXPECT_EQ(0, low->nconn);
    EXPECT_EQ(1, count_logs("P2PCAT: fd("));

    // A wrong signature is refused.
    inject(lowp, conn(kLow, kOwn, 0x99));
    EXPECT_EQ(1, count_logs("P2PCAT: check p2p signature err, signature 0x00000099 != 0x00000010"));
    EXPECT_TRUE(drain(lowp).empty());

    // From the higher peer: we do not answer, we open the path and send the first keepalive.
    inject(highp, conn(kHigh, kOwn, 0), 1);
    auto sent = drain(highp);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(ZVSD_T_P2P_KEEP, sent[0].msg[0]);
    EXPECT_EQ(kOwn, reinterpret_cast<const zvsd_msg_head_t *>(sent[0].msg.data())->uid);
    EXPECT_EQ(0x20u, ld32(sent[0].msg, ZVSD_P2P_OFF_SIGNATURE));
    // The path belongs to the socket that received the reply, socket 1, and to the candidate's
    // port.
    ASSERT_EQ(1, high->nconn);
    EXPECT_EQ(ZVSD_LINK_CONNECTED, high->state) << "one path was expected";
    EXPECT_EQ(0, high->cand_len);
    EXPECT_EQ(zvsd_p2p_sock(1), high->paths[0]->sock);
    EXPECT_EQ(highp.port, high->paths[0]->port);
    // Lookup with create set to false returns the existing path object, not a new one.
    EXPECT_EQ(high->paths[0], zvsd_p2p_path_get(zvsd_p2p_sock(1), highp.addr, highp.port, false));
    EXPECT_EQ(1, count_logs("P2PCAT: queue(0), fd("));
    EXPECT_EQ(1, count_logs("connect success to 127.0.0.1:" + std::to_string(highp.port)));

    // Keepalives: the higher peer's is only answered; the lower peer's opens our path.
    logs().clear();
    inject(highp, keep(kHigh, 0x20), 2);  // another socket: no path there, and not ours to open
    EXPECT_TRUE(drain(highp).empty());
    EXPECT_EQ(1, high->nconn);
    inject(lowp, keep(kLow, 0x11), 3);
    EXPECT_EQ(1, count_logs("P2PCAT: check p2p signature err, signature 0x00000011 != 0x00000010"));
    EXPECT_EQ(0, low->nconn);
    std::vector<uint8_t> k = keep(kLow, 0x10);
    // The probe is the hash that zvsd_msg_head_init left in the keepalive. The acknowledgement
    // must carry zv_hash32 of it.
    const uint32_t probe = reinterpret_cast<const zvsd_msg_head_t *>(k.data())->hash;
    inject(lowp, k, 3);
    auto out = drain(lowp);
    // Two datagrams come back in order: the acknowledgement, then our own first keepalive on the
    // new path.
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(ZVSD_T_P2P_KEEP_ACK, out[0].msg[0]);
    EXPECT_EQ(zv_hash32(probe), reinterpret_cast<const zvsd_msg_head_t *>(out[0].msg.data())->hash);
    EXPECT_EQ(ZVSD_T_P2P_KEEP, out[1].msg[0]);
    EXPECT_EQ(1, low->nconn);
    EXPECT_EQ(1, count_logs("userid = 1000 connect success to 127.0.0.1:" + std::to_string(lowp.port)));
    // Its keepalive on the existing path is answered and resets the miss counter.
    low->paths[0]->miss = 3;
    inject(lowp, keep(kLow, 0x10), 3);
    auto ack = drain(lowp);
    ASSERT_EQ(1u, ack.size());
    EXPECT_EQ(ZVSD_T_P2P_KEEP_ACK, ack[0].msg[0]);
    EXPECT_EQ(0, low->paths[0]->miss);
}

TEST_F(P2p, UnsignedAnswersOpenPathsOnlyFromAnnouncedCandidates) {
    zvsd_p2p_init(clt_);
    Sock &rdv = own(udp_on("127.0.0.1"));
    Sock &lowp = own(udp_on("127.0.0.1"));
    Sock &highp = own(udp_on("127.0.0.1"));
    Sock &stranger = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *low = peer(kLow);
    zvsd_p2p_link_t *high = peer(kHigh);
    inject(rdv, announce(kLow, kOwn, 0x10, {{lowp.addr, lowp.port}}));
    inject(rdv, announce(kHigh, kOwn, 0x20, {{highp.addr, highp.port}}));
    drain(lowp);
    drain(highp);

    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        zvsd_p2p_link_t *link;
        int opens;  // paths the link has afterwards
    };
    const Case cases[] = {
        // connect reply (signature 0) from an address nobody announced: no path to it
        {"unsigned connect reply from a stranger", conn(kHigh, kOwn, 0), high, 0},
        // path keepalive of the lower peer without signature from a stranger: no path either
        {"unsigned keepalive from a stranger", keep(kLow, 0), low, 0},
        // the same keepalive carrying the link's signature opens the path (its sender moved)
        {"signed keepalive from a new address", keep(kLow, 0x10), low, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case comes from the same stranger socket to module socket 2. The signed keepalive
        // opens the only path there, and the path_get check after the loop confirms it.
        inject(stranger, c.msg, 2);
        drain(stranger);
        EXPECT_EQ(c.opens, c.link->nconn);
    }
    EXPECT_EQ(low->paths[0], zvsd_p2p_path_get(zvsd_p2p_sock(2), stranger.addr, stranger.port, false))
        << "the only path to the new address is the signed one";
    // The announced candidate's unsigned reply still opens the path.
    inject(highp, conn(kHigh, kOwn, 0), 1);
    EXPECT_EQ(1, high->nconn);
}

TEST_F(P2p, AFullLinkOpensNoMorePaths) {
    zvsd_p2p_init(clt_);
    Sock &a = own(udp_on("127.0.0.1"));
    Sock &b = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    // Two candidates but only one expected path, so the link is full after the first reply.
    inject(a, announce(kHigh, kOwn, 0x5, {{a.addr, a.port}, {b.addr, b.port}}, 0, {0, 1, 2, 3}, 1));
    inject(a, conn(kHigh, kOwn, 0));
    // A second reply from an announced candidate opens nothing once the link is full, and no loose
    // path object is left: the global count stays at 1.
    inject(b, conn(kHigh, kOwn, 0));
    EXPECT_EQ(1, l->nconn);
    EXPECT_EQ(1u, zvsd_p2p_path_count());
}

// ---- keepalives and expiry -----------------------------------------------------------------------

TEST_F(P2p, KeepaliveAcknowledgementIsMatchedOnce) {
    zvsd_p2p_init(clt_);
    Sock &s = own(udp_on("127.0.0.1"));
    zvsd_p2p_path_t *path = connect_high(s);
    ASSERT_NE(nullptr, path);
    drain(s);  // the first keepalive went out when the path opened
    // miss counts unanswered keepalives, including the one sent when the path opened, so it is 2
    // after this probe.
    zvsd_p2p_keepalive(clt_, path);
    auto sent = drain(s);
    ASSERT_EQ(1u, sent.size());
    const uint32_t probe = reinterpret_cast<const zvsd_msg_head_t *>(sent[0].msg.data())->hash;
    EXPECT_EQ(2, path->miss);
    logs().clear();
    inject(s, keep_ack(kHigh, zv_hash32(probe)));
    EXPECT_EQ(0, path->miss);
    EXPECT_EQ(0, count_logs("not find packet"));
    // The same acknowledgement a second time finds no outstanding probe, because each probe is
    // matched only once.
    inject(s, keep_ack(kHigh, zv_hash32(probe)));
    EXPECT_EQ(1, count_logs("p2p handle keep ack: not find packet"));
    // from an address without a path: nothing matched, nothing logged
    Sock &other = own(udp_on("127.0.0.1"));
    logs().clear();
    // An acknowledgement from an address with no path is ignored before any matching, so nothing
    // is logged.
    inject(other, keep_ack(kHigh, zv_hash32(probe)));
    EXPECT_EQ(0, count_logs("zv_sdwan_p2p"));
}

TEST_F(P2p, APathMissingFiveKeepalivesIsRemovedAndDataKeepsItAlive) {
    zvsd_p2p_init(clt_);
    Sock &s = own(udp_on("127.0.0.1"));
    zvsd_p2p_path_t *path = connect_high(s);
    ASSERT_NE(nullptr, path);
    zvsd_p2p_link_t *l = path->link;
    drain(s);
    // Keepalives of kHigh go out at the ticks P with P mod 3 = kHigh mod 3.
    auto run_ticks = [&](int n) {
        // Counts keepalive datagrams sent over n ticks, and stops early once the link has lost its
        // last path.
        int sent = 0;
        for (int i = 0; i < n && l->nconn; i++) {
            zvsd_p2p_tick(clt_);
            sent += static_cast<int>(drain(s, 5).size());
        }
        return sent;
    };
    EXPECT_EQ(2, run_ticks(6)) << "one keepalive every 3 s";
    // The keepalive sent when the path opened plus the two sent over these ticks make three
    // misses.
    EXPECT_EQ(3, path->miss);

    // Data arriving on the path resets its miss counter (a data message without payload).
    std::vector<uint8_t> d(ZVSD_FWD_HEAD_LEN, 0);
    zvsd_fwd_head_init(d.data(), ZVSD_T_DATA, kHigh, kOwn, 0, 0);
    reinterpret_cast<zvsd_fwd_head_t *>(d.data())->flags = ZVSD_FWD_F_NO_PAYLOAD;
    // Forwarding is started so that the data message is handled rather than dropped.
    zvsd_forward_start(clt_);
    inject(s, d);
    EXPECT_EQ(0, path->miss);
    // ...while data from an address without a path is refused.
    Sock &stranger = own(udp_on("127.0.0.1"));
    inject(stranger, d);
    EXPECT_EQ(1,
              count_logs("p2p forward: not found p2p queue from 127.0.0.1:" + std::to_string(stranger.port)));

    // Now nothing answers: five keepalives, then the path goes.
    logs().clear();
    // Starting from miss 0, five unanswered keepalives within 30 ticks end the path, and the link
    // goes idle with no path left anywhere.
    EXPECT_EQ(5, run_ticks(30));
    EXPECT_EQ(0, l->nconn);
    EXPECT_EQ(ZVSD_LINK_IDLE, l->state);
    EXPECT_EQ(0u, zvsd_p2p_path_count());
    EXPECT_EQ(1, count_logs("p2p disconnect by keepalive timeout, userid = 3001 remote_address = 127.0.0.1:" +
                            std::to_string(s.port)));
    EXPECT_EQ(1, count_logs("p2p queue tidying conn_count = 0, userid = 3001"));
}

TEST_F(P2p, RemainingPathsMoveToTheLowestSlots) {
    zvsd_p2p_init(clt_);
    Sock &a = own(udp_on("127.0.0.1"));
    Sock &b = own(udp_on("127.0.0.1"));
    Sock &c = own(udp_on("127.0.0.1"));
    zvsd_p2p_link_t *l = peer(kHigh);
    // every path answers from an announced candidate
    inject(a, announce(kHigh, kOwn, 0x5, {{a.addr, a.port}, {b.addr, b.port}, {c.addr, c.port}}, 0, {0, 1, 2, 3},
                       3));
    inject(a, conn(kHigh, kOwn, 0));
    inject(b, conn(kHigh, kOwn, 0));
    inject(c, conn(kHigh, kOwn, 0));
    ASSERT_EQ(3, l->nconn);
    EXPECT_EQ(ZVSD_LINK_CONNECTED, l->state);
    zvsd_p2p_path_t *keep_c = l->paths[2];
    // Both paths are set at the miss limit, so they are removed on the next keepalive tick for
    // kHigh, which comes within three ticks.
    l->paths[0]->miss = ZVSD_P2P_KEEP_MISS_MAX;
    l->paths[1]->miss = ZVSD_P2P_KEEP_MISS_MAX;
    // The loop stops as soon as any path is removed, and is bounded at three ticks.
    for (int i = 0; i < 3 && l->nconn == 3; i++) zvsd_p2p_tick(clt_);
    ASSERT_EQ(1, l->nconn);
    // The surviving path moves to slot 0 and the freed slots are cleared, so paths[0] to
    // paths[nconn-1] stay dense.
    EXPECT_EQ(keep_c, l->paths[0]);
    EXPECT_EQ(nullptr, l->paths[1]);
    EXPECT_EQ(1, count_logs("p2p queue tidying conn_count = 1, userid = 3001"));
    EXPECT_EQ(ZVSD_LINK_CONNECTED, l->state);
}

// ---- data over a direct path ---------------------------------------------------------------------

// A peer reachable at 10.8.0.3/32 through a route broadcast.
void add_route_peer(zvsd_clt_t *clt, uint32_t uid, const char *addr) {
    // Builds a route broadcast whose fields are in network order, unlike the host-order
    // direct-path messages above. It carries one block: a 4-byte address and prefix length 32. The
    // byte at ZVSD_RTM_OFF_MD5 is set to the low byte of uid. The unsealed message is handed
    // straight to the handler as if it came from the server socket, with no descriptor.
    std::vector<uint8_t> m(ZVSD_PREFIX_LEN + 128, 0);
    uint8_t *b = m.data() + ZVSD_PREFIX_LEN;
    zvsd_msg_head_init(b, 0, kOwn);
    b[0] = ZVSD_T_ROUTE;
    reinterpret_cast<zvsd_msg_head_t *>(b)->length = ZVSD_RTM_OFF_BLOCK + 5;
    uint32_t v32 = htonl(uid);
    memcpy(b + ZVSD_RTM_OFF_UID, &v32, 4);
    b[ZVSD_RTM_OFF_MD5] = static_cast<uint8_t>(uid);
    uint32_t tag = 0x07000000;
    memcpy(b + ZVSD_RTM_OFF_TAG, &tag, 4);
    uint16_t v16 = htons(1);
    memcpy(b + ZVSD_RTM_OFF_COUNT, &v16, 2);
    memcpy(b + ZVSD_RTM_OFF_NBLOCKS, &v16, 2);
    uint32_t a = ip(addr);
    memcpy(b + ZVSD_RTM_OFF_BLOCK, &a, 4);
    b[ZVSD_RTM_OFF_BLOCK + 4] = 32;
    zvsd_sockinfo_t si{-1, ZVSD_SOCK_SERVER, 0, 0};
    ASSERT_EQ(0, zvsd_handle_route_bcast(clt, b, &si));
}

std::vector<uint8_t> icmp_packet(const char *src, const char *dst) {
    // The layout is a 4-byte lead whose bytes 2 and 3 read 0x0800, then a 20-byte IPv4 header
    // (0x45, total length 44, TTL 64, protocol 1), then a 24-byte ICMP echo request (type 8). That
    // is 48 bytes in all.
    std::vector<uint8_t> p(4 + 20 + 24, 0);
    p[2] = 0x08;
    uint8_t *h = p.data() + 4;
    h[0] = 0x45;
    h[3] = 44;
    h[8] = 64;
    h[9] = 1;
    uint32_t s = ip(src), d = ip(dst);
    memcpy(h + 12, &s, 4);
    memcpy(h + 16, &d, 4);
    h[20] = 8;
    return p;
}

// The packet is placed ZVSD_FWD_HEAD_LEN bytes into the send buffer, leaving room in front for the
// forward header. Its length includes the 4-byte lead. The return value is what the forward call
// reports: 0 for a quiet drop and more than 0 when something was sent.
int send_out(zvsd_clt_t *clt, const std::vector<uint8_t> &pkt) {
    uint8_t *at = zvsd_sdwan_send_buf() + ZVSD_FWD_HEAD_LEN;
    memcpy(at, pkt.data(), pkt.size());
    return zvsd_clt_forward_out(nullptr, at, pkt.size(), clt);
}

TEST_F(P2p, DataTakesTheDirectPathAndAForcedLinkNeverFallsBackToTheServer) {
    zvsd_clt_free();
    load("[sdwan_aclp2p_rule]\nrules = 2:2000,3001\n");
    Sock &server = own(udp_on("127.0.0.1"));
    // A connected socket to server becomes main_sock, so anything the module sends toward the
    // server lands where drain can see it.
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = server.addr;
    sa.sin_port = htons(server.port);
    ASSERT_EQ(0, connect(tx, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    clt_->main_sock = tx;
    add_route_peer(clt_, kHigh, "10.8.0.3");
    zvsd_peer_t *p = zvsd_peer_find(kHigh);
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, p->link);
    // The route broadcast created the link, and the loaded rule made it forced.
    ASSERT_EQ(1, p->link->forced);
    zvsd_p2p_init(clt_);
    ASSERT_EQ(ZVSD_P2P_MAX_SOCKS, zvsd_p2p_sock_count());

    // Forced, no path: dropped quietly, nothing to the server.
    EXPECT_EQ(0, send_out(clt_, icmp_packet("10.8.0.2", "10.8.0.3")));
    EXPECT_EQ(1,
              count_logs("p2p pkgs drop as disconnect with force p2p: (2000)->(3001),10.8.0.2 -> 10.8.0.3"));
    EXPECT_TRUE(drain(server).empty());

    // With a path the data goes to the peer's address from the path's socket.
    Sock &remote = own(udp_on("127.0.0.1"));
    // The link came from the route message, not from peer(), so its rendezvous address has to be
    // set here before announcing.
    p->link->rdv_addr = ip("127.0.0.1");
    inject(remote, announce(kHigh, kOwn, 0x3, {{remote.addr, remote.port}}));
    inject(remote, conn(kHigh, kOwn, 0), 2);
    ASSERT_EQ(1, p->link->nconn);
    drain(remote);
    auto pkt = icmp_packet("10.8.0.2", "10.8.0.3");
    EXPECT_GT(send_out(clt_, pkt), 0);
    auto got = drain(remote);
    ASSERT_EQ(1u, got.size());
    // Data leaves from the socket that holds the path, socket 2.
    EXPECT_EQ(zvsd_p2p_sock_port(2), got[0].from_port);
    const auto *h = reinterpret_cast<const zvsd_fwd_head_t *>(got[0].msg.data());
    EXPECT_EQ(ZVSD_T_DATA, h->type);
    EXPECT_EQ(kHigh, h->dst_uid);
    // The payload after the forward header is the whole packet, including its 4-byte lead.
    EXPECT_EQ(0, memcmp(got[0].msg.data() + ZVSD_FWD_HEAD_LEN, pkt.data(), pkt.size()));
    EXPECT_EQ(1, count_logs("p2p forward queue 0: src(2000) -> dst(3001), 10.8.0.2 -> 10.8.0.3"));
    EXPECT_TRUE(drain(server).empty());

    // No forward check through the server while the direct path is up.
    zvsd_session.logged_in = 1;
    // Forward-check state is reset before the ticks, so a probe would be due if the direct path
    // did not stop it.
    zvsd_forward_reset();
    for (int i = 0; i < 10; i++) zvsd_clt_fwdcheck_tick(clt_);
    EXPECT_TRUE(drain(server).empty());
    zvsd_session.logged_in = 0;
    close(tx);
    clt_->main_sock = -1;
}

TEST_F(P2p, FlowsSpreadOverPathsByTheFlowHash) {
    zvsd_clt_free();
    load("");
    add_route_peer(clt_, kHigh, "10.8.0.3");
    zvsd_peer_t *p = zvsd_peer_find(kHigh);
    ASSERT_NE(nullptr, p->link);
    zvsd_p2p_init(clt_);
    Sock &a = own(udp_on("127.0.0.1"));
    Sock &b = own(udp_on("127.0.0.1"));
    p->link->rdv_addr = ip("127.0.0.1");
    // Two candidates and two expected paths, so both replies open paths and the link holds slots 0
    // and 1.
    inject(a, announce(kHigh, kOwn, 0x3, {{a.addr, a.port}, {b.addr, b.port}}, 0, {0, 1, 2, 3}, 2));
    inject(a, conn(kHigh, kOwn, 0));
    inject(b, conn(kHigh, kOwn, 0));
    ASSERT_EQ(2, p->link->nconn);
    drain(a);
    drain(b);
    // Each source address is one flow: it always lands on the path flow hash mod 2.
    for (int i = 1; i < 40; i++) {
        std::string src = "10.8.0." + std::to_string(100 + i);
        auto pkt = icmp_packet(src.c_str(), "10.8.0.3");
        zvsd_pkt_info_t info;
        ASSERT_TRUE(zvsd_pkt_parse(pkt.data() + 4, pkt.size() - 4, &info));
        // The flow hash is computed on the packet without its 4-byte lead, as the module sees it.
        // Its value modulo 2 names the path slot.
        const unsigned want = zvsd_flow_hash_pkt(&info) % 2;
        // Each packet is sent twice, to show that the same flow lands on the same path again.
        for (int rep = 0; rep < 2; rep++) {
            ASSERT_GT(send_out(clt_, pkt), 0);
            // Slots are mapped back to test sockets by port, because the order in which the
            // replies opened the paths decides which socket holds slot 0.
            Sock &should = want == 0 ? (p->link->paths[0]->port == a.port ? a : b)
                                     : (p->link->paths[1]->port == a.port ? a : b);
            Sock &other = &should == &a ? b : a;
            EXPECT_EQ(1u, drain(should, 20).size()) << src;
            // A zero wait is enough, since should has already been drained after the datagram
            // arrived.
            EXPECT_TRUE(drain(other, 0).empty()) << src;
        }
    }
}

// ---- node status ---------------------------------------------------------------------------------

TEST_F(P2p, NodeStatusTable) {
    zvsd_clt_free();
    // The rule lists 3001 to 3003 so their links are forced; 1001 to 1004 get ordinary links.
    load("[sdwan_aclp2p_rule]\nrules = 2:2000,3001,3002,3003\n");
    zvsd_session.logged_in = 1;
    Sock &s = own(udp_on("127.0.0.1"));
    uint16_t next_port = 1;
    // Attaches n paths (addresses that do not need to answer) and sets the link state.
    auto paths = [&](zvsd_p2p_link_t *l, int n, uint8_t expect, uint8_t state) {
        l->nexpect = expect;
        for (int i = 0; i < n; i++) {
            zvsd_p2p_path_t *pa = zvsd_p2p_path_get(zvsd_p2p_sock(0), s.addr, next_port++, true);
            pa->link = l;
            l->paths[l->nconn++] = pa;
        }
        l->state = state;
    };
    struct Case {
        uint32_t uid;
        bool reachable;
        bool link;
        int npaths;
        uint8_t state;
        int want;
    };
    const std::vector<Case> cases = {
        {1001, false, true, 1, ZVSD_LINK_CONNECTED, 0},  // not reachable
        {1002, true, false, 0, 0, 2},                    // no direct link
        {1003, true, true, 0, ZVSD_LINK_IDLE, 2},        // link, no path
        {1004, true, true, 1, ZVSD_LINK_PHASE2, 1},      // link with a path up
        {3001, true, true, 1, ZVSD_LINK_CONNECTED, 3},   // forced and complete
        {3002, true, true, 0, ZVSD_LINK_PHASE1, 4},      // forced, nothing up yet
        {3003, true, true, 1, ZVSD_LINK_PHASE2, 4},      // forced, still connecting
    };
    for (const auto &c : cases) {
        zvsd_peer_t *p = zvsd_peer_get(clt_, c.uid);
        if (c.reachable) p->flags |= ZVSD_PEER_REACHABLE;
        if (!c.link) {
            // The link is freed and the pointer cleared, leaving a reachable peer without a direct
            // link.
            zvsd_p2p_link_free(p->link);
            p->link = nullptr;
        } else {
            paths(p->link, c.npaths, 2, c.state);
        }
    }
    // The status getters are queried only after publishing.
    zvsd_p2p_status_publish();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(c.want, zvsd_get_node_status_ex(c.uid));
        // Every known peer reports 1 here, even the unreachable one, while logged in.
        EXPECT_EQ(1, zvsd_get_node_status(c.uid));
    }
    EXPECT_EQ(0, zvsd_get_node_status(4444));
    EXPECT_EQ(0, zvsd_get_node_status_ex(4444));
    zvsd_session.logged_in = 0;
    // Once logged out, both getters return 0 even for a peer with a complete forced link.
    EXPECT_EQ(0, zvsd_get_node_status(3001));
    EXPECT_EQ(0, zvsd_get_node_status_ex(3001));
}

// ---- removal -------------------------------------------------------------------------------------

TEST_F(P2p, PeerAclChangeRemovesTheLinkWithItsPaths) {
    zvsd_p2p_init(clt_);
    Sock &s = own(udp_on("127.0.0.1"));
    ASSERT_NE(nullptr, connect_high(s));
    ASSERT_EQ(1u, zvsd_p2p_path_count());
    zvsd_peer_find(kHigh)->flags |= ZVSD_PEER_REACHABLE;
    // the new configuration refuses direct paths to kHigh
    zvsd_cfg_acl_t *acl = static_cast<zvsd_cfg_acl_t *>(zv_calloc(1, sizeof(zvsd_cfg_acl_t)));
    zv_text_append(&acl->rules, zv_text_new("0:2000,3001", 11));
    clt_->acl_p2p = acl;
    zvsd_peers_reevaluate(clt_);
    EXPECT_EQ(nullptr, zvsd_peer_find(kHigh)->link);
    EXPECT_EQ(0u, zvsd_p2p_path_count());
    EXPECT_EQ(0u, zvsd_p2p_link_count());
    EXPECT_EQ(1, count_logs("not allow p2p uid = 3001, it's forbidden by P2PACL"));
    // and a removed peer takes its link along
    peer(kLow);
    EXPECT_EQ(1u, zvsd_p2p_link_count());
    // Removing the peer frees its link, so the link count returns to 0.
    zvsd_peer_remove(clt_, zvsd_peer_find(kLow));
    EXPECT_EQ(0u, zvsd_p2p_link_count());
}

}  // namespace
