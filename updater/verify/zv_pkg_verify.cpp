// Update package checks: ar magic, size, detached Ed25519 signature over the whole file
// and the package's own version as the system's package tool reports it.
#include "zv_pkg_verify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace zvpkg {

const char kReleasePublicKeyHex[] = "a059ca449c8537903988813925b960578dd605358d56aab533b050844fe7d8fb";

namespace {

constexpr std::size_t kRawKeyBytes = 32;
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;
constexpr int kToolTimeoutMs = 30000;
constexpr std::size_t kMaxToolOutput = 4096;

// Deleters for the unique_ptr holders below, so each early return in LoadPublicKey and
// VerifySignature still frees the OpenSSL objects it made.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};

// Closes a descriptor this module opened itself.
struct FdGuard {
    // Holds -1 until a caller stores an open descriptor; the destructor closes only non-negative
    // values, so a failed open needs no special path.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// Always returns false, so callers can write "return set_err(...)" in one step; a null err is
// allowed and the text is then dropped.
bool set_err(std::string *err, const std::string &text) {
    if (err) *err = text;
    return false;
}

std::string errno_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Accepts both cases of hex letters; -1 marks any other character and makes decode_hex fail.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair of digits becomes one byte, high digit first: "7f" gives 7*16+15 = 127. An odd length
// or a bad digit returns false with a partial result in out.
bool decode_hex(const char *hex, std::string *out) {
    out->clear();
    std::size_t n = std::strlen(hex);
    if (n % 2) return false;
    for (std::size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Reads exactly `len` bytes at `off` (fewer only at the end of the file).
ssize_t pread_all(int fd, void *buf, std::size_t len, off_t off) {
    // Loops because pread may return fewer bytes than asked; EINTR retries, a zero read means end
    // of file and ends the loop with the shorter count.
    std::size_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + got, len - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads a small file whole; false when it is missing, unreadable or above `cap` bytes.
bool read_small_file(const std::string &path, std::size_t cap, std::string *out, std::string *err) {
    // The guard closes the descriptor on every return path below.
    FdGuard f;
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return set_err(err, errno_text(path.c_str()));
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return set_err(err, path + ": not a regular file");
    // One byte more than cap is requested so a file above the limit is recognised: with cap 64 the
    // buffer has 65 bytes, and a 65-byte or longer file fills it and is refused.
    std::string data(cap + 1, '\0');
    ssize_t n = pread_all(f.fd, data.data(), data.size(), 0);
    if (n < 0) return set_err(err, errno_text(path.c_str()));
    if (static_cast<std::size_t>(n) > cap) return set_err(err, path + ": too large");
    data.resize(static_cast<std::size_t>(n));
    *out = std::move(data);
    return true;
}

bool looks_like_package_fd(int fd) {
    // "!<arch>\n", then the first member's 60-byte header: its name field holds
    // "debian-binary" (GNU ar may end it with '/'), padded with spaces, and the header
    // ends with "`\n".
    unsigned char head[72];
    // 72 bytes are asked for, but 68 suffice: 8 bytes of magic plus the 60-byte member header,
    // whose last two bytes sit at offsets 66 and 67.
    ssize_t n = pread_all(fd, head, sizeof head, 0);
    if (n < 68) return false;
    if (std::memcmp(head, "!<arch>\n", 8) != 0) return false;
    const char *name = reinterpret_cast<const char *>(head + 8);
    static const char kMember[] = "debian-binary";
    constexpr std::size_t kLen = sizeof kMember - 1;
    if (std::memcmp(name, kMember, kLen) != 0) return false;
    // The 16-byte name field runs from offset 8; "debian-binary" fills 13 of it, so positions 13
    // to 15 must be spaces, except that position 13 may instead hold '/'.
    for (std::size_t i = kLen; i < 16; ++i) {
        if (name[i] == ' ' || (i == kLen && name[i] == '/')) continue;
        return false;
    }
    return head[66] == '`' && head[67] == '\n';
}

}  // namespace

bool LoadPublicKey(const std::string &key_file, std::string *raw, std::string *err) {
    if (key_file.empty()) {
        // An empty key file name selects the compiled-in key; it must decode to exactly the 32
        // bytes of a raw Ed25519 public key.
        if (!decode_hex(kReleasePublicKeyHex, raw) || raw->size() != kRawKeyBytes)
            return set_err(err, "compiled-in release key is malformed");
        return true;
    }
    std::string pem;
    if (!read_small_file(key_file, kMaxKeyFileBytes, &pem, err)) return false;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return set_err(err, "out of memory");
    // Expects a PEM public key block; a key of any other type is refused just after, so only
    // Ed25519 keys reach the raw export.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return set_err(err, key_file + ": no PEM public key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return set_err(err, key_file + ": not an Ed25519 key");
    unsigned char buf[kRawKeyBytes];
    std::size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(key.get(), buf, &len) != 1 || len != kRawKeyBytes)
        return set_err(err, key_file + ": cannot read the raw key");
    raw->assign(reinterpret_cast<const char *>(buf), len);
    return true;
}

bool LooksLikePackage(const std::string &path) {
    FdGuard f;
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return f.fd >= 0 && looks_like_package_fd(f.fd);
}

bool VerifySignature(const std::string &path, int fd, const std::string &signature,
                     const std::string &pubkey_raw, std::string *err) {
    // An Ed25519 signature is always 64 bytes, so any other length fails before the file is read.
    if (signature.size() != kSignatureBytes)
        return set_err(err, "signature has " + std::to_string(signature.size()) + " bytes, not 64");
    if (pubkey_raw.size() != kRawKeyBytes) return set_err(err, "public key has the wrong length");
    FdGuard own;
    // A caller may pass an already open descriptor, as VerifyPackage does, so the same open file
    // is checked and verified; with fd below zero the path is opened here and closed by the guard.
    if (fd < 0) {
        own.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (own.fd < 0) return set_err(err, errno_text(path.c_str()));
        fd = own.fd;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return set_err(err, errno_text(path.c_str()));
    if (!S_ISREG(st.st_mode)) return set_err(err, path + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return set_err(err, path + ": too large");

    // Ed25519 signs the message in one piece, so the whole file is read; one byte more
    // than the size seen shows a file that grew meanwhile.
    std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size) + 1);
    ssize_t n = pread_all(fd, data.data(), data.size(), 0);
    if (n < 0) return set_err(err, errno_text(path.c_str()));
    // Both a file that grew (the extra byte was read) and one that shrank (fewer bytes than
    // st_size) end here.
    if (static_cast<std::size_t>(n) != static_cast<std::size_t>(st.st_size))
        return set_err(err, path + ": changed while being read");
    data.resize(static_cast<std::size_t>(n));

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(pubkey_raw.data()),
        pubkey_raw.size()));
    if (!key) return set_err(err, "public key not usable");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
    // to EVP_DigestVerify in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return set_err(err, "cannot set up verification");
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                              signature.size(), data.data(), data.size());
    if (ok != 1) return set_err(err, "signature does not match");
    return true;
}

