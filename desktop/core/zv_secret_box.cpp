/*
 * Seals and opens short strings with AES-256-GCM, under a key that HKDF-SHA256 derives from a
 * 32-byte secret file. Key reads that secret and creates it only when Seal asks, so Open fails on
 * a missing secret instead of inventing a new key. Seal writes nonce, ciphertext and tag into one
 * buffer, encodes it in base64 and adds the prefix. Open strips the prefix, splits the buffer
 * again and checks the tag, with the same fixed associated data on both sides. Derived keys and
 * the secret are wiped with OPENSSL_cleanse after use.
 */
#include "zv_secret_box.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {
constexpr int kSecretLen = 32;
constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;
const char kAad[] = "zarvo6/sdwan/token";

// Succeeds only when the first read returns all 32 bytes; a shorter file fails.
bool ReadSecret(const QString &path, unsigned char out[kSecretLen]) {
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, out, kSecretLen);
    ::close(fd);
    return n == kSecretLen;
}

bool CreateSecret(const QString &path, unsigned char out[kSecretLen]) {
    // The mkpath result is not checked; a missing folder shows up as a failed open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (RAND_bytes(out, kSecretLen) != 1) return false;
    // O_EXCL: two processes racing to create the secret must not overwrite each other's.
    int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // When the file already exists, the secret on disk replaces the random bytes, so both
    // processes derive the same key.
    if (fd < 0) return ReadSecret(path, out);
    bool ok = ::write(fd, out, kSecretLen) == kSecretLen;
    ::fchmod(fd, 0600);
    ::close(fd);
    return ok;
}

// One deleter with two overloads serves both unique_ptr types.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
}  // namespace

bool ZvSecretBox::Key(unsigned char key[32], bool create) const {
    unsigned char secret[kSecretLen];
    // A readable secret is used as is. If it cannot be read, Key fails when create is false
    // (Open), and otherwise tries CreateSecret (Seal).
    if (!ReadSecret(m_secret_file, secret) && (!create || !CreateSecret(m_secret_file, secret))) return false;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    size_t len = 32;
    static const unsigned char info[] = "zarvo6 sdwan settings key v1";
    // The chain stops at the first failing call, and the derived length must come back as 32.
    bool ok = kctx && EVP_PKEY_derive_init(kctx.get()) > 0 &&
              EVP_PKEY_CTX_set_hkdf_md(kctx.get(), EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(kctx.get(), secret, kSecretLen) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(kctx.get(), info, sizeof(info) - 1) > 0 &&
              EVP_PKEY_derive(kctx.get(), key, &len) > 0 && len == 32;
    OPENSSL_cleanse(secret, sizeof(secret));
    return ok;
}

QString ZvSecretBox::Seal(const QString &plain) const {
    if (plain.isEmpty()) return QString();
    unsigned char key[32];
    if (!Key(key, true)) return QString();
    QByteArray in = plain.toUtf8();
    // A 10-byte plaintext needs 12 + 10 + 16 = 38 bytes, which become 52 base64 characters after
    // "enc1:".
    QByteArray out(kNonceLen + in.size() + kTagLen, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // A fresh random nonce goes at the front of the output and serves as the 12-byte GCM IV.
    bool ok = ctx && RAND_bytes(o, kNonceLen) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, o) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kAad),
                                sizeof(kAad) - 1) == 1 &&
              EVP_EncryptUpdate(ctx.get(), o + kNonceLen, &len,
                                reinterpret_cast<const unsigned char *>(in.constData()),
                                static_cast<int>(in.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), o + kNonceLen + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + in.size()) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) return QString();
    return QStringLiteral("enc1:") + QString::fromLatin1(out.toBase64());
}

QString ZvSecretBox::Open(const QString &stored, bool *ok) const {
    if (ok) *ok = true;
    if (!IsSealed(stored)) return stored;  // a value written before sealing existed; sealed at the next save
    if (ok) *ok = false;
    // mid(5) drops the five-character "enc1:" prefix.
    QByteArray raw = QByteArray::fromBase64(stored.mid(5).toLatin1());
    // At least 28 bytes are needed for nonce and tag; an empty ciphertext is allowed.
    if (raw.size() < kNonceLen + kTagLen) return QString();
    unsigned char key[32];
    if (!Key(key, false)) return QString();
    int clen = static_cast<int>(raw.size()) - kNonceLen - kTagLen;
    auto *r = reinterpret_cast<unsigned char *>(raw.data());
    QByteArray plain(clen, '\0');
    auto *p = reinterpret_cast<unsigned char *>(plain.data());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0, len2 = 0;
    bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, r) == 1 &&
                EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kAad),
                                  sizeof(kAad) - 1) == 1 &&
                EVP_DecryptUpdate(ctx.get(), p, &len, r + kNonceLen, clen) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, r + kNonceLen + clen) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), p + len, &len2) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!good) return QString();
    if (ok) *ok = true;
    // len + len2 is the length of the plaintext actually produced.
    return QString::fromUtf8(plain.left(len + len2));
}
