// Event loop semantics: soft timers, OS timers, idle time-outs on sockets, removal
// notices, callback return values, the registration bound, stop from another thread,
// destruction notices. Every test runs its own loop object.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "zv_test_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Calls {
    std::vector<int> what;    // `what` of each call
    std::vector<int> events;  // *events of each call
    int ret = 0;              // value to return
    int stop_after = 0;       // stop the loop after this many calls (0 = never)
    bool stop_on_expiry = false;
    zv_event_t *ev = nullptr;
    std::vector<Clock::time_point> when;
};

int record(int fd, void *user, int *events, int what) {
    Calls *c = (Calls *)user;
    c->what.push_back(what);
    c->events.push_back(*events);
    c->when.push_back(Clock::now());
    if (what == ZV_EV_READY && (*events & ZV_EV_READ) && fd >= 0) {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        (void)n;
    }
    if (c->stop_after && (int)c->what.size() >= c->stop_after) zv_ev_stop(c->ev);
    if (c->stop_on_expiry && (what & ZV_EV_EXPIRED)) zv_ev_stop(c->ev);
    return c->ret;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        zv_report_level = 0;
        ev = zv_event_t{};
        ev.handle = -2;
        ASSERT_EQ(zv_ev_init(&ev), 1);
    }
    void TearDown() override {
        if (ev.handle >= 0) zv_ev_destroy(&ev);
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Runs the loop with a watchdog that stops it after `limit`.
    void run_for(std::chrono::milliseconds limit) {
        std::atomic<bool> done{false};
        std::thread dog([&] {
            auto end = Clock::now() + limit;
            while (!done && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            zv_ev_stop(&ev);
        });
        zv_ev_run(&ev);
        done = true;
        dog.join();
    }
    std::pair<int, int> socket_pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
        fds.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    zv_event_node_t *add(int fd, unsigned events, unsigned period, Calls *c, unsigned cb_flags = 0) {
        zv_event_req_t r{};
        r.fd = fd;
        r.events = events;
        r.cb = record;
        r.cb_flags = cb_flags;
        r.period = period;
        r.user = c;
        c->ev = &ev;
        return zv_ev_add(&ev, &r);
    }
    zv_event_t ev{};
    std::vector<int> fds;
};

TEST_F(Loop, RequestWithoutDescriptorOrPeriodIsRefused) {
    Calls c;
    EXPECT_EQ(add(-1, 0, 0, &c), nullptr);
    EXPECT_NE(add(-1, 0, 1, &c), nullptr);
}

TEST_F(Loop, SoftTimerFiresOncePerPeriodOnSweepTicks) {
    Calls c;
    c.stop_after = 2;
    ASSERT_NE(add(-1, 0, 1, &c, ZV_EV_CB_REMOVE), nullptr);
    auto t0 = Clock::now();
    run_for(std::chrono::milliseconds(5000));
    ASSERT_EQ(c.what.size(), 2u);
    // what = callback flags | 4
    EXPECT_EQ(c.what[0], ZV_EV_CB_REMOVE | ZV_EV_EXPIRED);
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(c.when[0] - t0).count();
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(c.when[1] - c.when[0]).count();
    EXPECT_GE(first, 900);  // a 1 s period, rounded up to the sweep
    EXPECT_LE(first, 2200);
    EXPECT_GE(gap, 900);
    EXPECT_LE(gap, 2200);
}

TEST_F(Loop, TimerReturnValues) {
    // -1 removes the timer; anything but 0 and -1 fires again at the next sweep.
    Calls gone, again;
    gone.ret = -1;
    again.ret = 7;
    again.stop_after = 3;
    ASSERT_NE(add(-1, 0, 2, &gone), nullptr);
    ASSERT_NE(add(-1, 0, 2, &again), nullptr);
    auto t0 = Clock::now();
    run_for(std::chrono::milliseconds(8000));
    EXPECT_EQ(gone.what.size(), 1u);
    ASSERT_EQ(again.what.size(), 3u);
    // after the first expiry the deadline stays in the past: it fires at each sweep
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(again.when[2] - again.when[1]).count();
    EXPECT_LE(gap, 1300);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(again.when[0] - t0).count(), 1900);
}