std::string PackageVersion(const std::string &path, std::string *err) {
    // Everything the child needs is prepared before fork: the parent may have threads.
    std::string arg = path;
    if (arg.empty()) {
        set_err(err, "no package path");
        return "";
    }
    if (arg[0] != '/') arg = "./" + arg;  // never taken for an option
    // When neither path is executable, execve fails, the child exits 127 and the caller sees
    // "dpkg-deb cannot read the package".
    const char *tool = access("/usr/bin/dpkg-deb", X_OK) == 0 ? "/usr/bin/dpkg-deb" : "/bin/dpkg-deb";
    const char *argv[] = {tool, "--field", arg.c_str(), "Version", nullptr};
    // A fixed environment: nothing of the caller's reaches the tool, and LC_ALL=C keeps its
    // messages in one language.
    const char *envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        set_err(err, errno_text("pipe"));
        return "";
    }
    pid_t pid = fork();
    if (pid < 0) {
        set_err(err, errno_text("fork"));
        close(out[0]);
        close(out[1]);
        return "";
    }
    if (pid == 0) {
        // The tool's standard input and errors go to /dev/null; only its standard output reaches
        // the pipe, so text holds just the field value.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 2);
        }
        dup2(out[1], 1);
        close_range(3, ~0U, 0);  // nothing else of the caller's reaches the tool
        execve(tool, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
        _exit(127);
    }
    close(out[1]);

    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Milliseconds since t0; a negative nanosecond difference is made up by the seconds: from 1.9
    // s to 2.1 s gives 1*1000 - 800 = 200.
    auto elapsed_ms = [&] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
    };
    std::string text;
    bool timed_out = false, too_long = false;
    for (;;) {
        // Each poll waits only for what is left of the 30-second budget, so repeated reads cannot
        // stretch the total.
        long left = kToolTimeoutMs - elapsed_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = r == 0;
            break;
        }
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the tool closed its output; a read error also ends the loop, and the exit
        // status then decides.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxToolOutput) {
            too_long = true;
            break;
        }
    }
    close(out[0]);
    // The tool is killed only when it is still expected to run on, so the waitpid below cannot
    // block for good; the child is always reaped.
    if (timed_out || too_long) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        set_err(err, "dpkg-deb did not finish in time");
        return "";
    }
    if (too_long) {
        set_err(err, "dpkg-deb gave an overlong answer");
        return "";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        set_err(err, "dpkg-deb cannot read the package");
        return "";
    }
    // dpkg-deb ends its answer with a line break; trailing spaces and CR are trimmed too, so
    // "1.2-3\n" becomes "1.2-3". An inner line break left after that means more than one value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty() || text.find('\n') != std::string::npos) {
        set_err(err, "package has no single Version field");
        return "";
    }
    return text;
}

