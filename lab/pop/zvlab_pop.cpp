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
//     index = 0             # POP index written into route broadcasts and relayed data (0..65535)
//     send_pretend = -1     # disguise mode of the prefix in front of what the POP sends (0..9);
//                           # -1: each member's own mode, as declared in its login
//     strict_prefix = 0     # 1: a datagram of a logged-in member must carry exactly the prefix
//                           # of the mode it declared; others are counted, logged and dropped
//
// Control port: one command line per connection, one reply (or several lines for dump):
//     loss N | silent 0|1 | delay MS | logoff UID | state UID | dump
//
// Flow: every datagram is checked as the core checks it (the 12-byte prefix is skipped;
// length, version, header checksum, decipher, seed hash) and dropped with a log line
// otherwise. With strict_prefix the prefix is checked too, once the sender is known: a login
// must carry the prefix of the mode in its own byte 25, any other message of a logged-in
// member (control messages by user id and session token, data by user id and address) the
// prefix of the mode that member declared (data on a queue port by the user id it carries).
// Mismatches count per member and message type.
//
// State line of a member (state UID, dump): session and counters as "key=value" words, among
// them relayed_types (relayed_out by type), relogins (fresh sessions that replaced a listed
// one), prefix_bad and prefix_bad_types (strict check drops); "type:count,..." lists give
// decimal types and read "-" when empty. Counters last as long as the POP runs.
//
// Sessions: a login from a member that is not logged in, or one that is logged in but logs in
// with neither the session token the POP gave it nor the login hash that opened its session
// (a member that was restarted without logging out), opens a fresh session: new token and
// guid, registrations and told-sets cleared, the members told about the old session notified
// as for a logout. The peers' caches then reach it once it registers its groups, and its own
// cache reaches the peers once it uploads it. A login with the token or the login hash of the
// current session (a retry, or a member whose keepalives went unanswered) keeps the session,
// since such a member does not register again. Beyond the session the POP is a relay:
//   group blocks (8)      -> stored per client, each acknowledged (9); complete = the client's
//                            groups
//   route-cache blocks (6)-> stored per client, each acknowledged (7); a complete cache is
//                            broadcast (6, with guid and POP index) to every logged-in client
//                            that shares a group, and resent on that client's keepalives until
//                            each block is acknowledged (7)
//   logout / logoff       -> the other members that were told about the client get a notify
//                            (10) and answer it (11)
//   data '0'..'2'         -> from a logged-in client at its own address, to a logged-in
//                            destination user sharing a group, with guid and POP index filled
//                            in; anything else is dropped with a log line.
//   data on queue port i  -> only from a logged-in member that declared more than i queue
//                            sockets in its login and whose header names queue i as the
//                            sender's (low nibble of byte 26 = i + 1; 0 on the main port); the
//                            address it came from becomes that member's queue i. Delivered on
//                            the destination's queue named by the high nibble (queue - 1) when
//                            that queue has been heard from since its login, else on its main
//                            socket; byte 26 is passed on unchanged, so the destination learns
//                            the sender's queue. State lines count queue_in and queue_out per
//                            queue ("n0,n1,...").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_utils.h"
#include "base/zv_event.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "zvlab.h"