TEST_F(Loop, OsTimerFiresAtItsOwnPace) {
    Calls c;
    c.stop_after = 4;
    c.ev = &ev;
    zv_event_node_t *n = zv_ev_add_timer(&ev, 50, 100, record, &c);
    ASSERT_NE(n, nullptr);
    auto t0 = Clock::now();
    run_for(std::chrono::milliseconds(3000));
    ASSERT_EQ(c.what.size(), 4u);
    EXPECT_EQ(c.what[0], ZV_EV_READY);
    EXPECT_EQ(c.events[0], ZV_EV_TIMER);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(c.when[3] - t0).count(), 900);
}

TEST_F(Loop, IdleTimeoutOnASocket) {
    // Traffic with return 0 keeps pushing the deadline; 2 s of silence expire it.
    auto [a, b] = socket_pair();
    Calls c;
    c.stop_on_expiry = true;
    ASSERT_NE(add(a, ZV_EV_READ, 2, &c), nullptr);
    std::atomic<Clock::time_point> last_send{Clock::now()};
    std::thread talker([&, peer = b] {
        for (int i = 0; i < 12; i++) {  // 3 s of traffic, one datagram every 250 ms
            ssize_t n = send(peer, "x", 1, 0);
            (void)n;
            last_send = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    run_for(std::chrono::milliseconds(9000));
    talker.join();
    size_t first_expiry = c.what.size();
    for (size_t i = 0; i < c.what.size(); i++)
        if (c.what[i] & ZV_EV_EXPIRED) {
            first_expiry = i;
            break;
        }
    ASSERT_LT(first_expiry, c.what.size()) << "no time-out after the traffic stopped";
    EXPECT_GE(first_expiry, 10u);  // the traffic came first
    auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.when[first_expiry] - last_send.load());
    EXPECT_GE(idle.count(), 1500);
    EXPECT_LE(idle.count(), 3500);
}

TEST_F(Loop, ReadyReturnMinusOneRemovesAndCloses) {
    auto [a, b] = socket_pair();
    Calls c;
    c.ret = -1;
    ASSERT_NE(add(a, ZV_EV_READ, 0, &c), nullptr);
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    run_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(c.what.size(), 1u);
    EXPECT_EQ(fcntl(a, F_GETFD), -1);  // closed by the loop
    EXPECT_EQ(ev.registrations, 0);    // the loop ended and gave everything up
}

TEST_F(Loop, ReadyReturnOneReregistersWithNewMask) {
    // The callback asks for writability; a datagram socket is always writable.
    auto [a, b] = socket_pair();
    fds.push_back(a);
    struct Flip {
        int calls = 0;
        std::vector<int> seen;
        zv_event_t *ev;
    } f;
    f.ev = &ev;
    zv_event_req_t r{};
    r.fd = a;
    r.events = ZV_EV_READ;
    r.user = &f;
    r.cb = [](int fd, void *user, int *events, int what) -> int {
        Flip *s = (Flip *)user;
        s->seen.push_back(*events);
        char buf[8];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        (void)n;
        if (++s->calls == 3) zv_ev_stop(s->ev);
        *events = ZV_EV_READ | ZV_EV_WRITE;
        return 1;
    };
    ASSERT_NE(zv_ev_add(&ev, &r), nullptr);
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    run_for(std::chrono::milliseconds(2000));
    ASSERT_GE(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0], ZV_EV_READ);
    EXPECT_EQ(f.seen[1], ZV_EV_WRITE);
}

TEST_F(Loop, DeleteByDescriptorNotifiesAndClosingFormCloses) {
    auto [a, b] = socket_pair();
    Calls told, quiet;
    auto [c2, d2] = socket_pair();
    ASSERT_NE(add(a, ZV_EV_READ, 0, &told, ZV_EV_CB_REMOVE), nullptr);
    ASSERT_NE(add(c2, ZV_EV_READ, 0, &quiet, 0), nullptr);
    EXPECT_TRUE(zv_ev_del(&ev, a, nullptr));
    ASSERT_EQ(told.what.size(), 1u);
    EXPECT_EQ(told.what[0], ZV_EV_REMOVED);
    EXPECT_EQ(fcntl(a, F_GETFD), -1);
    EXPECT_TRUE(zv_ev_del(&ev, c2, nullptr));
    EXPECT_TRUE(quiet.what.empty());
    EXPECT_EQ(ev.registrations, 1);  // the master tick
    (void)b;
    (void)d2;
}

TEST_F(Loop, DeleteNonClosingFormKeepsTheDescriptor) {
    auto [a, b] = socket_pair();
    fds.push_back(a);
    Calls c;
    zv_event_node_t *n = add(a, ZV_EV_READ, 0, &c);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(zv_ev_del(&ev, -2, n));
    EXPECT_NE(fcntl(a, F_GETFD), -1);
    (void)b;
}

TEST_F(Loop, DeleteUnknownDescriptorLogsAndStillCloses) {
    auto [a, b] = socket_pair();
    StdoutCapture cap;
    EXPECT_FALSE(zv_ev_del(&ev, a, nullptr));
    EXPECT_NE(cap.text().find("zv_event: delete event node failure"), std::string::npos);
    EXPECT_EQ(fcntl(a, F_GETFD), -1);
    EXPECT_FALSE(zv_ev_del(&ev, -1, nullptr));  // neither node nor descriptor
    (void)b;
}

TEST_F(Loop, SixtyFifthRegistrationFails) {
    // The master tick holds one of the 64 registrations.
    std::vector<Calls> calls(64);
    int added = 0, first = -1;
    for (int i = 0; i < 63; i++) {
        auto [a, b] = socket_pair();
        if (first < 0)
            first = a;
        else
            fds.push_back(a);
        if (add(a, ZV_EV_READ, 0, &calls[(size_t)i])) added++;
        (void)b;
    }
    EXPECT_EQ(added, 63);
    auto [x, y] = socket_pair();
    fds.push_back(x);
    StdoutCapture cap;
    EXPECT_EQ(add(x, ZV_EV_READ, 0, &calls[63]), nullptr);
    std::string out = cap.text();
    EXPECT_NE(out.find("register event failed: "), std::string::npos) << out;
    EXPECT_NE(out.find(", fd = " + std::to_string(x)), std::string::npos) << out;
    // soft timers are not registrations
    Calls t;
    EXPECT_NE(add(-1, 0, 5, &t), nullptr);
    // freeing one slot makes room again
    ASSERT_TRUE(zv_ev_del(&ev, first, nullptr));
    EXPECT_NE(add(x, ZV_EV_READ, 0, &calls[63]), nullptr);
    (void)y;
}

TEST_F(Loop, CallbackMayRemoveAnotherNodeOfTheSameBatch) {
    // Both sockets are ready in one wait; whichever runs first removes the other.
    auto [a, b] = socket_pair();
    auto [c2, d2] = socket_pair();
    struct Pair {
        zv_event_t *ev;
        zv_event_node_t *other[2];
        int calls = 0;
    } p;
    p.ev = &ev;
    auto cb = [](int fd, void *user, int *events, int what) -> int {
        Pair *s = (Pair *)user;
        s->calls++;
        for (auto *&o : s->other)
            if (o && o->fd != fd) {
                zv_ev_del(s->ev, o->fd, o);
                o = nullptr;
            }
        zv_ev_stop(s->ev);
        char buf[8];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        (void)n;
        return 0;
    };
    zv_event_req_t r{};
    r.events = ZV_EV_READ;
    r.cb = cb;
    r.user = &p;
    r.fd = a;
    p.other[0] = zv_ev_add(&ev, &r);
    r.fd = c2;
    p.other[1] = zv_ev_add(&ev, &r);
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    ASSERT_EQ(send(d2, "x", 1, 0), 1);
    run_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(p.calls, 1);  // the removed node was skipped
}

TEST_F(Loop, TimerMayRemoveTheNextTimerDuringTheSweep) {
    struct Killer {
        zv_event_t *ev;
        zv_event_node_t *victim;
        int calls = 0;
    } k;
    Calls victim_calls;
    k.ev = &ev;
    victim_calls.ev = &ev;
    // prepended: the later-added node is swept first
    zv_event_req_t r{};
    r.fd = -1;
    r.period = 1;
    r.cb = record;
    r.user = &victim_calls;
    k.victim = zv_ev_add(&ev, &r);
    r.cb = [](int, void *user, int *, int) -> int {
        Killer *s = (Killer *)user;
        if (s->victim) zv_ev_del(s->ev, -1, s->victim);
        s->victim = nullptr;
        if (++s->calls == 2) zv_ev_stop(s->ev);
        return 0;
    };
    r.user = &k;
    zv_event_node_t *killer = zv_ev_add(&ev, &r);
    ASSERT_NE(killer, nullptr);
    // Both due at the same instant: added a millisecond apart, a sweep could fall between
    // the two deadlines and run the victim before the killer is due.
    killer->deadline_ms = k.victim->deadline_ms;
    run_for(std::chrono::milliseconds(5000));
    EXPECT_EQ(k.calls, 2);
    EXPECT_TRUE(victim_calls.what.empty());
}

TEST_F(Loop, StopFromAnotherThreadEndsTheLoopWithinASecond) {
    Calls c;
    ASSERT_NE(add(-1, 0, 60, &c), nullptr);  // something to keep the loop busy
    std::atomic<Clock::time_point> asked{};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        asked = Clock::now();
        zv_ev_stop(&ev);
    });
    zv_ev_run(&ev);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked.load()).count();
    t.join();
    EXPECT_LE(took, 1500);  // the master tick wakes the wait once a second
    EXPECT_EQ(ev.handle, -1);  // the loop destroyed itself
}

