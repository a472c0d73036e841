// SD-WAN session with the forwarding servers (POPs): probing and selection of a POP,
// login with its acknowledgement and session token, the 3-second keepalive tick with the
// link statistics, the degraded state, switching POPs and local interfaces, logout,
// forced logoff and the expiry countdown; plus the parts of the client start sequence that
// register the session timers and open the virtual adapter.
//
// Everything runs on the core's loop thread. The session state lives in `zvsd_session`
// (one client record per process); the POP table is the client record's
// `server.fwd`.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_event.h"
#include "os/zv_tun.h"
#include "share/zv_msg.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// Timing and quality constants of the session.
enum {
    ZVSD_KEEP_PERIOD_SEC = 3,     // keepalive tick
    ZVSD_SELECT_PERIOD_SEC = 1,   // POP selection tick
    ZVSD_SELECT_PROBE_TICKS = 3,  // ticks 1..3 send probes, tick 4 decides
    ZVSD_KEEP_MISS_MAX = 10,      // keepalives without any answer before degrading
    ZVSD_RELOGIN_EVERY = 5,       // T mod 5 = 1: a login attempt may reopen the socket
    ZVSD_EVAL_EVERY = 3,          // T mod 3 = 0: link evaluation (every 9 s)
    ZVSD_GOOD_RTT_BELOW = 601,    // ms
    ZVSD_GOOD_LOSS_BELOW = 31,    // percent
    ZVSD_POOR_MAX = 30,           // poor evaluations in a row before a new selection
    ZVSD_NO_ANSWER_RTT = 1000,    // sample() of a bucket without acknowledgement
};

// ---- link statistics (probe / keepalive) ---------------------------------------------------

void zvsd_link_clear(zvsd_link_stats_t *st);
// Records a probe id sent at now_ms; a slot still holding an unanswered probe is counted as
// sent (and lost) when it is reused.
void zvsd_link_record(zvsd_link_stats_t *st, uint32_t id, uint64_t now_ms);
// Matches an echoed value (zv_hash32(id), or its low 16 bits) against the outstanding
// probes; counts it as sent and acknowledged with its round trip. False when none matches.
bool zvsd_link_match(zvsd_link_stats_t *st, uint32_t value, uint64_t now_ms);
// Loss and average round trip over all four buckets, then the next bucket becomes current
// (and is cleared).
void zvsd_link_rotate(zvsd_link_stats_t *st);
// Loss and average round trip of the current bucket only (no acknowledgement: loss 100,
// average 1000); the current bucket is cleared.
void zvsd_link_sample(zvsd_link_stats_t *st);

// Index of the best POP among n sampled statistics: the first one, replaced by any later one
// whose average round trip is strictly lower and whose loss is not higher.
unsigned zvsd_pop_best(const zvsd_link_stats_t *const *stats, unsigned n);

// ---- session state -------------------------------------------------------------------------

typedef struct zvsd_session_s {
    uint8_t logged_in;
    uint8_t degraded;  // keepalives lost; direct peer paths still in use
    uint8_t timers_started;
    uint16_t keep_miss;      // keepalives sent since the last valid server message
    uint16_t login_seed;     // 0 = none; kept for all retries of one login attempt
    uint32_t login_hash;     // zv_hash32(login_seed)
    zvsd_link_stats_t link;  // keepalive statistics of the server link
    uint64_t keep_ticks;     // T
    uint32_t relogin;        // re-login attempts
    uint32_t poor;           // poor link evaluations in a row
    uint32_t select_ticks;   // ticks of the selection in progress
    zv_tun_t tun;            // the SD-WAN virtual adapter
    zv_event_node_t *keep_node;
    zv_event_node_t *select_node;
    int probe_fd[ZVSD_FWD_MAX];  // probe sockets opened, by POP index (-1: none)
} zvsd_session_t;

extern zvsd_session_t zvsd_session;

// Puts the session state back to its start values (sockets, timers and adapter are kept).
void zvsd_session_reset(void);
// Registers the handlers of types 0, 1, 3, 12 and 14 and the keepalive hook.
void zvsd_session_set_handlers(void);

// ---- interface -----------------------------------------------------------------------------

// Opens the main socket to the selected POP (the login message goes out with the next
// keepalive tick). False when no POP is selected, a new selection is pending, the POP name
// is not resolved yet or the socket cannot be made.
bool zvsd_clt_login(zvsd_clt_t *clt);
// Ends the session; with send set the logout message goes out (twice) first.
void zvsd_clt_logout(zvsd_clt_t *clt, int send);
// Reopens the connection to the forward server after a server change.
void zvsd_clt_reconnect(zvsd_clt_t *clt);
// The 3-second keepalive tick; with exiting set it logs out (with the logout message) instead.
void zvsd_clt_keepalive_tick(zvsd_clt_t *clt, bool exiting);
// The 1-second POP selection tick.
void zvsd_clt_select_tick(zvsd_clt_t *clt);
// Moves the login to the next POP or the next local interface.
void zvsd_clt_switch_path(zvsd_clt_t *clt);
// Expiry countdown of the SD-WAN and SaaS functions (run by the 1-second center timer).
void zvsd_expiry_tick(void);

// Closes the main socket (and the queue sockets) / every POP probe socket.
void zvsd_session_close_main(zvsd_clt_t *clt);
void zvsd_session_close_probes(zvsd_clt_t *clt);
// Builds the messages the session sends into the core's send buffer and sends them on sock.
int zvsd_session_send_login(zvsd_clt_t *clt, int sock);
int zvsd_session_send_keepalive(zvsd_clt_t *clt, int sock);
int zvsd_session_send_probe(zvsd_clt_t *clt, unsigned pop);

// Message handlers (header in host order).
int zvsd_handle_login_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_logout(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_logoff(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_probe_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Entry points of the group and peer modules the session calls.
// Group registration and route-cache blocks: restart after a login, send pending blocks.
void zvsd_group_reg_restart(zvsd_clt_t *clt);
void zvsd_group_reg_send(zvsd_clt_t *clt);
// Peers: free all peer records at logout; close and re-create the peer sockets.
void zvsd_peers_free_all(zvsd_clt_t *clt);
void zvsd_p2p_sockets_recreate(zvsd_clt_t *clt);
// Direct paths: WAN address, peer sockets, rendezvous name and the 1-second p2p tick.
void zvsd_p2p_start(zvsd_clt_t *clt);

#ifdef __cplusplus
}
#endif
