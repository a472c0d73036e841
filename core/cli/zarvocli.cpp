// zarvocli: runs the tunnel core and the acceleration engine from the command line.
//
//   zarvocli --key-file FILE --center HOST [--port N] [--adapter NAME] [--report N] [--no-dns]
//   zarvocli --saas FILE --center HOST [--uplink IFNAME] [--saas-direct FILE] [--port N] ...
//
// The device key and the acceleration key (8 characters followed by 32 hexadecimal digits,
// as issued by the web service) are read from files or from standard input ("-"), never
// from the command line, where every user of the machine could read them, and are never
// printed. Every event of the core is printed on standard output as "event <code>" (code 4
// with its text). SIGINT or SIGTERM stops the loops through zvsd_clt_stop and
// saas_clt_stop; zvsd_clt_destory and saas_clt_destory then release everything.
//
// DNS: unless --no-dns is given, the core's modify-DNS requests are carried out by the
// host's DNS hand-off (systemd-resolved, else the resolver file), whose lines are printed
// as "dns: ..."; a resolver file left replaced by a run that died is put back at start.
//
// Acceleration (--saas): the acceleration library runs on a thread of its own (init, loop,
// destroy) beside the tunnel core, which keeps the main thread when --key-file is given as
// well. Its events are printed as "saas event <code>[: text]". Before it starts, the
// diversion is prepared with the direct list (--saas-direct) and opened on the uplink
// (--uplink, by default the interface of the IPv4 default route); the divert thread then
// runs with acceleration off. Event 5 with the value 1 (the engine is ready for data) starts
// a countdown of two one-second ticks, after which the lists of the engine are loaded
// (custom or built-in, as the engine's lists say) and acceleration is turned on; event 5
// with any value turns it off first. The diversion's lines are printed as
// "divert: <LEVEL> <text>" and its counters in one line at exit.
//
// Exit status: 0 after a stop request, 2 for bad arguments or key, 3 when the center
// rejected the device (event 8), 4 when the server ordered the client off (event 10),
// 5 when the adapter read was aborted (event 12), 6 when the diversion could not be opened.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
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
#include "zarvosaas.h"
#include "zv_divert.h"
#include "zv_divert_saas.h"
#include "zv_dnshost.h"
#include "os/linux/zv_uplink.h"

