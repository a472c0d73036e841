// zarvoctl: the command line of the engine service (zarvod), for people and scripts. It
// speaks the control protocol of zvctl on the service's socket and knows nothing of the
// engines themselves.
//
//   zarvoctl [--socket PATH] [--json] COMMAND [options]
//
// Commands: up, down, status, peers, events (see usage()). Device keys are read from files
// or standard input, never from the command line, where every user of the machine could
// read them; they are wiped from memory once sent and never printed.
//
// With --json every result is one JSON object per line carrying the same facts as the
// human lines. Exit status: 0 ok, 1 the service answered an error (or an answer that makes
// no sense), 2 bad arguments, 3 the service is not reachable, 4 a timeout.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zv_ctl.h"

namespace {

// Statuses returned by main. parse_args also returns -1 when it has shown the help; main turns
// that into kExitOk, so -1 must stay apart from these values.
enum { kExitOk = 0, kExitService = 1, kExitUsage = 2, kExitUnreachable = 3, kExitTimeout = 4 };

// Passed to ask for every request other than a stop. stop_engine also uses it as the limit for the
// thread-end event that follows a stop reply.
constexpr int kReplyMs = 10000;  // an ordinary request
constexpr int kStopMs = 30000;   // a stop: the engine logs out and closes its adapter first

// Filled by parse_args. Some defaults double as "not given" markers: parse_args compares engine
// with "all", interval_ms with 1000, and port, count and timeout with 0. Changing a default means
// changing those checks as well.
struct Args {
    std::string command;
    std::string socket_path;
    bool json = false;
    // Paths of the key files, with "-" meaning standard input. The keys themselves are never kept
    // in Args; read_key puts them in locals that cmd_up wipes.
    std::string key_file, saas_key_file, center, adapter;
    std::string name;  // delete-adapter
    long port = 0;
    // The default is compared against in parse_args. Any other value counts as --engine having
    // been given, which only `down` accepts.
    std::string engine = "all";
    // Holds user ids in the order first given; the --peer setter drops repeats.
    std::vector<uint32_t> peers;
    bool watch = false;
    // Left at 1000 unless --interval is given. parse_args reads any other value as --interval
    // having been given.
    long interval_ms = 1000;
    long count = 0;    // 0: without limit
    long timeout = 0;  // seconds; 0: without limit
};

// Which command takes which option.
enum : unsigned { kUp = 1, kDown = 2, kStatus = 4, kPeers = 8, kEvents = 16, kDelete = 32, kAll = 63 };

// Links a command word to its bit in the option masks.
struct Command {
    const char *name;
    unsigned bit;
};
// parse_args looks up the first argument that does not start with '-' here. A word with no entry
// leaves the bit at 0, and that is reported as an unknown command.
const Command kCommands[] = {{"up", kUp},       {"down", kDown},     {"status", kStatus},
                             {"peers", kPeers}, {"events", kEvents}, {"delete-adapter", kDelete}};

// The whole string must be a decimal number within [min, max]. An empty string, trailing
// characters ("12x") and overflow (errno set by strtol) all fail, and *out is left untouched.
// strtol still allows leading blanks and a sign. For example, "65536" against max 65535 gives
// false.
bool parse_long(const char *v, long min, long max, long *out) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (!*v || *end || errno || n < min || n > max) return false;
    *out = n;
    return true;
}

// commands is the mask of command bits this option applies to. Once the command word has been
// seen, parse_args checks each later option against it.
struct Option {
    const char *name;
    const char *arg;  // null: a flag
    unsigned commands;
    bool (*set)(Args *a, const char *v, std::string *err);
};

// Matched by exact name. For a flag, whose arg is null, parse_args passes "" as the value, so no
// setter ever gets null.
const Option kOptions[] = {
    {"--socket", "PATH", kAll,
     [](Args *a, const char *v, std::string *err) {
         // An empty path is refused here. Without --socket, socket_path stays empty and
         // open_service passes null to zvctl_connect instead.
         if (!*v) {
             *err = "--socket: expected a path";
             return false;
         }
         a->socket_path = v;
         return true;
     }},
    {"--json", nullptr, kAll,
     [](Args *a, const char *, std::string *) {
         a->json = true;
         return true;
     }},
    {"--key-file", "FILE", kUp,
     [](Args *a, const char *v, std::string *) {
         a->key_file = v;
         return true;
     }},
    {"--saas-key-file", "FILE", kUp,
     [](Args *a, const char *v, std::string *) {
         a->saas_key_file = v;
         return true;
     }},
    {"--center", "HOST", kUp,
     [](Args *a, const char *v, std::string *) {
         a->center = v;  // checked by the service, which gives the reason
         return true;
     }},
    {"--port", "N", kUp,
     [](Args *a, const char *v, std::string *err) {
         if (parse_long(v, 1, 65535, &a->port)) return true;
         *err = "--port: expected 1..65535, got `" + std::string(v) + "`";
         return false;
     }},
    {"--adapter", "NAME", kUp,
     [](Args *a, const char *v, std::string *) {
         a->adapter = v;
         return true;
     }},
    {"--name", "NAME", kDelete,
     [](Args *a, const char *v, std::string *err) {
         // zvctl_ifname_valid decides what is valid. The message only describes that rule, using
         // ZVCTL_ADAPTER_MAX.
         if (zvctl_ifname_valid(v)) {
             a->name = v;
             return true;
         }
         *err = "--name: expected a device name of 1.." + std::to_string(ZVCTL_ADAPTER_MAX) +
                " characters of A-Z a-z 0-9 _ . -";
         return false;
     }},
    {"--engine", "WHICH", kDown,
     [](Args *a, const char *v, std::string *err) {
         // Only these three words are accepted; cmd_down compares against them.
         if (strcmp(v, "sdwan") == 0 || strcmp(v, "saas") == 0 || strcmp(v, "all") == 0) {
             a->engine = v;
             return true;
         }
         *err = "--engine: expected sdwan, saas or all, got `" + std::string(v) + "`";
         return false;
     }},
    {"--peer", "UID", kStatus | kPeers,
     [](Args *a, const char *v, std::string *err) {
         long uid = 0;
         // The range 1..4294967295 keeps the value within uint32_t, so the casts below lose
         // nothing.
         if (!parse_long(v, 1, 4294967295L, &uid)) {
             *err = "--peer: expected a user id 1..4294967295, got `" + std::string(v) + "`";
             return false;
         }
         // Repeats are ignored: "--peer 7 --peer 7" asks about peer 7 once and prints it once.
         if (std::find(a->peers.begin(), a->peers.end(), static_cast<uint32_t>(uid)) == a->peers.end())
             a->peers.push_back(static_cast<uint32_t>(uid));
         return true;
     }},
    {"--watch", nullptr, kPeers,
     [](Args *a, const char *, std::string *) {
         a->watch = true;
         return true;
     }},
    {"--interval", "MS", kPeers,
     [](Args *a, const char *v, std::string *err) {
         // Poll period for `peers --watch`: 100 ms up to one hour.
         if (parse_long(v, 100, 3600000, &a->interval_ms)) return true;
         *err = "--interval: expected 100..3600000 ms, got `" + std::string(v) + "`";
         return false;
     }},
    {"--count", "N", kPeers | kEvents,
     [](Args *a, const char *v, std::string *err) {
         // The setter never stores 0, so 0 keeps its meaning of "no limit" in cmd_peers and
         // cmd_events.
         if (parse_long(v, 1, 1000000000L, &a->count)) return true;
         *err = "--count: expected 1..1000000000, got `" + std::string(v) + "`";
         return false;
     }},
    {"--timeout", "S", kPeers | kEvents,
     [](Args *a, const char *v, std::string *err) {
         // At most one year in seconds. cmd_peers and cmd_events multiply it by 1000 into an
         // int64_t deadline.
         if (parse_long(v, 1, 86400 * 365, &a->timeout)) return true;
         *err = "--timeout: expected a number of seconds >= 1, got `" + std::string(v) + "`";
         return false;
     }},
};

