/* Service context, settings, allocation functions and the start-up / shut-down order. */
#include "zv_http_proxy.h"

#include <cjson/cJSON.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

#include "zv_event_fs.h"
#include "zv_event_loop.h"
#include "zv_list.h"
#include "zv_minidump.h"
#include "zv_tcp_client.h"
#include "zv_tcp_config.h"
#include "zv_tcp_server.h"
#include "zv_work_thread.h"

/* ---- settings ---- */

zv_settings_t g_zv_settings = {
    .channel_port = 24101,
    .resolv_conf = "/etc/resolv.conf",
    .dns_port = 53,
    .domain_dir = "/tmp/zvtmp",
    .log_dir = "log/sdwan-http-service",
    .dns_timeout_ms = 30000,
    .reconnect_ms = 3000,
};

void zv_settings_reset(void) {
    zv_settings_t d = {
        .channel_port = 24101,
        .resolv_conf = "/etc/resolv.conf",
        .dns_port = 53,
        .domain_dir = "/tmp/zvtmp",
        .log_dir = "log/sdwan-http-service",
        .dns_timeout_ms = 30000,
        .reconnect_ms = 3000,
    };
    g_zv_settings = d;
}

static int zv_env_port(const char *name, uint16_t *out) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end = NULL;
    long p = strtol(v, &end, 10);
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
    if (strlen(v) >= cap) {
        fprintf(stderr, "zarvohttp: %s: path longer than %zu characters\n", name, cap - 1);
        return -1;
    }
    snprintf(out, cap, "%s", v);
    return 0;
}

int zv_settings_load_env(void) {
    int rc = 0;
    rc |= zv_env_port("ZV_HTTP_CHANNEL_PORT", &g_zv_settings.channel_port);
    rc |= zv_env_port("ZV_HTTP_DNS_PORT", &g_zv_settings.dns_port);
    rc |= zv_env_path("ZV_HTTP_RESOLV_CONF", g_zv_settings.resolv_conf, sizeof(g_zv_settings.resolv_conf));
    rc |= zv_env_path("ZV_HTTP_DOMAIN_DIR", g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir));
    rc |= zv_env_path("ZV_HTTP_LOG_DIR", g_zv_settings.log_dir, sizeof(g_zv_settings.log_dir));
    return rc ? -1 : 0;
}

/* ---- allocation functions and the debug-mode tracker ---- */

typedef struct zv_alloc_record_s {
    char file[64];
    size_t line;
    void *address;
    size_t size;
    zv_list_t link;
} zv_alloc_record_t;

static int g_track;
static zv_list_t g_records = {&g_records, &g_records};
static size_t g_record_count;
static pthread_mutex_t g_track_lock = PTHREAD_MUTEX_INITIALIZER;

static void zv_out_of_memory(size_t size) {
    fprintf(stderr, "zarvohttp: out of memory (%zu bytes)\n", size);
    exit(1);
}

static void zv_track_add(void *p, size_t size, const char *file, int line) {
    zv_alloc_record_t *r = calloc(1, sizeof(*r));
    if (!r) zv_out_of_memory(sizeof(*r));
    const char *base = strrchr(file, '/');
    snprintf(r->file, sizeof(r->file), "%s", base ? base + 1 : file);
    r->line = (size_t)line;
    r->address = p;
    r->size = size;
    pthread_mutex_lock(&g_track_lock);
    zv_list_push_back(&g_records, &r->link);
    ++g_record_count;
    pthread_mutex_unlock(&g_track_lock);
}

static void zv_track_remove(void *p) {
    pthread_mutex_lock(&g_track_lock);
    for (zv_list_t *n = g_records.next; n != &g_records; n = n->next) {
        zv_alloc_record_t *r = ZV_CONTAINER_OF(n, zv_alloc_record_t, link);
        if (r->address == p) {
            zv_list_remove(n);
            --g_record_count;
            free(r);
            break;
        }
    }
    pthread_mutex_unlock(&g_track_lock);
}

void zv_alloc_tracker_enable(int on) {
    g_track = on;
}

size_t zv_alloc_tracker_live(void) {
    pthread_mutex_lock(&g_track_lock);
    size_t n = g_record_count;
    pthread_mutex_unlock(&g_track_lock);
    return n;
}

void zv_alloc_tracker_report(void) {
    pthread_mutex_lock(&g_track_lock);
    for (zv_list_t *n = g_records.next; n != &g_records; n = n->next) {
        zv_alloc_record_t *r = ZV_CONTAINER_OF(n, zv_alloc_record_t, link);
        printf("file: %-50s\tline: %4zu\taddress: %16p\tsize: %7zu\tmem_size: %4zu\n", r->file, r->line,
               r->address, r->size, g_record_count);
    }
    pthread_mutex_unlock(&g_track_lock);
    char dashes[125];
    memset(dashes, '-', 124);
    dashes[124] = '\0';
    printf("%s\n", dashes);
    fflush(stdout);
}

void *zv_alloc_at(size_t size, const char *file, int line) {
    void *p = calloc(1, size ? size : 1);
    if (!p) zv_out_of_memory(size);
    if (g_track) zv_track_add(p, size, file, line);
    return p;
}

void *zv_malloc_at(size_t size, const char *file, int line) {
    void *p = malloc(size ? size : 1);
    if (!p) zv_out_of_memory(size);
    if (g_track) zv_track_add(p, size, file, line);
    return p;
}

void *zv_realloc_at(void *p, size_t size, const char *file, int line) {
    if (g_track && p) zv_track_remove(p);
    void *q = realloc(p, size ? size : 1);
    if (!q) zv_out_of_memory(size);
    if (g_track) zv_track_add(q, size, file, line);
    return q;
}

