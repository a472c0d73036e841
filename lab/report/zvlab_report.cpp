// Lab report server: accepts the members' report streams (TCP), checks every frame as the
// report server reads it and keeps the last report of each kind per member; tests read them
// through a small control port on loopback or the SIGUSR1 dump. Switches make it refuse,
// reset or stall connections.
//
// Lab file section:
//     [report <name>]
//     bind = 127.0.0.1      # address to listen on (default 127.0.0.1)
//     port = 9000           # TCP port (default 9000)
//     control = 0           # TCP control port on 127.0.0.1 (0: none)
//     mode = accept         # accept | refuse | reset | stall
//
// Modes: accept reads and checks every frame; refuse closes the listener (connection
// attempts are refused) and resets the open connections; reset accepts and resets every
// connection at once (the open ones too); stall accepts but reads nothing (the open
// connections too) until the mode changes again.
//
// Control port: one command line per connection, one reply (or several lines for dump):
//     mode accept|refuse|reset|stall | state UID | stats | dump
//
// Frame checks, in order; a frame failing one is counted as bad, logged, and ends its
// connection (the stream cannot be followed past it):
//   length field (u32 at 2) from 48 up to 16 MiB; the whole frame read
//   type 'Z' '[' ']' or 'i'; version 0; header checksum; deciphered with the report context
//   from offset 10; seed hash at 10; device key record type word 0x02000001; reserved zero
//   the text is one JSON object and nothing else, with the members of its type:
//     'Z'  uid, ts (multiple of 5), type 2, peer_link: {"<decimal user id>": 1..4, ...}
//     '['  uid, ts (multiple of 10), Total [4 numbers], the nine categories [0, 0],
//          peer: [{uid, Total [4], loss_percent, rtt_average}, ...]
//     'i'  uid, ts (multiple of 10), state 1, Total [4], the nine categories,
//          loss_percent, rtt_average
//     ']'  uid, ts, conflict []
//
// State line of a member (state UID, dump): "uid=U links=N traffic=N saas=N conflict=N
// session=S last_links=JSON last_traffic=JSON last_saas=JSON last_conflict=JSON" with "-"
// for a kind never received. Stats line: "mode=M connections=N open=N frames=N bad=N
// refused=N resets=N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "zvlab.h"

