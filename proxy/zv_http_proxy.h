/* Service-wide pieces of zarvohttp: run-time settings, the allocation functions with the
 * debug-mode allocation tracker, and the service context that main() drives. */
#ifndef ZV_HTTP_PROXY_H
#define ZV_HTTP_PROXY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings with their deployment defaults; zv_settings_load_env() lets tests and
 * deployments move them (ZV_HTTP_CHANNEL_PORT, ZV_HTTP_RESOLV_CONF, ZV_HTTP_DNS_PORT,
 * ZV_HTTP_DOMAIN_DIR, ZV_HTTP_LOG_DIR). */
typedef struct zv_settings_s {
    uint16_t channel_port;   /* configuration channel on 127.0.0.1, default 24101 */
    char resolv_conf[256];   /* name-server file of the own DNS client */
    uint16_t dns_port;       /* port of those name servers, default 53 */
    char domain_dir[256];    /* folder of the two domain files, default /tmp/zvtmp */
    char log_dir[256];       /* log folder, default log/sdwan-http-service */
    unsigned dns_timeout_ms; /* own DNS client time-out, default 30000 */
    unsigned reconnect_ms;   /* pause before a channel reconnect, default 3000 */
} zv_settings_t;

extern zv_settings_t g_zv_settings;

void zv_settings_reset(void);
/* Returns 0, or -1 after logging a malformed value (the default is kept then). */
int zv_settings_load_env(void);

/* Allocation functions. Memory is zero-filled; running out of memory ends the process
 * with status 1. In debug mode every block is recorded with its call site. */
void *zv_alloc_at(size_t size, const char *file, int line);
void *zv_realloc_at(void *p, size_t size, const char *file, int line);
/* Same as zv_alloc_at without the zero fill, for buffers that are written before read. */
void *zv_malloc_at(size_t size, const char *file, int line);
void zv_free(void *p);
char *zv_strndup_at(const char *s, size_t n, const char *file, int line);
#define zv_calloc(size) zv_alloc_at((size), __FILE__, __LINE__)
#define zv_malloc(size) zv_malloc_at((size), __FILE__, __LINE__)
#define zv_realloc(p, size) zv_realloc_at((p), (size), __FILE__, __LINE__)
#define zv_strndup(s, n) zv_strndup_at((s), (n), __FILE__, __LINE__)

void zv_alloc_tracker_enable(int on);
size_t zv_alloc_tracker_live(void);
void zv_alloc_tracker_report(void);

/* Command line: one getopt pass over "dDc:C:hH", only the first option counts. */
typedef enum { ZV_MODE_NORMAL = 0, ZV_MODE_DEBUG = 1, ZV_MODE_HELP = 2 } zv_run_mode_t;
typedef struct zv_options_s {
    zv_run_mode_t mode;
    const char *config_path; /* debug mode only */
} zv_options_t;

extern const char zv_usage_text[];
void zv_options_parse(int argc, char **argv, zv_options_t *out);

/* The whole service: start-up, loop, tear-down. Returns the process exit code. */
int zv_http_proxy_run(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
