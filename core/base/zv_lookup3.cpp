// lookup3 hashlittle, from Bob Jenkins' public-domain description (May 2006).
//
// The key is consumed in 12-byte blocks, each added into the state words a, b, c and
// mixed reversibly; the last 1 to 12 bytes are added the same way (missing bytes count as
// zero) and finished with the final mix. An empty key returns the initial state unmixed.
#include "base/zv_lookup3.h"

namespace {

// Up to four bytes as a little-endian word; bytes beyond n count as zero.
inline uint32_t le_word(const uint8_t *p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    a -= c;
    a ^= zv_lookup3_rot(c, 4);
    c += b;
    b -= a;
    b ^= zv_lookup3_rot(a, 6);
    a += c;
    c -= b;
    c ^= zv_lookup3_rot(b, 8);
    b += a;
    a -= c;
    a ^= zv_lookup3_rot(c, 16);
    c += b;
    b -= a;
    b ^= zv_lookup3_rot(a, 19);
    a += c;
    c -= b;
    c ^= zv_lookup3_rot(b, 4);
    b += a;
}

}  // namespace

uint32_t zv_hashlittle(const void *key, size_t length, uint32_t initval) {
    const uint8_t *k = static_cast<const uint8_t *>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    while (length > 12) {
        a += le_word(k, 4);
        b += le_word(k + 4, 4);
        c += le_word(k + 8, 4);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    a += le_word(k, length);
    if (length > 4) b += le_word(k + 4, length - 4);
    if (length > 8) c += le_word(k + 8, length - 8);
    zv_lookup3_final(&a, &b, &c);
    return c;
}
