// The client's limiters on the message layer's send path, against a loopback socket
// standing in for the server: what is delayed, what is dropped, what the senders are told,
// and what a drain sends later.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_qos.h"
#include "share/zv_msg.h"

namespace {

// Bytes of one relayed data message: 32-byte header + payload.
constexpr size_t kPayload = 1000 - ZVSD_FWD_HEAD_LEN;
constexpr int kDgram = ZVSD_PREFIX_LEN + 1000;

// Takes every token and holds the next refill back (its clock reading is later than any).
void empty_bucket(zv_qos_t *q) {
    q->tokens = 0;
    q->last_ms = UINT64_MAX;
}

class ClientQos : public ::testing::Test {
protected:
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_set_report(2);
        rx_ = socket(AF_INET, SOCK_DGRAM, 0);
        tx_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(rx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        socklen_t sl = sizeof sa;
        getsockname(rx_, reinterpret_cast<sockaddr *>(&sa), &sl);
        rx_port_ = ntohs(sa.sin_port);
        int big = 4 << 20;  // every datagram of a test waits here until it is counted
        if (setsockopt(rx_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
            setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        fcntl(rx_, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(0, connect(tx_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        buf_.assign(ZVSD_PREFIX_LEN + 2048, 0);
    }
    void TearDown() override {
        zvsd_qos_free();
        zvsd_set_report(1);
        if (tx_ >= 0) close(tx_);
        close(rx_);
    }

    uint8_t *data_msg() {
        uint8_t *m = buf_.data() + ZVSD_PREFIX_LEN;
        zvsd_fwd_head_init(m, ZVSD_T_DATA, 1, 2, 0, kPayload);
        return m;
    }
    uint8_t *keepalive_msg() {
        uint8_t *m = buf_.data() + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(m, 0, 1);
        m[0] = ZVSD_T_KEEP;
        return m;
    }
    // Datagrams waiting on the server socket (read and counted).
    int received() {
        int n = 0;
        uint8_t b[4096];
        pollfd p{rx_, POLLIN, 0};
        while (poll(&p, 1, 20) > 0 && recv(rx_, b, sizeof b, 0) > 0) n++;
        return n;
    }

    int rx_ = -1, tx_ = -1;
    uint16_t rx_port_ = 0;
    std::vector<uint8_t> buf_;
};

TEST_F(ClientQos, ConfigureCreatesRetunesAndRemoves) {
    EXPECT_FALSE(zvsd_qos_any());
    struct Step {
        int which;
        uint32_t bytes_per_sec;
        bool fwd, peer;
    } steps[] = {
        {ZVSD_QOS_FWD, 1000, true, false},  // 8000 bit/s: 1000 bytes/s
        {ZVSD_QOS_PEER, 125000, true, true},
        {ZVSD_QOS_FWD, 0, false, true},
        {ZVSD_QOS_PEER, 0, false, false},
        // removing what is not there
        {ZVSD_QOS_PEER, 0, false, false},
    };
    for (const auto &s : steps) {
        EXPECT_TRUE(zvsd_qos_configure(s.which, s.bytes_per_sec));
        EXPECT_EQ(zvsd_core.qos_fwd != nullptr, s.fwd);
        EXPECT_EQ(zvsd_core.qos_peer != nullptr, s.peer);
        EXPECT_EQ(zvsd_qos_any(), s.fwd || s.peer);
        EXPECT_EQ(zvsd_qos_stats(ZVSD_QOS_FWD) != nullptr, s.fwd);
    }
    EXPECT_FALSE(zvsd_qos_configure(2, 1000));
    EXPECT_FALSE(zvsd_qos_configure(-1, 1000));
    EXPECT_EQ(zvsd_qos_stats(7), nullptr);
}

TEST_F(ClientQos, RelayedDataIsDelayedThenDroppedAndDrained) {
    // 1 Mbit/s: 125 bytes/ms, 62,500 bytes of burst, 50 slots (49 usable).
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_FWD, 125000));
    int now = 0, queued_or_now = 0, dropped = 0;
    for (int i = 0; i < 200; i++) {
        int r = zvsd_qos_send_msg(tx_, data_msg());
        if (r == kDgram)
            queued_or_now++;
        else if (r == 0)
            dropped++;
        else
            ADD_FAILURE() << "send " << i << " returned " << r;
    }
    const zv_qos_stats_t *st = zvsd_qos_stats(ZVSD_QOS_FWD);
    ASSERT_NE(st, nullptr);
    now = static_cast<int>(st->passed);
    // 62,500 bytes / 1012 bytes per datagram: 61 go at once (more if the clock moved on).
    EXPECT_GE(now, 61);
    EXPECT_EQ(st->queued, 49u);
    EXPECT_EQ(queued_or_now, now + 49) << "queued datagrams are reported as sent";
    EXPECT_EQ(dropped, 200 - now - 49);
    EXPECT_EQ(st->dropped, static_cast<uint64_t>(dropped));
    EXPECT_EQ(received(), now);

    // Control messages to the server are never limited, even with the ring full.
    EXPECT_EQ(zvsd_send_msg(tx_, keepalive_msg(), 1), ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN);
    EXPECT_EQ(received(), 1);

    // 500 ms of tokens (62,500 bytes): the 49 queued datagrams go in one drain.
    zv_clock_advance_ms(500);
    zvsd_qos_drain_now();
    EXPECT_EQ(st->drained, 49u);
    EXPECT_EQ(received(), 49);
    EXPECT_EQ(zv_qos_queued(zvsd_core.qos_fwd), 0u);
}

TEST_F(ClientQos, DirectPathDataUsesThePeerLimiter) {
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_PEER, 999));  // 128 bytes/ms (the minimum), 64,000 of burst
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    int sent = 0;
    while (sent < 1000 && zvsd_core.qos_peer->stats.queued == 0) {
        ASSERT_EQ(zvsd_qos_send_peer(peer, lo, rx_port_, data_msg()), kDgram);
        sent++;
    }
    // 64,000 / 1012: 63 go at once (more only if the clock moved on meanwhile).
    const int passed = static_cast<int>(zvsd_core.qos_peer->stats.passed);
    EXPECT_GE(passed, 63);
    EXPECT_EQ(passed + 1, sent);
    // Relayed data is not touched by the peer limiter.
    for (int i = 0; i < 30; i++) ASSERT_EQ(zvsd_qos_send_msg(tx_, data_msg()), kDgram);
    EXPECT_EQ(received(), passed + 30);
    // The queued datagram keeps its address and port.
    zv_clock_advance_ms(100);
    zvsd_qos_drain_now();
    EXPECT_EQ(received(), 1);
    close(peer);
}

TEST_F(ClientQos, RemovedLimiterSendsDirectly) {
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_FWD, 125000));
    empty_bucket(zvsd_core.qos_fwd);
    EXPECT_EQ(zvsd_qos_send_msg(tx_, data_msg()), kDgram);
    EXPECT_EQ(received(), 0) << "queued";
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_FWD, 0));
    for (int i = 0; i < 30; i++) ASSERT_EQ(zvsd_qos_send_msg(tx_, data_msg()), kDgram);
    EXPECT_EQ(received(), 30);
}

