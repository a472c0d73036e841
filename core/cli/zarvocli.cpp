// zarvocli: runs the tunnel core from the command line.
//
//   zarvocli --key-file FILE --center HOST [--port N] [--adapter NAME] [--report N] [--no-dns]
//
// The device key (8 characters followed by 32 hexadecimal digits, as issued by the web
// service) is read from a file or from standard input ("-") and is never printed. Every
// event of the core is printed on standard output as "event <code>" (code 4 with its
// text). SIGINT or SIGTERM stops the loop through zvsd_clt_stop; zvsd_clt_destory then
// releases everything.
//
// DNS: unless --no-dns is given, the core's modify-DNS requests are carried out by the
// host's DNS hand-off (systemd-resolved, else the resolver file), whose lines are printed
// as "dns: ..."; a resolver file left replaced by a run that died is put back at start.
//
// Exit status: 0 after a stop request, 2 for bad arguments or key, 3 when the center
// rejected the device (event 8), 4 when the server ordered the client off (event 10),
// 5 when the adapter read was aborted (event 12).
#include <errno.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "zarvocore.h"
#include "zv_dnshost.h"

namespace {

struct Options {
    std::string key_file;
    std::string center;
    long port = 0;
    std::string adapter;
    long report = 1;
    long watch_peer = 0;
    bool no_dns = false;
};

struct Option {
    const char *name;
    const char *arg;  // null: a flag without value
    const char *help;
    bool (*set)(Options *o, const char *v, std::string *err);
};

bool parse_long(const char *v, long min, long max, long *out) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (!*v || *end || errno || n < min || n > max) return false;
    *out = n;
    return true;
}

const Option kOptions[] = {
    {"--key-file", "FILE", "file holding the device key, or - for standard input (required)",
     [](Options *o, const char *v, std::string *) {
         o->key_file = v;
         return true;
     }},
    {"--center", "HOST", "center host name or address (more than 4 characters; required)",
     [](Options *o, const char *v, std::string *err) {
         if (strlen(v) <= 4) {
             *err = "--center: the host must be longer than 4 characters, got `" + std::string(v) + "`";
             return false;
         }
         o->center = v;
         return true;
     }},
    {"--port", "N", "center UDP port (1..65535, default 8001)",
     [](Options *o, const char *v, std::string *err) {
         if (parse_long(v, 1, 65535, &o->port)) return true;
         *err = "--port: expected 1..65535, got `" + std::string(v) + "`";
         return false;
     }},
    {"--adapter", "NAME", "name of the virtual adapter (at most 63 characters)",
     [](Options *o, const char *v, std::string *err) {
         if (strlen(v) > 63) {
             *err = "--adapter: at most 63 characters";
             return false;
         }
         o->adapter = v;
         return true;
     }},
    {"--report", "N", "report level: 0 everything, 1 no DEBUG, 2 no INFO (default 1)",
     [](Options *o, const char *v, std::string *err) {
         if (parse_long(v, 0, 9, &o->report)) return true;
         *err = "--report: expected 0..9, got `" + std::string(v) + "`";
         return false;
     }},
    {"--watch-peer", "UID", "print \"peer UID status S\" whenever the node status of that peer changes",
     [](Options *o, const char *v, std::string *err) {
         if (parse_long(v, 1, 0xffffffffL, &o->watch_peer)) return true;
         *err = "--watch-peer: expected a user id, got `" + std::string(v) + "`";
         return false;
     }},
    {"--no-dns", nullptr, "leave the machine's DNS settings alone (no modify-DNS callback)",
     [](Options *o, const char *, std::string *) {
         o->no_dns = true;
         return true;
     }},
    {"--help", nullptr, "show this help", nullptr},
};

void usage(FILE *f) {
    fprintf(f, "usage: zarvocli --key-file FILE --center HOST [options]\n\noptions:\n");
    for (const Option &o : kOptions) {
        std::string left = std::string(o.name) + (o.arg ? std::string(" ") + o.arg : "");
        fprintf(f, "  %-18s %s\n", left.c_str(), o.help);
    }
    fprintf(f,
            "\nevents are printed as \"event <code>[: text]\", DNS changes as \"dns: ...\".\n"
            "exit status: 0 stopped, 2 bad arguments,\n"
            "3 rejected by the center, 4 ordered off by the server, 5 adapter aborted.\n");
}

// Reads the key text: surrounding blanks and line ends are dropped. The message never
// quotes the key.
bool read_key(const std::string &path, std::string *key, std::string *err) {
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!f) {
        *err = "cannot open key file " + path + ": " + strerror(errno);
        return false;
    }
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    if (f != stdin) fclose(f);
    buf[n] = 0;
    std::string s(buf, n);
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    bool ok = s.size() == 40;
    for (size_t i = 8; ok && i < s.size(); ++i) ok = isxdigit(static_cast<unsigned char>(s[i])) != 0;
    if (!ok) {
        *err = "the device key must be 8 characters followed by 32 hexadecimal digits (" +
               std::to_string(s.size()) + " characters read)";
        return false;
    }
    *key = s;
    return true;
}

