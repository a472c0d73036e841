// Lab forwarding server (POP): answers the tunnel core's probes and keepalives, logs clients
// in with a session token, acknowledges logouts and can order a client off. It listens on
// its port and on the queue ports (port + 1 + i), and keeps per-client state that tests
// read through a small control port on loopback or the SIGUSR1 dump.
//
// Lab file section:
//     [pop <name>]
//     bind = 127.0.0.1      # address to listen on (default 127.0.0.1)
//     port = 8000           # UDP port of the POP (default 8000)
//     queues = 0            # queue ports port + 1 .. port + queues (0..8)
//     control = 0           # TCP control port on 127.0.0.1 (0: none)
//     loss = 0              # percent of replies dropped (0..100)
//     silent = 0            # 1: receive and count, but never answer
//     users = 1001,1002     # user ids allowed to log in (default: any)
//     seed = 0              # generator seed of loss and tokens (0: random), for repeatable runs
//
// Control port: one command line per connection, one reply (or several lines for dump):
//     loss N | silent 0|1 | logoff UID | state UID | dump
//
// Flow: every datagram is checked as the core checks it (the 12-byte prefix is skipped;
// length, version, header checksum, decipher, seed hash) and dropped with a log line
// otherwise. Tunnel data and registration blocks are not relayed by this lab server: they
// are validated, counted and dropped with a log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_utils.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "zvlab.h"

namespace {

enum { kMaxQueues = 8, kLineMax = 256, kMaxClients = 4096 };

// Message building and the generator behind the seeds are shared by every POP thread.
std::mutex g_wire_mu;

struct Client {
    uint32_t uid = 0;
    sockaddr_in addr{};  // main socket of the client (last login or keepalive)
    bool logged_in = false;
    uint32_t token = 0;
    uint8_t pretend = 0;
    uint8_t queues = 0;
    uint32_t probes = 0, logins = 0, keepalives = 0, logouts = 0, queue_msgs = 0, dropped = 0;
};

std::string addr_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int udp_bind(const std::string &ip, uint16_t port, std::string *err) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        *err = "bind: cannot parse address `" + ip + "`";
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *err = "bind " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

class Pop : public zvlab::Service {
public:
    bool start(const zvlab::Section &cfg, std::string *err) override {
        label_ = cfg.label();
        std::string bind_ip = cfg.str("bind", "127.0.0.1");
        port_ = static_cast<uint16_t>(cfg.num("port", 8000, 1, 65535));
        int queues = static_cast<int>(cfg.num("queues", 0, 0, kMaxQueues));
        if (port_ + queues > 65535) {
            *err = "queues: the queue ports would pass 65535";
            return false;
        }
        long control = cfg.num("control", 0, 0, 65535);
        loss_ = static_cast<int>(cfg.num("loss", 0, 0, 100));
        silent_ = cfg.flag("silent", false);
        long seed = cfg.num("seed", 0, 0, 0x7fffffff);
        if (seed) rng_.seed(static_cast<std::mt19937::result_type>(seed));
        std::stringstream users(cfg.str("users"));
        for (std::string u; std::getline(users, u, ',');) {
            char *end = nullptr;
            unsigned long v = strtoul(u.c_str(), &end, 10);
            if (u.empty() || *end || v == 0 || v > 0xffffffffUL) {
                *err = "users: `" + u + "` is not a user id";
                return false;
            }
            users_.push_back(static_cast<uint32_t>(v));
        }

        // The control context of the table cipher, keyed from the shared constants.
        char kerr[256];
        if (zv_proto_load_env(kerr, sizeof kerr) != 0) {
            *err = kerr;
            return false;
        }
        zv_tcipher_init(&ctx_, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_CONTROL], 16, 16);

