// The lab web service's update check and downloads: the version file, both download
// locations with every fault, and what a client's package check makes of each answer.
#include <cstring>

#include "lab_web_fixture.h"
#include "zv_pkg_verify.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <fstream>

namespace {

// The directory and version come from build definitions. The directory holds the package, the
// wrong-version package and the signing key pair.
const std::string kDir = ZV_LAB_UPDATE_DIR;
const std::string kVersion = ZV_LAB_UPDATE_VERSION;

std::string ReadAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Builds ini text that points the lab at the real package, the wrong-version package and the
// private signing key. It also sets the fault name and whether the fault hits both locations; for
// example, UpdateIni("badsig", true) yields "update_fault = badsig" and "update_fault_all = 1".
std::string UpdateIni(const std::string &fault, bool all) {
    return "update_version = " + kVersion + "\nupdate_package = " + kDir + "/zvsdwan-" + kVersion +
           ".deb\nupdate_wrong_package = " + kDir +
           "/zvsdwan-wrongversion.deb\nupdate_signing_key = " + kDir +
           "/update-key.pem\nupdate_fault = " + fault + "\nupdate_fault_all = " + (all ? "1" : "0") + "\n";
}

class LabUpdateTest : public ::testing::Test {
protected:
    LabWeb lab;
    std::string pub;

    void SetUp() override {
        std::string err;
        // The public key is loaded once per test and passed by Outcome to every signature check.
        ASSERT_TRUE(zvpkg::LoadPublicKey(kDir + "/update-key.pub.pem", &pub, &err)) << err;
    }

    httplib::Result Get(const std::string &path) {
        // Each request uses a new client. The lab's certificate is not checked, and the 5-second
        // timeouts make a silent server fail the test instead of hanging it.
        httplib::SSLClient c("127.0.0.1", lab.port);
        c.enable_server_certificate_verification(false);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        return c.Get(path);
    }

    Json::Value VersionFile() {
        // Fetches and parses the version file. On a missing or non-200 answer it records a failure
        // and returns a null value, which makes the field checks fail too.
        auto r = Get("/sdwan/wininfo.json");
        Json::Value v;
        if (!r || r->status != 200) {
            ADD_FAILURE() << "version file not served";
            return v;
        }
        std::istringstream in(r->body);
        Json::CharReaderBuilder b;
        std::string perr;
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &perr)) << perr;
        return v;
    }

    // Downloads one location's package and signature into a folder and checks them as
    // a client would; "404" when either is not there.
    std::string Outcome(const std::string &loc, std::uint64_t size, const std::string &dir) {
        // For location "a" this is /download/a/zvsdwan-<version>.deb, with the signature at the
        // same path plus ".sig".
        const std::string base = "/download/" + loc + "/zvsdwan-" + kVersion + ".deb";
        auto pkg = Get(base);
        auto sig = Get(base + ".sig");
        if (!pkg || !sig) return "no answer";
        // "404" only when both files are missing. Any other non-200 pair reports the package's
        // status.
        if (pkg->status == 404 && sig->status == 404) return "404";
        if (pkg->status != 200 || sig->status != 200) return "status " + std::to_string(pkg->status);
        const std::string p = dir + "/" + loc + ".deb";
        // The files are written to disk because VerifyPackage works on paths, as a client's check
        // does.
        std::ofstream(p, std::ios::binary) << pkg->body;
        std::ofstream(p + ".sig", std::ios::binary) << sig->body;
        std::string err;
        // The check compares the advertised size and version and the signature against pub.
        // VerdictText turns the verdict into the same strings as the table.
        return zvpkg::VerdictText(zvpkg::VerifyPackage(p, p + ".sig", size, kVersion, pub, &err));
    }
};