namespace {

enum { kMaxQueues = 8, kMaxClients = 4096, kBufSize = 4096 };

// Message building and the generator behind the seeds are shared by every POP thread.
std::mutex g_wire_mu;

struct Client {
    uint32_t uid = 0;
    sockaddr_in addr{};  // main socket of the client (last login or keepalive)
    bool logged_in = false;
    uint32_t token = 0;
    uint8_t pretend = 0;
    uint8_t queues = 0;
    // queue sockets heard from since the last login, and data per queue
    sockaddr_in qaddr[kMaxQueues]{};
    bool qknown[kMaxQueues]{};
    uint32_t queue_in[kMaxQueues]{}, queue_out[kMaxQueues]{};
    uint32_t probes = 0, logins = 0, keepalives = 0, logouts = 0, queue_msgs = 0, dropped = 0;
    uint32_t relogins = 0;    // fresh sessions that replaced one the POP still listed
    uint32_t login_hash = 0;  // hash of the login that opened the current session
    uint32_t guid = 0;
    // strict prefix check: mismatches per message type (kept across sessions), log pacing
    std::map<uint8_t, uint32_t> prefix_bad;
    uint32_t prefix_bad_total = 0, prefix_bad_unlogged = 0;
    std::chrono::steady_clock::time_point prefix_logged_at{};
    // group registration in progress / complete
    uint8_t grp_md5[16]{};
    uint16_t grp_count = 0, grp_nblocks = 0;
    uint64_t grp_have = 0;
    std::vector<uint32_t> grp_ids;
    std::set<uint32_t> groups;
    // own route cache as uploaded
    uint8_t rt_md5[16]{};
    uint8_t rt_tag[4]{};
    uint16_t rt_count = 0, rt_nblocks = 0;
    uint64_t rt_have = 0;
    bool rt_complete = false;
    std::vector<std::vector<uint8_t>> rt_blocks;
    // caches of other members told to this client: md5 and blocks not yet acknowledged
    struct Told {
        uint8_t md5[16];
        uint64_t pending;
    };
    std::map<uint32_t, Told> told;
    uint32_t relayed_in = 0, relayed_out = 0, notifies = 0, notify_acks = 0;
    std::map<uint8_t, uint32_t> relayed_types;  // relayed_out by type ('0' data, '1' check, '2' reply)
};

uint64_t all_bits(unsigned n) {
    return n >= 64 ? ~0ull : ((1ull << n) - 1);
}
uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Bytes of block idx for count entries of `each` bytes, `per` to a block (0 past the end).
uint32_t block_len(uint32_t count, uint32_t per, uint32_t each, uint32_t idx) {
    if (count == 0 || idx > (count - 1) / per) return 0;
    return idx == count / per ? each * (count % per) : each * per;
}

// Body offsets of the registration, route and notify messages (after the 48-byte header).
constexpr unsigned kGrpUid = 49, kGrpMd5 = 53, kGrpCount = 69, kGrpNblocks = 71, kGrpIndex = 73, kGrpIds = 80,
                   kRtPop = 49, kRtGuid = 51, kRtUid = 55, kRtMd5 = 63, kRtTag = 79, kRtCount = 83,
                   kRtNblocks = 85, kRtIndex = 87, kRtBlock = 96, kNtyType = 48, kNtyPop = 58, kNtyUid = 60,
                   kNtyLen = 70;

// A relay carries every member's traffic: room for bursts.
constexpr int kSockBuf = 4 << 20;

std::string addr_text(const sockaddr_in &a) {
    return zvlab::addr_text(a.sin_addr.s_addr, ntohs(a.sin_port));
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
        pop_index_ = static_cast<uint16_t>(cfg.num("index", 0, 0, 65535));
        send_pretend_ = static_cast<int>(cfg.num("send_pretend", -1, -1, 9));
        strict_prefix_ = cfg.flag("strict_prefix", false);
        if (seed) rng_.seed(static_cast<std::mt19937::result_type>(seed));
        if (!cfg.uids("users", &users_, err)) return false;

        // The control context of the table cipher, keyed from the shared constants.
        char kerr[256];
        if (zv_proto_load_env(kerr, sizeof kerr) != 0) {
            *err = kerr;
            return false;
        }
        zv_tcipher_init(&ctx_, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_CONTROL], 16, 16);
        int fctx = zvsd_family_ctx(ZVSD_FAM_FWD);
        if (fctx < 0) {
            *err = "no cipher context for tunnel data";
            return false;
        }
        zv_tcipher_init(&fwd_ctx_, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[fctx], 16, 16);