// The default socket path and the environment variable name come in through the %s conversions at
// the end.
void usage(FILE *f) {
    fprintf(f,
            "usage: zarvoctl [--socket PATH] [--json] COMMAND [options]\n"
            "\n"
            "The command line of the engine service zarvod, on its control socket.\n"
            "\n"
            "  --socket PATH   the service's socket (default %s,\n"
            "                  or the environment's %s)\n"
            "  --json          one JSON object per line, with the same facts as the text lines\n"
            "  --help          show this help\n"
            "\n"
            "commands:\n"
            "  up --key-file FILE --center HOST [--port N] [--adapter NAME] [--saas-key-file FILE]\n"
            "      starts the tunnel engine with the device key in FILE, and the acceleration\n"
            "      engine with the key in --saas-key-file (either one alone is fine). A key file\n"
            "      of \"-\" is standard input (for one of the two). Keys are 8 characters and 32\n"
            "      hexadecimal digits; they are never taken from the command line nor printed.\n"
            "      --port is the center's UDP port (default: the engine's, 8001); --adapter the\n"
            "      name of the tunnel device. Returns once the service started the engines;\n"
            "      `status` tells when they are logged in.\n"
            "  down [--engine sdwan|saas|all]\n"
            "      stops the engine(s) (default all: acceleration first) and waits until each\n"
            "      engine's thread has ended (it logs out and removes its adapter first).\n"
            "  status [--peer UID ...]\n"
            "      the service's version, whether each engine runs and is logged in, the tunnel\n"
            "      adapter's index, the state of each --peer and what the service sees of the\n"
            "      adapters (the TUN driver, TUN devices, the interface of the default route).\n"
            "  peers --peer UID ... [--watch [--interval MS] [--count N] [--timeout S]]\n"
            "      the state of each peer; with --watch, a line whenever the state of one of\n"
            "      them changes (the first look prints them all), polled every MS (default 1000),\n"
            "      ending after N lines or S seconds (status 4 when N lines did not come in time).\n"
            "  delete-adapter --name NAME\n"
            "      removes the persistent TUN device NAME; the service refuses a device that is\n"
            "      not persistent or that the tunnel engine or another program holds.\n"
            "  events [--count N] [--timeout S]\n"
            "      prints the engines' events as they come, ending after N events or S seconds\n"
            "      (status 4 when --count was given and fewer came in time; else 0).\n"
            "\n"
            "Peers: the service answers the state of a peer by its user id but cannot list the\n"
            "peers (the engine's interface has no such list), so the user ids come from --peer.\n"
            "A peer is one of: offline; relayed (through the server); direct; direct (forced);\n"
            "forced, incomplete (a forced direct path that is not up yet: traffic is dropped).\n"
            "\n"
            "exit status: 0 ok, 1 the service answered an error, 2 bad arguments, 3 the service\n"
            "is not reachable (start it with `systemctl start zarvod` or `pkexec zarvod`),\n"
            "4 a timeout.\n",
            ZVCTL_DEFAULT_SOCKET, ZVCTL_SOCKET_ENV);
}

