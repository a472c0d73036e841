// Bob Jenkins' lookup3 hash, little-endian variant (`hashlittle`), and its final mix.
// The core uses it as the check value of the proxy-configuration channel; the HTTP proxy
// service computes the same function on the receiving side, so both must agree bit for
// bit on every platform. The function carries a zv_ prefix so that a program linking both
// the core and the proxy service's library has no duplicate symbol.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// hashlittle(key, length, initval): the bytes are assembled into little-endian words, so
// the result does not depend on the host's byte order or on the key's alignment.
uint32_t zv_hashlittle(const void *key, size_t length, uint32_t initval);

static inline uint32_t zv_lookup3_rot(uint32_t x, unsigned k) {
    return (x << k) | (x >> (32u - k));
}

// The final mix of three 32-bit words; the result is in *c.
static inline void zv_lookup3_final(uint32_t *a, uint32_t *b, uint32_t *c) {
    *c ^= *b;
    *c -= zv_lookup3_rot(*b, 14);
    *a ^= *c;
    *a -= zv_lookup3_rot(*c, 11);
    *b ^= *a;
    *b -= zv_lookup3_rot(*a, 25);
    *c ^= *b;
    *c -= zv_lookup3_rot(*b, 16);
    *a ^= *c;
    *a -= zv_lookup3_rot(*c, 4);
    *b ^= *a;
    *b -= zv_lookup3_rot(*a, 14);
    *c ^= *b;
    *c -= zv_lookup3_rot(*b, 24);
}

#ifdef __cplusplus
}
#endif
