// zvlab acceleration server: members built from the core's wire code on loopback log in,
// keep alive, log out and send tunnel data to a lab SaaS service running in this process; its
// control port ("stats") shows what it counted. Covers the answers the core checks (login
// and keepalive values, user id, disguise prefix), the refusals (unknown user or group,
// taken address), the checks of tunnel data (sender endpoint, group, packet length, source
// address), garbage datagrams, and, as root in a network namespace of the test's own,
// packets through a TUN device and back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "share/zv_cipher.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "zvlab.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Two users of group 77; start() lists both as "5001:77,5002:77" unless a test gives its own
// users.
constexpr uint32_t kUid = 5001, kUid2 = 5002, kGroup = 77;
constexpr uint32_t kAddr = 0x0a630002, kAddr2 = 0x0a630003;  // 10.99.0.2, 10.99.0.3
constexpr uint32_t kTunAddr = 0x0ac80001;                    // 10.200.0.1

// Finds the "saas" factory in the registry and returns nullptr when none is registered, which each
// caller asserts against.
std::unique_ptr<zvlab::Service> make_saas() {
    for (auto &r : zvlab::registry())
        if (std::string(r.name) == "saas") return r.factory();
    return nullptr;
}

// Binds a loopback socket of the given type to port 0 and reads back the port the kernel chose:
// SOCK_DGRAM for the service port, SOCK_STREAM for the control port.
uint16_t free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// Computes the Internet checksum: 16-bit big-endian words are summed, an odd last byte counts as
// the high byte of a word, carries are folded back into the low 16 bits, and the result is
// inverted. The checksum field itself must be zero while summing; icmp_echo gets that from the
// zero-filled vector.
uint16_t inet_sum(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}
// Big-endian store, so 0x1234 becomes 12 34.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Big-endian store: 0x0a630002 becomes 0a 63 00 02, the byte order IPv4 addresses take in the
// header.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Reads four big-endian bytes back, the inverse of put32.
uint32_t get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// An IPv4 ICMP echo request (or reply) from src to dst (host order) with `extra` data bytes.
Bytes icmp_echo(uint32_t src, uint32_t dst, size_t extra, uint8_t icmp_type = 8) {
    // A 20-byte header with no options, an 8-byte ICMP header, then extra data bytes. Extra 37
    // gives a 65-byte packet, whose odd length takes inet_sum's last-byte path.
    Bytes p(20 + 8 + extra);
    // Version 4 and a header length of 5 words (20 bytes).
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    put32(&p[12], src);
    put32(&p[16], dst);
    // The header checksum is computed after both addresses are written, while its own field is
    // still zero.
    put16(&p[10], inet_sum(p.data(), 20));
    p[20] = icmp_type;
    put16(&p[24], 0x1234);  // identifier
    put16(&p[26], 7);       // sequence
    for (size_t i = 0; i < extra; ++i) p[28 + i] = static_cast<uint8_t>(i);
    // The ICMP checksum is computed last, over header and data, once type, identifier, sequence
    // and data are all in place.
    put16(&p[22], inet_sum(p.data() + 20, p.size() - 20));
    return p;
}

// One message as a member receives it: the prefix and the opened message.
struct Rx {
    Bytes prefix;
    Bytes msg;
    uint8_t type() const { return msg[0]; }
    const zvsd_saas_msg_head_t *head() const {
        return reinterpret_cast<const zvsd_saas_msg_head_t *>(msg.data());
    }
    const zvsd_saas_fwd_head_t *data() const {
        return reinterpret_cast<const zvsd_saas_fwd_head_t *>(msg.data());
    }
};

// A SaaS member: a UDP socket connected to the server, its user id, group, tunnel address
// and disguise mode.
struct Member {
    // addr is the tunnel address the login claims; pretend is the disguise mode whose prefix goes
    // in front of every datagram.
    uint32_t uid, group, addr;
    uint8_t pretend;
    uint16_t port;
    int fd = -1;
    // The hash of the last login sent, which log_in compares against the acknowledgement through
    // zv_hash32.
    uint32_t login_hash = 0;

    // The socket is opened and connected at once; the destructor closes it.
    Member(uint32_t u, uint32_t g, uint32_t a, uint8_t mode, uint16_t server_port)
        : uid(u), group(g), addr(a), pretend(mode), port(server_port) {
        new_socket();
    }
    ~Member() { close(fd); }