// Parses the command line. kExitOk to go on, -1 when --help was shown, else kExitUsage.
int parse_args(int argc, char **argv, Args *a) {
    // Bit of the command word, 0 until that word is seen. Options placed before the command pass
    // the mask test below, because bit is 0 then, and are checked after the loop instead.
    unsigned bit = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // --help or -h stops parsing wherever it stands. Arguments after it are not examined, but
        // errors in arguments before it have already ended the run.
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            return -1;
        }
        // Every argument not starting with '-' is taken as the command word, and only one is
        // allowed. A lone "-" starts with '-', so it is looked up as an option; as the value of
        // --key-file it is consumed by argv[++i] and never reaches this test.
        if (arg[0] != '-') {
            if (!a->command.empty()) {
                fprintf(stderr, "zarvoctl: unexpected argument `%s` (see --help)\n", arg);
                return kExitUsage;
            }
            // A word missing from kCommands leaves bit at 0. That zero is what the next test
            // catches.
            for (const Command &c : kCommands)
                if (strcmp(c.name, arg) == 0) bit = c.bit;
            if (!bit) {
                fprintf(stderr, "zarvoctl: unknown command `%s` (see --help)\n", arg);
                return kExitUsage;
            }
            a->command = arg;
            continue;
        }
        const Option *opt = nullptr;
        for (const Option &o : kOptions)
            if (strcmp(o.name, arg) == 0) opt = &o;
        if (!opt) {
            fprintf(stderr, "zarvoctl: unknown option `%s` (see --help)\n", arg);
            return kExitUsage;
        }
        // Flags get "" rather than null, as the kOptions setters expect.
        const char *value = "";
        if (opt->arg) {
            if (i + 1 >= argc) {
                fprintf(stderr, "zarvoctl: %s needs a value %s\n", opt->name, opt->arg);
                return kExitUsage;
            }
            // The next argument is taken as the value even when it starts with '-'. This is how
            // "--key-file -" selects standard input.
            value = argv[++i];
        }
        // Only options that come after the command word are checked here.
        if (bit && !(opt->commands & bit)) {
            fprintf(stderr, "zarvoctl: %s does not apply to `%s` (see --help)\n", opt->name,
                    a->command.c_str());
            return kExitUsage;
        }
        std::string err;
        if (!opt->set(a, value, &err)) {
            fprintf(stderr, "zarvoctl: %s\n", err.c_str());
            return kExitUsage;
        }
    }
    // Options alone, such as "zarvoctl --json", are refused here.
    if (a->command.empty()) {
        fprintf(stderr, "zarvoctl: no command given (see --help)\n");
        return kExitUsage;
    }
    // Options given before the command are checked against it here.
    bool has_up_only = !a->key_file.empty() || !a->saas_key_file.empty() || !a->center.empty() ||
                       !a->adapter.empty() || a->port;
    // Repeats the mask test for options that came before the command, one clause per group of
    // options. Each field is compared with its default from Args. For example, "zarvoctl --peer 5
    // up" has peers set while bit is kUp, so it is refused.
    if ((bit != kUp && has_up_only) || (bit != kDown && a->engine != "all") ||
        (!(bit & (kStatus | kPeers)) && !a->peers.empty()) ||
        (bit != kPeers && (a->watch || a->interval_ms != 1000)) ||
        (!(bit & (kPeers | kEvents)) && (a->count || a->timeout)) || (bit != kDelete && !a->name.empty())) {
        fprintf(stderr, "zarvoctl: an option given does not apply to `%s` (see --help)\n",
                a->command.c_str());
        return kExitUsage;
    }
    // `up` needs a key and a center. The center's value itself is left to the service to check.
    if (bit == kUp) {
        if (a->key_file.empty() && a->saas_key_file.empty()) {
            fprintf(stderr, "zarvoctl: up needs --key-file or --saas-key-file (see --help)\n");
            return kExitUsage;
        }
        if (a->center.empty()) {
            fprintf(stderr, "zarvoctl: up needs --center HOST\n");
            return kExitUsage;
        }
        // Both keys cannot be read from standard input: the first read_key would take all of the
        // input.
        if (a->key_file == "-" && a->saas_key_file == "-") {
            fprintf(stderr, "zarvoctl: only one key can come from standard input\n");
            return kExitUsage;
        }
        // The adapter name only goes into the sdwan start request, so it is refused without a
        // device key.
        if (!a->adapter.empty() && a->key_file.empty()) {
            fprintf(stderr, "zarvoctl: --adapter applies to the tunnel engine (--key-file)\n");
            return kExitUsage;
        }
    }
    if (bit == kDelete && a->name.empty()) {
        fprintf(stderr, "zarvoctl: delete-adapter needs --name NAME\n");
        return kExitUsage;
    }
    if (bit == kPeers && a->peers.empty()) {
        fprintf(stderr, "zarvoctl: peers needs at least one --peer UID\n");
        return kExitUsage;
    }
    // These three options only shape the watch loop of cmd_peers. Without --watch they would be
    // silently ignored, so they are refused instead.
    if (bit == kPeers && !a->watch && (a->count || a->timeout || a->interval_ms != 1000)) {
        fprintf(stderr, "zarvoctl: --interval, --count and --timeout of peers go with --watch\n");
        return kExitUsage;
    }
    return kExitOk;
}

// Reads a key text from a file or standard input ("-"); blanks and line ends around it are
// dropped. The message never quotes the key. The caller wipes *key.
bool read_key(const char *what, const std::string &path, std::string *key) {
    // Standard input is never closed, only files opened here.
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "zarvoctl: cannot open the %s file %s: %s\n", what, path.c_str(), strerror(errno));
        return false;
    }
    char buf[256];
    // At most 255 bytes are read; anything after them is not looked at. buf is not
    // null-terminated, so the length n bounds every use below.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    if (f != stdin) fclose(f);
    // Blanks and line ends are trimmed from both ends. A zero byte is trimmed too, because strchr
    // also matches the string's terminator.
    size_t b = 0, e = n;
    while (b < e && strchr(" \t\r\n", buf[b])) ++b;
    while (e > b && strchr(" \t\r\n", buf[e - 1])) --e;
    // zvctl_key_valid judges only the trimmed span. The length given in the error message is that
    // trimmed length.
    bool ok = zvctl_key_valid(buf + b, e - b);
    if (ok) key->assign(buf + b, e - b);
    // The buffer is wiped whether the key was valid or not, so the key survives only in *key,
    // which the caller must wipe.
    explicit_bzero(buf, sizeof buf);
    if (!ok)
        fprintf(stderr,
                "zarvoctl: the %s must be 8 characters followed by 32 hexadecimal digits (%zu read)\n", what,
                e - b);
    return ok;
}

