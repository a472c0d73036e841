/* Run-time settings of zarvohttp: the settings record with its defaults, the environment
 * overrides and the command line. */
#ifndef ZV_SETTINGS_H
#define ZV_SETTINGS_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log folder under the program's own folder (never under the current directory). */
#define ZV_LOG_SUBDIR "log/sdwan-http-service"
/* Open proxy sessions allowed at once; connections beyond it are closed on accept. */
#define ZV_MAX_SESSIONS_DEFAULT 4096u
#define ZV_MAX_SESSIONS_LIMIT 1048576u

/* Settings with their deployment defaults. The environment moves some of them
 * (ZV_HTTP_CHANNEL_PORT, ZV_HTTP_RESOLV_CONF, ZV_HTTP_DNS_PORT, ZV_HTTP_DOMAIN_DIR,
 * ZV_HTTP_LOG_DIR), the command line others (--log-dir, --max-sessions); the command
 * line is applied last and wins. */
typedef struct zv_settings_s {
    uint16_t channel_port;   /* configuration channel on 127.0.0.1, default 24101 */
    char resolv_conf[256];   /* name-server file of the own DNS client */
    uint16_t dns_port;       /* port of those name servers, default 53 */
    char domain_dir[256];    /* folder of the two domain files, default /tmp/zvtmp */
    char log_dir[PATH_MAX];  /* log folder; empty: <program folder>/log/sdwan-http-service */
    unsigned dns_timeout_ms; /* own DNS client time-out, default 30000 */
    unsigned reconnect_ms;   /* pause before a channel reconnect, default 3000 */
    unsigned max_sessions;   /* open proxy sessions allowed at once, default 4096 */
} zv_settings_t;

extern zv_settings_t g_zv_settings;

void zv_settings_reset(void);
/* Returns 0, or -1 after printing a malformed value (the default is kept then). */
int zv_settings_load_env(void);

/* Folder of the running program (from /proc/self/exe), without a trailing '/'.
 * 0, or -1 when it cannot be read or does not fit. */
int zv_program_folder(char *out, size_t cap);
/* The log folder in effect: the configured one, else the program's folder followed by
 * "/log/sdwan-http-service". Null when neither is known: the service then logs to
 * standard error only. */
const char *zv_settings_log_dir(void);

/* Command line (getopt_long): the short options "dDc:C:hH" and the long options --help,
 * --log-dir and --max-sessions. The first of -d/-c decides the mode; -h or --help
 * anywhere asks for the usage; an unknown option, a missing or malformed value or a
 * stray argument is a usage error. */
typedef enum {
    ZV_MODE_NORMAL = 0,
    ZV_MODE_DEBUG = 1,
    ZV_MODE_HELP = 2,
    ZV_MODE_USAGE_ERROR = 3
} zv_run_mode_t;
typedef struct zv_options_s {
    zv_run_mode_t mode;
    const char *config_path; /* debug mode only */
    const char *log_dir;     /* --log-dir, or null */
    unsigned max_sessions;   /* --max-sessions, or 0 when not given */
    char error[320];         /* why the command line was refused (usage error) */
} zv_options_t;

extern const char zv_usage_text[];
void zv_options_parse(int argc, char **argv, zv_options_t *out);
/* Copies what the command line set into g_zv_settings. */
void zv_settings_apply_options(const zv_options_t *o);

#ifdef __cplusplus
}
#endif

#endif
