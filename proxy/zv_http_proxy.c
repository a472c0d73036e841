/* Service context and the start-up / shut-down order. */
#include "zv_http_proxy.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <uv.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_event_loop.h"
#include "zv_minidump.h"
#include "zv_settings.h"
#include "zv_tcp_client.h"
#include "zv_tcp_config.h"
#include "zv_tcp_server.h"
#include "zv_work_thread.h"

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

/* Each session holds two descriptors (client and destination). The soft limit of
 * descriptors is raised towards the hard one so that the session cap, not the descriptor
 * limit, is what refuses clients: at the descriptor limit accept() itself fails and
 * every client is turned away, not only the ones above the cap. */
static void zv_raise_descriptor_limit(unsigned max_sessions) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = (rlim_t)max_sessions * 2 + 64;
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)max_sessions * 2 + 64)
        zv_log(ZV_LOG_WARN, "descriptor limit %llu is below what %u sessions need\n",
               (unsigned long long)rl.rlim_cur, max_sessions);
    zv_log(ZV_LOG_INFO, "session limit: %u\n", max_sessions);
}

int zv_http_proxy_run(int argc, char **argv) {
    zv_options_t opts;
    zv_options_parse(argc, argv, &opts);
    /* Neither the usage nor a usage error starts anything: no log file, no loop. */
    if (opts.mode == ZV_MODE_HELP) {
        fputs(zv_usage_text, stdout);
        fflush(stdout);
        return 0;
    }
    if (opts.mode == ZV_MODE_USAGE_ERROR) {
        fprintf(stderr, "zarvohttp: %s\n%s", opts.error, zv_usage_text);
        return 2;
    }
    if (zv_settings_load_env() != 0) return 2;
    zv_settings_apply_options(&opts);
    /* A peer that closed its end must turn a write into an error, not end the service. */
    signal(SIGPIPE, SIG_IGN);

    if (zv_minidump_install(NULL) != 0) fprintf(stderr, "zarvohttp: crash handler not installed\n");
    zv_log(ZV_LOG_INFO, "libuv version: %s\n", uv_version_string());
    zv_log(ZV_LOG_INFO, "cJSON version: %i.%i.%i\n", CJSON_VERSION_MAJOR, CJSON_VERSION_MINOR,
           CJSON_VERSION_PATCH);
    zv_log_clean_folder();
    zv_raise_descriptor_limit(g_zv_settings.max_sessions);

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
