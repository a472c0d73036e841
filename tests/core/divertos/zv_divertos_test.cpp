// The capture and injection layer of the packet diversion, in network namespaces made by
// the test process (needs CAP_NET_ADMIN, skipped without):
//
//   ns "a" (the test's, capture here)            ns "b"
//   zvu0 10.77.0.1/24 fd77::1/64  ---- veth ---- zvp0 10.77.0.2/24 10.77.0.3/24 fd77::2/64
//
// Datagrams from sockets in "a" to "b" leave through the uplink zvu0 and pass the capture;
// receivers in "b" show what went on. Injected packets go to a socket in "a".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv_divert_os.h"

namespace {

// Every capture the tests open uses this same queue number.
constexpr uint16_t k_queue = 7;

// Reads the hex effective-capability mask from the CapEff line and tests bit 12, CAP_NET_ADMIN.
// rfind(..., 0) == 0 is a prefix test. A missing line or an unreadable file counts as not having
// the capability.
bool has_cap_net_admin() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = strtoull(line.c_str() + 7, nullptr, 16);
            return caps & (1ull << 12);
        }
    }
    return false;
}

// The two namespaces, made once per test process.
struct Net {
    // ok turns true only after every setup step succeeds, and why otherwise holds the skip reason.
    // The namespace fds keep both namespaces reachable for setns.
    bool ok = false;
    std::string why;
    int ns_a = -1, ns_b = -1;
    // The index of zvu0 in namespace a, or 0 when the lookup failed.
    unsigned uplink = 0;
};

bool sh(const std::string &cmd) {
    // Output is discarded, and the result is true only when the shell command exits with 0.
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs fn with the calling thread in namespace b, then back in a.
template <class F>
auto in_b(const Net &n, F fn) {
    // setns switches only the calling thread. A socket created inside fn stays in namespace b
    // after the switch back, which is how receivers in b are made.
    setns(n.ns_b, CLONE_NEWNET);
    auto r = fn();
    setns(n.ns_a, CLONE_NEWNET);
    return r;
}

Net make_net() {
    Net n;
    if (!has_cap_net_admin()) {
        n.why = "needs CAP_NET_ADMIN";
        return n;
    }
    // The first unshare makes the fresh namespace that becomes "b". The fd opened next keeps it
    // reachable after the process moves on.
    if (unshare(CLONE_NEWNET) != 0) {
        n.why = std::string("unshare: ") + strerror(errno);
        return n;
    }
    n.ns_b = open("/proc/self/ns/net", O_RDONLY);  // inherited by ip below (no close-on-exec)
    // This runs in b, because the process has not left it yet.
    bool ok = sh("ip link set lo up");
    // The second unshare moves the process into another new namespace, "a", where the tests then
    // run.
    if (unshare(CLONE_NEWNET) != 0) {
        n.why = std::string("unshare: ") + strerror(errno);
        return n;
    }
    n.ns_a = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    char peer_ns[64];
    // A path to b's namespace through this process's own fd table. The ip child can open it only
    // because that fd survives exec.
    snprintf(peer_ns, sizeof peer_ns, "/proc/%d/fd/%d", getpid(), n.ns_b);
    // The steps chain with &&, so the first failure skips the rest. nodad makes the IPv6 addresses
    // usable at once, without duplicate detection.
    ok = ok && sh("ip link set lo up") &&
         sh(std::string("ip link add zvu0 type veth peer name zvp0 netns ") + peer_ns) &&
         sh("ip addr add 10.77.0.1/24 dev zvu0") && sh("ip addr add fd77::1/64 dev zvu0 nodad") &&
         sh("ip link set zvu0 up");
    // The peer end is configured inside b. Two IPv4 addresses on one interface let the bypass test
    // tell a bypassed destination from a queued one.
    ok = ok && in_b(n, [] {
             return sh("ip addr add 10.77.0.2/24 dev zvp0") && sh("ip addr add 10.77.0.3/24 dev zvp0") &&
                    sh("ip addr add fd77::2/64 dev zvp0 nodad") && sh("ip link set zvp0 up");
         });
    // Looked up in a, after in_b has switched back.
    n.uplink = if_nametoindex("zvu0");
    if (!ok || n.uplink == 0) {
        n.why = "cannot set up the namespaces (ip)";
        return n;
    }
    n.ok = true;
    return n;
}

const Net &net() {
    // A function-local static is built once, on the first call, and shared by every test. A failed
    // setup is kept too, so each later test skips with the same reason.
    static Net n = make_net();
    return n;
}

// GTEST_SKIP returns from the enclosing test body or SetUp. The do-while makes the macro a single
// statement.
#define NEED_NET()                                \
    do {                                          \
        if (!net().ok) GTEST_SKIP() << net().why; \
    } while (0)

// --- sockets ---

struct Addr {
    // sockaddr_storage holds either family, and len records the size that bind and sendto need.
    sockaddr_storage ss{};
    socklen_t len = 0;
};

Addr addr(const char *ip, uint16_t port) {
    Addr a;
    // A colon marks an IPv6 literal; anything else is parsed as IPv4.
    if (strchr(ip, ':')) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &s6->sin6_addr);
        a.len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, ip, &s4->sin_addr);
        a.len = sizeof *s4;
    }
    return a;
}

