// Table cipher (see zv_tcipher.h) and the host's secure-string functions built on it.
#include "share/zv_tcipher.h"

#include <stdlib.h>
#include <string.h>

#include "base/zv_utils.h"
#include "share/zv_proto_consts.h"
#include "zarvocore.h"

extern "C" int zv_tcipher_init(zv_tcipher_t *ctx, uint16_t size, const uint8_t *key, uint32_t keylen,
                               uint32_t factor) {
    if (ctx == nullptr || key == nullptr || keylen == 0 || size == 0 || size > ZV_TCIPHER_TABLE_SIZE ||
        (size & (size - 1)) != 0)
        return -1;
    const zv_proto_consts_t *pc = zv_proto();
    const uint32_t t = factor * pc->tc_m * keylen;
    for (uint32_t i = 0; i < size; i++) {
        const uint32_t step = (i + 1) * t;
        ctx->table[i] = static_cast<uint8_t>(key[i % keylen] + step / pc->tc_d);
    }
    ctx->size = size;
    return 0;
}

// Per byte: one key-table load, one S-table load and a rotation done as a single shift of
// the byte doubled into 16 bits. The locals keep the compiler from reloading through buf,
// which may alias anything.
extern "C" void zv_tcipher_encrypt(const zv_tcipher_t *ctx, uint32_t seed, uint8_t *buf, size_t len) {
    const uint8_t *__restrict sbox = zv_proto()->tc_sbox;
    const uint8_t *__restrict table = ctx->table;
    const uint8_t s8 = static_cast<uint8_t>(seed);
    const uint8_t n8 = static_cast<uint8_t>(len);  // only n mod 256 enters x
    const size_t mask = ctx->size - 1u;
    for (size_t i = 0; i < len; i++) {
        const uint8_t x = static_cast<uint8_t>(s8 + n8 * table[i & mask]);
        const unsigned r = static_cast<uint8_t>(x + sbox[x]) & 7u;
        const unsigned doubled = buf[i] * 0x101u;  // ror8(v, r) = low byte of (v:v) >> r
        buf[i] = static_cast<uint8_t>(x + (doubled >> r));
    }
}

extern "C" void zv_tcipher_decrypt(const zv_tcipher_t *ctx, uint32_t seed, uint8_t *buf, size_t len) {
    const uint8_t *__restrict sbox = zv_proto()->tc_sbox;
    const uint8_t *__restrict table = ctx->table;
    const uint8_t s8 = static_cast<uint8_t>(seed);
    const uint8_t n8 = static_cast<uint8_t>(len);
    const size_t mask = ctx->size - 1u;
    for (size_t i = 0; i < len; i++) {
        const uint8_t x = static_cast<uint8_t>(s8 + n8 * table[i & mask]);
        const unsigned r = static_cast<uint8_t>(x + sbox[x]) & 7u;
        const unsigned doubled =
            static_cast<uint8_t>(buf[i] - x) * 0x101u;  // rol8(v, r) = (v:v) << r, high byte
        buf[i] = static_cast<uint8_t>((doubled << r) >> 8);
    }
}

// ---- secure strings ------------------------------------------------------------------------
//
// Hex text in, hex text out: the first len/2 digit pairs are decoded, transformed with seed
// 16 under a context keyed with the caller's 16-byte key, and written back as lowercase hex.
// Digits are not validated (a non-hex character decodes as 0); the output buffer
// must hold len + 1 bytes.

namespace {

constexpr uint32_t k_sec_seed = 16;

int secure_transform(const char *in, char *out, const unsigned char *key, int len, bool encrypt) {
    if (out == nullptr) return 1;
    if (in == nullptr || key == nullptr || len < 2) {
        out[0] = '\0';
        return 1;
    }
    const size_t n = static_cast<size_t>(len) / 2;
    zv_tcipher_t ctx;
    zv_tcipher_init(&ctx, ZV_TCIPHER_TABLE_SIZE, key, 16, 16);
    // Texts are short; a long one gets a heap buffer. The input may be the output buffer.
    uint8_t small[512];
    uint8_t *bytes = n <= sizeof small ? small : static_cast<uint8_t *>(malloc(n));
    if (bytes == nullptr) {
        out[0] = '\0';
        return 1;
    }
    // A text shorter than it claims leaves the missing bytes 0.
    memset(bytes, 0, n);
    zv_hex_decode(in, n, bytes, 0);
    if (encrypt)
        zv_tcipher_encrypt(&ctx, k_sec_seed, bytes, n);
    else
        zv_tcipher_decrypt(&ctx, k_sec_seed, bytes, n);
    static const char k_digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = k_digits[bytes[i] >> 4];
        out[2 * i + 1] = k_digits[bytes[i] & 0x0f];
    }
    out[2 * n] = '\0';
    if (bytes != small) free(bytes);
    return 1;
}

}  // namespace

extern "C" ZVSD_API int zvsd_secstring(const char *in, char *out, const unsigned char *key, int len) {
    return secure_transform(in, out, key, len, true);
}

extern "C" ZVSD_API int zvsd_unsestring(const char *in, char *out, const unsigned char *key, int len) {
    return secure_transform(in, out, key, len, false);
}
