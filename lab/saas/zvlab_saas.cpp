// Lab acceleration server: logs SaaS members in, answers their keepalives and logouts, and
// carries their tunnel data between the UDP socket and a TUN device. Packets from a member
// go out of the TUN device into the lab's "internet" (the script around it routes the SaaS
// address pool into the device and masquerades it); packets the kernel routes back into the
// device are sent to the member that owns their destination address.
//
// Lab file section:
//     [saas <name>]
//     bind = 127.0.0.1          # address to listen on (default 127.0.0.1)
//     port = 7200               # UDP port (default 7200)
//     users = 5001:77,5002:77   # members accepted, each as SaaS user id:group id (required)
//     tun = zvsaas0             # TUN device to attach to (made and addressed beforehand, e.g.
//                               # `ip tuntap add dev zvsaas0 mode tun`); without it, data from
//                               # members is checked and counted, then dropped (no_tun)
//     control = 0               # TCP control port on 127.0.0.1 (0: none)
//
// Control port: one command line per connection, one reply:
//     stats        one line of key=value counters (below)
//     members      one line per logged-in member ("none" without any)
//     member UID   that member's line
//     logout UID   server-side logout: the logout message goes to the member (twice, as the
//                  core sends it) and the member is forgotten
//
// Flow: every datagram is checked as the core checks it (the 12-byte prefix is skipped;
// length, version, header checksum, decipher with the SaaS contexts, seed hash of the control
// messages) and dropped and counted otherwise.
//   login 'd'      the user id must be listed with the group of the login and its tunnel
//                  address (offset 16) must not be held by another member; the member is
//                  recorded at the sender's endpoint with its address and disguise mode
//                  (offset 22; everything sent to it carries that prefix) and acknowledged
//                  with value zv_hash32(login hash). A login from a new endpoint moves it.
//   keepalive 'f'  from the member's endpoint: acknowledged ('g') with zv_hash32(its hash).
//   logout 'e'     from the member's endpoint: the member is forgotten; the second copy
//                  finds nobody and is only counted.
//   data 'h'       from the member's endpoint with its user id and group: the payload (its
//                  4-byte word, then one IPv4 packet) is deciphered with the cipher the header
//                  names; the packet's total length must match the payload (a cipher-4
//                  payload may carry up to 15 bytes of padding) and its source must be the
//                  member's address. It is written to the TUN device.
//   TUN packets    looked up by destination address; sent to that member as 'h' with its
//                  user id and group, in the payload cipher of its last data message (the
//                  table cipher before any) and behind its prefix.
//
// Counters (stats): logins, relogins (a login that moved a member or renewed its address),
// keepalives, logouts, logout_unknown, members, to_tun_pkts/bytes (member to TUN device),
// from_tun_pkts/bytes (TUN device to member), and drop_<reason> for every reason in
// kDropNames. A drop is logged at most once a second per reason, with the count since.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>  // before linux/if_tun.h, whose linux/if.h then stays out
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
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
#include <unordered_map>

#include "share/zv_cipher.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "zvlab.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Drop {
    kDropShort,       // nothing after the 12-byte prefix
    kDropHeader,      // type, length, version or header checksum
    kDropType,        // not a message a client sends to the acceleration server
    kDropHash,        // seed hash of a control message
    kDropCipher,      // payload cipher failure
    kDropUser,        // login of a user id that is not listed
    kDropGroup,       // login or data with another group than the listed one
    kDropAddr,        // login with no tunnel address or one another member holds
    kDropNotMember,   // keepalive or data from an endpoint that is not the member's
    kDropPacket,      // data whose payload is not one IPv4 packet of the declared length
    kDropSpoof,       // data whose source address is not the member's
    kDropNoTun,       // data while no TUN device is configured
    kDropTunWrite,    // the TUN device refused the packet
    kDropTunPacket,   // a packet from the TUN device that is not IPv4
    kDropUnknownDst,  // a packet from the TUN device for an address no member holds
    kDropSend,        // sending to a member failed
    kDropCount
};
const char *const kDropNames[kDropCount] = {
    "short",      "header", "type",  "hash",   "cipher",    "user",       "group",       "addr",
    "not_member", "packet", "spoof", "no_tun", "tun_write", "tun_packet", "unknown_dst", "send"};