std::atomic<int> g_end_code{0};

void on_event(unsigned code, const char *text) {
    if (code == 4 && text) {
        size_t n = strlen(text);
        printf("event 4: %s%s", text, n && text[n - 1] == '\n' ? "" : "\n");
    } else if (code == 5) {
        printf("event 5: %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(text)));
    } else {
        printf("event %u\n", code);
    }
    fflush(stdout);
    if (code == 8 || code == 10 || code == 12) g_end_code = static_cast<int>(code);
}

// One line of the DNS hand-off, printed like the events.
void on_dns_line(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

// The core asks the host to point the system proxy at the local HTTP proxy (disable = 0)
// or to take it away (disable = 1); a headless host only reports the request.
int on_http_proxy(const char *host, unsigned port, int disable) {
    printf("http-proxy %s %s:%u\n", disable ? "remove" : "set", host ? host : "", port);
    fflush(stdout);
    return 1;
}

volatile sig_atomic_t g_stop = 0;

// A stop request that arrives before the loop exists is remembered so the loop is skipped.
void on_signal(int) {
    g_stop = 1;
    zvsd_clt_stop();
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const Option *o = nullptr;
        for (const Option &c : kOptions)
            if (strcmp(argv[i], c.name) == 0) o = &c;
        if (!o) {
            fprintf(stderr, "zarvocli: unknown option `%s` (see --help)\n", argv[i]);
            return 2;
        }
        if (!o->set) {
            usage(stdout);
            return 0;
        }
        if (o->arg && i + 1 >= argc) {
            fprintf(stderr, "zarvocli: %s needs a value %s\n", o->name, o->arg);
            return 2;
        }
        std::string err;
        if (!o->set(&opt, o->arg ? argv[++i] : nullptr, &err)) {
            fprintf(stderr, "zarvocli: %s\n", err.c_str());
            return 2;
        }
    }
    if (opt.key_file.empty() || opt.center.empty()) {
        fprintf(stderr, "zarvocli: --key-file and --center are required (see --help)\n");
        return 2;
    }
    std::string key, err;
    if (!read_key(opt.key_file, &key, &err)) {
        fprintf(stderr, "zarvocli: %s\n", err.c_str());
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("zarvocli: core %08x, %s edition\n", zvsd_version(), zvsd_is_server() ? "router" : "client");
    fflush(stdout);
    zvsd_set_report(static_cast<int>(opt.report));
    zvsd_set_callback(on_event);
    zvsd_set_http_proxy_callback(on_http_proxy);
    if (!opt.no_dns) {
        zv_dnshost_set_print(on_dns_line);
        if (!zv_dnshost_recover())
            printf("dns: the resolver file left by an earlier run could not be put back\n");
        fflush(stdout);
        zvsd_set_modifydns_callback(zv_dnshost_modify);
    }
    zvsd_clt_init(key.c_str(), opt.adapter.empty() ? nullptr : opt.adapter.c_str(), opt.center.c_str(),
                  static_cast<unsigned short>(opt.port));
    // The node status is read from another thread, as a desktop host does.
    std::atomic<bool> watch_end{false};
    std::thread watcher;
    if (opt.watch_peer) {
        watcher = std::thread([&watch_end, uid = static_cast<unsigned>(opt.watch_peer)] {
            int last = -1;
            while (!watch_end.load()) {
                int st = zvsd_get_node_status_ex(uid);
                if (st != last) {
                    printf("peer %u status %d\n", uid, st);
                    fflush(stdout);
                    last = st;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    if (!g_stop) zvsd_clt_loop();
    watch_end = true;
    if (watcher.joinable()) watcher.join();
    zvsd_clt_destory();
    zvsd_set_modifydns_callback(nullptr);
    // The core restores at destroy; whatever it left set (a loop that never got that far)
    // is put back here, and this does nothing when nothing is set.
    if (!opt.no_dns) zv_dnshost_modify(nullptr, nullptr, nullptr, 0);
    zvsd_set_http_proxy_callback(nullptr);
    zvsd_set_callback(nullptr);
    // the key copy is not needed any more
    std::fill(key.begin(), key.end(), '\0');

    switch (g_end_code.load()) {
        case 8:
            fprintf(stderr, "zarvocli: the center rejected this device\n");
            return 3;
        case 10:
            fprintf(stderr, "zarvocli: the server ordered this client off\n");
            return 4;
        case 12:
            fprintf(stderr, "zarvocli: reading from the virtual adapter was aborted\n");
            return 5;
        default:
            return 0;
    }
}
