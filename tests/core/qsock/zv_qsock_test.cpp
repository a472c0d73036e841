// Interface set and queue sockets: the weighted schedule and slot selection over tables of
// weight sets, initialisation per mode, names and rotation, the flow mark kept in the
// connection table, and the queue choice of the data path against real queue sockets on
// loopback (bound to "lo").
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_conntrack.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_qsock.h"
#include "ct_packets.h"

namespace {

using cttest::LogCapture;
using cttest::Pkt;

// Builds a set as configuration would leave it, before any init: every field zeroed, then the
// mode, the names (cut at 15 characters) and the weights. count is the full list length, and every
// slot starts with no socket. Callers must run zvsd_qsock_init before schedule, select or open.
zvsd_qsock_t make_set(uint8_t mode, std::vector<std::pair<const char *, uint8_t>> ifaces) {
    zvsd_qsock_t s;
    memset(&s, 0, sizeof s);
    s.mode = mode;
    for (size_t i = 0; i < ifaces.size() && i < ZVSD_QSOCK_MAX; i++) {
        strncpy(s.iface[i].name, ifaces[i].first, 15);
        s.iface[i].weight = ifaces[i].second;
    }
    s.count = static_cast<uint8_t>(ifaces.size());
    // -1 marks a slot without a socket, because descriptor 0 is valid. Tests that plant a value
    // here can then see init set it back.
    for (auto &sl : s.slot) sl.sock = -1;
    return s;
}

// The set exposes its schedule as a pointer and a length. A null pointer (no schedule, as with all
// weights zero) becomes an empty vector, so that case compares equal to {}.
std::vector<int> schedule_of(const zvsd_qsock_t &s) {
    unsigned len = 0;
    const uint8_t *p = zvsd_qsock_schedule(&s, &len);
    return p ? std::vector<int>(p, p + len) : std::vector<int>{};
}

// ---- schedule -------------------------------------------------------------------------------

TEST(QsockSchedule, WeightSets) {
    // want lists the exact schedule when it is short enough to write out; counts checks only how
    // often each slot occurs when the scaled schedule is too long to list; len is the expected
    // length in both cases.
    struct Case {
        const char *name;
        std::vector<uint8_t> weights;
        std::vector<int> want;  // exact schedule (empty with counts set: counts only)
        std::map<int, int> counts;
        size_t len;
    };
    // Worked from the expected values, the schedule goes in rounds. Each round takes every
    // interface with weight left, in index order. So {3, 2, 1} gives 0 1 2, then 0 1, then 0. A
    // zero weight never appears but keeps its index: {3, 0, 1} gives 0 2 0 0. Sums up to 80 stay
    // exact. Above 80 the weights are scaled down: 200 and 100 become 53 and 26 (79 entries),
    // while 255, 255, 1 give 39, 39 and still one entry for the 1.
    const std::vector<Case> cases = {
        {"2 and 1", {2, 1}, {0, 1, 0}, {}, 3},
        {"3, 0 and 1", {3, 0, 1}, {0, 2, 0, 0}, {}, 4},
        {"equal weights alternate", {1, 1, 1}, {0, 1, 2}, {}, 3},
        {"a zero weight first", {0, 5}, {1, 1, 1, 1, 1}, {}, 5},
        {"rounds interleave", {3, 2, 1}, {0, 1, 2, 0, 1, 0}, {}, 6},
        {"all zero: empty", {0, 0}, {}, {}, 0},
        {"eight interfaces", {1, 1, 1, 1, 1, 1, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 7}, {}, 9},
        {"sum of exactly 80", {40, 40}, {}, {{0, 40}, {1, 40}}, 80},
        // above 80 the weights are scaled down: 200:100 keeps its 2:1
        {"200 and 100 scaled", {200, 100}, {}, {{0, 53}, {1, 26}}, 79},
        {"a small weight keeps one entry", {255, 255, 1}, {}, {{0, 39}, {1, 39}, {2, 1}}, 79},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<const char *, uint8_t>> ifs;
        for (uint8_t w : c.weights) ifs.push_back({"eth", w});
        // Mode 2 is the weighted mode; only weights matter here, so every interface gets the same
        // name.
        zvsd_qsock_t s = make_set(2, ifs);
        ASSERT_EQ(0, zvsd_qsock_init(&s));
        // inuse counts the interfaces even when none has weight: the all-zero case still expects
        // 2.
        EXPECT_EQ(c.weights.size(), s.inuse);
        std::vector<int> got = schedule_of(s);
        EXPECT_EQ(c.len, got.size());
        // Exact comparison runs when a list is given or when no counts are given. The second arm
        // covers the all-zero case, where the empty schedule must match exactly.
        if (!c.want.empty() || c.counts.empty()) {
            EXPECT_EQ(c.want, got);
        }
        for (auto [slot, n] : c.counts)
            EXPECT_EQ(n, std::count(got.begin(), got.end(), slot)) << "slot " << slot;
    }
}

// Mode 2 ignores the selector, which is why 0xff is passed. Each call takes the next schedule
// entry and wraps after the three entries of weights 2 and 1: 0 1 0 | 0 1 0 | 0.
TEST(QsockSchedule, SelectionWalksTheScheduleAndWraps) {
    zvsd_qsock_t s = make_set(2, {{"a", 2}, {"b", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&s));
    std::vector<int> got;
    for (int i = 0; i < 7; i++) got.push_back(zvsd_qsock_select(&s, 0xff));
    EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 1, 0, 0}), got);
    // reset rewinds and empties it: nothing to select until the next init
    ASSERT_EQ(0, zvsd_qsock_reset(&s));
    EXPECT_EQ(-1, zvsd_qsock_select(&s, 0));
    ASSERT_EQ(0, zvsd_qsock_init(&s));
    EXPECT_EQ(0, zvsd_qsock_select(&s, 0));
}

