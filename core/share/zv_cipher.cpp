// Payload ciphers (see zv_cipher.h). ChaCha20 and SM4 come from OpenSSL's libcrypto: their
// contexts are created and keyed once, and each message only resets the counter or initial
// vector. RC4 is small enough to carry here (OpenSSL 3 keeps it in the legacy provider):
// the key schedule runs once at keying and every message starts from a copy of its result,
// which is the same keystream as re-running the schedule per message.
#include "share/zv_cipher.h"

#include <limits.h>

#include <atomic>
#include <openssl/evp.h>
#include <string.h>

#include "share/zv_proto_consts.h"

namespace {

// Per-thread keyed contexts: the core runs on one thread, but the lab servers seal and open
// messages on several, and an OpenSSL context carries per-message state (counter, IV).
// zv_cipher_setup bumps the generation; each thread re-keys its own set when it sees a new one.
std::atomic<unsigned> g_generation{1};

struct thread_keys {
    zv_cipher_keys_t keys{};
    unsigned generation = 0;
    ~thread_keys() { zv_cipher_keys_free(&keys); }
};
thread_local thread_keys t_keys;

EVP_CIPHER_CTX *ctx_of(void *p) {
    return static_cast<EVP_CIPHER_CTX *>(p);
}

// Creates (if needed) and keys one OpenSSL context; returns false on failure.
bool key_evp(void **slot, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, int enc,
             bool padding) {
    if (cipher == nullptr) return false;
    if (*slot == nullptr) *slot = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *c = ctx_of(*slot);
    if (c == nullptr) return false;
    if (EVP_CipherInit_ex(c, cipher, nullptr, key, iv, enc) != 1) {
        EVP_CIPHER_CTX_reset(c);
        return false;
    }
    if (!padding) EVP_CIPHER_CTX_set_padding(c, 0);
    return true;
}

bool evp_ready(void *p) {
    return p != nullptr && EVP_CIPHER_CTX_get0_cipher(ctx_of(p)) != nullptr;
}

}  // namespace

extern "C" int zv_cipher_keys_init(zv_cipher_keys_t *k, const uint8_t chacha_key[32],
                                   const uint8_t chacha_nonce[8], const uint8_t *rc4_key, size_t rc4_keylen,
                                   const uint8_t sm4_key[16], const uint8_t sm4_iv[16]) {
    int rc = 0;
    memcpy(k->chacha_key, chacha_key, sizeof k->chacha_key);
    memcpy(k->chacha_nonce, chacha_nonce, sizeof k->chacha_nonce);
    memcpy(k->sm4_iv, sm4_iv, sizeof k->sm4_iv);

    // RC4 key schedule from the identity permutation.
    for (int i = 0; i < 256; i++) k->rc4_state[i] = static_cast<uint8_t>(i);
    if (rc4_key != nullptr && rc4_keylen > 0) {
        uint8_t j = 0;
        for (int i = 0; i < 256; i++) {
            j = static_cast<uint8_t>(j + k->rc4_state[i] + rc4_key[static_cast<size_t>(i) % rc4_keylen]);
            uint8_t t = k->rc4_state[i];
            k->rc4_state[i] = k->rc4_state[j];
            k->rc4_state[j] = t;
        }
    } else {
        rc = -1;
    }

    // ChaCha20: the IV given to OpenSSL is the whole last row of the state (words 12..15):
    // here a 64-bit block counter followed by the 64-bit nonce. The counter is set per call.
    uint8_t iv[16] = {0};
    memcpy(iv + 8, chacha_nonce, 8);
    if (!key_evp(&k->chacha, EVP_chacha20(), chacha_key, iv, 1, true)) rc = -1;
    if (!key_evp(&k->sm4_enc, EVP_sm4_cbc(), sm4_key, sm4_iv, 1, false)) rc = -1;
    if (!key_evp(&k->sm4_dec, EVP_sm4_cbc(), sm4_key, sm4_iv, 0, false)) rc = -1;
    return rc;
}

