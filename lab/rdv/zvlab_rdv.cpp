// Lab rendezvous server (p2pcat): two members that want a direct path each send bursts of
// rendezvous requests ('@') from their peer sockets to the ports base + 0 .. base + 63; the
// server records the address and port each request came from (what the members' NATs
// mapped their sockets to), pairs the two members' bursts and tells each one the other's
// mapped endpoints in a candidate announcement ('A').
//
// Lab file section:
//     [p2pcat <name>]
//     bind = 127.0.0.1      # address to listen on (default 127.0.0.1)
//     port = 9000           # base port; the server listens on port + 0 .. port + ports - 1
//     dir = /path/devices   # without `port`: the base port is the p2pcatd_port of the
//                           # center's device texts in that folder (they must agree)
//     ports = 64            # number of ports (1..64)
//     control = 0           # TCP control port on 127.0.0.1 (0: none)
//     log = 1               # 1: a line per request, announcement and drop
//     users = 1001,1002     # user ids served (default: any)
//     gap = 7               # seconds between two announcements to the same pair (0..600)
//     fresh = 30            # a burst older than this many seconds is not paired (1..600)
//     seed = 0              # generator seed of the signatures (0: random)
//
// Control port: one command line per connection, one reply (several lines for dump):
//     dump | pair UID UID | counters | silent 0|1
//
// Flow:
//   datagram on port i  -> 12-byte prefix skipped; header checked as the core checks it
//                          (length, version, checksum), read with the p2p layout, deciphered
//                          with the peer context, seed hash checked; type '@', 48 bytes,
//                          client kind 1, request index 0..3, socket index 0..7, two distinct
//                          non-zero user ids. Anything else is counted and dropped.
//   accepted request    -> stored in the burst of (own uid -> peer uid) at its request index:
//                          mapped source, the port it arrived on, the reported private
//                          address (26, host order) and local port (34). A request more than
//                          a second after the previous one, or repeating an index, starts a
//                          new burst.
//   every wake-up       -> a pair whose two bursts are settled (all four requests, or 200 ms
//                          quiet) and fresh, with at least one burst not yet announced, and
//                          whose last announcement is `gap` seconds old, gets a fresh non-zero
//                          signature, and each side an announcement sent from every port its
//                          burst arrived on back to the mapped source of that request, so it
//                          comes from the address the member sent to and passes its NAT.
//
// The gap keeps both members on one signature: a member that is still running the connect
// rounds of the previous announcement ignores a new one whose candidates it already holds,
// and would then refuse the other side's connect requests carrying the new signature. The
// rounds end after five seconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_utils.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "zvlab.h"

namespace {

using Clock = std::chrono::steady_clock;

enum {
    kMaxPorts = 64,
    kBurst = 4,       // requests per burst
    kMaxSockets = 8,  // peer sockets of a member
    kMaxPairs = 4096,  // pairs kept; further new pairs are dropped
    kBufSize = 2048,
};

// Offsets of the request and announcement fields that the p2p header record names only as
// reserved bytes.
constexpr unsigned kReqKind = 20, kReqIndex = 23, kReqSocket = 24, kReqFlags = 25, kReqAddr = 26,
                   kReqPort = 34;
constexpr unsigned kAnnSockets = 48, kAnnCandLen = 52, kAnnExpected = 54, kAnnCands = 64;
constexpr uint8_t kReqFlagPublic = 0x04;  // the address at 26 is the configured public address

constexpr auto kBurstGap = std::chrono::milliseconds(1000);  // a later request starts a new burst
constexpr auto kSettle = std::chrono::milliseconds(200);     // a burst short of four is complete then

using zvlab::addr_text;

// The p2pcatd_port that the device texts of a center folder give; 0 with *err set when
// none does or they disagree.
long port_from_texts(const std::string &dir, std::string *err) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *err = "dir: cannot open `" + dir + "`: " + strerror(errno);
        return 0;
    }
    std::set<long> ports;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name);
        for (std::string l; std::getline(f, l);) {
            size_t eq = l.find('=');
            if (eq == std::string::npos) continue;
            std::string k = l.substr(0, eq);
            k.erase(std::remove_if(k.begin(), k.end(), ::isspace), k.end());
            if (k != "p2pcatd_port") continue;
            char *end = nullptr;
            long v = strtol(l.c_str() + eq + 1, &end, 10);
            while (end && isspace(static_cast<unsigned char>(*end))) ++end;
            if (v > 0 && v <= 65535 && end && *end == 0) ports.insert(v);
        }
    }
    closedir(d);
    if (ports.size() != 1) {
        *err = ports.empty()
                   ? "no `port` given and no device text in `" + dir + "` names p2pcatd_port"
                   : "no `port` given and the device texts in `" + dir + "` name different p2pcatd_port";
        return 0;
    }
    return *ports.begin();
}

// One request of a burst as the server saw it.
struct Seen {
    bool used = false;
    uint8_t sock_index = 0;
    uint8_t flags = 0;
    int port_index = 0;    // the server port it arrived on
    uint32_t from_be = 0;  // mapped source address, network order
    uint16_t from_port = 0;
    uint32_t priv_be = 0;  // reported private (or configured public) address, network order
    uint16_t priv_port = 0;
};

// One member's side of a pair: its current burst.
struct Side {
    uint32_t uid = 0;
    uint8_t pretend = 0;
    std::array<Seen, kBurst> burst{};
    uint64_t burst_no = 0;  // 0: no burst yet
    Clock::time_point last{};
    uint32_t requests = 0, bursts = 0, announcements = 0;

    int count() const {
        int n = 0;
        for (auto &s : burst) n += s.used;
        return n;
    }
    // The mapped public address of the burst (of its first request).
    uint32_t public_be() const {
        for (auto &s : burst)
            if (s.used) return s.from_be;
        return 0;
    }
};

struct Pair {
    Side side[2];  // side[0] is the lower user id
    uint64_t announced[2] = {0, 0};
    bool ever = false;
    Clock::time_point last_announce{};
    uint32_t signature = 0;
    uint32_t announcements = 0;
    bool same_lan = false;
};

class Rendezvous : public zvlab::Service {
public:
    bool start(const zvlab::Section &cfg, std::string *err) override {
        label_ = cfg.label();
        std::string bind_ip = cfg.str("bind", "127.0.0.1");
        long base = cfg.num("port", 0, 1, 65535);
        if (base == 0) {
            if (!cfg.has("dir")) {
                *err = "`port` is needed (or `dir`, the center's device folder naming p2pcatd_port)";
                return false;
            }
            base = port_from_texts(cfg.str("dir"), err);
            if (base == 0) return false;
        }
        int ports = static_cast<int>(cfg.num("ports", kMaxPorts, 1, kMaxPorts));
        if (base + ports - 1 > 65535) {
            *err = "ports: base " + std::to_string(base) + " + " + std::to_string(ports) +
                   " ports would pass 65535";
            return false;
        }
        long control = cfg.num("control", 0, 0, 65535);
        log_ = cfg.flag("log", true);
        gap_ = std::chrono::seconds(cfg.num("gap", 7, 0, 600));
        fresh_ = std::chrono::seconds(cfg.num("fresh", 30, 1, 600));
        long seed = cfg.num("seed", 0, 0, 0x7fffffff);
        if (seed) rng_.seed(static_cast<std::mt19937::result_type>(seed));
        std::vector<uint32_t> users;
        if (!cfg.uids("users", &users, err)) return false;
        users_.insert(users.begin(), users.end());

        char kerr[256];
        if (zv_proto_load_env(kerr, sizeof kerr) != 0) {
            *err = kerr;
            return false;
        }
        int pctx = zvsd_family_ctx(ZVSD_FAM_P2P);
        if (pctx < 0) {
            *err = "no cipher context for the peer messages";
            return false;
        }
        zv_tcipher_init(&ctx_, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[pctx], 16, 16);

        base_ = static_cast<uint16_t>(base);
        for (int i = 0; i < ports; i++) {
            int fd = zvlab::udp_bind(bind_ip, static_cast<uint16_t>(base + i), SOCK_NONBLOCK, 0, err);
            if (fd < 0) {
                close_all();
                return false;
            }
            fds_.push_back(fd);
        }
        if (control) {
            ctl_ = zvlab::control_listen(control, err);
            if (ctl_ < 0) {
                close_all();
                return false;
            }
        }
        zvlab::log(label_, "listening on %s:%u..%u, control %ld, gap %lds", bind_ip.c_str(), base_,
                   static_cast<unsigned>(base_ + ports - 1), control, static_cast<long>(gap_.count()));
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close_all();
    }

