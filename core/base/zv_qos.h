// Upload rate limiting: a token bucket with a small ring of delayed datagrams.
//
// A datagram that fits the current allowance is handed to its send function at once; one
// that does not empties the bucket and is copied into the ring (preallocated when the
// limiter is configured, so the data path never allocates) to be sent by a later drain;
// one that finds the ring full, or that is too long to queue (longer than a slot or than
// the bucket's capacity), is dropped. While the ring holds anything, new datagrams line up
// behind it and do not refill the bucket, so the order of a sender is kept. A drain sends
// the oldest datagrams while the tokens cover them and leaves the rest of the tokens for
// the next drain.
//
// The bucket refills from the millisecond tick. Every entry point has a form taking the
// time explicitly (`_at`), which the plain form calls with zv_tick_ms().
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_QOS_SLOT_SIZE = 2048,  // longest datagram that can be queued
    ZV_QOS_MIN_SLOTS = 50,    // ring size bounds (slots = bytes per second / 10000)
    ZV_QOS_MAX_SLOTS = 1000,
    ZV_QOS_MIN_RATE = 128,  // bytes per millisecond when the rate rounds down to 0
    ZV_QOS_BURST_MS = 500,  // bucket capacity: this much time of traffic
};

// One datagram as the senders describe it.
typedef struct zv_qos_dgram_s {
    int sock;
    uint32_t addr;  // destination, network order (0 on a connected socket)
    uint16_t port;  // destination, host order (0 on a connected socket)
    uint32_t len;
    const uint8_t *data;
} zv_qos_dgram_t;

// Sends one datagram; its result is the sender's business (the limiter ignores it).
typedef int (*zv_qos_send_fn)(const zv_qos_dgram_t *d);

typedef struct zv_qos_slot_s {
    zv_qos_send_fn fn;
    zv_qos_dgram_t d;  // d.data points at buf
    uint8_t buf[ZV_QOS_SLOT_SIZE];
} zv_qos_slot_t;

// Empty when rd == wr, full when wr is one slot behind rd (holds nslots - 1 datagrams).
typedef struct zv_qos_ring_s {
    uint32_t nslots;
    uint32_t rd;
    uint32_t wr;
    zv_qos_slot_t *slots;
} zv_qos_ring_t;

// What the limiter did with the datagrams it was given.
typedef struct zv_qos_stats_s {
    uint64_t passed;   // sent at once
    uint64_t queued;   // delayed into the ring
    uint64_t drained;  // sent later from the ring
    uint64_t dropped;  // ring full, too long to queue, or discarded by a retune
} zv_qos_stats_t;

typedef struct zv_qos_s {
    uint32_t capacity;    // bytes
    uint32_t tokens;      // bytes available now
    uint64_t last_ms;     // tick of the last refill
    uint32_t rate;        // bytes per millisecond
    zv_qos_ring_t *ring;  // null: no delaying, what does not fit is dropped
    zv_qos_stats_t stats;
} zv_qos_t;

// A limiter of rate_bytes_per_s (null when that is 0), with a ring when asked.
zv_qos_t *zv_qos_create(uint32_t rate_bytes_per_s, bool with_ring);
zv_qos_t *zv_qos_create_at(uint32_t rate_bytes_per_s, bool with_ring, uint64_t now_ms);
// Retunes q (creating it when null); a rate of 0 frees q and returns null. Retuning to the
// same bytes per millisecond keeps tokens and queue; any other rate refills the bucket and
// discards what was queued.
zv_qos_t *zv_qos_update(zv_qos_t *q, uint32_t rate_bytes_per_s, bool with_ring);
zv_qos_t *zv_qos_update_at(zv_qos_t *q, uint32_t rate_bytes_per_s, bool with_ring, uint64_t now_ms);
void zv_qos_free(zv_qos_t *q);

// 0 sent now (fn was called), 1 queued, -1 dropped or invalid (no limiter, no function,
// no descriptor or data, or length 0).
int zv_qos_send(zv_qos_t *q, zv_qos_send_fn fn, const zv_qos_dgram_t *d);
int zv_qos_send_at(zv_qos_t *q, zv_qos_send_fn fn, const zv_qos_dgram_t *d, uint64_t now_ms);
// Sends queued datagrams, oldest first, while the tokens allow; returns how many went.
unsigned zv_qos_drain(zv_qos_t *q);
unsigned zv_qos_drain_at(zv_qos_t *q, uint64_t now_ms);

// Datagrams waiting in the ring.
uint32_t zv_qos_queued(const zv_qos_t *q);

#ifdef __cplusplus
}
#endif