namespace {

enum Mode { kAccept, kRefuse, kReset, kStall };
const char *const kModeNames[] = {"accept", "refuse", "reset", "stall"};

constexpr size_t kMaxFrame = 16u << 20;  // the largest report a member sends
constexpr size_t kMaxConns = 64;
const char *const kCategories[] = {"Unknown", "HTTP", "Download", "Transport", "Video",
                                   "Common",  "Game", "Others",   "Test"};

struct Member {
    uint32_t uid = 0;
    uint32_t session = 0;
    std::map<char, uint32_t> count;
    std::map<char, std::string> last;
};

struct Conn {
    int fd = -1;
    std::string peer;
    std::vector<uint8_t> in;
};

uint32_t rd32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void reset_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// ---- JSON checks ---------------------------------------------------------------------------------

bool is_uint(const cJSON *j) {
    return cJSON_IsNumber(j) && j->valuedouble >= 0 && j->valuedouble <= 4294967295.0 &&
           j->valuedouble == static_cast<double>(static_cast<uint64_t>(j->valuedouble));
}
const cJSON *member(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}
bool uint_member(const cJSON *o, const char *name, std::string *why) {
    if (is_uint(member(o, name))) return true;
    *why = std::string("member \"") + name + "\" missing or not a whole number";
    return false;
}
bool number_array(const cJSON *o, const char *name, int n, bool zeros, std::string *why) {
    const cJSON *a = member(o, name);
    bool ok = cJSON_IsArray(a) && cJSON_GetArraySize(a) == n;
    for (int i = 0; ok && i < n; i++) {
        const cJSON *e = cJSON_GetArrayItem(a, i);
        ok = is_uint(e) && (!zeros || e->valuedouble == 0);
    }
    if (!ok)
        *why = std::string("member \"") + name + "\" is not an array of " + std::to_string(n) +
               (zeros ? " zeros" : " numbers");
    return ok;
}
bool ts_member(const cJSON *o, unsigned step, std::string *why) {
    if (!uint_member(o, "ts", why)) return false;
    if (static_cast<uint64_t>(member(o, "ts")->valuedouble) % step == 0) return true;
    *why = "ts is not a multiple of " + std::to_string(step);
    return false;
}
bool traffic_members(const cJSON *o, std::string *why) {
    if (!number_array(o, "Total", 4, false, why)) return false;
    for (const char *c : kCategories)
        if (!number_array(o, c, 2, true, why)) return false;
    return true;
}
bool quality_members(const cJSON *o, std::string *why) {
    return uint_member(o, "loss_percent", why) && uint_member(o, "rtt_average", why);
}
bool decimal_uid(const char *s) {
    if (!s || !*s || strlen(s) > 10 || (s[0] == '0' && s[1])) return false;
    for (const char *p = s; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return strtoull(s, nullptr, 10) <= 4294967295ull;
}

bool body_ok(char type, const cJSON *o, std::string *why) {
    if (!cJSON_IsObject(o)) {
        *why = "not a JSON object";
        return false;
    }
    if (!uint_member(o, "uid", why)) return false;
    switch (type) {
        case 'Z': {
            if (!ts_member(o, 5, why)) return false;
            const cJSON *t = member(o, "type");
            if (!cJSON_IsNumber(t) || t->valuedouble != 2) {
                *why = "type is not 2";
                return false;
            }
            const cJSON *links = member(o, "peer_link");
            if (!cJSON_IsObject(links)) {
                *why = "peer_link is not an object";
                return false;
            }
            for (const cJSON *e = links->child; e; e = e->next) {
                if (!decimal_uid(e->string) || !is_uint(e) || e->valuedouble < 1 || e->valuedouble > 4) {
                    *why = "peer_link member is not \"<user id>\": 1..4";
                    return false;
                }
            }
            return true;
        }
        case '[': {
            if (!ts_member(o, 10, why) || !traffic_members(o, why)) return false;
            const cJSON *peers = member(o, "peer");
            if (!cJSON_IsArray(peers)) {
                *why = "peer is not an array";
                return false;
            }
            for (const cJSON *e = peers->child; e; e = e->next)
                if (!cJSON_IsObject(e) || !uint_member(e, "uid", why) ||
                    !number_array(e, "Total", 4, false, why) || !quality_members(e, why))
                    return false;
            return true;
        }
        case 'i': {
            if (!ts_member(o, 10, why) || !traffic_members(o, why) || !quality_members(o, why)) return false;
            const cJSON *s = member(o, "state");
            if (!cJSON_IsNumber(s) || s->valuedouble != 1) {
                *why = "state is not 1";
                return false;
            }
            return true;
        }
        case ']': {
            if (!uint_member(o, "ts", why)) return false;
            const cJSON *c = member(o, "conflict");
            if (!cJSON_IsArray(c) || cJSON_GetArraySize(c) != 0) {
                *why = "conflict is not an empty array";
                return false;
            }
            return true;
        }
    }
    *why = "unknown report type";
    return false;
}

const char *kind_name(char type) {
    switch (type) {
        case 'Z':
            return "links";
        case '[':
            return "traffic";
        case 'i':
            return "saas";
        case ']':
            return "conflict";
    }
    return "?";
}

class Report : public zvlab::Service {
public:
    bool start(const zvlab::Section &cfg, std::string *err) override {
        label_ = cfg.label();
        bind_ip_ = cfg.str("bind", "127.0.0.1");
        port_ = static_cast<uint16_t>(cfg.num("port", 9000, 1, 65535));
        long control = cfg.num("control", 0, 0, 65535);
        const std::string mode = cfg.str("mode", "accept");
        if (!parse_mode(mode, &mode_)) {
            *err = "mode: `" + mode + "` is not accept, refuse, reset or stall";
            return false;
        }
        char kerr[256];
        if (zv_proto_load_env(kerr, sizeof kerr) != 0) {
            *err = kerr;
            return false;
        }
        const int rctx = zvsd_family_ctx(ZVSD_FAM_REPORT);
        if (rctx < 0) {
            *err = "no cipher context for reports";
            return false;
        }
        zv_tcipher_init(&ctx_, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[rctx], 16, 16);
        if (mode_ != kRefuse && !open_listener(err)) return false;
        if (control) {
            ctl_ = zvlab::control_listen(control, err);
            if (ctl_ < 0) {
                close_all();
                return false;
            }
        }
        zvlab::log(label_, "listening on %s:%u, control %ld, mode %s", bind_ip_.c_str(), port_, control,
                   kModeNames[mode_]);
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
        zvlab::log(label_, "%s", stats_line().c_str());
        for (auto &[uid, m] : members_) zvlab::log(label_, "%s", state_line(m).c_str());
    }

private:
    static bool parse_mode(const std::string &s, Mode *out) {
        for (int i = 0; i < 4; i++)
            if (s == kModeNames[i]) {
                *out = static_cast<Mode>(i);
                return true;
            }
        return false;
    }

    bool open_listener(std::string *err) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        if (fd < 0 || inet_pton(AF_INET, bind_ip_.c_str(), &sa.sin_addr) != 1 ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
            *err = "listen " + bind_ip_ + ":" + std::to_string(port_) + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        lfd_ = fd;
        return true;
    }

    void close_all() {
        if (lfd_ >= 0) close(lfd_);
        lfd_ = -1;
        if (ctl_ >= 0) close(ctl_);
        ctl_ = -1;
        for (auto &c : conns_) close(c.fd);
        conns_.clear();
    }

    std::string state_line(const Member &m) const {
        std::ostringstream o;
        o << "uid=" << m.uid;
        for (char t : {'Z', '[', 'i', ']'}) {
            auto it = m.count.find(t);
            o << " " << kind_name(t) << "=" << (it == m.count.end() ? 0 : it->second);
        }
        char session[16];
        snprintf(session, sizeof session, "%08x", m.session);
        o << " session=" << session;
        for (char t : {'Z', '[', 'i', ']'}) {
            auto it = m.last.find(t);
            o << " last_" << kind_name(t) << "=" << (it == m.last.end() ? "-" : it->second);
        }
        return o.str();
    }

    std::string stats_line() const {
        std::ostringstream o;
        o << "mode=" << kModeNames[mode_] << " connections=" << connections_ << " open=" << conns_.size()
          << " frames=" << frames_ << " bad=" << bad_ << " refused=" << refused_ << " resets=" << resets_;
        return o.str();
    }

    // Applies a mode to the listener and the open connections (under mu_).
    std::string set_mode(Mode m) {
        mode_ = m;
        if (m == kRefuse || m == kReset) {
            for (auto &c : conns_) {
                reset_close(c.fd);
                resets_++;
            }
            conns_.clear();
        }
        if (m == kRefuse && lfd_ >= 0) {
            close(lfd_);
            lfd_ = -1;
        }
        if (m != kRefuse && lfd_ < 0) {
            std::string err;
            if (!open_listener(&err)) return "error " + err + "\n";
        }
        zvlab::log(label_, "mode %s", kModeNames[m]);
        return "ok\n";
    }

    void run() {
        std::vector<pollfd> p;
        while (!stop_) {
            p.clear();
            {
                std::lock_guard<std::mutex> lk(mu_);
                p.push_back({lfd_, POLLIN, 0});
                p.push_back({ctl_, POLLIN, 0});
                // stalled connections are not looked at at all (not even for a hang-up)
                for (auto &c : conns_) p.push_back({mode_ == kStall ? -1 : c.fd, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[1].revents & POLLIN) control();
            std::lock_guard<std::mutex> lk(mu_);
            if (lfd_ >= 0 && p[0].fd == lfd_ && (p[0].revents & POLLIN)) accept_all();
            // the connections polled are the first ones of conns_ (new ones come at the end)
            std::vector<int> ready;
            for (size_t i = 2; i < p.size(); i++)
                if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) ready.push_back(p[i].fd);
            for (int fd : ready) read_conn(fd);
        }
    }

    void accept_all() {
        for (int k = 0; k < 16; k++) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            int fd = accept4(lfd_, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            const std::string who = zvlab::addr_text(from.sin_addr.s_addr, ntohs(from.sin_port));
            connections_++;
            if (mode_ == kReset) {
                reset_close(fd);
                resets_++;
                zvlab::log(label_, "reset connection from %s", who.c_str());
                continue;
            }
            if (conns_.size() >= kMaxConns) {
                refused_++;
                reset_close(fd);
                zvlab::log(label_, "too many connections: %s reset", who.c_str());
                continue;
            }
            zvlab::log(label_, "connection from %s", who.c_str());
            conns_.push_back(Conn{fd, who, {}});
        }
    }

    void drop_conn(int fd, bool reset) {
        for (auto it = conns_.begin(); it != conns_.end(); ++it)
            if (it->fd == fd) {
                if (reset)
                    reset_close(fd);
                else
                    close(fd);
                conns_.erase(it);
                return;
            }
    }

    void read_conn(int fd) {
        Conn *c = nullptr;
        for (auto &x : conns_)
            if (x.fd == fd) c = &x;
        if (!c || mode_ == kStall) return;
        uint8_t buf[65536];
        // bounded per wake-up: the buffer never holds more than one largest frame and a read
        for (int k = 0; k < 64; k++) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                zvlab::log(label_, "connection from %s closed%s", c->peer.c_str(),
                           n == 0 ? "" : " by an error");
                drop_conn(fd, false);
                return;
            }
            if (n < 0) break;
            c->in.insert(c->in.end(), buf, buf + n);
            if (!take_frames(c)) {
                drop_conn(fd, true);
                return;
            }
        }
    }

    bool bad(Conn *c, const std::string &why) {
        bad_++;
        zvlab::log(label_, "bad frame from %s: %s; connection dropped", c->peer.c_str(), why.c_str());
        return false;
    }

    // Checks and takes every complete frame off the front of c->in; false when one is bad.
    bool take_frames(Conn *c) {
        size_t off = 0;
        bool ok = true;
        while (c->in.size() - off >= 6) {
            uint8_t *p = c->in.data() + off;
            const uint32_t len = rd32(p + 2);
            if (len < ZVSD_REPORT_HEAD_LEN || len > kMaxFrame) {
                ok = bad(c, "length " + std::to_string(len));
                break;
            }
            if (c->in.size() - off < len) break;
            if (!frame(c, p, len)) {
                ok = false;
                break;
            }
            off += len;
        }
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(off));
        return ok;
    }