constexpr int kSockBuf = 4 << 20;
constexpr size_t kIpHead = 20;
constexpr size_t kWord = ZVSD_FWD_PAYLOAD_PAD;  // the word 00 00 08 00 in front of the packet
// Largest packet taken from the TUN device: its data message, padded for cipher 4, must fit
// the 16-bit length field.
constexpr size_t kMaxTunPacket = 65535 - ZVSD_SAAS_FWD_HEAD_LEN - kWord - ZVSD_SM4_TAILROOM;
constexpr size_t kHeadroom = ZVSD_PREFIX_LEN + ZVSD_SAAS_FWD_HEAD_LEN + kWord;
constexpr size_t kMaxMembers = 4096;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::string addr_text(const sockaddr_in &a) {
    return zvlab::addr_text(a.sin_addr.s_addr, ntohs(a.sin_port));
}
std::string ip_text(uint32_t addr_be) {
    std::string s = zvlab::addr_text(addr_be, 0);
    return s.substr(0, s.rfind(':'));
}
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}
bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// "uid:group,uid:group,..." into out; false with *err naming the bad item.
bool parse_users(const std::string &text, std::map<uint32_t, uint32_t> *out, std::string *err) {
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        size_t colon = item.find(':');
        char *end1 = nullptr, *end2 = nullptr;
        errno = 0;
        unsigned long uid = colon == std::string::npos ? 0 : strtoul(item.c_str(), &end1, 10);
        unsigned long group = colon == std::string::npos ? 0 : strtoul(item.c_str() + colon + 1, &end2, 10);
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size() ||
            end1 != item.c_str() + colon || *end2 || errno || uid == 0 || uid > 0xffffffffUL ||
            group > 0xffffffffUL || item[0] == '-' || item[colon + 1] == '-') {
            *err = "users: `" + item + "` is not user id:group id";
            return false;
        }
        if (!out->emplace(static_cast<uint32_t>(uid), static_cast<uint32_t>(group)).second) {
            *err = "users: user " + std::to_string(uid) + " is listed twice";
            return false;
        }
    }
    if (out->empty()) {
        *err = "users: at least one member (user id:group id) is required";
        return false;
    }
    return true;
}

// A logged-in member.
struct Member {
    uint32_t uid = 0;
    uint32_t group = 0;
    sockaddr_in ep{};                  // where its messages come from and where answers go
    uint32_t addr_be = 0;              // its SaaS tunnel address, network order
    uint8_t pretend = 0;               // disguise mode of its login
    uint8_t cipher = ZV_CIPHER_TABLE;  // payload cipher of its last data message
    uint32_t logins = 0, keepalives = 0;
    uint64_t to_tun_pkts = 0, to_tun_bytes = 0, from_tun_pkts = 0, from_tun_bytes = 0;
};

class Saas : public zvlab::Service {
public:
    ~Saas() override { close_all(); }

