// Helpers for tests that run the real keeper and updater programs: a temporary
// folder removed afterwards, children that are killed and collected whatever the
// test's outcome, bounded waits, and the stand-in program's run log.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace zvt {

inline long long mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls `cond` every 20 ms for at most `ms` milliseconds.
inline bool wait_until(const std::function<bool()> &cond, int ms) {
    long long deadline = mono_ms() + ms;
    for (;;) {
        if (cond()) return true;
        if (mono_ms() > deadline) return false;
        usleep(20 * 1000);
    }
}

inline bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool write_file(const std::string &p, const std::string &text, mode_t mode = 0644) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && chmod(p.c_str(), mode) == 0;
}

inline bool copy_file(const std::string &from, const std::string &to, mode_t mode = 0755) {
    std::string text = read_file(from);
    return !text.empty() && write_file(to, text, mode);
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// Length of the "MM-D hh:mm:ss " prefix that starts every keeper and updater log
// line (month and day of month, time of day), or 0 when `line` does not start with it.
inline std::size_t log_prefix_len(const std::string &line) {
    auto num = [&](std::size_t &i, std::size_t min_digits, std::size_t max_digits, int lo, int hi) {
        std::size_t start = i;
        int v = 0;
        while (i < line.size() && i - start < max_digits && line[i] >= '0' && line[i] <= '9')
            v = v * 10 + (line[i++] - '0');
        return i - start >= min_digits && v >= lo && v <= hi;
    };
    auto sep = [&](std::size_t &i, char c) { return i < line.size() && line[i++] == c; };
    std::size_t i = 0;
    bool ok = num(i, 2, 2, 1, 12) && sep(i, '-') && num(i, 1, 2, 1, 31) && sep(i, ' ') &&
              num(i, 2, 2, 0, 23) && sep(i, ':') && num(i, 2, 2, 0, 59) && sep(i, ':') &&
              num(i, 2, 2, 0, 60) && sep(i, ' ');
    return ok ? i : 0;
}

// The messages of a keeper or updater log without their prefix; a line without
// the prefix fails the test.
inline std::vector<std::string> strip_prefixes(const std::string &text) {
    std::vector<std::string> out;
    for (auto &line : split_lines(text)) {
        std::size_t n = log_prefix_len(line);
        if (n == 0) ADD_FAILURE() << "log line without the time prefix: '" << line << "'";
        out.push_back(line.substr(n));
    }
    return out;
}

// Removes a folder with everything in it (links are removed, not followed).
inline void remove_tree(const std::string &path) {
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A folder under /tmp, removed with everything in it at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/zvtestXXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~temp_dir() {
        if (!path.empty()) remove_tree(path);
    }
};

// A child process of the test: killed and collected on destruction.
struct child_t {
    pid_t pid = -1;
    int status = -1;  // exit code, 128 + signal, or -1 while running

    child_t() = default;
    child_t(const child_t &) = delete;
    child_t &operator=(const child_t &) = delete;
    ~child_t() { kill_now(); }

    // Starts argv[0] with argv in `cwd` (when not empty), with `env` ("K=V")
    // added to the test's environment. Returns false when it could not start.
    bool start(const std::vector<std::string> &argv, const std::string &cwd = "",
               const std::vector<std::string> &env = {}) {
        std::vector<char *> av;
        std::vector<std::string> store = argv;
        for (auto &s : store) av.push_back(s.data());
        av.push_back(nullptr);
        std::vector<std::string> envs = env;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            for (auto &e : envs) putenv(e.data());
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execv(av[0], av.data());
            _exit(127);
        }
        return true;
    }

    // Waits up to `ms` for the child to end; true with `status` set when it did.
    bool wait_exit(int ms) {
        if (pid <= 0) return status != -1;
        bool done = wait_until(
            [&] {
                int st = 0;
                pid_t r = waitpid(pid, &st, WNOHANG);
                if (r == pid) {
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    pid = -1;
                    return true;
                }
                return false;
            },
            ms);
        return done;
    }

    bool running() {
        if (pid <= 0) return false;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
            return false;
        }
        return true;
    }

    void kill_now() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
    }
};

// One line of the stand-in's run log.
struct run_t {
    bool start = false;
    std::string name;
    long pid = 0;
    long long ms = 0;
    std::vector<std::string> args;
};

inline std::vector<run_t> read_runs(const std::string &path) {
    std::vector<run_t> out;
    for (auto &line : split_lines(read_file(path))) {
        std::vector<std::string> f;
        std::size_t pos = 0;
        for (;;) {
            std::size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        if (f.size() < 4) continue;
        run_t r;
        r.start = f[0] == "start";
        r.name = f[1];
        r.pid = std::atol(f[2].c_str());
        r.ms = std::atoll(f[3].c_str());
        r.args.assign(f.begin() + 4, f.end());
        out.push_back(r);
    }
    return out;
}

inline std::vector<run_t> starts_of(const std::string &path, const std::string &name) {
    std::vector<run_t> out;
    for (auto &r : read_runs(path))
        if (r.start && r.name == name) out.push_back(r);
    return out;
}

// Kills every stand-in run of the log that has not logged its end (programs the
// keeper or updater started and that outlived the test).
inline void kill_unfinished(const std::string &path) {
    auto runs = read_runs(path);
    for (auto &r : runs) {
        if (!r.start) continue;
        bool ended = false;
        for (auto &e : runs) ended = ended || (!e.start && e.pid == r.pid);
        if (!ended && r.pid > 1) kill(static_cast<pid_t>(r.pid), SIGKILL);
    }
}

}  // namespace zvt
