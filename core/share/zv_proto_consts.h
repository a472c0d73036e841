// Values every peer of the protocol must share: the message hash and generator
// constants, the table-cipher schedule and substitution table, and the keys of the
// cipher contexts and payload ciphers. The compiled-in defaults live in
// zv_proto_consts.cpp; a deployment replaces them with a JSON document of the same
// shape named by the ZV_PROTOCOL_KEYS environment variable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The seven table-cipher contexts, in the order their keys are kept.
enum zv_tcipher_ctx_id {
    ZV_TC_SAAS_CONTROL = 0,
    ZV_TC_SAAS_DATA = 1,
    ZV_TC_DATA = 2,
    ZV_TC_CONTROL = 3,
    ZV_TC_PEER = 4,
    ZV_TC_CENTER = 5,
    ZV_TC_REPORT = 6,
    ZV_TC_COUNT = 7
};

typedef struct zv_proto_consts_s {
    // zv_hash32(x) = (((x + c) * c) / d) * n, all modulo 2^32; the generator uses the same three.
    uint32_t hash_c;
    uint32_t hash_d;
    uint32_t hash_n;
    // table cipher key schedule
    uint32_t tc_m;
    uint32_t tc_d;
    uint8_t tc_sbox[256];
    uint8_t tc_keys[ZV_TC_COUNT][16];
    // payload ciphers
    uint8_t chacha_key[32];
    uint8_t chacha_nonce[8];
    uint8_t rc4_key[256];
    uint8_t sm4_key[16];
    uint8_t sm4_iv[16];
    // web API request signing
    char sign_text[22];  // 21 characters and a terminator
    uint8_t nonce_perm[12];
} zv_proto_consts_t;

// The constants in force (the defaults until zv_proto_load succeeded with an override).
const zv_proto_consts_t *zv_proto(void);

// Loads the override named by ZV_PROTOCOL_KEYS, if set. Returns 0 when nothing is set or
// the document was applied, -1 with a message in err (size errlen) when it is malformed;
// on failure the constants in force are left unchanged.
int zv_proto_load_env(char *err, size_t errlen);

// Parses and applies a JSON override document from a file; same result convention.
int zv_proto_load_file(const char *path, char *err, size_t errlen);

// Puts the compiled-in defaults back in force (used by tests after an override).
void zv_proto_reset(void);

#ifdef __cplusplus
}
#endif
