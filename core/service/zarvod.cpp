// zarvod: the engine service. It runs the tunnel core and the acceleration library with
// the privileges they need (root, or CAP_NET_ADMIN and CAP_NET_RAW) and lets the desktop
// and the command line, which run as the user, drive them over a local Unix socket with
// the control protocol of zvctl.
//
//   zarvod [--socket PATH] [--group NAME] [--foreground]   (detaches without --foreground)
//
// The socket (default /run/zarvo/zarvod.sock, or ZV_CTL_SOCKET) has mode 0660 and the
// group NAME (default "zarvo") when that group exists, else only root may use it. Every
// connection is checked by its peer credentials: root, the socket's owner and members of
// the group are served, anyone else is refused and logged. One epoll loop serves every
// client; the engines hand their events to it through a queue, so a slow client never
// holds up an engine: a client whose unsent output grows past a bound is disconnected.
// SIGTERM or SIGINT stops the acceleration engine, then the tunnel engine, removes the
// socket and exits with status 0.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarvocore.h"
#include "zarvosaas.h"
#include "zv_ctl.h"
#include "zv_svc_adapters.h"
#include "zv_svc_diag.h"
#include "zv_svc_divert.h"
#include "zv_svc_engine.h"
#include "os/linux/zv_uplink.h"

#ifndef ZARVOD_VERSION
#define ZARVOD_VERSION "0"
#endif

namespace {

constexpr size_t kOutMax = 1u << 20;  // unsent bytes of one client before it is dropped
constexpr int kClientsMax = 64;
constexpr int kPingsMax = 16;  // echoes in flight at once, over all clients

struct Options {
    std::string socket_path;
    std::string group = "zarvo";
    std::string direct_list = "/usr/share/zarvo/direct-ipv4.txt";
    bool foreground = false;
};

struct Client {
    int fd = -1;
    uint64_t serial = 0;  // tells a connection from a later one that reuses its descriptor
    uid_t uid = 0;
    std::string in;
    std::string out;
    size_t out_off = 0;
    bool subscribed = false;
    bool want_out = false;  // EPOLLOUT registered
};

int g_epoll = -1;
int g_wake_fd = -1;
std::map<int, Client> g_clients;
uint64_t g_next_serial = 1;

// Echoes run on threads of their own (one waits up to 10 s) and hand their outcome back to the
// loop, which answers the client that asked, if it is still connected.
struct PingDone {
    int fd;
    uint64_t serial;
    uint32_t id;
    int rtt;
};
std::mutex g_ping_mu;
std::vector<PingDone> g_ping_done;
std::atomic<int> g_pings{0};
uid_t g_owner = 0;
gid_t g_group = 0;
bool g_have_group = false;

void usage(FILE *f) {
    fprintf(f,
            "usage: zarvod [--socket PATH] [--group NAME] [--direct-list FILE] [--foreground]\n\n"
            "  --socket PATH       control socket (default %s, or the environment's %s)\n"
            "  --group NAME        group whose members may use the socket (default \"zarvo\")\n"
            "  --direct-list FILE  blocks reached directly while the diversion runs on built-in\n"
            "                      data (default /usr/share/zarvo/direct-ipv4.txt)\n"
            "  --foreground        stay in the foreground (for systemd); else detach once listening\n"
            "  --help              show this help\n",
            ZVCTL_DEFAULT_SOCKET, ZVCTL_SOCKET_ENV);
}

void wake_loop() {
    uint64_t one = 1;
    ssize_t n = write(g_wake_fd, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
}

// ---- peers ---------------------------------------------------------------------------

// Root, the socket's owner and members of the group (primary or supplementary groups of
// the peer's user) may use the service.
bool peer_allowed(uid_t uid) {
    if (uid == 0 || uid == g_owner) return true;
    if (!g_have_group) return false;
    passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (pw.pw_gid == g_group) return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == g_group) return true;
    return false;
}

// ---- requests --------------------------------------------------------------------------

void send_frame(Client *c, const std::string &frame);

void reply(Client *c, cJSON *r) {
    std::string frame;
    if (zvctl_frame_put_json(r, &frame) < 0) {
        cJSON_Delete(r);
        r = zvctl_reply_error(0, "reply too long");
        zvctl_frame_put_json(r, &frame);
    }
    cJSON_Delete(r);
    send_frame(c, frame);
}

// The tunnel engine's adapter while it runs, else 0.
unsigned engine_tun_index() {
    if (!zvsvc_engine_in_loop(ZVCTL_ENGINE_SDWAN)) return 0;
    const int tun = zvsd_tun_index();
    return tun > 0 ? static_cast<unsigned>(tun) : 0;
}

// Requests that change the machine (removing an adapter, diverting traffic) are served to the
// peers allowed to start and stop the engines, asked again when the request comes: a member
// taken out of the group loses them without reconnecting.
bool may_change(const Client *c) {
    return peer_allowed(c->uid);
}

cJSON *handle_divert(const zvctl_request_t &req) {
    std::string err;
    cJSON *r = nullptr;
    switch (req.action) {
        case ZVCTL_DIVERT_START: {
            bool already = false;
            if (zvsvc_divert_start(req.ifindex, req.addr, &already, &err) < 0) break;
            r = zvctl_reply_ok(req.id);
            cJSON_AddBoolToObject(r, "already", already);
            break;
        }
        case ZVCTL_DIVERT_LOAD:
            if (zvsvc_divert_load(req.custom, &err) == 0) r = zvctl_reply_ok(req.id);
            break;
        case ZVCTL_DIVERT_ACTIVE:
            if (zvsvc_divert_set_active(req.active, &err) == 0) r = zvctl_reply_ok(req.id);
            break;
        case ZVCTL_DIVERT_STOP:
            r = zvctl_reply_ok(req.id);
            cJSON_AddBoolToObject(r, "was_running", zvsvc_divert_stop("a client asked") == 0);
            break;
    }
    if (!r) {
        zvsvc_log(ZVSVC_INFO, "divert: %s", err.c_str());
        r = zvctl_reply_error(req.id, err.c_str());
    }
    return r;
}

void handle_request(Client *c, const cJSON *obj) {
    zvctl_request_t req;
    std::string err;
    if (zvctl_request_parse(obj, &req, &err) < 0) {
        zvsvc_log(ZVSVC_INFO, "client uid %u: bad request: %s", static_cast<unsigned>(c->uid), err.c_str());
        reply(c, zvctl_reply_error(req.id, err.c_str()));
        return;
    }
    cJSON *r = nullptr;
    switch (req.op) {
        case ZVCTL_OP_HELLO:
            r = zvctl_reply_ok(req.id);
            cJSON_AddNumberToObject(r, "proto", ZVCTL_PROTO);
            cJSON_AddStringToObject(r, "service", "zarvod " ZARVOD_VERSION);
            cJSON_AddNumberToObject(r, "core", zvsd_version());
            break;
        case ZVCTL_OP_START:
            if (zvsvc_engine_start(&req, &err) < 0)
                r = zvctl_reply_error(req.id, err.c_str());
            else
                r = zvctl_reply_ok(req.id);
            zvctl_request_wipe(&req);
            break;
        case ZVCTL_OP_STOP: {
            int was = zvsvc_engine_stop(req.engine);
            r = zvctl_reply_ok(req.id);
            cJSON_AddBoolToObject(r, "was_running", was == 0);
            break;
        }
        case ZVCTL_OP_STATE: {
            r = zvctl_reply_ok(req.id);
            bool sd = zvsvc_engine_in_loop(ZVCTL_ENGINE_SDWAN), sa = zvsvc_engine_in_loop(ZVCTL_ENGINE_SAAS);
            cJSON *s = cJSON_AddObjectToObject(r, "sdwan");
            cJSON_AddBoolToObject(s, "running", zvsvc_engine_running(ZVCTL_ENGINE_SDWAN));
            cJSON_AddNumberToObject(s, "login", sd ? zvsd_get_login() : 0);
            const int tun = sd ? zvsd_tun_index() : 0;
            cJSON_AddNumberToObject(s, "tun_index", tun);
            // The tunnel address, as the kernel holds it on the engine's adapter.
            char ifname[IF_NAMESIZE] = "";
            const uint32_t own =
                tun > 0 && if_indextoname(static_cast<unsigned>(tun), ifname) ? interface_ipv4(ifname) : 0;
            if (own)
                cJSON_AddStringToObject(s, "address", zvctl_ipv4_text(own).c_str());
            else
                cJSON_AddNullToObject(s, "address");
            cJSON *a = cJSON_AddObjectToObject(r, "saas");
            cJSON_AddBoolToObject(a, "running", zvsvc_engine_running(ZVCTL_ENGINE_SAAS));
            cJSON_AddNumberToObject(a, "login", sa ? saas_get_login() : 0);
            cJSON_AddStringToObject(a, "address", zvctl_ipv4_text(sa ? saas_get_address() : 0).c_str());
            cJSON_AddStringToObject(a, "server", zvctl_ipv4_text(sa ? saas_get_server_address() : 0).c_str());
            break;
        }
        case ZVCTL_OP_NODE: {
            bool sd = zvsvc_engine_in_loop(ZVCTL_ENGINE_SDWAN);
            r = zvctl_reply_ok(req.id);
            cJSON_AddNumberToObject(r, "status", sd ? zvsd_get_node_status(req.uid) : 0);
            cJSON_AddNumberToObject(r, "status_ex", sd ? zvsd_get_node_status_ex(req.uid) : 0);
            break;
        }
        case ZVCTL_OP_ADAPTERS:
            r = zvctl_reply_ok(req.id);
            zvsvc_adapters_reply(r, engine_tun_index());
            break;
        case ZVCTL_OP_ADAPTER_DELETE:
            if (!may_change(c)) {
                r = zvctl_reply_error(req.id, "not permitted");
            } else if (zvsvc_adapter_delete(req.name, engine_tun_index(), &err) < 0) {
                zvsvc_log(ZVSVC_INFO, "client uid %u: adapter %s not deleted: %s",
                          static_cast<unsigned>(c->uid), req.name, err.c_str());
                r = zvctl_reply_error(req.id, err.c_str());
            } else {
                zvsvc_log(ZVSVC_INFO, "client uid %u: adapter %s deleted", static_cast<unsigned>(c->uid),
                          req.name);
                r = zvctl_reply_ok(req.id);
            }
            break;
        case ZVCTL_OP_SAAS_LIST:
            r = zvctl_reply_ok(req.id);
            cJSON_AddNumberToObject(
                r, "size",
                zvsvc_engine_in_loop(ZVCTL_ENGINE_SAAS) ? saas_get_list(req.name, nullptr, 0, req.sep) : -1);
            break;
        case ZVCTL_OP_DIVERT:
            r = may_change(c) ? handle_divert(req) : zvctl_reply_error(req.id, "not permitted");
            break;
        case ZVCTL_OP_SUBSCRIBE:
            c->subscribed = true;
            r = zvctl_reply_ok(req.id);
            break;
        case ZVCTL_OP_PING:
            if (g_pings.fetch_add(1) >= kPingsMax) {
                g_pings.fetch_sub(1);
                r = zvctl_reply_error(req.id, "too many echoes in flight");
                break;
            }
            std::thread([fd = c->fd, serial = c->serial, id = req.id, addr = req.addr, t = req.timeout_ms] {
                const int rtt = zvsvc_ping(addr, static_cast<int>(t));
                {
                    std::lock_guard<std::mutex> lk(g_ping_mu);
                    g_ping_done.push_back({fd, serial, id, rtt < 0 ? -1 : rtt});
                }
                g_pings.fetch_sub(1);
                wake_loop();
            }).detach();
            return;  // answered when the echo ends
        case ZVCTL_OP_IFSTATS: {
            uint64_t rx = 0, tx = 0;
            if (!zvsvc_if_counters(req.ifindex, &rx, &tx)) {
                r = zvctl_reply_error(req.id, "no such interface");
                break;
            }
            r = zvctl_reply_ok(req.id);
            cJSON_AddNumberToObject(r, "rx", static_cast<double>(rx));
            cJSON_AddNumberToObject(r, "tx", static_cast<double>(tx));
            break;
        }
        case ZVCTL_OP_SAAS_COUNTERS: {
            unsigned rx = 0, tx = 0;
            const bool runs = zvsvc_engine_in_loop(ZVCTL_ENGINE_SAAS);
            if (runs) saas_GetIfEntry(&rx, &tx);
            r = zvctl_reply_ok(req.id);
            cJSON_AddBoolToObject(r, "running", runs);
            cJSON_AddNumberToObject(r, "rx", rx);
            cJSON_AddNumberToObject(r, "tx", tx);
            break;
        }
    }
    reply(c, r);
}

// ---- connections -------------------------------------------------------------------------

void drop_client(int fd, const char *why) {
    auto it = g_clients.find(fd);
    if (it == g_clients.end()) return;
    if (why) zvsvc_log(ZVSVC_INFO, "client uid %u: %s", static_cast<unsigned>(it->second.uid), why);
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    g_clients.erase(it);
}

void set_want_out(Client *c, bool want) {
    if (c->want_out == want) return;
    epoll_event ev{};
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.fd = c->fd;
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = want;
}

// Writes what the socket takes now. -1 when the connection failed.
int flush_client(Client *c) {
    while (c->out_off < c->out.size()) {
        ssize_t n =
            send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return -1;
        c->out_off += static_cast<size_t>(n);
    }
    if (c->out_off == c->out.size()) {
        c->out.clear();
        c->out_off = 0;
    } else if (c->out_off > 65536) {
        c->out.erase(0, c->out_off);
        c->out_off = 0;
    }
    set_want_out(c, !c->out.empty());
    return 0;
}

// Queues a frame for the client; the caller's loop pass flushes it. A client that does not
// read is cut off once its backlog passes kOutMax.
void send_frame(Client *c, const std::string &frame) {
    c->out += frame;
}

void accept_clients(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                zvsvc_log(ZVSVC_WARN, "accept: %s", strerror(errno));
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
            zvsvc_log(ZVSVC_WARN, "connection refused: peer credentials unavailable (%s)", strerror(errno));
            close(fd);
            continue;
        }
        if (!peer_allowed(cred.uid)) {
            zvsvc_log(ZVSVC_WARN,
                      "connection refused: uid %u (pid %d) is not root, the owner or in the group",
                      static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
            close(fd);
            continue;
        }
        if (static_cast<int>(g_clients.size()) >= kClientsMax) {
            zvsvc_log(ZVSVC_WARN, "connection refused: uid %u: too many clients (%d)",
                      static_cast<unsigned>(cred.uid), kClientsMax);
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            continue;
        }
        Client &c = g_clients[fd];
        c.fd = fd;
        c.serial = g_next_serial++;
        c.uid = cred.uid;
        zvsvc_log(ZVSVC_DEBUG, "client uid %u connected", static_cast<unsigned>(cred.uid));
    }
}

