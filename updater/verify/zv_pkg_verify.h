// Checks of a downloaded update package, shared by the desktop client (before it offers a package)
// and the updater (again, before it installs one). Nothing here runs or unpacks the package: the
// version is read by the system's package tool only after the signature verified.
//
// A package is a Debian binary package (an ar archive whose first member is "debian-binary"). Every
// download location serves it with a detached signature: the 64 raw bytes of an Ed25519 signature
// over the whole file, at the package's URL with ".sig" appended. The vendor's public key is compiled
// in; a setting (a PEM public key file) replaces it.
#pragma once

#include <cstdint>
#include <string>

namespace zvpkg {

// The vendor's release key: 32 bytes of an Ed25519 public key in hex.
extern const char kReleasePublicKeyHex[];

// Signature file size and the file names the client and the updater agree on inside "Update".
constexpr std::size_t kSignatureBytes = 64;
constexpr const char *kSetupFileName = "zvsetup.deb";
constexpr const char *kSignatureSuffix = ".sig";
// Largest package accepted (a bound for the download and for reading the file to verify it).
constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// The public key to verify with: from key_file (PEM "PUBLIC KEY" of an Ed25519 key) when it is not
// empty, else the compiled-in release key. Raw 32 bytes in *raw; false with *err on a bad file.
bool LoadPublicKey(const std::string &key_file, std::string *raw, std::string *err);

// Whether the file starts like a Debian binary package ("!<arch>\n" and a first member named
// "debian-binary"). Reads at most the first 72 bytes.
bool LooksLikePackage(const std::string &path);

// Verifies the detached signature (kSignatureBytes raw bytes) over the whole file with the raw
// public key. The file is read through the open descriptor fd when fd >= 0 (so that what was verified
// is what is used next), else opened from path. Files above kMaxPackageBytes are refused.
bool VerifySignature(const std::string &path, int fd, const std::string &signature, const std::string &pubkey_raw,
                     std::string *err);

// The package's Version field, read with `dpkg-deb --field <path> Version` (no shell); "" with *err
// when the tool fails. Only call it on a file whose signature verified.
std::string PackageVersion(const std::string &path, std::string *err);

// Outcome of the full check.
enum class Verdict {
    kOk = 0,
    kMissing,       // no such file, or no signature file
    kNotPackage,    // wrong magic (an HTML page, a truncated head, anything else)
    kWrongSize,     // size differs from the expected one
    kBadSignature,  // signature does not verify (or has the wrong length)
    kWrongVersion,  // the package's own version is not the expected one
};
const char *VerdictText(Verdict v);

// Everything in order: magic, size (when expected_size > 0), signature, then the version inside the
// package (when expected_version is not empty). The signature is read from sig_path.
Verdict VerifyPackage(const std::string &path, const std::string &sig_path, std::uint64_t expected_size,
                      const std::string &expected_version, const std::string &pubkey_raw, std::string *err);

}  // namespace zvpkg
