// Sealing of secrets kept in the settings file (the sign-in token).
//
// The key is derived (HKDF-SHA256) from a 32-byte machine secret in a file readable by its owner only
// (mode 0600) beside the settings file; the value is sealed with AES-256-GCM and stored as
// "enc1:" + base64(nonce | ciphertext | tag). A value that cannot be opened (other machine, damaged
// file, lost secret) reads as empty: the user simply signs in again.
#pragma once

#include <QString>

class ZvSecretBox {
public:
    explicit ZvSecretBox(QString secret_file) : m_secret_file(std::move(secret_file)) {}

    QString Seal(const QString &plain) const;
    // Empty result with ok=false when the value is sealed but cannot be opened.
    QString Open(const QString &stored, bool *ok = nullptr) const;
    static bool IsSealed(const QString &stored) { return stored.startsWith(QLatin1String("enc1:")); }
    QString SecretFile() const { return m_secret_file; }

private:
    bool Key(unsigned char key[32], bool create) const;
    QString m_secret_file;
};
