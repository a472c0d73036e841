// SaaS acceleration session: login to the acceleration server, the 3-second keepalive tick
// with its link statistics, data in both directions, logout and expiry. Packets reach the
// session through the SaaS adapter: a second TUN device in the SD-WAN library, the divert
// layer in the SaaS library (whose host hands packets in with saas_write_direct and gets
// the server's packets back through its serverback callback).
//
// Everything runs on the core's loop thread, except zvsd_saas_forward, which the SaaS
// library's host also calls from its divert thread (it reads single fields of the session
// and the configuration, sends on the SaaS socket and adds to the counters atomically).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zv_event.h"
#include "client/zv_sdwan_group.h"  // zvsd_traffic_t
#include "os/zv_tun.h"
#include "share/zv_msg.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_SAAS_TICK_SEC = 3,          // keepalive tick
    ZVSD_SAAS_MISS_MAX = 9,          // keepalives without any answer above which the session ends
    ZVSD_SAAS_RECONNECT_EVERY = 5,   // S mod 5 = 1: a logged-out session reconnects
    ZVSD_SAAS_ROTATE_EVERY = 3,      // S mod 3 = 0: the link statistics rotate
    ZVSD_SAAS_READ_BURST = 4,        // adapter packets read per readiness
    ZVSD_SAAS_SOCK_BUF = 100 << 20,  // send and receive buffers of the SaaS socket
    ZVSD_SAAS_MTU = 1500,
};

// Tunnel name the SaaS session opens its adapter with. The adapter layer picks the SaaS
// adapter slot (whose device name is the SaaS adapter name, "zvsdwan" by default) for any
// name containing "saas"; the divert layer of the SaaS library accepts only such names.
#define ZVSD_SAAS_TUN_NAME "zvsaas"

typedef struct zvsd_saas_s {
    uint8_t started;       // adapter open and tick registered
    uint8_t logged_in;     // read by other threads (saas_get_login)
    uint8_t lists_filled;  // the active lists were filled in this logged-in period
    uint16_t miss;         // keepalives sent since the last valid message on the SaaS socket
    uint16_t login_seed;   // 0 = none; kept for all retries of one login
    uint32_t login_hash;   // zv_hash32(login_seed)
    uint64_t ticks;        // S
    zvsd_link_stats_t link;
    zvsd_traffic_t traffic;  // tx: bytes sent to the server, rx: bytes written to the adapter
    zv_tun_t tun;            // the SaaS adapter
    zv_event_node_t *tick_node;
    zv_event_node_t *tun_node;
    // Active lists, filled at the first login of a logged-out period (emptied first):
    // copies of [saas_udst_ip_extend], and the [saas_udomain_extend] items that begin with
    // no [saas_udomain_exclude] item.
    zv_text_t *active_dest;
    zv_text_t *active_domain;
} zvsd_saas_t;

extern zvsd_saas_t zvsd_saas;

// Puts the session state back to its start values and frees the active lists (the socket
// belongs to the client record; the adapter and timers are not touched).
void zvsd_saas_reset(void);
// Registers the handlers of types 100 to 104 and chains the SaaS miss-counter reset into
// the keepalive hook.
void zvsd_saas_set_handlers(void);

// zvsd_saas_start (declared in zv_sdwan_core.h): resolve the SaaS host, and unless started
// or SaaS is disabled, register the tick, open the adapter (failure ends the process with
// status 1) and its read event.

// The 3-second tick; with exiting set it logs out (with the logout message) instead.
void zvsd_saas_tick(zvsd_clt_t *clt, bool exiting);
// Closes the SaaS socket and opens a new one to saas_host:saas_port. False on failure.
bool zvsd_saas_connect(zvsd_clt_t *clt);
// Ends the logged-in period (only when logged in): events 2 and 5/2, adapter disconnected,
// with send set the logout message twice, the report connection dropped.
void zvsd_saas_session_logout_send(zvsd_clt_t *clt, int send);
// Closes the SaaS socket (the configuration apply after a logout).
void zvsd_saas_close(zvsd_clt_t *clt);

// Messages the session sends, built in the core's SaaS send buffer.
int zvsd_saas_send_login(zvsd_clt_t *clt);
int zvsd_saas_send_keepalive(zvsd_clt_t *clt);
int zvsd_saas_send_logout(zvsd_clt_t *clt);

// Data out: payload points at the 4-byte packet word 00 00 08 00 followed by an IPv4
// packet, len bytes in all. The caller keeps ZVSD_DISGUISE_LEN + ZVSD_SAAS_FWD_HEAD_LEN
// writable bytes in front of payload (the disguise prefix goes into the first 12) and
// ZVSD_SM4_TAILROOM after it. Builds the saas_fwd header in front, sends once on the
// SaaS socket and adds to the sent counter. Returns the bytes sent, 0 when the socket
// would block, -1 without a SaaS socket, for a non-IPv4 payload or on a send failure.
int zvsd_saas_forward(zvsd_clt_t *clt, uint8_t *payload, size_t len);

// Message handlers (header in host order).
int zvsd_saas_handle_login(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_saas_handle_logout(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_saas_handle_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_saas_handle_data(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Keepalive hook of the SaaS socket: any valid message resets the miss counter.
void zvsd_saas_alive(zvsd_clt_t *clt, const zvsd_sockinfo_t *si);

// State for the status calls and reports.
bool zvsd_saas_logged_in(zvsd_clt_t *clt);
void zvsd_saas_session_logout(zvsd_clt_t *clt);  // logout with the logout message
zvsd_traffic_t *zvsd_saas_traffic(void);
const zvsd_link_stats_t *zvsd_saas_link_stats(void);

#ifdef __cplusplus
}
#endif