        int fd = udp_bind(bind_ip, port_, err);
        if (fd < 0) return false;
        fds_.push_back(fd);
        for (int i = 0; i < queues; i++) {
            fd = udp_bind(bind_ip, static_cast<uint16_t>(port_ + 1 + i), err);
            if (fd < 0) {
                close_all();
                return false;
            }
            fds_.push_back(fd);
        }
        if (control) {
            ctl_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(ctl_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(control));
            if (bind(ctl_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ctl_, 8) != 0) {
                *err = "control 127.0.0.1:" + std::to_string(control) + ": " + strerror(errno);
                close_all();
                return false;
            }
        }
        zvlab::log(label_, "listening on %s:%u, %d queue ports, control %ld, loss %d%%, %s", bind_ip.c_str(),
                   port_, queues, control, loss_.load(), silent_ ? "silent" : "answering");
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
        for (auto &[uid, c] : clients_) zvlab::log(label_, "%s", state_line(c).c_str());
    }

private:
    void close_all() {
        for (int fd : fds_) close(fd);
        fds_.clear();
        if (ctl_ >= 0) close(ctl_);
        ctl_ = -1;
    }

    std::string state_line(const Client &c) {
        char buf[320];
        snprintf(
            buf, sizeof buf,
            "uid=%u logged_in=%d token=%u logins=%u keepalives=%u logouts=%u probes=%u queue=%u dropped=%u "
            "queues=%u pretend=%u addr=%s",
            c.uid, c.logged_in ? 1 : 0, c.token, c.logins, c.keepalives, c.logouts, c.probes, c.queue_msgs,
            c.dropped, c.queues, c.pretend, addr_text(c.addr).c_str());
        return buf;
    }

    void run() {
        std::vector<pollfd> p;
        while (!stop_) {
            p.clear();
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (ctl_ >= 0) p.push_back({ctl_, POLLIN, 0});
            int r = poll(p.data(), p.size(), 50);
            if (r <= 0) continue;
            for (size_t i = 0; i < fds_.size(); i++) {
                if (!(p[i].revents & POLLIN)) continue;
                for (int k = 0; k < 256; ++k) {  // bounded drain per wake-up
                    uint8_t buf[2048];
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    ssize_t n = recvfrom(fds_[i], buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fl);
                    if (n < 0) break;
                    std::lock_guard<std::mutex> lk(mu_);
                    receive(fds_[i], i > 0, buf, static_cast<size_t>(n), from);
                }
            }
            if (ctl_ >= 0 && (p.back().revents & POLLIN)) control();
        }
    }

    // ---- replies ------------------------------------------------------------------------

    bool suppressed(Client *c) {
        if (silent_) return true;
        int loss = loss_;
        if (loss > 0 && static_cast<int>(rng_() % 100) < loss) {
            if (c) c->dropped++;
            return true;
        }
        return false;
    }