    // A new socket gets a new local port, so to the server the member speaks from a new endpoint.
    // Connecting the UDP socket fixes its peer: send and recv need no address, and datagrams from
    // other senders are not delivered to it.
    void new_socket() {
        if (fd >= 0) close(fd);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An ASSERT in a void helper ends only this function; the test goes on with fd
        // unconnected.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void raw(const uint8_t *p, size_t n) const { ASSERT_EQ(::send(fd, p, n, 0), static_cast<ssize_t>(n)); }
    // Seals the message at buf + 12 and sends it behind the member's prefix.
    void send(uint8_t *buf, zvsd_family_t fam) const {
        // The prefix for mode pretend fills buf's first ZVSD_PREFIX_LEN bytes, then the message
        // behind it is sealed in place. The datagram's length is the prefix plus the sealed length
        // n.
        zvsd_disguise_write(buf, pretend);
        int n = zvsd_seal(buf + ZVSD_PREFIX_LEN, fam);
        ASSERT_GT(n, 0);
        raw(buf, ZVSD_PREFIX_LEN + static_cast<size_t>(n));
    }
    // Initialises a SaaS message head for this member's uid right after the prefix and sets its
    // type. Callers read the hash the init put there and fill the remaining fields.
    zvsd_saas_msg_head_t *head(uint8_t *buf, uint8_t type) const {
        zvsd_saas_head_init(buf + ZVSD_PREFIX_LEN, uid);
        auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(buf + ZVSD_PREFIX_LEN);
        h->type = type;
        return h;
    }
    // The login as the core sends it.
    void send_login() {
        // A login is the bare head with nothing after it.
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
        auto *h = head(buf, ZVSD_T_SAAS_LOGIN);
        // Kept so log_in can check that the acknowledgement carries zv_hash32 of it.
        login_hash = h->hash;
        h->addr = addr;
        h->one = 1;
        h->disguise = pretend;
        h->group = group;
        send(buf, ZVSD_FAM_SAAS_MSG);
    }
    // A keepalive; returns its hash (the probe id).
    uint32_t send_keepalive() const {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
        auto *h = head(buf, ZVSD_T_SAAS_KEEP);
        // The hash chosen by head init is the probe id; the acknowledgement answers with zv_hash32
        // of it.
        uint32_t id = h->hash;
        send(buf, ZVSD_FAM_SAAS_MSG);
        return id;
    }
    void send_logout() const {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
        head(buf, ZVSD_T_SAAS_LOGOUT);
        send(buf, ZVSD_FAM_SAAS_MSG);
    }
    // Tunnel data: the word 00 00 08 00 and pkt, enciphered with cipher.
    void send_data(const Bytes &pkt, uint8_t cipher, uint32_t as_group = 0) const {
        // Room for the prefix, the forwarding head, the 4-byte word and the packet, plus 16 spare
        // bytes at the end for what sealing adds, such as cipher 4's padding.
        Bytes buf(ZVSD_PREFIX_LEN + ZVSD_SAAS_FWD_HEAD_LEN + 4 + pkt.size() + 16);
        uint8_t *m = buf.data() + ZVSD_PREFIX_LEN;
        // The length given covers the word and the packet, e.g. 4 + 65 = 69 for the test's echo
        // request. as_group 0 means the member's own group, so group 0 itself cannot be sent.
        zvsd_saas_fwd_head_init(m, uid, as_group ? as_group : group, cipher, 4 + pkt.size());
        // The word's other three bytes stay zero from the vector's fill.
        m[ZVSD_SAAS_FWD_HEAD_LEN + 2] = 0x08;
        memcpy(m + ZVSD_SAAS_FWD_HEAD_LEN + 4, pkt.data(), pkt.size());
        send(buf.data(), ZVSD_FAM_SAAS_FWD);
    }

    // What arrives within ms, each message checked and opened as the core does.
    std::vector<Rx> receive(int ms) const {
        std::vector<Rx> out;
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            uint8_t b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= ZVSD_PREFIX_LEN) continue;
            Rx r{Bytes(b, b + ZVSD_PREFIX_LEN), Bytes(b + ZVSD_PREFIX_LEN, b + n)};
            zvsd_family_t fam = zvsd_msg_check(r.msg.data(), r.msg.size(), false);
            EXPECT_TRUE(fam == ZVSD_FAM_SAAS_MSG || fam == ZVSD_FAM_SAAS_FWD) << "type " << int(r.msg[0]);
            // An invalid message is already recorded as a failure just above and is not opened.
            if (fam == ZVSD_FAM_INVALID) continue;
            EXPECT_EQ(zvsd_open(r.msg.data(), r.msg.size(), fam), 0);
            out.push_back(std::move(r));
        }
        return out;
    }
    // The first message within ms (false on time-out).
    bool next(Rx *got, int ms = 1000) const {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            auto rx = receive(50);
            if (!rx.empty()) {
                *got = rx.front();
                return true;
            }
        }
        return false;
    }
    // Logs in and checks the acknowledgement as the core does.
    void log_in() {
        // An ASSERT failure here returns from log_in only; the caller goes on.
        send_login();
        Rx r;
        ASSERT_TRUE(next(&r)) << "no login acknowledgement for " << uid;
        ASSERT_EQ(r.type(), ZVSD_T_SAAS_LOGIN);
        EXPECT_EQ(r.head()->uid, uid);
        EXPECT_EQ(r.head()->hash, zv_hash32(login_hash));
    }
};

