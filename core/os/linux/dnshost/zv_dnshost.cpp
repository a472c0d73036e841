// The host's side of the adapter DNS hand-off on Linux (see zv_dnshost.h).
//
// systemd-resolved: the adapter's link gets the servers, the routing domain "~." and
// default-route on through org.freedesktop.resolve1.Manager; restore is RevertLink.
//
// Resolver file: before the first change the file is kept in the saved copy, whose first
// line records what the file was, followed by the file's bytes (for a symbolic link the
// bytes of its target, so that the machine's servers stay readable from the copy):
//   "# zarvo saved resolver file: regular"
//   "# zarvo saved resolver file: symlink <target>"
//   "# zarvo saved resolver file: absent"
// A regular file is rewritten in place, never renamed over: it may be a bind mount (as
// "ip netns exec" sets up for /etc/netns/<ns>/resolv.conf). A symbolic link is replaced by
// a regular file and comes back as the same link.
#include "zv_dnshost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/linux/zv_resolv_paths.h"
#include "os/linux/zv_sdbus_linux.h"

namespace {

constexpr const char *k_resolve_name = "org.freedesktop.resolve1";
constexpr const char *k_resolve_path = "/org/freedesktop/resolve1";
constexpr const char *k_manager_iface = "org.freedesktop.resolve1.Manager";
constexpr uint64_t k_probe_usec = 1000 * 1000;   // is the bus there, is resolved there
constexpr uint64_t k_change_usec = 5000 * 1000;  // a link change (resolved may ask polkit)
constexpr size_t k_max_file = 1 << 20;           // resolver files are a few hundred bytes
constexpr size_t k_max_servers = 16;
constexpr const char *k_saved_tag = "# zarvo saved resolver file: ";

std::atomic<zv_dnshost_print_fn> g_print{nullptr};
std::mutex g_mu;

// The link whose DNS the last set gave to resolved (index 0: none).
int g_link_index = 0;
std::string g_link_name;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    zv_dnshost_print_fn fn = g_print.load();
    if (!fn) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fn(line);
}

// A text from outside as it may appear inside one printed line: control characters and
// bytes above 126 as \xNN, at most 64 characters.
std::string shown(const char *s) {
    std::string out;
    if (!s) return "(null)";
    for (size_t i = 0; s[i] && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c > 126) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (strlen(s) > 64) out += "...";
    return out;
}

bool has_control(const std::string &s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

struct Server {
    int family;
    unsigned char bytes[16];
    std::string text;  // written back from the bytes, never the caller's text
};

// Splits the server texts at "," and blanks and takes each as an IPv4 or IPv6 address.
// Anything else refuses the whole list.
bool parse_servers(const char *servers, const char *extra, std::vector<Server> *out) {
    for (const char *list : {servers, extra}) {
        if (!list) continue;
        std::string s(list);
        size_t i = 0;
        while (i < s.size()) {
            size_t b = s.find_first_not_of(", \t", i);
            if (b == std::string::npos) break;
            size_t e = s.find_first_of(", \t", b);
            if (e == std::string::npos) e = s.size();
            std::string tok = s.substr(b, e - b);
            i = e;
            Server sv{};
            if (inet_pton(AF_INET, tok.c_str(), sv.bytes) == 1) {
                sv.family = AF_INET;
            } else if (inet_pton(AF_INET6, tok.c_str(), sv.bytes) == 1) {
                sv.family = AF_INET6;
            } else {
                say("dns: refused server text `%s`: not an IPv4 or IPv6 address", shown(tok.c_str()).c_str());
                return false;
            }
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(sv.family, sv.bytes, buf, sizeof buf);
            sv.text = buf;
            if (out->size() >= k_max_servers) {
                say("dns: refused: more than %zu DNS servers", k_max_servers);
                return false;
            }
            out->push_back(sv);
        }
    }
    if (out->empty()) {
        say("dns: refused: no DNS server given");
        return false;
    }
    return true;
}

std::string server_list(const std::vector<Server> &sv) {
    std::string s;
    for (const Server &v : sv) s += (s.empty() ? "" : ", ") + v.text;
    return s;
}

// ---------------------------------------------------------------------------------------
// systemd-resolved

struct Bus {
    sd_bus *bus = nullptr;
    ~Bus() { sd_bus_close_unref(bus); }
};

struct Msg {
    sd_bus_message *m = nullptr;
    ~Msg() { sd_bus_message_unref(m); }
};

struct Err {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Err() { sd_bus_error_free(&e); }
    std::string text(int r) const { return e.message ? e.message : e.name ? e.name : strerror(-r); }
};

int open_system_bus(sd_bus **out) {
    return zv_sdbus_open_system(out, k_probe_usec);
}

// True when the system bus answers and somebody owns resolved's name (asking for the
// owner does not start resolved).
bool resolved_runs(Bus *b) {
    if (open_system_bus(&b->bus) < 0) return false;
    Msg req, reply;
    Err err;
    if (sd_bus_message_new_method_call(b->bus, &req.m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "NameHasOwner") < 0 ||
        sd_bus_message_append(req.m, "s", k_resolve_name) < 0)
        return false;
    if (sd_bus_call(b->bus, req.m, k_probe_usec, &err.e, &reply.m) < 0) return false;
    int owned = 0;
    if (sd_bus_message_read(reply.m, "b", &owned) < 0) return false;
    return owned != 0;
}

// A Manager method whose arguments fill() appends; the reply carries nothing we use.
template <typename Fill>
int manager_call(sd_bus *bus, const char *member, Err *err, Fill fill) {
    Msg req, reply;
    int r =
        sd_bus_message_new_method_call(bus, &req.m, k_resolve_name, k_resolve_path, k_manager_iface, member);
    if (r < 0) return r;
    sd_bus_message_set_auto_start(req.m, 0);
    r = fill(req.m);
    if (r < 0) return r;
    return sd_bus_call(bus, req.m, k_change_usec, &err->e, &reply.m);
}

int set_link_dns(sd_bus *bus, int ifindex, const std::vector<Server> &servers, Err *err) {
    return manager_call(bus, "SetLinkDNS", err, [&](sd_bus_message *m) {
        int r = sd_bus_message_append(m, "i", static_cast<int32_t>(ifindex));
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
        for (const Server &s : servers) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(s.family));
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.bytes, s.family == AF_INET ? 4 : 16);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    });
}

int revert_link(sd_bus *bus, int ifindex, Err *err) {
    return manager_call(bus, "RevertLink", err, [&](sd_bus_message *m) {
        return sd_bus_message_append(m, "i", static_cast<int32_t>(ifindex));
    });
}

int resolved_set(sd_bus *bus, const char *adapter, const std::vector<Server> &servers) {
    if (!adapter || !*adapter) {
        say("dns: refused: no adapter name given");
        return 0;
    }
    int ifindex = static_cast<int>(if_nametoindex(adapter));
    if (ifindex <= 0) {
        say("dns: no interface named `%s`", shown(adapter).c_str());
        return 0;
    }
    if (g_link_index && g_link_index != ifindex) {
        // The adapter changed: the old link gives its servers back first.
        Err err;
        int r = revert_link(bus, g_link_index, &err);
        if (r < 0)
            say("dns: link %s (index %d): RevertLink failed: %s", g_link_name.c_str(), g_link_index,
                err.text(r).c_str());
        else
            say("dns: link %s (index %d) reverted (systemd-resolved)", g_link_name.c_str(), g_link_index);
        g_link_index = 0;
    }
    std::string name = shown(adapter);  // for the printed lines
    const char *step = "SetLinkDNS";
    Err err;
    int r = set_link_dns(bus, ifindex, servers, &err);
    if (r >= 0) {
        step = "SetLinkDomains";
        r = manager_call(bus, step, &err, [&](sd_bus_message *m) {
            return sd_bus_message_append(m, "ia(sb)", static_cast<int32_t>(ifindex), 1, ".", 1);
        });
    }
    if (r >= 0) {
        step = "SetLinkDefaultRoute";
        r = manager_call(bus, step, &err, [&](sd_bus_message *m) {
            return sd_bus_message_append(m, "ib", static_cast<int32_t>(ifindex), 1);
        });
    }
    if (r < 0) {
        Err rerr;
        int rr = revert_link(bus, ifindex, &rerr);
        say("dns: link %s (index %d): %s failed: %s; %s%s (systemd-resolved)", name.c_str(), ifindex, step,
            err.text(r).c_str(), rr < 0 ? "reverting the link failed too: " : "link reverted",
            rr < 0 ? rerr.text(rr).c_str() : "");
        return 0;
    }
    g_link_index = ifindex;
    g_link_name = name;
    say("dns: link %s (index %d): server%s %s, routing domain ~., default route on (systemd-resolved)",
        name.c_str(), ifindex, servers.size() > 1 ? "s" : "", server_list(servers).c_str());
    return 1;
}