// Text from the service as it may go to a terminal: control characters become '?'.
std::string printable(const char *s) {
    // A null pointer becomes "". Only bytes below 0x20 and 0x7f are replaced, so UTF-8 text
    // survives. For example, "a\nb" becomes "a?b". The unsigned cast keeps high bytes from
    // counting as negative, and so as controls.
    std::string out = s ? s : "";
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Text for a status_ex code. Codes without an entry print as "unknown", while the JSON output
// still carries the number itself.
const char *peer_state(int status_ex) {
    switch (status_ex) {
        case 0:
            return "offline";
        case 1:
            return "direct";
        case 2:
            return "relayed (through the server)";
        case 3:
            return "direct (forced)";
        case 4:
            return "forced, incomplete";
        default:
            return "unknown";
    }
}

// Short meaning of an event code. 101 and 102 are the thread-end events that stop_engine waits for
// after a stop.
const char *event_meaning(int code) {
    switch (code) {
        case 1:
            return "logged in";
        case 2:
            return "logged out";
        case 3:
            return "new configuration applied";
        case 4:
            return "log";
        case 5:
            return "acceleration availability";
        case 8:
            return "device rejected by the center";
        case 10:
            return "ordered off by the server";
        case 12:
            return "adapter read aborted";
        case 101:
            return "tunnel engine thread ended";
        case 102:
            return "acceleration engine thread ended";
        default:
            return "other";
    }
}

// When cJSON_PrintUnformatted returns null, nothing is printed.
void print_json(const cJSON *obj) {
    char *text = cJSON_PrintUnformatted(obj);
    if (text) printf("%s\n", text);
    cJSON_free(text);
}

// Local wall time as HH:MM:SS, put at the start of watch and event lines.
std::string clock_text() {
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// The monotonic clock keeps deadlines and timeout tests correct when the wall clock is changed.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Fields of a reply, which comes from outside: a missing or mistyped field is reported.
struct Reply {
    // Reads fields of a reply. Every accessor returns a default when the field is missing or has
    // the wrong type and sets bad. Callers read all fields first and test bad once at the end.
    explicit Reply(const cJSON *o) : obj(o) {}
    const cJSON *obj;
    bool bad = false;
    std::string what;

    // Looks up a field case-sensitively and checks its type with is. A missing or mistyped field
    // returns null and marks the reply bad.
    const cJSON *item(const char *name, bool (*is)(const cJSON *)) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
        if (!v || !is(v)) {
            // Only the first failing name is kept, so the message names the earliest field that
            // failed.
            if (!bad) what = name;
            bad = true;
            return nullptr;
        }
        return v;
    }
    // Returns 0 for a missing or non-number field.
    double num(const char *name) {
        const cJSON *v = item(name, [](const cJSON *x) -> bool { return cJSON_IsNumber(x); });
        return v ? v->valuedouble : 0;
    }
    // Returns false for a missing or non-bool field.
    bool flag(const char *name) {
        const cJSON *v = item(name, [](const cJSON *x) -> bool { return cJSON_IsBool(x); });
        return v && cJSON_IsTrue(v);
    }
    // The value passes through printable, since it may be printed. It is "" when missing.
    std::string str(const char *name) {
        const cJSON *v = item(name, [](const cJSON *x) -> bool { return cJSON_IsString(x); });
        return v ? printable(v->valuestring) : "";
    }
    // When the child object is missing, the result wraps the parent object but is marked bad.
    // Reads from it then return defaults or stray parent fields, never crash. The field name is
    // recorded in the parent, so callers check the parent's what first.
    Reply sub(const char *name) {
        const cJSON *v = item(name, [](const cJSON *x) -> bool { return cJSON_IsObject(x); });
        Reply r(v ? v : obj);
        if (!v) r.bad = true;
        return r;
    }
};

// Always returns kExitService, so callers can return its result directly.
int malformed(const char *op, const std::string &what) {
    fprintf(stderr, "zarvoctl: the service's answer to %s has no valid field \"%s\"\n", op, what.c_str());
    return kExitService;
}

// Adds hints about starting the service and about socket access, then returns kExitUnreachable.
int unreachable(const std::string &err) {
    fprintf(stderr,
            "zarvoctl: %s\n"
            "  is the service running? start it with `systemctl start zarvod` or `pkexec zarvod`;\n"
            "  only root and members of the group \"zarvo\" may use its socket\n",
            err.c_str());
    return kExitUnreachable;
}

// On failure zvctl_connect's message is printed and the run ends with status 3.
int open_service(const Args &a, zvctl_client_t **c) {
    std::string err;
    *c = zvctl_connect(a.socket_path.empty() ? nullptr : a.socket_path.c_str(), &err);
    return *c ? kExitOk : unreachable(err);
}

// Sends a request (taken over and deleted here) and waits for its reply. kExitOk with
// *reply (the caller deletes it), else the exit status, with the reason printed.
int ask(zvctl_client_t *c, cJSON *req, int timeout_ms, cJSON **reply) {
    // The op name is copied first, because req is deleted before any message that names it is
    // printed.
    const char *op_name = cJSON_GetStringValue(cJSON_GetObjectItem(req, "op"));
    std::string op = op_name ? op_name : "?";
    std::string err;
    // Tells a timeout apart from other failures. A failed request counts as a timeout (status 4)
    // when at least timeout_ms have passed, and as an unreachable service (status 3) when it
    // failed sooner.
    int64_t start = now_ms();
    int r = zvctl_request(c, req, reply, timeout_ms, &err);
    // A key in the request is wiped before the memory goes back.
    if (cJSON *k = cJSON_GetObjectItem(req, "key"); k && cJSON_IsString(k) && k->valuestring)
        explicit_bzero(k->valuestring, strlen(k->valuestring));
    cJSON_Delete(req);
    if (r < 0) {
        if (now_ms() - start >= timeout_ms) {
            fprintf(stderr, "zarvoctl: %s: the service did not answer within %d s\n", op.c_str(),
                    timeout_ms / 1000);
            return kExitTimeout;
        }
        return unreachable(op + ": " + err);
    }
    // Only a literal JSON true counts as success. A missing or non-bool "ok" is treated as an
    // error answer, and *reply is deleted and cleared.
    const cJSON *ok = cJSON_GetObjectItemCaseSensitive(*reply, "ok");
    if (!cJSON_IsTrue(ok)) {
        const char *e = cJSON_GetStringValue(cJSON_GetObjectItem(*reply, "error"));
        fprintf(stderr, "zarvoctl: %s: the service answered: %s\n", op.c_str(),
                e ? printable(e).c_str() : "an error without reason");
        cJSON_Delete(*reply);
        *reply = nullptr;
        return kExitService;
    }
    return kExitOk;
}

// New request object holding only "op". It is owned by the caller until it is handed to ask, which
// deletes it.
cJSON *request(const char *op) {
    cJSON *r = cJSON_CreateObject();
    cJSON_AddStringToObject(r, "op", op);
    return r;
}

// ---- up ----------------------------------------------------------------------------------

int start_engine(zvctl_client_t *c, const Args &a, const char *engine, std::string *key) {
    // The key is copied into the request and the caller's copy is wiped at once. ask wipes the
    // request's copy after sending it.
    cJSON *req = request("start");
    cJSON_AddStringToObject(req, "engine", engine);
    cJSON_AddStringToObject(req, "key", key->c_str());
    explicit_bzero(key->data(), key->size());
    cJSON_AddStringToObject(req, "center", a.center.c_str());
    // 0 when --port was not given; the service receives it as is.
    cJSON_AddNumberToObject(req, "port", static_cast<double>(a.port));
    // The adapter name goes only with the tunnel engine's start request.
    if (strcmp(engine, "sdwan") == 0 && !a.adapter.empty())
        cJSON_AddStringToObject(req, "adapter", a.adapter.c_str());
    cJSON *reply = nullptr;
    int r = ask(c, req, kReplyMs, &reply);
    if (r != kExitOk) return r;
    cJSON_Delete(reply);
    if (a.json) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "engine", engine);
        cJSON_AddBoolToObject(o, "started", true);
        print_json(o);
        cJSON_Delete(o);
    } else {
        printf("%s engine started\n", engine);
    }
    return kExitOk;
}