TEST_F(Loop, DestroyNotifiesTimersThatAskedForIt) {
    Calls asked, silent;
    ASSERT_NE(add(-1, 0, 30, &asked, ZV_EV_CB_DESTROY), nullptr);
    ASSERT_NE(add(-1, 0, 30, &silent, 0), nullptr);
    zv_ev_destroy(&ev);
    ASSERT_EQ(asked.what.size(), 1u);
    EXPECT_EQ(asked.what[0], ZV_EV_DESTROY);
    EXPECT_TRUE(silent.what.empty());
    zv_ev_destroy(&ev);  // a second destruction is harmless
}

TEST_F(Loop, ModReregistersTheInterestMask) {
    auto [a, b] = socket_pair();
    fds.push_back(a);
    Calls c;
    c.stop_after = 1;
    zv_event_node_t *n = add(a, ZV_EV_READ, 0, &c);
    ASSERT_NE(n, nullptr);
    n->events = ZV_EV_WRITE;
    EXPECT_TRUE(zv_ev_mod(&ev, n));
    run_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(c.what.size(), 1u);
    EXPECT_EQ(c.events[0], ZV_EV_WRITE);
    (void)b;
}

TEST(SocketHelpers, CreateBindListen) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int l = zv_ev_create_listen(&a, (int)SOCK_STREAM | ZV_SOCK_NONBLOCK, 1);
    ASSERT_GE(l, 0);
    EXPECT_NE(fcntl(l, F_GETFL) & O_NONBLOCK, 0);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(l, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);
    socklen_t alen = sizeof a;
    getsockname(l, (struct sockaddr *)&a, &alen);
    // binding the same port with a listener present fails with the logged text
    StdoutCapture cap;
    EXPECT_EQ(zv_ev_create_listen(&a, SOCK_STREAM, 0), -1);
    EXPECT_NE(cap.text().find("bind socket failure: "), std::string::npos);
    close(l);
    int u = zv_ev_create_sock_ip("127.0.0.1", 0, SOCK_DGRAM, 0, 1);
    ASSERT_GE(u, 0);
    EXPECT_EQ(fcntl(u, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(zv_ev_set_nonblock(u), 0);
    EXPECT_NE(fcntl(u, F_GETFL) & O_NONBLOCK, 0);
    close(u);
}

}  // namespace
