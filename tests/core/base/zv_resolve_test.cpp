// Name resolution through the loop against small DNS servers run by the test on
// 127.0.0.1: literal shortcut, caching with round robin, the 150 s refresh window,
// expiry, retries over the servers, forged replies.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "zv_test_dns.h"

namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 with a chosen behaviour.
class FakeDns {
public:
    // ANSWER replies with the asked name and the stored addresses, GARBAGE replies with a
    // different question name, SILENT sends nothing, and FORGE sends the right reply from a second
    // socket, so its source port differs from the one queried.
    enum Mode { ANSWER, GARBAGE, SILENT, FORGE };
    explicit FakeDns(Mode m) : mode_(m) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // other_ is bound to its own loopback port and sends only in FORGE mode.
        other_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is zero from the value-initialisation, so the kernel picks a free port;
        // getsockname then reads back the port of fd_, which endpoint() reports.
        bind(fd_, (struct sockaddr *)&a, sizeof a);
        bind(other_, (struct sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (struct sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        // The thread starts only after both sockets are bound and port_ is known, since serve()
        // reads all of them.
        th_ = std::thread([this] { serve(); });
    }
    ~FakeDns() {
        // serve() sees stop_ within one 20 ms poll round; the sockets are closed only after join,
        // so the thread never touches a closed descriptor.
        stop_ = true;
        th_.join();
        close(fd_);
        close(other_);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // May be called while the thread serves: mu_ guards answers_ and names_, and a new set changes
    // the reply to every later query for that name.
    void set(const std::string &name, std::vector<std::array<uint8_t, 4>> addrs) {
        std::lock_guard<std::mutex> g(mu_);
        answers_[name] = std::move(addrs);
    }
    // Counts every parsed query, including those that SILENT mode leaves unanswered.
    int queries() const { return queries_; }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(mu_);
        return names_;
    }

private:
    // Polling with a 20 ms time-out instead of blocking lets the loop notice stop_.
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[512];
            struct sockaddr_in from {};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
            // Shorter datagrams cannot hold the 12-byte header plus one name byte, so they are
            // dropped without being counted.
            if (n < 13) continue;
            std::string name;
            // Reads the question name at offset 12 as length-prefixed labels joined by dots,
            // stopping at a zero length or at the end of the datagram; for example 3 'n' 'e' 'w' 4
            // 't' 'e' 's' 't' 0 gives "new.test". Each label is clipped to the bytes left.
            for (size_t off = 12; off < (size_t)n && buf[off];) {
                size_t l = buf[off];
                if (!name.empty()) name += '.';
                name.append((const char *)buf + off + 1, std::min(l, (size_t)n - off - 1));
                off += 1 + l;
            }
            // The big-endian identifier is echoed back so the reply matches the query.
            uint16_t id = (uint16_t)(buf[0] << 8 | buf[1]);
            std::vector<zvtest::Rr> rrs;
            {
                std::lock_guard<std::mutex> g(mu_);
                names_.push_back(name);
                // operator[] creates an empty entry for an unknown name, so such names get a reply
                // with no answers.
                for (auto &a : answers_[name]) rrs.push_back(zvtest::a_record(a[0], a[1], a[2], a[3]));
            }
            // Counted before the mode switch, so SILENT queries count as well.
            queries_++;
            std::vector<uint8_t> out;
            int sock = fd_;
            switch (mode_) {
                case SILENT:
                    continue;
                case GARBAGE:
                    out = zvtest::reply(id, "garbage.invalid", rrs);
                    break;
                case ANSWER:
                    out = zvtest::reply(id, name, rrs);
                    break;
                case FORGE:  // right answer, wrong sender
                    out = zvtest::reply(id, name, rrs);
                    sock = other_;
                    break;
            }
            // The reply goes to the address and port that recvfrom reported for the query.
            sendto(sock, out.data(), out.size(), 0, (struct sockaddr *)&from, flen);
        }
    }
    Mode mode_;
    int fd_, other_;
    uint16_t port_;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mu_;
    std::map<std::string, std::vector<std::array<uint8_t, 4>>> answers_;
    std::vector<std::string> names_;
};

