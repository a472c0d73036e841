// Linux keeper channel: a Unix domain socket of type SOCK_SEQPACKET, which keeps
// message boundaries the way a message-mode pipe does. The socket lives in a folder
// that only its owner can enter, next to a lock file that marks the serving keeper.
#include "os/zv_os.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string errno_text(const std::string &what, int e) {
    return what + ": " + std::strerror(e);
}

bool fill_addr(const std::string &path, sockaddr_un *sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Makes sure the socket's folder exists, is a real folder owned by us and is
// closed to everybody else (0700).
bool make_private_dir(const std::string &dir, std::string *err) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = errno_text("cannot create " + dir, errno);
        return false;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno_text("cannot open folder " + dir, errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_uid != geteuid()) {
        *err = dir + " belongs to user " + std::to_string(st.st_uid);
        ok = false;
    }
    if (ok && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        *err = errno_text("cannot make " + dir + " private", errno);
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

int zv_ipc_listen(zv_ipc_server_t *srv, const std::string &path, std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    sockaddr_un sa;
    if (!fill_addr(path, &sa)) {
        *err = "socket path too long or empty: " + path;
        return -1;
    }
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_private_dir(path.substr(0, slash), err)) return -1;

    // One keeper per socket: the lock is held for the keeper's lifetime and is not
    // passed on to the programs it starts.
    std::string lock_path = path + ".lock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        *err = errno_text("cannot open " + lock_path, errno);
        return -1;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        *err = "another keeper serves " + path;
        close(lock_fd);
        return -1;
    }
    // Whatever is left at the path belongs to a keeper that has gone.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno_text("socket", errno);
        close(lock_fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 8) != 0) {
        *err = errno_text("cannot listen on " + path, errno);
        close(fd);
        unlink(path.c_str());
        close(lock_fd);
        return -1;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        *err = errno_text("eventfd", errno);
        close(fd);
        unlink(path.c_str());
        close(lock_fd);
        return -1;
    }
    srv->fd = fd;
    srv->lock_fd = lock_fd;
    srv->wake_fd = wake;
    srv->path = path;
    return 0;
}

int zv_ipc_next(zv_ipc_server_t *srv, char *buf, std::size_t cap, zv_ipc_peer_t *peer) {
    std::memset(buf, 0, cap);
    *peer = zv_ipc_peer_t{};
    struct pollfd pf[2] = {{srv->fd, POLLIN, 0}, {srv->wake_fd, POLLIN, 0}};
    int n = poll(pf, 2, -1);
    if (n < 0) return -1;
    if (pf[1].revents) return 0;
    if (!(pf[0].revents & POLLIN)) return -1;
    int c = accept4(srv->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer->uid = cred.uid;
        // Our own account, or the administrator, which can reach us anyway.
        peer->trusted = cred.uid == geteuid() || cred.uid == 0;
    }
    // A sender writes its one message right after connecting; one that does not
    // within a second is dropped so it cannot hold up the next one.
    struct timeval tv = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t r;
    do {
        r = recv(c, buf, cap - 1, 0);
    } while (r < 0 && errno == EINTR);
    close(c);
    return 1;
}

void zv_ipc_wake(zv_ipc_server_t *srv) {
    if (srv->wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(srv->wake_fd, &one, sizeof one);
    (void)r;
}

void zv_ipc_close(zv_ipc_server_t *srv) {
    if (srv->fd >= 0) {
        close(srv->fd);
        unlink(srv->path.c_str());
    }
    if (srv->wake_fd >= 0) close(srv->wake_fd);
    if (srv->lock_fd >= 0) close(srv->lock_fd);
    srv->fd = srv->wake_fd = srv->lock_fd = -1;
}

bool zv_ipc_send(const std::string &path, const void *msg, std::size_t len, int wait_ms) {
    sockaddr_un sa;
    if (!fill_addr(path, &sa)) return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait_ms > 0 ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return false;
    if (wait_ms > 0) {
        // A listener whose queue is full makes connect wait up to this long.
        struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    bool ok = false;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        ssize_t s;
        do {
            s = send(fd, msg, len, MSG_NOSIGNAL);
        } while (s < 0 && errno == EINTR);
        ok = s == static_cast<ssize_t>(len);
    }
    close(fd);
    return ok;
}