// From the expected values, mode 0 keeps one interface in use and selects by selector modulo that
// one. Mode 1 keeps all of them and answers the current index whatever the selector. Bad mode 1
// input makes init fail with a log, while select still answers index 0. An unknown mode makes
// every select return -1.
TEST(QsockSet, InitAndSelectPerMode) {
    struct Case {
        const char *name;
        uint8_t mode;
        std::vector<std::pair<const char *, uint8_t>> ifaces;
        int init;
        uint8_t inuse;
        const char *log;           // expected log text (null: none expected)
        // Four selections with selectors 0 to 3, so a selector-driven mode would show different
        // slots.
        std::vector<int> selects;  // selections with selectors 0, 1, 2, 3
    };
    const std::vector<Case> cases = {
        {"mode 0: one in use, selector mod 1", 0, {{"eth0", 1}, {"eth1", 1}}, 0, 1, nullptr, {0, 0, 0, 0}},
        {"mode 1: the current index", 1, {{"eth0", 1}, {"eth1", 1}}, 0, 2, nullptr, {0, 0, 0, 0}},
        {"mode 1 without names", 1, {}, -1, 0, "qsock bind parameters error.", {0, 0, 0, 0}},
        {"mode 1 with an empty first name",
         1,
         {{"", 1}},
         -1,
         1,
         "qsock bind parameters error.",
         {0, 0, 0, 0}},
        {"unknown mode", 7, {{"eth0", 1}}, -1, 1, "qsock: unknow mode'7' value.", {-1, -1, -1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        zvsd_qsock_t s = make_set(c.mode, c.ifaces);
        // A stale socket and open count are planted before init. The checks below expect init to
        // clear both even when it returns -1.
        s.slot[3].sock = 99;  // whatever was there is forgotten
        s.nopen = 4;
        EXPECT_EQ(c.init, zvsd_qsock_init(&s));
        EXPECT_EQ(c.inuse, s.inuse);
        EXPECT_EQ(-1, s.slot[3].sock);
        EXPECT_EQ(0, s.nopen);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.log;
        }
        std::vector<int> got;
        for (uint8_t sel = 0; sel < 4; sel++) got.push_back(zvsd_qsock_select(&s, sel));
        EXPECT_EQ(c.selects, got);
    }
    // reset rejects an unknown mode with the same log line that init uses.
    LogCapture log;
    zvsd_qsock_t s = make_set(9, {});
    EXPECT_EQ(-1, zvsd_qsock_reset(&s));
    EXPECT_TRUE(log.has("qsock: unknow mode'9' value."));
}

// rotate advances current and wraps after the interfaces in use: 0 → 1 → 2 → 0.
TEST(QsockSet, RotationFailuresAndNames) {
    zvsd_qsock_t s = make_set(2, {{"eth0", 1}, {"wlan0", 1}, {"ppp0", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&s));
    std::vector<int> visited;
    for (int i = 0; i < 3; i++) {
        zvsd_qsock_rotate(&s);
        visited.push_back(s.current);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 0}), visited);

    // all_tried becomes true after one fail_inc per interface in use (three here), and fail_reset
    // makes it false again. A null set reports true, so a caller treats a missing set as nothing
    // left to try.
    EXPECT_FALSE(zvsd_qsock_all_tried(&s));
    for (int i = 0; i < 3; i++) zvsd_qsock_fail_inc(&s);
    EXPECT_TRUE(zvsd_qsock_all_tried(&s));
    zvsd_qsock_fail_reset(&s);
    EXPECT_FALSE(zvsd_qsock_all_tried(&s));
    EXPECT_TRUE(zvsd_qsock_all_tried(nullptr));

    // 16 bytes holds a 15-character name plus its terminator, matching the cut in make_set.
    char buf[16];
    // mode 2 names by index, within the interfaces in use
    EXPECT_TRUE(zvsd_qsock_ifname(&s, 1, buf));
    EXPECT_STREQ("wlan0", buf);
    // Index 3 lies past the three interfaces in use. The call fails and leaves an empty string in
    // buf, not the earlier "wlan0".
    EXPECT_FALSE(zvsd_qsock_ifname(&s, 3, buf));
    EXPECT_STREQ("", buf);
    // mode 1 always answers the current interface
    s.mode = 1;
    s.current = 2;
    EXPECT_TRUE(zvsd_qsock_ifname(&s, 0, buf));
    EXPECT_STREQ("ppp0", buf);
    EXPECT_TRUE(zvsd_qsock_current_name(&s, buf));
    EXPECT_STREQ("ppp0", buf);
    // mode 0 has no names
    s.mode = 0;
    EXPECT_FALSE(zvsd_qsock_current_name(&s, buf));

    // tests of the set
    zvsd_qsock_t one = make_set(2, {{"eth0", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&one));
    zvsd_qsock_t none = make_set(0, {{"eth0", 1}, {"eth1", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&none));
    zvsd_qsock_t two = make_set(1, {{"eth0", 1}, {"eth1", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&two));
    EXPECT_FALSE(zvsd_qsock_multiple(&one));
    EXPECT_FALSE(zvsd_qsock_multiple(&none)) << "mode 0 never uses several";
    EXPECT_TRUE(zvsd_qsock_multiple(&two));
    EXPECT_TRUE(zvsd_qsock_has_ifaces(&none));
    EXPECT_FALSE(zvsd_qsock_is_multi(&two));
    EXPECT_TRUE(zvsd_qsock_is_multi(&one));
    EXPECT_FALSE(zvsd_qsock_multiple(nullptr));
}

// ---- flow mark ------------------------------------------------------------------------------

class QsockMark : public ::testing::Test {
protected:
    // init then clear gives every test an empty connection table. TearDown clears again so records
    // cannot reach later tests.
    void SetUp() override {
        zvsd_clt_conn_init();
        zvsd_clt_conn_clear();
    }
    void TearDown() override { zvsd_clt_conn_clear(); }
    // The packet bytes live only for this call. The returned mark sits in the flow's connection
    // record, which is why tests can keep the pointer and compare it with later lookups.
    static zvsd_qsock_mark_t *mark(const Pkt &p) {
        auto b = p.bytes();
        return zvsd_qsock_mark(b.data(), b.size());
    }
};

TEST_F(QsockMark, DirectionsOfAFlow) {
    LogCapture log;
    // A new flow gets a record with no slot or interface chosen yet. last is 1 and dirbits is 1
    // for the original direction.
    Pkt out = Pkt().udp("10.66.0.2", 40000, "10.66.0.3", 7000);
    zvsd_qsock_mark_t *m = mark(out);
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(log.has("conntrack: create new conntrack."));
    EXPECT_EQ(ZVSD_QSOCK_NONE, m->slot);
    EXPECT_EQ(ZVSD_QSOCK_NONE, m->iface);
    EXPECT_EQ(1, m->last);
    EXPECT_EQ(1, m->dirbits);
    // A slot is set by hand to show that the reply lookup keeps it.
    m->slot = 1;

    log.clear();
    // The reply sets last to 2 and adds bit 2, giving dirbits 3. A later original packet sets last
    // back to 1, while dirbits stays 3.
    zvsd_qsock_mark_t *r = mark(out.reversed());
    ASSERT_EQ(m, r) << "the answer finds the same record";
    EXPECT_TRUE(log.has("conntrack: found REPLY hash."));
    EXPECT_EQ(1, r->slot) << "the slot is kept";
    EXPECT_EQ(2, r->last);
    EXPECT_EQ(3, r->dirbits);
    // The record is looked up directly by the original tuple to read seen_both, which the mark
    // does not carry.
    zvsd_ct_tuple_t t;
    auto b = out.bytes();
    ASSERT_TRUE(zvsd_ct_tuple_of(b.data(), b.size(), &t));
    zvsd_ct_rec_t *rec = zvsd_ct_find(zvsd_clt_conn_table(), &t, nullptr);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(1u, rec->seen_both) << "a reply marks the flow as seen both ways";

    log.clear();
    EXPECT_EQ(m, mark(out));
    EXPECT_TRUE(log.has("conntrack: found ORIGINAL hash."));
    EXPECT_EQ(1, m->last);
    EXPECT_EQ(3, m->dirbits);
}

// The send check creates the record first, with zeroed fields. The mark must still read NONE,
// because 0 is a real slot and would silently pin the flow to queue 0.
TEST_F(QsockMark, RecordOfTheSendCheckGetsAFreshMark) {
    Pkt out = Pkt().udp("10.66.0.2", 40001, "10.66.0.3", 7000);
    auto b = out.bytes();
    ASSERT_TRUE(zvsd_clt_send_check(b.data(), b.size()));
    zvsd_qsock_mark_t *m = mark(out);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(ZVSD_QSOCK_NONE, m->slot) << "not slot 0 of a zeroed record";
    EXPECT_EQ(ZVSD_QSOCK_NONE, m->iface);
    EXPECT_EQ(1, m->dirbits);
}

// Each input here is expected to return null. Ten bytes is too short for a tuple (and logs the
// failure), a null buffer has none, and a changed IP version byte is not IPv4.
TEST_F(QsockMark, PacketsWithoutATuple) {
    LogCapture log;
    Pkt p = Pkt().udp("10.66.0.2", 1, "10.66.0.3", 2);
    auto b = p.bytes();
    EXPECT_EQ(nullptr, zvsd_qsock_mark(b.data(), 10)) << "cut short";
    EXPECT_TRUE(log.has("conntrack: get tuple failed"));
    EXPECT_EQ(nullptr, zvsd_qsock_mark(nullptr, 0));
    b[4] = 0x60;  // not IPv4
    EXPECT_EQ(nullptr, zvsd_qsock_mark(b.data(), b.size()));
}

// ---- queue sockets on loopback -----------------------------------------------------------------

int udp_bound(uint16_t *port) {
    // Binds a UDP socket to loopback at *port; 0 lets the kernel pick. Returns -1 when the port is
    // taken, so callers can retry.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof sa;
    // Reads the bound port back, which gives the number chosen when 0 was asked.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Returns the port the socket is connected to, or 0 when it has none.
uint16_t peer_port(int fd) {
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &l) != 0) return 0;
    return ntohs(sa.sin_port);
}

class QsockSockets : public ::testing::Test {
protected:
    // The event loop must exist first, because opening queue sockets registers them in it.
    // zv_ev_init reports success as 1.
    void SetUp() override {
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        ASSERT_EQ(1, zv_ev_init(&zvsd_core.ev));
        zvsd_clt_conn_init();
        zvsd_clt_conn_clear();
        // the server: a base port and two queue ports above it, all free
        for (int attempt = 0; attempt < 50 && fds_.empty(); attempt++) {
            uint16_t p = 0;
            int base = udp_bound(&p);
            if (base < 0) continue;
            uint16_t q1 = static_cast<uint16_t>(p + 1), q2 = static_cast<uint16_t>(p + 2);
            int a = udp_bound(&q1), b = a >= 0 ? udp_bound(&q2) : -1;
            if (a >= 0 && b >= 0) {
                fds_ = {base, a, b};
                port_ = p;
                break;
            }
            close(base);
            if (a >= 0) close(a);
        }
        ASSERT_EQ(3u, fds_.size());
    }
    void TearDown() override {
        // The set is closed before the loop is destroyed, so its sockets leave the loop while it
        // still exists.
        zvsd_qsock_close(&set_);
        for (int fd : fds_) close(fd);
        zvsd_clt_conn_clear();
        zv_ev_destroy(&zvsd_core.ev);
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
    }
    // Mode 2 over "lo" twice with weights 2 and 1, opened against the server.
    void open_set(const char *second = "lo") {
        set_ = make_set(2, {{"lo", 2}, {second, 1}});
        ASSERT_EQ(0, zvsd_qsock_init(&set_));
        set_.server_addr = htonl(INADDR_LOOPBACK);
        set_.base_port = static_cast<uint16_t>(port_ + 1);
        ASSERT_GE(zvsd_qsock_open(nullptr, &set_), 0);
    }
    // Returns the descriptor chosen for the packet, or -1 for the main socket. Through the
    // pointers it sets the header nibbles, the own queue (l) and the peer queue (r).
    int out(const Pkt &p, uint8_t *nib, unsigned *l, unsigned *r) {
        auto b = p.bytes();
        return zvsd_qsock_out(&set_, b.data(), b.size(), 0, nib, l, r);
    }
    // Server sockets in the order base, queue 0 port, queue 1 port.
    std::vector<int> fds_;
    uint16_t port_ = 0;
    zvsd_qsock_t set_{};
};

TEST_F(QsockSockets, OpenConnectsToConsecutivePortsAndCloseReleases) {
    LogCapture log;
    // Opening registers one descriptor per queue socket in the loop, and closing must give each
    // back.
    const int before = zvsd_core.ev.registrations;
    open_set();
    EXPECT_EQ(2, set_.nopen);
    EXPECT_EQ(2, log.count("create queue socket with interface: lo"));
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_GE(set_.slot[i].sock, 0);
        EXPECT_EQ(uint32_t(ZVSD_QSOCK_F_OPENED), set_.slot[i].flags);
        EXPECT_TRUE(zvsd_qsock_usable(&set_, static_cast<int>(i)));
        // Queue i is connected to port_+1+i, the consecutive ports the fixture reserved.
        EXPECT_EQ(port_ + 1 + i, peer_port(set_.slot[i].sock)) << "queue " << i;
        char dev[16] = {};
        socklen_t dl = sizeof dev;
        ASSERT_EQ(0, getsockopt(set_.slot[i].sock, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl));
        EXPECT_STREQ("lo", dev) << "bound to its interface";
    }
    // Slot 2 was never opened, and -1 and 8 fall outside the slots. All three must report unusable
    // instead of reading past the table.
    EXPECT_FALSE(zvsd_qsock_usable(&set_, 2));
    EXPECT_FALSE(zvsd_qsock_usable(&set_, -1));
    EXPECT_FALSE(zvsd_qsock_usable(&set_, 8));
    EXPECT_TRUE(zvsd_qsock_in_use(&set_));
    EXPECT_EQ(before + 2, zvsd_core.ev.registrations);
    // a datagram on queue 1 reaches the server's second queue port
    ASSERT_EQ(3, send(set_.slot[1].sock, "abc", 3, 0));
    char buf[8];
    // The datagram sent on queue 1 arrives at port_+2. MSG_DONTWAIT makes a lost datagram fail the
    // check instead of hanging the test.
    EXPECT_EQ(3, recv(fds_[2], buf, sizeof buf, MSG_DONTWAIT));

    // close resets the counts and descriptors, and also clears server_addr, so a later open needs
    // the address set again.
    zvsd_qsock_close(&set_);
    EXPECT_EQ(0, set_.nopen);
    EXPECT_EQ(-1, set_.slot[0].sock);
    EXPECT_FALSE(zvsd_qsock_in_use(&set_));
    EXPECT_EQ(before, zvsd_core.ev.registrations) << "the loop holds none of them any more";
    EXPECT_EQ(0u, set_.server_addr);
}

TEST_F(QsockSockets, UnknownInterfaceGetsAnUnboundSocket) {
    LogCapture log;
    // An interface that does not exist still gets a socket and counts as open; only the device
    // binding is skipped, as the empty device name shows.
    open_set("zvq-none9");
    EXPECT_EQ(2, set_.nopen);
    EXPECT_TRUE(log.has("QSOCK: no interface zvq-none9 here, queue 1 is not bound"));
    EXPECT_TRUE(log.has("create queue socket with interface: zvq-none9"));
    char dev[16] = {};
    socklen_t dl = sizeof dev;
    ASSERT_EQ(0, getsockopt(set_.slot[1].sock, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl));
    EXPECT_STREQ("", dev);
}

TEST_F(QsockSockets, DestroyLogsEachSocket) {
    open_set();
    LogCapture log;
    // destroy writes one log line per open socket and leaves nopen at 0.
    zvsd_qsock_destroy(&set_);
    EXPECT_EQ(2, log.count("QSOCK: destroy close "));
    EXPECT_EQ(0, set_.nopen);
}

TEST_F(QsockSockets, NewFlowsFollowTheWeightsAndKeepTheirQueue) {
    open_set();
    uint8_t nib = 0;
    unsigned l = 0, r = 0;
    std::vector<unsigned> slots;
    // Six new flows take slots from the weights 2 and 1 in schedule order: 0 1 0 0 1 0. The low
    // nibble is own queue + 1, so slot 0 gives 1 and slot 1 gives 2.
    for (uint16_t i = 0; i < 6; i++) {
        int fd =
            out(Pkt().udp("10.66.0.2", static_cast<uint16_t>(41000 + i), "10.66.0.3", 7000), &nib, &l, &r);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(set_.slot[l].sock, fd);
        EXPECT_EQ(ZVSD_QSOCK_NONE, r) << "no peer queue known yet";
        EXPECT_EQ(l + 1, nib) << "low nibble: own queue + 1, high: main socket of the peer";
        slots.push_back(l);
    }
    EXPECT_EQ((std::vector<unsigned>{0, 1, 0, 0, 1, 0}), slots);
    // an old flow keeps its queue whatever the schedule says next
    for (int k = 0; k < 4; k++) {
        out(Pkt().udp("10.66.0.2", 41001, "10.66.0.3", 7000), &nib, &l, &r);
        EXPECT_EQ(1u, l);
    }
    // the peer answers flow 41000 from its queue 2: answers go back to that queue
    Pkt answer = Pkt().udp("10.66.0.3", 7000, "10.66.0.2", 41000);
    auto ab = answer.bytes();
    // The peer's nibble 0x03 has low nibble 3, that is, peer queue 2. The next outgoing packet of
    // the flow then carries r = 2, with high nibble 3 and low nibble 1 (own queue 0): 0x31.
    zvsd_qsock_in(&set_, ab.data(), ab.size(), 0x03);
    out(Pkt().udp("10.66.0.2", 41000, "10.66.0.3", 7000), &nib, &l, &r);
    EXPECT_EQ(0u, l);
    EXPECT_EQ(2u, r);
    EXPECT_EQ(0x31, nib);
    // from the peer's main socket (nibble 0): no queue of the peer
    zvsd_qsock_in(&set_, ab.data(), ab.size(), 0x00);
    out(Pkt().udp("10.66.0.2", 41000, "10.66.0.3", 7000), &nib, &l, &r);
    EXPECT_EQ(ZVSD_QSOCK_NONE, r);
    EXPECT_EQ(0x01, nib);
}

TEST_F(QsockSockets, FlowsOfAQueueThatWentAwayMoveAndNewFlowsSkipIt) {
    open_set();
    uint8_t nib = 0;
    unsigned l = 0, r = 0;
    const Pkt on1 = Pkt().udp("10.66.0.2", 42001, "10.66.0.3", 7000);
    out(Pkt().udp("10.66.0.2", 42000, "10.66.0.3", 7000), &nib, &l, &r);
    ASSERT_EQ(0u, l);
    out(on1, &nib, &l, &r);
    ASSERT_EQ(1u, l);
    // queue 1 is no longer usable
    set_.slot[1].flags = 0;
    int fd = out(on1, &nib, &l, &r);
    EXPECT_EQ(0u, l) << "the flow moves";
    EXPECT_EQ(set_.slot[0].sock, fd);
    // and stays there once queue 1 is back
    set_.slot[1].flags = ZVSD_QSOCK_F_OPENED;
    out(on1, &nib, &l, &r);
    EXPECT_EQ(0u, l);
    set_.slot[1].flags = 0;
    // While slot 1 is unusable, every new flow gets 0, even where the schedule would say 1.
    for (uint16_t i = 0; i < 6; i++) {
        out(Pkt().udp("10.66.0.2", static_cast<uint16_t>(42100 + i), "10.66.0.3", 7000), &nib, &l, &r);
        EXPECT_EQ(0u, l) << "new flows skip the queue that went away";
    }
    // no usable queue at all: the main socket carries it
    set_.slot[0].flags = 0;
    LogCapture log;
    // With no usable queue, out returns -1 so the caller sends on the main socket, and it logs the
    // invalid descriptor.
    EXPECT_EQ(-1, out(Pkt().udp("10.66.0.2", 42200, "10.66.0.3", 7000), &nib, &l, &r));
    EXPECT_TRUE(log.has("QSOCK: fd invalid"));
}

TEST_F(QsockSockets, ModeOneUsesTheCurrentInterfaceOnly) {
    set_ = make_set(1, {{"lo", 1}, {"lo", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&set_));
    set_.server_addr = htonl(INADDR_LOOPBACK);
    set_.base_port = static_cast<uint16_t>(port_ + 1);
    ASSERT_GE(zvsd_qsock_open(nullptr, &set_), 0);
    uint8_t nib = 0;
    unsigned l = 0, r = 0;
    // Mode 1 sends every flow on the current interface, index 0 after init. Rotating moves even an
    // existing flow to 1.
    for (uint16_t i = 0; i < 3; i++) {
        out(Pkt().udp("10.66.0.2", static_cast<uint16_t>(43000 + i), "10.66.0.3", 7000), &nib, &l, &r);
        EXPECT_EQ(0u, l);
    }
    zvsd_qsock_rotate(&set_);
    out(Pkt().udp("10.66.0.2", 43000, "10.66.0.3", 7000), &nib, &l, &r);
    EXPECT_EQ(1u, l) << "mode 1 marks no flows: everything follows the current interface";
    // No connection record is created, so mode 1 keeps no per-flow mark.
    EXPECT_EQ(0u, zvsd_ct_count(zvsd_clt_conn_table()));
}

TEST_F(QsockSockets, NotInUseWithoutOpenQueues) {
    set_ = make_set(2, {{"lo", 1}, {"lo", 1}});
    ASSERT_EQ(0, zvsd_qsock_init(&set_));
    // init without open leaves the set unused. out must return -1 and leave the preset 0x55 nibble
    // alone, so the caller's header stays as it was.
    uint8_t nib = 0x55;
    unsigned l = 0, r = 0;
    EXPECT_EQ(-1, out(Pkt().udp("10.66.0.2", 1, "10.66.0.3", 2), &nib, &l, &r));
    EXPECT_EQ(0x55, nib) << "the header is left alone";
    EXPECT_EQ(-1, zvsd_qsock_out(nullptr, nullptr, 0, 0, &nib, &l, &r));
    zvsd_qsock_in(nullptr, nullptr, 0, 1);  // no set: nothing happens
}

}  // namespace

namespace {

// ---- configuration apply ----------------------------------------------------------------------

std::string member_text(const char *interfaces) {
    // SD-WAN off: the apply starts no session, only the interface set is handled
    return std::string(
               "[sdwan_global]\nenabled = 0\nuserid = 1001\naddress = 10.8.0.2/24\n"
               "[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = 127.0.0.1\n"
               "forward_ports_ext = 9\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\n"
               "report_host = 127.0.0.1\nreport_port = 9\n[sdwan_interfaces]\n") +
           interfaces;
}

// The apply reads a NUL-terminated char buffer; the vector makes a writable, terminated copy of
// the text.
bool apply_text(const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    return zvsd_clt_config_apply(buf.data());
}

TEST_F(QsockSockets, ReplacingTheSetClosesItsQueueSockets) {
    // Frees any client left by earlier code, so the first apply here creates a new one.
    zvsd_clt_free();
    LogCapture log;
    ASSERT_TRUE(apply_text(member_text("ifnames = lo,lo\nweight = 1,1\nmode = 2\n")));
    zvsd_clt_t *clt = zvsd_core.clt;
    ASSERT_NE(nullptr, clt);
    ASSERT_NE(nullptr, clt->qsock);
    EXPECT_EQ((std::vector<int>{0, 1}), schedule_of(*clt->qsock)) << "initialised by the first apply";
    const int before = zvsd_core.ev.registrations;
    clt->qsock->server_addr = htonl(INADDR_LOOPBACK);
    clt->qsock->base_port = static_cast<uint16_t>(port_ + 1);
    // The set is opened with the real client this time, so the apply's later replace must release
    // sockets owned through that client.
    ASSERT_GE(zvsd_qsock_open(clt, clt->qsock), 0);
    ASSERT_EQ(before + 2, zvsd_core.ev.registrations);

    // the same set again (connected to the same POP): kept, with its sockets
    clt->server.fwd->flags |= ZVSD_FWD_SELECTED;
    clt->server.fwd->selected = 0;
    zvsd_qsock_t *running = clt->qsock;
    ASSERT_TRUE(apply_text(member_text("ifnames = lo,lo\nweight = 1,1\nmode = 2\n")));
    EXPECT_EQ(running, clt->qsock);
    EXPECT_EQ(2, clt->qsock->nopen);

    // other weights: the old set and its sockets go, the new one is initialised
    log.clear();
    // Changed weights replace the set. Both old sockets are destroyed (two log lines) and leave
    // the loop, and the new set is initialised but not opened: nopen 0, schedule 0 1 0 for weights
    // 2 and 1.
    ASSERT_TRUE(apply_text(member_text("ifnames = lo,lo\nweight = 2,1\nmode = 2\n")));
    ASSERT_NE(nullptr, clt->qsock);
    EXPECT_EQ(2, log.count("QSOCK: destroy close "));
    EXPECT_TRUE(log.has("QSOCK: first or fixed initializer."));
    EXPECT_EQ(before, zvsd_core.ev.registrations) << "no socket of the replaced set left in the loop";
    EXPECT_EQ(0, clt->qsock->nopen);
    EXPECT_EQ((std::vector<int>{0, 1, 0}), schedule_of(*clt->qsock));
    zvsd_clt_free();
}

}  // namespace