// Starts the tunnel engine first, then the acceleration engine. A failure of the first start means
// the second is not attempted.
int cmd_up(zvctl_client_t *c, const Args &a) {
    // Both keys are read before anything starts, so a bad second key starts nothing.
    std::string sdwan_key, saas_key;
    // Short-circuits: when the device key is bad, the acceleration key file is not read at all.
    bool ok = (a.key_file.empty() || read_key("device key", a.key_file, &sdwan_key)) &&
              (a.saas_key_file.empty() || read_key("acceleration key", a.saas_key_file, &saas_key));
    // An unreadable or invalid key ends the run with status 2 before any request is sent.
    int r = ok ? kExitOk : kExitUsage;
    if (r == kExitOk && !sdwan_key.empty()) r = start_engine(c, a, "sdwan", &sdwan_key);
    if (r == kExitOk && !saas_key.empty()) r = start_engine(c, a, "saas", &saas_key);
    // Wipes keys that were read but never sent, for example the second key after the first start
    // failed. start_engine has already wiped the ones it sent.
    explicit_bzero(sdwan_key.data(), sdwan_key.size());
    explicit_bzero(saas_key.data(), saas_key.size());
    return r;
}

// ---- down --------------------------------------------------------------------------------

int stop_engine(zvctl_client_t *c, const Args &a, const char *engine) {
    // A stop gets the longer kStopMs limit.
    cJSON *req = request("stop");
    cJSON_AddStringToObject(req, "engine", engine);
    cJSON *reply = nullptr;
    int r = ask(c, req, kStopMs, &reply);
    if (r != kExitOk) return r;
    Reply rep{reply};
    // The flag is read before the reply is deleted. After the delete only rep.bad and rep.what are
    // used, which do not point into the reply.
    bool was_running = rep.flag("was_running");
    cJSON_Delete(reply);
    if (rep.bad) return malformed("stop", rep.what);
    // The service answers once the thread has been joined; its end event was queued before
    // and reaches this subscriber next. It is awaited so that "stopped" means what it says.
    bool ended = !was_running;
    // Each engine has its own thread-end code, matching event_meaning: 102 for saas, 101 for
    // sdwan.
    int thread_end = strcmp(engine, "saas") == 0 ? 102 : 101;
    // This wait has its own 10-second limit, counted from the stop reply, apart from the 30 s
    // allowed for the reply itself.
    int64_t deadline = now_ms() + kReplyMs;
    while (!ended) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            fprintf(stderr, "zarvoctl: the %s engine's thread-end event did not come within %d s\n", engine,
                    kReplyMs / 1000);
            return kExitTimeout;
        }
        cJSON *ev = nullptr;
        std::string err;
        int n = zvctl_read_event(c, &ev, static_cast<int>(left), &err);
        if (n < 0) return unreachable(err);
        // A zero result delivers no event. The loop goes back and the deadline check decides
        // whether to keep waiting.
        if (n == 0) continue;
        const cJSON *code = cJSON_GetObjectItemCaseSensitive(ev, "ev");
        const char *en = cJSON_GetStringValue(cJSON_GetObjectItem(ev, "engine"));
        // Any other event, or this code from the other engine, is read and dropped. Only the
        // matching pair ends the wait.
        ended = cJSON_IsNumber(code) && code->valuedouble == thread_end && en && strcmp(en, engine) == 0;
        cJSON_Delete(ev);
    }
    if (a.json) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "engine", engine);
        cJSON_AddBoolToObject(o, "was_running", was_running);
        cJSON_AddBoolToObject(o, "stopped", true);
        print_json(o);
        cJSON_Delete(o);
    } else {
        printf("%s engine %s\n", engine, was_running ? "stopped" : "was not running");
    }
    return kExitOk;
}

