// The host's DNS hand-off and the core's view of systemd-resolved.
//
// Resolver file: ZV_RESOLV_CONF and ZV_STATE_DIR point into a temporary folder and the
// system bus address at nothing, so the file path is taken.
//
// systemd-resolved: a private dbus-daemon (configuration written here, everything
// allowed) and, inside this process, a stand-in for resolved written with sd-bus. It is a
// test double of the external service: it owns org.freedesktop.resolve1, answers GetLink
// and the DNS properties from tables the test fills, and records every change call with
// its arguments (or fails the one the test names).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/zv_resolved_linux.h"
#include "zv_dnshost.h"

namespace {

// Collects every message the code under test prints, one entry per message, so tests can count
// them and compare exact text. TempRoot::SetUp clears it before each test.
std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
}
// Print callback handed to zv_dnshost_set_print. It copies each message into lines().
void on_line(const char *line) {
    lines().push_back(line);
}

// Reads the whole file in binary mode so CR, tabs and a missing final newline compare exactly. A
// file that cannot be opened gives an empty string.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Truncates and writes in binary mode. If the path exists as a symlink, this follows it and writes
// the target.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Uses lstat, so a dangling symlink still counts as present. Tests rely on this to check that the
// saved copy and the resolver path are really gone.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ip4(uint32_t net) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, b, sizeof b);
    return b;
}

// A temporary folder with etc/resolv.conf and the state folder (not created yet) below it.
class TempRoot : public ::testing::Test {
protected:
    // Each test gets its own folder, and the environment points the code under test into it. No
    // test touches the real /etc/resolv.conf or state folder.
    void SetUp() override {
        char tmpl[] = "/tmp/zvdnshost.XXXXXX";
        // mkdtemp rewrites the XXXXXX part in place, so tmpl then holds the created path.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
        resolv_ = root_ + "/etc/resolv.conf";
        state_ = root_ + "/var/lib/zarvo";
        saved_ = state_ + "/resolv.conf.saved";
        // The third argument 1 overwrites values left by an earlier test in the same process.
        setenv("ZV_RESOLV_CONF", resolv_.c_str(), 1);
        setenv("ZV_STATE_DIR", state_.c_str(), 1);
        // No system bus unless a test starts one.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
        // Cleared before the callback is installed, so messages from earlier tests never count
        // here.
        lines().clear();
        zv_dnshost_set_print(on_line);
    }
    void TearDown() override {
        // The all-null call with 0 is the restore form used throughout. Here it runs whether the
        // test passed or not, and its message (if any) lands in lines() because the print callback
        // is still set.
        zv_dnshost_modify(nullptr, nullptr, nullptr, 0);  // forget what a failed test left set
        zv_dnshost_set_print(nullptr);
        // root_ comes from mkdtemp, so it contains no quote that would break the single-quoted
        // shell word.
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    }
    // The exact first line the tests expect above the nameserver lines of a written resolver file.
    // It names the saved copy's path.
    std::string header() const {
        return "# written by zarvo while its tunnel is up; the original is in " + saved_ + "\n";
    }

    std::string root_, resolv_, state_, saved_;
};

using ResolvFile = TempRoot;

// The original comes back byte for byte, through the same inode: the file is written in
// place, as a bind-mounted resolver file needs.
TEST_F(ResolvFile, SetAndRestoreRoundTrip) {
    // CRLF, a leading tab and no final newline make any normalising rewrite visible when the file
    // is restored.
    const std::string original = "# from dhcp\r\nnameserver 192.0.2.53\nsearch example.net\n\toptions edns0";
    write_text(resolv_, original);
    struct stat before, st;
    ASSERT_EQ(stat(resolv_.c_str(), &before), 0);

    // A set with an empty extra list writes only the one server line.
    ASSERT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "", 1), 1);
    EXPECT_EQ(read_text(resolv_), header() + "nameserver 10.8.0.0\n");
    ASSERT_EQ(stat(resolv_.c_str(), &st), 0);
    // An unchanged inode shows that the content was rewritten in place and not replaced by a
    // renamed file.
    EXPECT_EQ(st.st_ino, before.st_ino);
    ASSERT_EQ(stat(saved_.c_str(), &st), 0);
    // The copy must be mode 0644 and the state folder 0755, whatever the process umask. Its first
    // line names the kind of the original ("regular"), followed by the original bytes unchanged.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(state_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_text(saved_), "# zarvo saved resolver file: regular\n" + original);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "dns: " + resolv_ + " now points at 10.8.0.0 (original saved in " + saved_ + ")");

    // The restore puts back the original bytes, still through the same inode, and deletes the
    // copy.
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read_text(resolv_), original);
    ASSERT_EQ(stat(resolv_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_FALSE(exists(saved_));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "dns: " + resolv_ + " restored");
}

