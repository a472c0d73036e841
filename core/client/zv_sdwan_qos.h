// Upload rate limiting on the data send path: relayed data leaves through the forwarded-
// upload limiter, direct-path data through the peer-upload limiter. Without a limiter the
// message is sent at once.
//
// The limiters (zvsd_core.qos_fwd / qos_peer) are installed as the message layer's send
// limiters (zvsd_msg_set_limiters), so every data-family message sent to a forwarding
// server and every tunnel-data message on a direct path passes them after it was sealed; a
// delayed datagram is a copy of the sealed bytes with its socket, address and port, sent
// by the 100 ms drain timer.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_qos.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_QOS_FWD = 0,              // forwarded upload (`limit_fwd_up`)
    ZVSD_QOS_PEER = 1,             // peer upload (`limit_p2p_up`)
    ZVSD_QOS_DRAIN_DUE_MS = 3000,  // first drain after registering the timer
    ZVSD_QOS_DRAIN_MS = 100,       // drain period
};

// As zvsd_send_msg (a server or queue socket) and zvsd_send_peer (a direct path), through
// the forwarded-upload and the peer-upload limiter respectively: the whole datagram length
// when it was sent or queued, 0 when the limiter dropped it (or the socket would block),
// -1 on a send error.
int zvsd_qos_send_msg(int sock, uint8_t *msg);
int zvsd_qos_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg);

// Creates, retunes or (0 bytes/s) removes limiter `which` (ZVSD_QOS_FWD / ZVSD_QOS_PEER).
// False when a limiter with a non-zero rate could not be made (or `which` is unknown).
bool zvsd_qos_configure(int which, uint32_t bytes_per_sec);
// Whether any limiter exists.
bool zvsd_qos_any(void);
// Registers the drain timer (due 3000 ms, period 100 ms) unless it runs or the loop is not
// up; it drains both limiters and removes itself once neither exists.
void zvsd_qos_drain_start(void);
// One drain of both limiters (what the timer does at each tick).
void zvsd_qos_drain_now(void);
// Frees both limiters (destroy).
void zvsd_qos_free(void);
// Counters of limiter `which`, or null when it does not exist.
const zv_qos_stats_t *zvsd_qos_stats(int which);

#ifdef __cplusplus
}
#endif