// Network byte order, so the result compares directly with Seen's saddr and daddr, which are
// copied raw from the packet.
uint32_t ip4(const char *ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}

// A UDP socket bound to ip:port in the current namespace (-1 on failure).
int udp_bound(const char *ip, uint16_t port) {
    Addr a = addr(ip, port);
    // The socket family follows the address. Port 0 lets the kernel pick a port.
    int fd = socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a.ss), a.len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_bound_b(const char *ip, uint16_t port) {
    return in_b(net(), [&] { return udp_bound(ip, port); });
}

bool send_udp(const char *from, const char *to, uint16_t port, const std::string &payload) {
    // Binding the source address decides which namespace's route and interface the datagram leaves
    // by. The source port is ephemeral.
    int fd = udp_bound(from, 0);
    if (fd < 0) return false;
    Addr a = addr(to, port);
    // True only when the whole payload went out in this one call.
    bool ok = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a.ss), a.len) ==
              static_cast<ssize_t>(payload.size());
    close(fd);
    return ok;
}

// The next datagram on fd within wait_ms ("" when none came), and its source.
std::string recv_udp(int fd, int wait_ms, std::string *from = nullptr) {
    pollfd p = {fd, POLLIN, 0};
    // A timeout or poll error gives "", and so does an empty datagram below, so the two cannot be
    // told apart.
    if (poll(&p, 1, wait_ms) != 1) return "";
    // Datagrams longer than 4096 bytes arrive cut short.
    char buf[4096];
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&ss), &sl);
    if (n <= 0) return "";
    // from is filled only for IPv4 senders and left untouched otherwise.
    if (from && ss.ss_family == AF_INET) {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
        *from = std::string(ip) + ":" + std::to_string(ntohs(s4->sin_port));
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string nft_list(const std::string &what) {
    std::string out;
    // stderr is merged into the output, so a failing nft puts its error text into the result. The
    // result is empty when popen fails.
    FILE *f = popen(("nft list " + what + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

bool has_table() {
    // The trailing newline stops a longer table name that begins with the same text from matching.
    return nft_list("tables").find("table inet zarvo_divert\n") != std::string::npos;
}

// --- the capture under test ---

// What the callback saw of the test's datagrams (UDP to a port from 20000 up; everything
// else, neighbour discovery and the like, is accepted unseen) and what it does with them.
struct Seen {
    int version = 0;
    int proto = 0;
    uint32_t saddr = 0, daddr = 0;
    // len is the length the callback was handed. stated_len is the header's own total: the IPv4
    // total length, or the IPv6 payload length plus the 40-byte fixed header.
    size_t len = 0, stated_len = 0;
    uint16_t dport = 0;
};

enum class Act { accept, drop, rewrite };

struct Probe {
    std::mutex mu;
    std::vector<Seen> seen;
    // 0 means no port. Only ports from 20000 up are recorded, so 0 never matches.
    uint16_t drop_port = 0, rewrite_port = 0;

    // mu guards seen and both ports, because the callback runs on the capture thread while the
    // test body reads and sets them.
    size_t count(uint16_t port) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const Seen &s : seen) n += s.dport == port;
        return n;
    }
    // Copies the most recent entry for port into out; returns false when there is none.
    bool last(uint16_t port, Seen *out) {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->dport == port) {
                *out = *it;
                return true;
            }
        return false;
    }
};

zv_divert_verdict_t probe_cb(void *ctx, uint8_t *p, size_t len) {
    auto *pr = static_cast<Probe *>(ctx);
    Seen s;
    // The IP version is the high nibble of the first byte.
    s.version = p[0] >> 4;
    s.len = len;
    size_t l4;
    if (s.version == 4) {
        s.proto = p[9];
        memcpy(&s.saddr, p + 12, 4);
        memcpy(&s.daddr, p + 16, 4);
        s.stated_len = static_cast<size_t>(p[2]) << 8 | p[3];
        l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    } else {
        // For IPv6 the next-header byte is byte 6. UDP is taken to follow the 40-byte fixed header
        // directly, and no extension headers are walked.
        s.proto = p[6];
        s.stated_len = (static_cast<size_t>(p[4]) << 8 | p[5]) + 40;
        l4 = 40;
    }
    // Non-UDP packets, and packets too short for a UDP header, are accepted without being
    // recorded.
    if (s.proto != IPPROTO_UDP || len < l4 + 8) return ZV_DIVERT_ACCEPT;
    s.dport = static_cast<uint16_t>(p[l4 + 2] << 8 | p[l4 + 3]);
    if (s.dport < 20000) return ZV_DIVERT_ACCEPT;
    // The lock is held through the verdict, so the test cannot change drop_port or rewrite_port
    // halfway through one packet.
    std::lock_guard<std::mutex> g(pr->mu);
    pr->seen.push_back(s);
    if (s.dport == pr->drop_port) return ZV_DIVERT_DROP;
    // The rewrite works in place on the buffer the capture passed and keeps the length, so the IP
    // lengths and the IPv4 header checksum stay correct. Only the UDP checksum stops matching.
    if (s.dport == pr->rewrite_port) {
        // Upper-case the payload; UDP checksum 0 (none) for IPv4.
        for (size_t i = l4 + 8; i < len; i++)
            if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<uint8_t>(p[i] - 'a' + 'A');
        // Bytes l4+6 and l4+7 are the UDP checksum field.
        p[l4 + 6] = p[l4 + 7] = 0;
    }
    return ZV_DIVERT_ACCEPT;
}

struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
};