class LabSaasLive : public ::testing::Test {
protected:
    // Keys are set up once for all tests of the fixture; each test calls start() itself with its
    // own settings.
    static void SetUpTestSuite() { zvsd_msg_keys_setup(); }

    // Takes fresh ports each time; port and control always override whatever values holds.
    void start(std::map<std::string, std::string> values = {}) {
        port_ = free_port(SOCK_DGRAM);
        control_ = free_port(SOCK_STREAM);
        svc_ = make_saas();
        ASSERT_NE(svc_, nullptr);
        zvlab::Section s;
        s.service = "saas";
        s.values = std::move(values);
        s.values["port"] = std::to_string(port_);
        s.values["control"] = std::to_string(control_);
        // Without a users setting, both test users are listed in kGroup.
        if (!s.has("users"))
            s.values["users"] = std::to_string(kUid) + ":" + std::to_string(kGroup) + "," +
                                std::to_string(kUid2) + ":" + std::to_string(kGroup);
        std::string err;
        ASSERT_TRUE(svc_->start(s, &err)) << err;
    }
    void TearDown() override {
        if (svc_) svc_->stop();
    }

    // One TCP connection per command: the line is sent with a newline and the reply read until the
    // server closes. Returns "" when the control port is unreachable.
    std::string ctl(const std::string &line) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(control_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string l = line + "\n";
            (void)::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
            char b[2048];
            for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }
    // Splits the stats reply on whitespace and keeps each name=number word, so "logins=2
    // members=1" gives {logins: 2, members: 1}. Words without '=' are ignored, and a value that is
    // not a number makes stol throw.
    std::map<std::string, long> stats() const {
        std::map<std::string, long> m;
        std::istringstream in(ctl("stats"));
        for (std::string w; in >> w;) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
        }
        return m;
    }
    // Polls until counter key reaches want (the service runs on its own thread); the last value.
    long reaches(const std::string &key, long want, int ms = 1000) const {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        long v = -1;
        do {
            auto s = stats();
            v = s.count(key) ? s[key] : -1;
            if (v >= want) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < until);
        return v;
    }
    // Every counter that differs between two stats snapshots.
    static std::map<std::string, long> changed(const std::map<std::string, long> &a,
                                               const std::map<std::string, long> &b) {
        std::map<std::string, long> d;
        for (auto &[k, v] : b)
            if (!a.count(k) || a.at(k) != v) d[k] = v - (a.count(k) ? a.at(k) : 0);
        return d;
    }

    uint16_t port_ = 0, control_ = 0;
    std::unique_ptr<zvlab::Service> svc_;
};

