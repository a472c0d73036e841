// Linux programs: fork/exec with pkexec as the elevation helper, process lookup
// through /proc.
#include "os/zv_os.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Elevation helper locations; looked up by absolute path, never through PATH.
const char *const kPkexecPaths[] = {"/usr/bin/pkexec", "/bin/pkexec"};

std::string errno_text(const char *what, int e) {
    return std::string(what) + ": " + std::strerror(e);
}

// The argv of a child, built before fork so the child only calls async-signal-safe
// functions.
struct child_argv_t {
    std::vector<std::string> store;
    std::vector<char *> argv;
    std::string exec_path;
};

bool build_argv(const std::string &path, const std::vector<std::string> &args, child_argv_t *out,
                std::string *err) {
    if (zv_os_need_elevation()) {
        for (const char *p : kPkexecPaths) {
            if (access(p, X_OK) == 0) {
                out->exec_path = p;
                break;
            }
        }
        if (out->exec_path.empty()) {
            if (err) *err = "no elevation helper (pkexec) found";
            return false;
        }
        out->store.push_back(out->exec_path);
    } else {
        out->exec_path = path;
    }
    out->store.push_back(path);
    out->store.insert(out->store.end(), args.begin(), args.end());
    for (auto &s : out->store) out->argv.push_back(s.data());
    out->argv.push_back(nullptr);
    return true;
}

// Reads exactly n bytes unless the writer closes first; returns bytes read.
std::size_t read_full(int fd, void *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void write_errno_and_exit(int fd) {
    int e = errno;
    ssize_t r = write(fd, &e, sizeof e);
    (void)r;
    _exit(127);
}

}  // namespace

bool zv_os_self_path(std::string *dir, std::string *name) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    std::string full(buf);
    auto slash = full.rfind('/');
    if (slash == std::string::npos) return false;
    if (dir) *dir = slash == 0 ? std::string("/") : full.substr(0, slash);
    if (name) *name = full.substr(slash + 1);
    return true;
}

bool zv_os_need_elevation() {
    if (geteuid() == 0) return false;
    const char *no = std::getenv("ZV_KEEPER_NO_ELEVATE");
    return !(no && std::strcmp(no, "1") == 0);
}

long zv_os_spawn(const std::string &path, const std::vector<std::string> &args, std::string *err) {
    child_argv_t cv;
    if (!build_argv(path, args, &cv, err)) return -1;
    // The pipe stays open in the child until exec succeeds (close-on-exec); an exec
    // failure sends errno through it instead.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        if (err) *err = errno_text("pipe", errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (err) *err = errno_text("fork", errno);
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        execv(cv.exec_path.c_str(), cv.argv.data());
        write_errno_and_exit(p[1]);
    }
    close(p[1]);
    int e = 0;
    std::size_t got = read_full(p[0], &e, sizeof e);
    close(p[0]);
    if (got == sizeof e) {
        zv_os_wait(pid);
        if (err) *err = errno_text(cv.exec_path.c_str(), e);
        return -1;
    }
    return pid;
}

bool zv_os_spawn_detached(const std::string &path, const std::vector<std::string> &args, std::string *err) {
    child_argv_t cv;
    if (!build_argv(path, args, &cv, err)) return false;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        if (err) *err = errno_text("pipe", errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (err) *err = errno_text("fork", errno);
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        // Intermediate child: start the real child in its own session and leave at
        // once, so the real child is adopted by init and never becomes our zombie.
        close(p[0]);
        pid_t g = fork();
        if (g < 0) write_errno_and_exit(p[1]);
        if (g > 0) _exit(0);
        setsid();
        execv(cv.exec_path.c_str(), cv.argv.data());
        write_errno_and_exit(p[1]);
    }
    close(p[1]);
    zv_os_wait(pid);
    int e = 0;
    std::size_t got = read_full(p[0], &e, sizeof e);
    close(p[0]);
    if (got == sizeof e) {
        if (err) *err = errno_text(cv.exec_path.c_str(), e);
        return false;
    }
    return true;
}

int zv_os_wait(long pid) {
    int st = 0;
    for (;;) {
        pid_t r = waitpid(static_cast<pid_t>(pid), &st, 0);
        if (r == static_cast<pid_t>(pid)) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

namespace {

// Reads a small /proc file into buf (zero-terminated); returns its length or -1.
ssize_t read_small(const char *path, char *buf, std::size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, cap - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = 0;
    return n;
}

// The kernel keeps only the first 15 bytes of a program name in "comm".
constexpr std::size_t kCommMax = 15;

bool proc_matches(const char *pid_dir, const std::string &name) {
    char path[64], buf[4096];
    // An ended process that its parent has not collected yet no longer runs.
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_dir);
    if (read_small(path, buf, sizeof buf) > 0) {
        const char *close_paren = std::strrchr(buf, ')');
        if (close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X'))
            return false;
    }
    std::snprintf(path, sizeof path, "/proc/%s/exe", pid_dir);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::string exe(buf);
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        std::string base = exe.substr(exe.rfind('/') + 1);
        if (strcasecmp(base.c_str(), name.c_str()) == 0) return true;
    }
    std::snprintf(path, sizeof path, "/proc/%s/comm", pid_dir);
    n = read_small(path, buf, sizeof buf);
    if (n <= 0) return false;
    if (buf[n - 1] == '\n') buf[--n] = 0;
    if (strcasecmp(buf, name.c_str()) == 0) return true;
    // A long name shows up cut to 15 bytes.
    return name.size() > kCommMax && static_cast<std::size_t>(n) == kCommMax &&
           strncasecmp(buf, name.c_str(), kCommMax) == 0;
}

}  // namespace

bool zv_os_process_running(const std::string &name) {
    DIR *d = opendir("/proc");
    if (!d) return false;
    const pid_t self = getpid();
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == 0 || *end != 0 || pid <= 0 || pid == self) continue;
        if (proc_matches(e->d_name, name)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

void zv_os_sleep_ms(unsigned ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned long long zv_os_mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
}