    void dump() override {
        std::lock_guard<std::mutex> lk(mu_);
        zvlab::log(label_, "%s", counters_line().c_str());
        for (auto &[key, p] : pairs_) zvlab::log(label_, "%s", pair_line(p).c_str());
    }

private:
    struct Counters {
        uint64_t datagrams = 0, requests = 0, announcements = 0, sent = 0, send_errors = 0;
        uint64_t drop_short = 0, drop_check = 0, drop_type = 0, drop_hash = 0, drop_malformed = 0,
                 drop_user = 0, drop_full = 0;
    };

    void close_all() {
        for (int fd : fds_) close(fd);
        fds_.clear();
        if (ctl_ >= 0) close(ctl_);
        ctl_ = -1;
    }

    std::string counters_line() const {
        const Counters &c = cnt_;
        char buf[512];
        snprintf(
            buf, sizeof buf,
            "counters datagrams=%llu requests=%llu announcements=%llu sent=%llu send_errors=%llu pairs=%zu "
            "drop_short=%llu drop_check=%llu drop_type=%llu drop_hash=%llu drop_malformed=%llu "
            "drop_user=%llu drop_full=%llu",
            (unsigned long long)c.datagrams, (unsigned long long)c.requests,
            (unsigned long long)c.announcements, (unsigned long long)c.sent,
            (unsigned long long)c.send_errors, pairs_.size(), (unsigned long long)c.drop_short,
            (unsigned long long)c.drop_check, (unsigned long long)c.drop_type,
            (unsigned long long)c.drop_hash, (unsigned long long)c.drop_malformed,
            (unsigned long long)c.drop_user, (unsigned long long)c.drop_full);
        return buf;
    }

    static std::string burst_text(const Side &s) {
        std::string out;
        for (auto &e : s.burst) {
            if (!e.used) continue;
            if (!out.empty()) out += ",";
            out += std::to_string(e.sock_index) + "@" + addr_text(e.from_be, e.from_port) + "/" +
                   addr_text(e.priv_be, e.priv_port);
        }
        return out.empty() ? "-" : out;
    }

    std::string pair_line(const Pair &p) const {
        char buf[1024];
        const Side &a = p.side[0], &b = p.side[1];
        snprintf(
            buf, sizeof buf,
            "pair=%u-%u announcements=%u signature=0x%08x same_lan=%d a_requests=%u a_bursts=%u a_burst=%s "
            "b_requests=%u b_bursts=%u b_burst=%s",
            a.uid, b.uid, p.announcements, p.signature, p.same_lan ? 1 : 0, a.requests, a.bursts,
            burst_text(a).c_str(), b.requests, b.bursts, burst_text(b).c_str());
        return buf;
    }