// Each row gives a fault, whether it applies everywhere, and the outcome expected at locations a
// and b. A fault without "all" hits only a, and b keeps serving the good package.
TEST_F(LabUpdateTest, FaultsPerLocation) {
    const std::string ok = zvpkg::VerdictText(zvpkg::Verdict::kOk);
    struct {
        const char *fault;
        bool all;
        std::string a, b;
    } cases[] = {
        {"none", false, ok, ok},
        {"first404", false, "404", ok},
        {"html", false, zvpkg::VerdictText(zvpkg::Verdict::kNotPackage), ok},
        {"truncated", false, zvpkg::VerdictText(zvpkg::Verdict::kWrongSize), ok},
        {"badsig", false, zvpkg::VerdictText(zvpkg::Verdict::kBadSignature), ok},
        {"wrongversion", false, zvpkg::VerdictText(zvpkg::Verdict::kWrongVersion), ok},
        {"first404", true, "404", "404"},
        {"badsig", true, zvpkg::VerdictText(zvpkg::Verdict::kBadSignature),
         zvpkg::VerdictText(zvpkg::Verdict::kBadSignature)},
    };
    // The version file must advertise the real package's byte count.
    const std::uint64_t size = ReadAll(kDir + "/zvsdwan-" + kVersion + ".deb").size();
    ASSERT_GT(size, 0u);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.all ? " everywhere" : ""));
        // The lab is started anew for each row and stopped at the end, so one fault does not carry
        // into the next row.
        ASSERT_TRUE(lab.Start(UpdateIni(c.fault, c.all))) << lab.Log();
        Json::Value v = VersionFile();
        EXPECT_EQ(v["version"].asString(), kVersion);
        EXPECT_EQ(v["size"].asUInt64(), size);
        ASSERT_EQ(v["urls"].size(), 2u);
        // The URLs must list location a, then b.
        const std::string host = "https://127.0.0.1:" + std::to_string(lab.port);
        EXPECT_EQ(v["urls"][0].asString(), host + "/download/a/");
        EXPECT_EQ(v["urls"][1].asString(), host + "/download/b/");
        EXPECT_EQ(Outcome("a", size, lab.dir), c.a);
        EXPECT_EQ(Outcome("b", size, lab.dir), c.b);
        lab.Stop();
    }
}

// Only the configured version's package and signature exist; anything else is 404.
TEST_F(LabUpdateTest, UnknownDownloadsAre404) {
    // The paths cover another version, an unknown location, no location, a wrong extension, a
    // doubled ".sig", a ".." segment and the key file's name.
    ASSERT_TRUE(lab.Start(UpdateIni("none", false))) << lab.Log();
    for (const std::string &path : std::vector<std::string>{
             "/download/a/zvsdwan-6.9.9.deb",
             "/download/b/zvsdwan-6.9.9.deb.sig",
             "/download/c/zvsdwan-" + kVersion + ".deb",
             "/download/zvsdwan-" + kVersion + ".deb",
             "/download/a/zvsdwan-" + kVersion + ".exe",
             "/download/a/zvsdwan-" + kVersion + ".deb.sig.sig",
             "/download/a/../a/zvsdwan-" + kVersion + ".deb",
             "/download/a/update-key.pem",
         }) {
        SCOPED_TRACE(path);
        auto r = Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        // Even a 404 body must not contain private key text.
        EXPECT_EQ(r->body.find("PRIVATE KEY"), std::string::npos);
    }
}

// Without a package: the version file as before (from the data file, or the ini's
// overrides) with both locations, and no downloads.
TEST_F(LabUpdateTest, WithoutPackage) {
    // With no package configured, the version and force flag come from the data file or from the
    // ini overrides.
    struct {
        const char *name;
        std::string ini;
        std::string version;
        int force;
    } cases[] = {
        {"data file", "", "6.0.0", 0},
        {"ini overrides", "update_version = 7.1.2\nupdate_force = 1\n", "7.1.2", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lab.Start(c.ini)) << lab.Log();
        Json::Value v = VersionFile();
        EXPECT_EQ(v["version"].asString(), c.version);
        EXPECT_EQ(v["force"].asInt(), c.force);
        // "size" appears only when a package is configured.
        EXPECT_FALSE(v.isMember("size"));
        EXPECT_EQ(v["urls"].size(), 2u);
        auto r = Get("/download/a/zvsdwan-" + c.version + ".deb");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        lab.Stop();
    }
}

// Update settings that cannot work stop the lab at start-up.
TEST_F(LabUpdateTest, BadSettingsRefused) {
    // Every ini below must make Start fail. Stop is called after each attempt before the next one
    // starts.
    const std::string pkg = "update_package = " + kDir + "/zvsdwan-" + kVersion + ".deb\n";
    const std::string key = "update_signing_key = " + kDir + "/update-key.pem\n";
    for (const std::string &ini : std::vector<std::string>{
             pkg,                                                             // no key
             pkg + "update_signing_key = " + kDir + "/update-key.pub.pem\n",  // public key
             pkg + key + "update_fault = sometimes\n",                        // unknown fault
             pkg + key + "update_fault = wrongversion\n",                     // no wrong package
             "update_fault = badsig\n",                                       // fault, no package
             "update_version = 6.x\n",                                        // bad version
             "update_package = " + kDir + "/absent.deb\n" + key,              // missing package
         }) {
        SCOPED_TRACE(ini);
        EXPECT_FALSE(lab.Start(ini));
        lab.Stop();
    }
}

}  // namespace