        int fd = zvlab::udp_bind(bind_ip, port_, 0, kSockBuf, err);
        if (fd < 0) return false;
        fds_.push_back(fd);
        for (int i = 0; i < queues; i++) {
            fd = zvlab::udp_bind(bind_ip, static_cast<uint16_t>(port_ + 1 + i), 0, kSockBuf, err);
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
        std::string mode = send_pretend_ < 0 ? "each member's own" : std::to_string(send_pretend_);
        zvlab::log(label_,
                   "listening on %s:%u, %d queue ports, control %ld, loss %d%%, %s, sends with prefix %s%s",
                   bind_ip.c_str(), port_, queues, control, loss_.load(), silent_ ? "silent" : "answering",
                   mode.c_str(), strict_prefix_ ? ", strict prefix check" : "");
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
        char buf[640];
        snprintf(
            buf, sizeof buf,
            "uid=%u logged_in=%d token=%u logins=%u keepalives=%u logouts=%u probes=%u queue=%u dropped=%u "
            "queues=%u pretend=%u addr=%s groups=%zu routes=%u route_blocks=%u told=%zu relayed_in=%u "
            "relayed_out=%u notifies=%u notify_acks=%u",
            c.uid, c.logged_in ? 1 : 0, c.token, c.logins, c.keepalives, c.logouts, c.probes, c.queue_msgs,
            c.dropped, c.queues, c.pretend, addr_text(c.addr).c_str(), c.groups.size(),
            c.rt_complete ? c.rt_count : 0u, c.rt_complete ? c.rt_nblocks : 0u, told_complete(c),
            c.relayed_in, c.relayed_out, c.notifies, c.notify_acks);
        std::string line = buf;
        line += " relayed_types=" + by_type(c.relayed_types) + " relogins=" + std::to_string(c.relogins) +
                " prefix_bad=" + std::to_string(c.prefix_bad_total) +
                " prefix_bad_types=" + by_type(c.prefix_bad) + " queue_in=" + per_queue(c.queue_in) +
                " queue_out=" + per_queue(c.queue_out);
        return line;
    }

    // "n0,n1,..." over the queues
    static std::string per_queue(const uint32_t (&v)[kMaxQueues]) {
        std::string out;
        for (unsigned i = 0; i < kMaxQueues; i++) out += (i ? "," : "") + std::to_string(v[i]);
        return out;
    }

    // "type:count,..." in type order (decimal types), "-" when empty.
    static std::string by_type(const std::map<uint8_t, uint32_t> &m) {
        std::string out;
        for (auto &[type, n] : m)
            out += (out.empty() ? "" : ",") + std::to_string(type) + ":" + std::to_string(n);
        return out.empty() ? "-" : out;
    }

    void run() {
        std::vector<pollfd> p;
        while (!stop_) {
            p.clear();
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (ctl_ >= 0) p.push_back({ctl_, POLLIN, 0});
            int r = poll(p.data(), p.size(), held_.empty() ? 50 : 1);
            release_held();
            if (r <= 0) continue;
            for (size_t i = 0; i < fds_.size(); i++) {
                if (!(p[i].revents & POLLIN)) continue;
                for (int k = 0; k < 256; ++k) {  // bounded drain per wake-up
                    uint8_t buf[kBufSize];
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    // room after the datagram: re-sealing may pad a block-ciphered payload
                    ssize_t n = recvfrom(fds_[i], buf, sizeof buf - 64, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fl);
                    if (n < 0) break;
                    std::lock_guard<std::mutex> lk(mu_);
                    receive(fds_[i], static_cast<int>(i) - 1, buf, static_cast<size_t>(n), from);
                }
            }
            if (ctl_ >= 0 && (p.back().revents & POLLIN)) control();
        }
    }

    // ---- replies ------------------------------------------------------------------------

    // Disguise mode of what the POP sends to c (c null: a sender it keeps no record of).
    uint8_t out_pretend(const Client *c) const {
        if (send_pretend_ >= 0) return static_cast<uint8_t>(send_pretend_);
        return c ? c->pretend : 0;
    }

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