    // Sends a control message to `to`. With echo_hash 0 the hash is the seed hash.
    void send_msg(int fd, const sockaddr_in &to, uint8_t type, uint32_t uid, uint32_t echo_hash,
                  uint32_t token, uint8_t pretend) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN];
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        int len;
        {
            std::lock_guard<std::mutex> lk(g_wire_mu);
            zvsd_disguise_write(buf, pretend);
            zvsd_msg_head_init(m, 0, uid);
            auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
            h->type = type;
            if (echo_hash) h->hash = echo_hash;
            h->token = token;
            len = zvsd_seal_ctx(m, ZVSD_FAM_MSG, &ctx_);
        }
        if (len < 0) return;
        sendto(fd, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(len), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    bool allowed(uint32_t uid) const {
        if (users_.empty()) return true;
        for (uint32_t u : users_)
            if (u == uid) return true;
        return false;
    }

    // ---- receiving ----------------------------------------------------------------------

    void receive(int fd, bool queue_port, uint8_t *data, size_t n, const sockaddr_in &from) {
        std::string src = addr_text(from);
        if (n <= ZVSD_PREFIX_LEN) {
            zvlab::log(label_, "drop %zu bytes from %s: nothing after the prefix", n, src.c_str());
            return;
        }
        uint8_t *m = data + ZVSD_PREFIX_LEN;
        size_t len = n - ZVSD_PREFIX_LEN;
        zvsd_family_t fam = zvsd_msg_check(m, len, false);
        if (fam == ZVSD_FAM_INVALID) {
            zvlab::log(label_, "drop %zu bytes from %s: header check failed", len, src.c_str());
            return;
        }
        if (fam != ZVSD_FAM_MSG) {
            // Tunnel data and forward checks would be relayed by a real server. The sender
            // is found by its address (the header stays enciphered here).
            if (queue_port)
                for (auto &[uid, c] : clients_)
                    if (c.addr.sin_addr.s_addr == from.sin_addr.s_addr) c.queue_msgs++;
            zvlab::log(label_, "drop type '%c' from %s%s: not relayed by the lab POP", m[0], src.c_str(),
                       queue_port ? " (queue port)" : "");
            return;
        }
        if (zvsd_open_ctx(m, len, fam, &ctx_) != 0) {
            zvlab::log(label_, "drop message from %s: decipher failed", src.c_str());
            return;
        }
        if (!zvsd_msg_hash_ok(m, fam, "lab pop")) {
            zvlab::log(label_, "drop message from %s: check crc32 failure", src.c_str());
            return;
        }
        const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(m);
        if (queue_port) {
            auto it = clients_.find(h->uid);
            if (it != clients_.end()) it->second.queue_msgs++;
            zvlab::log(label_, "drop type %u from %s: control message on a queue port", h->type, src.c_str());
            return;
        }
        switch (h->type) {
            case ZVSD_T_PROBE:
                on_probe(fd, h, from);
                break;
            case ZVSD_T_LOGIN:
                on_login(fd, h, from);
                break;
            case ZVSD_T_KEEP:
                on_keepalive(fd, h, from);
                break;
            case ZVSD_T_LOGOUT:
                on_logout(fd, h, from);
                break;
            default:
                zvlab::log(label_, "drop type %u from %s (user %u): not handled by the lab POP", h->type,
                           src.c_str(), h->uid);
        }
    }

    // The state record of a user, created on first sight; null when the table is full.
    Client *client_for(uint32_t uid) {
        auto it = clients_.find(uid);
        if (it != clients_.end()) return &it->second;
        if (clients_.size() >= kMaxClients) return nullptr;
        Client &c = clients_[uid];
        c.uid = uid;
        return &c;
    }

    void on_probe(int fd, const zvsd_msg_head_t *h, const sockaddr_in &from) {
        if (!allowed(h->uid)) {
            zvlab::log(label_, "drop probe from %s: user %u not allowed", addr_text(from).c_str(), h->uid);
            return;
        }
        Client *c = client_for(h->uid);
        if (c) c->probes++;
        if (suppressed(c)) return;
        send_msg(fd, from, ZVSD_T_PROBE_ACK, h->uid, zv_hash32(h->hash), 0, c ? c->pretend : 0);
    }

    void on_login(int fd, const zvsd_msg_head_t *h, const sockaddr_in &from) {
        if (!allowed(h->uid)) {
            zvlab::log(label_, "drop login from %s: user %u not allowed", addr_text(from).c_str(), h->uid);
            return;
        }
        Client *cp = client_for(h->uid);
        if (!cp) {
            zvlab::log(label_, "drop login from %s: %d users have state already", addr_text(from).c_str(),
                       static_cast<int>(kMaxClients));
            return;
        }
        Client &c = *cp;
        c.logins++;
        c.addr = from;
        c.pretend = h->arg1;
        c.queues = h->arg0;
        if (!c.logged_in) {
            do c.token = static_cast<uint32_t>(rng_());
            while (c.token == 0);
            c.logged_in = true;
            zvlab::log(label_, "login user %u from %s, token %u, queues %u, pretend %u", c.uid,
                       addr_text(from).c_str(), c.token, c.queues, c.pretend);
        }
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_LOGIN, c.uid, zv_hash32(h->hash), c.token, c.pretend);
    }

    void on_keepalive(int fd, const zvsd_msg_head_t *h, const sockaddr_in &from) {
        auto it = clients_.find(h->uid);
        if (it == clients_.end() || !it->second.logged_in) {
            zvlab::log(label_, "drop keepalive from %s: user %u has no session", addr_text(from).c_str(),
                       h->uid);
            return;
        }
        Client &c = it->second;
        if (h->token != c.token) {
            zvlab::log(label_, "drop keepalive from %s: user %u with a wrong session token",
                       addr_text(from).c_str(), h->uid);
            return;
        }
        c.keepalives++;
        c.addr = from;
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_KEEP_ACK, c.uid, zv_hash32(h->hash), c.token, c.pretend);
    }

    void on_logout(int fd, const zvsd_msg_head_t *h, const sockaddr_in &from) {
        auto it = clients_.find(h->uid);
        if (it == clients_.end() || !it->second.logged_in || h->token != it->second.token) {
            // the second copy of a logout, or a stranger's
            zvlab::log(label_, "drop logout from %s: user %u has no session", addr_text(from).c_str(),
                       h->uid);
            return;
        }
        Client &c = it->second;
        c.logged_in = false;
        c.logouts++;
        zvlab::log(label_, "logout user %u from %s", c.uid, addr_text(from).c_str());
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_LOGOUT, c.uid, 0, c.token, c.pretend);
    }

    // ---- control port -------------------------------------------------------------------

    void control() {
        int fd = accept4(ctl_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // One line within one second, so a silent connection cannot hold up the POP.
        std::string line;
        char ch;
        pollfd p{fd, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (line.size() < kLineMax) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if (recv(fd, &ch, 1, 0) != 1 || ch == '\n') break;
            if (ch != '\r') line += ch;
        }
        std::string reply = command(line);
        ssize_t w = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        (void)w;
        close(fd);
    }

    std::string command(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        long v = -1;
        if (cmd == "loss") {
            if (!(in >> v) || v < 0 || v > 100) return "error loss needs 0..100\n";
            loss_ = static_cast<int>(v);
            zvlab::log(label_, "loss %ld%%", v);
            return "ok\n";
        }
        if (cmd == "silent") {
            if (!(in >> v) || (v != 0 && v != 1)) return "error silent needs 0 or 1\n";
            silent_ = v == 1;
            zvlab::log(label_, "%s", silent_ ? "silent" : "answering");
            return "ok\n";
        }
        std::lock_guard<std::mutex> lk(mu_);
        if (cmd == "dump") {
            std::string out;
            for (auto &[uid, c] : clients_) out += state_line(c) + "\n";
            return out.empty() ? "none\n" : out;
        }
        if (cmd == "state" || cmd == "logoff") {
            if (!(in >> v) || v <= 0) return "error " + cmd + " needs a user id\n";
            auto it = clients_.find(static_cast<uint32_t>(v));
            if (it == clients_.end()) return "error unknown user\n";
            Client &c = it->second;
            if (cmd == "state") return state_line(c) + "\n";
            if (!c.logged_in) return "error user has no session\n";
            c.logged_in = false;
            zvlab::log(label_, "logoff user %u at %s", c.uid, addr_text(c.addr).c_str());
            send_msg(fds_[0], c.addr, ZVSD_T_LOGOFF, c.uid, 0, c.token, c.pretend);
            return "ok\n";
        }
        return "error unknown command (loss N, silent 0|1, logoff UID, state UID, dump)\n";
    }

    std::string label_;
    uint16_t port_ = 0;
    std::vector<int> fds_;  // main port first, then the queue ports
    int ctl_ = -1;
    std::atomic<int> loss_{0};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stop_{false};
    std::vector<uint32_t> users_;
    zv_tcipher_t ctx_{};
    std::mutex mu_;
    std::map<uint32_t, Client> clients_;
    std::mt19937 rng_{std::random_device{}()};
    std::thread thread_;
};

}  // namespace

ZVLAB_SERVICE("pop", Pop,
              "forwarding server: probes, login, keepalive, logout, forced logoff (lab switches)");
