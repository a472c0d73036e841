// IPv4 parsing, readdressing with checksum recomputation, and the DNS query/answer parsers.
#include "zv_divert_pkt.h"

#include <netinet/in.h>
#include <string.h>

namespace {

// The AD and CD bits of the DNS header flags.
constexpr uint16_t kFlagsAdCd = 0x0030;
// The AA bit: the answer comes from a server authoritative for the name.
constexpr uint16_t kFlagAa = 0x0400;

inline uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t rd32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Ones' complement sum of data (big-endian 16-bit words, odd byte padded with zero).
uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum) {
    while (len > 1) {
        sum += rd16(p);
        p += 2;
        len -= 2;
    }
    if (len) sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Sum of the four bytes of an address kept in network order in memory.
uint32_t addr_sum(uint32_t addr_be) {
    const auto *b = reinterpret_cast<const uint8_t *>(&addr_be);
    return rd16(b) + rd16(b + 2);
}

// RFC 1624 incremental update of a stored checksum for an address change:
// HC' = ~(~HC + ~m + m').
uint16_t csum_adjust(uint16_t check, uint32_t old_be, uint32_t new_be) {
    uint32_t sum = static_cast<uint16_t>(~check);
    const auto *o = reinterpret_cast<const uint8_t *>(&old_be);
    const auto *n = reinterpret_cast<const uint8_t *>(&new_be);
    sum += static_cast<uint16_t>(~rd16(o)) + static_cast<uint16_t>(~rd16(o + 2));
    sum += rd16(n) + rd16(n + 2);
    return static_cast<uint16_t>(~fold(sum));
}

// Decodes the question name at p[off..len) as ".label.label" into name. Compression
// pointers are refused (a question name never needs one). *end gets the offset just
// past the terminating zero. Returns the decoded length or -1.
int decode_qname(const uint8_t *p, size_t len, size_t off, char *name, size_t *end) {
    size_t n = 0;
    for (;;) {
        if (off >= len) return -1;
        unsigned l = p[off++];
        if (l == 0) break;
        if (l > ZV_DV_LABEL_MAX) return -1;  // pointer or reserved label type
        if (off + l > len) return -1;
        if (n + 1 + l > ZV_DV_NAME_MAX) return -1;
        name[n++] = '.';
        // Names compare without regard to case: they are kept in lower case.
        for (unsigned i = 0; i < l; i++) {
            const uint8_t c = p[off + i];
            name[n + i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        n += l;
        off += l;
    }
    if (n == 0) return -1;  // the root has no name to match
    name[n] = '\0';
    *end = off;
    return static_cast<int>(n);
}

// Skips an owner name of a resource record: labels up to a zero or a 2-byte pointer.
// Returns the offset after it, or 0 when it runs past len.
size_t skip_name(const uint8_t *p, size_t len, size_t off) {
    while (off < len) {
        unsigned l = p[off];
        if ((l & 0xC0) == 0xC0) return off + 2 <= len ? off + 2 : 0;
        if (l > ZV_DV_LABEL_MAX) return 0;
        if (l == 0) return off + 1;
        off += 1 + l;
    }
    return 0;
}

}  // namespace

uint16_t zv_dv_csum(const void *data, size_t len, uint32_t seed) {
    return static_cast<uint16_t>(~fold(sum16(static_cast<const uint8_t *>(data), len, seed)));
}

int zv_dv_parse(const uint8_t *pkt, size_t len, zv_dv_ip_t *ip) {
    if (!pkt || len < 20 || (pkt[0] >> 4) != 4) return -1;
    unsigned ihl = (pkt[0] & 0x0F) * 4u;
    unsigned tot = rd16(pkt + 2);
    if (ihl < 20 || tot < ihl || tot > len) return -1;
    memset(ip, 0, sizeof(*ip));
    ip->ihl = static_cast<uint8_t>(ihl);
    ip->tot_len = static_cast<uint16_t>(tot);
    ip->proto = pkt[9];
    memcpy(&ip->saddr, pkt + 12, 4);
    memcpy(&ip->daddr, pkt + 16, 4);
    uint16_t frag = rd16(pkt + 6);
    ip->fragment = (frag & 0x3FFF) != 0;  // MF or an offset
    ip->first_frag = (frag & 0x1FFF) == 0;
    ip->l4_off = static_cast<uint16_t>(ihl);
    ip->l4_len = static_cast<uint16_t>(tot - ihl);
    if (ip->proto == IPPROTO_UDP && ip->first_frag && ip->l4_len >= 8) {
        const uint8_t *u = pkt + ihl;
        ip->udp = true;
        ip->sport = rd16(u);
        ip->dport = rd16(u + 2);
        ip->payload_off = static_cast<uint16_t>(ihl + 8);
        unsigned ulen = rd16(u + 4);
        if (ip->fragment) {
            ulen = ip->l4_len;  // the stated length is the whole datagram's
        } else if (ulen < 8 || ulen > ip->l4_len) {
            return -1;  // a length the datagram cannot have: no checksum could be made for it
        }
        ip->payload_len = static_cast<uint16_t>(ulen - 8);
    }
    return 0;
}

int zv_dv_fix_checksums(uint8_t *pkt, size_t len, uint32_t old_saddr, uint32_t old_daddr) {
    zv_dv_ip_t ip;
    if (zv_dv_parse(pkt, len, &ip) < 0) return -1;
    wr16(pkt + 10, 0);
    wr16(pkt + 10, zv_dv_csum(pkt, ip.ihl, 0));

    uint8_t *l4 = pkt + ip.l4_off;
    unsigned l4len = ip.l4_len;
    if (ip.fragment) {
        // Only the first fragment carries the transport header, and its checksum covers
        // the whole datagram: adjust it for the changed addresses. ICMP has no
        // pseudo-header, so it needs nothing.
        if (!ip.first_frag) return 0;
        size_t at = ip.proto == IPPROTO_TCP ? 16 : ip.proto == IPPROTO_UDP ? 6 : 0;
        if (!at || l4len < at + 2) return 0;
        uint16_t c = rd16(l4 + at);
        if (ip.proto == IPPROTO_UDP && c == 0) return 0;  // sent without a checksum
        c = csum_adjust(c, old_saddr, ip.saddr);
        c = csum_adjust(c, old_daddr, ip.daddr);
        if (ip.proto == IPPROTO_UDP && c == 0) c = 0xFFFF;
        wr16(l4 + at, c);
        return 0;
    }

    uint32_t pseudo = addr_sum(ip.saddr) + addr_sum(ip.daddr) + ip.proto + l4len;
    switch (ip.proto) {
        case IPPROTO_TCP:
            if (l4len < 20) return 0;  // too short to be a segment: nothing to fix
            wr16(l4 + 16, 0);
            wr16(l4 + 16, zv_dv_csum(l4, l4len, pseudo));
            break;
        case IPPROTO_UDP: {
            if (l4len < 8) return 0;
            // The checksum covers the UDP length the header states; trailing bytes
            // beyond it (padding) are not part of the datagram.
            unsigned ulen = rd16(l4 + 4);  // checked by zv_dv_parse
            pseudo = addr_sum(ip.saddr) + addr_sum(ip.daddr) + ip.proto + ulen;
            wr16(l4 + 6, 0);
            uint16_t c = zv_dv_csum(l4, ulen, pseudo);
            wr16(l4 + 6, c == 0 ? 0xFFFF : c);
            break;
        }
        case IPPROTO_ICMP:
            if (l4len < 4) return 0;
            wr16(l4 + 2, 0);
            wr16(l4 + 2, zv_dv_csum(l4, l4len, 0));
            break;
        default:
            break;
    }
    return 0;
}

int zv_dv_set_saddr(uint8_t *pkt, size_t len, uint32_t addr_be) {
    zv_dv_ip_t ip;
    if (zv_dv_parse(pkt, len, &ip) < 0) return -1;
    memcpy(pkt + 12, &addr_be, 4);
    return zv_dv_fix_checksums(pkt, len, ip.saddr, ip.daddr);
}

int zv_dv_set_daddr(uint8_t *pkt, size_t len, uint32_t addr_be) {
    zv_dv_ip_t ip;
    if (zv_dv_parse(pkt, len, &ip) < 0) return -1;
    memcpy(pkt + 16, &addr_be, 4);
    return zv_dv_fix_checksums(pkt, len, ip.saddr, ip.daddr);
}

int zv_dv_dns_query_name(const uint8_t *p, size_t len, char *name) {
    if (!p || len < ZV_DV_DNS_MIN || len > ZV_DV_DNS_MAX) return -1;
    // A standard query asking for recursion; the AD and CD bits that EDNS resolvers set
    // change nothing about the question.
    if ((rd16(p + 2) & ~kFlagsAdCd) != 0x0100) return -1;
    const unsigned arcount = rd16(p + 10);
    if (rd16(p + 4) != 1 || rd16(p + 6) != 0 || rd16(p + 8) != 0 || arcount > 1) return -1;
    size_t end = 0;
    int n = decode_qname(p, len, 12, name, &end);
    if (n < 0 || len - end < 4) return -1;
    end += 4;  // type and class
    // Resolvers speaking EDNS (systemd-resolved, dig, unbound) add one OPT pseudo-record: the
    // root name, type 41, class, TTL and its options. Anything else is not a plain query.
    if (arcount == 1) {
        if (len - end < 11 || p[end] != 0 || rd16(p + end + 1) != 41) return -1;
        end += 11 + size_t(rd16(p + end + 9));
        if (end > len) return -1;
    }
    if (end != len) return -1;  // nothing after the records
    return n;
}

int zv_dv_dns_answer(const uint8_t *p, size_t len, zv_dv_answer_t *out) {
    if (!p || !out || len < ZV_DV_DNS_MIN || len > ZV_DV_DNS_MAX) return -1;
    // A response, recursion desired and available, no error; whether the server is
    // authoritative for the name (AA) and the AD and CD bits change nothing about it.
    if ((rd16(p + 2) & ~(kFlagsAdCd | kFlagAa)) != 0x8180) return -1;
    unsigned ancount = rd16(p + 6);
    if (rd16(p + 4) != 1 || ancount < 1) return -1;
    size_t off = 0;
    int n = decode_qname(p, len, 12, out->name, &off);
    if (n < 0 || len - off < 5) return -1;
    out->name_len = n;
    out->count = 0;
    out->max_ttl = 0;
    off += 4;  // question type and class

    for (unsigned i = 0; i < ancount && len - off >= 16; i++) {
        size_t q = skip_name(p, len, off);
        if (!q || len - q < 10) break;
        uint16_t type = rd16(p + q), cls = rd16(p + q + 2);
        uint32_t ttl = rd32(p + q + 4);
        uint16_t rdlen = rd16(p + q + 8);
        q += 10;
        if (len - q < rdlen) break;  // truncated record: keep what was read so far
        if (type == 1 && cls == 1 && rdlen == 4 && out->count < ZV_DV_ANSWER_MAX) {
            memcpy(&out->addrs[out->count++], p + q, 4);
            // A time-to-live with the top bit set is read as zero (RFC 2181).
            if (ttl & 0x80000000u) ttl = 0;
            if (ttl > out->max_ttl) out->max_ttl = ttl;
        }
        off = q + rdlen;
    }
    return 0;
}
