// Capture and injection under the packet diversion. The capture queues the IPv4 and IPv6
// packets that leave through one uplink to user space (an nftables table owned by the
// process sends them to an NFQUEUE), hands each to a callback that may rewrite it in place
// and gives the kernel the callback's verdict with the packet as rewritten. The table and
// the queue fail open: a packet passes when nobody reads the queue, when the queue is full
// and when the process is gone (the kernel removes an owned table with its owner). The
// injection delivers an IPv4 packet to the local stack as if it had been received.
// C linkage; the header is C-compatible.
#ifndef ZV_DIVERT_OS_H
#define ZV_DIVERT_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { ZV_DIVERT_ACCEPT = 0, ZV_DIVERT_DROP = 1 } zv_divert_verdict_t;

// Called on the capture thread for every outbound packet leaving through the uplink (IPv4 or
// IPv6, starting at the IP header). It may rewrite the packet in place (same length); on ACCEPT
// the packet goes on as rewritten.
typedef zv_divert_verdict_t (*zv_capture_cb_t)(void *ctx, uint8_t *pkt, size_t len);
typedef void (*zv_divert_log_cb_t)(void *ctx, int level /*0 INFO,1 WARN,2 ERROR*/, const char *line);

typedef struct zv_capture_cfg_s {
    unsigned ifindex;    // the uplink
    uint16_t queue_num;  // NFQUEUE number
    size_t max_packet;   // 2000: a longer packet ends the capture loop
    zv_capture_cb_t cb;
    void *ctx;
    zv_divert_log_cb_t log;
    void *log_ctx;
} zv_capture_cfg_t;

typedef struct zv_capture_s zv_capture_t;

// Installs the owned nftables table and binds the queue; null on failure (err says why).
zv_capture_t *zv_capture_open(const zv_capture_cfg_t *cfg, char *err, size_t errlen);
// Blocks, handing the queued packets to the callback; 0 stopped, 1 a packet above
// max_packet ended it (that packet was accepted unchanged), -1 error. On return the queue
// is unbound, so the table's rules let every packet pass until the next run or close.
int zv_capture_run(zv_capture_t *c);
// Any thread; run returns soon after (at once when it runs next, if it is not running).
void zv_capture_stop(zv_capture_t *c);
// Unbinds, removes the table (after run returned).
void zv_capture_close(zv_capture_t *c);
// This destination (IPv4, network order) is never queued; 0 clears every such destination.
int zv_capture_bypass(zv_capture_t *c, uint32_t daddr_be);

// Counters of the capture since open (read from any thread; each value is exact, the set
// is not a snapshot).
typedef struct zv_capture_counters_s {
    uint64_t packets;   // handed to the callback
    uint64_t dropped;   // the callback's DROP verdicts
    uint64_t passed;    // accepted without the callback (not IPv4/IPv6, too short, above max_packet)
    uint64_t failures;  // verdicts the kernel refused, unreadable queue messages
} zv_capture_counters_t;
void zv_capture_counters(const zv_capture_t *c, zv_capture_counters_t *out);
// The table's family and name as nft writes them ("inet zarvo_divert").
const char *zv_capture_table(void);

typedef struct zv_inject_s zv_inject_t;
zv_inject_t *zv_inject_open(char *err, size_t errlen);
// Delivers an IPv4 packet (checksums valid, destination a local address) to the local stack as if
// received. 0 sent, -1 refused (not a whole IPv4 packet) or the send failed (errno says which).
int zv_inject_inbound(zv_inject_t *in, const uint8_t *pkt, size_t len);
void zv_inject_close(zv_inject_t *in);

#ifdef __cplusplus
}
#endif

#endif  // ZV_DIVERT_OS_H