// Each case starts a fresh service with only port and the case's values; start must fail with an
// error containing the given text. User 0, a negative group and a non-number are refused, and a
// user may be listed only once.
TEST(LabSaas, StartRefusesBadSettings) {
    struct Case {
        std::map<std::string, std::string> values;
        const char *err;
    } cases[] = {
        {{}, "users: at least one member"},
        {{{"users", "5001"}}, "users: `5001` is not user id:group id"},
        {{{"users", "5001:7,x:1"}}, "users: `x:1` is not user id:group id"},
        {{{"users", "0:7"}}, "users: `0:7` is not user id:group id"},
        {{{"users", "5001:-7"}}, "users: `5001:-7` is not user id:group id"},
        {{{"users", "5001:7,5001:8"}}, "users: user 5001 is listed twice"},
        {{{"users", "5001:7"}, {"tun", "zvnosuchdev0"}}, "tun: no device `zvnosuchdev0`"},
        {{{"users", "5001:7"}, {"tun", "a-name-too-long-for-linux"}}, "is longer than 15 characters"},
        {{{"users", "5001:7"}, {"bind", "1.2.3"}}, "bind: cannot parse address `1.2.3`"},
    };
    for (auto &c : cases) {
        auto svc = make_saas();
        ASSERT_NE(svc, nullptr);
        zvlab::Section s;
        s.service = "saas";
        s.values = c.values;
        s.values["port"] = std::to_string(free_port(SOCK_DGRAM));
        std::string err;
        EXPECT_FALSE(svc->start(s, &err));
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

TEST_F(LabSaasLive, LoginKeepaliveLogout) {
    start();
    // Disguise mode 2, so every answer must carry mode 2's prefix.
    Member a(kUid, kGroup, kAddr, 2, port_);
    a.log_in();
    Rx r;
    // the answers carry the prefix of the member's disguise mode
    a.send_login();  // a retry of the login is answered again
    ASSERT_TRUE(a.next(&r));
    EXPECT_EQ(r.prefix, Bytes(zvsd_disguise_prefix(2), zvsd_disguise_prefix(2) + ZVSD_PREFIX_LEN));
    // The retried login is answered with the same hash as the first.
    EXPECT_EQ(r.head()->hash, zv_hash32(a.login_hash));

    uint32_t id = a.send_keepalive();
    ASSERT_TRUE(a.next(&r));
    EXPECT_EQ(r.type(), ZVSD_T_SAAS_KEEP_ACK);
    EXPECT_EQ(r.head()->uid, kUid);
    EXPECT_EQ(r.head()->hash, zv_hash32(id)) << "the keepalive acknowledgement echoes zv_hash32(probe id)";
    EXPECT_NE(ctl("member 5001").find("addr=10.99.0.2 "), std::string::npos) << ctl("member 5001");

    // Two logouts: the first removes the member, and the second finds nobody and counts as
    // logout_unknown instead of a logout.
    a.send_logout();
    a.send_logout();
    EXPECT_EQ(reaches("logout_unknown", 1), 1) << "the second copy finds nobody";
    auto s = stats();
    // logins counts the retry too, while one logout is enough to leave no member.
    EXPECT_EQ(s["logins"], 2);
    EXPECT_EQ(s["keepalives"], 1);
    EXPECT_EQ(s["logouts"], 1);
    EXPECT_EQ(s["members"], 0);
    // a logged-out member's keepalives are not answered
    a.send_keepalive();
    // The keepalive of a logged-out member counts as drop_not_member and gets no answer.
    EXPECT_EQ(reaches("drop_not_member", 1), 1);
    EXPECT_TRUE(a.receive(200).empty());
}

TEST_F(LabSaasLive, RefusedLoginsAreNotAnswered) {
    start();
    // The holder keeps kAddr2, so the last case claims an address already in use.
    Member holder(kUid2, kGroup, kAddr2, 0, port_);
    holder.log_in();
    struct Case {
        uint32_t uid, group, addr;
        const char *counter;
    } cases[] = {
        {6000, kGroup, kAddr, "drop_user"},       // not listed
        {kUid, kGroup + 1, kAddr, "drop_group"},  // listed with another group
        {kUid, kGroup, 0, "drop_addr"},           // no tunnel address
        {kUid, kGroup, kAddr2, "drop_addr"},      // the address of another member
    };
    for (auto &c : cases) {
        // Each case takes a snapshot first, so counters from earlier cases do not matter.
        auto before = stats();
        // A fresh Member, so each case speaks from its own endpoint.
        Member m(c.uid, c.group, c.addr, 0, port_);
        m.send_login();
        EXPECT_EQ(reaches(c.counter, before[c.counter] + 1), before[c.counter] + 1) << c.counter;
        EXPECT_TRUE(m.receive(150).empty()) << c.counter;
        auto d = changed(before, stats());
        // Only that counter may move; a refused login must not also count as a login.
        EXPECT_EQ(d.size(), 1u) << c.counter << ": only that counter moves";
    }
    // After all the refusals, the holder is still the only member.
    EXPECT_EQ(stats()["members"], 1);
}

TEST_F(LabSaasLive, LoginFromNewEndpointMovesMember) {
    start();
    Member a(kUid, kGroup, kAddr, 1, port_);
    a.log_in();
    // The duplicate keeps the old socket, and so its local port, open after new_socket closes
    // a.fd.
    int old_fd = dup(a.fd);
    a.new_socket();  // the member's NAT mapping changed, or it restarted
    // The same uid logging in from the new endpoint counts as a relogin.
    a.log_in();
    EXPECT_EQ(stats()["relogins"], 1);
    // the old endpoint no longer speaks for the member
    uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
    // The keepalive is built by hand so it can go out through the old socket, which Member::send
    // cannot do.
    a.head(buf, ZVSD_T_SAAS_KEEP);
    zvsd_disguise_write(buf, 1);
    int n = zvsd_seal(buf + ZVSD_PREFIX_LEN, ZVSD_FAM_SAAS_MSG);
    ASSERT_EQ(send(old_fd, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(n), 0), ZVSD_PREFIX_LEN + n);
    EXPECT_EQ(reaches("drop_not_member", 1), 1);
    close(old_fd);
    Rx r;
    // From the new endpoint the keepalive is answered.
    a.send_keepalive();
    ASSERT_TRUE(a.next(&r));
    EXPECT_EQ(r.type(), ZVSD_T_SAAS_KEEP_ACK);
}

// Without a TUN device, data that passes every check is counted as drop_no_tun: each case
// shows which check a message stops at.
TEST_F(LabSaasLive, DataChecks) {
    start();
    Member a(kUid, kGroup, kAddr, 0, port_);
    a.log_in();
    // Same uid and address as a, but with its own socket and never logged in.
    Member stranger(kUid, kGroup, kAddr, 0, port_);  // same user id, other endpoint, no login
    // A valid 65-byte echo request from the member's own address to the device address.
    Bytes ok = icmp_echo(kAddr, kTunAddr, 37);
    Bytes long_field = ok;
    // The total length is one byte past the packet here, and one byte short of it below.
    put16(&long_field[2], static_cast<uint16_t>(ok.size() + 1));
    Bytes short_field = ok;
    put16(&short_field[2], static_cast<uint16_t>(ok.size() - 1));
    Bytes block_short = ok;  // more than the padding of cipher 4 can explain
    // 16 bytes short: more than cipher 4's padding can account for, so the length check catches it
    // even with that cipher.
    put16(&block_short[2], static_cast<uint16_t>(ok.size() - 16));
    Bytes v6 = ok;
    // Version nibble 6.
    v6[0] = 0x60;
    Bytes bad_ihl = ok;
    // A header length of 4 words, 16 bytes.
    bad_ihl[0] = 0x44;
    struct Case {
        const char *what;
        const Member *from;
        Bytes pkt;
        uint8_t cipher;
        uint32_t group;
        const char *counter;
    } cases[] = {
        {"valid, cipher 0", &a, ok, ZV_CIPHER_NONE, 0, "drop_no_tun"},
        {"valid, cipher 1", &a, ok, ZV_CIPHER_TABLE, 0, "drop_no_tun"},
        {"valid, cipher 2", &a, ok, ZV_CIPHER_CHACHA20, 0, "drop_no_tun"},
        {"valid, cipher 3", &a, ok, ZV_CIPHER_RC4, 0, "drop_no_tun"},
        {"valid, cipher 4 (padded)", &a, ok, ZV_CIPHER_SM4, 0, "drop_no_tun"},
        {"from an endpoint the user did not log in from", &stranger, ok, 1, 0, "drop_not_member"},
        {"another group", &a, ok, 1, kGroup + 1, "drop_group"},
        {"spoofed source", &a, icmp_echo(kAddr2, kTunAddr, 37), 1, 0, "drop_spoof"},
        {"total length past the payload", &a, long_field, 1, 0, "drop_packet"},
        {"total length short of the payload", &a, short_field, 1, 0, "drop_packet"},
        {"total length a block short of the payload, cipher 4", &a, block_short, ZV_CIPHER_SM4, 0,
         "drop_packet"},
        {"not IPv4", &a, v6, 1, 0, "drop_packet"},
        {"header length below 20", &a, bad_ihl, 1, 0, "drop_packet"},
        {"no packet at all", &a, Bytes(10, 0x45), 1, 0, "drop_packet"},
    };
    // For each case the counter must rise by one and nothing else may change. Valid data stops at
    // drop_no_tun, since no device is set.
    for (auto &c : cases) {
        auto before = stats();
        c.from->send_data(c.pkt, c.cipher, c.group);
        EXPECT_EQ(reaches(c.counter, before[c.counter] + 1), before[c.counter] + 1) << c.what;
        auto d = changed(before, stats());
        EXPECT_EQ(d.size(), 1u) << c.what << ": only " << c.counter << " moves";
    }
    // cipher=4 comes from the last valid case; the later refused cases use cipher 1 and leave it
    // unchanged.
    EXPECT_NE(ctl("member 5001").find("cipher=4 "), std::string::npos)
        << "the last valid data's cipher is kept";
}

TEST_F(LabSaasLive, GarbageIsCountedNotFatal) {
    start();
    // This member never logs in; every datagram here must only move a drop counter.
    Member a(kUid, kGroup, kAddr, 3, port_);
    // A login sealed by hand and kept as bytes, to be cut and altered below.
    uint8_t login[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
    auto *h = a.head(login, ZVSD_T_SAAS_LOGIN);
    h->addr = kAddr;
    h->group = kGroup;
    zvsd_disguise_write(login, 3);
    int n = zvsd_seal(login + ZVSD_PREFIX_LEN, ZVSD_FAM_SAAS_MSG);
    // Sealing is expected to keep the login's length, so full is the prefix plus the head.
    ASSERT_EQ(n, ZVSD_SAAS_MSG_HEAD_LEN);
    const size_t full = ZVSD_PREFIX_LEN + static_cast<size_t>(n);

    struct Case {
        const char *what;
        Bytes datagram;
        const char *counter;
    } cases[] = {
        {"empty", Bytes(), "drop_short"},
        {"prefix only", Bytes(login, login + ZVSD_PREFIX_LEN), "drop_short"},
        {"one byte after the prefix", Bytes(login, login + ZVSD_PREFIX_LEN + 1), "drop_header"},
        {"cut login", Bytes(login, login + full - 1), "drop_header"},
        {"login with a byte more",
         [&] {
             // The sealed login with one trailing byte added, which the server refuses.
             Bytes b(login, login + full);
             b.push_back(0);
             return b;
         }(),
         "drop_header"},
        {"type 106",
         [&] {
             Bytes b(login, login + full);
             // The type byte is changed after sealing, so the message no longer matches what was
             // sealed.
             b[ZVSD_PREFIX_LEN] = 106;
             return b;
         }(),
         "drop_header"},
        {"zeros", Bytes(200, 0), "drop_header"},
        {"random bytes",
         [] {
             Bytes b(300);
             // A fixed byte pattern, the same on every run.
             for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
             return b;
         }(),
         "drop_header"},
    };
    for (auto &c : cases) {
        auto before = stats();
        if (c.datagram.empty()) {
            // A zero-length UDP datagram is sent directly on the socket.
            ASSERT_EQ(send(a.fd, "", 0, 0), 0);
        } else {
            a.raw(c.datagram.data(), c.datagram.size());
        }
        // Each case must raise its counter by exactly one.
        EXPECT_EQ(reaches(c.counter, before[c.counter] + 1), before[c.counter] + 1) << c.what;
    }

    // sealed correctly, but wrong for the server
    auto sealed = [&](uint8_t type, bool bad_hash) {
        // Room for the prefix, a generic message head and 4 bytes.
        uint8_t b[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN + 4];
        uint8_t *m = b + ZVSD_PREFIX_LEN;
        // The family is taken from the type, and the head is initialised to match: SaaS types get
        // a SaaS head, others a generic head.
        zvsd_family_t fam = zvsd_family_recv(type);
        if (fam == ZVSD_FAM_SAAS_MSG) {
            zvsd_saas_head_init(m, kUid);
        } else {
            zvsd_msg_head_init(m, 0, kUid);
        }
        m[0] = type;
        // The hash is flipped before sealing, so the message seals correctly yet carries a wrong
        // hash.
        if (bad_hash) reinterpret_cast<zvsd_saas_msg_head_t *>(m)->hash ^= 1;
        zvsd_disguise_write(b, 3);
        int len = zvsd_seal(m, fam);
        return Bytes(b, b + ZVSD_PREFIX_LEN + len);
    };
    struct Sealed {
        const char *what;
        Bytes datagram;
        const char *counter;
    } wrong[] = {
        {"login with a wrong hash", sealed(ZVSD_T_SAAS_LOGIN, true), "drop_hash"},
        {"keepalive acknowledgement sent to the server", sealed(ZVSD_T_SAAS_KEEP_ACK, false), "drop_type"},
        {"a forwarding-server login", sealed(ZVSD_T_LOGIN, false), "drop_type"},
    };
    for (auto &c : wrong) {
        auto before = stats();
        a.raw(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(reaches(c.counter, before[c.counter] + 1), before[c.counter] + 1) << c.what;
    }
    // None of the datagrams above is answered.
    EXPECT_TRUE(a.receive(100).empty()) << "nothing is answered";
    // and the service still works
    a.log_in();
}

TEST_F(LabSaasLive, ServerLogoutReachesMember) {
    start();
    // Disguise mode 4, whose prefix the server's logouts must carry.
    Member a(kUid, kGroup, kAddr, 4, port_);
    a.log_in();
    // The control command has the server log the member out.
    EXPECT_EQ(ctl("logout 5001"), "ok\n");
    auto rx = a.receive(300);
    // The member must get exactly two logout messages within 300 ms.
    ASSERT_EQ(rx.size(), 2u) << "sent twice, as the core does";
    for (auto &r : rx) {
        EXPECT_EQ(r.type(), ZVSD_T_SAAS_LOGOUT);
        EXPECT_EQ(r.head()->uid, kUid);
        // Each must pass the hash check the core applies to a SaaS message.
        EXPECT_TRUE(zvsd_msg_hash_ok(r.msg.data(), ZVSD_FAM_SAAS_MSG, "test")) << "the core checks its hash";
        EXPECT_EQ(r.prefix, Bytes(zvsd_disguise_prefix(4), zvsd_disguise_prefix(4) + ZVSD_PREFIX_LEN));
    }
    // After the server's logout nobody is a member, and a second logout is refused with an error
    // line.
    EXPECT_EQ(stats()["members"], 0);
    EXPECT_EQ(ctl("logout 5001"), "error user is not logged in\n");
    // member needs a non-zero id, members with nobody logged in answers "none", and an unknown
    // command gets an error line.
    EXPECT_EQ(ctl("member 0"), "error member needs a user id\n");
    EXPECT_EQ(ctl("members"), "none\n");
    EXPECT_EQ(ctl("bogus").rfind("error unknown command", 0), 0u);
}

// As root: a TUN device in a network namespace of this test. A member's echo request to the
// device's address goes into the kernel, whose reply comes back through the device to the
// member, framed as the core expects; a packet for an address no member holds is dropped.
TEST(LabSaasTun, PacketsThroughTheDeviceAndBack) {
    // Skipped, not failed, without root, a TUN device node or the ip tool.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace and TUN device)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs iproute2";
    // There is no fixture here, so the keys are set up directly.
    zvsd_msg_keys_setup();
    // Everything runs on a thread of its own that moves into a fresh network namespace:
    // the service thread, its sockets and the `ip` commands inherit it, the rest of the
    // test process stays where it is, and the namespace with its device goes away with the
    // last of them.
    std::string skip;
    // skip is written inside the thread and read only after join.
    std::thread t([&skip] {
        // Only this thread moves into the new namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            skip = std::string("unshare: ") + strerror(errno);
            return;
        }
        const char *setup =
            "ip link set lo up && ip tuntap add dev zvsaas0 mode tun && "
            "ip addr add 10.200.0.1/24 dev zvsaas0 && ip link set zvsaas0 up && "
            "ip route add 10.99.0.0/24 dev zvsaas0 && ip route add 10.98.0.0/24 dev zvsaas0";
        // An ASSERT here returns from the thread's function only; the failure is still recorded.
        ASSERT_EQ(system(setup), 0) << setup;
        // Ports are taken inside the namespace, where only lo and the device are up.
        uint16_t port = free_port(SOCK_DGRAM), control = free_port(SOCK_STREAM);
        auto svc = make_saas();
        zvlab::Section s;
        s.service = "saas";
        s.values = {{"port", std::to_string(port)},
                    {"control", std::to_string(control)},
                    {"users", "5001:77"},
                    {"tun", "zvsaas0"}};
        std::string err;
        ASSERT_TRUE(svc->start(s, &err)) << err;
        // Stops the service on every way out of the function, including ASSERT returns after
        // start.
        struct Stop {
            zvlab::Service *svc;
            ~Stop() { svc->stop(); }
        } stop_on_return{svc.get()};
        {
            // The inner block makes the member's socket close before the service stops.
            Member a(kUid, kGroup, kAddr, 1, port);
            a.log_in();
            // Three ciphers, each sending a request out and getting a reply back, which makes
            // to_tun_pkts and from_tun_pkts both 3.
            for (uint8_t cipher : {ZV_CIPHER_TABLE, ZV_CIPHER_CHACHA20, ZV_CIPHER_SM4}) {
                Bytes req = icmp_echo(kAddr, kTunAddr, 37);
                a.send_data(req, cipher);
                Rx r;
                // Allows up to two seconds for the kernel's reply to come back through the device.
                ASSERT_TRUE(a.next(&r, 2000)) << "no reply with cipher " << int(cipher);
                ASSERT_EQ(r.type(), ZVSD_T_SAAS_DATA);
                EXPECT_EQ(r.data()->uid, kUid);
                EXPECT_EQ(r.data()->group, kGroup);
                EXPECT_EQ(r.data()->cipher, cipher) << "answered in the member's cipher";
                EXPECT_EQ(r.prefix,
                          Bytes(zvsd_disguise_prefix(1), zvsd_disguise_prefix(1) + ZVSD_PREFIX_LEN));
                const uint8_t *word = r.msg.data() + ZVSD_SAAS_FWD_HEAD_LEN;
                ASSERT_GE(r.msg.size(), ZVSD_SAAS_FWD_HEAD_LEN + 4 + req.size());
                EXPECT_EQ(Bytes(word, word + 4), (Bytes{0, 0, 8, 0}));
                const uint8_t *ip = word + 4;
                // The reply is as long as the request, with source and destination swapped and
                // ICMP type 0.
                EXPECT_EQ(ip[2] << 8 | ip[3], static_cast<int>(req.size()));
                EXPECT_EQ(get32(ip + 12), kTunAddr);
                EXPECT_EQ(get32(ip + 16), kAddr);
                EXPECT_EQ(ip[20], 0) << "an echo reply";
                // From byte 24 on the packets match; type and checksum in bytes 20 to 23 differ.
                EXPECT_EQ(memcmp(ip + 24, req.data() + 24, req.size() - 24), 0)
                    << "identifier, sequence, data";
            }
            // a packet the kernel routes into the device for an address no member holds
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = htonl(0x0a620005);  // 10.98.0.5
            EXPECT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
            close(u);
            bool seen = false;
            std::string line;
            // Polls stats up to 100 times, 10 ms apart, for the drop to show.
            for (int i = 0; i < 100 && !seen; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in c{};
                c.sin_family = AF_INET;
                c.sin_port = htons(control);
                c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                line.clear();
                if (connect(fd, reinterpret_cast<sockaddr *>(&c), sizeof c) == 0) {
                    (void)send(fd, "stats\n", 6, 0);
                    char b[2048];
                    for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;)
                        line.append(b, static_cast<size_t>(n));
                }
                close(fd);
                // The leading space keeps the match on a whole counter name.
                seen = line.find(" drop_unknown_dst=1") != std::string::npos;
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(seen) << line;
            // One packet each way per cipher; the trailing space keeps 3 from matching 30.
            EXPECT_NE(line.find(" to_tun_pkts=3 "), std::string::npos) << line;
            EXPECT_NE(line.find(" from_tun_pkts=3 "), std::string::npos) << line;
            // The dropped packet is not delivered to the member.
            EXPECT_TRUE(a.receive(100).empty()) << "nothing for the member";
        }
    });
    t.join();
    // The skip is reported from the test's own thread, after the namespace thread has ended.
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
