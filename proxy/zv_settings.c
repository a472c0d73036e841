/* Settings record, its defaults, the environment overrides and the command line. */
#include "zv_settings.h"

#include <getopt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Used both for the initial value of g_zv_settings and by zv_settings_reset, so both give the same
   defaults; unnamed fields start at zero. */
#define ZV_SETTINGS_DEFAULTS                                                                      \
    {                                                                                             \
        .channel_port = 24101, .resolv_conf = "/etc/resolv.conf", .dns_port = 53,                 \
        .domain_dir = "/tmp/zvtmp", .log_dir = "", .dns_timeout_ms = 30000, .reconnect_ms = 3000, \
        .max_sessions = ZV_MAX_SESSIONS_DEFAULT,                                                  \
    }

zv_settings_t g_zv_settings = ZV_SETTINGS_DEFAULTS;

void zv_settings_reset(void) {
    zv_settings_t d = ZV_SETTINGS_DEFAULTS;
    /* A whole fresh record is assigned, so values taken from the environment or command line
       return to their defaults too. */
    g_zv_settings = d;
}

static int zv_env_port(const char *name, uint16_t *out) {
    const char *v = getenv(name);
    /* An unset or empty variable keeps the current value and is not an error. */
    if (!v || !*v) return 0;
    char *end = NULL;
    long p = strtol(v, &end, 10);
    /* Trailing text, 0 and values above 65535 are refused: "8080x" stops at 'x'. The message is
       printed and the old value stays. */
    if (*end != '\0' || p < 1 || p > 65535) {
        fprintf(stderr, "zarvohttp: %s: not a port number: `%s`\n", name, v);
        return -1;
    }
    *out = (uint16_t)p;
    return 0;
}

static int zv_env_path(const char *name, char *out, size_t cap) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    /* A path that does not fit with its terminator is refused rather than cut. */
    if (strlen(v) >= cap) {
        fprintf(stderr, "zarvohttp: %s: path longer than %zu characters\n", name, cap - 1);
        return -1;
    }
    snprintf(out, cap, "%s", v);
    return 0;
}

int zv_settings_load_env(void) {
    /* Every variable is checked even after a failure, so each bad value gets its own message; any
       failure makes the result -1. */
    int rc = 0;
    rc |= zv_env_port("ZV_HTTP_CHANNEL_PORT", &g_zv_settings.channel_port);
    rc |= zv_env_port("ZV_HTTP_DNS_PORT", &g_zv_settings.dns_port);
    rc |= zv_env_path("ZV_HTTP_RESOLV_CONF", g_zv_settings.resolv_conf, sizeof(g_zv_settings.resolv_conf));
    rc |= zv_env_path("ZV_HTTP_DOMAIN_DIR", g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir));
    rc |= zv_env_path("ZV_HTTP_LOG_DIR", g_zv_settings.log_dir, sizeof(g_zv_settings.log_dir));
    return rc ? -1 : 0;
}

/* ---- folders ---- */

int zv_program_folder(char *out, size_t cap) {
    char exe[PATH_MAX];
    /* readlink writes no terminator, so one byte is kept free for it. */
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (!slash) return -1;
    /* A program in "/" keeps its folder as "/". */
    size_t len = slash == exe ? 1 : (size_t)(slash - exe);
    if (len >= cap) return -1;
    memcpy(out, exe, len);
    out[len] = '\0';
    return 0;
}

static char g_default_log_dir[PATH_MAX];
static int g_default_log_dir_ok;
static pthread_once_t g_default_log_dir_once = PTHREAD_ONCE_INIT;

static void zv_default_log_dir_init(void) {
    char folder[PATH_MAX];
    if (zv_program_folder(folder, sizeof(folder)) != 0) return;
    /* Avoids a doubled slash for a program in "/", which gives "/log/sdwan-http-service". */
    const char *sep = strcmp(folder, "/") == 0 ? "" : "/";
    int n = snprintf(g_default_log_dir, sizeof(g_default_log_dir), "%s%s%s", folder, sep, ZV_LOG_SUBDIR);
    /* snprintf returns the length it needed; a value at or above the buffer size means the path
       was cut, and then no default is offered. */
    g_default_log_dir_ok = n > 0 && (size_t)n < sizeof(g_default_log_dir);
}

const char *zv_settings_log_dir(void) {
    /* A configured folder wins and needs no one-time setup. */
    if (g_zv_settings.log_dir[0]) return g_zv_settings.log_dir;
    /* The first log call may come from either thread. */
    pthread_once(&g_default_log_dir_once, zv_default_log_dir_init);
    return g_default_log_dir_ok ? g_default_log_dir : NULL;
}

/* ---- command line ---- */

/* Options in the column layout of the original three lines, one line of help each. */
const char zv_usage_text[] =
    "Usage:\n"
    "  -d,                         debug mode\n"
    "  -c file path                debug mode specify the path to the json configuration file\n"
    "  -h, --help                  help\n"
    "  --log-dir folder            log folder (default: the program's folder/" ZV_LOG_SUBDIR
    ")\n"
    "  --max-sessions count        open proxy sessions allowed at once (default: 4096)\n";

