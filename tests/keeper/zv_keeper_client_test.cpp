// The desktop client's keeper helpers: socket location, "start"/"end" delivery
// without a keeper, and the detached launches of the updater copy and the keeper.
#include "zv_keeper_client.h"
#include "zv_keeper_paths.h"
#include "zv_proc_fixture.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// The table fixes the precedence: a non-empty socket setting wins outright; otherwise root uses
// /run/zarvo whatever its runtime folder; others use an absolute runtime folder plus
// /zarvo/sdwan.sock. An unset, empty or relative runtime folder falls back to /tmp/zarvo-<euid>.
TEST(KeeperSocketPath, FollowsAccountAndSettings) {
    struct {
        unsigned euid;
        const char *env_socket, *runtime_dir, *want;
    } cases[] = {
        {0, nullptr, "/run/user/0", "/run/zarvo/sdwan.sock"},
        {1000, nullptr, "/run/user/1000", "/run/user/1000/zarvo/sdwan.sock"},
        {1000, "", "/run/user/1000", "/run/user/1000/zarvo/sdwan.sock"},
        {1000, nullptr, nullptr, "/tmp/zarvo-1000/sdwan.sock"},
        {1000, nullptr, "", "/tmp/zarvo-1000/sdwan.sock"},
        {1000, nullptr, "relative/dir", "/tmp/zarvo-1000/sdwan.sock"},
        {0, "/srv/k.sock", nullptr, "/srv/k.sock"},
        {1000, "/srv/k.sock", "/run/user/1000", "/srv/k.sock"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(zv_keeper_socket_path_for(c.euid, c.env_socket, c.runtime_dir), c.want);
    }
}

// The socket path comes from ZV_KEEPER_SOCKET; with no file at that path, neither the running
// check nor "end" delivery succeeds.
TEST(KeeperClient, NothingDeliveredWithoutKeeper) {
    zvt::temp_dir dir;
    std::string sock = dir.path + "/sdwan.sock";
    setenv("ZV_KEEPER_SOCKET", sock.c_str(), 1);
    EXPECT_EQ(zv_keeper_socket_path(), sock);
    EXPECT_FALSE(zv_keeper_is_running());
    EXPECT_FALSE(zv_keeper_send_end());

    // A socket left by a keeper that is gone answers nobody either, and does not
    // make the client wait.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // Binding creates the socket file, and closing the descriptor leaves that file with no
    // listener behind it, so a connect to it is refused.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    // The 900 ms bound checks that a dead socket is reported at once rather than after a wait.
    long long t0 = zvt::mono_ms();
    EXPECT_FALSE(zv_keeper_is_running());
    EXPECT_LT(zvt::mono_ms() - t0, 900);
}

// Each launch test gets its own run log and its own TMPDIR, so the updater's copy is the only
// entry in that folder and can be counted.
class LaunchTest : public ::testing::Test {
protected:
    zvt::temp_dir dir;
    std::string runs, tmp;

    void SetUp() override {
        runs = dir.path + "/runs.txt";
        tmp = dir.path + "/tmp";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        setenv("ZV_STANDIN_LOG", runs.c_str(), 1);
        setenv("ZV_STANDIN_MS", "0", 1);
        setenv("ZV_KEEPER_NO_ELEVATE", "1", 1);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override { zvt::kill_unfinished(runs); }

    // Dot entries are skipped, so "." and ".." are never counted as leftovers.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(tmp.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};

// The updater runs from a private executable copy in the temporary folder, with
// its arguments passed unchanged (no shell in between).
TEST_F(LaunchTest, UpdaterCopyStartsWithArguments) {
    std::string updater = dir.path + "/updater";
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, updater));
    // The first argument holds shell syntax; it must reach the updater byte for byte, and the
    // check below confirms that no file x appeared.
    std::vector<std::string> args = {dir.path + "/inst$(touch x);", "zvsetup", "zarvowan", "1"};
    std::string err;
    ASSERT_TRUE(zv_updater_launch(updater, args, &err)) << err;

    auto files = temp_files();
    ASSERT_EQ(files.size(), 1u);
    // rfind with position 0 is a prefix test: the copy's name must start with "zvupdate".
    EXPECT_EQ(files[0].rfind("zvupdate", 0), 0u) << files[0];
    struct stat st;
    ASSERT_EQ(stat((tmp + "/" + files[0]).c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so the copy must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zvt::read_file(tmp + "/" + files[0]), zvt::read_file(updater));

    // The start is asynchronous, so the run log is polled for up to 5 seconds.
    ASSERT_TRUE(zvt::wait_until([&] { return !zvt::starts_of(runs, files[0]).empty(); }, 5000));
    auto started = zvt::starts_of(runs, files[0]);
    EXPECT_EQ(started[0].args, args);
    EXPECT_FALSE(zvt::exists(dir.path + "/x"));
}

TEST_F(LaunchTest, FailedLaunchLeavesNoCopy) {
    std::string err;
    // A missing program fails before any copy is made, and the error names the path.
    EXPECT_FALSE(zv_updater_launch(dir.path + "/missing-updater", {"a"}, &err));
    EXPECT_NE(err.find("missing-updater"), std::string::npos) << err;
    // Copied but not startable: the copy is removed again.
    std::string text = dir.path + "/text";
    ASSERT_TRUE(zvt::write_file(text, "not a program\n"));
    err.clear();
    EXPECT_FALSE(zv_updater_launch(text, {"a"}, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(temp_files().empty());
}

// The program name is passed on as the keeper's only argument.
TEST_F(LaunchTest, KeeperLaunchPassesProgram) {
    std::string keeper = dir.path + "/zarvoprotect";
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, keeper));
    std::string err;
    ASSERT_TRUE(zv_keeper_launch(keeper, "zarvowan", &err)) << err;
    ASSERT_TRUE(zvt::wait_until([&] { return !zvt::starts_of(runs, "zarvoprotect").empty(); }, 5000));
    EXPECT_EQ(zvt::starts_of(runs, "zarvoprotect")[0].args, std::vector<std::string>{"zarvowan"});
}

}  // namespace