// The extra servers may be separated by a comma and spaces. The IPv6 text is expected back in
// compressed form: "2606:4700:0::1111" becomes "2606:4700::1111".
TEST_F(ResolvFile, ExtraServersAndSecondSetKeepTheFirstOriginal) {
    const std::string original = "nameserver 192.0.2.53\n";
    write_text(resolv_, original);
    ASSERT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "1.1.1.1, 2606:4700:0::1111", 1), 1);
    EXPECT_EQ(read_text(resolv_),
              header() + "nameserver 10.8.0.0\nnameserver 1.1.1.1\nnameserver 2606:4700::1111\n");
    // A second set while one is in force rewrites the servers (a null extra means none). The copy
    // still holds the machine's first original, not the first set's output, so one restore returns
    // to it.
    ASSERT_EQ(zv_dnshost_modify("zv0", "10.9.0.0", nullptr, 1), 1);
    EXPECT_EQ(read_text(resolv_), header() + "nameserver 10.9.0.0\n");
    EXPECT_EQ(read_text(saved_), "# zarvo saved resolver file: regular\n" + original);
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read_text(resolv_), original);
    EXPECT_FALSE(exists(saved_));
}

TEST_F(ResolvFile, SymbolicLinkComesBackAsTheSameLink) {
    ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
    const std::string target_text = "nameserver 192.0.2.7\n";
    write_text(root_ + "/run/managed.conf", target_text);
    // A relative link target, so the test can check that the same text, not a resolved path, comes
    // back.
    ASSERT_EQ(symlink("../run/managed.conf", resolv_.c_str()), 0);

    // After the set, the path is a regular 0644 file in place of the link. The link target keeps
    // its content.
    ASSERT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "", 1), 1);
    struct stat st;
    ASSERT_EQ(lstat(resolv_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(resolv_), header() + "nameserver 10.8.0.0\n");
    EXPECT_EQ(read_text(root_ + "/run/managed.conf"), target_text);  // the target is not touched
    // The copy names the link and still shows the machine's servers.
    EXPECT_EQ(read_text(saved_), "# zarvo saved resolver file: symlink ../run/managed.conf\n" + target_text);

    // The restore recreates the link with its original relative text, and reading through it gives
    // the target's content again.
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(lstat(resolv_.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(resolv_.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../run/managed.conf");
    EXPECT_EQ(read_text(resolv_), target_text);
    EXPECT_FALSE(exists(saved_));
}

// With no resolver file at the start, the set creates one. The restore deletes it rather than
// leaving an empty file.
TEST_F(ResolvFile, MissingFileIsCreatedAndRemovedAgain) {
    ASSERT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "", 1), 1);
    EXPECT_EQ(read_text(resolv_), header() + "nameserver 10.8.0.0\n");
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_FALSE(exists(resolv_));
    EXPECT_FALSE(exists(saved_));
}

// A process that dies while its set is in force leaves the copy; the next start puts the
// original back.
TEST_F(ResolvFile, RecoverAfterAProcessDied) {
    const std::string original = "nameserver 192.0.2.53\n";
    write_text(resolv_, original);
    // The child sets and exits with _exit without restoring. This leaves the copy and the changed
    // file behind the way a crashed run would, and skips gtest and atexit teardown in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zv_dnshost_set_print(nullptr);
        _exit(zv_dnshost_modify("zv0", "10.8.0.0", "", 1) == 1 ? 0 : 1);  // no restore
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(exists(saved_));
    ASSERT_NE(read_text(resolv_), original);

    // zv_dnshost_recover returns true after putting the original back from the copy and deleting
    // the copy. With no copy present, it also returns true and prints nothing.
    EXPECT_TRUE(zv_dnshost_recover());
    EXPECT_EQ(read_text(resolv_), original);
    EXPECT_FALSE(exists(saved_));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "dns: " + resolv_ + " restored from the copy an earlier run left");

    // Nothing left: nothing to do, nothing printed.
    EXPECT_TRUE(zv_dnshost_recover());
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ResolvFile, ACopyThatIsNotOursIsLeftAlone) {
    write_text(resolv_, "nameserver 192.0.2.53\n");
    ASSERT_EQ(mkdir((root_ + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/var/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(state_.c_str(), 0755), 0);
    // A file at the copy's path without the marker line. Recovery must not treat it as a saved
    // original.
    write_text(saved_, "nameserver 6.6.6.6\n");
    // recover returns false, leaves both files untouched and prints one message. A later set
    // returns 0 and changes nothing, so the foreign file is never overwritten by a new copy.
    EXPECT_FALSE(zv_dnshost_recover());
    EXPECT_EQ(read_text(resolv_), "nameserver 192.0.2.53\n");
    EXPECT_TRUE(exists(saved_));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("is not a saved resolver file"), std::string::npos) << lines()[0];
    // Nor is the file changed on top of it: that copy could not bring it back.
    EXPECT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "", 1), 0);
    EXPECT_EQ(read_text(resolv_), "nameserver 192.0.2.53\n");
    EXPECT_EQ(read_text(saved_), "nameserver 6.6.6.6\n");
}

// A restore with nothing set returns 1, prints nothing and creates no copy, even when called
// twice.
TEST_F(ResolvFile, RestoreWithoutSetChangesNothing) {
    write_text(resolv_, "nameserver 192.0.2.53\n");
    EXPECT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read_text(resolv_), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(exists(saved_));
    EXPECT_TRUE(lines().empty());
}

// Server texts come from the configuration the center pushes: anything but one address
// per item is refused before a byte of the resolver file changes.
TEST_F(ResolvFile, BadServerTextsAreRefused) {
    // servers is the first list and extra is the second, as passed to zv_dnshost_modify.
    struct Case {
        const char *servers;
        const char *extra;
    };
    // Sixteen addresses with a trailing space. Together with the one in servers this makes 17,
    // which the test expects to be refused.
    std::string sixteen;
    for (int k = 1; k <= 16; ++k) sixteen += "10.0.0." + std::to_string(k) + " ";
    // The cases cover a newline that would add a nameserver line, a trailing newline, a newline
    // injecting a search line, a stray semicolon, empty or null or separator-only lists, a host
    // name, an octet of 256, a three-part address, an IPv6 zone suffix and too many servers.
    const Case cases[] = {
        {"10.8.0.0\nnameserver 6.6.6.6", ""},
        {"10.8.0.0\n", nullptr},
        {"10.8.0.0", "1.1.1.1\nsearch evil.example"},
        {"10.8.0.0", "1.1.1.1;"},
        {"", ""},
        {nullptr, nullptr},
        {" , ", "\t"},
        {"dns.example", ""},
        {"10.8.0.256", ""},
        {"10.8.0", ""},
        {"fe80::1%eth0", ""},
        {"10.8.0.0", sixteen.c_str()},  // 17 servers
    };
    const std::string original = "nameserver 192.0.2.53\n";
    write_text(resolv_, original);
    // Each case is checked alone: the call returns 0, the file is unchanged, no copy exists and
    // exactly one message is printed.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("servers=") + (c.servers ? c.servers : "(null)") +
                     " extra=" + (c.extra ? c.extra : "(null)"));
        lines().clear();
        EXPECT_EQ(zv_dnshost_modify("zv0", c.servers, c.extra, 1), 0);
        EXPECT_EQ(read_text(resolv_), original);
        EXPECT_FALSE(exists(saved_));
        ASSERT_EQ(lines().size(), 1u);
        // rfind with position 0 is a starts-with test: the message must begin with "dns: refused".
        EXPECT_EQ(lines()[0].rfind("dns: refused", 0), 0u) << lines()[0];
        // Even when the input holds a newline, the message must stay on one line.
        EXPECT_EQ(lines()[0].find('\n'), std::string::npos);
    }
}

TEST_F(ResolvFile, StateFolderThatCannotBeMadeLeavesTheFileAlone) {
    write_text(resolv_, "nameserver 192.0.2.53\n");
    // A plain file where the var folder belongs makes creating var/lib/zarvo fail. The set must
    // return 0 before the resolver file changes.
    write_text(root_ + "/var", "a file where the folder should be");
    EXPECT_EQ(zv_dnshost_modify("zv0", "10.8.0.0", "", 1), 0);
    EXPECT_EQ(read_text(resolv_), "nameserver 192.0.2.53\n");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("cannot save"), std::string::npos) << lines()[0];
}

// The resolver file as "ip netns exec" gives it: another file bind-mounted over it. A
// rename would fail (EBUSY); in place, the mounted file is what changes and comes back.
TEST_F(ResolvFile, BindMountedResolverFile) {
    // ns_file plays the per-namespace file and resolv_ the file underneath. After the child's
    // namespace is gone, both must hold what they held before.
    const std::string original = "nameserver 192.0.2.53\n";
    const std::string ns_file = root_ + "/netns-resolv.conf";
    write_text(ns_file, original);
    write_text(resolv_, "the file underneath\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gets its own mount namespace and makes every mount private, so the bind mount
        // never shows outside it. If any step fails (for example, without the rights to do it),
        // the child exits with 77 and the parent skips the test.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(ns_file.c_str(), resolv_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        zv_dnshost_set_print(nullptr);
        if (zv_dnshost_modify("zv0", "10.8.0.0", "", 1) != 1) _exit(1);
        if (read_text(ns_file) != header() + "nameserver 10.8.0.0\n") _exit(2);
        if (zv_dnshost_modify(nullptr, nullptr, nullptr, 0) != 1) _exit(3);
        if (read_text(resolv_) != original) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 1 to 4 name the step that failed in the child. Their meaning is printed with the
    // failure below.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 set failed, 2 mounted file not written, 3 restore failed, 4 not restored";
    // The child's restore went into ns_file through the mount. The underlying resolv_ was never
    // written.
    EXPECT_EQ(read_text(ns_file), original);
    EXPECT_EQ(read_text(resolv_), "the file underneath\n");
}

// ---------------------------------------------------------------------------------------
// systemd-resolved, against the stand-in on a private bus

struct Addr {
    // For entries of the Manager's DNS property, the link index the server belongs to, with 0 for
    // a global server. Link entries leave it at 0, and append_addrs leaves it out for them.
    int32_t link;  // the manager's entries only
    int32_t family;
    std::vector<uint8_t> bytes;
};

Addr v4(const char *text, int32_t link = 0) {
    Addr a{link, AF_INET, std::vector<uint8_t>(4)};
    inet_pton(AF_INET, text, a.bytes.data());
    return a;
}

// The stand-in resolved. Everything it keeps is guarded by mu: the bus thread answers
// while the test thread reads and changes it.
struct FakeResolved {
    // The bus thread's handlers and the test thread both take this lock around every field below
    // up to manager_dns. Tests must hold it when changing fail, gone, the tables or the flags.
    std::mutex mu;
    std::vector<std::string> calls;  // change calls with their arguments
    // Compared with the member name in refuse, so setting "SetLinkDomains" makes only that method
    // answer with TestFailure.
    std::string fail;                // member that answers with an error
    // Checked before fail, so a gone link always answers NoSuchLink.
    std::set<int> gone;              // links answered with NoSuchLink
    std::map<int, std::vector<Addr>> link_dns;
    // GetLink for these indexes returns a path under /badlink, whose DNS property has the wrong
    // signature.
    std::set<int> bad_type_links;     // GetLink gives a path whose DNS is "as"
    // Read by wrong_type_filter. Once set, every GetLink gets a string reply until the fake is
    // destroyed.
    bool getlink_wrong_type = false;  // GetLink answers a string, not a path
    std::vector<Addr> manager_dns;

    sd_bus *bus = nullptr;
    std::thread th;
    std::atomic<bool> stop{false};

    // Every change handler calls this before deciding whether to refuse. A refused call therefore
    // still appears in calls.
    void record(const std::string &c) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(c);
    }
    // Returns the calls and empties the list, so each check sees only the calls made since the
    // previous take.
    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> l(mu);
        auto c = calls;
        calls.clear();
        return c;
    }
    // The error this member answers with, if any.
    int refuse(const char *member, int32_t ifindex, sd_bus_error *e) {
        std::lock_guard<std::mutex> l(mu);
        // sd_bus_error_set and sd_bus_error_setf fill e and return a negative errno. The handler
        // returns that value, and sd-bus then sends e as the error reply.
        if (gone.count(ifindex))
            return sd_bus_error_setf(e, "org.freedesktop.resolve1.NoSuchLink", "Link %d not known", ifindex);
        if (fail == member)
            return sd_bus_error_set(e, "org.freedesktop.resolve1.TestFailure", "refused by the test");
        return 0;
    }

    // Recovers the FakeResolved registered as userdata with the filter and vtables in start.
    static FakeResolved *self(void *ud) { return static_cast<FakeResolved *>(ud); }

    // Answers GetLink with an object path ending in "l" plus the index. For example, 7 gives
    // ".../link/l7", and 9 in bad_type_links gives ".../badlink/l9". The fallback vtables in start
    // serve these paths.
    static int get_link(sd_bus_message *m, void *ud, sd_bus_error *e) {
        FakeResolved *f = self(ud);
        int32_t i = 0;
        int r = sd_bus_message_read(m, "i", &i);
        if (r < 0) return r;
        if ((r = f->refuse("GetLink", i, e)) < 0) return r;
        std::lock_guard<std::mutex> l(f->mu);
        // The lock is taken only after refuse has released its own, since std::mutex cannot be
        // locked twice by one thread.
        std::string path = std::string(f->bad_type_links.count(i) ? "/org/freedesktop/resolve1/badlink/l"
                                                                  : "/org/freedesktop/resolve1/link/l") +
                           std::to_string(i);
        return sd_bus_reply_method_return(m, "o", path.c_str());
    }
    static int set_link_dns(sd_bus_message *m, void *ud, sd_bus_error *e) {
        int32_t i = 0;
        int r = sd_bus_message_read(m, "i", &i);
        if (r < 0) return r;
        std::string c = "SetLinkDNS " + std::to_string(i);
        if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
        // enter_container returns 0 once the array has no more structs, which ends the loop. A
        // negative value is caught just after the loop.
        while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
            int32_t fam = 0;
            const void *b = nullptr;
            size_t n = 0;
            if ((r = sd_bus_message_read(m, "i", &fam)) < 0) return r;
            if ((r = sd_bus_message_read_array(m, 'y', &b, &n)) < 0) return r;
            // An entry whose family and byte count do not match is recorded as "?" rather than
            // read past its bytes.
            char text[INET6_ADDRSTRLEN] = "?";
            if ((fam == AF_INET && n == 4) || (fam == AF_INET6 && n == 16))
                inet_ntop(fam, b, text, sizeof text);
            c += " " + std::to_string(fam) + ":" + text;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        self(ud)->record(c);
        if ((r = self(ud)->refuse("SetLinkDNS", i, e)) < 0) return r;
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Records each (domain, routing-only flag) pair as "name:flag". For example, a single routing
    // domain "." with the flag set gives "SetLinkDomains 1 .:1".
    static int set_link_domains(sd_bus_message *m, void *ud, sd_bus_error *e) {
        int32_t i = 0;
        int r = sd_bus_message_read(m, "i", &i);
        if (r < 0) return r;
        std::string c = "SetLinkDomains " + std::to_string(i);
        if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
        const char *name = nullptr;
        int route = 0;
        // The read of a whole "(sb)" struct returns 0 at the end of the array.
        while ((r = sd_bus_message_read(m, "(sb)", &name, &route)) > 0)
            c += std::string(" ") + name + ":" + std::to_string(route);
        if (r < 0) return r;
        self(ud)->record(c);
        if ((r = self(ud)->refuse("SetLinkDomains", i, e)) < 0) return r;
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Records the index and the boolean as 0 or 1, then refuses if the test asked for it.
    static int set_link_default_route(sd_bus_message *m, void *ud, sd_bus_error *e) {
        int32_t i = 0;
        int on = 0;
        int r = sd_bus_message_read(m, "ib", &i, &on);
        if (r < 0) return r;
        self(ud)->record("SetLinkDefaultRoute " + std::to_string(i) + " " + std::to_string(on));
        if ((r = self(ud)->refuse("SetLinkDefaultRoute", i, e)) < 0) return r;
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Records the index before refusing. A link in gone still shows a RevertLink call even though
    // it answers NoSuchLink.
    static int revert_link(sd_bus_message *m, void *ud, sd_bus_error *e) {
        int32_t i = 0;
        int r = sd_bus_message_read(m, "i", &i);
        if (r < 0) return r;
        self(ud)->record("RevertLink " + std::to_string(i));
        if ((r = self(ud)->refuse("RevertLink", i, e)) < 0) return r;
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Ahead of the object tables: a GetLink answered with a string instead of a path.
    static int wrong_type_filter(sd_bus_message *m, void *ud, sd_bus_error *) {
        {
            // The lock covers only the flag. Replying happens outside it.
            std::lock_guard<std::mutex> l(self(ud)->mu);
            if (!self(ud)->getlink_wrong_type) return 0;
        }
        // Returning 0 lets sd-bus dispatch the message normally. Only GetLink on the Manager
        // interface is intercepted.
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.resolve1.Manager", "GetLink")) return 0;
        // The signature "s" makes the reply a string where the client expects an object path "o".
        // The value is a valid path, so only the type is wrong.
        int r = sd_bus_reply_method_return(m, "s", "/org/freedesktop/resolve1/link/l7");
        // Returning 1 tells sd-bus that the message has been handled, so the vtable's get_link
        // never runs.
        return r < 0 ? r : 1;
    }
    // Writes the list in the Manager's layout "(iiay)", which has the link index first, or the
    // Link layout "(iay)". Each step runs only while r is non-negative, so the first failure stops
    // the rest and is returned.
    static int append_addrs(sd_bus_message *reply, const std::vector<Addr> &list, bool manager) {
        int r = sd_bus_message_open_container(reply, 'a', manager ? "(iiay)" : "(iay)");
        for (const Addr &a : list) {
            if (r >= 0) r = sd_bus_message_open_container(reply, 'r', manager ? "iiay" : "iay");
            if (r >= 0 && manager) r = sd_bus_message_append(reply, "i", a.link);
            if (r >= 0) r = sd_bus_message_append(reply, "i", a.family);
            if (r >= 0) r = sd_bus_message_append_array(reply, 'y', a.bytes.data(), a.bytes.size());
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    // Property getter called by sd-bus on the bus thread. It holds mu while the table is copied
    // into the reply.
    static int manager_dns_prop(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                                void *ud, sd_bus_error *) {
        std::lock_guard<std::mutex> l(self(ud)->mu);
        return append_addrs(reply, self(ud)->manager_dns, true);
    }
    // Takes the index from the path's last element: ".../link/l7" gives "/l7", checks the 'l' and
    // reads 7 with atoi.
    static int link_dns_prop(sd_bus *, const char *path, const char *, const char *, sd_bus_message *reply,
                             void *ud, sd_bus_error *e) {
        const char *l = strrchr(path, '/');
        if (!l || l[1] != 'l') return sd_bus_error_set(e, SD_BUS_ERROR_UNKNOWN_OBJECT, "no such link");
        int i = atoi(l + 2);
        std::lock_guard<std::mutex> lk(self(ud)->mu);
        // operator[] inserts an empty list for a link with no entry, so that link reports no
        // servers and the reply is still well-formed.
        return append_addrs(reply, self(ud)->link_dns[i], false);
    }
    // Answers with one string in an "as" array, which matches the signature declared in
    // bad_link_vtable but not the one a Link's DNS property has.
    static int bad_dns_prop(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                            sd_bus_error *) {
        return sd_bus_message_append(reply, "as", 1, "10.8.0.1");
    }

    // Function-local statics, so sd-bus keeps pointing at the same table for as long as the bus
    // lives.
    static const sd_bus_vtable *manager_vtable() {
        static const sd_bus_vtable v[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetLink", "i", "o", get_link, 0),
            SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", set_link_dns, 0),
            SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", set_link_domains, 0),
            SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", set_link_default_route, 0),
            SD_BUS_METHOD("RevertLink", "i", "", revert_link, 0),
            SD_BUS_PROPERTY("DNS", "a(iiay)", manager_dns_prop, 0, 0),
            SD_BUS_VTABLE_END};
        return v;
    }
    static const sd_bus_vtable *link_vtable() {
        static const sd_bus_vtable v[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("DNS", "a(iay)", link_dns_prop, 0, 0), SD_BUS_VTABLE_END};
        return v;
    }
    static const sd_bus_vtable *bad_link_vtable() {
        static const sd_bus_vtable v[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("DNS", "as", bad_dns_prop, 0, 0), SD_BUS_VTABLE_END};
        return v;
    }

    // Connects to the bus at address, takes the name and serves on a thread.
    bool start(const std::string &address) {
        // sd_bus_set_bus_client(1) makes the connection say Hello on start, which it needs before
        // it can own a well-known name.
        int r = 0;
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus, 1) < 0 || (r = sd_bus_start(bus)) < 0) {
            fprintf(stderr, "start %s: %s\n", address.c_str(), strerror(-r));
            return false;
        }
        // The filter is added first so it sees GetLink before the Manager object does. The
        // fallback vtables answer for any path below link and badlink, so no per-link registration
        // is needed.
        if (sd_bus_add_filter(bus, nullptr, wrong_type_filter, this) < 0 ||
            sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                                     "org.freedesktop.resolve1.Manager", manager_vtable(), this) < 0 ||
            sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/resolve1/link",
                                       "org.freedesktop.resolve1.Link", link_vtable(), nullptr, this) < 0 ||
            sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/resolve1/badlink",
                                       "org.freedesktop.resolve1.Link", bad_link_vtable(), nullptr, this) < 0)
            return false;
        // Flags 0: no queueing and no replacing. A name that is already owned makes the request
        // fail here.
        if ((r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0)) < 0) {
            fprintf(stderr, "request_name: %s\n", strerror(-r));
            return false;
        }
        // sd_bus_process returns >0 after doing work, so the loop runs again at once. On 0 it
        // waits up to 50 ms (the argument is in microseconds), so stop is seen within that time. A
        // negative value ends the thread.
        th = std::thread([this] {
            while (!stop.load()) {
                int pr = sd_bus_process(bus, nullptr);
                if (pr < 0) break;
                if (pr == 0) sd_bus_wait(bus, 50 * 1000);
            }
        });
        return true;
    }
    // The thread is stopped and joined before the bus is closed, so it never touches a freed bus.
    ~FakeResolved() {
        stop = true;
        if (th.joinable()) th.join();
        sd_bus_flush_close_unref(bus);
    }
};

// A private dbus-daemon in the temporary folder; the system bus address points at it.
class Resolved : public TempRoot {
protected:
    // ASSERT failures in TempRoot::SetUp return only from that function, hence the HasFatalFailure
    // check.
    void SetUp() override {
        TempRoot::SetUp();
        if (HasFatalFailure()) return;
        if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dbus-daemon is not installed";
        std::string sock = root_ + "/bus";
        std::string conf = root_ + "/bus.conf";
        // A system-type bus on a socket in the temporary folder, with EXTERNAL authentication and
        // a policy that allows any user to own any name and to send or receive. This lets the fake
        // take the resolve1 name without a system policy file.
        write_text(conf,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" +
                       sock +
                       "</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                       "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                       "  </policy>\n</busconfig>\n");
        // Our own child, so that it is reaped at the end; it prints its address once it
        // listens.
        int out[2];
        // dup2 clears close-on-exec on the new descriptor 1, so only the pipe's write end as
        // stdout survives the exec.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            // execlp is reached only in the child. Exit code 127 marks an exec that failed.
            dup2(out[1], 1);
            std::string arg = "--config-file=" + conf;
            execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address", (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        struct pollfd pf = {out[0], POLLIN, 0};
        char buf[256] = {};
        // The parent's copy of the write end is already closed, so a daemon that dies gives EOF
        // rather than a hang. The wait is at most 5 s. Only the arrival of the printed address is
        // used; the address is built from sock.
        bool got = poll(&pf, 1, 5000) == 1 && read(out[0], buf, sizeof buf - 1) > 0;
        close(out[0]);
        ASSERT_TRUE(got) << "dbus-daemon did not start";
        address_ = "unix:path=" + sock;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        // A resolver file the tests expect to stay exactly as is while resolved handles the link.
        write_text(resolv_, "nameserver 127.0.0.53\n");
    }
    void TearDown() override {
        // Runs while the fake still serves, so a link left set is reverted over the bus before the
        // fake and the daemon go away.
        zv_dnshost_modify(nullptr, nullptr, nullptr, 0);
        fake_.reset();
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        TempRoot::TearDown();
    }
    // The fake starts on first use. A test that never calls this has a bus on which nobody owns
    // org.freedesktop.resolve1.
    FakeResolved &fake() {
        if (!fake_) {
            fake_ = std::make_unique<FakeResolved>();
            EXPECT_TRUE(fake_->start(address_));
        }
        return *fake_;
    }

    pid_t daemon_ = -1;
    std::string address_;
    std::unique_ptr<FakeResolved> fake_;
};

// Computed at static initialisation. if_nametoindex gives 0 if there is no "lo".
const int kLo = static_cast<int>(if_nametoindex("lo"));

// The expected calls come in this order: servers, then the routing domain "." shown as "~.", then
// the default route. The resolver file stays as resolved wrote it, and no copy is made.
TEST_F(Resolved, SetMakesExactlyTheLinkCallsAndRestoreRevertsIt) {
    FakeResolved &f = fake();
    ASSERT_EQ(zv_dnshost_modify("lo", "10.8.0.0", "1.1.1.1 2606:4700::1111", 1), 1);
    std::string i = std::to_string(kLo);
    EXPECT_EQ(f.take_calls(), (std::vector<std::string>{
                                  "SetLinkDNS " + i + " 2:10.8.0.0 2:1.1.1.1 10:2606:4700::1111",
                                  "SetLinkDomains " + i + " .:1",
                                  "SetLinkDefaultRoute " + i + " 1",
                              }));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              "dns: link lo (index " + i +
                  "): servers 10.8.0.0, 1.1.1.1, 2606:4700::1111, routing domain ~., default route on "
                  "(systemd-resolved)");
    EXPECT_EQ(read_text(resolv_), "nameserver 127.0.0.53\n");  // the file is resolved's
    EXPECT_FALSE(exists(saved_));

    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(f.take_calls(), std::vector<std::string>{"RevertLink " + i});
    EXPECT_EQ(lines().back(), "dns: link lo (index " + i + ") reverted (systemd-resolved)");
    // The second restore of the core's DNS removal has nothing left to do.
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_TRUE(f.take_calls().empty());
}

// For each member in turn, the fake refuses that call. The expected calls are all those up to and
// including the refused one (the fake records before refusing), followed by one RevertLink.
TEST_F(Resolved, AFailedCallRevertsTheLink) {
    FakeResolved &f = fake();
    std::string i = std::to_string(kLo);
    const std::vector<std::string> all = {"SetLinkDNS " + i + " 2:10.8.0.0", "SetLinkDomains " + i + " .:1",
                                          "SetLinkDefaultRoute " + i + " 1"};
    for (size_t k = 0; k < all.size(); ++k) {
        std::string member = all[k].substr(0, all[k].find(' '));
        SCOPED_TRACE(member);
        {
            std::lock_guard<std::mutex> l(f.mu);
            f.fail = member;
        }
        lines().clear();
        EXPECT_EQ(zv_dnshost_modify("lo", "10.8.0.0", "", 1), 0);
        // For k = 1 the set fails on SetLinkDomains, so want is SetLinkDNS, SetLinkDomains, then
        // RevertLink.
        std::vector<std::string> want(all.begin(), all.begin() + static_cast<long>(k) + 1);
        want.push_back("RevertLink " + i);
        EXPECT_EQ(f.take_calls(), want);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], "dns: link lo (index " + i + "): " + member +
                                  " failed: refused by the test; link reverted (systemd-resolved)");
        // Nothing stays remembered: a restore has no link to revert.
        EXPECT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
        EXPECT_TRUE(f.take_calls().empty());
    }
}

TEST_F(Resolved, LinkThatIsGoneCountsAsRestored) {
    FakeResolved &f = fake();
    ASSERT_EQ(zv_dnshost_modify("lo", "10.8.0.0", "", 1), 1);
    f.take_calls();
    {
        std::lock_guard<std::mutex> l(f.mu);
        // The link disappears between set and restore. RevertLink gets NoSuchLink, and the restore
        // still returns 1.
        f.gone.insert(kLo);
    }
    EXPECT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(f.take_calls(), std::vector<std::string>{"RevertLink " + std::to_string(kLo)});
    EXPECT_NE(lines().back().find("is gone already"), std::string::npos) << lines().back();
}

// An unknown name and a null name both return 0 before any bus call. Only the first message is
// compared.
TEST_F(Resolved, UnknownAdapterMakesNoCall) {
    FakeResolved &f = fake();
    EXPECT_EQ(zv_dnshost_modify("zvnosuch0", "10.8.0.0", "", 1), 0);
    // A null adapter name returns 0 and, like the unknown name above, causes no bus call.
    EXPECT_EQ(zv_dnshost_modify(nullptr, "10.8.0.0", "", 1), 0);
    EXPECT_TRUE(f.take_calls().empty());
    EXPECT_EQ(lines().front(), "dns: no interface named `zvnosuch0`");
}

