// Payload ciphers of the data messages: what a data message carries after its 32-byte header
// is enciphered with the cipher named in the header.
//   0 none   1 table cipher   2 ChaCha20 (64-bit nonce, 64-bit block counter, 20 rounds)
//   3 RC4    4 SM4-CBC (whole 16-byte blocks; the sender rounds the payload up)
// Keys, nonce and initial vector are the protocol's shared values (zv_proto()). Everything
// works in place on the caller's buffer; the per-message work allocates nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "share/zv_tcipher.h"

#ifdef __cplusplus
extern "C" {
#endif

enum zv_payload_cipher {
    ZV_CIPHER_NONE = 0,
    ZV_CIPHER_TABLE = 1,
    ZV_CIPHER_CHACHA20 = 2,
    ZV_CIPHER_RC4 = 3,
    ZV_CIPHER_SM4 = 4,
};

#define ZV_SM4_BLOCK 16

// Keyed state of the three standard ciphers. A record is used by one thread at a time.
typedef struct zv_cipher_keys_s {
    uint8_t chacha_key[32];
    uint8_t chacha_nonce[8];
    uint8_t rc4_state[256];  // the RC4 permutation right after the key schedule
    uint8_t sm4_iv[16];
    void *sm4_enc;  // OpenSSL cipher contexts, keyed once
    void *sm4_dec;
    void *chacha;
} zv_cipher_keys_t;

// Keys k (creating its cipher contexts on first use). Returns 0, or -1 when the crypto
// library lacks a cipher or refuses the key (the failing cipher then leaves data unchanged
// and reports -1 per call).
int zv_cipher_keys_init(zv_cipher_keys_t *k, const uint8_t chacha_key[32], const uint8_t chacha_nonce[8],
                        const uint8_t *rc4_key, size_t rc4_keylen, const uint8_t sm4_key[16],
                        const uint8_t sm4_iv[16]);
void zv_cipher_keys_free(zv_cipher_keys_t *k);

// The calling thread's keys taken from zv_proto(), keyed on first use. zv_cipher_setup
// re-keys them from the constants in force (and makes every other thread re-key on its next
// use); it returns -1 when the crypto library lacks ChaCha20 or SM4.
zv_cipher_keys_t *zv_cipher_default(void);
int zv_cipher_setup(void);

// Primitives, usable with any keys.
// XORs the ChaCha20 keystream that starts at 64-byte block `counter` over buf.
int zv_chacha20_xor(zv_cipher_keys_t *k, uint64_t counter, uint8_t *buf, size_t len);
// XORs the RC4 output of the keyed state (restarted for every call) over buf.
void zv_rc4_xor(const zv_cipher_keys_t *k, uint8_t *buf, size_t len);
// SM4-CBC from the keyed initial vector over whole blocks; len must be a multiple of 16.
int zv_sm4_cbc(zv_cipher_keys_t *k, int encrypt, uint8_t *buf, size_t len);

// Enciphers / deciphers a payload in place with cipher `kind`. The table cipher uses tc and
// seed; ChaCha20 starts its block counter at seed. With SM4, len must be a multiple of 16.
// An unknown kind leaves the payload in clear. Returns 0, or -1 when the cipher failed.
int zv_payload_encrypt(int kind, const zv_tcipher_t *tc, uint16_t seed, uint8_t *buf, size_t len);
int zv_payload_decrypt(int kind, const zv_tcipher_t *tc, uint16_t seed, uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif
