// Stand-in for the programs the keeper and the updater start (desktop client,
// setup program, updater copy). It appends "start <name> <pid> <ms> <args...>" to
// $ZV_STANDIN_LOG, sleeps $ZV_STANDIN_MS milliseconds, appends
// "end <name> <pid> <ms>" and exits 0. Fields are separated by tabs, so arguments
// may hold spaces; <ms> is CLOCK_MONOTONIC, comparable between processes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

long long mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void append(const std::string &line) {
    const char *path = std::getenv("ZV_STANDIN_LOG");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    const char *slash = std::strrchr(argv[0], '/');
    std::string name = slash ? slash + 1 : argv[0];
    std::string pid = std::to_string(getpid());
    std::string line = "start\t" + name + "\t" + pid + "\t" + std::to_string(mono_ms());
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    append(line + "\n");
    if (const char *ms = std::getenv("ZV_STANDIN_MS")) {
        long v = std::strtol(ms, nullptr, 10);
        if (v > 0) usleep(static_cast<useconds_t>(v) * 1000);
    }
    append("end\t" + name + "\t" + pid + "\t" + std::to_string(mono_ms()) + "\n");
    return 0;
}