    bool frame(Conn *c, uint8_t *p, uint32_t len) {
        const char type = static_cast<char>(p[0]);
        if (type != 'Z' && type != '[' && type != ']' && type != 'i')
            return bad(c, "type " + std::to_string(p[0]));
        if (zvsd_msg_check_as(p, len, ZVSD_FAM_REPORT) == ZVSD_FAM_INVALID)
            return bad(c, "header check (version, length or checksum)");
        if (zvsd_open_ctx(p, len, ZVSD_FAM_REPORT, &ctx_) != 0) return bad(c, "decipher");
        if (!zvsd_msg_hash_ok(p, ZVSD_FAM_REPORT, "report")) return bad(c, "seed hash");
        const auto *h = reinterpret_cast<const zvsd_report_head_t *>(p);
        uint32_t key_type;
        memcpy(&key_type, h->key_record, 4);
        if (key_type != ZVSD_KEY_TYPE) return bad(c, "device key record type");
        for (uint8_t r : h->reserved)
            if (r) return bad(c, "reserved bytes not zero");
        const std::string text(reinterpret_cast<const char *>(p) + ZVSD_REPORT_HEAD_LEN,
                               len - ZVSD_REPORT_HEAD_LEN);
        if (text.find('\0') != std::string::npos) return bad(c, "text holds a NUL");
        const char *end = nullptr;
        cJSON *j = cJSON_ParseWithOpts(text.c_str(), &end, true);
        std::string why;
        if (!j) return bad(c, "not JSON");
        if (!body_ok(type, j, &why)) {
            cJSON_Delete(j);
            return bad(c, std::string("'") + type + "' " + why);
        }
        const uint32_t uid = static_cast<uint32_t>(member(j, "uid")->valuedouble);
        char *shown = cJSON_PrintUnformatted(j);
        cJSON_Delete(j);
        Member &m = members_[uid];
        m.uid = uid;
        m.session = h->session;
        m.count[type]++;
        m.last[type] = shown ? shown : "";
        cJSON_free(shown);
        frames_++;
        return true;
    }