namespace {

constexpr const char *kDefaultDirectList = "/usr/share/zarvo/direct-ipv4.txt";

struct Options {
    std::string key_file;
    std::string saas_file;
    std::string uplink;
    std::string saas_direct = kDefaultDirectList;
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
    {"--key-file", "FILE", "file holding the device key, or - for standard input",
     [](Options *o, const char *v, std::string *) {
         o->key_file = v;
         return true;
     }},
    {"--saas", "FILE",
     "file holding the acceleration key, or - for standard input (runs the acceleration engine)",
     [](Options *o, const char *v, std::string *) {
         o->saas_file = v;
         return true;
     }},
    {"--uplink", "IFNAME",
     "interface whose outbound traffic is diverted (default: that of the default route)",
     [](Options *o, const char *v, std::string *err) {
         if (!*v || strlen(v) >= IF_NAMESIZE) {
             *err = "--uplink: expected an interface name of 1.." + std::to_string(IF_NAMESIZE - 1) +
                    " characters";
             return false;
         }
         o->uplink = v;
         return true;
     }},
    {"--saas-direct", "FILE",
     "blocks reached directly in built-in mode (default /usr/share/zarvo/direct-ipv4.txt)",
     [](Options *o, const char *v, std::string *) {
         o->saas_direct = v;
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
    {"--port", "N", "center UDP port of both engines (1..65535, default 8001)",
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
    fprintf(f,
            "usage: zarvocli --key-file FILE --center HOST [options]\n"
            "       zarvocli --saas FILE --center HOST [--key-file FILE] [options]\n\noptions:\n");
    for (const Option &o : kOptions) {
        std::string left = std::string(o.name) + (o.arg ? std::string(" ") + o.arg : "");
        fprintf(f, "  %-20s %s\n", left.c_str(), o.help);
    }
    fprintf(f,
            "\nat least one of --key-file and --saas is required; with both, both engines run.\n"
            "events are printed as \"event <code>[: text]\", those of the acceleration engine as\n"
            "\"saas event <code>[: text]\", DNS changes as \"dns: ...\", the diversion's lines as\n"
            "\"divert: <LEVEL> <text>\".\n"
            "exit status: 0 stopped, 2 bad arguments,\n"
            "3 rejected by the center, 4 ordered off by the server, 5 adapter aborted,\n"
            "6 the diversion could not be opened.\n");
}

// Reads a key text: surrounding blanks and line ends are dropped. The message never
// quotes the key.
bool read_key(const char *what, const std::string &path, std::string *key, std::string *err) {
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!f) {
        *err = std::string("cannot open ") + what + " file " + path + ": " + strerror(errno);
        return false;
    }
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    if (f != stdin) fclose(f);
    buf[n] = 0;
    std::string s(buf, n);
    std::fill(buf, buf + sizeof buf, '\0');
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    bool ok = s.size() == 40;
    for (size_t i = 8; ok && i < s.size(); ++i) ok = isxdigit(static_cast<unsigned char>(s[i])) != 0;
    if (!ok) {
        *err = std::string("the ") + what + " must be 8 characters followed by 32 hexadecimal digits (" +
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

// A stop request that arrives before a loop exists is remembered (g_stop): the loop is
// skipped, or the acceleration supervisor repeats the stop until the loop has ended.
void on_signal(int) {
    g_stop = 1;
    zvsd_clt_stop();
    saas_clt_stop();
}

// ---- acceleration ----------------------------------------------------------------------

// The acceleration side of the process: the engine thread, the divert thread and the
// supervisor that plays the host's one-second timer and carries stop requests.
struct SaasRun {
    std::string key;  // the library keeps a pointer into it until saas_clt_destory
    zv_divert_t *divert = nullptr;
    std::atomic<int> countdown{0};  // acceleration data countdown, in one-second ticks
    std::atomic<bool> engine_done{false};
    std::atomic<int> end_code{0};
};
SaasRun *g_saas = nullptr;  // set before the engine thread starts, cleared after it ended

void on_saas_event(unsigned code, const char *text) {
    if (code == 4 && text) {
        size_t n = strlen(text);
        printf("saas event 4: %s%s", text, n && text[n - 1] == '\n' ? "" : "\n");
    } else if (code == 5) {
        unsigned value = static_cast<unsigned>(reinterpret_cast<uintptr_t>(text));
        printf("saas event 5: %u\n", value);
        // Acceleration goes off for any value; ready for data (1) loads the lists anew
        // after the countdown. Unavailable (2) also cancels a countdown still running, or
        // acceleration would be turned on after the session has gone.
        if (g_saas) {
            zv_divert_set_active(g_saas->divert, false);
            g_saas->countdown = value == 1 ? 2 : 0;
        }
    } else {
        printf("saas event %u\n", code);
    }
    fflush(stdout);
    if ((code == 8 || code == 10) && g_saas) g_saas->end_code = static_cast<int>(code);
}

void on_divert_log(void *, int level, const char *line) {
    static const char *const kLevel[] = {"INFO", "WARN", "ERROR"};
    printf("divert: %s %s\n", kLevel[level >= 0 && level <= 2 ? level : 2], line);
    fflush(stdout);
}

// Prepares and opens the diversion on the uplink. Returns the exit status on failure
// (2 bad uplink or direct list, 6 the capture could not be opened), 0 on success.
int saas_open_divert(const Options &opt, SaasRun *r) {
    std::string ifname = opt.uplink;
    if (ifname.empty() && !default_route_ifname(&ifname)) {
        fprintf(stderr, "zarvocli: no IPv4 default route to take the uplink from; name it with --uplink\n");
        return 2;
    }
    unsigned ifindex = if_nametoindex(ifname.c_str());
    if (!ifindex) {
        fprintf(stderr, "zarvocli: --uplink: no interface %s\n", ifname.c_str());
        return 2;
    }
    uint32_t addr = interface_ipv4(ifname);
    if (!addr) {
        fprintf(stderr, "zarvocli: the uplink %s has no IPv4 address\n", ifname.c_str());
        return 2;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    printf("zarvocli: acceleration on uplink %s (index %u, %s)\n", ifname.c_str(), ifindex, text);
    fflush(stdout);

    r->divert = zv_divert_create(zv_divert_saas_api(), on_divert_log, nullptr);
    if (!r->divert) {
        fprintf(stderr, "zarvocli: out of memory\n");
        return 2;
    }
    if (zv_divert_prepare(r->divert, opt.saas_direct.c_str()) < 0) {
        fprintf(stderr, "zarvocli: --saas-direct: cannot use the direct list %s\n", opt.saas_direct.c_str());
        return 2;
    }
    if (zv_divert_open(r->divert, ifindex, addr, 0) < 0) {
        fprintf(stderr, "zarvocli: the diversion could not be opened on %s\n", ifname.c_str());
        return 6;
    }
    return 0;
}

void saas_engine_thread(const Options *opt, SaasRun *r) {
    saas_set_report(static_cast<int>(opt->report));
    saas_set_callback(on_saas_event);
    saas_clt_init(r->key.c_str(), opt->center.c_str(), static_cast<unsigned short>(opt->port));
    if (!g_stop) saas_clt_loop();
    saas_clt_destory();
    saas_set_callback(nullptr);
    r->engine_done = true;
}

void print_divert_counters(const zv_divert_t *d) {
    zv_divert_counters_t c;
    zv_divert_get_counters(d, &c);
    printf(
        "divert counters: accel_pkts=%llu accel_bytes=%llu accel_errors=%llu inject_pkts=%llu "
        "inject_bytes=%llu inject_errors=%llu passed_pkts=%llu dropped_pkts=%llu\n",
        static_cast<unsigned long long>(c.accel_pkts), static_cast<unsigned long long>(c.accel_bytes),
        static_cast<unsigned long long>(c.accel_errors), static_cast<unsigned long long>(c.inject_pkts),
        static_cast<unsigned long long>(c.inject_bytes), static_cast<unsigned long long>(c.inject_errors),
        static_cast<unsigned long long>(c.passed_pkts), static_cast<unsigned long long>(c.dropped_pkts));
    fflush(stdout);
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
    const bool sdwan = !opt.key_file.empty();
    const bool saas = !opt.saas_file.empty();
    if ((!sdwan && !saas) || opt.center.empty()) {
        fprintf(stderr, "zarvocli: --center and one of --key-file and --saas are required (see --help)\n");
        return 2;
    }
    if (sdwan && saas && opt.key_file == "-" && opt.saas_file == "-") {
        fprintf(stderr, "zarvocli: only one of --key-file and --saas can read standard input\n");
        return 2;
    }
    std::string key, err;
    if (sdwan && !read_key("device key", opt.key_file, &key, &err)) {
        fprintf(stderr, "zarvocli: %s\n", err.c_str());
        return 2;
    }
    SaasRun run;
    if (saas && !read_key("acceleration key", opt.saas_file, &run.key, &err)) {
        fprintf(stderr, "zarvocli: %s\n", err.c_str());
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The acceleration side comes first: the diversion must be open before the engine
    // starts, and a failure ends the run before anything else was changed.
    std::thread saas_engine, saas_divert, saas_supervisor;
    std::atomic<bool> sdwan_done{!sdwan};
    if (saas) {
        int rc = saas_open_divert(opt, &run);
        if (rc) {
            if (run.divert) zv_divert_destroy(run.divert);
            return rc;
        }
        g_saas = &run;
        saas_divert = std::thread([&run] { zv_divert_run(run.divert); });
        saas_engine = std::thread(saas_engine_thread, &opt, &run);
        // The host timer (one tick a second) and the carrier of stop requests: a stop ends
        // the diversion first, then the engine; an engine that ended on its own takes the
        // tunnel core down with it.
        saas_supervisor = std::thread([&run, &sdwan_done, sdwan] {
            for (int tick = 1; !g_stop && !run.engine_done && !(sdwan && sdwan_done); ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (tick % 10 || run.countdown <= 0) continue;
                if (--run.countdown == 0) zv_divert_timer_load(run.divert);
            }
            zv_divert_set_active(run.divert, false);
            zv_divert_stop(run.divert);
            // A loop that did not exist yet when the stop came is asked again until it ended.
            while (!run.engine_done || !sdwan_done) {
                if (!run.engine_done) saas_clt_stop();
                if (!sdwan_done) zvsd_clt_stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    if (sdwan) {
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
        sdwan_done = true;
        zvsd_set_modifydns_callback(nullptr);
        // The core restores at destroy; whatever it left set (a loop that never got that far)
        // is put back here, and this does nothing when nothing is set.
        if (!opt.no_dns) zv_dnshost_modify(nullptr, nullptr, nullptr, 0);
        zvsd_set_http_proxy_callback(nullptr);
        zvsd_set_callback(nullptr);
        // the key copy is not needed any more
        std::fill(key.begin(), key.end(), '\0');
    }

    if (saas) {
        saas_supervisor.join();
        saas_divert.join();
        saas_engine.join();
        g_saas = nullptr;
        print_divert_counters(run.divert);
        zv_divert_destroy(run.divert);
        std::fill(run.key.begin(), run.key.end(), '\0');
    }

    int code = g_end_code.load();
    if (!code) code = run.end_code.load();
    switch (code) {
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