// Takes an address in network byte order, as zv_ev_resolve and inet_addr return it, and formats it
// as dotted text.
std::string dotted(uint32_t a) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// Runs the loop and calls `step` every 50 ms on the loop thread until it returns true
// or `limit` passes. The cache lives only while the loop runs, so a whole scenario is
// one step function.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override { zv_report_level = 1; }
    void TearDown() override {
        // Clearing the server list keeps one test's fake servers from reaching the next test.
        zv_dns_set_servers(nullptr);
        zv_report_level = 0;
    }
    // Counts the entries in /proc/self/fd, which include "." and ".." and the descriptor of the
    // open directory itself; these extras are the same on each call, so two counts can be
    // compared.
    static int open_fds() {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d)) n++;
            closedir(d);
        }
        return n;
    }
    // Each call sets up a fresh zeroed event; drive returns false when zv_ev_init fails or when
    // the limit passes before step returns true.
    bool drive(std::function<bool()> step, std::chrono::milliseconds limit) {
        ev = zv_event_t{};
        ev.handle = -2;
        if (zv_ev_init(&ev) != 1) return false;
        // ctx lives on this frame, and the timer reaches it only while zv_ev_run runs, which ends
        // before drive returns.
        struct Ctx {
            std::function<bool()> step;
            zv_event_t *ev;
            bool done = false;
            std::chrono::steady_clock::time_point end;
        } ctx{std::move(step), &ev, false, std::chrono::steady_clock::now() + limit};
        zv_ev_add_timer(
            &ev, 10, 50,
            [](int, void *user, int *, int) -> int {
                Ctx *c = (Ctx *)user;
                // A true step stops the loop and marks success; otherwise the deadline is checked
                // only after the step, so the step runs once more after the limit has passed.
                if (c->step()) {
                    c->done = true;
                    zv_ev_stop(c->ev);
                } else if (std::chrono::steady_clock::now() > c->end) {
                    zv_ev_stop(c->ev);
                }
                return 0;
            },
            &ctx);
        zv_ev_run(&ev);
        return ctx.done;
    }
    // Kept as a member so the steps, and the assertions after drive, can read it, such as the
    // names list once the loop has exited.
    zv_event_t ev{};
};

TEST_F(Resolve, LiteralNeedsNoQuery) {
    FakeDns dns(FakeDns::ANSWER);
    ASSERT_EQ(zv_dns_set_servers(dns.endpoint().c_str()), 0);
    // got starts at 1, so a step that never ran shows up as a wrong address rather than as 0.
    uint32_t got = 1;
    bool done = drive(
        [&] {
            got = zv_ev_resolve(&ev, "10.0.0.1");
            return true;
        },
        2s);
    ASSERT_TRUE(done);
    EXPECT_EQ(dotted(got), "10.0.0.1");
    // A literal is returned without any loop, and a null name gives 0.
    EXPECT_EQ(zv_ev_resolve(nullptr, "192.168.1.20"), inet_addr("192.168.1.20"));  // no loop needed
    EXPECT_EQ(zv_ev_resolve(&ev, nullptr), 0u);
    // The pause gives the server time to record any stray query before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dns.queries(), 0);
}

TEST_F(Resolve, NonLiteralsAreAskedFor) {
    // "1.2.3" and "0.1.2.3" are not literals: they go to the server as names.
    FakeDns dns(FakeDns::ANSWER);
    dns.set("1.2.3", {{{9, 9, 9, 1}}});
    dns.set("0.1.2.3", {{{9, 9, 9, 2}}});
    ASSERT_EQ(zv_dns_set_servers(dns.endpoint().c_str()), 0);
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(drive(
        [&] {
            // The first calls return 0 and send the queries; the step repeats every 50 ms until
            // both answers are cached.
            a = zv_ev_resolve(&ev, "1.2.3");
            b = zv_ev_resolve(&ev, "0.1.2.3");
            return a && b;
        },
        3s));
    EXPECT_EQ(dotted(a), "9.9.9.1");
    EXPECT_EQ(dotted(b), "9.9.9.2");
}