// The level is prefixed so that tests can search the whole line.
void log_cb(void *ctx, int level, const char *line) {
    auto *l = static_cast<LogLines *>(ctx);
    std::lock_guard<std::mutex> g(l->mu);
    l->lines.push_back(std::to_string(level) + " " + line);
}

zv_capture_cfg_t make_cfg(Probe *pr, LogLines *logs, size_t max_packet = 2000) {
    // Value-initialised, so every field not set here is zero.
    zv_capture_cfg_t cfg{};
    cfg.ifindex = net().uplink;
    cfg.queue_num = k_queue;
    cfg.max_packet = max_packet;
    cfg.cb = probe_cb;
    cfg.ctx = pr;
    cfg.log = log_cb;
    cfg.log_ctx = logs;
    return cfg;
}

// Waits up to 2 s for the callback to have seen n datagrams to port.
bool seen_n(Probe &pr, uint16_t port, size_t n) {
    // 200 polls, 10 ms apart, make the 2 s bound.
    for (int i = 0; i < 200; i++) {
        if (pr.count(port) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A capture opened and running on its own thread for the length of one test.
class Running : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed open leaves cap null, and TearDown then does nothing.
        NEED_NET();
        char err[256];
        zv_capture_cfg_t cfg = make_cfg(&probe, &logs, max_packet());
        cap = zv_capture_open(&cfg, err, sizeof err);
        ASSERT_NE(cap, nullptr) << err;
        // run blocks on the runner thread until it is stopped or ends by itself. run_rc keeps -2
        // until then.
        runner = std::thread([this] { run_rc = zv_capture_run(cap); });
    }
    // The order matters: stop, join the thread still inside run, and only then close. The table
    // must be gone after close.
    void TearDown() override {
        if (!cap) return;
        zv_capture_stop(cap);
        // After stop() or a test's own join, runner is no longer joinable, so this join is
        // skipped.
        if (runner.joinable()) runner.join();
        zv_capture_close(cap);
        EXPECT_FALSE(has_table());
    }
    // SmallMax overrides this. SetUp runs on the fully built fixture, so the override applies
    // there.
    virtual size_t max_packet() const { return 2000; }
    // Stops the run and returns its result.
    int stop() {
        zv_capture_stop(cap);
        // Once joined, runner is no longer joinable, so a test may start a new thread in it.
        runner.join();
        return run_rc;
    }

    Probe probe;
    LogLines logs;
    zv_capture_t *cap = nullptr;
    std::thread runner;
    int run_rc = -2;
};

// --- table lifecycle and refused configurations ---

TEST(DivertCapture, OwnedTableExistsWhileOpenAndGoesWithClose) {
    NEED_NET();
    Probe pr;
    LogLines logs;
    char err[256];
    zv_capture_cfg_t cfg = make_cfg(&pr, &logs);
    // No table may be left over from an earlier test.
    ASSERT_FALSE(has_table());
    zv_capture_t *c = zv_capture_open(&cfg, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_TRUE(has_table());
    std::string listing = nft_list("table inet zarvo_divert");
    // The listing must show the owner flag and an output hook.
    EXPECT_NE(listing.find("flags owner"), std::string::npos) << listing;
    EXPECT_NE(listing.find("hook output"), std::string::npos) << listing;
    EXPECT_STREQ(zv_capture_table(), "inet zarvo_divert");

    // A second capture finds the table (and the queue) taken and leaves the first alone.
    zv_capture_t *c2 = zv_capture_open(&cfg, err, sizeof err);
    // The refusal must come with a reason in err.
    EXPECT_EQ(c2, nullptr);
    EXPECT_NE(std::string(err), "");
    EXPECT_TRUE(has_table());

    zv_capture_close(c);
    EXPECT_FALSE(has_table());
    // And with the queue released both can be made again.
    c = zv_capture_open(&cfg, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    zv_capture_close(c);
    EXPECT_FALSE(has_table());
}

TEST(DivertCapture, RefusesBadConfigurations) {
    NEED_NET();
    Probe pr;
    LogLines logs;
    struct Case {
        const char *name;
        unsigned ifindex;
        size_t max_packet;
        bool no_cb;
        const char *err_has;
    } cases[] = {
        {"interface index 0", 0, 2000, false, "no interface with index 0"},
        {"no such interface", 9999, 2000, false, "no interface with index 9999"},
        {"loopback", 1, 2000, false, "loopback"},
        {"max_packet below an IPv6 header", net().uplink, 39, false, "max_packet 39"},
        {"max_packet above 64 KiB", net().uplink, 70000, false, "max_packet 70000"},
        {"no callback", net().uplink, 2000, true, "no packet callback"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case keeps the valid defaults except for the field under test.
        zv_capture_cfg_t cfg = make_cfg(&pr, &logs, k.max_packet);
        cfg.ifindex = k.ifindex;
        if (k.no_cb) cfg.cb = nullptr;
        char err[256];
        zv_capture_t *c = zv_capture_open(&cfg, err, sizeof err);
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(std::string(err).find(k.err_has), std::string::npos) << err;
        // A refused open must leave no table behind.
        EXPECT_FALSE(has_table());
        if (c) zv_capture_close(c);
    }
    char err[16];
    // A null config is refused, here with a 16-byte error buffer.
    EXPECT_EQ(zv_capture_open(nullptr, err, sizeof err), nullptr);
}

// --- verdicts ---

TEST_F(Running, VerdictsDecideWhatGoesOn) {
    struct Case {
        const char *name;
        const char *dst;
        uint16_t port;
        Act act;
        const char *arrives;  // payload the receiver gets; "" none
    } cases[] = {
        {"IPv4 accepted", "10.77.0.2", 20001, Act::accept, "hello"},
        {"IPv4 dropped", "10.77.0.2", 20002, Act::drop, ""},
        {"IPv4 rewritten", "10.77.0.2", 20003, Act::rewrite, "HELLO"},
        {"IPv6 accepted", "fd77::2", 20004, Act::accept, "hello"},
        {"IPv6 dropped", "fd77::2", 20005, Act::drop, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        {
            // The callback thread reads these ports, so they are set under its lock.
            std::lock_guard<std::mutex> g(probe.mu);
            probe.drop_port = k.act == Act::drop ? k.port : 0;
            probe.rewrite_port = k.act == Act::rewrite ? k.port : 0;
        }
        // Each case has its own port, so counts and last entries do not mix between cases.
        int rx = udp_bound_b(k.dst, k.port);
        ASSERT_GE(rx, 0);
        bool v6 = strchr(k.dst, ':') != nullptr;
        ASSERT_TRUE(send_udp(v6 ? "fd77::1" : "10.77.0.1", k.dst, k.port, "hello"));
        // Waiting for the callback first means a missing datagram comes from the verdict and not
        // from timing.
        ASSERT_TRUE(seen_n(probe, k.port, 1));
        // The wait is only 300 ms when nothing should arrive, which keeps the drop cases short.
        EXPECT_EQ(recv_udp(rx, *k.arrives ? 2000 : 300), k.arrives);
        close(rx);

        Seen s;
        ASSERT_TRUE(probe.last(k.port, &s));
        EXPECT_EQ(s.proto, IPPROTO_UDP);
        // With the 5-byte "hello", the sizes are 20 + 8 + 5 = 33 for IPv4 and 40 + 8 + 5 = 53 for
        // IPv6.
        EXPECT_EQ(s.len, s.stated_len);
        if (v6) {
            EXPECT_EQ(s.version, 6);
            EXPECT_EQ(s.len, 40u + 8 + 5);
        } else {
            EXPECT_EQ(s.version, 4);
            EXPECT_EQ(s.len, 20u + 8 + 5);
            EXPECT_EQ(s.saddr, ip4("10.77.0.1"));
            EXPECT_EQ(s.daddr, ip4(k.dst));
        }
    }
    zv_capture_counters_t n;
    zv_capture_counters(cap, &n);
    // At least the five case packets and the two drops are counted, with no failures.
    EXPECT_GE(n.packets, 5u);
    EXPECT_GE(n.dropped, 2u);
    EXPECT_EQ(n.failures, 0u);
}

TEST_F(Running, LoopbackIsNeverQueued) {
    int rx = udp_bound("10.77.0.1", 20010);
    ASSERT_GE(rx, 0);
    // Both ends are addresses in a, so the datagram travels over loopback and never reaches the
    // uplink.
    ASSERT_TRUE(send_udp("127.0.0.1", "10.77.0.1", 20010, "local"));
    EXPECT_EQ(recv_udp(rx, 2000), "local");
    close(rx);
    EXPECT_EQ(probe.count(20010), 0u);
}

TEST_F(Running, BypassDestinationsAreNotQueued) {
    int rx2 = udp_bound_b("10.77.0.2", 20020);
    int rx3 = udp_bound_b("10.77.0.3", 20020);
    ASSERT_GE(rx2, 0);
    ASSERT_GE(rx3, 0);
    // bypass takes a network-order IPv4 address, and the address then appears in the table
    // listing.
    ASSERT_EQ(zv_capture_bypass(cap, ip4("10.77.0.2")), 0);
    EXPECT_NE(nft_list("table inet zarvo_divert").find("10.77.0.2"), std::string::npos);

    // .3 sits on the same peer interface as .2, so the two sends differ only in their destination.
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.3", 20020, "queued"));
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20020, "bypassed"));
    EXPECT_EQ(recv_udp(rx3, 2000), "queued");
    EXPECT_EQ(recv_udp(rx2, 2000), "bypassed");
    Seen s;
    ASSERT_TRUE(seen_n(probe, 20020, 1));
    ASSERT_TRUE(probe.last(20020, &s));
    EXPECT_EQ(s.daddr, ip4("10.77.0.3"));
    // Exactly one: the bypassed datagram never reached the callback.
    EXPECT_EQ(probe.count(20020), 1u);

    // Cleared: the destination is queued again.
    ASSERT_EQ(zv_capture_bypass(cap, 0), 0);
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20020, "again"));
    EXPECT_EQ(recv_udp(rx2, 2000), "again");
    ASSERT_TRUE(seen_n(probe, 20020, 2));
    ASSERT_TRUE(probe.last(20020, &s));
    EXPECT_EQ(s.daddr, ip4("10.77.0.2"));
    close(rx2);
    close(rx3);
}

TEST_F(Running, StoppedCaptureLetsTrafficPass) {
    int rx = udp_bound_b("10.77.0.2", 20030);
    ASSERT_GE(rx, 0);
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20030, "while running"));
    EXPECT_EQ(recv_udp(rx, 2000), "while running");
    ASSERT_TRUE(seen_n(probe, 20030, 1));

    // stop returns the result of run, which is 0 for a requested stop.
    EXPECT_EQ(stop(), 0);
    // The table is still there, but nothing reads the queue: the rules let packets pass.
    EXPECT_TRUE(has_table());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20030, "stopped"));
        EXPECT_EQ(recv_udp(rx, 2000), "stopped");
    }
    // Still 1: none of the three "stopped" datagrams reached the callback.
    EXPECT_EQ(probe.count(20030), 1u);

    // A stop that comes before the run ends it at once; the run binds the queue again.
    zv_capture_stop(cap);
    // This stop comes before any run, so run returns 0 at once.
    EXPECT_EQ(zv_capture_run(cap), 0);
    // (until the new run has bound the queue, packets pass unseen)
    runner = std::thread([this] { run_rc = zv_capture_run(cap); });
    bool seen = false;
    // Up to ten sends, each delivered either way, until one is seen once the new run holds the
    // queue.
    for (int i = 0; i < 10 && !seen; i++) {
        ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20030, "running again"));
        EXPECT_EQ(recv_udp(rx, 2000), "running again");
        seen = seen_n(probe, 20030, 2);
    }
    EXPECT_TRUE(seen);
    close(rx);
}

