// Packet forwarding between the SD-WAN adapter and the tunnel.
//
// Outbound: adapter readiness -> up to 4 packets, each read into the SD-WAN send buffer
// behind 32 bytes of header room and the packet word 00 00 08 00 -> zvsd_clt_forward_out:
// address cache -> peer (reachable) -> attribute ACL -> send check -> data header framed in
// place in front of the packet -> sealed (enciphered with `encrypt`) -> main socket.
// Inbound ('0'): sender's peer record -> forward check -> address cache taught -> host
// redirects dropped -> adapter write, or, with the relay flag and a final destination other
// than the destination, out again towards that final destination.
// Forward checks ('1' / '2'): a peer answers a check with its reply; replies are matched
// against the peer's forward-check statistics.
//
// Loop thread only. Nothing on the data path allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "client/zv_sdwan_group.h"
#include "share/zv_msg.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZVSD_TUN_READS_PER_WAKE = 4, ZVSD_TUN_IDLE_SEC = 3600 };

// Registers the handlers of '0', '1' and '2' and the adapter read event (once per adapter).
void zvsd_forward_start(zvsd_clt_t *clt);

// Forgets the loop registrations (tests; the loop reports its own end to both).
void zvsd_forward_reset(void);

// Readiness callback of the adapter's read event.
int zvsd_tun_read_cb(int fd, void *user, int *events, int what);

// pkt points at the packet word (4 bytes) in front of the IPv4 packet, with at least
// ZVSD_FWD_HEAD_LEN + ZVSD_PREFIX_LEN bytes of room before it and ZVSD_SM4_TAILROOM after
// it; len counts the packet word. relay: the final destination when relaying, else null.
// Returns the bytes sent, 0 when consumed or dropped silently, -1 when dropped.
int zvsd_clt_forward_out(zvsd_peer_t *relay, uint8_t *pkt, size_t len, zvsd_clt_t *clt);

int zvsd_handle_fwd_data(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_fwd_check(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_fwd_check_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Sends a forward check to a peer through the server; returns the send result.
int zvsd_fwd_check_send(zvsd_clt_t *clt, zvsd_peer_t *peer);

// The 1-second forward-check tick (registered by zvsd_forward_start): while logged in, tick
// N rotates every reachable peer's statistics when N != 1 and N mod 30 = 1, and sends a
// check to the peers whose user id ends in the digit N mod 10.
void zvsd_clt_fwdcheck_tick(zvsd_clt_t *clt);
uint32_t zvsd_fwdcheck_ticks(void);

// Client-wide traffic counters.
zvsd_traffic_t *zvsd_clt_traffic(void);

// Where delivered packets go (tests replace the adapter); null restores the adapter.
typedef int (*zvsd_tun_writer_t)(const uint8_t *buf, size_t len);
void zvsd_forward_set_writer(zvsd_tun_writer_t fn);

#ifdef __cplusplus
}
#endif
