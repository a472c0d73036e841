// zvlab report server: report frames built with the core's wire code are streamed to a lab
// report server running in this process; its control port shows what it accepted. Frames
// failing any check the report server makes are counted as bad and end their connection;
// the mode switches refuse, reset and stall connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "zvlab.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Asks the kernel for a free loopback TCP port by binding to port 0 (sin_port stays zero in the
// value-initialised address) and reading the chosen port back with getsockname. The socket is
// closed before returning, so the service binds the port afresh. SetUp calls it twice, once for
// the report port and once for the control port.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// A sealed report frame; `mangle` may change the host-order frame before sealing and
// `after` the sealed bytes.
Bytes frame(uint8_t type, const std::string &json, const std::function<void(uint8_t *)> &mangle = nullptr,
            const std::function<void(Bytes &)> &after = nullptr) {
    // The frame is the report header followed by the JSON text with no terminator, so a 60-byte
    // body gives a frame of ZVSD_REPORT_HEAD_LEN + 60 bytes.
    Bytes m(ZVSD_REPORT_HEAD_LEN + json.size());
    zvsd_report_head_init(m.data());
    auto *h = reinterpret_cast<zvsd_report_head_t *>(m.data());
    h->type = type;
    // The length counts the whole frame, header included, and is set after head init so it is not
    // overwritten.
    h->length = static_cast<uint32_t>(m.size());
    memcpy(m.data() + ZVSD_REPORT_HEAD_LEN, json.data(), json.size());
    // mangle runs before sealing, so a changed header field is sealed as it stands and only the
    // server's own checks can catch it. after runs on the sealed bytes, so it damages what sealing
    // produced.
    if (mangle) mangle(m.data());
    // Sealing is expected to return the full frame length; a mismatch is recorded as a failure,
    // but the frame is still returned.
    EXPECT_EQ(static_cast<int>(m.size()), zvsd_report_seal(m.data()));
    if (after) after(m);
    return m;
}

// Returns a connected TCP socket to the loopback port, or -1 with connect's errno kept, which the
// refuse check reads as ECONNREFUSED.
int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // close may overwrite errno, so connect's value is saved and put back.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Waits until the server ends the connection: true when it did within two seconds.
bool closed_by_server(int fd) {
    // Polls in 100 ms steps. A recv of 0 (orderly close) or below 0 (an error such as a reset)
    // counts as ended; data from the server is read, ignored, and waiting goes on.
    auto until = Clock::now() + std::chrono::seconds(2);
    char b[64];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return true;
        }
    }
    return false;
}

