// Client side of the keeper channel and the updater launch.
#include "zv_keeper_client.h"

#include "os/zv_os.h"
#include "zv_keeper_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes the effective user, the socket override and the runtime folder as arguments. A non-empty
// override wins, then the administrator path, then an absolute runtime folder; anything else falls
// back to /tmp. Example: euid 1000, no override, runtime folder "run/user" (not absolute) gives
// "/tmp/zarvo-1000/sdwan.sock".
std::string zv_keeper_socket_path_for(unsigned euid, const char *env_socket, const char *runtime_dir) {
    if (env_socket && *env_socket) return env_socket;
    if (euid == 0) return "/run/zarvo/sdwan.sock";
    if (runtime_dir && runtime_dir[0] == '/') return std::string(runtime_dir) + "/zarvo/sdwan.sock";
    return "/tmp/zarvo-" + std::to_string(euid) + "/sdwan.sock";
}

std::string zv_keeper_socket_path() {
    return zv_keeper_socket_path_for(geteuid(), std::getenv("ZV_KEEPER_SOCKET"),
                                     std::getenv("XDG_RUNTIME_DIR"));
}

bool zv_keeper_is_running() {
    // The keeper compares zero-terminated texts; the zero is part of the message.
    static const char kStart[] = "start";
    // sizeof counts the terminating zero, so 6 bytes go out; a listener with a full queue is
    // waited for up to 1000 ms.
    return zv_ipc_send(zv_keeper_socket_path(), kStart, sizeof kStart, 1000);
}

bool zv_keeper_send_end() {
    static const char kEnd[] = "end";
    // A wait of 0 makes the send non-blocking, so an absent or busy keeper fails at once.
    return zv_ipc_send(zv_keeper_socket_path(), kEnd, sizeof kEnd, 0);
}

bool zv_keeper_launch(const std::string &keeper_path, const std::string &program, std::string *err) {
    // The program name becomes the keeper's only argument.
    return zv_os_spawn_detached(keeper_path, {program}, err);
}

namespace {

std::string errno_text(const std::string &what, int e) {
    return what + ": " + std::strerror(e);
}

// Copies everything from in to out; false with errno set on failure.
bool copy_fd(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        for (ssize_t off = 0; off < r;) {
            ssize_t w = write(out, buf + off, static_cast<std::size_t>(r - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            off += w;
        }
    }
}

}  // namespace

bool zv_updater_launch(const std::string &updater_path, const std::vector<std::string> &args,
                       std::string *err) {
    std::string dummy;
    // After this line every failure path can write *err without checking for null.
    if (!err) err = &dummy;
    int in = open(updater_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = errno_text("cannot open " + updater_path, errno);
        return false;
    }
    struct stat st;
    // Directories and other non-regular files are refused before any temporary file is created.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = updater_path + " is not a regular file";
        close(in);
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is absolute.
    std::string templ = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/zvupdateXXXXXX";
    // mkostemp creates the file exclusively with mode 0600, so nobody else can
    // slip another program in under the name.
    int out = mkostemp(templ.data(), O_CLOEXEC);
    if (out < 0) {
        *err = errno_text("cannot create a temporary file " + templ, errno);
        close(in);
        return false;
    }
    bool ok = copy_fd(in, out);
    // Captured before close(in), which may overwrite errno.
    int e = errno;
    close(in);
    if (ok && fchmod(out, 0700) != 0) {
        ok = false;
        e = errno;
    }
    // A close error replaces the error code only when nothing failed earlier, so the first failure
    // is the one reported.
    if (close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        *err = errno_text("cannot copy " + updater_path + " to " + templ, e);
        unlink(templ.c_str());
        return false;
    }
    // On failure err is already filled by the spawn call.
    if (!zv_os_spawn_detached(templ, args, err)) {
        unlink(templ.c_str());
        return false;
    }
    return true;
}