TEST_F(Resolve, AnswerIsCachedAndRotated) {
    FakeDns dns(FakeDns::ANSWER);
    dns.set("center.test", {{{10, 0, 0, 1}}, {{10, 0, 0, 2}}});
    ASSERT_EQ(zv_dns_set_servers(dns.endpoint().c_str()), 0);
    std::vector<std::string> seen;
    // 1 marks "not yet called", since 0 is itself a possible result.
    uint32_t first_call = 1;
    ASSERT_TRUE(drive(
        [&] {
            uint32_t a = zv_ev_resolve(&ev, "center.test");
            if (first_call == 1) first_call = a;
            if (a) seen.push_back(dotted(a));
            // Each non-zero call yields the next cached address in turn; four of them after a
            // single query show that the cache answered, not the server.
            return seen.size() == 4;
        },
        3s));
    EXPECT_EQ(first_call, 0u);  // nothing known before the answer
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(dns.queries(), 1);
}

TEST_F(Resolve, RefreshWindowAndExpiry) {
    FakeDns dns(FakeDns::ANSWER);
    dns.set("svc.test", {{{10, 1, 1, 1}}});
    ASSERT_EQ(zv_dns_set_servers(dns.endpoint().c_str()), 0);
    // Phase 0 waits for the answer, 1 checks the refresh, 2 waits for the refreshed address, 3
    // checks the expired lookup, and the last phase waits for the new answer.
    int phase = 0;
    std::vector<uint32_t> results;
    // shifted sums every advance so the clock can be put back once the loop ends.
    int64_t shifted = 0;
    bool done = drive(
        [&] {
            uint32_t a = zv_ev_resolve(&ev, "svc.test");
            switch (phase) {
                case 0:  // wait for the first answer
                    if (a) {
                        phase = 1;
                        dns.set("svc.test", {{{10, 2, 2, 2}}});
                        // 160 s later fewer than 150 s are left: old address plus a refresh
                        zv_clock_advance_ms(160000);
                        shifted += 160000;
                    }
                    return false;
                case 1:
                    results.push_back(a);  // still the old address, refresh sent
                    phase = 2;
                    return false;
                case 2:
                    // Waits until the refresh answer has replaced the cached address.
                    if (a == inet_addr("10.2.2.2")) {
                        phase = 3;
                        dns.set("svc.test", {{{10, 3, 3, 3}}});
                        zv_clock_advance_ms(301000);  // past the expiry: nothing until the answer
                        shifted += 301000;
                    }
                    return false;
                case 3:
                    results.push_back(a);
                    phase = 4;
                    return false;
                default:
                    return a == inet_addr("10.3.3.3");
            }
        },
        5s);
    // The clock is put back before any assertion, so a failing ASSERT cannot leave it shifted for
    // later tests.
    zv_clock_advance_ms(-shifted);
    ASSERT_TRUE(done) << "phase " << phase;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(dotted(results[0]), "10.1.1.1");
    EXPECT_EQ(results[1], 0u);
    // One first query, one refresh and one query after expiry.
    EXPECT_EQ(dns.queries(), 3);
}

TEST_F(Resolve, BadReplyMovesToTheNextServerAtOnce) {
    // The bad server replies with a question name different from the one it was asked.
    FakeDns bad(FakeDns::GARBAGE), good(FakeDns::ANSWER);
    good.set("retry.test", {{{10, 7, 7, 7}}});
    bad.set("retry.test", {{{6, 6, 6, 6}}});
    ASSERT_EQ(zv_dns_set_servers((bad.endpoint() + "," + good.endpoint()).c_str()), 0);
    uint32_t a = 0;
    // The limit is no longer than the 1500 ms a silent server takes in the next test, so success
    // shows that the switch did not wait for a time-out.
    ASSERT_TRUE(drive([&] { return (a = zv_ev_resolve(&ev, "retry.test")) != 0; }, 1500ms));
    EXPECT_EQ(dotted(a), "10.7.7.7");
    // Each server is asked exactly once.
    EXPECT_EQ(bad.queries(), 1);
    EXPECT_EQ(good.queries(), 1);
}

