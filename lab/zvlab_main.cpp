// zvlab entry: parses the lab file, starts each service in file order, waits for
// SIGINT/SIGTERM (SIGUSR1 asks every service for a status dump), stops them in reverse.
#include "zvlab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/zv_event.h"

namespace zvlab {

// A function-local static is built on first call, so Registrar objects in other files can push
// into it during static initialization, whatever order those files are initialized in.
std::vector<ServiceInfo> &registry() {
    static std::vector<ServiceInfo> r;
    return r;
}

// Serializes log output from all service threads so two lines never interleave on standard error.
static std::mutex g_log_mu;

void log(const std::string &label, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // Messages are cut to 2047 characters; a newline is added only when the message does not
    // already end in one, so log("center", "started") prints "zvlab center: started".
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(g_log_mu);
    size_t n = strlen(buf);
    fprintf(stderr, "zvlab %s: %s%s", label.c_str(), buf, (n && buf[n - 1] == '\n') ? "" : "\n");
    fflush(stderr);
}

std::string Section::str(const std::string &key, const std::string &def) const {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
}

long Section::num(const std::string &key, long def, long min, long max) const {
    auto it = values.find(key);
    if (it == values.end()) return def;
    const std::string &v = it->second;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal, so "010" reads as 8. The check rejects
    // an empty value, trailing characters such as "80x", overflow, and values outside min..max,
    // e.g. "70000" against 1..65535.
    long n = strtol(v.c_str(), &end, 0);
    if (v.empty() || *end || errno || n < min || n > max)
        throw BadValue("[" + label() + "] " + key + ": cannot parse number `" + v + "` (range " +
                       std::to_string(min) + ".." + std::to_string(max) + ")");
    return n;
}

bool Section::flag(const std::string &key, bool def) const {
    auto it = values.find(key);
    if (it == values.end()) return def;
    const std::string &v = it->second;
    // Matching is exact and case-sensitive, so "Yes" throws BadValue.
    if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
    if (v == "0" || v == "no" || v == "false" || v == "off") return false;
    throw BadValue("[" + label() + "] " + key + ": expected yes/no, got `" + v + "`");
}

bool Section::uids(const std::string &key, std::vector<uint32_t> *out, std::string *err) const {
    // An absent key reads as "", giving no items and true. Items are appended to *out without
    // clearing it and stay there when a later item fails; "1, 2" passes (strtoul skips leading
    // blanks) while "1 ,2" and "1,,2" fail.
    std::stringstream list(str(key));
    for (std::string u; std::getline(list, u, ',');) {
        char *end = nullptr;
        unsigned long v = strtoul(u.c_str(), &end, 10);
        if (u.empty() || *end || v == 0 || v > 0xffffffffUL) {
            *err = key + ": `" + u + "` is not a user id";
            return false;
        }
        out->push_back(static_cast<uint32_t>(v));
    }
    return true;
}

std::string addr_text(uint32_t addr_be, uint16_t port) {
    char ip[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = addr_be;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(port);
}

int udp_bind(const std::string &ip, uint16_t port, int extra_type, int buf_bytes, std::string *err) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | extra_type, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (buf_bytes) zv_ev_sock_buffers(fd, buf_bytes);  // best effort
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only a dotted IPv4 address parses; a host name such as "localhost" fails here. Each failure
    // path closes fd before returning -1.
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        *err = "bind: cannot parse address `" + ip + "`";
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *err = "bind " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void control_answer_one(int listen_fd, const std::function<std::string(const std::string &)> &command) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept returns without calling command.
    if (fd < 0) return;
    std::string line;
    char ch;
    pollfd p{fd, POLLIN, 0};
    // The deadline covers the whole line, not each byte: the time left is recomputed before every
    // poll.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (line.size() < 256) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A timeout or poll error ends reading, and command still receives what arrived so far.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // Reading one byte at a time consumes nothing past the newline; EOF also ends the line,
        // and '\r' is dropped so "status\r\n" arrives as "status".
        if (recv(fd, &ch, 1, 0) != 1 || ch == '\n') break;
        if (ch != '\r') line += ch;
    }
    std::string reply = command(line);
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; the reply goes in one
    // send whose short or failed result is ignored.
    ssize_t w = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)w;
    close(fd);
}

int control_listen(long port, std::string *err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 8) == 0) return fd;
    }
    *err = "control 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
}

