// Upload rate limiting on the data send path: relayed data leaves through the forwarded-
// upload limiter, direct-path data through the peer-upload limiter. Without a limiter the
// message is sent at once.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// As zvsd_send_msg (a server or queue socket) and zvsd_send_peer (a direct path), through
// the forwarded-upload and the peer-upload limiter respectively: bytes sent, 0 when the
// message was queued for later or dropped by the limiter, -1 on a send error.
int zvsd_qos_send_msg(int sock, uint8_t *msg);
int zvsd_qos_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg);

#ifdef __cplusplus
}
#endif