TEST_F(Resolve, SilenceTimesOutThenTheNextServerAnswers) {
    FakeDns quiet(FakeDns::SILENT), good(FakeDns::ANSWER);
    good.set("slow.test", {{{10, 8, 8, 8}}});
    ASSERT_EQ(zv_dns_set_servers((quiet.endpoint() + "," + good.endpoint()).c_str()), 0);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t a = 0;
    // The first query goes to the silent server; the good server is asked only after that query
    // times out.
    ASSERT_TRUE(drive([&] { return (a = zv_ev_resolve(&ev, "slow.test")) != 0; }, 6s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(dotted(a), "10.8.8.8");
    EXPECT_GE(took, 1500ms);  // the 2 s time-out, on the 1 s sweep
    // The silent server is asked only once before the next server is tried.
    EXPECT_EQ(quiet.queries(), 1);
}

TEST_F(Resolve, GivesUpAfterFiveAttemptsThenAsksAgain) {
    FakeDns bad(FakeDns::GARBAGE);
    ASSERT_EQ(zv_dns_set_servers(bad.endpoint().c_str()), 0);
    int fds_before = open_fds();
    int calls = 0;
    // drive's result is ignored, because the step ends the loop after its 20th call either way.
    drive(
        [&] {
            zv_ev_resolve(&ev, "never.test");
            return ++calls == 20;  // 1 s of calls
        },
        3s);
    // attempts 0..4 of the first query, then a new query from a later call
    EXPECT_GE(bad.queries(), 6);
    EXPECT_EQ(open_fds(), fds_before);  // query sockets, timers and the epoll set are all closed
    auto names = bad.names();
    // Every query, first or retried, asks for the same name.
    for (auto &n : names) EXPECT_EQ(n, "never.test");
}

TEST_F(Resolve, ForgedReplyFromAnotherSenderIsIgnored) {
    FakeDns forger(FakeDns::FORGE);
    forger.set("bank.test", {{{6, 6, 6, 6}}});
    ASSERT_EQ(zv_dns_set_servers(forger.endpoint().c_str()), 0);
    uint32_t a = 0;
    int calls = 0;
    drive(
        [&] {
            // OR keeps any non-zero result from any call, so one accepted forged reply would fail
            // the test.
            a |= zv_ev_resolve(&ev, "bank.test");
            return ++calls == 16;  // 800 ms
        },
        3s);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(forger.queries(), 1);  // no retry either: the time-out has not passed
}

TEST_F(Resolve, StaleNamesLeaveTheCache) {
    FakeDns dns(FakeDns::ANSWER);
    dns.set("old.test", {{{10, 0, 0, 5}}});
    dns.set("new.test", {{{10, 0, 0, 6}}});
    ASSERT_EQ(zv_dns_set_servers(dns.endpoint().c_str()), 0);
    int phase = 0;
    int64_t shifted = 0;
    size_t before = 0, after = 0;
    auto count = [&] {
        size_t n = 0;
        // Walks the loop's list of cached names.
        for (auto *e = ev.names; e; e = e->next) n++;
        return n;
    };
    bool done = drive(
        [&] {
            if (phase == 0) {
                if (zv_ev_resolve(&ev, "old.test")) {
                    // Taken right after the first answer, when old.test is the only entry.
                    before = count();
                    zv_clock_advance_ms(601000);  // 300 s past its expiry
                    shifted += 601000;
                    phase = 1;
                }
                return false;
            }
            // This resolve runs with the clock 601 s ahead; the count after it shows that old.test
            // was dropped while new.test was added.
            zv_ev_resolve(&ev, "new.test");
            after = count();
            return true;
        },
        3s);
    zv_clock_advance_ms(-shifted);
    ASSERT_TRUE(done);
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(after, 1u);          // old.test went, new.test came
    EXPECT_EQ(ev.names, nullptr);  // the loop freed its cache on exit
}

}  // namespace