// Reads and serves what the client sent. false when the connection is to be closed.
bool read_client(Client *c) {
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        std::string err;
        if (n <= 0) {
            if (n == 0 && zvctl_frame_eof(c->in, &err) < 0)
                zvsvc_log(ZVSVC_INFO, "client uid %u: %s", static_cast<unsigned>(c->uid), err.c_str());
            return false;
        }
        c->in.append(chunk, static_cast<size_t>(n));
        for (;;) {
            cJSON *obj = nullptr;
            int r = zvctl_frame_take(&c->in, &obj, &err);
            if (r == 0) break;
            if (r < 0) {
                zvsvc_log(ZVSVC_INFO, "client uid %u: %s; closing", static_cast<unsigned>(c->uid),
                          err.c_str());
                // The reason goes out before the connection closes, as far as the socket takes it.
                cJSON *e = zvctl_reply_error(0, err.c_str());
                std::string frame;
                zvctl_frame_put_json(e, &frame);
                cJSON_Delete(e);
                c->out += frame;
                flush_client(c);
                return false;
            }
            handle_request(c, obj);
            cJSON_Delete(obj);
            if (c->out.size() - c->out_off > kOutMax) {
                zvsvc_log(ZVSVC_WARN, "client uid %u: does not read its replies; disconnected",
                          static_cast<unsigned>(c->uid));
                return false;
            }
        }
    }
}