    void run() {
        std::vector<pollfd> p;
        while (!stop_) {
            p.clear();
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (ctl_ >= 0) p.push_back({ctl_, POLLIN, 0});
            int r = poll(p.data(), p.size(), 50);
            if (r > 0) {
                for (size_t i = 0; i < fds_.size(); i++) {
                    if (!(p[i].revents & POLLIN)) continue;
                    for (int k = 0; k < 64; ++k) {  // bounded drain per wake-up
                        uint8_t buf[kBufSize];
                        sockaddr_in from{};
                        socklen_t fl = sizeof from;
                        ssize_t n = recvfrom(fds_[i], buf, sizeof buf, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr *>(&from), &fl);
                        if (n < 0) break;
                        std::lock_guard<std::mutex> lk(mu_);
                        receive(static_cast<int>(i), buf, static_cast<size_t>(n), from);
                    }
                }
                if (ctl_ >= 0 && (p.back().revents & POLLIN)) control();
            }
            std::lock_guard<std::mutex> lk(mu_);
            announce_ready();
        }
    }

    void drop(uint64_t &counter, const sockaddr_in &from, const char *why) {
        counter++;
        if (log_)
            zvlab::log(label_, "drop datagram from %s: %s",
                       addr_text(from.sin_addr.s_addr, ntohs(from.sin_port)).c_str(), why);
    }

    // ---- receiving ----------------------------------------------------------------------

    void receive(int port_index, uint8_t *data, size_t n, const sockaddr_in &from) {
        cnt_.datagrams++;
        if (n <= ZVSD_PREFIX_LEN) return drop(cnt_.drop_short, from, "nothing after the prefix");
        uint8_t *m = data + ZVSD_PREFIX_LEN;
        size_t len = n - ZVSD_PREFIX_LEN;
        if (zvsd_msg_check_as(m, len, ZVSD_FAM_P2P) == ZVSD_FAM_INVALID)
            return drop(cnt_.drop_check, from, "header check failed");
        if (m[ZVSD_OFF_TYPE] != ZVSD_T_RDV_REQ) return drop(cnt_.drop_type, from, "not a rendezvous request");
        if (len != ZVSD_P2P_HEAD_LEN)
            return drop(cnt_.drop_malformed, from, "a rendezvous request has no body");
        zvsd_open_ctx(m, len, ZVSD_FAM_P2P, &ctx_);
        const auto *h = reinterpret_cast<const zvsd_p2p_head_t *>(m);
        if (h->hash != zv_hash32(h->seed)) return drop(cnt_.drop_hash, from, "seed hash check failed");
        uint16_t kind;
        memcpy(&kind, m + kReqKind, 2);
        uint8_t req_index = m[kReqIndex], sock_index = m[kReqSocket];
        if (kind != 1 || req_index >= kBurst || sock_index >= kMaxSockets || h->src_uid == 0 ||
            h->dst_uid == 0 || h->src_uid == h->dst_uid)
            return drop(cnt_.drop_malformed, from, "malformed rendezvous request");
        if (!users_.empty() && (!users_.count(h->src_uid) || !users_.count(h->dst_uid)))
            return drop(cnt_.drop_user, from, "user not served");

        uint32_t lo = std::min(h->src_uid, h->dst_uid), hi = std::max(h->src_uid, h->dst_uid);
        uint64_t key = (uint64_t(lo) << 32) | hi;
        auto it = pairs_.find(key);
        if (it == pairs_.end()) {
            if (pairs_.size() >= kMaxPairs) return drop(cnt_.drop_full, from, "pair table full");
            it = pairs_.emplace(key, Pair{}).first;
            it->second.side[0].uid = lo;
            it->second.side[1].uid = hi;
        }
        cnt_.requests++;
        Side &s = it->second.side[h->src_uid == lo ? 0 : 1];
        auto now = Clock::now();
        if (s.burst_no == 0 || now - s.last > kBurstGap || s.burst[req_index].used) {
            s.burst = {};
            s.burst_no++;
            s.bursts++;
        }
        s.last = now;
        s.requests++;
        s.pretend = h->disguise;
        Seen &e = s.burst[req_index];
        e.used = true;
        e.sock_index = sock_index;
        e.flags = m[kReqFlags];
        e.port_index = port_index;
        e.from_be = from.sin_addr.s_addr;
        e.from_port = ntohs(from.sin_port);
        uint32_t priv_host;
        memcpy(&priv_host, m + kReqAddr, 4);  // host order as the member keeps it
        e.priv_be = htonl(priv_host);
        memcpy(&e.priv_port, m + kReqPort, 2);  // converted to host order by the open
        if (log_)
            zvlab::log(label_,
                       "request %u/%u from user %u to user %u: socket %u, seen %s, reports %s%s on port %u",
                       req_index, kBurst, h->src_uid, h->dst_uid, sock_index,
                       addr_text(e.from_be, e.from_port).c_str(), addr_text(e.priv_be, e.priv_port).c_str(),
                       (e.flags & kReqFlagPublic) ? " (configured public)" : "", base_ + port_index);
    }

