// Package checks against the lab's build-time packages, signed here with the lab's key.
#include "zv_pkg_verify.h"
#include "zv_proc_fixture.h"
#include "zv_update_sign.h"

namespace {

const std::string kDir = ZV_LAB_UPDATE_DIR;
const std::string kGood = kDir + "/zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb";
const std::string kWrong = kDir + "/zvsdwan-wrongversion.deb";
const std::string kLabKey = kDir + "/update-key.pem";
const std::string kLabPub = kDir + "/update-key.pub.pem";

class PkgVerifyTest : public ::testing::Test {
protected:
    zvt::temp_dir dir;
    std::string good, pub;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        good = zvt::read_file(kGood);
        ASSERT_GT(good.size(), 100u) << kGood;
        std::string err;
        ASSERT_TRUE(zvpkg::LoadPublicKey(kLabPub, &pub, &err)) << err;
    }

    // Writes a package and its signature into the test folder; returns the package path.
    std::string put(const std::string &name, const std::string &data, const std::string *sig) {
        // The signature goes next to the package as "<package>.sig", and only when one is given,
        // so a nullptr sig leaves that name absent for the missing-signature case.
        std::string p = dir.path + "/" + name;
        EXPECT_TRUE(zvt::write_file(p, data));
        if (sig) {
            EXPECT_TRUE(zvt::write_file(p + ".sig", *sig));
        }
        return p;
    }
};

TEST_F(PkgVerifyTest, Verdicts) {
    const std::string good_sig = zvt::sign_with_file(kLabKey, good);
    // An Ed25519 signature is always 64 bytes, and sign_with returns an empty string on any
    // failure, so this also catches a lab key that could not be read.
    ASSERT_EQ(good_sig.size(), 64u);
    const std::string wrong = zvt::read_file(kWrong);
    const std::string html = "<!DOCTYPE html><html><body>Not found</body></html>\n";
    const std::string half = good.substr(0, good.size() / 2);
    std::string flipped = good_sig;
    // Flipping one bit (0x04) of byte 10 keeps the length at 64, so only the cryptographic check
    // can reject it.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x04);
    std::string other_pem;
    EVP_PKEY *other = zvt::new_key("ED25519", &other_pem);
    ASSERT_NE(other, nullptr);
    const std::string other_sig = zvt::sign_with(other, good);
    EVP_PKEY_free(other);
    const std::string html_sig = zvt::sign_with_file(kLabKey, html);
    const std::string half_sig = zvt::sign_with_file(kLabKey, half);
    const std::string wrong_sig = zvt::sign_with_file(kLabKey, wrong);
    // The short and long signatures are one byte either side of 64, so the length must be exactly
    // right.
    const std::string short_sig = good_sig.substr(0, 63);
    const std::string long_sig = good_sig + "x";
    const std::uint64_t size = good.size();

    using zvpkg::Verdict;
    // An expected_size of 0 or an empty expected_version skips that check. The table also fixes
    // the order of checks: a signed HTML page is reported as kNotPackage, and a truncated file
    // with a known size is kWrongSize even when it is validly re-signed. The signature is only
    // reached after both.
    struct {
        const char *name;
        const std::string &data;
        const std::string *sig;  // nullptr: no signature file
        std::uint64_t expected_size;
        std::string expected_version;
        Verdict want;
    } cases[] = {
        {"good, all checks", good, &good_sig, size, ZV_LAB_UPDATE_VERSION, Verdict::kOk},
        {"good, signature only", good, &good_sig, 0, "", Verdict::kOk},
        {"html page, even signed", html, &html_sig, 0, "", Verdict::kNotPackage},
        {"truncated, size known", half, &good_sig, size, "", Verdict::kWrongSize},
        {"truncated, size unknown", half, &good_sig, 0, "", Verdict::kBadSignature},
        {"truncated and re-signed, size known", half, &half_sig, size, "", Verdict::kWrongSize},
        {"flipped signature bit", good, &flipped, size, ZV_LAB_UPDATE_VERSION, Verdict::kBadSignature},
        {"63-byte signature", good, &short_sig, size, "", Verdict::kBadSignature},
        {"65-byte signature", good, &long_sig, size, "", Verdict::kBadSignature},
        {"other key", good, &other_sig, size, "", Verdict::kBadSignature},
        {"wrong version", wrong, &wrong_sig, 0, ZV_LAB_UPDATE_VERSION, Verdict::kWrongVersion},
        {"wrong version not asked", wrong, &wrong_sig, 0, "", Verdict::kOk},
        {"missing signature", good, nullptr, size, "", Verdict::kMissing},
    };
    // Each case gets its own file name, so a ".sig" left by an earlier case can never be found
    // beside the "missing signature" package.
    int serial = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = put("p" + std::to_string(serial++) + ".deb", c.data, c.sig);
        std::string err;
        Verdict v = zvpkg::VerifyPackage(p, p + ".sig", c.expected_size, c.expected_version, pub, &err);
        EXPECT_EQ(v, c.want) << zvpkg::VerdictText(v) << ": " << err;
        // Every refusal must come with a reason in err, because the updater writes that reason
        // into its log.
        if (c.want != Verdict::kOk) {
            EXPECT_FALSE(err.empty());
        }
    }
    // With neither the package nor its signature on disk, the verdict is still kMissing rather
    // than an error of another kind.
    std::string err;
    EXPECT_EQ(zvpkg::VerifyPackage(dir.path + "/none.deb", dir.path + "/none.deb.sig", 0, "", pub, &err),
              Verdict::kMissing);
}