class SmallMax : public Running {
protected:
    size_t max_packet() const override { return 200; }
};

TEST_F(SmallMax, LongerPacketEndsTheRunAndPasses) {
    int rx = udp_bound_b("10.77.0.2", 20040);
    ASSERT_GE(rx, 0);
    // 20 + 8 + 172 = 200 bytes: handled.
    std::string fits(172, 'f');
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20040, fits));
    EXPECT_EQ(recv_udp(rx, 2000), fits);
    ASSERT_TRUE(seen_n(probe, 20040, 1));
    // 201 bytes: accepted unchanged, and the run ends with 1.
    std::string longer(173, 'l');
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20040, longer));
    EXPECT_EQ(recv_udp(rx, 2000), longer);
    // No stop is needed here: the run ends by itself on the longer packet.
    runner.join();
    EXPECT_EQ(run_rc, 1);
    // Still 1, because the longer packet never reached the callback.
    EXPECT_EQ(probe.count(20040), 1u);
    // Traffic flows on without the capture.
    ASSERT_TRUE(send_udp("10.77.0.1", "10.77.0.2", 20040, "after"));
    EXPECT_EQ(recv_udp(rx, 2000), "after");
    EXPECT_EQ(probe.count(20040), 1u);
    bool logged = false;
    {
        std::lock_guard<std::mutex> g(logs.mu);
        for (const std::string &l : logs.lines)
            logged = logged || l.find("longer than 200 bytes") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    close(rx);
}

