// updater: installs a downloaded setup program once the desktop client has ended.
//
//   updater <installation dir> <setup file name> <program name> <silent flag>
//
// It waits (up to 120 one-second pauses) until no process named <program name>
// runs, writes a fresh log "ver.txt" into the installation folder, runs
// "<dir>/Update/<setup>" and removes it, and with silent flag "1" starts
// "<dir>/<program>" again. The setup program must resolve to a file inside the
// installation folder; nothing is ever run through a shell.
#include "os/zv_os.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWaitLimit = 120;  // one-second pauses before giving up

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

bool has_dotdot(const std::string &name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        if (name.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// The setup file's real location when it lies inside the installation folder
// (after following every link), or "" when it leaves it.
std::string setup_inside(const std::string &setup_path, const std::string &name, const std::string &inst) {
    if (has_dotdot(name)) return "";
    char real_setup[PATH_MAX], real_inst[PATH_MAX];
    if (!realpath(setup_path.c_str(), real_setup) || !realpath(inst.c_str(), real_inst)) return "";
    std::string base(real_inst);
    if (base != "/") base += "/";
    std::string real(real_setup);
    if (real.compare(0, base.size(), base) != 0) return "";
    return real;
}

void install(const std::string &inst, const std::string &setup_name, bool silent) {
    const std::string setup_path = inst + "/Update/" + setup_name;
    if (!is_file(setup_path)) return;
    std::string real = setup_inside(setup_path, setup_name, inst);
    if (real.empty()) {
        ver_log("refuse setup %s: it lies outside %s\n", setup_path.c_str(), inst.c_str());
        return;
    }
    ver_log("%s exist\n", setup_path.c_str());
    std::vector<std::string> args;
    if (silent) {
        ver_log("run setup as slient.\n");
        args = {"/S", "/D='" + inst + "'"};
    }
    std::string err;
    long pid = zv_os_spawn(real, args, &err);
    if (pid < 0)
        ver_log("cannot start setup %s: %s\n", real.c_str(), err.c_str());
    else
        zv_os_wait(pid);
    ver_log("setup run completed\n");
    unlink(setup_path.c_str());
    ver_log("delete file %s\n", setup_path.c_str());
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
        zv_os_spawn_detached(program_path, {}, &err);
    }
    return 0;
}