// A delayed datagram whose socket was closed, and whose number now belongs to a stream,
// is not written into that stream.
TEST_F(ClientQos, DelayedDatagramNeverGoesIntoAReusedStreamSocket) {
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_FWD, 125000));
    empty_bucket(zvsd_core.qos_fwd);
    const int fd = tx_;
    EXPECT_EQ(zvsd_qos_send_msg(fd, data_msg()), kDgram);
    EXPECT_EQ(zv_qos_queued(zvsd_core.qos_fwd), 1u);
    close(fd);
    tx_ = -1;
    int sp[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
    if (sp[0] != fd) {
        ASSERT_EQ(fd, dup2(sp[0], fd));
        close(sp[0]);
    }
    zv_clock_advance_ms(2000);
    zvsd_qos_drain_now();
    EXPECT_EQ(zv_qos_queued(zvsd_core.qos_fwd), 0u) << "taken from the ring";
    uint8_t b[16];
    EXPECT_EQ(recv(sp[1], b, sizeof b, MSG_DONTWAIT), -1) << "nothing written into the stream";
    close(fd);
    close(sp[1]);
}

// The drain timer on a running loop: registered once, it sends what waits (its first tick
// 3 s after registering), and once no limiter is left it removes itself and can be
// registered again.
TEST_F(ClientQos, DrainTimerDrainsAndRemovesItself) {
    zvsd_core.flags &= static_cast<uint16_t>(~ZVSD_F_DRAIN_TIMER);
    zvsd_core.ev.handle = -2;
    zvsd_core.ev.max_events = ZV_EV_DEFAULT_MAX_EVENTS;
    zvsd_core.ev.create_arg = 2;
    zvsd_core.ev.timeout_ms = 0;
    zvsd_qos_drain_start();
    EXPECT_FALSE(zvsd_core.flags & ZVSD_F_DRAIN_TIMER) << "no limiter, no loop: nothing registered";
    ASSERT_TRUE(zv_ev_init(&zvsd_core.ev));
    zvsd_qos_drain_start();
    EXPECT_FALSE(zvsd_core.flags & ZVSD_F_DRAIN_TIMER) << "no limiter: nothing registered";

    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_FWD, 125000));
    empty_bucket(zvsd_core.qos_fwd);
    ASSERT_EQ(zvsd_qos_send_msg(tx_, data_msg()), kDgram);
    ASSERT_EQ(zv_qos_queued(zvsd_core.qos_fwd), 1u);
    zvsd_qos_drain_start();
    EXPECT_TRUE(zvsd_core.flags & ZVSD_F_DRAIN_TIMER);

    // A watcher ticking every 100 ms from 3.25 s on: it sees the queue drained, removes the
    // limiter, and ends the loop once the drain timer is gone (at most 20 ticks).
    struct Watch {
        int ticks = 0;
        bool drained = false, removed_itself = false;
    } w;
    auto watch = [](int, void *user, int *, int) -> int {
        auto *self = static_cast<Watch *>(user);
        if (self->ticks++ == 0) {
            self->drained = zv_qos_queued(zvsd_core.qos_fwd) == 0 && zvsd_core.qos_fwd->stats.drained == 1;
            zvsd_qos_configure(ZVSD_QOS_FWD, 0);
        } else if (!(zvsd_core.flags & ZVSD_F_DRAIN_TIMER)) {
            self->removed_itself = true;
            zv_ev_stop(&zvsd_core.ev);
        }
        if (self->ticks >= 20) zv_ev_stop(&zvsd_core.ev);
        return 0;
    };
    ASSERT_NE(zv_ev_add_timer(&zvsd_core.ev, 3250, 100, watch, &w), nullptr);
    zv_ev_run(&zvsd_core.ev);
    EXPECT_TRUE(w.drained) << "the queued datagram went with the timer's first tick";
    EXPECT_TRUE(w.removed_itself) << "the timer went once no limiter was left";
    EXPECT_EQ(received(), 1);
    // On a new loop a new limiter registers it again.
    zvsd_core.ev.handle = -2;
    ASSERT_TRUE(zv_ev_init(&zvsd_core.ev));
    ASSERT_TRUE(zvsd_qos_configure(ZVSD_QOS_PEER, 125000));
    zvsd_qos_drain_start();
    EXPECT_TRUE(zvsd_core.flags & ZVSD_F_DRAIN_TIMER);
    zv_ev_destroy(&zvsd_core.ev);
    zvsd_core.ev.handle = -2;
    zvsd_core.flags &= static_cast<uint16_t>(~ZVSD_F_DRAIN_TIMER);
}

}  // namespace