    bool start(const zvlab::Section &cfg, std::string *err) override {
        label_ = cfg.label();
        std::string bind_ip = cfg.str("bind", "127.0.0.1");
        uint16_t port = static_cast<uint16_t>(cfg.num("port", 7200, 1, 65535));
        long control = cfg.num("control", 0, 0, 65535);
        if (!parse_users(cfg.str("users"), &users_, err)) return false;
        tun_name_ = cfg.str("tun");
        if (tun_name_.size() >= IFNAMSIZ) {
            *err = "tun: `" + tun_name_ + "` is longer than " + std::to_string(IFNAMSIZ - 1) + " characters";
            return false;
        }

        char kerr[256];
        if (zv_proto_load_env(kerr, sizeof kerr) != 0) {
            *err = kerr;
            return false;
        }
        const zv_proto_consts_t *pc = zv_proto();
        zv_tcipher_init(&ctl_ctx_, ZV_TCIPHER_TABLE_SIZE, pc->tc_keys[zvsd_family_ctx(ZVSD_FAM_SAAS_MSG)], 16,
                        16);
        zv_tcipher_init(&data_ctx_, ZV_TCIPHER_TABLE_SIZE, pc->tc_keys[zvsd_family_ctx(ZVSD_FAM_SAAS_FWD)],
                        16, 16);

        if (!tun_name_.empty() && !open_tun(err)) return false;
        fd_ = zvlab::udp_bind(bind_ip, port, 0, kSockBuf, err);
        if (fd_ < 0) {
            close_all();
            return false;
        }
        if (control) {
            ctl_ = zvlab::control_listen(control, err);
            if (ctl_ < 0) {
                close_all();
                return false;
            }
        }
        zvlab::log(label_, "listening on %s:%u, %zu users, tun %s, control %ld", bind_ip.c_str(), port,
                   users_.size(), tun_name_.empty() ? "none" : tun_name_.c_str(), control);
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
        for (auto &[uid, m] : members_) zvlab::log(label_, "%s", member_line(m).c_str());
    }

private:
    // Attaches to the TUN device made beforehand; it is never created here.
    bool open_tun(std::string *err) {
        if (if_nametoindex(tun_name_.c_str()) == 0) {
            *err = "tun: no device `" + tun_name_ + "` (make it first: ip tuntap add dev " + tun_name_ +
                   " mode tun)";
            return false;
        }
        tun_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (tun_ < 0) {
            *err = std::string("tun: /dev/net/tun: ") + strerror(errno);
            return false;
        }
        ifreq ifr{};
        memcpy(ifr.ifr_name, tun_name_.c_str(), tun_name_.size());
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(tun_, TUNSETIFF, &ifr) != 0) {
            *err = "tun: cannot attach to `" + tun_name_ + "`: " + strerror(errno);
            close(tun_);
            tun_ = -1;
            return false;
        }
        return true;
    }

    void close_all() {
        for (int *fd : {&fd_, &tun_, &ctl_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    void run() {
        while (!stop_) {
            pollfd p[3];
            nfds_t n = 0;
            p[n++] = {fd_, POLLIN, 0};
            const nfds_t tun_i = tun_ >= 0 ? n++ : 0;
            if (tun_ >= 0) p[tun_i] = {tun_, POLLIN, 0};
            const nfds_t ctl_i = ctl_ >= 0 ? n++ : 0;
            if (ctl_ >= 0) p[ctl_i] = {ctl_, POLLIN, 0};
            if (poll(p, n, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                for (int k = 0; k < 256; ++k) {  // bounded drain per wake-up
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    ssize_t got = recvfrom(fd_, rx_, sizeof rx_, MSG_DONTWAIT | MSG_TRUNC,
                                           reinterpret_cast<sockaddr *>(&from), &fl);
                    if (got < 0) break;
                    std::lock_guard<std::mutex> lk(mu_);
                    // MSG_TRUNC reports the datagram's real size: a cut one fails the length check
                    receive(rx_, static_cast<size_t>(got), sizeof rx_, from);
                }
            }
            if (tun_ >= 0 && (p[tun_i].revents & POLLIN)) {
                for (int k = 0; k < 256; ++k) {
                    ssize_t got = read(tun_, tx_ + kHeadroom, kMaxTunPacket);
                    if (got < 0) break;
                    std::lock_guard<std::mutex> lk(mu_);
                    from_tun(static_cast<size_t>(got));
                }
            }
            if (ctl_ >= 0 && (p[ctl_i].revents & POLLIN))
                zvlab::control_answer_one(ctl_, [this](const std::string &line) { return command(line); });
        }
    }

    // ---- counters -----------------------------------------------------------------------

    // Counts a drop; what() (the log text, built only when logged) is logged at most once a
    // second per reason, so a flood of bad datagrams costs no formatting.
    template <class What>
    void drop(Drop why, What &&what) {
        drops_[why]++;
        unlogged_[why]++;
        auto now = Clock::now();
        if (logged_at_[why] != Clock::time_point{} && now - logged_at_[why] < std::chrono::seconds(1)) return;
        zvlab::log(label_, "drop (%s): %s (%lu dropped since the last line, %lu in all)", kDropNames[why],
                   what().c_str(), static_cast<unsigned long>(unlogged_[why]),
                   static_cast<unsigned long>(drops_[why]));
        logged_at_[why] = now;
        unlogged_[why] = 0;
    }

    std::string stats_line() const {
        char buf[512];
        snprintf(buf, sizeof buf,
                 "logins=%lu relogins=%lu keepalives=%lu logouts=%lu logout_unknown=%lu members=%zu "
                 "to_tun_pkts=%lu to_tun_bytes=%lu from_tun_pkts=%lu from_tun_bytes=%lu",
                 static_cast<unsigned long>(logins_), static_cast<unsigned long>(relogins_),
                 static_cast<unsigned long>(keepalives_), static_cast<unsigned long>(logouts_),
                 static_cast<unsigned long>(logout_unknown_), members_.size(),
                 static_cast<unsigned long>(to_tun_pkts_), static_cast<unsigned long>(to_tun_bytes_),
                 static_cast<unsigned long>(from_tun_pkts_), static_cast<unsigned long>(from_tun_bytes_));
        std::string line = buf;
        for (int i = 0; i < kDropCount; ++i)
            line += std::string(" drop_") + kDropNames[i] + "=" + std::to_string(drops_[i]);
        return line;
    }

    static std::string member_line(const Member &m) {
        char buf[512];
        snprintf(buf, sizeof buf,
                 "uid=%u group=%u addr=%s endpoint=%s pretend=%u cipher=%u logins=%u keepalives=%u "
                 "to_tun_pkts=%lu to_tun_bytes=%lu from_tun_pkts=%lu from_tun_bytes=%lu",
                 m.uid, m.group, ip_text(m.addr_be).c_str(), addr_text(m.ep).c_str(), m.pretend, m.cipher,
                 m.logins, m.keepalives, static_cast<unsigned long>(m.to_tun_pkts),
                 static_cast<unsigned long>(m.to_tun_bytes), static_cast<unsigned long>(m.from_tun_pkts),
                 static_cast<unsigned long>(m.from_tun_bytes));
        return buf;
    }

    // ---- receiving ----------------------------------------------------------------------

    // One datagram of n bytes (cap: what the buffer holds).
    void receive(uint8_t *data, size_t n, size_t cap, const sockaddr_in &from) {
        if (n <= ZVSD_PREFIX_LEN) {
            drop(kDropShort, [&] { return strf("%zu bytes from %s", n, addr_text(from).c_str()); });
            return;
        }
        if (n > cap) {
            drop(kDropHeader, [&] {
                return strf("%zu bytes from %s: larger than any message", n, addr_text(from).c_str());
            });
            return;
        }
        uint8_t *m = data + ZVSD_PREFIX_LEN;
        size_t len = n - ZVSD_PREFIX_LEN;
        zvsd_family_t fam = zvsd_msg_check(m, len, false);
        if (fam == ZVSD_FAM_INVALID) {
            drop(kDropHeader, [&] {
                return strf("%zu bytes from %s: header check failed", len, addr_text(from).c_str());
            });
            return;
        }
        if (fam == ZVSD_FAM_SAAS_FWD) {
            on_data(m, len, from);
            return;
        }
        if (fam != ZVSD_FAM_SAAS_MSG || m[0] == ZVSD_T_SAAS_KEEP_ACK) {
            drop(kDropType, [&] { return strf("type %u from %s", m[0], addr_text(from).c_str()); });
            return;
        }
        // control messages carry no payload cipher: opening cannot fail
        zvsd_open_ctx(m, len, fam, &ctl_ctx_);
        if (!zvsd_msg_hash_ok(m, fam, "lab saas")) {
            drop(kDropHash, [&] {
                return strf("type '%c' from %s: check crc32 failure", m[0], addr_text(from).c_str());
            });
            return;
        }
        const auto *h = reinterpret_cast<const zvsd_saas_msg_head_t *>(m);
        switch (h->type) {
            case ZVSD_T_SAAS_LOGIN:
                on_login(h, from);
                break;
            case ZVSD_T_SAAS_KEEP:
                on_keepalive(h, from);
                break;
            case ZVSD_T_SAAS_LOGOUT:
                on_logout(h, from);
                break;
        }
    }

    // The member of uid when the message came from its endpoint, else null.
    Member *member_at(uint32_t uid, const sockaddr_in &from) {
        auto it = members_.find(uid);
        return it != members_.end() && same_endpoint(it->second.ep, from) ? &it->second : nullptr;
    }

    void on_login(const zvsd_saas_msg_head_t *h, const sockaddr_in &from) {
        auto u = users_.find(h->uid);
        if (u == users_.end()) {
            drop(kDropUser, [&] {
                return strf("login of user %u from %s: not a member", h->uid, addr_text(from).c_str());
            });
            return;
        }
        if (u->second != h->group) {
            drop(kDropGroup, [&] {
                return strf("login of user %u from %s: group %u, listed with %u", h->uid,
                            addr_text(from).c_str(), h->group, u->second);
            });
            return;
        }
        const uint32_t addr_be = htonl(h->addr);
        auto holder = by_addr_.find(addr_be);
        if (addr_be == 0 || (holder != by_addr_.end() && holder->second != h->uid)) {
            drop(kDropAddr, [&] {
                return strf("login of user %u from %s: address %s %s", h->uid, addr_text(from).c_str(),
                            ip_text(addr_be).c_str(), addr_be == 0 ? "is none" : "belongs to another member");
            });
            return;
        }
        auto it = members_.find(h->uid);
        if (it == members_.end() && members_.size() >= kMaxMembers) {
            drop(kDropUser, [&] {
                return strf("login of user %u from %s: %zu members already", h->uid, addr_text(from).c_str(),
                            members_.size());
            });
            return;
        }
        Member &m = members_[h->uid];
        if (m.uid != 0 && (!same_endpoint(m.ep, from) || m.addr_be != addr_be)) {
            relogins_++;
            zvlab::log(label_, "user %u moves from %s (%s) to %s (%s)", m.uid, addr_text(m.ep).c_str(),
                       ip_text(m.addr_be).c_str(), addr_text(from).c_str(), ip_text(addr_be).c_str());
            if (m.addr_be != addr_be) by_addr_.erase(m.addr_be);
        } else if (m.uid == 0) {
            zvlab::log(label_, "login user %u group %u from %s, address %s, pretend %u", h->uid, h->group,
                       addr_text(from).c_str(), ip_text(addr_be).c_str(), h->disguise);
        }
        m.uid = h->uid;
        m.group = h->group;
        m.ep = from;
        m.addr_be = addr_be;
        m.pretend = h->disguise;
        m.logins++;
        by_addr_[addr_be] = m.uid;
        logins_++;
        send_msg(m, ZVSD_T_SAAS_LOGIN, zv_hash32(h->hash));
    }

    void on_keepalive(const zvsd_saas_msg_head_t *h, const sockaddr_in &from) {
        Member *m = member_at(h->uid, from);
        if (!m) {
            drop(kDropNotMember, [&] {
                return strf("keepalive of user %u from %s: not logged in there", h->uid,
                            addr_text(from).c_str());
            });
            return;
        }
        m->keepalives++;
        keepalives_++;
        send_msg(*m, ZVSD_T_SAAS_KEEP_ACK, zv_hash32(h->hash));
    }

    void on_logout(const zvsd_saas_msg_head_t *h, const sockaddr_in &from) {
        if (!member_at(h->uid, from)) {
            logout_unknown_++;  // the second copy of every logout lands here
            return;
        }
        zvlab::log(label_, "logout user %u from %s", h->uid, addr_text(from).c_str());
        forget(h->uid);
        logouts_++;
    }

    void forget(uint32_t uid) {
        auto it = members_.find(uid);
        if (it == members_.end()) return;
        by_addr_.erase(it->second.addr_be);
        members_.erase(it);
    }

    // Tunnel data from a member: checked, deciphered and written to the TUN device in place.
    void on_data(uint8_t *m, size_t len, const sockaddr_in &from) {
        if (zvsd_open_ctx(m, len, ZVSD_FAM_SAAS_FWD, &data_ctx_) != 0) {
            drop(kDropCipher, [&] {
                return strf("data from %s: payload cipher %u failed", addr_text(from).c_str(), m[16]);
            });
            return;
        }
        const auto *h = reinterpret_cast<const zvsd_saas_fwd_head_t *>(m);
        Member *mb = member_at(h->uid, from);
        if (!mb) {
            drop(kDropNotMember, [&] {
                return strf("data of user %u from %s: not logged in there", h->uid, addr_text(from).c_str());
            });
            return;
        }
        if (h->group != mb->group) {
            drop(kDropGroup, [&] {
                return strf("data of user %u: group %u, logged in with %u", h->uid, h->group, mb->group);
            });
            return;
        }
        const size_t plen = len - ZVSD_SAAS_FWD_HEAD_LEN;
        const uint8_t *pkt = m + ZVSD_SAAS_FWD_HEAD_LEN + kWord;
        const size_t room = plen >= kWord ? plen - kWord : 0;
        const size_t ihl = room >= kIpHead ? (pkt[0] & 15u) * 4u : 0;
        const size_t tot = room >= kIpHead ? be16(pkt + 2) : 0;
        // cipher 4 deciphers whole blocks only, and the sender rounds the payload up to them:
        // the packet may end up to a block short of the payload
        const bool sm4 = h->cipher == ZV_CIPHER_SM4;
        const size_t slack = sm4 ? ZV_SM4_BLOCK - 1 : 0;
        if ((sm4 && plen % ZV_SM4_BLOCK != 0) || room < kIpHead || (pkt[0] >> 4) != 4 || ihl < kIpHead ||
            tot < ihl || tot > room || room - tot > slack) {
            drop(kDropPacket, [&] {
                return strf("data of user %u: %zu payload bytes hold no IPv4 packet of that length", h->uid,
                            plen);
            });
            return;
        }
        if (memcmp(pkt + 12, &mb->addr_be, 4) != 0) {
            uint32_t src;
            memcpy(&src, pkt + 12, 4);
            drop(kDropSpoof, [&] {
                return strf("data of user %u: source %s is not its address %s", h->uid, ip_text(src).c_str(),
                            ip_text(mb->addr_be).c_str());
            });
            return;
        }
        mb->cipher = h->cipher;
        if (tun_ < 0) {
            drop(kDropNoTun, [&] { return strf("data of user %u: no TUN device", h->uid); });
            return;
        }
        if (write(tun_, pkt, tot) != static_cast<ssize_t>(tot)) {
            const int e = errno;
            drop(kDropTunWrite, [&] { return strf("data of user %u: %s", h->uid, strerror(e)); });
            return;
        }
        mb->to_tun_pkts++;
        mb->to_tun_bytes += tot;
        to_tun_pkts_++;
        to_tun_bytes_ += tot;
    }

    // A packet the kernel routed into the TUN device, read to tx_ + kHeadroom: framed in
    // place and sent to the member that holds its destination.
    void from_tun(size_t n) {
        uint8_t *pkt = tx_ + kHeadroom;
        if (n < kIpHead || (pkt[0] >> 4) != 4) {
            drop(kDropTunPacket, [&] { return strf("%zu bytes from the TUN device: not IPv4", n); });
            return;
        }
        uint32_t dst;
        memcpy(&dst, pkt + 16, 4);
        auto who = by_addr_.find(dst);
        if (who == by_addr_.end()) {
            drop(kDropUnknownDst, [&] {
                return strf("packet for %s from the TUN device: no member has that address",
                            ip_text(dst).c_str());
            });
            return;
        }
        Member &mb = members_.at(who->second);
        uint8_t *payload = pkt - kWord;
        static const uint8_t word[kWord] = {0x00, 0x00, 0x08, 0x00};
        memcpy(payload, word, kWord);
        uint8_t *msg = payload - ZVSD_SAAS_FWD_HEAD_LEN;
        zvsd_saas_fwd_head_init(msg, mb.uid, mb.group, mb.cipher, kWord + n);
        zvsd_disguise_write(msg - ZVSD_PREFIX_LEN, mb.pretend);
        int len = zvsd_seal_ctx(msg, ZVSD_FAM_SAAS_FWD, &data_ctx_);
        if (len < 0) {
            drop(kDropCipher,
                 [&] { return strf("packet for user %u: payload cipher %u failed", mb.uid, mb.cipher); });
            return;
        }
        if (!send_to(mb, msg - ZVSD_PREFIX_LEN, ZVSD_PREFIX_LEN + static_cast<size_t>(len))) return;
        mb.from_tun_pkts++;
        mb.from_tun_bytes += n;
        from_tun_pkts_++;
        from_tun_bytes_ += n;
    }

    // ---- sending ------------------------------------------------------------------------

    bool send_to(const Member &m, const uint8_t *buf, size_t n) {
        if (sendto(fd_, buf, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&m.ep), sizeof m.ep) ==
            static_cast<ssize_t>(n))
            return true;
        const int e = errno;
        drop(kDropSend,
             [&] { return strf("to user %u at %s: %s", m.uid, addr_text(m.ep).c_str(), strerror(e)); });
        return false;
    }

    // A control message to the member; value is the hash field (0: the seed hash).
    void send_msg(const Member &m, uint8_t type, uint32_t value, int copies = 1) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN];
        uint8_t *msg = buf + ZVSD_PREFIX_LEN;
        zvsd_disguise_write(buf, m.pretend);
        zvsd_saas_head_init(msg, m.uid);
        auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(msg);
        h->type = type;
        if (value) h->hash = value;
        int len = zvsd_seal_ctx(msg, ZVSD_FAM_SAAS_MSG, &ctl_ctx_);
        if (len < 0) return;
        for (int i = 0; i < copies; ++i)
            if (!send_to(m, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(len))) return;
    }

    // ---- control port -------------------------------------------------------------------

    std::string command(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::lock_guard<std::mutex> lk(mu_);
        if (cmd == "stats") return stats_line() + "\n";
        if (cmd == "members") {
            std::string out;
            for (auto &[uid, m] : members_) out += member_line(m) + "\n";
            return out.empty() ? "none\n" : out;
        }
        if (cmd == "member" || cmd == "logout") {
            long v = -1;
            if (!(in >> v) || v <= 0 || v > 0xffffffffL) return "error " + cmd + " needs a user id\n";
            auto it = members_.find(static_cast<uint32_t>(v));
            if (it == members_.end()) return "error user is not logged in\n";
            if (cmd == "member") return member_line(it->second) + "\n";
            zvlab::log(label_, "server logout of user %u at %s", it->second.uid,
                       addr_text(it->second.ep).c_str());
            send_msg(it->second, ZVSD_T_SAAS_LOGOUT, 0, 2);
            forget(it->first);
            logouts_++;
            return "ok\n";
        }
        return "error unknown command (stats, members, member UID, logout UID)\n";
    }

    std::string label_;
    std::map<uint32_t, uint32_t> users_;  // user id -> group id
    std::string tun_name_;
    int fd_ = -1, tun_ = -1, ctl_ = -1;
    zv_tcipher_t ctl_ctx_{}, data_ctx_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;                                   // the service thread against dump()
    std::unordered_map<uint32_t, Member> members_;    // by user id
    std::unordered_map<uint32_t, uint32_t> by_addr_;  // tunnel address (network order) -> user id
    uint64_t logins_ = 0, relogins_ = 0, keepalives_ = 0, logouts_ = 0, logout_unknown_ = 0;
    uint64_t to_tun_pkts_ = 0, to_tun_bytes_ = 0, from_tun_pkts_ = 0, from_tun_bytes_ = 0;
    uint64_t drops_[kDropCount] = {}, unlogged_[kDropCount] = {};
    Clock::time_point logged_at_[kDropCount]{};
    // One datagram as received (prefix included), and the frame of one TUN packet: prefix,
    // header and word in front, room for cipher-4 padding behind.
    uint8_t rx_[ZVSD_PREFIX_LEN + 65536];
    uint8_t tx_[kHeadroom + kMaxTunPacket + ZVSD_SM4_TAILROOM + 1];
};

}  // namespace

ZVLAB_SERVICE("saas", Saas,
              "acceleration server: SaaS login, keepalive, logout, tunnel data through a TUN device");