// Checks cond every 20 ms until ms have passed and then once more, so a condition that turns true
// right at the deadline still passes.
bool wait_for(const std::function<bool()> &cond, int ms = 3000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// A link report: ts 1700000000 is a multiple of 5, and peer_link names two peers, which state
// shows as links=2.
const std::string kZ = R"({"uid":1001,"ts":1700000000,"type":2,"peer_link":{"2001":2,"2002":1}})";
// Nine category arrays shared by the traffic and SaaS bodies; the bad-frame cases show that a
// traffic body without them is refused.
const std::string kCategories =
    R"("Unknown":[0,0],"HTTP":[0,0],"Download":[0,0],"Transport":[0,0],"Video":[0,0],"Common":[0,0],"Game":[0,0],"Others":[0,0],"Test":[0,0])";
// The peer entry carries loss_percent and rtt_average; a peer without them is refused.
const std::string kTraffic = R"({"uid":1001,"ts":1700000010,"Total":[5,6,1,2],)" + kCategories +
                             R"(,"peer":[{"uid":2001,"Total":[1,2,0,0],"loss_percent":0,"rtt_average":3}]})";
// The SaaS body has its own uid 7001 and state 1, so it is shown under member 7001. State 0 is
// refused.
const std::string kSaas = R"({"uid":7001,"ts":1700000010,"state":1,"Total":[5,6,1,2],)" + kCategories +
                          R"(,"loss_percent":4,"rtt_average":20})";
// An empty conflict array, the only form the cases show accepted. It also serves as the good frame
// ahead of each bad one.
const std::string kConflict = R"({"uid":1001,"ts":1700000003,"conflict":[]})";

class LabReport : public ::testing::Test {
protected:
    // Keys are set up before any frame is sealed. center_session 0xabcdef01 is what state later
    // shows as session=abcdef01.
    void SetUp() override {
        zvsd_msg_keys_setup();
        zvsd_wire()->center_session = 0xabcdef01;
        zvsd_wire()->key.type = ZVSD_KEY_TYPE;
        port_ = free_port();
        ctl_ = free_port();
        // The report service is found by name in the registry; the ASSERT below ends the test if
        // none is registered.
        for (auto &r : zvlab::registry())
            if (std::string(r.name) == "report") svc_ = r.factory();
        ASSERT_TRUE(svc_);
        zvlab::Section s;
        s.service = "report";
        s.values = {{"port", std::to_string(port_)}, {"control", std::to_string(ctl_)}};
        std::string err;
        ASSERT_TRUE(svc_->start(s, &err)) << err;
    }
    void TearDown() override {
        if (svc_) svc_->stop();
    }
    // One connection per command: the line is sent with a newline, and the reply is read until the
    // server closes. An empty string means the control port could not be reached.
    std::string ctl(const std::string &line) {
        int fd = connect_to(ctl_);
        if (fd < 0) return "";
        std::string l = line + "\n";
        EXPECT_EQ(static_cast<ssize_t>(l.size()), send(fd, l.data(), l.size(), MSG_NOSIGNAL));
        std::string out;
        char b[4096];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    // NAME=value of a line of the control port.
    std::string field(const std::string &line, const std::string &name) {
        // A leading space lets the first name in the reply match " name=" like the others; the
        // value runs to the next space or newline. For "frames=5 bad=0\n" and name bad, the text
        // is " frames=5 bad=0\n", the match is at 9, at becomes 9 + 3 + 2 = 14, and the value is
        // "0".
        std::string text = " " + ctl(line);
        size_t at = text.find(" " + name + "=");
        if (at == std::string::npos) return "";
        at += name.size() + 2;
        return text.substr(at, text.find_first_of(" \n", at) - at);
    }
    // Uses one send only and returns true just when every byte was taken. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of SIGPIPE.
    bool send_all(int fd, const Bytes &b) {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    std::unique_ptr<zvlab::Service> svc_;
    uint16_t port_ = 0, ctl_ = 0;
};

TEST_F(LabReport, AcceptsEveryKindAndKeepsTheLastPerMember) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // Five frames go in one buffer. The second link report for 1001 repeats the first, so frames
    // reaches 5 while links stays 2.
    Bytes all;
    for (auto &f :
         {frame('Z', kZ), frame('[', kTraffic), frame('i', kSaas), frame(']', kConflict), frame('Z', kZ)})
        all.insert(all.end(), f.begin(), f.end());
    // byte by byte for the first frame: frames cut anywhere are put together
    for (size_t i = 0; i < 60; i++) ASSERT_TRUE(send_all(fd, Bytes(all.begin() + i, all.begin() + i + 1)));
    // The rest goes in one send, so several whole frames can arrive in a single read.
    ASSERT_TRUE(send_all(fd, Bytes(all.begin() + 60, all.end())));
    // The service runs on its own thread, so the count is polled; on failure the dump reply is
    // printed.
    ASSERT_TRUE(wait_for([&] { return field("stats", "frames") == "5"; })) << ctl("dump");
    EXPECT_EQ("2", field("state 1001", "links"));
    EXPECT_EQ("1", field("state 1001", "traffic"));
    EXPECT_EQ("1", field("state 1001", "conflict"));
    EXPECT_EQ("1", field("state 7001", "saas"));
    EXPECT_EQ("abcdef01", field("state 1001", "session"));
    // last_conflict holds the body exactly as it was sent.
    EXPECT_EQ(R"({"uid":1001,"ts":1700000003,"conflict":[]})", field("state 1001", "last_conflict"));
    EXPECT_EQ("0", field("stats", "bad"));
    close(fd);
}

// Each case opens a fresh connection and sends a good conflict frame followed by the bad one in
// one buffer. The server has to count the good one, then count the bad one and close. Both
// counters rise by one per case, so after the third case bad=3 and frames=3.
TEST_F(LabReport, BadFramesAreCountedAndEndTheirConnection) {
    struct Case {
        const char *name;
        Bytes bad;
    };
    // The hooks of frame() build the header cases: mangle changes a field before sealing, and
    // after changes sealed bytes. The JSON cases are sealed correctly and fail on their text.
    const std::vector<Case> cases = {
        {"checksum", frame('Z', kZ, nullptr, [](Bytes &m) { m[6] ^= 1; })},
        {"enciphered text changed", frame('Z', kZ, nullptr, [](Bytes &m) { m.back() ^= 0x20; })},
        {"seed hash",
         frame('Z', kZ, [](uint8_t *m) { reinterpret_cast<zvsd_report_head_t *>(m)->hash ^= 1; })},
        {"version", frame('Z', kZ, [](uint8_t *m) { m[1] = 1; })},
        {"key record type", frame('Z', kZ, [](uint8_t *m) { m[18] = 9; })},
        {"reserved", frame('Z', kZ, [](uint8_t *m) { m[40] = 1; })},
        {"unknown type", frame('Y', kZ)},
        {"length below the header",
         frame('Z', kZ, nullptr, [](Bytes &m) { m[5] = 20, m[2] = m[3] = m[4] = 0; })},
        {"not JSON", frame('Z', "{\"uid\":1001,")},
        {"text after the object", frame(']', kConflict + " x")},
        {"ts of links not a multiple of 5",
         frame('Z', R"({"uid":1,"ts":1700000001,"type":2,"peer_link":{}})")},
        {"link state 5", frame('Z', R"({"uid":1,"ts":1700000000,"type":2,"peer_link":{"7":5}})")},
        {"peer key not a user id", frame('Z', R"({"uid":1,"ts":1700000000,"type":2,"peer_link":{"x":1}})")},
        {"traffic without categories",
         frame('[', R"({"uid":1,"ts":1700000000,"Total":[1,2,3,4],"peer":[]})")},
        {"peer without quality", frame('[', R"({"uid":1,"ts":1700000000,"Total":[1,2,3,4],)" + kCategories +
                                                R"(,"peer":[{"uid":2,"Total":[1,2,3,4]}]})")},
        {"saas state 0", frame('i', R"({"uid":1,"ts":1700000000,"state":0,"Total":[1,2,3,4],)" + kCategories +
                                        R"(,"loss_percent":0,"rtt_average":0})")},
        {"conflict not empty", frame(']', R"({"uid":1,"ts":1,"conflict":[1]})")},
        {"uid missing", frame(']', R"({"ts":1,"conflict":[]})")},
    };
    int bad = 0, good = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        Bytes b = frame(']', kConflict);
        b.insert(b.end(), c.bad.begin(), c.bad.end());
        ASSERT_TRUE(send_all(fd, b));
        // The bad frame must end the connection within two seconds.
        EXPECT_TRUE(closed_by_server(fd));
        close(fd);
        ++bad, ++good;
        // bad is polled because the count may lag behind the close. frames is then read once,
        // since the good frame came first.
        EXPECT_TRUE(wait_for([&] { return field("stats", "bad") == std::to_string(bad); }));
        EXPECT_EQ(std::to_string(good), field("stats", "frames")) << "the good frame before it counts";
    }
}

TEST_F(LabReport, RefuseResetAndStallSwitches) {
    const Bytes z = frame('Z', kZ);
    // refuse: nothing listens
    ASSERT_EQ("ok\n", ctl("mode refuse"));
    // errno is cleared so the check sees only what connect_to left.
    errno = 0;
    EXPECT_LT(connect_to(port_), 0);
    EXPECT_EQ(ECONNREFUSED, errno);
    // reset: accepted, then reset at once
    ASSERT_EQ("ok\n", ctl("mode reset"));
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    // stall: accepted, nothing read until the mode changes
    ASSERT_EQ("ok\n", ctl("mode stall"));
    fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, z));
    // A fixed wait instead of polling: nothing should change, so the count is read after 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ("0", field("stats", "frames"));
    // Back in accept mode, the stalled frame is read and counted.
    ASSERT_EQ("ok\n", ctl("mode accept"));
    EXPECT_TRUE(wait_for([&] { return field("stats", "frames") == "1"; }));
    // an open connection is reset when the server starts refusing
    ASSERT_EQ("ok\n", ctl("mode refuse"));
    // Switching to refuse also ends the connection that stayed open from the stall.
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    ASSERT_EQ("ok\n", ctl("mode accept"));
    // Accept mode listens again, and the new connection's frame brings the count to 2.
    fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, z));
    EXPECT_TRUE(wait_for([&] { return field("stats", "frames") == "2"; }));
    close(fd);
    EXPECT_EQ("error mode needs accept, refuse, reset or stall\n", ctl("mode sideways"));
}

}  // namespace