    // ---- announcing ---------------------------------------------------------------------

    bool settled(const Side &s, Clock::time_point now) const {
        if (s.burst_no == 0 || now - s.last > fresh_) return false;
        return s.count() == kBurst || now - s.last >= kSettle;
    }

    void announce_ready() {
        if (silent_) return;
        auto now = Clock::now();
        for (auto &[key, p] : pairs_) {
            if (!settled(p.side[0], now) || !settled(p.side[1], now)) continue;
            if (p.announced[0] == p.side[0].burst_no && p.announced[1] == p.side[1].burst_no) continue;
            if (p.ever && now - p.last_announce < gap_) continue;
            announce(p, now);
        }
    }

    void announce(Pair &p, Clock::time_point now) {
        uint32_t sig;
        do sig = static_cast<uint32_t>(rng_());
        while (sig == 0 || sig == p.signature);
        p.signature = sig;
        p.same_lan = p.side[0].public_be() == p.side[1].public_be();
        p.ever = true;
        p.last_announce = now;
        p.announcements++;
        p.announced[0] = p.side[0].burst_no;
        p.announced[1] = p.side[1].burst_no;
        cnt_.announcements++;
        int n0 = p.side[0].count(), n1 = p.side[1].count();
        uint8_t expected = static_cast<uint8_t>(std::min({n0, n1, int(kBurst)}));
        send_announcement(p, p.side[0], p.side[1], expected);
        send_announcement(p, p.side[1], p.side[0], expected);
    }