int resolved_restore() {
    int ifindex = g_link_index;
    std::string name = g_link_name;
    char now[IF_NAMESIZE];
    Bus b;
    if (!resolved_runs(&b)) {
        // resolved forgets a link's settings when it ends.
        say("dns: link %s (index %d): systemd-resolved does not run any more, nothing to revert",
            name.c_str(), ifindex);
    } else if (!if_indextoname(static_cast<unsigned>(ifindex), now)) {
        say("dns: link %s (index %d) is gone already", name.c_str(), ifindex);
    } else {
        Err err;
        int r = revert_link(b.bus, ifindex, &err);
        if (r < 0 && !sd_bus_error_has_name(&err.e, "org.freedesktop.resolve1.NoSuchLink")) {
            say("dns: link %s (index %d): RevertLink failed: %s", name.c_str(), ifindex, err.text(r).c_str());
            return 0;
        }
        if (r < 0)
            say("dns: link %s (index %d) is gone already", name.c_str(), ifindex);
        else
            say("dns: link %s (index %d) reverted (systemd-resolved)", name.c_str(), ifindex);
    }
    g_link_index = 0;
    g_link_name.clear();
    return 1;
}

// ---------------------------------------------------------------------------------------
// The resolver file

std::string saved_path() {
    return std::string(zv_resolv_state_dir()) + "/" + ZV_RESOLV_SAVED_NAME;
}

bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads at most k_max_file bytes (following links); false with errno set otherwise.
bool read_file(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > k_max_file) {
            close(fd);
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

void sync_dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Creates the folder and its missing parents with mode 0755.
bool make_dirs(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes path through a temporary name beside it and a rename: the new file appears
// whole or not at all, and replaces a symbolic link at path (not its target).
bool write_replacing(const std::string &path, const std::string &data, mode_t mode) {
    std::string tmp = path + ".zarvo-tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    sync_dir_of(path);
    return true;
}

// Rewrites a regular file's bytes through its own inode (it may be a bind mount).
bool write_in_place(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, data) && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) errno = e;
    return ok;
}

// The resolver file gets data as its content: in place when it is a regular file, else
// a new regular file (mode 0644) takes the place of the link or of nothing.
bool put_content(const std::string &path, const std::string &data) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return write_in_place(path, data);
    return write_replacing(path, data, 0644);
}

bool put_link(const std::string &path, const std::string &target) {
    std::string tmp = path + ".zarvo-tmp";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    sync_dir_of(path);
    return true;
}

