// Proxy-configuration server: a TCP listener on 127.0.0.1 port 24101 that the HTTP proxy
// service (zarvohttp) connects to. Over the accepted connection the core sends framed
// start, stop, restart and exit commands carrying the JSON proxy configuration of the
// `[sdwan_http_proxy]` section, and around start and stop it asks the host (http-proxy
// callback) to point the system proxy at the tunnel address, port 24100, or to remove it.
//
// Channel message (all integers little-endian), 12 + L bytes on the wire:
//   offset 0   u32  L       length of the JSON text
//   offset 4   u32  check   lookup3 hashlittle over the 12 + L bytes, computed with this
//                           field set to 0xFFFFFFFF and the status as initial value
//   offset 8   u8   status  HP_STATUS_*
//   offset 9   L    JSON text (no zero byte inside), then 3 zero bytes
// A stop or exit message has L = 0 and is 12 bytes long.
//
// Everything here runs on the core's loop thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zv_event.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { HP_STATUS_START = 0, HP_STATUS_STOP = 1, HP_STATUS_RESTART = 2, HP_STATUS_EXIT = 3 };

enum {
    ZVSD_PROXY_CONFIG_PORT = 24101,    // default listening port (ZV_PROXY_CONFIG_PORT moves it)
    ZVSD_PROXY_SERVICE_PORT = 24100,   // the proxy service's port, passed to the host callback
    ZVSD_PROXY_MAX_CONNECTIONS = 3,    // a further simultaneous connection is closed at once
    ZVSD_PROXY_LISTEN_ATTEMPTS = 11,   // listening attempts per process, then no more
    ZVSD_PROXY_LISTEN_PERIOD_SEC = 2,  // period of the listener start task
    ZVSD_PROXY_RECV_SIZE = 2048,       // the service never writes; what arrives is discarded
    ZVSD_PROXY_FRAME_HEAD = 12,
    ZVSD_PROXY_CHECK_OFFSET = 4,
    ZVSD_PROXY_STATUS_OFFSET = 8,
    ZVSD_PROXY_TEXT_OFFSET = 9,
};

#define ZVSD_PROXY_LISTEN_ADDR "127.0.0.1"

struct zvsd_proxy_listener_s;

// One accepted connection. Bytes that a non-blocking send could not take at once wait in
// `out` and go out, in order, when the socket becomes writable; later commands queue
// behind them so that frames never interleave.
typedef struct zvsd_proxy_conn_s {
    int sock;
    uint8_t recv_buf[ZVSD_PROXY_RECV_SIZE];
    struct zvsd_proxy_listener_s *listener;
    zv_event_node_t *node;
    uint8_t *out;  // owned; unsent bytes at out[out_off .. out_len)
    size_t out_off;
    size_t out_len;
    struct zvsd_proxy_conn_s *prev;  // the listener's open connections
    struct zvsd_proxy_conn_s *next;
} zvsd_proxy_conn_t;

// The listener, created when listening starts.
typedef struct zvsd_proxy_listener_s {
    int sock;
    uint8_t started;             // 1 once listening
    int count;                   // open connections
    zvsd_proxy_conn_t *current;  // the connection commands go to (most recent), or none
    zvsd_proxy_conn_t *conns;    // every open connection, newest first
    zv_event_node_t *node;
} zvsd_proxy_listener_t;

// Builds one channel message into out (zero-filled first; cap >= 12 + len). Returns the
// message length 12 + len, or 0 when it does not fit or the text holds a zero byte.
size_t zvsd_proxy_frame_encode(uint8_t status, const char *text, uint32_t len, uint8_t *out, size_t cap);

// Lifecycle, called by the core: open registers the 2-second listener start task with
// the loop (zvsd_clt_loop); stop closes the connections and the listener (destroy).
void zvsd_proxy_config_open(void);
void zvsd_proxy_config_stop(void);

// One run of the listener start task (the timer calls it every 2 seconds).
void zvsd_proxy_listen_task(void);

// Commands. ctx is the running client record (null before the first configuration).
// start: sends the section's configuration and, once sent, points the host's system
// proxy at the tunnel address (action 0). stop: sends a stop and, whatever the send gave,
// removes the system proxy (action 1). restart: sends the given section's configuration.
// exit: tells the service to stop its proxy and end. Each returns 0, or -1 when nothing
// was sent (logged).
int zvsd_proxy_send_start(const zvsd_clt_t *ctx);
int zvsd_proxy_send_stop(const zvsd_clt_t *ctx);
int zvsd_proxy_send_restart(const zvsd_cfg_httpproxy_t *proxy);
int zvsd_proxy_send_exit(void);

// Entry points of the configuration apply (declared weak in client/zv_sdwan_apply.h):
// a changed section (different hash) is pushed as a restart; after every apply the
// service is enabled (start) or disabled (stop) from the running record.
void zvsd_proxy_config_push(const zvsd_cfg_httpproxy_t *proxy);
void zvsd_proxy_service_enable(int enable);
// A host that runs no proxy service (the SaaS library) switches the channel off.
bool zvsd_proxy_channel_disabled(void);
void zvsd_proxy_channel_set_disabled(bool disabled);

// Port the listener binds: ZV_PROXY_CONFIG_PORT when set to 1..65535, else 24101.
uint16_t zvsd_proxy_config_port(void);

// State, for tests and diagnostics.
const zvsd_proxy_listener_t *zvsd_proxy_listener(void);
int zvsd_proxy_listen_attempts(void);
// The attempt counter lives for the process; tests that need a fresh one reset it.
void zvsd_proxy_listen_attempts_reset(void);

#ifdef __cplusplus
}
#endif