void zv_free(void *p) {
    if (!p) return;
    if (g_track) zv_track_remove(p);
    free(p);
}

char *zv_strndup_at(const char *s, size_t n, const char *file, int line) {
    char *d = zv_alloc_at(n + 1, file, line);
    memcpy(d, s, n);
    return d;
}

/* ---- command line ---- */

const char zv_usage_text[] =
    "Usage:\n"
    "  -d,                         debug mode\n"
    "  -c file path                debug mode specify the path to the json configuration file\n"
    "  -h                          help\n";

void zv_options_parse(int argc, char **argv, zv_options_t *out) {
    out->mode = ZV_MODE_NORMAL;
    out->config_path = NULL;
    optind = 0; /* full re-initialisation, so the parser can run more than once */
    opterr = 0;
    int ch = getopt(argc, argv, "dDc:C:hH");
    switch (ch) {
        case 'd':
        case 'D':
            out->mode = ZV_MODE_DEBUG;
            out->config_path = "./config.json";
            break;
        case 'c':
        case 'C':
            out->mode = ZV_MODE_DEBUG;
            out->config_path = optarg;
            break;
        case 'h':
        case 'H':
            out->mode = ZV_MODE_HELP;
            break;
        default:
            break;
    }
}

/* ---- service ---- */

typedef struct zv_service_ctx_s {
    zv_event_loop_t *ev;
    zv_event_timer_t *report_timer;
    uint32_t mode;
    zv_tcp_client_t *channel; /* normal mode */
    zv_tcp_server_t *server;  /* debug mode */
} zv_service_ctx_t;

static void zv_report_timer(void *user, zv_event_timer_t *t) {
    (void)user;
    (void)t;
    zv_alloc_tracker_report();
}

/* Runs on the loop thread when the parent process has ended. */
static void zv_service_parent_ended(void *arg) {
    zv_service_ctx_t *ctx = arg;
    if (ctx->mode == 0) {
        zv_tcp_client_close(ctx->channel); /* also closes the queue */
        ctx->channel = NULL;
        return;
    }
    zv_tcp_server_release(ctx->server);
    ctx->server = NULL;
    zv_event_timer_free(ctx->report_timer);
    ctx->report_timer = NULL;
    zv_event_queue_close(ctx->ev->queue);
}

int zv_http_proxy_run(int argc, char **argv) {
    zv_options_t opts;
    zv_options_parse(argc, argv, &opts);
    if (opts.mode == ZV_MODE_HELP) {
        fputs(zv_usage_text, stdout);
        return 1;
    }
    if (zv_settings_load_env() != 0) return 2;
    /* A peer that closed its end must turn a write into an error, not end the service. */
    signal(SIGPIPE, SIG_IGN);

    if (zv_minidump_install(NULL) != 0) fprintf(stderr, "zarvohttp: crash handler not installed\n");
    zv_log(ZV_LOG_INFO, "libuv version: %s\n", uv_version_string());
    zv_log(ZV_LOG_INFO, "cJSON version: %i.%i.%i\n", CJSON_VERSION_MAJOR, CJSON_VERSION_MINOR,
           CJSON_VERSION_PATCH);
    zv_log_clean_folder();

    zv_service_ctx_t *ctx = zv_calloc(sizeof(*ctx));
    ctx->ev = zv_event_loop_create();
    if (ctx->ev) {
        if (opts.mode == ZV_MODE_NORMAL) {
            ctx->mode = 0;
            ctx->channel = zv_tcp_client_create(ctx->ev, "127.0.0.1", g_zv_settings.channel_port);
            if (!ctx->channel || zv_tcp_client_connect(ctx->channel) != 0) {
                zv_tcp_client_close(ctx->channel);
                ctx->channel = NULL;
                zv_event_queue_close(ctx->ev->queue);
            }
        } else {
            ctx->mode = 1;
            zv_alloc_tracker_enable(1);
            zv_tcp_config_t *holder = zv_tcp_config_create(ctx->ev);
            ctx->server = zv_tcp_server_create(ctx->ev, holder, NULL);
            zv_tcp_server_cfg_parser(holder, true, opts.config_path, 0);
            struct sockaddr_in addr;
            if (holder->config && holder->listen_addr && holder->listen_port_valid &&
                uv_ip4_addr(holder->listen_addr, holder->listen_port, &addr) == 0)
                zv_tcp_server_listen(ctx->server, AF_INET, &addr);
            ctx->report_timer = zv_event_timer_create(ctx->ev, ctx, zv_report_timer);
            zv_event_timer_start(ctx->report_timer, 0, 3000);
        }
    }

    zv_work_thread_t *watcher = NULL;
    if (ctx->ev) {
        watcher = zv_work_thread_create(ctx->ev, zv_service_parent_ended, ctx);
        if (zv_work_thread_start(watcher) != 0)
            zv_log(ZV_LOG_ERROR,
                   "failed to create a thread that is synchronously waiting for the main process\n");
    }
    zv_event_loop_run(ctx->ev);

    /* The watcher may still post to the queue: stop it before the queue goes away. */
    if (watcher) {
        zv_work_thread_join(watcher);
        zv_work_thread_free(watcher);
    }
    if (ctx->ev) {
        zv_event_loop_free(ctx->ev);
        zv_log(ZV_LOG_INFO, "the libuv library goes into a state of destruction\n");
        uv_library_shutdown();
    }
    zv_free(ctx);
    zv_log(ZV_LOG_INFO, "bye\n");
    return 0;
}
