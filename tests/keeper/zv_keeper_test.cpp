// Runs the real zarvoprotect against a stand-in client in a private folder: the
// keeper and the stand-in are copied there (the keeper resolves the program next
// to itself) and the keeper's socket lives there too.
#include "zv_keeper_client.h"
#include "zv_proc_fixture.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>

namespace {

using zvt::child_t;

// Sends raw bytes the way any local program could.
bool send_raw(const std::string &path, const std::string &bytes) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

std::size_t count(const std::vector<std::string> &lines, const std::string &what) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), what));
}

class KeeperTest : public ::testing::Test {
protected:
    zvt::temp_dir dir;
    std::string sock, runs, keeper_bin;
    child_t keeper;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        sock = dir.path + "/run/sdwan.sock";
        runs = dir.path + "/runs.txt";
        keeper_bin = dir.path + "/zarvoprotect";
        ASSERT_TRUE(zvt::copy_file(ZV_KEEPER_BIN, keeper_bin));
        ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, dir.path + "/zarvowan"));
        // The client helpers of this process talk to the same socket.
        setenv("ZV_KEEPER_SOCKET", sock.c_str(), 1);
    }

    void TearDown() override {
        keeper.kill_now();
        zvt::kill_unfinished(runs);
    }

    std::vector<std::string> env(int standin_ms) const {
        return {"ZV_KEEPER_SOCKET=" + sock, "ZV_KEEPER_NO_ELEVATE=1", "ZV_STANDIN_LOG=" + runs,
                "ZV_STANDIN_MS=" + std::to_string(standin_ms)};
    }

    // Starts a keeper for `program` and waits until it listens.
    void start_keeper(child_t &k, int standin_ms, const std::string &program = "zarvowan") {
        ASSERT_TRUE(k.start({keeper_bin, program}, dir.path, env(standin_ms)));
        ASSERT_TRUE(zvt::wait_until([&] { return zvt::exists(sock) || !k.running(); }, 5000));
        ASSERT_TRUE(k.running()) << "keeper ended at start, status " << k.status;
    }

    std::size_t starts() const { return zvt::starts_of(runs, "zarvowan").size(); }

    bool wait_starts(std::size_t n, int ms = 10000) const {
        return zvt::wait_until([&] { return starts() >= n; }, ms);
    }

    // The keeper's log messages without their time prefix.
    std::vector<std::string> log_lines() const {
        std::string folder = dir.path + "/log/sdwan-protect";
        std::string text;
        if (DIR *d = opendir(folder.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind("zv-protect-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log")
                    text += zvt::read_file(folder + "/" + n);
            }
            closedir(d);
        }
        return zvt::strip_prefixes(text);
    }

    bool wait_log(const std::string &line, std::size_t n = 1, int ms = 5000) const {
        return zvt::wait_until([&] { return count(log_lines(), line) >= n; }, ms);
    }
};

// Runs of at least a second are repeated after a 2-second pause; "end" lets the
// running client finish and stops further starts.
TEST_F(KeeperTest, RestartsAfterPauseUntilToldToEnd) {
    start_keeper(keeper, 1500);
    ASSERT_TRUE(wait_starts(2));
    ASSERT_TRUE(zv_keeper_send_end());
    ASSERT_TRUE(keeper.wait_exit(10000));
    EXPECT_EQ(keeper.status, 0);

    auto runs_seen = zvt::read_runs(runs);
    ASSERT_EQ(starts(), 2u);
    long long end1 = 0, start2 = 0;
    for (auto &r : runs_seen) {
        if (!r.start && end1 == 0) end1 = r.ms;
        if (r.start && r.pid != runs_seen[0].pid) start2 = r.ms;
    }
    EXPECT_GE(start2 - end1, 1900) << "restarted without the 2-second pause";
    EXPECT_LT(start2 - end1, 5000);

    std::vector<std::string> want = {"Keeper begin...", "start sdwan ....", "sdwan end", "start sdwan ....",
                                     "new client...",   "pip end...",       "sdwan end", "keeper end"};
    EXPECT_EQ(log_lines(), want);
    EXPECT_FALSE(zvt::exists(sock)) << "socket left behind";
}

