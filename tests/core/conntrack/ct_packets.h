// Test helpers shared by the connection-tracking and ACL tests: IPv4 packets built with
// their 4-byte packet-information word in front, and a capture of the core's log lines.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "zarvocore.h"

namespace cttest {

inline uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct Pkt {
    uint8_t proto = 17;
    uint32_t src = ip("10.1.0.2");
    uint32_t dst = ip("192.168.1.1");
    uint16_t sport = 5353;  // host order
    uint16_t dport = 53;
    uint8_t tcp_flags = 0x10;  // ACK
    uint8_t icmp_type = 8;
    uint8_t icmp_code = 0;
    uint16_t icmp_id = 0x1234;
    uint8_t ihl_words = 5;
    size_t payload = 8;  // transport bytes after the first 20 of the header area

    Pkt &udp(const char *s, uint16_t sp, const char *d, uint16_t dp) {
        proto = 17, src = ip(s), sport = sp, dst = ip(d), dport = dp;
        return *this;
    }
    Pkt &tcp(const char *s, uint16_t sp, const char *d, uint16_t dp, uint8_t flags) {
        proto = 6, src = ip(s), sport = sp, dst = ip(d), dport = dp, tcp_flags = flags;
        payload = 20;
        return *this;
    }
    Pkt &icmp(const char *s, const char *d, uint8_t type, uint16_t id) {
        proto = 1, src = ip(s), dst = ip(d), icmp_type = type, icmp_id = id;
        return *this;
    }

    // 4 bytes of packet-information word, the IPv4 header, then `payload` transport bytes.
    std::vector<uint8_t> bytes() const {
        size_t ihl = size_t(ihl_words) * 4;
        size_t total = ihl + payload;
        std::vector<uint8_t> b(4 + total, 0);
        b[2] = 0x08;
        uint8_t *h = b.data() + 4;
        h[0] = uint8_t(0x40 | ihl_words);
        h[2] = uint8_t(total >> 8);
        h[3] = uint8_t(total);
        h[8] = 64;
        h[9] = proto;
        memcpy(h + 12, &src, 4);
        memcpy(h + 16, &dst, 4);
        uint8_t *l4 = h + ihl;
        if (proto == 1) {
            if (payload >= 2) l4[0] = icmp_type, l4[1] = icmp_code;
            if (payload >= 6) l4[4] = uint8_t(icmp_id >> 8), l4[5] = uint8_t(icmp_id);
        } else {
            if (payload >= 2) l4[0] = uint8_t(sport >> 8), l4[1] = uint8_t(sport);
            if (payload >= 4) l4[2] = uint8_t(dport >> 8), l4[3] = uint8_t(dport);
            if (proto == 6 && payload >= 14) l4[13] = tcp_flags;
        }
        return b;
    }

    // The answer of this packet: addresses and ports exchanged.
    Pkt reversed() const {
        Pkt r = *this;
        std::swap(r.src, r.dst);
        std::swap(r.sport, r.dport);
        if (proto == 1) r.icmp_type = icmp_type == 8 ? 0 : icmp_type;
        return r;
    }
};

// Log lines the core hands to the host (event code 4).
inline std::vector<std::string> &log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_cb(unsigned code, const char *text) {
    if (code == 4 && text) log_lines().push_back(text);
}
struct LogCapture {
    explicit LogCapture(int level = 0) {
        log_lines().clear();
        zvsd_set_callback(capture_cb);
        saved_ = zv_report_level;
        zv_report_level = level;
    }
    ~LogCapture() {
        zvsd_set_callback(nullptr);
        zv_report_level = saved_;
    }
    int count(const std::string &text) const {
        int n = 0;
        for (auto &l : log_lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(const std::string &text) const { return count(text) > 0; }
    void clear() { log_lines().clear(); }

private:
    int saved_;
};

}  // namespace cttest
