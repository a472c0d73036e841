// Runs the real updater on a private installation folder with a stand-in for the
// desktop client and the lab's signed test packages as the setup, installed by dpkg
// into a scratch root.
#include "zv_proc_fixture.h"
#include "zv_update_sign.h"

#include <algorithm>
#include <pwd.h>

namespace {

using zvt::child_t;

const std::string kLabDir = ZV_LAB_UPDATE_DIR;
const std::string kGoodDeb = kLabDir + "/zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb";
const std::string kWrongDeb = kLabDir + "/zvsdwan-wrongversion.deb";
const std::string kLabKey = kLabDir + "/update-key.pem";
const std::string kLabPub = kLabDir + "/update-key.pub.pem";
const std::string kMarker = "/usr/share/zarvo-update-test/marker";

class UpdaterTest : public ::testing::Test {
protected:
    zvt::temp_dir dir;
    std::string inst, runs, setup, program, program_path, root, good, good_sig;
    std::vector<std::string> extra_env;  // more "K=V" for the updater

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        inst = dir.path + "/inst";
        runs = dir.path + "/runs.txt";
        setup = inst + "/Update/zvsetup.deb";
        root = dir.path + "/root";
        // Unique among the machine's processes, and short enough to be shown whole
        // in the kernel's process name.
        static int serial = 0;
        program = "zw" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        program_path = inst + "/" + program;
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((inst + "/Update").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, program_path));
        good = zvt::read_file(kGoodDeb);
        ASSERT_FALSE(good.empty()) << kGoodDeb;
        good_sig = zvt::sign_with_file(kLabKey, good);
        ASSERT_EQ(good_sig.size(), 64u);
        put_setup(good, &good_sig);
    }
    void TearDown() override { zvt::kill_unfinished(runs); }

    // The setup package and (when sig is set) its signature, as the client leaves them.
    void put_setup(const std::string &data, const std::string *sig, const std::string &path = "") {
        const std::string p = path.empty() ? setup : path;
        ASSERT_TRUE(zvt::write_file(p, data));
        if (sig) {
            ASSERT_TRUE(zvt::write_file(p + ".sig", *sig));
        } else {
            unlink((p + ".sig").c_str());
        }
    }

    // Runs the updater to its end (bounded); returns its exit status.
    int run_updater(const std::vector<std::string> &args, int wait_limit_s = -1, int timeout_ms = 30000) {
        std::vector<std::string> argv = {ZV_UPDATER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"ZV_STANDIN_LOG=" + runs, "ZV_STANDIN_MS=0", "ZV_KEEPER_NO_ELEVATE=1",
                                        "ZV_UPDATE_KEY=" + kLabPub, "ZV_UPDATER_DPKG_ROOT=" + root};
        if (wait_limit_s >= 0) env.push_back("ZV_UPDATER_WAIT_LIMIT_S=" + std::to_string(wait_limit_s));
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        child_t u;
        if (!u.start(argv, dir.path, env)) return -1;
        if (!u.wait_exit(timeout_ms)) {
            ADD_FAILURE() << "updater still running after " << timeout_ms << " ms";
            return -1;
        }
        return u.status;
    }

    // The client the updater waits for, running for `ms` milliseconds.
    void start_program(child_t &c, int ms) {
        ASSERT_TRUE(c.start({program_path}, dir.path,
                            {"ZV_STANDIN_LOG=" + runs, "ZV_STANDIN_MS=" + std::to_string(ms)}));
        ASSERT_TRUE(zvt::wait_until([&] { return !zvt::starts_of(runs, program).empty(); }, 5000));
    }

    std::vector<std::string> ver_lines() const {
        return zvt::strip_prefixes(zvt::read_file(inst + "/ver.txt"));
    }

    std::size_t program_starts() const { return zvt::starts_of(runs, program).size(); }

    // What dpkg installed into the scratch root.
    std::string marker() const { return zvt::read_file(root + kMarker); }
    bool dpkg_knows_package() const {
        return zvt::read_file(root + "/var/lib/dpkg/status").find("Package: zarvo") != std::string::npos;
    }
    void fresh_root() {
        zvt::remove_tree(root);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    }
};

#define REQUIRE_ROOT()                                                 \
    do {                                                               \
        if (geteuid() != 0) GTEST_SKIP() << "dpkg installs need root"; \
    } while (0)