extern "C" void zv_cipher_keys_free(zv_cipher_keys_t *k) {
    EVP_CIPHER_CTX_free(ctx_of(k->chacha));
    EVP_CIPHER_CTX_free(ctx_of(k->sm4_enc));
    EVP_CIPHER_CTX_free(ctx_of(k->sm4_dec));
    k->chacha = k->sm4_enc = k->sm4_dec = nullptr;
}

namespace {

int key_thread_set(unsigned generation) {
    const zv_proto_consts_t *pc = zv_proto();
    t_keys.generation = generation;
    return zv_cipher_keys_init(&t_keys.keys, pc->chacha_key, pc->chacha_nonce, pc->rc4_key,
                               sizeof pc->rc4_key, pc->sm4_key, pc->sm4_iv);
}

}  // namespace

extern "C" int zv_cipher_setup(void) {
    return key_thread_set(g_generation.fetch_add(1, std::memory_order_acq_rel) + 1);
}

extern "C" zv_cipher_keys_t *zv_cipher_default(void) {
    const unsigned gen = g_generation.load(std::memory_order_acquire);
    if (t_keys.generation != gen) key_thread_set(gen);
    return &t_keys.keys;
}

extern "C" int zv_chacha20_xor(zv_cipher_keys_t *k, uint64_t counter, uint8_t *buf, size_t len) {
    if (len == 0) return 0;
    if (!evp_ready(k->chacha) || len > INT_MAX) return -1;
    uint8_t iv[16];
    for (int i = 0; i < 8; i++) iv[i] = static_cast<uint8_t>(counter >> (8 * i));  // little-endian words
    memcpy(iv + 8, k->chacha_nonce, 8);
    EVP_CIPHER_CTX *c = ctx_of(k->chacha);
    int outl = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        EVP_CipherUpdate(c, buf, &outl, buf, static_cast<int>(len)) != 1)
        return -1;
    return 0;
}

extern "C" void zv_rc4_xor(const zv_cipher_keys_t *k, uint8_t *buf, size_t len) {
    uint8_t s[256];
    memcpy(s, k->rc4_state, sizeof s);
    uint8_t i = 0, j = 0;
    for (size_t n = 0; n < len; n++) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = s[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        buf[n] ^= s[static_cast<uint8_t>(si + sj)];
    }
}

extern "C" int zv_sm4_cbc(zv_cipher_keys_t *k, int encrypt, uint8_t *buf, size_t len) {
    if (len % ZV_SM4_BLOCK != 0 || len > INT_MAX) return -1;
    if (len == 0) return 0;
    void *slot = encrypt ? k->sm4_enc : k->sm4_dec;
    if (!evp_ready(slot)) return -1;
    EVP_CIPHER_CTX *c = ctx_of(slot);
    // Re-arming with only the IV keeps the key schedule; CBC restarts from the fixed vector.
    int outl = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, k->sm4_iv, -1) != 1 ||
        EVP_CipherUpdate(c, buf, &outl, buf, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len)
        return -1;
    return 0;
}

namespace {

int payload(int kind, const zv_tcipher_t *tc, uint16_t seed, uint8_t *buf, size_t len, bool enc) {
    switch (kind) {
        case ZV_CIPHER_TABLE:
            if (enc)
                zv_tcipher_encrypt(tc, seed, buf, len);
            else
                zv_tcipher_decrypt(tc, seed, buf, len);
            return 0;
        case ZV_CIPHER_CHACHA20:
            return zv_chacha20_xor(zv_cipher_default(), seed, buf, len);
        case ZV_CIPHER_RC4:
            zv_rc4_xor(zv_cipher_default(), buf, len);
            return 0;
        case ZV_CIPHER_SM4:
            return zv_sm4_cbc(zv_cipher_default(), enc ? 1 : 0, buf, len);
        default:
            return 0;  // 0 and unknown values: the payload travels in clear
    }
}

}  // namespace

extern "C" int zv_payload_encrypt(int kind, const zv_tcipher_t *tc, uint16_t seed, uint8_t *buf, size_t len) {
    return payload(kind, tc, seed, buf, len, true);
}

extern "C" int zv_payload_decrypt(int kind, const zv_tcipher_t *tc, uint16_t seed, uint8_t *buf, size_t len) {
    return payload(kind, tc, seed, buf, len, false);
}