// --- injection ---

uint16_t csum_add(uint32_t sum, const uint8_t *p, size_t n) {
    // Returns the folded sum without inverting it, so partial sums can chain (pseudo header, then
    // segment). The callers invert the final value.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// An IPv4 UDP packet with valid header and UDP checksums.
std::vector<uint8_t> udp4(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                          const std::string &payload) {
    // 28 bytes is the 20-byte IPv4 header plus the 8-byte UDP header. The flags and fragment field
    // stay zero.
    std::vector<uint8_t> p(28 + payload.size());
    uint32_t s = ip4(src), d = ip4(dst);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12;  // id
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    // The header checksum covers only the first 20 bytes, so it can be computed before the UDP
    // fields are filled.
    uint16_t hc = static_cast<uint16_t>(~csum_add(0, p.data(), 20));
    p[10] = static_cast<uint8_t>(hc >> 8);
    p[11] = static_cast<uint8_t>(hc);
    size_t ul = 8 + payload.size();
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    p[24] = static_cast<uint8_t>(ul >> 8);
    p[25] = static_cast<uint8_t>(ul);
    memcpy(&p[28], payload.data(), payload.size());
    // The 12-byte pseudo header holds the source, the destination, a zero byte, the protocol and
    // the UDP length.
    uint8_t pseudo[12];
    memcpy(pseudo, &s, 4);
    memcpy(pseudo + 4, &d, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    pseudo[10] = static_cast<uint8_t>(ul >> 8);
    pseudo[11] = static_cast<uint8_t>(ul);
    uint16_t uc = static_cast<uint16_t>(~csum_add(csum_add(0, pseudo, 12), &p[20], ul));
    // A computed zero is sent as 0xffff, since zero in this field means no checksum.
    if (uc == 0) uc = 0xffff;
    p[26] = static_cast<uint8_t>(uc >> 8);
    p[27] = static_cast<uint8_t>(uc);
    return p;
}

TEST(DivertInject, DeliversToALocalSocketAsIfReceived) {
    NEED_NET();
    char err[256];
    zv_inject_t *in = zv_inject_open(err, sizeof err);
    ASSERT_NE(in, nullptr) << err;
    int rx = udp_bound("10.77.0.1", 20050);
    ASSERT_GE(rx, 0);
    // From a remote address (what the acceleration server answers for) to the uplink's own.
    std::vector<uint8_t> p = udp4("198.51.100.7", 4000, "10.77.0.1", 20050, "answer");
    ASSERT_EQ(zv_inject_inbound(in, p.data(), p.size()), 0) << strerror(errno);
    std::string from;
    EXPECT_EQ(recv_udp(rx, 2000, &from), "answer");
    // The socket sees the injected source address and port unchanged.
    EXPECT_EQ(from, "198.51.100.7:4000");
    close(rx);
    zv_inject_close(in);
}

TEST(DivertInject, InjectedPacketsAreNotCaptured) {
    NEED_NET();
    Probe pr;
    LogLines logs;
    char err[256];
    zv_capture_cfg_t cfg = make_cfg(&pr, &logs);
    zv_capture_t *c = zv_capture_open(&cfg, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    // The result of run is not checked in this test.
    std::thread t([c] { zv_capture_run(c); });
    zv_inject_t *in = zv_inject_open(err, sizeof err);
    ASSERT_NE(in, nullptr) << err;
    int rx = udp_bound("10.77.0.1", 20051);
    ASSERT_GE(rx, 0);
    std::vector<uint8_t> p = udp4("198.51.100.7", 4000, "10.77.0.1", 20051, "once");
    ASSERT_EQ(zv_inject_inbound(in, p.data(), p.size()), 0);
    EXPECT_EQ(recv_udp(rx, 2000), "once");
    // The callback saw nothing on 20051, even though the capture was running.
    EXPECT_EQ(pr.count(20051), 0u);
    close(rx);
    zv_inject_close(in);
    zv_capture_stop(c);
    t.join();
    zv_capture_close(c);
}

TEST(DivertInject, RefusesWhatIsNotAWholeIPv4Packet) {
    NEED_NET();
    char err[256];
    zv_inject_t *in = zv_inject_open(err, sizeof err);
    ASSERT_NE(in, nullptr) << err;
    // good is 29 bytes: 28 bytes of headers plus "x".
    const std::vector<uint8_t> good = udp4("198.51.100.7", 4000, "10.77.0.1", 20052, "x");
    struct Case {
        const char *name;
        size_t len;
        void (*spoil)(std::vector<uint8_t> &);
    } cases[] = {
        {"shorter than a header", 19, nullptr},
        {"empty", 0, nullptr},
        {"IPv6 version", good.size(), [](std::vector<uint8_t> &p) { p[0] = 0x65; }},
        {"header length below 20", good.size(), [](std::vector<uint8_t> &p) { p[0] = 0x44; }},
        {"header length beyond the packet", good.size(), [](std::vector<uint8_t> &p) { p[0] = 0x4f; }},
        {"stated length longer", good.size(), [](std::vector<uint8_t> &p) { p[3]++; }},
        {"stated length shorter", good.size(), [](std::vector<uint8_t> &p) { p[3]--; }},
        {"no destination", good.size(), [](std::vector<uint8_t> &p) { memset(&p[16], 0, 4); }},
    };
    // 0x44 claims a 16-byte header, 0x4f a 60-byte header longer than the 29 bytes present, and
    // p[3]++ states 30 bytes. The length is passed separately, so the first two cases shorten the
    // packet without touching the buffer.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> p = good;
        if (k.spoil) k.spoil(p);
        errno = 0;
        EXPECT_EQ(zv_inject_inbound(in, p.data(), k.len), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A null packet and a null injector both return -1; errno is not checked for these.
    EXPECT_EQ(zv_inject_inbound(in, nullptr, 20), -1);
    EXPECT_EQ(zv_inject_inbound(nullptr, good.data(), good.size()), -1);
    zv_inject_close(in);
}

}  // namespace
