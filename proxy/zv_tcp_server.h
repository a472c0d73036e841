/* Proxy listener and its sessions. */
#ifndef ZV_TCP_SERVER_H
#define ZV_TCP_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_dns_client.h"
#include "zv_event_buffer.h"
#include "zv_event_loop.h"
#include "zv_http_parser.h"
#include "zv_list.h"
#include "zv_tcp_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SRV_IDLE = 0, SRV_LISTENING = 1, SRV_STOPPING = 2 };

enum {
    PCS_INIT = 2,
    PCS_READ_HEADER = 4,
    PCS_CONNECTED = 8,
    PCS_RESOLVING = 16,
    PCS_RESOLV_SUCCESS = 32,
    PCS_FORWARDING = 64
};

/* Web domain named in the reply to a CONNECT that the proxy answers itself. */
#define ZV_PROXY_AGENT_DOMAIN "zarvo.net"
#define ZV_CONNECT_REPLY                      \
    "HTTP/1.1 200 Connection established\r\n" \
    "Proxy-agent: " ZV_PROXY_AGENT_DOMAIN " http proxy lite /1.0\r\n\r\n"

/* Kernel socket buffers of both connections of a session. */
#define ZV_SOCKET_BUFFER 1048576

/* A request head must be complete within up_read_timeout milliseconds of the accept;
 * this is the time-out when the configuration gives none (0 or less). */
#define ZV_HEAD_TIMEOUT_DEFAULT_MS 30000
/* Connections refused at the session limit are reported at most once per this period. */
#define ZV_REFUSE_REPORT_MS 1000

typedef struct zv_tcp_server_s zv_tcp_server_t;

typedef struct zv_tcp_session_s {
    zv_event_loop_t *ev;
    uv_tcp_t client;
    uv_tcp_t upstream;
    uv_connect_t connect_req;
    uv_write_t up_write;   /* one write in flight towards the destination */
    uv_write_t down_write; /* one write in flight towards the client */
    uv_shutdown_t up_shutdown;
    uv_shutdown_t down_shutdown;
    uv_timer_t stall_timer;
    size_t up_write_count;
    size_t down_write_count;
    zv_event_buffer_t *up;   /* client to destination */
    zv_event_buffer_t *down; /* destination to client */
    zv_http_request_t request;
    zv_event_resolved_t *resolver;
    zv_dns_client_t *dns;
    zv_proxy_config_t *config;
    int direction; /* 0: last read from the client, 1: from the destination */
    int state;
    double last_write_ms;
    char *host;
    size_t host_len;
    char addr_text[16];
    uint16_t port;
    /* handle bookkeeping */
    unsigned client_open : 1, upstream_open : 1, timer_open : 1, connecting : 1;
    unsigned up_writing : 1, down_writing : 1, client_paused : 1, upstream_paused : 1;
    unsigned client_eof : 1, upstream_eof : 1, up_shut : 1, down_shut : 1, closing : 1;
    unsigned up_grow : 1, down_grow : 1; /* buffer filled up: take the relay capacity when idle */
    size_t up_relay;                     /* relay capacities, taken once a buffer fills */
    size_t down_relay;
    int open_handles;
    zv_tcp_server_t *server;
    zv_list_t link;
    /* Waiting for the request head: a node of the server's head_wait list and the time of
     * the accept (zv_now_ms), from which the head time-out runs. */
    zv_list_t head_link;
    double accepted_ms;
    unsigned head_waiting : 1;
} zv_tcp_session_t;

struct zv_tcp_server_s {
    zv_event_loop_t *ev;
    uv_tcp_t listener;
    int listener_open;
    zv_list_t sessions;
    size_t session_count;
    zv_tcp_config_t *holder;
    int bind_retry;
    int state;
    void *owner;
    uint64_t accepted;
    /* Sessions still waiting for their request head, in accept order. All of them share
     * one time-out, so this is also deadline order: one timer, armed for the oldest
     * session's deadline, closes the late ones from the front of the list. */
    zv_list_t head_wait;
    size_t head_wait_count;
    uv_timer_t head_timer;
    /* Connections refused at the session limit: the count since the last report line,
     * the time of that line, and a timer that reports the rest of a burst. */
    uv_timer_t refuse_timer;
    uint64_t refused;
    uint64_t refused_total;
    double refuse_logged_ms;
    int timers_open; /* head_timer and refuse_timer, from listen to their close */
};

/* The server owns the holder from here on. */
zv_tcp_server_t *zv_tcp_server_create(zv_event_loop_t *ev, zv_tcp_config_t *holder, void *owner);
bool zv_tcp_server_listen(zv_tcp_server_t *s, int family, const struct sockaddr_in *addr);
/* Stops a listening server; it frees itself once its listener and last session closed. */
void zv_tcp_server_stop(zv_tcp_server_t *s);
/* Frees a server that never listened (or stops a listening one). */
void zv_tcp_server_release(zv_tcp_server_t *s);
void zv_tcp_server_remove_session(zv_tcp_server_t *s, zv_tcp_session_t *session);
/* Head time-out bookkeeping: a session starts waiting when it is accepted and stops when
 * its head is complete or it closes. */
void zv_tcp_server_head_wait(zv_tcp_server_t *s, zv_tcp_session_t *session);
void zv_tcp_server_head_done(zv_tcp_server_t *s, zv_tcp_session_t *session);
/* Time-out of a request head for this server's configuration, in milliseconds. */
int32_t zv_tcp_server_head_timeout(const zv_tcp_server_t *s);

/* Session entry points used by the server. */
zv_tcp_session_t *zv_tcp_session_create(zv_tcp_server_t *server);
void zv_tcp_session_close(zv_tcp_session_t *s);

#ifdef __cplusplus
}
#endif

#endif
