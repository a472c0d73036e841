// The table cipher: a keyed table of 1,024 bytes drives, byte by byte, a rotation and an
// addition. It protects the protocol's headers and control bodies (seven contexts, one per
// message family, keyed by zvsd_msg_setup) and the host's secure strings.
//
// For byte i of an n-byte buffer:  x = (seed + n * table[i mod size]) mod 256,
//                                  r = (x + S[x]) mod 8,
//   encrypt: out = x + ror8(in, r)     decrypt: out = rol8(in - x, r)
// so a buffer must be deciphered with the same context, seed and length it was enciphered with.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_TCIPHER_TABLE_SIZE 1024

typedef struct zv_tcipher_s {
    uint8_t table[ZV_TCIPHER_TABLE_SIZE];  // key table
    uint16_t size;                         // entries in use: a power of two, at most 1,024
} zv_tcipher_t;

// Builds the key table: t = factor * M * keylen, table[i] = key[i mod keylen] + ((i + 1) * t) / D
// (mod 2^32, then mod 256). Every caller passes size 1,024, a 16-byte key and factor 16.
// Returns 0, or -1 when size is not a power of two up to 1,024 or the key is empty.
int zv_tcipher_init(zv_tcipher_t *ctx, uint16_t size, const uint8_t *key, uint32_t keylen, uint32_t factor);

// In-place transforms; only the low 8 bits of seed matter.
void zv_tcipher_encrypt(const zv_tcipher_t *ctx, uint32_t seed, uint8_t *buf, size_t len);
void zv_tcipher_decrypt(const zv_tcipher_t *ctx, uint32_t seed, uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif
