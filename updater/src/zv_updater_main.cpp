// updater: installs a downloaded setup program once the desktop client has ended.
//
//   updater <installation dir> <setup file name> <program name> <silent flag>
//
// It waits (up to 120 one-second pauses) until no process named <program name>
// runs, writes a fresh log "ver.txt" into the installation folder, installs the
// Debian package "<dir>/Update/<setup>" and removes it with its signature, and with
// silent flag "1" starts "<dir>/<program>" again.
//
// The package is never installed as found: it is copied (links are not followed)
// into a private temporary folder together with "<setup>.sig", the copy's detached
// signature is checked against the release key, and only the verified copy is given
// to dpkg. Nothing is ever run through a shell. When started through pkexec or sudo,
// the program is started again as the user who asked, not as root.
//
// Environment (tests; ignored when the process runs set-user-id):
//   ZV_UPDATE_KEY=<pem>          public key to verify with instead of the installed one
//   ZV_UPDATER_DPKG_ROOT=<dir>   install into a scratch root instead of "/"
#include "os/zv_os.h"
#include "zv_pkg_verify.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kWaitLimit = 120;  // one-second pauses before giving up
constexpr const char *kInstalledKey = "/etc/zarvo/update-key.pem";
constexpr const char *kDpkg = "/usr/bin/dpkg";
constexpr const char *kSafePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t kMaxSignatureFile = 4096;

int g_log = -1;

// One log line: "MM-D hh:mm:ss " and the message.
__attribute__((format(printf, 1, 2))) void ver_log(const char *fmt, ...) {
    if (g_log < 0) return;
    char line[8192];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int n = std::snprintf(line, sizeof line, "%02d-%d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), fmt, ap);
    va_end(ap);
    std::size_t len = static_cast<std::size_t>(n) + static_cast<std::size_t>(m < 0 ? 0 : m);
    if (len > sizeof line - 1) len = sizeof line - 1;
    ssize_t w = write(g_log, line, len);
    (void)w;
}

// The wait limit, shortened by ZV_UPDATER_WAIT_LIMIT_S for tests; never longer.
int wait_limit() {
    const char *s = std::getenv("ZV_UPDATER_WAIT_LIMIT_S");
    if (!s || !*s) return kWaitLimit;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*end != 0 || v < 0 || v > kWaitLimit) return kWaitLimit;
    return static_cast<int>(v);
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why `name` cannot be the setup package: it must be a bare file name in "Update"
// ending in ".deb". "" when it is fine.
std::string bad_setup_name(const std::string &name) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return "not a bare file name";
    const std::string ext = ".deb";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return "not a .deb package";
    return "";
}

// Copies at most `cap` bytes of `from` into a new file `to` (mode 0600); false when
// the source holds more or anything fails.
bool copy_bounded(int from, const std::string &to, std::uint64_t cap, std::string *err) {
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        *err = std::string("cannot create the private copy: ") + std::strerror(errno);
        return false;
    }
    char buf[64 * 1024];
    std::uint64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::string("cannot read it: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > cap) {
            *err = "it is too large";
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *err = std::string("cannot write the private copy: ") + std::strerror(errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (close(out) != 0 && ok) {
        *err = std::string("cannot write the private copy: ") + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// Opens a regular file inside the folder `dir_fd` without following a link.
int open_plain(int dir_fd, const std::string &name, std::string *err) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// The key to verify with: $ZV_UPDATE_KEY, else the installed key file, else the
// compiled-in release key.
bool release_key(std::string *raw, std::string *err) {
    std::string file;
    if (const char *e = secure_getenv("ZV_UPDATE_KEY"); e && *e)
        file = e;
    else if (access(kInstalledKey, F_OK) == 0)
        file = kInstalledKey;
    return zvpkg::LoadPublicKey(file, raw, err);
}

// A private folder for the verified copy: mkdtemp gives mode 0700.
std::string private_dir() {
    std::string base = "/tmp";
    if (const char *t = secure_getenv("TMPDIR"); t && t[0] == '/') base = t;
    std::string tmpl = base + "/zvupdate.XXXXXX";
    if (!mkdtemp(tmpl.data())) return "";
    return tmpl;
}

// Makes `root` usable as dpkg's scratch root: the admin folder with an empty status
// file when there is none yet, and a folder for dpkg's log.
bool prepare_dpkg_root(const std::string &root) {
    for (const char *sub :
         {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/log"}) {
        if (mkdir((root + sub).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    int fd = open((root + "/var/lib/dpkg/status").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Runs dpkg -i on the verified copy and waits for it. Returns dpkg's exit status,
// or -1 with *err when it could not be started.
int run_dpkg(const std::string &package, bool silent, std::string *err) {
    std::vector<std::string> args = {kDpkg};
    if (const char *root = secure_getenv("ZV_UPDATER_DPKG_ROOT"); root && *root) {
        if (root[0] != '/' || !prepare_dpkg_root(root)) {
            *err = std::string("cannot prepare the dpkg root ") + root;
            return -1;
        }
        args.push_back(std::string("--root=") + root);
        args.push_back(std::string("--log=") + root + "/var/log/dpkg.log");
    }
    if (silent) {
        args.push_back("--force-confdef");
        args.push_back("--force-confold");
    }
    args.push_back("-i");
    args.push_back(package);

    // dpkg runs with a fixed search path (it needs the sbin folders for its helpers).
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0 && std::strncmp(*e, "DEBIAN_FRONTEND=", 16) != 0)
            env.push_back(*e);
    env.push_back(kSafePath);
    if (silent) env.push_back("DEBIAN_FRONTEND=noninteractive");

    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        execve(kDpkg, argv.data(), envp.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            *err = std::string("waitpid: ") + std::strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) {
        *err = std::string("cannot run ") + kDpkg;
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Copies the package and its signature into `dir`, verifies the copy and, when it
// verifies, installs it. False with *why when the package was refused.
bool verify_and_install(int upd_fd, int pkg_fd, const std::string &name, const std::string &dir, bool silent,
                        std::string *why) {
    const std::string copy = dir + "/" + name;
    if (!copy_bounded(pkg_fd, copy, zvpkg::kMaxPackageBytes, why)) return false;
    std::string serr;
    int sig_fd = open_plain(upd_fd, name + zvpkg::kSignatureSuffix, &serr);
    if (sig_fd >= 0) {
        bool ok = copy_bounded(sig_fd, copy + zvpkg::kSignatureSuffix, kMaxSignatureFile, &serr);
        close(sig_fd);
        if (!ok) {
            *why = "signature: " + serr;
            return false;
        }
    }
    std::string key, err;
    if (!release_key(&key, &err)) {
        *why = "no usable release key: " + err;
        return false;
    }
    // The client compared the version before it handed the package over; what matters
    // here is that the copy carries the vendor's signature.
    zvpkg::Verdict v = zvpkg::VerifyPackage(copy, copy + zvpkg::kSignatureSuffix, 0, "", key, &err);
    if (v != zvpkg::Verdict::kOk) {
        *why = std::string(zvpkg::VerdictText(v)) + " (" + err + ")";
        return false;
    }
    if (silent) ver_log("run setup as slient.\n");
    int status = run_dpkg(copy, silent, &err);
    if (status < 0)
        ver_log("cannot start setup %s: %s\n", copy.c_str(), err.c_str());
    else if (status != 0)
        ver_log("setup ended with status %d\n", status);
    ver_log("setup run completed\n");
    return true;
}

void remove_tree_flat(const std::string &dir) {
    if (dir.empty()) return;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Only the two files this program put there.
        if (DIR *d = fdopendir(fd)) {
            while (struct dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(d), e->d_name, 0);
            closedir(d);
        } else {
            close(fd);
        }
    }
    rmdir(dir.c_str());
}

void install(const std::string &inst, const std::string &setup_name, bool silent) {
    const std::string setup_path = inst + "/Update/" + setup_name;
    struct stat lst;
    if (lstat(setup_path.c_str(), &lst) != 0) return;  // nothing to install

    std::string why = bad_setup_name(setup_name);
    if (!why.empty() && setup_name.find('/') != std::string::npos) {
        // Whatever it names may lie outside the folder: leave it alone.
        ver_log("refuse setup %s: %s\n", setup_path.c_str(), why.c_str());
        return;
    }
    int upd_fd = -1, pkg_fd = -1;
    if (why.empty()) {
        upd_fd = open((inst + "/Update").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (upd_fd < 0) {
            ver_log("refuse setup %s: the folder Update is a link or unreadable\n", setup_path.c_str());
            return;
        }
        pkg_fd = open_plain(upd_fd, setup_name, &why);
    }
    bool refused = !why.empty();
    if (!refused) {
        ver_log("%s exist\n", setup_path.c_str());
        const std::string dir = private_dir();
        if (dir.empty()) {
            why = std::string("no private folder: ") + std::strerror(errno);
            refused = true;
        } else {
            refused = !verify_and_install(upd_fd, pkg_fd, setup_name, dir, silent, &why);
            remove_tree_flat(dir);
        }
    }
    if (refused) ver_log("refuse setup %s: %s\n", setup_path.c_str(), why.c_str());
    if (pkg_fd >= 0) close(pkg_fd);
    if (upd_fd >= 0) close(upd_fd);

    // The package and its signature are removed whatever the outcome (a link is
    // removed, never what it points at).
    const std::string update_dir = inst + "/Update";
    int dfd = open(update_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    unlinkat(dfd, setup_name.c_str(), 0);
    unlinkat(dfd, (setup_name + zvpkg::kSignatureSuffix).c_str(), 0);
    close(dfd);
    ver_log("delete file %s\n", setup_path.c_str());
}

// An account to start the client as.
struct account_t {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name, home;  // empty when the account has no passwd entry
};

// The account that asked for the update when it came through pkexec or sudo; false
// when there is none (or it is root).
bool invoking_user(account_t *acct) {
    auto number = [](const char *s, unsigned long *out) {
        if (!s || !*s) return false;
        char *end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(s, &end, 10);
        if (errno || *end || v >= 0xffffffffUL) return false;
        *out = v;
        return true;
    };
    unsigned long u = 0, g = 0;
    bool have_gid = false;
    if (number(std::getenv("PKEXEC_UID"), &u)) {
    } else if (number(std::getenv("SUDO_UID"), &u)) {
        have_gid = number(std::getenv("SUDO_GID"), &g);
    } else {
        return false;
    }
    if (u == 0) return false;
    struct passwd *pw = getpwuid(static_cast<uid_t>(u));
    if (!have_gid) {
        if (!pw) return false;
        g = pw->pw_gid;
    }
    acct->uid = static_cast<uid_t>(u);
    acct->gid = static_cast<gid_t>(g);
    acct->groups.assign(1, acct->gid);
    if (pw) {
        acct->name = pw->pw_name;
        acct->home = pw->pw_dir;
        int n = 64;
        for (int tries = 0; tries < 4; ++tries) {
            std::vector<gid_t> list(static_cast<std::size_t>(n));
            int got = n;
            if (getgrouplist(pw->pw_name, acct->gid, list.data(), &got) >= 0) {
                list.resize(static_cast<std::size_t>(got));
                acct->groups = std::move(list);
                break;
            }
            n = got > n ? got : n * 2;
        }
    }
    return true;
}

// Starts `path` detached (own session, adopted by init) as the given account, with
// that account's HOME, USER and LOGNAME (the elevation helpers set root's).
bool spawn_as_user(const std::string &path, const account_t &acct, std::string *err) {
    std::string p = path;
    char *argv[] = {p.data(), nullptr};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const bool account_var = std::strncmp(*e, "HOME=", 5) == 0 || std::strncmp(*e, "USER=", 5) == 0 ||
                                 std::strncmp(*e, "LOGNAME=", 8) == 0;
        if (!account_var || acct.name.empty()) env.push_back(*e);
    }
    if (!acct.name.empty()) {
        env.push_back("HOME=" + acct.home);
        env.push_back("USER=" + acct.name);
        env.push_back("LOGNAME=" + acct.name);
    }
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const uid_t uid = acct.uid;
    const gid_t gid = acct.gid;
    const std::vector<gid_t> &groups = acct.groups;
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        pid_t g = fork();
        if (g != 0) _exit(g < 0 ? 1 : 0);
        setsid();
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        if (setuid(0) == 0) _exit(126);  // the drop must be final
        execve(p.c_str(), argv, envp.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        *err = "cannot start it";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 0;
    std::string inst = argv[1];
    const std::string setup_name = argv[2];
    const std::string program = argv[3];
    // The client always passes the flag; without it the install is interactive
    // and the client is not started again.
    const bool silent = argc > 4 && strcasecmp(argv[4], "1") == 0;

    while (inst.size() > 1 && inst.back() == '/') inst.pop_back();
    // A program name is a bare file name in the installation folder.
    if (inst.empty() || inst[0] != '/' || !is_dir(inst) || setup_name.empty() || program.empty() ||
        program.find('/') != std::string::npos || program == "." || program == "..")
        return 0;

    for (int sleeps = 0; zv_os_process_running(program);) {
        if (sleeps >= wait_limit()) return 0;
        zv_os_sleep_ms(1000);
        ++sleeps;
    }

    const std::string log_path = inst + "/ver.txt";
    g_log = open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (g_log < 0) return 0;
    ver_log("Update begin...\n");
    install(inst, setup_name, silent);

    const std::string program_path = inst + "/" + program;
    ver_log("update completed, start  %s\n", program_path.c_str());
    close(g_log);
    g_log = -1;

    if (silent && is_file(program_path)) {
        std::string err;
        account_t acct;
        if (geteuid() == 0 && invoking_user(&acct))
            spawn_as_user(program_path, acct, &err);
        else
            zv_os_spawn_detached(program_path, {}, &err);
    }
    return 0;
}
