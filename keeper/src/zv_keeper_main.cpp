// zarvoprotect: keeps the desktop client running.
//
// The main thread starts the program named on the command line (relative names are
// taken next to this executable), waits for it to end and starts it again after a
// 2-second pause; a run shorter than a second (it could not start, or elevation
// was refused) ends the keeping. A second thread serves the keeper channel: every
// message is logged, and "end" sets the end flag, which the main thread checks
// before each start. The flag is the only thing the threads share besides the log.
#include "os/zv_os.h"
#include "zv_keeper_client.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned kShortRunMs = 1000;  // shorter runs are not repeated
constexpr unsigned kPauseMs = 2000;     // pause between an end and the next start
constexpr std::size_t kMessageMax = 256;

struct keeper_t {
    std::atomic<int> end_flag{0};
    std::mutex log_mu;
    int log_fd = -1;
    zv_ipc_server_t ipc;
};

keeper_t g_keeper;

// One log line: "MM-D hh:mm:ss " and the message, written in one piece.
__attribute__((format(printf, 1, 2))) void keeper_log(const char *fmt, ...) {
    char line[1024];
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
    std::lock_guard<std::mutex> lock(g_keeper.log_mu);
    if (g_keeper.log_fd < 0) return;
    ssize_t w = write(g_keeper.log_fd, line, len);
    (void)w;
}

// Creates every missing component of a relative or absolute folder path.
bool make_dirs(const std::string &path) {
    for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool open_log() {
    const std::string dir = "log/sdwan-protect";
    if (!make_dirs(dir)) return false;
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &tm);
    std::string path = dir + "/zv-protect-" + stamp + ".log";
    // Started twice within a second, both keepers write to the same file.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    g_keeper.log_fd = fd;
    return true;
}

void close_log() {
    std::lock_guard<std::mutex> lock(g_keeper.log_mu);
    if (g_keeper.log_fd >= 0) close(g_keeper.log_fd);
    g_keeper.log_fd = -1;
}

void channel_thread() {
    zv_crash_thread_init();
    char msg[kMessageMax + 1];
    while (!g_keeper.end_flag.load()) {
        zv_ipc_peer_t peer;
        int r = zv_ipc_next(&g_keeper.ipc, msg, sizeof msg, &peer);
        if (r == 0) return;  // the keeper is closing
        if (r < 0) {
            zv_os_sleep_ms(10);  // transient failure; do not spin
            continue;
        }
        // A sender under another account may not steer the keeper.
        if (!peer.trusted) {
            keeper_log("ignored message from user %ld\n", peer.uid);
            continue;
        }
        keeper_log("new client...\n");
        if (std::strcmp(msg, "end") == 0) g_keeper.end_flag.store(1);
    }
    keeper_log("pip end...\n");
}

void keep(const std::string &program) {
    while (!g_keeper.end_flag.load()) {
        keeper_log("start sdwan ....\n");
        unsigned long long started = zv_os_mono_ms();
        std::string err;
        long pid = zv_os_spawn(program, {}, &err);
        if (pid < 0)
            keeper_log("cannot start %s: %s\n", program.c_str(), err.c_str());
        else
            zv_os_wait(pid);
        keeper_log("sdwan end\n");
        if (zv_os_mono_ms() - started < kShortRunMs) break;
        zv_os_sleep_ms(kPauseMs);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string self_dir, self_name;
    if (!zv_os_self_path(&self_dir, &self_name)) {
        std::fprintf(stderr, "zarvoprotect: cannot find its own executable\n");
        return 1;
    }
    zv_crash_install(self_dir, self_name);

    std::string err;
    if (zv_ipc_listen(&g_keeper.ipc, zv_keeper_socket_path(), &err) != 0) {
        std::fprintf(stderr, "zarvoprotect: %s\n", err.c_str());
        return 1;
    }
    if (argc < 2 || argv[1][0] == 0) {
        std::fprintf(stderr, "usage: zarvoprotect <program to keep>\n");
        zv_ipc_close(&g_keeper.ipc);
        return 1;
    }
    if (!open_log()) {
        std::fprintf(stderr, "zarvoprotect: cannot open the log in log/sdwan-protect: %s\n",
                     std::strerror(errno));
        zv_ipc_close(&g_keeper.ipc);
        return 1;
    }
    const std::string program = argv[1][0] == '/' ? std::string(argv[1]) : self_dir + "/" + argv[1];

    keeper_log("Keeper begin...\n");
    std::thread channel(channel_thread);
    keep(program);
    keeper_log("keeper end\n");

    zv_ipc_wake(&g_keeper.ipc);
    channel.join();
    zv_ipc_close(&g_keeper.ipc);
    close_log();
    return 0;
}