    // ---- control port -------------------------------------------------------------------

    void control() {
        zvlab::control_answer_one(ctl_, [this](const std::string &line) { return command(line); });
    }

    std::string command(const std::string &line) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
        std::lock_guard<std::mutex> lk(mu_);
        if (cmd == "mode") {
            Mode m;
            if (!(in >> arg) || !parse_mode(arg, &m))
                return "error mode needs accept, refuse, reset or stall\n";
            return set_mode(m);
        }
        if (cmd == "stats") return stats_line() + "\n";
        if (cmd == "dump") {
            std::string out = stats_line() + "\n";
            for (auto &[uid, m] : members_) out += state_line(m) + "\n";
            return out;
        }
        if (cmd == "state") {
            long v = -1;
            if (!(in >> v) || v <= 0 || v > 0xffffffffL) return "error state needs a user id\n";
            auto it = members_.find(static_cast<uint32_t>(v));
            if (it == members_.end()) return "error unknown user\n";
            return state_line(it->second) + "\n";
        }
        return "error unknown command (mode accept|refuse|reset|stall, state UID, stats, dump)\n";
    }

    std::string label_;
    std::string bind_ip_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    int ctl_ = -1;
    Mode mode_ = kAccept;
    std::atomic<bool> stop_{false};
    zv_tcipher_t ctx_{};
    std::mutex mu_;
    std::vector<Conn> conns_;
    std::map<uint32_t, Member> members_;
    uint64_t connections_ = 0, frames_ = 0, bad_ = 0, refused_ = 0, resets_ = 0;
    std::thread thread_;
};

}  // namespace

ZVLAB_SERVICE(
    "report", Report,
    "report server: checks every report frame, keeps the last ones per member; refuse/reset/stall switches");
