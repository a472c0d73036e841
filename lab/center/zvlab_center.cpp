// Lab center: answers the tunnel core's configuration requests with the configuration text
// of the requesting device, pushed in 1024-byte blocks behind a descriptor block carrying
// the text's MD5, and rejects the devices of a deny list.
//
// Lab file section:
//     [center]
//     bind = 127.0.0.1          # address to listen on (default 127.0.0.1)
//     port = 8001               # UDP port (default 8001)
//     dir = /path/to/devices    # one file per device, named by the 32 hex digits of its key
//     deny = <hex>,<hex>        # devices that are rejected (optional)
//     deny_file = /path         # more denied keys, one per line, re-read on every request
//     retransmit_ms = 500       # unacknowledged blocks are sent again after this time
//     window = 64               # at most this many blocks per 20 ms round
//     fault = none              # test pushes: oob_block, bad_md5, stale_session,
//                               # wrong_version (header version 1), gzip (compressed flag)
//
// Flow: every datagram is checked exactly as the core checks it (length, version, header
// checksum, decipher, seed hash, length field of the type) and dropped with a log line
// otherwise. A request names the device key, its session value and the version in force.
// The key is the first key record's: a device key (type word 0x02000001) or, from the SaaS
// library, a SaaS key (0x02000002); both name a device file the same way.
// When the device's file differs from that version a push starts (a changed file gets the
// next version number); blocks go out paced by the window and are sent again until
// acknowledged. The file of every device with a known endpoint is watched, so a changed
// file is pushed without waiting for the device's next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/zv_utils.h"
#include "client/zv_sdwan_center.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_msg.h"
#include "zvlab.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Fault { None, OobBlock, BadMd5, StaleSession, WrongVersion, Gzip };

// Type word of the SaaS key record (host order on the wire, like the device key's).
constexpr uint32_t kSaasKeyType = 0x02000002;