// The updater waits for the running client, installs the verified package silently
// and starts the client again.
TEST_F(UpdaterTest, WaitsForClientThenInstallsAndRestarts) {
    REQUIRE_ROOT();
    child_t client;
    start_program(client, 3000);
    const long client_pid = client.pid;
    ASSERT_EQ(run_updater({inst, "zvsetup.deb", program, "1"}), 0);
    ASSERT_TRUE(client.wait_exit(1000));

    EXPECT_EQ(marker(), ZV_LAB_UPDATE_VERSION "\n");
    long long client_end = 0;
    for (auto &r : zvt::read_runs(runs))
        if (!r.start && r.pid == client_pid) client_end = r.ms;
    ASSERT_GT(client_end, 0);
    // dpkg sets the file times from the package; the change time is the install's.
    struct stat st;
    ASSERT_EQ(stat((root + kMarker).c_str(), &st), 0);
    struct timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    const long long real_now = static_cast<long long>(rt.tv_sec) * 1000 + rt.tv_nsec / 1000000;
    const long long installed_mono =
        zvt::mono_ms() -
        (real_now - (static_cast<long long>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000));
    EXPECT_GE(installed_mono + 50, client_end) << "installed while the client still ran";

    std::vector<std::string> want = {
        "Update begin...",     setup + " exist",       "run setup as slient.",
        "setup run completed", "delete file " + setup, "update completed, start  " + program_path,
    };
    EXPECT_EQ(ver_lines(), want);
    EXPECT_FALSE(zvt::exists(setup));
    EXPECT_FALSE(zvt::exists(setup + ".sig"));
    ASSERT_TRUE(zvt::wait_until([&] { return program_starts() == 2; }, 5000)) << "client not started again";
    EXPECT_TRUE(zvt::starts_of(runs, program)[1].args.empty());
}

// A client that never ends: the updater gives up after its limit, writing nothing.
// The name is longer than the kernel's 15-byte process name, as a real one may be.
TEST_F(UpdaterTest, GivesUpWhenClientNeverEnds) {
    program = "zarvowan-client-" + std::to_string(getpid());
    program_path = inst + "/" + program;
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, program_path));
    child_t client;
    start_program(client, 30000);
    long long t0 = zvt::mono_ms();
    ASSERT_EQ(run_updater({inst, "zvsetup.deb", program, "1"}, 2), 0);
    EXPECT_GE(zvt::mono_ms() - t0, 1900);
    EXPECT_TRUE(client.running());
    EXPECT_FALSE(zvt::exists(inst + "/ver.txt"));
    EXPECT_TRUE(zvt::exists(setup));
    EXPECT_TRUE(zvt::exists(setup + ".sig"));
    EXPECT_FALSE(zvt::exists(root + "/var/lib/dpkg/status"));
}