// A run shorter than a second ends the keeping: it is not tried again and again.
TEST_F(KeeperTest, ShortRunIsNotRepeated) {
    struct {
        const char *program;
        std::size_t standin_starts;
        std::vector<std::string> want;
    } cases[] = {
        {"zarvowan", 1, {"Keeper begin...", "start sdwan ....", "sdwan end", "keeper end"}},
        {"no-such-program",
         0,
         {"Keeper begin...", "start sdwan ....", "cannot start", "sdwan end", "keeper end"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.program);
        child_t k;
        unlink(runs.c_str());
        std::string folder = dir.path + "/log/sdwan-protect";
        zvt::remove_tree(folder);
        // Such a keeper may be gone before its socket is seen.
        ASSERT_TRUE(k.start({keeper_bin, c.program}, dir.path, env(0)));
        ASSERT_TRUE(k.wait_exit(5000));
        EXPECT_EQ(k.status, 0);
        EXPECT_EQ(starts(), c.standin_starts);
        auto lines = log_lines();
        // The start failure carries the reason after the program's path.
        for (auto &l : lines)
            if (l.rfind("cannot start ", 0) == 0) l = "cannot start";
        EXPECT_EQ(lines, c.want);
    }
}

// Only the exact text "end" stops the keeper; everything else is just logged,
// one line per sender.
TEST_F(KeeperTest, MessagesOtherThanEndAreOnlyLogged) {
    start_keeper(keeper, 1500);
    ASSERT_TRUE(wait_starts(1));
    EXPECT_TRUE(zv_keeper_is_running());
    EXPECT_TRUE(send_raw(sock, std::string("start", 6)));
    EXPECT_TRUE(send_raw(sock, std::string("END", 4)));
    EXPECT_TRUE(send_raw(sock, std::string("end ", 5)));
    EXPECT_TRUE(send_raw(sock, std::string(300, 'x')));
    ASSERT_TRUE(wait_log("new client...", 5));
    ASSERT_TRUE(wait_starts(2)) << "a message other than \"end\" stopped the keeper";
    EXPECT_TRUE(keeper.running());

    ASSERT_TRUE(zv_keeper_send_end());
    ASSERT_TRUE(keeper.wait_exit(10000));
    auto lines = log_lines();
    EXPECT_EQ(count(lines, "new client..."), 6u);
    EXPECT_EQ(count(lines, "start sdwan ...."), 2u);
}

// A sender under another account is logged and ignored.
TEST_F(KeeperTest, IgnoresSenderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user (nobody, 65534)";
    start_keeper(keeper, 1500);
    ASSERT_TRUE(wait_starts(1));
    // Open the way to the socket for this test only; the keeper keeps it closed.
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    ASSERT_EQ(chmod((dir.path + "/run").c_str(), 0711), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(send_raw(sock, std::string("end", 4)) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0) << "could not send as nobody";

    ASSERT_TRUE(wait_log("ignored message from user 65534"));
    ASSERT_TRUE(wait_starts(2)) << "the other user's \"end\" was obeyed";
    ASSERT_TRUE(zv_keeper_send_end());
    ASSERT_TRUE(keeper.wait_exit(10000));
    EXPECT_EQ(count(log_lines(), "new client..."), 1u);
}

// The socket's folder is private, the socket is not open to others, and only one
// keeper serves it.
TEST_F(KeeperTest, SocketIsPrivateAndServedOnce) {
    start_keeper(keeper, 3000);
    struct stat st;
    ASSERT_EQ(lstat((dir.path + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0022, 0u);

    child_t second;
    ASSERT_TRUE(second.start({keeper_bin, "zarvowan"}, dir.path, env(0)));
    ASSERT_TRUE(second.wait_exit(5000));
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(zvt::exists(sock)) << "the second keeper removed the first one's socket";
    EXPECT_TRUE(zv_keeper_is_running());
}

// Without the program argument, or with a socket folder it does not own, the
// keeper ends at once and starts nothing.
TEST_F(KeeperTest, RefusesToStartWithoutArgumentOrForeignFolder) {
    child_t k;
    ASSERT_TRUE(k.start({keeper_bin}, dir.path, env(0)));
    ASSERT_TRUE(k.wait_exit(5000));
    EXPECT_EQ(k.status, 1);
    EXPECT_FALSE(zvt::exists(sock));
    EXPECT_FALSE(zvt::exists(dir.path + "/log"));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a folder of another user";
    sock = dir.path + "/foreign/sdwan.sock";
    ASSERT_EQ(mkdir((dir.path + "/foreign").c_str(), 0700), 0);
    ASSERT_EQ(chown((dir.path + "/foreign").c_str(), 65534, 65534), 0);
    child_t k2;
    ASSERT_TRUE(k2.start({keeper_bin, "zarvowan"}, dir.path, env(0)));
    ASSERT_TRUE(k2.wait_exit(5000));
    EXPECT_EQ(k2.status, 1);
    EXPECT_FALSE(zvt::exists(sock));
    EXPECT_EQ(starts(), 0u);
}

// A keeper that died leaves its socket and its running client behind; the next
// keeper takes over (the client must not have inherited the keeper's lock).
TEST_F(KeeperTest, NextKeeperTakesOverAfterOneDied) {
    start_keeper(keeper, 4000);
    ASSERT_TRUE(wait_starts(1));
    keeper.kill_now();
    ASSERT_TRUE(zvt::exists(sock));

    child_t next;
    start_keeper(next, 1500);
    ASSERT_TRUE(wait_starts(2));
    EXPECT_TRUE(zv_keeper_is_running());
    ASSERT_TRUE(zv_keeper_send_end());
    ASSERT_TRUE(next.wait_exit(10000));
    EXPECT_EQ(next.status, 0);
}

// A fatal signal leaves a backtrace file next to the keeper and the keeper ends
// as crashed.
TEST_F(KeeperTest, CrashWritesBacktraceNextToProgram) {
    start_keeper(keeper, 3000);
    ASSERT_TRUE(wait_starts(1));
    ASSERT_EQ(kill(keeper.pid, SIGSEGV), 0);
    ASSERT_TRUE(keeper.wait_exit(5000));
    EXPECT_EQ(keeper.status, 128 + SIGSEGV);

    std::string report;
    if (DIR *d = opendir(dir.path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("zarvoprotect.", 0) == 0 && n.size() > 3 && n.substr(n.size() - 3) == ".bt")
                report = zvt::read_file(dir.path + "/" + n);
        }
        closedir(d);
    }
    ASSERT_FALSE(report.empty()) << "no zarvoprotect.<seconds>.bt next to the keeper";
    EXPECT_NE(report.find("SIGSEGV (signal 11)"), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:"), std::string::npos) << report;
}

}  // namespace