// The subscription comes before any stop, so the thread-end event that stop_engine waits for
// reaches this connection.
int cmd_down(zvctl_client_t *c, const Args &a) {
    cJSON *reply = nullptr;
    int r = ask(c, request("subscribe"), kReplyMs, &reply);
    if (r != kExitOk) return r;
    cJSON_Delete(reply);
    // With "all", acceleration is stopped first. The tunnel engine is stopped only if that stop
    // fully succeeded.
    if (a.engine == "saas" || a.engine == "all") r = stop_engine(c, a, "saas");
    if (r == kExitOk && (a.engine == "sdwan" || a.engine == "all")) r = stop_engine(c, a, "sdwan");
    return r;
}

// ---- delete-adapter ----------------------------------------------------------------------

int cmd_delete(zvctl_client_t *c, const Args &a) {
    // Whether a device may be deleted is decided entirely by the service. Here only the outcome is
    // reported.
    cJSON *req = request("adapter_delete");
    cJSON_AddStringToObject(req, "name", a.name.c_str());
    cJSON *reply = nullptr;
    int r = ask(c, req, kReplyMs, &reply);
    if (r != kExitOk) return r;
    cJSON_Delete(reply);
    if (a.json) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "adapter", a.name.c_str());
        cJSON_AddBoolToObject(o, "deleted", true);
        print_json(o);
        cJSON_Delete(o);
    } else {
        printf("adapter %s deleted\n", a.name.c_str());
    }
    return kExitOk;
}

// ---- status and peers --------------------------------------------------------------------

// The node status ex of a peer: kExitOk with *status_ex.
int ask_peer(zvctl_client_t *c, uint32_t uid, int *status_ex) {
    // Asks for one peer by user id. A missing or non-number status_ex is reported as a malformed
    // answer (status 1).
    cJSON *req = request("node");
    cJSON_AddNumberToObject(req, "uid", uid);
    cJSON *reply = nullptr;
    int r = ask(c, req, kReplyMs, &reply);
    if (r != kExitOk) return r;
    Reply rep{reply};
    double v = rep.num("status_ex");
    cJSON_Delete(reply);
    if (rep.bad) return malformed("node", rep.what);
    *status_ex = static_cast<int>(v);
    return kExitOk;
}

// Same fields as the text line: the raw code and its meaning from peer_state.
cJSON *peer_json(uint32_t uid, int status_ex) {
    cJSON *p = cJSON_CreateObject();
    cJSON_AddNumberToObject(p, "uid", uid);
    cJSON_AddNumberToObject(p, "status_ex", status_ex);
    cJSON_AddStringToObject(p, "state", peer_state(status_ex));
    return p;
}