// The descriptor given is what is verified, not whatever the path names by then.
TEST_F(PkgVerifyTest, SignatureReadThroughDescriptor) {
    const std::string sig = zvt::sign_with_file(kLabKey, good);
    // The package is written without a ".sig" file; the signature is passed in memory instead.
    std::string p = put("fd.deb", good, nullptr);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // After the rename, the open descriptor still refers to the signed bytes, now named ".old".
    // Meanwhile a different ar archive takes over the original path. Verification must follow the
    // descriptor to pass.
    ASSERT_EQ(rename(p.c_str(), (p + ".old").c_str()), 0);
    ASSERT_TRUE(zvt::write_file(p, "!<arch>\nsomething else entirely"));
    std::string err;
    EXPECT_TRUE(zvpkg::VerifySignature(p, fd, sig, pub, &err)) << err;
    EXPECT_FALSE(zvpkg::VerifySignature(p, -1, sig, pub, &err));
    close(fd);
}

TEST_F(PkgVerifyTest, PackageVersionAndMagic) {
    std::string err;
    EXPECT_EQ(zvpkg::PackageVersion(kGood, &err), ZV_LAB_UPDATE_VERSION) << err;
    EXPECT_EQ(zvpkg::PackageVersion(kWrong, &err), ZV_LAB_UPDATE_WRONG_VERSION) << err;
    // "<html></html>" has no package header, so PackageVersion returns an empty string and
    // explains why in err.
    std::string html = put("page.deb", "<html></html>", nullptr);
    EXPECT_EQ(zvpkg::PackageVersion(html, &err), "");
    EXPECT_FALSE(err.empty());
    // A name starting with '-' is still taken as a file, not as an option.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Changing into the temporary folder lets the relative name "--version" name the file written
    // next. The old directory is restored afterwards.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    put("--version", good, nullptr);
    EXPECT_EQ(zvpkg::PackageVersion("--version", &err), ZV_LAB_UPDATE_VERSION) << err;
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_TRUE(zvpkg::LooksLikePackage(kGood));
    EXPECT_FALSE(zvpkg::LooksLikePackage(html));
    // The file starts with the ar magic, but its first member is not the expected one, so the
    // magic alone is not enough.
    EXPECT_FALSE(zvpkg::LooksLikePackage(put("ar.deb", "!<arch>\nother.txt       0   ", nullptr)));
    // The first 20 bytes of a real package are too few to pass.
    EXPECT_FALSE(zvpkg::LooksLikePackage(put("short.deb", good.substr(0, 20), nullptr)));
    EXPECT_FALSE(zvpkg::LooksLikePackage(dir.path + "/absent.deb"));
}

TEST_F(PkgVerifyTest, LoadPublicKey) {
    std::string ec_pem, ed_pem;
    EVP_PKEY *ec = zvt::new_key("EC", &ec_pem);
    EVP_PKEY *ed = zvt::new_key("ED25519", &ed_pem);
    ASSERT_NE(ec, nullptr);
    ASSERT_NE(ed, nullptr);
    // The raw public key is taken before the key is freed; it is what a successful load must
    // yield.
    const std::string ed_raw = zvt::raw_public(ed);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(ed);
    struct {
        const char *name;
        std::string text;  // file contents; "-" for no file at all
        bool ok;
        std::string raw;
    } cases[] = {
        {"Ed25519 PEM", ed_pem, true, ed_raw},
        {"EC PEM", ec_pem, false, ""},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n", false, ""},
        {"binary noise", std::string(300, '\x7f'), false, ""},
        {"empty file", "", false, ""},
        {"no file", "-", false, ""},
    };
    int serial = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.path + "/k" + std::to_string(serial++) + ".pem";
        if (c.text != "-") {
            ASSERT_TRUE(zvt::write_file(p, c.text));
        }
        // raw starts as "untouched", so a successful load must really overwrite it with the 32 raw
        // bytes.
        std::string raw = "untouched", err;
        EXPECT_EQ(zvpkg::LoadPublicKey(p, &raw, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(raw, c.raw);
        } else {
            EXPECT_FALSE(err.empty());
        }
    }
    // Without a file: the compiled-in release key.
    std::string raw, err;
    // An empty path selects the compiled-in key. It differs from the lab key, so packages signed
    // in the lab do not verify against it.
    ASSERT_TRUE(zvpkg::LoadPublicKey("", &raw, &err)) << err;
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_NE(raw, pub);
}

}  // namespace