std::string hex_of(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_key_hex(const std::string &s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One device: its current text and version, and the push in progress.
struct Device {
    std::string key;  // 32 lowercase hex digits
    std::string text;
    uint8_t md5[16] = {};
    uint32_t version = 0;  // 0: no text served yet
    bool have_text = false;
    // endpoint of the last request
    sockaddr_in addr{};
    uint32_t session = 0;
    bool known = false;
    uint32_t client_version = 0;  // version in force at the device (from its request)
    // push in progress (pushing == true)
    bool pushing = false;
    uint32_t push_version = 0;
    std::vector<uint8_t> acked;              // per block, descriptor first
    std::vector<Clock::time_point> sent_at;  // per block
    bool oob_sent = false;
    uint32_t acks = 0;
};

class Center : public zvlab::Service {
public:
    bool start(const zvlab::Section &cfg, std::string *err) override {
        label_ = cfg.label();
        std::string bind_ip = cfg.str("bind", "127.0.0.1");
        port_ = static_cast<uint16_t>(cfg.num("port", 8001, 1, 65535));
        dir_ = cfg.str("dir");
        if (dir_.empty()) {
            *err = "dir: the directory of device configuration files is required";
            return false;
        }
        retransmit_ms_ = cfg.num("retransmit_ms", 500, 10, 60000);
        window_ = static_cast<int>(cfg.num("window", 64, 1, 4096));
        std::string f = cfg.str("fault", "none");
        static const std::map<std::string, Fault> faults = {{"none", Fault::None},
                                                            {"oob_block", Fault::OobBlock},
                                                            {"bad_md5", Fault::BadMd5},
                                                            {"stale_session", Fault::StaleSession},
                                                            {"wrong_version", Fault::WrongVersion},
                                                            {"gzip", Fault::Gzip}};
        auto it = faults.find(f);
        if (it == faults.end()) {
            *err = "fault: unknown value `" + f +
                   "` (none, oob_block, bad_md5, stale_session, wrong_version, gzip)";
            return false;
        }
        fault_ = it->second;
        std::stringstream deny(cfg.str("deny"));
        for (std::string k; std::getline(deny, k, ',');) {
            k.erase(std::remove_if(k.begin(), k.end(), isspace), k.end());
            if (k.empty()) continue;
            if (!is_key_hex(k)) {
                *err = "deny: `" + k + "` is not 32 hexadecimal digits";
                return false;
            }
            deny_.insert(lower(k));
        }
        deny_file_ = cfg.str("deny_file");

        static std::once_flag keys_once;
        static std::string keys_err;
        std::call_once(keys_once, [] {
            char e[256];
            if (zv_proto_load_env(e, sizeof e) != 0) keys_err = e;
            zvsd_msg_keys_setup();
        });
        if (!keys_err.empty()) {
            *err = keys_err;
            return false;
        }

        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) {
            *err = std::string("socket: ") + strerror(errno);
            return false;
        }
        int one = 1, big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        if (inet_pton(AF_INET, bind_ip.c_str(), &sa.sin_addr) != 1) {
            *err = "bind: cannot parse address `" + bind_ip + "`";
            close(fd_);
            return false;
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            *err = "bind " + bind_ip + ":" + std::to_string(port_) + ": " + strerror(errno);
            close(fd_);
            return false;
        }
        zvlab::log(label_, "listening on %s:%u, devices in %s", bind_ip.c_str(), port_, dir_.c_str());
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void dump() override {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto &[k, d] : devices_)
            zvlab::log(label_, "device %s...: version %u, device has %u, pushing %d, acks %u",
                       k.substr(0, 8).c_str(), d.version, d.client_version, d.pushing ? 1 : 0, d.acks);
    }

private:
    void run() {
        auto last_watch = Clock::now();
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, 20);
            if (r > 0 && (p.revents & POLLIN)) {
                for (int i = 0; i < 256; ++i) {  // bounded drain per wake-up
                    uint8_t buf[2048];
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fl);
                    if (n < 0) break;
                    std::lock_guard<std::mutex> lk(mu_);
                    receive(buf, static_cast<size_t>(n), from);
                }
            }
            std::lock_guard<std::mutex> lk(mu_);
            if (Clock::now() - last_watch > std::chrono::milliseconds(250)) {
                last_watch = Clock::now();
                for (auto &[k, d] : devices_)
                    if (d.known && load_text(d) && d.version != d.client_version && !d.pushing) begin_push(d);
            }
            for (auto &[k, d] : devices_)
                if (d.pushing) send_blocks(d);
        }
    }

    static std::string addr_text(const sockaddr_in &a) {
        return zvlab::addr_text(a.sin_addr.s_addr, ntohs(a.sin_port));
    }

    // Validates one datagram as the core's receive path does.
    void receive(uint8_t *data, size_t len, const sockaddr_in &from) {
        zvsd_family_t fam = zvsd_msg_check(data, len, false);
        if (fam != ZVSD_FAM_CTR) {
            zvlab::log(label_, "drop %zu bytes from %s: %s", len, addr_text(from).c_str(),
                       fam == ZVSD_FAM_INVALID ? "header check failed" : "not a center message");
            return;
        }
        if (zvsd_open(data, len, fam) != 0 || !zvsd_msg_hash_ok(data, fam, "center")) {
            zvlab::log(label_, "drop message from %s: check crc32 failure", addr_text(from).c_str());
            return;
        }
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(data);
        if (h->type == ZVSD_T_CTR_REQUEST) {
            if (h->length != ZVSD_CTR_REQUEST_LEN && h->length != ZVSD_CTR_REQUEST_LEN + 20) {
                zvlab::log(label_, "drop request from %s: length %u", addr_text(from).c_str(), h->length);
                return;
            }
            // The first record names the device: its device key, or the SaaS key of the SaaS
            // library (which sends only that one); a second record can only be a SaaS key.
            uint32_t type_word, second = kSaasKeyType;
            memcpy(&type_word, data + ZVSD_CTR_OFF_KEY, 4);
            if (h->length > ZVSD_CTR_REQUEST_LEN) memcpy(&second, data + ZVSD_CTR_OFF_KEY + 20, 4);
            if ((type_word != ZVSD_KEY_TYPE && type_word != kSaasKeyType) || second != kSaasKeyType) {
                zvlab::log(label_, "drop request from %s: key record type 0x%08x", addr_text(from).c_str(),
                           type_word != ZVSD_KEY_TYPE && type_word != kSaasKeyType ? type_word : second);
                return;
            }
            request(hex_of(data + ZVSD_CTR_OFF_KEY + 4, 16), h->session,
                    get_be32(data + ZVSD_CTR_OFF_VERSION), from);
        } else if (h->type == ZVSD_T_CTR_BLOCK_ACK) {
            if (h->length != ZVSD_CTR_ACK_LEN) {
                zvlab::log(label_, "drop acknowledgement from %s: length %u", addr_text(from).c_str(),
                           h->length);
                return;
            }
            ack(h->session, get_be32(data + ZVSD_CTR_OFF_VERSION),
                static_cast<uint32_t>(data[32] << 8 | data[33]), from);
        } else {
            zvlab::log(label_, "drop message type %u from %s", h->type, addr_text(from).c_str());
        }
    }

    bool denied(const std::string &key) {
        if (deny_.count(key)) return true;
        if (deny_file_.empty()) return false;
        std::ifstream f(deny_file_);
        for (std::string l; std::getline(f, l);) {
            l.erase(std::remove_if(l.begin(), l.end(), isspace), l.end());
            if (lower(l) == key) return true;
        }
        return false;
    }

    // Reads the device's file; a changed text gets the next version. False without a file.
    bool load_text(Device &d) {
        std::ifstream f(dir_ + "/" + d.key, std::ios::binary);
        if (!f) {
            std::string upper = d.key;
            for (auto &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            f.open(dir_ + "/" + upper, std::ios::binary);
        }
        if (!f) return false;
        std::stringstream ss;
        ss << f.rdbuf();
        std::string text = ss.str();
        if (!d.have_text || text != d.text) {
            d.text = std::move(text);
            zv_md5(d.text.data(), d.text.size(), d.md5);
            d.version = d.version + 1;
            d.have_text = true;
            d.pushing = false;  // an older push is superseded
            zvlab::log(label_, "device %s...: version %u, %zu bytes", d.key.substr(0, 8).c_str(), d.version,
                       d.text.size());
        }
        return true;
    }

    void request(const std::string &key, uint32_t session, uint32_t client_version, const sockaddr_in &from) {
        if (denied(key)) {
            zvlab::log(label_, "reject device %s... from %s", key.substr(0, 8).c_str(),
                       addr_text(from).c_str());
            uint8_t buf[ZVSD_CTR_HEAD_LEN];
            zvsd_ctr_head_init(buf);
            auto *h = reinterpret_cast<zvsd_ctr_head_t *>(buf);
            h->type = ZVSD_T_CTR_REJECT;
            h->session = session;
            send_sealed(buf, from);
            return;
        }
        Device &d = devices_[key];
        d.key = key;
        bool new_endpoint = !d.known || d.session != session || d.addr.sin_port != from.sin_port ||
                            d.addr.sin_addr.s_addr != from.sin_addr.s_addr;
        d.addr = from;
        d.session = session;
        d.known = true;
        d.client_version = client_version;
        if (!load_text(d)) {
            zvlab::log(label_, "no configuration for device %s...", key.substr(0, 8).c_str());
            return;
        }
        if (client_version == d.version) {
            d.pushing = false;
            return;
        }
        if (!d.pushing || new_endpoint || d.push_version != d.version) begin_push(d);
    }

    void begin_push(Device &d) {
        uint32_t nblocks = static_cast<uint32_t>((d.text.size() + ZVSD_CFG_BLOCK - 1) / ZVSD_CFG_BLOCK);
        d.pushing = true;
        d.push_version = d.version;
        d.acked.assign(nblocks + 1, 0);
        d.sent_at.assign(nblocks + 1, Clock::time_point{});
        d.oob_sent = false;
        zvlab::log(label_, "push device %s... version %u: %u blocks to %s", d.key.substr(0, 8).c_str(),
                   d.version, nblocks, addr_text(d.addr).c_str());
    }

    void send_blocks(Device &d) {
        auto now = Clock::now();
        int sent = 0;
        if (fault_ == Fault::OobBlock && !d.oob_sent) {
            // one block past the last one, ahead of the real blocks so that the device has
            // no text of this version in force yet and must check the block number
            send_block(d, static_cast<uint32_t>(d.acked.size()));
            d.oob_sent = true;
        }
        for (size_t b = 0; b < d.acked.size() && sent < window_; ++b) {
            if (d.acked[b]) continue;
            if (d.sent_at[b] != Clock::time_point{} &&
                now - d.sent_at[b] < std::chrono::milliseconds(retransmit_ms_))
                continue;
            send_block(d, static_cast<uint32_t>(b));
            d.sent_at[b] = now;
            ++sent;
        }
    }

    void send_block(Device &d, uint32_t block) {
        uint8_t buf[ZVSD_CTR_BLOCK_HEAD + ZVSD_CFG_BLOCK + 64];
        zvsd_ctr_head_init(buf);
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(buf);
        h->type = ZVSD_T_CTR_BLOCK;
        h->session = fault_ == Fault::StaleSession ? d.session + 1 : d.session;
        put_be32(buf + ZVSD_CTR_OFF_VERSION, d.push_version);
        put_be32(buf + ZVSD_CTR_OFF_SIZE, static_cast<uint32_t>(d.text.size()));
        buf[32] = static_cast<uint8_t>(block >> 8);
        buf[33] = static_cast<uint8_t>(block);
        buf[ZVSD_CTR_OFF_FLAGS] = fault_ == Fault::Gzip && block == 0 ? 1 : 0;
        size_t dlen;
        if (block == 0) {
            memcpy(buf + ZVSD_CTR_OFF_DATA, d.md5, 16);
            if (fault_ == Fault::BadMd5) buf[ZVSD_CTR_OFF_DATA] ^= 0xff;
            dlen = 16;
        } else {
            size_t off = static_cast<size_t>(block - 1) * ZVSD_CFG_BLOCK;
            dlen = off < d.text.size() ? std::min<size_t>(ZVSD_CFG_BLOCK, d.text.size() - off) : 16;
            if (off < d.text.size())
                memcpy(buf + ZVSD_CTR_OFF_DATA, d.text.data() + off, dlen);
            else
                memset(buf + ZVSD_CTR_OFF_DATA, 0, dlen);
        }
        h->length = static_cast<uint16_t>(ZVSD_CTR_BLOCK_HEAD + dlen);
        if (fault_ == Fault::WrongVersion) h->version = 1;
        send_sealed(buf, d.addr);
    }

    void send_sealed(uint8_t *msg, const sockaddr_in &to) {
        int n = zvsd_seal(msg, ZVSD_FAM_CTR);
        if (n < 0) return;
        sendto(fd_, msg, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    void ack(uint32_t session, uint32_t version, uint32_t block, const sockaddr_in &from) {
        for (auto &[k, d] : devices_) {
            // Two devices may draw the same session value: the sender's address tells them apart.
            if (!d.known || d.session != session || d.addr.sin_addr.s_addr != from.sin_addr.s_addr ||
                d.addr.sin_port != from.sin_port)
                continue;
            if (!d.pushing || d.push_version != version || block >= d.acked.size()) return;
            if (!d.acked[block]) {
                d.acked[block] = 1;
                d.acks++;
            }
            if (std::all_of(d.acked.begin(), d.acked.end(), [](uint8_t a) { return a != 0; })) {
                d.pushing = false;
                d.client_version = version;  // until its next request says otherwise
                zvlab::log(label_, "push complete device %s... version %u", d.key.substr(0, 8).c_str(),
                           version);
            }
            return;
        }
        zvlab::log(label_, "drop acknowledgement from %s: unknown session", addr_text(from).c_str());
    }

    std::string label_;
    uint16_t port_ = 8001;
    std::string dir_;
    std::string deny_file_;
    std::set<std::string> deny_;
    long retransmit_ms_ = 500;
    int window_ = 64;
    Fault fault_ = Fault::None;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Device> devices_;
};

}  // namespace

ZVLAB_SERVICE("center", Center, "configuration center: pushes per-device texts from `dir`, rejects `deny`");