// What the resolver file is now, as the saved copy's text. False (with a printed line)
// when it cannot be kept.
bool snapshot(const std::string &path, std::string *copy) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            say("dns: cannot read %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        *copy = std::string(k_saved_tag) + "absent\n";
        return true;
    }
    std::string content;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
            say("dns: cannot read the link %s: %s", path.c_str(),
                n < 0 ? strerror(errno) : "target too long");
            return false;
        }
        std::string t(target, static_cast<size_t>(n));
        if (has_control(t)) {
            say("dns: %s links to a name with control characters; left alone", path.c_str());
            return false;
        }
        // The target's servers stay readable from the copy; a dangling link keeps none.
        if (!read_file(path, &content)) content.clear();
        *copy = std::string(k_saved_tag) + "symlink " + t + "\n" + content;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        say("dns: %s is neither a file nor a symbolic link; left alone", path.c_str());
        return false;
    }
    if (!read_file(path, &content)) {
        say("dns: cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    *copy = std::string(k_saved_tag) + "regular\n" + content;
    return true;
}

// Puts the saved copy back and deletes it. Returns 1 when done (or nothing was saved).
int file_restore(const char *why) {
    std::string path = zv_resolv_conf_path();
    std::string saved = saved_path();
    std::string copy;
    if (!read_file(saved, &copy)) {
        if (errno == ENOENT) return 1;
        say("dns: cannot read %s: %s; %s left as it is", saved.c_str(), strerror(errno), path.c_str());
        return 0;
    }
    size_t eol = copy.find('\n');
    std::string head = copy.substr(0, eol);
    std::string body = eol == std::string::npos ? "" : copy.substr(eol + 1);
    size_t tag = strlen(k_saved_tag);
    bool ok;
    if (eol == std::string::npos || head.compare(0, tag, k_saved_tag) != 0) {
        say("dns: %s is not a saved resolver file; %s left as it is", saved.c_str(), path.c_str());
        return 0;
    }
    std::string kind = head.substr(tag);
    if (kind == "regular") {
        ok = put_content(path, body);
    } else if (kind.compare(0, 8, "symlink ") == 0 && kind.size() > 8) {
        ok = put_link(path, kind.substr(8));
    } else if (kind == "absent") {
        ok = unlink(path.c_str()) == 0 || errno == ENOENT;
    } else {
        say("dns: %s is not a saved resolver file; %s left as it is", saved.c_str(), path.c_str());
        return 0;
    }
    if (!ok) {
        say("dns: restoring %s failed: %s; the original stays in %s", path.c_str(), strerror(errno),
            saved.c_str());
        return 0;
    }
    unlink(saved.c_str());
    sync_dir_of(saved);
    say("dns: %s restored%s", path.c_str(), why);
    return 1;
}

int file_set(const std::vector<Server> &servers) {
    std::string path = zv_resolv_conf_path();
    std::string dir = zv_resolv_state_dir();
    std::string saved = saved_path();
    if (has_control(path) || has_control(saved)) {
        say("dns: refused: the resolver file or state folder name has control characters");
        return 0;
    }
    struct stat st;
    bool had_saved = lstat(saved.c_str(), &st) == 0;
    if (had_saved) {
        // Only a copy of ours can be put back later.
        std::string copy;
        if (!read_file(saved, &copy) || copy.compare(0, strlen(k_saved_tag), k_saved_tag) != 0) {
            say("dns: %s is not a saved resolver file; %s left alone", saved.c_str(), path.c_str());
            return 0;
        }
    } else {
        // The original is kept before anything changes; a copy that exists already is
        // the original from an earlier set and is never overwritten.
        std::string copy;
        if (!snapshot(path, &copy)) return 0;
        if (!make_dirs(dir) || !write_replacing(saved, copy, 0644)) {
            say("dns: cannot save %s in %s: %s; left alone", path.c_str(), saved.c_str(), strerror(errno));
            return 0;
        }
    }
    std::string text = "# written by zarvo while its tunnel is up; the original is in " + saved + "\n";
    for (const Server &s : servers) text += "nameserver " + s.text + "\n";
    if (!put_content(path, text)) {
        say("dns: writing %s failed: %s", path.c_str(), strerror(errno));
        file_restore(" after the failed change");
        return 0;
    }
    say("dns: %s now points at %s (original saved in %s)", path.c_str(), server_list(servers).c_str(),
        saved.c_str());
    return 1;
}

}  // namespace

void zv_dnshost_set_print(zv_dnshost_print_fn fn) {
    g_print.store(fn);
}

int zv_dnshost_modify(const char *adapter, const char *servers, const char *extra, int set) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!set) {
        // A resolver file saved by a set made while resolved did not run is put back too.
        int done = g_link_index ? resolved_restore() : 1;
        return file_restore("") && done;
    }
    std::vector<Server> list;
    if (!parse_servers(servers, extra, &list)) return 0;
    Bus b;
    if (resolved_runs(&b)) return resolved_set(b.bus, adapter, list);
    return file_set(list);
}

bool zv_dnshost_recover(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    return file_restore(" from the copy an earlier run left") == 1;
}

const char *zv_dnshost_resolv_path(void) {
    return zv_resolv_conf_path();
}

const char *zv_dnshost_saved_path(void) {
    thread_local std::string p;
    p = saved_path();
    return p.c_str();
}