    // Tells `to` the endpoints of `other`: the mapped sources of other's burst, or with both
    // behind one public address the private endpoints other reported.
    void send_announcement(const Pair &p, Side &to, const Side &other, uint8_t expected) {
        uint8_t buf[ZVSD_PREFIX_LEN + kAnnCands + 6 * kBurst];
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_disguise_write(buf, to.pretend);
        zvsd_p2p_head_init(m, other.uid, to.uid);
        auto *h = reinterpret_cast<zvsd_p2p_head_t *>(m);
        h->type = ZVSD_T_P2P_CAND;
        h->flags = p.same_lan ? ZVSD_P2P_F_SAME_LAN : ZVSD_P2P_F_NOT_SAME_LAN;
        h->signature = p.signature;
        memset(m + ZVSD_P2P_HEAD_LEN, 0, kAnnCands - ZVSD_P2P_HEAD_LEN);
        // the member connects from the sockets of its own burst, in request order
        int k = 0;
        for (auto &e : to.burst)
            if (e.used && k < kBurst) m[kAnnSockets + k++] = e.sock_index;
        for (int n = k; k < kBurst && n > 0; k++) m[kAnnSockets + k] = m[kAnnSockets + k % n];
        uint16_t cand_len = 0;
        std::string cands;
        for (auto &e : other.burst) {
            if (!e.used) continue;
            uint32_t a = p.same_lan ? e.priv_be : e.from_be;
            uint16_t port = p.same_lan ? e.priv_port : e.from_port;
            uint8_t *c = m + kAnnCands + cand_len;
            memcpy(c, &a, 4);
            c[4] = static_cast<uint8_t>(port >> 8);
            c[5] = static_cast<uint8_t>(port);
            cand_len = static_cast<uint16_t>(cand_len + 6);
            if (!cands.empty()) cands += ",";
            cands += addr_text(a, port);
        }
        m[kAnnCandLen] = static_cast<uint8_t>(cand_len >> 8);
        m[kAnnCandLen + 1] = static_cast<uint8_t>(cand_len);
        m[kAnnExpected] = expected;
        h->length = static_cast<uint16_t>(kAnnCands + cand_len);
        int len = zvsd_seal_ctx(m, ZVSD_FAM_P2P, &ctx_);
        if (len < 0) return;
        to.announcements++;
        if (log_)
            zvlab::log(label_, "announce to user %u: user %u at %s, signature 0x%08x, %u paths%s", to.uid,
                       other.uid, cands.c_str(), p.signature, expected, p.same_lan ? ", same LAN" : "");
        // From every port the burst arrived on back to that request's source: the path its
        // NAT opened for the answer. Repeats carry the same signature and are ignored.
        for (auto &e : to.burst) {
            if (!e.used) continue;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = e.from_be;
            sa.sin_port = htons(e.from_port);
            ssize_t w = sendto(fds_[static_cast<size_t>(e.port_index)], buf,
                               ZVSD_PREFIX_LEN + static_cast<size_t>(len), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
            if (w < 0)
                cnt_.send_errors++;
            else
                cnt_.sent++;
        }
    }

    // ---- control port -------------------------------------------------------------------

    void control() {
        zvlab::control_answer_one(ctl_, [this](const std::string &line) { return command(line); });
    }

    std::string command(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::lock_guard<std::mutex> lk(mu_);
        if (cmd == "counters") return counters_line() + "\n";
        if (cmd == "dump") {
            std::string out = counters_line() + "\n";
            for (auto &[key, p] : pairs_) out += pair_line(p) + "\n";
            return out;
        }
        if (cmd == "silent") {
            long v = -1;
            if (!(in >> v) || (v != 0 && v != 1)) return "error silent needs 0 or 1\n";
            silent_ = v == 1;
            zvlab::log(label_, "%s", silent_ ? "silent" : "announcing");
            return "ok\n";
        }
        if (cmd == "pair") {
            long a = 0, b = 0;
            if (!(in >> a >> b) || a <= 0 || b <= 0 || a > 0xffffffffL || b > 0xffffffffL)
                return "error pair needs two user ids\n";
            uint32_t lo = static_cast<uint32_t>(std::min(a, b)), hi = static_cast<uint32_t>(std::max(a, b));
            auto it = pairs_.find((uint64_t(lo) << 32) | hi);
            if (it == pairs_.end()) return "error unknown pair\n";
            return pair_line(it->second) + "\n";
        }
        return "error unknown command (dump, pair UID UID, counters, silent 0|1)\n";
    }

    std::string label_;
    uint16_t base_ = 0;
    std::vector<int> fds_;  // base + 0 .. base + ports - 1
    int ctl_ = -1;
    bool log_ = true;
    std::chrono::seconds gap_{7};
    std::chrono::seconds fresh_{30};
    std::atomic<bool> stop_{false};
    bool silent_ = false;  // under mu_
    std::set<uint32_t> users_;
    zv_tcipher_t ctx_{};
    std::mutex mu_;
    std::map<uint64_t, Pair> pairs_;
    Counters cnt_;
    std::mt19937 rng_{std::random_device{}()};
    std::thread thread_;
};

}  // namespace

ZVLAB_SERVICE("p2pcat", Rendezvous,
              "rendezvous server: pairs members' '@' bursts, announces NAT-mapped candidates ('A')");
