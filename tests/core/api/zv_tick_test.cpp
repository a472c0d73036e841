// Loopback tick service: subscription, period, one timer per connection, clean-up of
// closed connections, stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "zarvocore.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens a blocking TCP connection to the service on loopback; returns -1 and closes the socket
// when the connect fails.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The 8-byte request has the subscribe flag in byte 1 and the period in milliseconds in bytes 4 to
// 7, least significant byte first. Example: 250 gives 0xFA, 0, 0, 0.
void send_request(int fd, uint8_t flag, uint32_t period_ms) {
    uint8_t req[8] = {0,
                      flag,
                      0,
                      0,
                      (uint8_t)period_ms,
                      (uint8_t)(period_ms >> 8),
                      (uint8_t)(period_ms >> 16),
                      (uint8_t)(period_ms >> 24)};
    // ASSERT inside a void helper only returns from the helper; the calling test keeps running.
    ASSERT_EQ(send(fd, req, sizeof req, 0), (ssize_t)sizeof req);
}

// Arrival times (from t0) of the bytes received within `window`.
std::vector<long> ticks(int fd, Clock::time_point t0, std::chrono::milliseconds window) {
    // Each byte received counts as one tick, stamped with the time of its recv. Bytes that arrive
    // together get nearly equal times, and a close or error ends the collection early.
    std::vector<long> at;
    auto end = t0 + window;
    while (Clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Timeouts and poll errors loop again until the window ends.
        if (poll(&p, 1, ms > 0 ? ms : 0) <= 0) continue;
        char b[16];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            EXPECT_EQ(b[i], 'S');
            at.push_back(
                (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        }
    }
    return at;
}

class Tick : public ::testing::Test {
protected:
    // Each test gets its own service on its own port, with the loop running on a separate thread.
    void SetUp() override {
        obj = zvsd_timer_open();
        ASSERT_NE(obj, nullptr);
        port = zvsd_timer_port(obj);
        ASSERT_GT(port, 0);
        th = std::thread([o = obj] { zvsd_timer_loop(o); });
    }
    // Skipped when a test has already stopped the service and cleared obj.
    void TearDown() override {
        if (obj) {
            zvsd_timer_stop(obj);
            th.join();
        }
    }
    void *obj = nullptr;
    int port = 0;
    std::thread th;
};

TEST_F(Tick, FirstTickAfterOneSecondThenEveryPeriod) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    send_request(fd, 1, 250);
    auto at = ticks(fd, t0, 2100ms);
    close(fd);
    // 1000, 1250, 1500, 1750, 2000
    ASSERT_GE(at.size(), 4u);
    // Ticks are due at 1000 to 2000 ms, inclusive, in steps of 250; the bounds of 4 and 6 allow
    // for one tick fewer or more than that.
    ASSERT_LE(at.size(), 6u);
    // the timer keeps its own schedule, so each tick is checked against it
    for (size_t i = 0; i < at.size(); i++) {
        // Tick i is due at 1000 + 250·i. Example: i = 2 is due at 1500 and accepted from 1400 to
        // 1850.
        long due = 1000 + 250 * (long)i;
        EXPECT_GE(at[i], due - 100) << i;
        EXPECT_LE(at[i], due + 350) << i;
    }
}

TEST_F(Tick, SecondRequestDoesNotAddATimer) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    send_request(fd, 1, 300);
    std::this_thread::sleep_for(100ms);
    // Sent 100 ms after the first request on the same connection.
    send_request(fd, 1, 300);  // read and discarded
    auto at = ticks(fd, t0, 2000ms);
    close(fd);
    // 1000, 1300, 1600, 1900 with one timer; a second timer would double them
    EXPECT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 5u);
}

TEST_F(Tick, RequestWithoutTheFlagSubscribesNothing) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    // Flag 0 with a 100 ms period: no tick may arrive within 1300 ms.
    send_request(fd, 0, 100);
    auto at = ticks(fd, t0, 1300ms);
    EXPECT_TRUE(at.empty());
    // a later request with the flag still subscribes
    t0 = Clock::now();
    send_request(fd, 1, 100);
    at = ticks(fd, t0, 1300ms);
    EXPECT_FALSE(at.empty());
    close(fd);
}

TEST_F(Tick, ClosedConnectionsFreeTheirSlots) {
    // 40 subscribe-and-close rounds: with leaked slots (2 per connection) the 64 would
    // run out and later connections would get nothing.
    for (int i = 0; i < 40; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_request(fd, 1, 50);
        // A short pause so the service reads the request before the connection closes.
        std::this_thread::sleep_for(5ms);
        close(fd);
    }
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    send_request(fd, 1, 100);
    auto at = ticks(fd, t0, 1500ms);
    close(fd);
    EXPECT_GE(at.size(), 2u);
}

TEST_F(Tick, StopEndsTheLoopAndFreesTheObject) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_request(fd, 1, 100);
    auto t0 = Clock::now();
    zvsd_timer_stop(obj);
    th.join();
    // Cleared so TearDown does not stop the object a second time.
    obj = nullptr;
    EXPECT_LT(Clock::now() - t0, 500ms);
    // the connection was closed by the service
    char b;
    struct pollfd p = {fd, POLLIN, 0};
    // A closed connection polls as readable, and recv then returns 0 or an error.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_LE(recv(fd, &b, 1, 0), 0);
    close(fd);
    // A null object reports port 0.
    EXPECT_EQ(zvsd_timer_port(nullptr), 0);
}

}  // namespace