// Sends hello, state and adapters in that order, then one node request per peer. Each step runs
// only while r is kExitOk. Text lines and the JSON object are built side by side and printed only
// when every step succeeded, so a failure prints nothing on standard output.
int cmd_status(zvctl_client_t *c, const Args &a) {
    cJSON *out = cJSON_CreateObject();
    std::vector<std::string> lines;
    cJSON *hello = nullptr, *state = nullptr, *adapters = nullptr;
    int r = ask(c, request("hello"), kReplyMs, &hello);
    if (r == kExitOk) r = ask(c, request("state"), kReplyMs, &state);
    if (r == kExitOk) r = ask(c, request("adapters"), kReplyMs, &adapters);
    if (r == kExitOk) {
        Reply h{hello};
        std::string service = h.str("service");
        double proto = h.num("proto"), core = h.num("core");
        // Fields are still added after a malformed answer; out is simply never printed when r is
        // not ok.
        if (h.bad) r = malformed("hello", h.what);
        char core_hex[16];
        // The core number as 8 hex digits. For example, 0x01020304 prints as "01020304".
        snprintf(core_hex, sizeof core_hex, "%08x", static_cast<unsigned>(core));
        cJSON_AddStringToObject(out, "service", service.c_str());
        cJSON_AddNumberToObject(out, "proto", proto);
        cJSON_AddStringToObject(out, "core", core_hex);
        lines.push_back("service: " + service + ", protocol " + std::to_string(static_cast<int>(proto)) +
                        ", core " + core_hex);
    }
    if (r == kExitOk) {
        Reply s{state};
        Reply sd = s.sub("sdwan"), sa = s.sub("saas");
        // "logged in" means the login field is exactly 1; any other number means not logged in.
        bool sd_run = sd.flag("running"), sd_login = sd.num("login") == 1;
        double tun_index = sd.num("tun_index");
        // The tunnel address is optional: services before it was added do not send it.
        const cJSON *own = cJSON_GetObjectItemCaseSensitive(sd.obj, "address");
        const std::string sd_addr = cJSON_IsString(own) ? printable(own->valuestring) : "";
        // The saas address and server must be present as strings even when they are not shown. A
        // missing one makes the whole answer malformed.
        bool sa_run = sa.flag("running"), sa_login = sa.num("login") == 1;
        std::string sa_addr = sa.str("address"), sa_server = sa.str("server");
        // Names the first bad field, checking the state object itself first, then sdwan, then
        // saas.
        if (s.bad || sd.bad || sa.bad) r = malformed("state", s.bad ? s.what : sd.bad ? sd.what : sa.what);
        cJSON *j = cJSON_AddObjectToObject(out, "sdwan");
        cJSON_AddBoolToObject(j, "running", sd_run);
        cJSON_AddBoolToObject(j, "logged_in", sd_login);
        cJSON_AddNumberToObject(j, "tun_index", tun_index);
        if (!sd_addr.empty()) cJSON_AddStringToObject(j, "address", sd_addr.c_str());
        std::string line = std::string("sdwan: ") + (sd_run ? "running" : "not running");
        if (sd_run)
            line += std::string(", ") + (sd_login ? "logged in" : "not logged in") +
                    ", tunnel adapter index " + std::to_string(static_cast<long>(tun_index));
        if (sd_run && !sd_addr.empty()) line += ", address " + sd_addr;
        lines.push_back(line);
        j = cJSON_AddObjectToObject(out, "saas");
        cJSON_AddBoolToObject(j, "running", sa_run);
        cJSON_AddBoolToObject(j, "logged_in", sa_login);
        line = std::string("saas: ") + (sa_run ? "running" : "not running");
        if (sa_run) line += std::string(", ") + (sa_login ? "logged in" : "not logged in");
        // The acceleration address and server appear in either output only while logged in.
        if (sa_login) {
            cJSON_AddStringToObject(j, "address", sa_addr.c_str());
            cJSON_AddStringToObject(j, "server", sa_server.c_str());
            line += ", address " + sa_addr + ", server " + sa_server;
        }
        lines.push_back(line);
    }
    // The peers array is always present in the JSON, even when no --peer was given.
    cJSON *peers = cJSON_AddArrayToObject(out, "peers");
    for (size_t i = 0; r == kExitOk && i < a.peers.size(); ++i) {
        int st = 0;
        r = ask_peer(c, a.peers[i], &st);
        if (r != kExitOk) break;
        cJSON_AddItemToArray(peers, peer_json(a.peers[i], st));
        lines.push_back("peer " + std::to_string(a.peers[i]) + ": " + peer_state(st));
    }
    if (r == kExitOk) {
        Reply ad{adapters};
        bool driver = ad.flag("tun_driver");
        // A missing or non-array "tun" marks the answer bad. The loop below then runs zero times,
        // because the iteration macro starts from null.
        const cJSON *tun = ad.item("tun", [](const cJSON *x) -> bool { return cJSON_IsArray(x); });
        cJSON_AddBoolToObject(out, "tun_driver", driver);
        lines.push_back(std::string("tun driver: ") + (driver ? "present" : "missing (/dev/net/tun)"));
        cJSON *tj = cJSON_AddArrayToObject(out, "tun");
        const cJSON *t = nullptr;
        cJSON_ArrayForEach(t, tun) {
            Reply d{t};
            // One element of the wrong type stops the listing. The already-added devices stay, but
            // the answer is reported as malformed.
            if (!cJSON_IsObject(t)) {
                ad.bad = true;
                ad.what = "tun";
                break;
            }
            std::string name = d.str("name");
            double index = d.num("ifindex");
            bool up = d.flag("up");
            if (d.bad) {
                ad.bad = true;
                ad.what = "tun." + d.what;
                break;
            }
            cJSON *e = cJSON_CreateObject();
            cJSON_AddStringToObject(e, "name", name.c_str());
            cJSON_AddNumberToObject(e, "ifindex", index);
            cJSON_AddBoolToObject(e, "up", up);
            cJSON_AddItemToArray(tj, e);
            lines.push_back("tun device: " + name + " (index " + std::to_string(static_cast<long>(index)) +
                            (up ? ", up)" : ", down)"));
        }
        // "main" is optional. When it is absent or not an object, the JSON gets null and the text
        // says there is no default route.
        const cJSON *main_if = cJSON_GetObjectItemCaseSensitive(adapters, "main");
        if (cJSON_IsObject(main_if)) {
            Reply m{main_if};
            std::string name = m.str("name");
            double index = m.num("ifindex");
            const cJSON *addr = cJSON_GetObjectItemCaseSensitive(main_if, "address");
            // A missing address is not an error. It shows as null in the JSON and as "no IPv4
            // address" in the text.
            std::string address = cJSON_IsString(addr) ? printable(addr->valuestring) : "";
            if (m.bad) {
                ad.bad = true;
                ad.what = "main." + m.what;
            }
            cJSON *e = cJSON_AddObjectToObject(out, "main");
            cJSON_AddStringToObject(e, "name", name.c_str());
            cJSON_AddNumberToObject(e, "ifindex", index);
            if (address.empty())
                cJSON_AddNullToObject(e, "address");
            else
                cJSON_AddStringToObject(e, "address", address.c_str());
            lines.push_back("main adapter: " + name + " (index " + std::to_string(static_cast<long>(index)) +
                            ", " + (address.empty() ? "no IPv4 address" : address) + ")");
        } else {
            cJSON_AddNullToObject(out, "main");
            lines.push_back("main adapter: none (no IPv4 default route)");
        }
        // Any bad field in adapters, from the top level, tun or main, turns into status 1 here.
        if (ad.bad) r = malformed("adapters", ad.what);
    }
    if (r == kExitOk) {
        if (a.json)
            print_json(out);
        else
            for (const std::string &l : lines) printf("%s\n", l.c_str());
    }
    cJSON_Delete(hello);
    cJSON_Delete(state);
    cJSON_Delete(adapters);
    cJSON_Delete(out);
    return r;
}

// with_time puts the local time first; only the watch loop uses it.
void print_peer(const Args &a, uint32_t uid, int st, bool with_time) {
    if (a.json) {
        cJSON *p = peer_json(uid, st);
        if (with_time) cJSON_AddStringToObject(p, "time", clock_text().c_str());
        print_json(p);
        cJSON_Delete(p);
    } else {
        printf("%s%speer %u: %s\n", with_time ? clock_text().c_str() : "", with_time ? " " : "", uid,
               peer_state(st));
    }
}