/* Long-only options get codes above every char value so they cannot clash with short option
   letters. */
enum { ZV_OPT_LOG_DIR = 256, ZV_OPT_MAX_SESSIONS };

static const struct option zv_long_options[] = {
    {"help", no_argument, NULL, 'h'},
    {"log-dir", required_argument, NULL, ZV_OPT_LOG_DIR},
    {"max-sessions", required_argument, NULL, ZV_OPT_MAX_SESSIONS},
    {NULL, 0, NULL, 0},
};

/* Marks a usage error and keeps the reason with the rejected text, cut to the size of out->error. */
static void zv_options_fail(zv_options_t *out, const char *what, const char *value) {
    out->mode = ZV_MODE_USAGE_ERROR;
    snprintf(out->error, sizeof(out->error), "%s `%s`", what, value);
}

void zv_options_parse(int argc, char **argv, zv_options_t *out) {
    /* Starting from zeros leaves log_dir null and max_sessions 0, which zv_settings_apply_options
       reads as not given. */
    memset(out, 0, sizeof(*out));
    out->mode = ZV_MODE_NORMAL;
    int mode_set = 0;
    optind = 0; /* full re-initialisation, so the parser can run more than once */
    opterr = 0;
    /* '+': stop at the first argument that is not an option; ':': report a missing value
     * apart from an unknown option. */
    for (;;) {
        /* Reset before each call so a value left from an earlier option is not taken for the
           current one. */
        optopt = 0;
        int ch = getopt_long(argc, argv, "+:dDc:C:hH", zv_long_options, NULL);
        if (ch == -1) break;
        /* The option as written, for the error text: a short one by its letter, a long
         * one as the argument it came in. */
        char given[64];
        /* A short option's error leaves its letter in optopt; for a long option that value is 0 or
           a code of 256 or more, so the argument as written, such as "--bogus", is quoted instead. */
        if (optopt > 0 && optopt < 256)
            snprintf(given, sizeof(given), "-%c", optopt);
        else
            snprintf(given, sizeof(given), "%s", optind > 0 && optind <= argc ? argv[optind - 1] : "");
        switch (ch) {
            case 'd':
            case 'D':
                /* Only the first of -d, -D, -c or -C sets the mode and path; later ones are
                   accepted but ignored, so "-c a.json -d" keeps a.json. */
                if (!mode_set) {
                    out->mode = ZV_MODE_DEBUG;
                    out->config_path = "./config.json";
                    mode_set = 1;
                }
                break;
            case 'c':
            case 'C':
                if (!mode_set) {
                    out->mode = ZV_MODE_DEBUG;
                    out->config_path = optarg;
                    mode_set = 1;
                }
                break;
            case 'h':
            case 'H':
                /* Help returns at once, so options after it are not checked, even malformed ones. */
                out->mode = ZV_MODE_HELP;
                out->config_path = NULL;
                return;
            case ZV_OPT_LOG_DIR:
                /* Refuses an empty folder or one too long for g_zv_settings.log_dir, which
                   zv_settings_apply_options copies it into. */
                if (!*optarg || strlen(optarg) >= sizeof(g_zv_settings.log_dir)) {
                    zv_options_fail(out, "--log-dir: not a usable folder:", optarg);
                    return;
                }
                out->log_dir = optarg;
                break;
            case ZV_OPT_MAX_SESSIONS: {
                char *end = NULL;
                unsigned long v = strtoul(optarg, &end, 10);
                /* strtoul accepts leading spaces and a sign, so the first character must be a
                   digit: "+5" and " 5" are refused, as are 0 and counts above
                   ZV_MAX_SESSIONS_LIMIT. */
                if (*optarg < '0' || *optarg > '9' || *end != '\0' || v < 1 || v > ZV_MAX_SESSIONS_LIMIT) {
                    zv_options_fail(out, "--max-sessions: not a count from 1 to 1048576:", optarg);
                    return;
                }
                out->max_sessions = (unsigned)v;
                break;
            }
            case ':':
                zv_options_fail(out, "missing value of option", given);
                return;
            default:
                zv_options_fail(out, "unknown option", given);
                return;
        }
    }
    /* Parsing stops at the first non-option, so anything left over, as in "-d extra", is a usage
       error. */
    if (optind < argc) zv_options_fail(out, "unexpected argument", argv[optind]);
    /* Only debug mode keeps a configuration path. */
    if (out->mode != ZV_MODE_DEBUG) out->config_path = NULL;
}

void zv_settings_apply_options(const zv_options_t *o) {
    /* The length was checked by zv_options_parse, so this copy is not cut. */
    if (o->log_dir) snprintf(g_zv_settings.log_dir, sizeof(g_zv_settings.log_dir), "%s", o->log_dir);
    /* 0 means the option was not given and keeps the current value. */
    if (o->max_sessions) g_zv_settings.max_sessions = o->max_sessions;
}