    // queue: the queue port's index, -1 for the main port
    void receive(int fd, int queue, uint8_t *data, size_t n, const sockaddr_in &from) {
        const bool queue_port = queue >= 0;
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
            if (fam == ZVSD_FAM_FWD) {
                relay(queue, m, len, from);
                return;
            }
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
        if (strict_prefix_ && !msg_prefix_ok(data, h, from)) return;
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
            case ZVSD_T_GROUP:
            case ZVSD_T_ROUTE:
            case ZVSD_T_ROUTE_ACK:
            case ZVSD_T_NOTIFY_ACK:
                on_exchange(fd, m, from);
                break;
            default:
                zvlab::log(label_, "drop type %u from %s (user %u): not handled by the lab POP", h->type,
                           src.c_str(), h->uid);
        }
    }

    // Strict prefix check of a control message, once its sender is known: a login against the
    // mode it declares itself, anything else of a logged-in member (its user id and session
    // token) against the mode of its login. Messages of no session go on: their handlers judge
    // them. False when the message is dropped.
    bool msg_prefix_ok(const uint8_t *prefix, const zvsd_msg_head_t *h, const sockaddr_in &from) {
        Client *c = nullptr;
        uint8_t declared = 0;
        if (h->type == ZVSD_T_LOGIN) {
            if (!allowed(h->uid)) return true;
            c = client_for(h->uid);
            declared = h->arg1;
        } else {
            auto it = clients_.find(h->uid);
            if (it == clients_.end() || !it->second.logged_in || h->token != it->second.token) return true;
            c = &it->second;
            declared = c->pretend;
        }
        return !c || prefix_ok(*c, declared, h->type, prefix, from);
    }

    // True when the 12 bytes at prefix are those of disguise mode `declared` (or the check is
    // off); otherwise counts the drop on c under the message type and logs it, at most one line
    // a second per member.
    bool prefix_ok(Client &c, uint8_t declared, uint8_t type, const uint8_t *prefix,
                   const sockaddr_in &from) {
        if (!strict_prefix_ || memcmp(prefix, zvsd_disguise_prefix(declared), ZVSD_PREFIX_LEN) == 0)
            return true;
        c.prefix_bad[type]++;
        c.prefix_bad_total++;
        c.prefix_bad_unlogged++;
        auto now = std::chrono::steady_clock::now();
        if (c.prefix_logged_at == std::chrono::steady_clock::time_point{} ||
            now - c.prefix_logged_at >= std::chrono::seconds(1)) {
            char hex[3 * ZVSD_PREFIX_LEN + 1];
            for (unsigned i = 0; i < ZVSD_PREFIX_LEN; i++)
                snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02x ", prefix[i]);
            hex[3 * ZVSD_PREFIX_LEN - 1] = '\0';
            zvlab::log(label_,
                       "drop type %u from user %u at %s: prefix %s is not the one of its disguise mode %u "
                       "(%u dropped since the last line, %u in all)",
                       type, c.uid, addr_text(from).c_str(), hex, declared, c.prefix_bad_unlogged,
                       c.prefix_bad_total);
            c.prefix_logged_at = now;
            c.prefix_bad_unlogged = 0;
        }
        return false;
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
        send_msg(fd, from, ZVSD_T_PROBE_ACK, h->uid, zv_hash32(h->hash), 0, out_pretend(c));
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
        // A listed member that knows neither its session token nor the login that opened the
        // session has lost its state (restarted without logging out): the old session ends
        // here as with a logout, before the fresh one opens.
        bool same_session = c.logged_in && (h->token == c.token || h->hash == c.login_hash);
        if (c.logged_in && !same_session) {
            c.relogins++;
            zvlab::log(label_, "user %u at %s logs in again without logging out (was at %s): fresh session",
                       c.uid, addr_text(from).c_str(), addr_text(c.addr).c_str());
            c.logged_in = false;
            notify_left(fd, c);
        }
        c.addr = from;
        c.pretend = h->arg1;
        c.queues = h->arg0;
        // every login opens the member's queue sockets afresh: they are learnt again
        for (bool &k : c.qknown) k = false;
        if (!c.logged_in) {
            uint32_t old = c.token;
            do c.token = static_cast<uint32_t>(rng_());
            while (c.token == 0 || c.token == old);
            do c.guid = static_cast<uint32_t>(rng_());
            while (c.guid == 0);
            c.login_hash = h->hash;
            reset_exchange(c);
            c.logged_in = true;
            zvlab::log(label_, "login user %u from %s, token %u, queues %u, pretend %u", c.uid,
                       addr_text(from).c_str(), c.token, c.queues, c.pretend);
        }
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_LOGIN, c.uid, zv_hash32(h->hash), c.token, out_pretend(&c));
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
        resend_told(fd, c);
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_KEEP_ACK, c.uid, zv_hash32(h->hash), c.token, out_pretend(&c));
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
        notify_left(fd, c);
        if (suppressed(&c)) return;
        send_msg(fd, from, ZVSD_T_LOGOUT, c.uid, 0, c.token, out_pretend(&c));
    }

    // ---- groups, route caches, notifies -------------------------------------------------

    static void reset_exchange(Client &c) {
        memset(c.grp_md5, 0, sizeof c.grp_md5);
        c.grp_count = c.grp_nblocks = 0;
        c.grp_have = 0;
        c.grp_ids.clear();
        c.groups.clear();
        memset(c.rt_md5, 0, sizeof c.rt_md5);
        c.rt_count = c.rt_nblocks = 0;
        c.rt_have = 0;
        c.rt_complete = false;
        c.rt_blocks.clear();
        c.told.clear();
    }

    static size_t told_complete(const Client &c) {
        size_t n = 0;
        for (auto &[uid, t] : c.told)
            if (!t.pending) n++;
        return n;
    }

    static bool share_group(const Client &a, const Client &b) {
        for (uint32_t g : a.groups)
            if (b.groups.count(g)) return true;
        return false;
    }

    // Seals the control message at m (header in host order, prefix room in front) for `to`
    // and sends it.
    void send_to(int fd, Client &to, uint8_t *m) {
        int len;
        {
            std::lock_guard<std::mutex> lk(g_wire_mu);
            zvsd_disguise_write(m - ZVSD_PREFIX_LEN, out_pretend(&to));
            len = zvsd_seal_ctx(m, ZVSD_FAM_MSG, &ctx_);
        }
        if (len < 0) return;
        sendto(fd, m - ZVSD_PREFIX_LEN, ZVSD_PREFIX_LEN + static_cast<size_t>(len), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&to.addr), sizeof to.addr);
    }

    // A control header for `to` at m (fresh seed and hash, to's token); the body is the caller's.
    void head_for(uint8_t *m, const Client &to, uint8_t type, uint16_t length) {
        std::lock_guard<std::mutex> lk(g_wire_mu);
        zvsd_msg_head_init(m, 0, to.uid);
        auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
        h->type = type;
        h->token = to.token;
        h->length = length;
    }

    // Sends the pending blocks of from's cache to `to`.
    void send_cache_blocks(int fd, Client &to, const Client &from, uint64_t pending) {
        uint8_t buf[kBufSize];
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        for (unsigned i = 0; i < from.rt_nblocks && i < 64; i++) {
            if (!((pending >> i) & 1)) continue;
            uint32_t blen = block_len(from.rt_count, 200, 5, i);
            if (blen == 0 || from.rt_blocks[i].size() < blen ||
                kRtBlock + blen + ZVSD_PREFIX_LEN > sizeof buf)
                continue;
            head_for(m, to, ZVSD_T_ROUTE, static_cast<uint16_t>(kRtBlock + blen));
            memset(m + ZVSD_MSG_HEAD_LEN, 0, kRtBlock - ZVSD_MSG_HEAD_LEN);
            wr16(m + kRtPop, pop_index_);
            wr32(m + kRtGuid, from.guid);
            wr32(m + kRtUid, from.uid);
            memcpy(m + kRtMd5, from.rt_md5, 16);
            memcpy(m + kRtTag, from.rt_tag, 4);
            wr16(m + kRtCount, from.rt_count);
            wr16(m + kRtNblocks, from.rt_nblocks);
            wr16(m + kRtIndex, static_cast<uint16_t>(i));
            memcpy(m + kRtBlock, from.rt_blocks[i].data(), blen);
            send_to(fd, to, m);
        }
    }

    // Tells `to` about from's complete cache (all blocks pending) when they share a group.
    void tell(int fd, Client &to, const Client &from) {
        if (&to == &from || !to.logged_in || !from.logged_in || !from.rt_complete || !share_group(to, from))
            return;
        auto it = to.told.find(from.uid);
        if (it != to.told.end() && memcmp(it->second.md5, from.rt_md5, 16) == 0) return;
        Client::Told t{};
        memcpy(t.md5, from.rt_md5, 16);
        t.pending = all_bits(from.rt_nblocks);
        to.told[from.uid] = t;
        zvlab::log(label_, "broadcast route cache of user %u to user %u", from.uid, to.uid);
        send_cache_blocks(fd, to, from, t.pending);
    }

    // Blocks a client has not acknowledged yet go out again with its keepalives.
    void resend_told(int fd, Client &c) {
        for (auto &[uid, t] : c.told) {
            if (!t.pending) continue;
            auto it = clients_.find(uid);
            if (it == clients_.end() || !it->second.logged_in || memcmp(it->second.rt_md5, t.md5, 16) != 0)
                continue;
            send_cache_blocks(fd, c, it->second, t.pending);
        }
    }

    // A member left: everyone told about it gets a notify.
    void notify_left(int fd, Client &gone) {
        for (auto &[uid, c] : clients_) {
            if (!c.logged_in || !c.told.erase(gone.uid)) continue;
            uint8_t buf[ZVSD_PREFIX_LEN + kNtyLen];
            uint8_t *m = buf + ZVSD_PREFIX_LEN;
            head_for(m, c, ZVSD_T_NOTIFY, kNtyLen);
            memset(m + ZVSD_MSG_HEAD_LEN, 0, kNtyLen - ZVSD_MSG_HEAD_LEN);
            m[kNtyType] = 2;
            wr16(m + kNtyPop, pop_index_);
            wr32(m + kNtyUid, gone.uid);
            c.notifies++;
            zvlab::log(label_, "notify user %u: user %u left", c.uid, gone.uid);
            send_to(fd, c, m);
        }
        reset_exchange(gone);
    }

    // Group blocks, route-cache blocks and the acknowledgements of broadcasts and notifies.
    void on_exchange(int fd, uint8_t *m, const sockaddr_in &from) {
        const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(m);
        std::string src = addr_text(from);
        auto it = clients_.find(h->uid);
        if (it == clients_.end() || !it->second.logged_in || h->token != it->second.token) {
            zvlab::log(label_, "drop type %u from %s: user %u has no session", h->type, src.c_str(), h->uid);
            return;
        }
        Client &c = it->second;
        c.addr = from;
        uint16_t len = h->length;
        switch (h->type) {
            case ZVSD_T_GROUP: {
                if (len < kGrpIds || rd32(m + kGrpUid) != c.uid) {
                    zvlab::log(label_, "drop group block from user %u: malformed", c.uid);
                    return;
                }
                uint16_t count = rd16(m + kGrpCount), nblocks = rd16(m + kGrpNblocks),
                         idx = rd16(m + kGrpIndex);
                uint32_t blen = block_len(count, 256, 4, idx);
                if (count == 0 || nblocks != (count - 1) / 256 + 1 || idx >= 64 || blen == 0 ||
                    len != kGrpIds + blen) {
                    zvlab::log(label_, "drop group block %u from user %u: count %u, %u blocks, %u bytes", idx,
                               c.uid, count, nblocks, len - kGrpIds);
                    return;
                }
                if (memcmp(c.grp_md5, m + kGrpMd5, 16) != 0 || c.grp_count != count) {
                    memcpy(c.grp_md5, m + kGrpMd5, 16);
                    c.grp_count = count;
                    c.grp_nblocks = nblocks;
                    c.grp_have = 0;
                    c.grp_ids.assign(count, 0);
                }
                for (uint32_t i = 0; i < blen / 4; i++) c.grp_ids[idx * 256u + i] = rd32(m + kGrpIds + 4 * i);
                bool was_complete = c.grp_have == all_bits(c.grp_nblocks);
                c.grp_have |= 1ull << idx;
                if (!was_complete && c.grp_have == all_bits(c.grp_nblocks)) {
                    c.groups = std::set<uint32_t>(c.grp_ids.begin(), c.grp_ids.end());
                    zvlab::log(label_, "user %u registered %u groups", c.uid, c.grp_count);
                    // caches of members now sharing a group go to it, and its cache to them
                    for (auto &[uid, o] : clients_) {
                        tell(fd, c, o);
                        tell(fd, o, c);
                    }
                }
                uint8_t body[kGrpIds - ZVSD_MSG_HEAD_LEN];
                memcpy(body, m + ZVSD_MSG_HEAD_LEN, sizeof body);
                head_for(m, c, ZVSD_T_GROUP_ACK, kGrpIds);
                memcpy(m + ZVSD_MSG_HEAD_LEN, body, sizeof body);
                if (!suppressed(&c)) send_to(fd, c, m);
                return;
            }
            case ZVSD_T_ROUTE: {
                if (len < kRtBlock || rd32(m + kRtUid) != c.uid) {
                    zvlab::log(label_, "drop route block from user %u: malformed", c.uid);
                    return;
                }
                uint16_t count = rd16(m + kRtCount), nblocks = rd16(m + kRtNblocks), idx = rd16(m + kRtIndex);
                uint32_t blen = block_len(count, 200, 5, idx);
                if (count == 0 || nblocks != (count - 1) / 200 + 1 || idx >= 64 || blen == 0 ||
                    len != kRtBlock + blen) {
                    zvlab::log(label_, "drop route block %u from user %u: count %u, %u blocks, %u bytes", idx,
                               c.uid, count, nblocks, len - kRtBlock);
                    return;
                }
                if (memcmp(c.rt_md5, m + kRtMd5, 16) != 0 || c.rt_count != count) {
                    memcpy(c.rt_md5, m + kRtMd5, 16);
                    memcpy(c.rt_tag, m + kRtTag, 4);
                    c.rt_count = count;
                    c.rt_nblocks = nblocks;
                    c.rt_have = 0;
                    c.rt_complete = false;
                    c.rt_blocks.assign(nblocks, {});
                }
                c.rt_blocks[idx].assign(m + kRtBlock, m + kRtBlock + blen);
                c.rt_have |= 1ull << idx;
                if (!c.rt_complete && c.rt_have == all_bits(c.rt_nblocks)) {
                    c.rt_complete = true;
                    zvlab::log(label_, "user %u uploaded a route cache of %u entries", c.uid, c.rt_count);
                    for (auto &[uid, o] : clients_) {
                        o.told.erase(c.uid);  // a new cache replaces what they were told
                        tell(fd, o, c);
                    }
                }
                uint8_t body[kRtBlock - ZVSD_MSG_HEAD_LEN];
                memcpy(body, m + ZVSD_MSG_HEAD_LEN, sizeof body);
                head_for(m, c, ZVSD_T_ROUTE_ACK, kRtBlock);
                memcpy(m + ZVSD_MSG_HEAD_LEN, body, sizeof body);
                if (!suppressed(&c)) send_to(fd, c, m);
                return;
            }
            case ZVSD_T_ROUTE_ACK: {
                if (len < kRtBlock) return;
                auto t = c.told.find(rd32(m + kRtUid));
                uint16_t idx = rd16(m + kRtIndex);
                if (t == c.told.end() || idx >= 64 || memcmp(t->second.md5, m + kRtMd5, 16) != 0) return;
                t->second.pending &= ~(1ull << idx);
                return;
            }
            case ZVSD_T_NOTIFY_ACK:
                c.notify_acks++;
                return;
        }
    }

    // ---- relaying -----------------------------------------------------------------------

    // queue: the queue port it came in on, -1 for the main port
    void relay(int queue, uint8_t *m, size_t len, const sockaddr_in &from) {
        {
            std::lock_guard<std::mutex> lk(g_wire_mu);
            if (zvsd_open_ctx(m, len, ZVSD_FAM_FWD, &fwd_ctx_) != 0) {
                zvlab::log(label_, "drop data from %s: decipher failed", addr_text(from).c_str());
                return;
            }
        }
        auto *h = reinterpret_cast<zvsd_fwd_head_t *>(m);
        auto s = clients_.find(h->src_uid);
        const unsigned sender_q = h->queues & 0x0fu, dest_q = h->queues >> 4;
        if (queue < 0) {
            if (s == clients_.end() || !s->second.logged_in ||
                s->second.addr.sin_addr.s_addr != from.sin_addr.s_addr ||
                s->second.addr.sin_port != from.sin_port) {
                zvlab::log(label_, "drop type '%c' from %s: user %u has no session there", h->type,
                           addr_text(from).c_str(), h->src_uid);
                return;
            }
            if (sender_q != 0) {
                s->second.dropped++;
                zvlab::log(label_, "drop type '%c' from user %u: queue nibble %u on the main port", h->type,
                           h->src_uid, sender_q);
                return;
            }
        } else {
            if (s == clients_.end() || !s->second.logged_in) {
                zvlab::log(label_, "drop type '%c' from %s (queue port %d): user %u has no session", h->type,
                           addr_text(from).c_str(), queue, h->src_uid);
                return;
            }
            Client &c = s->second;
            c.queue_msgs++;
            if (queue >= c.queues || sender_q != static_cast<unsigned>(queue) + 1) {
                c.dropped++;
                zvlab::log(label_,
                           "drop type '%c' from user %u at %s: queue port %d, queue nibble %u, %u queues",
                           h->type, c.uid, addr_text(from).c_str(), queue, sender_q, c.queues);
                return;
            }
            if (!c.qknown[queue] || c.qaddr[queue].sin_addr.s_addr != from.sin_addr.s_addr ||
                c.qaddr[queue].sin_port != from.sin_port)
                zvlab::log(label_, "user %u queue %d at %s", c.uid, queue, addr_text(from).c_str());
            c.qaddr[queue] = from;
            c.qknown[queue] = true;
            c.queue_in[queue]++;
        }
        if (!prefix_ok(s->second, s->second.pretend, h->type, m - ZVSD_PREFIX_LEN, from)) return;
        auto d = clients_.find(h->dst_uid);
        if (d == clients_.end() || !d->second.logged_in || !share_group(s->second, d->second)) {
            s->second.dropped++;
            zvlab::log(label_, "drop type '%c' from user %u: destination %u not reachable", h->type,
                       h->src_uid, h->dst_uid);
            return;
        }
        Client &dst = d->second;
        h->guid = dst.guid;
        h->pop = pop_index_;
        s->second.relayed_out++;
        s->second.relayed_types[h->type]++;
        dst.relayed_in++;
        uint8_t *room = m - ZVSD_PREFIX_LEN;
        int out;
        {
            std::lock_guard<std::mutex> lk(g_wire_mu);
            zvsd_disguise_write(room, out_pretend(&dst));
            out = zvsd_seal_ctx(m, ZVSD_FAM_FWD, &fwd_ctx_);
        }
        if (out < 0) return;
        // the destination's queue when it has one of that number, else its main socket
        int out_fd = fds_[0];
        const sockaddr_in *to = &dst.addr;
        if (dest_q >= 1 && dest_q <= dst.queues && dest_q < fds_.size() && dst.qknown[dest_q - 1]) {
            out_fd = fds_[dest_q];
            to = &dst.qaddr[dest_q - 1];
            dst.queue_out[dest_q - 1]++;
        }
        const size_t total = ZVSD_PREFIX_LEN + static_cast<size_t>(out);
        // A relay delay stands for a far-away server: relayed data waits before it is sent on
        // (bounded: beyond kHeldMax datagrams the oldest are sent at once).
        if (const int delay = delay_ms_.load(); delay > 0) {
            if (held_.size() >= kHeldMax) release_held(true);
            held_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), out_fd, *to,
                             std::string(reinterpret_cast<const char *>(room), total)});
            return;
        }
        sendto(out_fd, room, total, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    }

    // Sends the held datagrams that are due (all of them with force, or the oldest half).
    void release_held(bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        size_t n = force ? held_.size() / 2 + 1 : 0;
        while (!held_.empty() && (n > 0 || held_.front().due <= now)) {
            const Held &h = held_.front();
            sendto(h.fd, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&h.to),
                   sizeof h.to);
            held_.pop_front();
            if (n > 0) --n;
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
        if (cmd == "delay") {
            if (!(in >> v) || v < 0 || v > 2000) return "error delay needs 0..2000 (ms)\n";
            delay_ms_ = static_cast<int>(v);
            zvlab::log(label_, "relay delay %ld ms", v);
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
            notify_left(fds_[0], c);
            send_msg(fds_[0], c.addr, ZVSD_T_LOGOFF, c.uid, 0, c.token, out_pretend(&c));
            return "ok\n";
        }
        return "error unknown command (loss N, silent 0|1, delay MS, logoff UID, state UID, dump)\n";
    }

    std::string label_;
    uint16_t port_ = 0;
    std::vector<int> fds_;  // main port first, then the queue ports
    int ctl_ = -1;
    std::atomic<int> loss_{0};
    std::atomic<bool> silent_{false};
    std::atomic<int> delay_ms_{0};
    struct Held {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in to;
        std::string bytes;
    };
    static constexpr size_t kHeldMax = 4096;
    std::deque<Held> held_;  // relayed datagrams waiting out the delay, oldest first (run thread only)
    std::atomic<bool> stop_{false};
    std::vector<uint32_t> users_;
    int send_pretend_ = -1;  // -1: each member's own mode
    bool strict_prefix_ = false;
    zv_tcipher_t ctx_{};
    zv_tcipher_t fwd_ctx_{};
    uint16_t pop_index_ = 0;
    std::mutex mu_;
    std::map<uint32_t, Client> clients_;
    std::mt19937 rng_{std::random_device{}()};
    std::thread thread_;
};

}  // namespace

ZVLAB_SERVICE("pop", Pop,
              "forwarding server: probes, login, keepalive, logout, forced logoff (lab switches)");
