// Test helpers for update packages: signing with a PEM private key, a second key pair
// for "wrong key" cases, and a public key of another algorithm.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

namespace zvt {

// Reads a PEM private key; nullptr when the file is not one.
inline EVP_PKEY *read_private_key(const std::string &pem_path) {
    FILE *f = std::fopen(pem_path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

// The 64-byte Ed25519 signature of `data` ("" on failure).
inline std::string sign_with(EVP_PKEY *key, const std::string &data) {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                             reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok && len == 64 ? sig : std::string();
}

inline std::string sign_with_file(const std::string &pem_path, const std::string &data) {
    EVP_PKEY *k = read_private_key(pem_path);
    if (!k) return "";
    std::string sig = sign_with(k, data);
    EVP_PKEY_free(k);
    return sig;
}

// A fresh key of `type` ("ED25519", "EC" on P-256); its public half as PEM in *pub_pem.
inline EVP_PKEY *new_key(const char *type, std::string *pub_pem) {
    EVP_PKEY *k = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!k) return nullptr;
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    pub_pem->assign(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return k;
}

// The raw 32 bytes of an Ed25519 public key.
inline std::string raw_public(EVP_PKEY *k) {
    unsigned char buf[32];
    std::size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(k, buf, &len) != 1) return "";
    return std::string(reinterpret_cast<char *>(buf), len);
}

}  // namespace zvt