const char *VerdictText(Verdict v) {
    switch (v) {
        case Verdict::kOk:
            return "ok";
        case Verdict::kMissing:
            return "package or signature missing";
        case Verdict::kNotPackage:
            return "not a package";
        case Verdict::kWrongSize:
            return "wrong size";
        case Verdict::kBadSignature:
            return "bad signature";
        case Verdict::kWrongVersion:
            return "wrong version";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

Verdict VerifyPackage(const std::string &path, const std::string &sig_path, std::uint64_t expected_size,
                      const std::string &expected_version, const std::string &pubkey_raw, std::string *err) {
    FdGuard f;
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        set_err(err, errno_text(path.c_str()));
        return Verdict::kMissing;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_err(err, path + ": not a regular file");
        return Verdict::kMissing;
    }
    // Order of checks: the package is opened, the signature is found and read, then magic, size,
    // signature and, last and only when asked, the version; the first failure decides the verdict.
    std::string sig;
    // One byte above the signature size is enough to tell a wrong length.
    if (access(sig_path.c_str(), F_OK) != 0) {
        set_err(err, errno_text(sig_path.c_str()));
        return Verdict::kMissing;
    }
    // A signature file above 64 bytes fails here as too large; a shorter one is read and then
    // refused by VerifySignature's length check.
    if (!read_small_file(sig_path, kSignatureBytes, &sig, err)) return Verdict::kBadSignature;
    if (!looks_like_package_fd(f.fd)) {
        set_err(err, path + ": not a Debian package");
        return Verdict::kNotPackage;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An expected_size of 0 skips the exact-size comparison, leaving only the kMaxPackageBytes
    // ceiling.
    if ((expected_size > 0 && size != expected_size) || size > kMaxPackageBytes) {
        set_err(err, path + ": " + std::to_string(size) + " bytes, expected " +
                         (expected_size > 0 ? std::to_string(expected_size)
                                            : "at most " + std::to_string(kMaxPackageBytes)));
        return Verdict::kWrongSize;
    }
    if (!VerifySignature(path, f.fd, sig, pubkey_raw, err)) return Verdict::kBadSignature;
    // An empty expected_version skips running dpkg-deb altogether.
    if (!expected_version.empty()) {
        std::string version = PackageVersion(path, err);
        if (version.empty()) return Verdict::kWrongVersion;
        if (version != expected_version) {
            set_err(err, "package version " + version + ", expected " + expected_version);
            return Verdict::kWrongVersion;
        }
    }
    return Verdict::kOk;
}

}  // namespace zvpkg