// With the client already gone: what is installed, logged and restarted for each
// silent flag and with or without a setup package.
TEST_F(UpdaterTest, InstallOutcomes) {
    REQUIRE_ROOT();
    struct {
        const char *name;
        std::vector<std::string> flag;  // empty: the fourth argument is missing
        bool setup_present;
        bool restart;
    } cases[] = {
        {"silent", {"1"}, true, true},
        {"interactive", {"0"}, true, false},
        {"flag missing", {}, true, false},
        {"no setup, silent", {"1"}, false, true},
        {"no setup, interactive", {"0"}, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(runs.c_str());
        unlink((inst + "/ver.txt").c_str());
        fresh_root();
        if (c.setup_present) {
            put_setup(good, &good_sig);
        } else {
            unlink(setup.c_str());
            unlink((setup + ".sig").c_str());
        }
        std::vector<std::string> args = {inst, "zvsetup.deb", program};
        args.insert(args.end(), c.flag.begin(), c.flag.end());
        ASSERT_EQ(run_updater(args), 0);

        std::vector<std::string> want = {"Update begin..."};
        if (c.setup_present) {
            want.push_back(setup + " exist");
            if (c.restart) want.push_back("run setup as slient.");
            want.push_back("setup run completed");
            want.push_back("delete file " + setup);
        }
        want.push_back("update completed, start  " + program_path);
        EXPECT_EQ(ver_lines(), want);

        EXPECT_EQ(marker(), c.setup_present ? ZV_LAB_UPDATE_VERSION "\n" : "");
        EXPECT_FALSE(zvt::exists(setup));
        EXPECT_FALSE(zvt::exists(setup + ".sig"));
        if (c.restart) {
            EXPECT_TRUE(zvt::wait_until([&] { return program_starts() == 1; }, 5000));
        } else {
            usleep(300 * 1000);  // a restart would have been started before the updater ended
            EXPECT_EQ(program_starts(), 0u);
        }
        zvt::kill_unfinished(runs);
    }
}

// Packages that do not verify are never installed, and are removed all the same.
TEST_F(UpdaterTest, UnverifiedPackagesAreNotInstalled) {
    REQUIRE_ROOT();
    const std::string wrong = zvt::read_file(kWrongDeb);
    ASSERT_FALSE(wrong.empty());
    std::string flipped = good_sig;
    flipped[5] = static_cast<char>(flipped[5] ^ 0x10);
    const std::string html = "<!DOCTYPE html><html><body>sign in first</body></html>\n";
    const std::string half = good.substr(0, good.size() / 2);
    const std::string short_sig = good_sig.substr(0, 63);
    std::string other_pem;
    EVP_PKEY *other = zvt::new_key("ED25519", &other_pem);
    ASSERT_NE(other, nullptr);
    const std::string other_sig = zvt::sign_with(other, good);
    EVP_PKEY_free(other);
    const std::string garbage_key = dir.path + "/garbage.pem";
    ASSERT_TRUE(zvt::write_file(garbage_key, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    const bool installed_key = zvt::exists("/etc/zarvo/update-key.pem");

    struct {
        const char *name;
        const std::string &data;
        const std::string *sig;  // nullptr: no signature file
        std::string key;         // ZV_UPDATE_KEY; "" leaves the lab key, "-" unsets it
        const char *reason;      // start of the refusal reason
    } cases[] = {
        {"flipped signature bit", good, &flipped, "", "bad signature"},
        {"html page", html, &good_sig, "", "not a package"},
        {"truncated package", half, &good_sig, "", "bad signature"},
        {"missing signature", good, nullptr, "", "package or signature missing"},
        {"63-byte signature", good, &short_sig, "", "bad signature"},
        {"signed with another key", good, &other_sig, "", "bad signature"},
        // The client verified the good package; another (unsigned) file took its place.
        {"swapped after the check", wrong, &good_sig, "", "bad signature"},
        {"unusable key file", good, &good_sig, garbage_key, "no usable release key"},
        {"compiled-in key, lab-signed package", good, &good_sig, "-", "bad signature"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.key) == "-" && installed_key) continue;  // that key would be used instead
        unlink((inst + "/ver.txt").c_str());
        fresh_root();
        put_setup(c.data, c.sig);
        extra_env.clear();
        if (c.key == "-")
            extra_env.push_back("ZV_UPDATE_KEY=");
        else if (!c.key.empty())
            extra_env.push_back("ZV_UPDATE_KEY=" + c.key);
        ASSERT_EQ(run_updater({inst, "zvsetup.deb", program, "1"}), 0);

        auto lines = ver_lines();
        ASSERT_EQ(lines.size(), 5u) << zvt::read_file(inst + "/ver.txt");
        EXPECT_EQ(lines[0], "Update begin...");
        EXPECT_EQ(lines[1], setup + " exist");
        const std::string refuse = "refuse setup " + setup + ": " + c.reason;
        EXPECT_EQ(lines[2].rfind(refuse, 0), 0u) << lines[2];
        EXPECT_EQ(lines[3], "delete file " + setup);
        EXPECT_EQ(lines[4], "update completed, start  " + program_path);
        EXPECT_EQ(marker(), "");
        EXPECT_FALSE(dpkg_knows_package()) << "dpkg ran on an unverified package";
        EXPECT_FALSE(zvt::exists(setup));
        EXPECT_FALSE(zvt::exists(setup + ".sig"));
        zvt::kill_unfinished(runs);
    }
}

// Bad or missing arguments end the updater before it touches anything.
TEST_F(UpdaterTest, BadArgumentsTouchNothing) {
    const std::string rel = "inst";
    std::vector<std::vector<std::string>> cases = {
        {},
        {inst},
        {inst, "zvsetup.deb"},
        {rel, "zvsetup.deb", program, "1"},
        {inst + "/missing", "zvsetup.deb", program, "1"},
        {setup, "zvsetup.deb", program, "1"},
        {inst, "zvsetup.deb", "", "1"},
        {inst, "zvsetup.deb", "sub/" + program, "1"},
        {inst, "zvsetup.deb", "..", "1"},
        {inst, "", program, "1"},
    };
    for (auto &args : cases) {
        std::string trace;
        for (auto &a : args) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        ASSERT_EQ(run_updater(args, -1, 5000), 0);
        EXPECT_FALSE(zvt::exists(inst + "/ver.txt"));
        EXPECT_FALSE(zvt::exists(dir.path + "/ver.txt"));
        EXPECT_TRUE(zvt::exists(setup));
        EXPECT_TRUE(zvt::read_runs(runs).empty());
        EXPECT_FALSE(zvt::exists(root + "/var/lib/dpkg/status"));
    }
}

// The setup must be a plain ".deb" file directly inside "Update": names with a
// folder part, links (even to a package inside the installation) and other file
// names are refused. What a name with a folder part points at is left alone; a
// refused file or link directly in "Update" is removed (never what a link points at).
TEST_F(UpdaterTest, SetupNameAndLinksAreChecked) {
    const std::string outside = dir.path + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    put_setup(good, &good_sig, outside + "/zvsetup.deb");
    put_setup(good, &good_sig, inst + "/zvsetup.deb");
    put_setup(good, &good_sig, inst + "/Update/real.deb");
    struct {
        const char *name;
        std::string link_target;  // when set, Update/<first part of name> is a link to it
        bool removed;             // Update/<name> is gone afterwards
        const char *reason;
    } cases[] = {
        {"../../outside/zvsetup.deb", "", false, "not a bare file name"},
        {"../zvsetup.deb", "", false, "not a bare file name"},
        {"dirlink/zvsetup.deb", outside, false, "not a bare file name"},
        {"outlink.deb", outside + "/zvsetup.deb", true, "it is a link"},
        {"outlink-rel.deb", "../../outside/zvsetup.deb", true, "it is a link"},
        {"inlink.deb", inst + "/Update/real.deb", true, "it is a link"},
        {"zvsetup", "", true, "not a .deb package"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(runs.c_str());
        std::string path = inst + "/Update/" + c.name;
        if (!c.link_target.empty()) {
            std::string link_path = path.substr(0, path.find('/', inst.size() + 8));
            ASSERT_EQ(symlink(c.link_target.c_str(), link_path.c_str()), 0) << link_path;
        } else if (std::string(c.name) == "zvsetup") {
            put_setup(good, &good_sig, path);
        }
        ASSERT_EQ(run_updater({inst, c.name, program, "0"}), 0);
        auto lines = ver_lines();
        ASSERT_EQ(lines.size(), c.removed ? 4u : 3u) << zvt::read_file(inst + "/ver.txt");
        EXPECT_EQ(lines.front(), "Update begin...");
        EXPECT_EQ(lines[1], "refuse setup " + path + ": " + c.reason);
        if (c.removed) {
            EXPECT_EQ(lines[2], "delete file " + path);
        }
        EXPECT_EQ(lines.back(), "update completed, start  " + program_path);
        EXPECT_EQ(zvt::exists(path), !c.removed);
        EXPECT_EQ(marker(), "");
        EXPECT_FALSE(zvt::exists(root + "/var/lib/dpkg/status")) << "dpkg ran";
        EXPECT_EQ(zvt::read_file(outside + "/zvsetup.deb"), good);
        EXPECT_EQ(zvt::read_file(inst + "/zvsetup.deb"), good);
        EXPECT_EQ(zvt::read_file(inst + "/Update/real.deb"), good);
    }
}

// Started through pkexec or sudo, the updater starts the client again as the user
// who asked for the update, not as root.
TEST_F(UpdaterTest, RestartRunsAsInvokingUser) {
    REQUIRE_ROOT();
    // The client runs as another account: it must reach the program and its log.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_TRUE(zvt::write_file(runs, "", 0666));
    unlink(setup.c_str());
    unlink((setup + ".sig").c_str());
    struct {
        const char *name;
        std::vector<std::string> env;
        std::string uid, gid;  // as /proc/<pid>/status shows them first
        bool account_home;     // HOME is the account's, not root's
    } cases[] = {
        {"pkexec", {"PKEXEC_UID=65534", "HOME=/root"}, "65534", "65534", true},
        {"sudo", {"SUDO_UID=65534", "SUDO_GID=65533", "HOME=/root"}, "65534", "65533", true},
        {"neither", {"HOME=/root"}, "0", "0", false},
    };
    struct passwd *nobody = getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const std::string nobody_home = nobody->pw_dir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zvt::write_file(runs, "", 0666));
        extra_env = c.env;
        // The restarted client lives long enough to be looked at.
        extra_env.push_back("ZV_STANDIN_MS=3000");
        ASSERT_EQ(run_updater({inst, "zvsetup.deb", program, "1"}), 0);
        ASSERT_TRUE(zvt::wait_until([&] { return program_starts() == 1; }, 5000));
        const long pid = zvt::starts_of(runs, program)[0].pid;
        std::string status = zvt::read_file("/proc/" + std::to_string(pid) + "/status");
        auto field = [&](const char *name) {
            std::size_t at = status.find(std::string("\n") + name + ":\t");
            if (at == std::string::npos) return std::string();
            at += std::strlen(name) + 3;
            return status.substr(at, status.find('\t', at) - at);
        };
        EXPECT_EQ(field("Uid"), c.uid) << status;
        EXPECT_EQ(field("Gid"), c.gid) << status;
        std::string environ_text = zvt::read_file("/proc/" + std::to_string(pid) + "/environ");
        std::replace(environ_text.begin(), environ_text.end(), '\0', '\n');
        const std::string want_home =
            "\nHOME=" + (c.account_home ? nobody_home : std::string("/root")) + "\n";
        EXPECT_NE(("\n" + environ_text).find(want_home), std::string::npos) << environ_text;
        zvt::kill_unfinished(runs);
    }
}

}  // namespace