// Answers the echoes that ended.
void deliver_pings() {
    std::vector<PingDone> done;
    {
        std::lock_guard<std::mutex> lk(g_ping_mu);
        done.swap(g_ping_done);
    }
    for (const PingDone &d : done) {
        auto it = g_clients.find(d.fd);
        if (it == g_clients.end() || it->second.serial != d.serial) continue;
        cJSON *r = zvctl_reply_ok(d.id);
        cJSON_AddNumberToObject(r, "rtt", d.rtt);
        reply(&it->second, r);
        if (flush_client(&it->second) < 0) drop_client(d.fd, nullptr);
    }
}

void deliver_events() {
    std::vector<std::string> frames;
    uint64_t dropped = 0;
    zvsvc_events_take(&frames, &dropped);
    if (dropped)
        zvsvc_log(ZVSVC_WARN, "%llu engine events were dropped (queue full)",
                  static_cast<unsigned long long>(dropped));
    if (frames.empty()) return;
    std::vector<int> slow;
    for (auto &[fd, c] : g_clients) {
        if (!c.subscribed) continue;
        for (const std::string &f : frames) c.out += f;
        if (flush_client(&c) < 0 || c.out.size() - c.out_off > kOutMax) slow.push_back(fd);
    }
    for (int fd : slow) drop_client(fd, "does not read its events; disconnected");
}