// Without --watch, each peer is asked once and printed in order. The first failed request ends the
// command.
int cmd_peers(zvctl_client_t *c, const Args &a) {
    if (!a.watch) {
        for (uint32_t uid : a.peers) {
            int st = 0;
            int r = ask_peer(c, uid, &st);
            if (r != kExitOk) return r;
            print_peer(a, uid, st, false);
        }
        return kExitOk;
    }
    // The first status of each peer cannot equal -1, so the first round prints every peer.
    std::vector<int> last(a.peers.size(), -1);
    long printed = 0;
    // -1 means no deadline.
    int64_t deadline = a.timeout ? now_ms() + a.timeout * 1000 : -1;
    for (;;) {
        for (size_t i = 0; i < a.peers.size(); ++i) {
            int st = 0;
            int r = ask_peer(c, a.peers[i], &st);
            if (r != kExitOk) return r;
            if (st == last[i]) continue;
            last[i] = st;
            print_peer(a, a.peers[i], st, true);
            // --count counts printed lines across all peers, so the run can end in the middle of a
            // round.
            if (a.count && ++printed >= a.count) return kExitOk;
        }
        int64_t wait = a.interval_ms;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            // When the time runs out, the result depends on --count: with it, fewer lines than
            // asked came, giving status 4; without it, status 0.
            if (left <= 0) return a.count ? kExitTimeout : kExitOk;
            // The sleep is cut short so the deadline is met. For example, with an interval of 1000
            // ms and 300 ms left, it sleeps 300 ms.
            wait = std::min(wait, left);
        }
        // After a signal interrupts it, nanosleep resumes with the time that was left, so the
        // interval is kept.
        timespec ts = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
}

// ---- events ------------------------------------------------------------------------------

void print_event(const Args &a, const cJSON *ev) {
    // Handles three shapes of event: a numeric "ev" from an engine, the string event "http-proxy",
    // and anything else, which is printed raw.
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(ev, "ev");
    const char *engine = cJSON_GetStringValue(cJSON_GetObjectItem(ev, "engine"));
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(ev, "text"));
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(ev, "value");
    std::string line = clock_text() + " ";
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "time", clock_text().c_str());
    if (cJSON_IsNumber(code)) {
        int n = code->valueint;
        std::string en = printable(engine ? engine : "?");
        cJSON_AddStringToObject(o, "engine", en.c_str());
        cJSON_AddNumberToObject(o, "ev", n);
        cJSON_AddStringToObject(o, "meaning", event_meaning(n));
        line += en + " event " + std::to_string(n) + " (" + event_meaning(n) + ")";
        if (cJSON_IsNumber(value)) {
            // Names are given only to the two values of event 5; any other value is shown as a
            // number alone.
            const char *v = n == 5 && value->valueint == 1   ? "available"
                            : n == 5 && value->valueint == 2 ? "unavailable"
                                                             : "";
            cJSON_AddNumberToObject(o, "value", value->valuedouble);
            line += ": " + std::to_string(static_cast<long>(value->valuedouble));
            if (*v) line += std::string(" ") + v;
        }
        if (text) {
            std::string t = printable(text);
            cJSON_AddStringToObject(o, "text", t.c_str());
            line += ": " + t;
        }
    } else if (cJSON_IsString(code) && strcmp(code->valuestring, "http-proxy") == 0) {
        const char *host = cJSON_GetStringValue(cJSON_GetObjectItem(ev, "host"));
        const cJSON *port = cJSON_GetObjectItemCaseSensitive(ev, "port");
        bool disable = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(ev, "disable"));
        std::string h = printable(host ? host : "");
        long p = cJSON_IsNumber(port) ? static_cast<long>(port->valuedouble) : 0;
        cJSON_AddStringToObject(o, "engine", "sdwan");
        cJSON_AddStringToObject(o, "ev", "http-proxy");
        cJSON_AddStringToObject(o, "host", h.c_str());
        cJSON_AddNumberToObject(o, "port", static_cast<double>(p));
        cJSON_AddBoolToObject(o, "disable", disable);
        // Turning the proxy off prints no host or port.
        line += disable ? "sdwan http proxy off" : "sdwan http proxy on " + h + ":" + std::to_string(p);
    } else {
        // An event of a newer service: shown as it came.
        char *raw = cJSON_PrintUnformatted(ev);
        std::string r = printable(raw ? raw : "");
        cJSON_free(raw);
        cJSON_AddStringToObject(o, "raw", r.c_str());
        line += "event " + r;
    }
    if (a.json)
        print_json(o);
    else
        printf("%s\n", line.c_str());
    cJSON_Delete(o);
}

// Subscribes first, then prints events until --count events have come or --timeout has passed.
// With neither option it runs until reading fails.
int cmd_events(zvctl_client_t *c, const Args &a) {
    cJSON *reply = nullptr;
    int r = ask(c, request("subscribe"), kReplyMs, &reply);
    if (r != kExitOk) return r;
    cJSON_Delete(reply);
    long seen = 0;
    int64_t deadline = a.timeout ? now_ms() + a.timeout * 1000 : -1;
    for (;;) {
        // -1 is passed when there is no --timeout; otherwise the time left until the deadline.
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return a.count ? kExitTimeout : kExitOk;
            wait = static_cast<int>(left);
        }
        cJSON *ev = nullptr;
        std::string err;
        int n = zvctl_read_event(c, &ev, wait, &err);
        if (n < 0) return unreachable(err);
        if (n == 0) continue;
        print_event(a, ev);
        cJSON_Delete(ev);
        // Only events actually printed count toward --count.
        if (a.count && ++seen >= a.count) return kExitOk;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    int r = parse_args(argc, argv, &a);
    // The help was shown, so the exit status is 0.
    if (r < 0) return kExitOk;
    if (r != kExitOk) return r;
    // Lines reach a pipe as they are made (scripts read events and watches as they come).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    zvctl_client_t *c = nullptr;
    r = open_service(a, &c);
    if (r != kExitOk) return r;
    // parse_args already accepted the command word, so anything not named here is `events`.
    if (a.command == "up")
        r = cmd_up(c, a);
    else if (a.command == "down")
        r = cmd_down(c, a);
    else if (a.command == "status")
        r = cmd_status(c, a);
    else if (a.command == "peers")
        r = cmd_peers(c, a);
    else if (a.command == "delete-adapter")
        r = cmd_delete(c, a);
    else
        r = cmd_events(c, a);
    zvctl_close(c);
    // When buffered output could not be written, a successful run turns into status 1, so a script
    // does not take lost lines for success.
    if (fflush(stdout) != 0 && r == kExitOk) r = kExitService;
    return r;
}