TEST_F(Resolved, LinkServersFromTheLinkElseTheGlobalOnes) {
    FakeResolved &f = fake();
    // A 3-byte IPv4 entry and an IPv6 entry, both of which the test expects to be skipped.
    Addr short_v4{0, AF_INET, {10, 8, 0}};
    Addr v6{0, AF_INET6, std::vector<uint8_t>(16, 0x20)};
    {
        std::lock_guard<std::mutex> l(f.mu);
        f.link_dns[7] = {v4("10.8.0.1"), v4("127.0.0.53"), v6, short_v4, v4("10.8.0.2"), v4("10.8.0.1")};
        f.manager_dns = {v4("9.9.9.9"), v4("8.8.8.8", 3), v4("127.0.0.53"), v4("1.0.0.1")};
        f.bad_type_links.insert(9);
    }
    uint32_t out[8] = {};
    // The return value is the number of addresses written. With room for one, the first is kept.
    ASSERT_EQ(zv_resolved_link_servers(7, out, 8), 2);
    EXPECT_EQ(ip4(out[0]), "10.8.0.1");
    EXPECT_EQ(ip4(out[1]), "10.8.0.2");
    ASSERT_EQ(zv_resolved_link_servers(7, out, 1), 1);
    EXPECT_EQ(ip4(out[0]), "10.8.0.1");

    // A link without servers of its own, and no link at all: the global servers.
    for (int link : {8, 0}) {
        SCOPED_TRACE(link);
        ASSERT_EQ(zv_resolved_link_servers(link, out, 8), 2);
        EXPECT_EQ(ip4(out[0]), "9.9.9.9");
        EXPECT_EQ(ip4(out[1]), "1.0.0.1");
    }
    // A link resolved does not know.
    {
        std::lock_guard<std::mutex> l(f.mu);
        f.gone.insert(8);
    }
    // GetLink for a gone link fails with NoSuchLink, and the global servers are still returned.
    EXPECT_EQ(zv_resolved_link_servers(8, out, 8), 2);

    // Replies of the wrong type are not read.
    EXPECT_EQ(zv_resolved_link_servers(9, out, 8), 0);
    {
        std::lock_guard<std::mutex> l(f.mu);
        f.getlink_wrong_type = true;
    }
    // A GetLink reply of type "s" instead of "o" also gives 0.
    EXPECT_EQ(zv_resolved_link_servers(7, out, 8), 0);
}

// The daemon runs but no fake is started, so the resolve1 name has no owner.
TEST_F(Resolved, NobodyOwningTheNameMeansResolvedDoesNotRun) {
    uint32_t out[4];
    // -1 means systemd-resolved is not reachable, unlike 0, which means it was reached but gave no
    // usable servers.
    EXPECT_EQ(zv_resolved_link_servers(1, out, 4), -1);
    // And the hand-off takes the resolver file.
    ASSERT_EQ(zv_dnshost_modify("lo", "10.8.0.0", "", 1), 1);
    EXPECT_EQ(read_text(resolv_), header() + "nameserver 10.8.0.0\n");
    ASSERT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read_text(resolv_), "nameserver 127.0.0.53\n");
}

// A plain test without a fixture. It sets the environment itself, and a later fixture's SetUp
// overwrites these values.
TEST(ResolvedAbsent, NoBusOrABusThatNeverAnswers) {
    char tmpl[] = "/tmp/zvnobus.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    uint32_t out[4];
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/nothing").c_str(), 1);
    EXPECT_EQ(zv_resolved_link_servers(1, out, 4), -1);

    // A socket that takes the connection and never speaks: the answer comes within the
    // time limit.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string path = dir + "/mute";
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // listen without accept: connect succeeds into the backlog, but nothing ever answers the bus
    // handshake.
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(s, 4), 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_resolved_link_servers(1, out, 4), -1);
    // The query must give up within 3 s and report -1, not hang on the silent socket.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // The hand-off asks the same way and takes the resolver file.
    std::string resolv = dir + "/resolv.conf";
    setenv("ZV_RESOLV_CONF", resolv.c_str(), 1);
    setenv("ZV_STATE_DIR", dir.c_str(), 1);
    write_text(resolv, "nameserver 192.0.2.53\n");
    t0 = std::chrono::steady_clock::now();
    // The hand-off also falls back to the resolver file within 3 s. The state folder is the
    // temporary folder itself, so the copy lands there and is removed by the restore.
    EXPECT_EQ(zv_dnshost_modify("lo", "10.8.0.0", "", 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_NE(read_text(resolv).find("nameserver 10.8.0.0\n"), std::string::npos);
    EXPECT_EQ(zv_dnshost_modify(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read_text(resolv), "nameserver 192.0.2.53\n");
    // Cleanup by hand, since there is no fixture. rmdir works only if the restore removed the
    // copy.
    close(s);
    unlink(path.c_str());
    unlink(resolv.c_str());
    rmdir(dir.c_str());
}

}  // namespace