// Strips spaces, tabs and the '\r' left by CRLF files; an all-blank string gives "".
static std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_lab_text(const std::string &text, std::vector<Section> *out, std::string *err) {
    std::istringstream in(text);
    std::string raw;
    int lineno = 0;
    // out is cleared first; on a parse error it keeps the sections read before the bad line.
    out->clear();
    while (std::getline(in, raw)) {
        ++lineno;
        std::string l = trim(raw);
        // Only whole lines are comments: "port = 1 # x" keeps "1 # x" as its value.
        if (l.empty() || l[0] == '#' || l[0] == ';') continue;
        if (l[0] == '[') {
            if (l.back() != ']') {
                *err = "line " + std::to_string(lineno) + ": unterminated section header `" + l + "`";
                return false;
            }
            std::string inner = trim(l.substr(1, l.size() - 2));
            Section s;
            // The header splits at its first blank: "[center east]" gives service "center" and
            // instance "east"; with no blank the instance stays "".
            size_t sp = inner.find_first_of(" \t");
            s.service = inner.substr(0, sp);
            if (sp != std::string::npos) s.instance = trim(inner.substr(sp));
            s.line = lineno;
            if (s.service.empty()) {
                *err = "line " + std::to_string(lineno) + ": empty section name";
                return false;
            }
            out->push_back(std::move(s));
            continue;
        }
        size_t eq = l.find('=');
        // A key line before any section header is an error, since there is no section to hold it.
        if (eq == std::string::npos || out->empty()) {
            *err = "line " + std::to_string(lineno) + ": expected `key = value` inside a section, got `" + l +
                   "`";
            return false;
        }
        // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c".
        std::string k = trim(l.substr(0, eq)), v = trim(l.substr(eq + 1));
        if (k.empty()) {
            *err = "line " + std::to_string(lineno) + ": empty key";
            return false;
        }
        // A repeated key overwrites the earlier value.
        out->back().values[k] = v;
    }
    return true;
}

}  // namespace zvlab

using namespace zvlab;

static void usage(FILE *f) {
    fprintf(f, "usage: zvlab <lab-file>\n       zvlab --help\n\nservices:\n");
    for (auto &s : registry()) fprintf(f, "  %-12s %s\n", s.name, s.help);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        usage(stderr);
        return 2;
    }
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        usage(stdout);
        return 0;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        fprintf(stderr, "zvlab: cannot open lab file %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<Section> sections;
    std::string err;
    if (!parse_lab_text(ss.str(), &sections, &err)) {
        fprintf(stderr, "zvlab: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    // A file holding only blanks or comments parses but would start nothing, so it is refused.
    if (sections.empty()) {
        fprintf(stderr, "zvlab: %s: no services named\n", argv[1]);
        return 1;
    }

    // Block the signals before any service thread starts so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Service>> running;
    int rc = 0;
    for (auto &s : sections) {
        const ServiceInfo *info = nullptr;
        // No break: if two registrations share a name, the later one wins.
        for (auto &r : registry())
            if (s.service == r.name) info = &r;
        if (!info) {
            fprintf(stderr, "zvlab: %s:%d: unknown service `%s`\n", argv[1], s.line, s.service.c_str());
            rc = 1;
            break;
        }
        auto svc = info->factory();
        std::string e;
        bool ok = false;
        // Only BadValue from the typed accessors becomes a start error; other exceptions propagate
        // out of main.
        try {
            ok = svc->start(s, &e);
        } catch (const BadValue &bv) {
            e = bv.what();
        }
        // The first failure stops further starts; services already running are still stopped
        // below, and main returns 1.
        if (!ok) {
            fprintf(stderr, "zvlab: [%s] cannot start: %s\n", s.label().c_str(), e.c_str());
            rc = 1;
            break;
        }
        log(s.label(), "started");
        running.push_back(std::move(svc));
    }

    if (rc == 0) {
        // Printed and flushed only after every service started, so a reader of stdout knows the
        // lab is up.
        printf("zvlab ready\n");
        fflush(stdout);
        for (;;) {
            int sig = 0;
            // SIGUSR1 dumps every running service and keeps waiting; SIGINT or SIGTERM leaves the
            // loop.
            sigwait(&set, &sig);
            if (sig == SIGUSR1) {
                for (auto &s : running) s->dump();
                continue;
            }
            break;
        }
    }
    // Stops in reverse start order, so each service is stopped before those started ahead of it.
    for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->stop();
    return rc;
}
