/* lookup3 hashlittle, written from Bob Jenkins' public-domain description (2006).
 * The key is read byte by byte and assembled little-endian, so the result is the same on
 * every platform and no unaligned word reads happen. */
#include "zv_lookup3.h"

#define ZV_ROT(x, k) (((x) << (k)) | ((x) >> (32 - (k))))

#define ZV_MIX(a, b, c)     \
    do {                    \
        a -= c;             \
        a ^= ZV_ROT(c, 4);  \
        c += b;             \
        b -= a;             \
        b ^= ZV_ROT(a, 6);  \
        a += c;             \
        c -= b;             \
        c ^= ZV_ROT(b, 8);  \
        b += a;             \
        a -= c;             \
        a ^= ZV_ROT(c, 16); \
        c += b;             \
        b -= a;             \
        b ^= ZV_ROT(a, 19); \
        a += c;             \
        c -= b;             \
        c ^= ZV_ROT(b, 4);  \
        b += a;             \
    } while (0)

#define ZV_FINAL(a, b, c)   \
    do {                    \
        c ^= b;             \
        c -= ZV_ROT(b, 14); \
        a ^= c;             \
        a -= ZV_ROT(c, 11); \
        b ^= a;             \
        b -= ZV_ROT(a, 25); \
        c ^= b;             \
        c -= ZV_ROT(b, 16); \
        a ^= c;             \
        a -= ZV_ROT(c, 4);  \
        b ^= a;             \
        b -= ZV_ROT(a, 14); \
        c ^= b;             \
        c -= ZV_ROT(b, 24); \
    } while (0)

static uint32_t zv_le32_partial(const uint8_t *k, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; ++i) v |= (uint32_t)k[i] << (8 * i);
    return v;
}

uint32_t hashlittle(const void *key, size_t length, uint32_t initval) {
    const uint8_t *k = (const uint8_t *)key;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + (uint32_t)length + initval;

    /* All but the last block: affect some 32 bits of (a, b, c). */
    while (length > 12) {
        a += zv_le32_partial(k, 4);
        b += zv_le32_partial(k + 4, 4);
        c += zv_le32_partial(k + 8, 4);
        ZV_MIX(a, b, c);
        length -= 12;
        k += 12;
    }
    /* The last block (1 to 12 bytes); a zero-length tail returns c unmixed. */
    if (length == 0) return c;
    a += zv_le32_partial(k, length);
    if (length > 4) b += zv_le32_partial(k + 4, length - 4);
    if (length > 8) c += zv_le32_partial(k + 8, length - 8);
    ZV_FINAL(a, b, c);
    return c;
}