// ---- socket ------------------------------------------------------------------------------

// Creates the listening socket with mode 0660 and the group. A socket file left by a
// service that died is replaced; one that answers belongs to a running service.
int open_socket(const Options &o) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (o.socket_path.size() >= sizeof sa.sun_path) {
        zvsvc_log(ZVSVC_ERR, "socket path too long: %s", o.socket_path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, o.socket_path.c_str(), o.socket_path.size() + 1);
    // Started without systemd (pkexec), the runtime folder may not exist yet.
    size_t slash = o.socket_path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "" : o.socket_path.substr(0, slash);
    if (!parent.empty() && mkdir(parent.c_str(), 0755) < 0 && errno != EEXIST)
        zvsvc_log(ZVSVC_WARN, "cannot create %s: %s", parent.c_str(), strerror(errno));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (lstat(o.socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            zvsvc_log(ZVSVC_ERR, "%s exists and is not a socket", o.socket_path.c_str());
            close(fd);
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            zvsvc_log(ZVSVC_ERR, "another service answers on %s", o.socket_path.c_str());
            close(fd);
            return -1;
        }
        unlink(o.socket_path.c_str());
    }
    mode_t old = umask(0117);  // the socket is born 0660, never wider
    int r = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    umask(old);
    if (r < 0) {
        zvsvc_log(ZVSVC_ERR, "cannot bind %s: %s", o.socket_path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    group gr, *found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(o.group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) {
        g_group = gr.gr_gid;
        g_have_group = true;
        if (chown(o.socket_path.c_str(), static_cast<uid_t>(-1), g_group) < 0)
            zvsvc_log(ZVSVC_WARN, "cannot give %s to group %s: %s", o.socket_path.c_str(), o.group.c_str(),
                      strerror(errno));
    } else {
        zvsvc_log(ZVSVC_WARN, "group %s does not exist: only root and uid %u may use the service",
                  o.group.c_str(), static_cast<unsigned>(geteuid()));
    }
    chmod(o.socket_path.c_str(), 0660);
    g_owner = geteuid();
    if (listen(fd, 16) < 0) {
        zvsvc_log(ZVSVC_ERR, "listen: %s", strerror(errno));
        close(fd);
        unlink(o.socket_path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (const char *env = getenv(ZVCTL_SOCKET_ENV); env && *env) o.socket_path = env;
    if (o.socket_path.empty()) o.socket_path = ZVCTL_DEFAULT_SOCKET;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--foreground") {
            o.foreground = true;
        } else if ((a == "--socket" || a == "--group" || a == "--direct-list") && i + 1 < argc &&
                   argv[i + 1][0]) {
            (a == "--socket" ? o.socket_path : a == "--group" ? o.group : o.direct_list) = argv[++i];
        } else {
            fprintf(stderr, "zarvod: bad argument `%s` (see --help)\n", argv[i]);
            return 2;
        }
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);

    // The signals are taken by the loop (signalfd); every thread started later inherits
    // the mask, so none of them is interrupted by them.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int listen_fd = open_socket(o);
    if (listen_fd < 0) return 1;
    // Without --foreground the service detaches once its socket is in place (errors up to
    // here still reach the caller); it keeps the working folder so that a relative socket
    // path can be removed at the end, and its stderr for the log. The loop's descriptors
    // are made after it: a signalfd only reports to the process that registered it.
    if (!o.foreground && daemon(1, 1) < 0) {
        zvsvc_log(ZVSVC_ERR, "cannot detach: %s", strerror(errno));
        unlink(o.socket_path.c_str());
        return 1;
    }
    int sig_fd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
    g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (sig_fd < 0 || g_wake_fd < 0 || g_epoll < 0) {
        zvsvc_log(ZVSVC_ERR, "cannot set up the loop: %s", strerror(errno));
        unlink(o.socket_path.c_str());
        return 1;
    }
    for (int fd : {listen_fd, sig_fd, g_wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    zvsvc_engine_setup(wake_loop);
    zvsvc_divert_set_direct_list(o.direct_list);
    zvsvc_log(ZVSVC_INFO, "zarvod %s (core %08x) listening on %s", ZARVOD_VERSION, zvsd_version(),
              o.socket_path.c_str());

    bool done = false;
    while (!done) {
        epoll_event evs[32];
        int n = epoll_wait(g_epoll, evs, 32, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            zvsvc_log(ZVSVC_ERR, "epoll_wait: %s", strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == listen_fd) {
                accept_clients(listen_fd);
            } else if (fd == sig_fd) {
                signalfd_siginfo si;
                if (read(sig_fd, &si, sizeof si) == sizeof si) {
                    zvsvc_log(ZVSVC_INFO, "signal %u: stopping", si.ssi_signo);
                    done = true;
                }
            } else if (fd == g_wake_fd) {
                uint64_t count;
                ssize_t r = read(g_wake_fd, &count, sizeof count);
                (void)r;
                zvsvc_engine_reap();
                deliver_pings();
            } else {
                auto it = g_clients.find(fd);
                if (it == g_clients.end()) continue;
                Client *c = &it->second;
                bool keep = true;
                if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) keep = read_client(c);
                if (keep && flush_client(c) < 0) keep = false;
                if (keep && c->out.size() - c->out_off > kOutMax) {
                    drop_client(fd, "does not read its replies; disconnected");
                    continue;
                }
                if (!keep) drop_client(fd, nullptr);
            }
        }
        deliver_events();
    }

    // The diversion and the acceleration engine stop first, then the tunnel engine.
    zvsvc_divert_stop("the service is stopping");
    zvsvc_engine_stop(ZVCTL_ENGINE_SAAS);
    zvsvc_engine_stop(ZVCTL_ENGINE_SDWAN);
    deliver_events();
    std::vector<int> fds;
    for (auto &[fd, c] : g_clients) fds.push_back(fd);
    for (int fd : fds) drop_client(fd, nullptr);
    close(listen_fd);
    unlink(o.socket_path.c_str());
    zvsvc_log(ZVSVC_INFO, "zarvod stopped");
    return 0;
}
