// Packet builders for the divert tests. The checksums are computed here independently of
// the code under test (plain RFC 1071 sums), so a wrong sum in either shows.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zvdt {

// Returns the address in network byte order, as inet_pton stores it, so copying it raw into a
// packet puts the octets in wire order. A text that does not parse leaves zero.
inline uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// One's complement sum of big-endian 16-bit words, with the carries folded back in, then inverted.
// An odd last byte counts as the high half of a word. Summed over a header that already holds its
// correct checksum, the result is 0, which checksums_ok relies on. s carries a partial sum in,
// such as the one from pseudo.
inline uint16_t ref_sum(const uint8_t *p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
    if (n & 1) s += p[n - 1] << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// Unfolded pseudo-header sum: the source and destination address words from bytes 12 to 19, plus
// the protocol and the transport length. ref_sum folds the carries afterwards.
inline uint32_t pseudo(const uint8_t *pkt, uint8_t proto, size_t l4len) {
    uint32_t s = 0;
    for (int i = 12; i < 20; i += 2) s += (pkt[i] << 8) | pkt[i + 1];
    return s + proto + static_cast<uint32_t>(l4len);
}

// True when the IPv4 header checksum and the transport checksum of a whole datagram verify.
inline bool checksums_ok(const std::vector<uint8_t> &p) {
    // The low nibble counts 32-bit words, so 5 gives 20 bytes.
    size_t ihl = (p[0] & 15) * 4u;
    if (ref_sum(p.data(), ihl) != 0) return false;
    size_t l4 = p.size() - ihl;
    const uint8_t *t = p.data() + ihl;
    switch (p[9]) {
        case 6:
        case 17:
            // For UDP a checksum field of zero means none was sent, and it passes. TCP has no such
            // case and is always verified against the pseudo header.
            if (p[9] == 17 && t[6] == 0 && t[7] == 0) return true;
            return ref_sum(t, l4, pseudo(p.data(), p[9], l4)) == 0;
        case 1:
            // ICMP sums only its own bytes, with no pseudo header.
            return ref_sum(t, l4) == 0;
    }
    // Other protocols pass unchecked.
    return true;
}

inline std::vector<uint8_t> ipv4(uint8_t proto, uint32_t src, uint32_t dst, const std::vector<uint8_t> &l4,
                                 uint16_t id = 0x1234, uint16_t frag = 0x4000) {
    // Unset bytes stay zero, including the checksum at 10 and 11, which must be zero while ref_sum
    // computes it below.
    std::vector<uint8_t> p(20 + l4.size());
    p[0] = 0x45;
    // The total length counts the 20-byte header plus l4.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    p[6] = static_cast<uint8_t>(frag >> 8);
    p[7] = static_cast<uint8_t>(frag);
    p[8] = 64;
    p[9] = proto;
    // src and dst are already in network order (see ip), so they are copied byte for byte.
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    memcpy(p.data() + 20, l4.data(), l4.size());
    // The header checksum covers only the 20 header bytes.
    uint16_t c = ref_sum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    return p;
}

inline void put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

// UDP datagram with a valid checksum.
inline std::vector<uint8_t> udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                const std::vector<uint8_t> &payload) {
    // The UDP length field counts the 8-byte header plus the payload.
    std::vector<uint8_t> u(8 + payload.size());
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<uint16_t>(u.size()));
    memcpy(u.data() + 8, payload.data(), payload.size());
    // The checksum is computed after ipv4 because pseudo reads the addresses from the finished
    // packet. Offset 26 is 20 + 6, the UDP checksum field.
    auto p = ipv4(17, src, dst, u);
    uint16_t c = ref_sum(p.data() + 20, u.size(), pseudo(p.data(), 17, u.size()));
    // A computed sum of zero is stored as 0xFFFF, since zero would mean "no checksum".
    put16(p, 26, c ? c : 0xFFFF);
    return p;
}

// TCP segment (20-byte header, given flags) with a valid checksum.
inline std::vector<uint8_t> tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags,
                                uint32_t seq = 1000) {
    std::vector<uint8_t> t(20);
    put16(t, 0, sport);
    put16(t, 2, dport);
    t[4] = static_cast<uint8_t>(seq >> 24);
    t[5] = static_cast<uint8_t>(seq >> 16);
    t[6] = static_cast<uint8_t>(seq >> 8);
    t[7] = static_cast<uint8_t>(seq);
    // The data offset of 5 words means a 20-byte header with no options.
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t, 14, 65535);
    auto p = ipv4(6, src, dst, t);
    // Offset 36 is 20 + 16, the TCP checksum field, still zero while it is summed.
    put16(p, 36, ref_sum(p.data() + 20, 20, pseudo(p.data(), 6, 20)));
    return p;
}

inline std::vector<uint8_t> icmp_echo(uint32_t src, uint32_t dst) {
    // Bytes 2 and 3 are the checksum and stay zero until the sum over these 13 bytes is stored.
    std::vector<uint8_t> e = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', '!'};
    uint16_t c = ref_sum(e.data(), e.size());
    put16(e, 2, c);
    return ipv4(1, src, dst, e);
}

// DNS message pieces.
inline void name_bytes(std::vector<uint8_t> &m, const std::string &dotted) {
    // Each dotted label becomes a length byte followed by its characters, and a zero byte ends the
    // name. For example, "a.bc" gives 1 'a' 2 'b' 'c' 0.
    size_t s = 0;
    while (s <= dotted.size()) {
        size_t e = dotted.find('.', s);
        if (e == std::string::npos) e = dotted.size();
        m.push_back(static_cast<uint8_t>(e - s));
        m.insert(m.end(), dotted.begin() + static_cast<long>(s), dotted.begin() + static_cast<long>(e));
        s = e + 1;
    }
    m.push_back(0);
}

inline std::vector<uint8_t> dns_header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                                       uint16_t ar = 0) {
    std::vector<uint8_t> m(12);
    put16(m, 0, 0xBEEF);
    put16(m, 2, flags);
    put16(m, 4, qd);
    put16(m, 6, an);
    put16(m, 8, ns);
    put16(m, 10, ar);
    return m;
}

inline std::vector<uint8_t> dns_query(const std::string &name, uint16_t flags = 0x0100) {
    auto m = dns_header(flags, 1, 0);
    name_bytes(m, name);
    // The question type and class are both 1.
    m.insert(m.end(), {0, 1, 0, 1});
    return m;
}

struct Rr {
    uint16_t type;
    uint16_t cls;
    uint32_t ttl;
    std::vector<uint8_t> data;
};

// Answer: the question for name, then records whose owner is a pointer to the question.
inline std::vector<uint8_t> dns_answer(const std::string &name, const std::vector<Rr> &rrs,
                                       uint16_t flags = 0x8180) {
    // The answer count comes from rrs.
    auto m = dns_header(flags, 1, static_cast<uint16_t>(rrs.size()));
    name_bytes(m, name);
    m.insert(m.end(), {0, 1, 0, 1});
    for (const Rr &r : rrs) {
        // 0xC0 12 is a compression pointer to offset 12, where the question name starts right
        // after the 12-byte header, so every record is owned by the queried name.
        m.insert(m.end(), {0xC0, 12});
        m.push_back(static_cast<uint8_t>(r.type >> 8));
        m.push_back(static_cast<uint8_t>(r.type));
        m.push_back(static_cast<uint8_t>(r.cls >> 8));
        m.push_back(static_cast<uint8_t>(r.cls));
        // The TTL is written most significant byte first, with shifts of 24, 16, 8 and 0.
        for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(r.ttl >> s));
        m.push_back(static_cast<uint8_t>(r.data.size() >> 8));
        m.push_back(static_cast<uint8_t>(r.data.size()));
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

inline Rr a_rr(const char *addr, uint32_t ttl) {
    uint32_t a = ip(addr);
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    return Rr{1, 1, ttl, {b[0], b[1], b[2], b[3]}};
}

}  // namespace zvdt
