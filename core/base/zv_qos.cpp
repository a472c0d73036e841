// Upload rate limiting: token bucket and ring of delayed datagrams.
#include "base/zv_qos.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_utils.h"

namespace {

void ring_free(zv_qos_ring_t *ring) {
    if (!ring) return;
    free(ring->slots);
    free(ring);
}

// A ring of nslots slots, or null (logged) when the memory is not there.
zv_qos_ring_t *ring_alloc(uint32_t nslots) {
    auto *ring = static_cast<zv_qos_ring_t *>(calloc(1, sizeof(zv_qos_ring_t)));
    if (ring) ring->slots = static_cast<zv_qos_slot_t *>(calloc(nslots, sizeof(zv_qos_slot_t)));
    if (!ring || !ring->slots) {
        ZV_ERR("%s: %s\n", "qos ring alloc", strerror(errno ? errno : ENOMEM));
        ring_free(ring);
        return nullptr;
    }
    ring->nslots = nslots;
    return ring;
}

bool ring_empty(const zv_qos_ring_t *ring) {
    return ring->rd == ring->wr;
}

bool ring_full(const zv_qos_ring_t *ring) {
    return (ring->wr + 1) % ring->nslots == ring->rd;
}

uint32_t ring_count(const zv_qos_ring_t *ring) {
    return (ring->wr + ring->nslots - ring->rd) % ring->nslots;
}

void refill(zv_qos_t *q, uint64_t now) {
    if (now > q->last_ms) {
        uint64_t elapsed = now - q->last_ms;
        if (elapsed > UINT32_MAX) elapsed = UINT32_MAX;  // keeps the product within 64 bits
        uint64_t t = q->tokens + elapsed * q->rate;
        q->tokens = t > q->capacity ? q->capacity : static_cast<uint32_t>(t);
    }
    q->last_ms = now;
}

// Takes n bytes from the bucket; one that does not fit empties it.
bool consume(zv_qos_t *q, uint32_t n) {
    if (q->tokens < n) {
        q->tokens = 0;
        return false;
    }
    q->tokens -= n;
    return true;
}

void configure(zv_qos_t *q, uint32_t rate_bytes_per_s, bool with_ring, uint64_t now) {
    uint32_t rate = rate_bytes_per_s / 1000;
    if (rate == 0) rate = ZV_QOS_MIN_RATE;
    uint32_t slots = rate_bytes_per_s / 10000;
    if (slots < ZV_QOS_MIN_SLOTS) slots = ZV_QOS_MIN_SLOTS;
    if (slots > ZV_QOS_MAX_SLOTS) slots = ZV_QOS_MAX_SLOTS;
    if (rate == q->rate) return;  // same rate: tokens and queue stay
    q->rate = rate;
    q->capacity = q->tokens = rate * ZV_QOS_BURST_MS;
    q->last_ms = now;
    if (q->ring) {
        q->stats.dropped += ring_count(q->ring);
        ring_free(q->ring);
        q->ring = nullptr;
    }
    if (with_ring) q->ring = ring_alloc(slots);
}

}  // namespace

zv_qos_t *zv_qos_create_at(uint32_t rate_bytes_per_s, bool with_ring, uint64_t now_ms) {
    if (rate_bytes_per_s == 0) return nullptr;
    auto *q = static_cast<zv_qos_t *>(zv_calloc(1, sizeof(zv_qos_t)));
    configure(q, rate_bytes_per_s, with_ring, now_ms);
    return q;
}

zv_qos_t *zv_qos_create(uint32_t rate_bytes_per_s, bool with_ring) {
    return zv_qos_create_at(rate_bytes_per_s, with_ring, zv_tick_ms());
}

zv_qos_t *zv_qos_update_at(zv_qos_t *q, uint32_t rate_bytes_per_s, bool with_ring, uint64_t now_ms) {
    if (rate_bytes_per_s == 0) {
        zv_qos_free(q);
        return nullptr;
    }
    if (!q) return zv_qos_create_at(rate_bytes_per_s, with_ring, now_ms);
    configure(q, rate_bytes_per_s, with_ring, now_ms);
    return q;
}

zv_qos_t *zv_qos_update(zv_qos_t *q, uint32_t rate_bytes_per_s, bool with_ring) {
    return zv_qos_update_at(q, rate_bytes_per_s, with_ring, zv_tick_ms());
}

void zv_qos_free(zv_qos_t *q) {
    if (!q) return;
    ring_free(q->ring);
    free(q);
}

int zv_qos_send_at(zv_qos_t *q, zv_qos_send_fn fn, const zv_qos_dgram_t *d, uint64_t now_ms) {
    if (!q || !fn || !d || !d->data || d->len == 0) return -1;
    zv_qos_ring_t *ring = q->ring;
    // While datagrams wait, a new one lines up behind them (the drain feeds the bucket).
    if (!ring || ring_empty(ring)) {
        refill(q, now_ms);
        if (consume(q, d->len)) {
            fn(d);
            q->stats.passed++;
            return 0;
        }
    }
    // Only what the bucket can ever hold is queued: a longer datagram would wait at the
    // head for good and hold up everything behind it.
    if (ring && d->len <= ZV_QOS_SLOT_SIZE && d->len <= q->capacity && !ring_full(ring)) {
        zv_qos_slot_t *s = &ring->slots[ring->wr];
        memcpy(s->buf, d->data, d->len);
        s->d = *d;
        s->d.data = s->buf;
        s->fn = fn;
        ring->wr = (ring->wr + 1) % ring->nslots;
        q->stats.queued++;
        return 1;
    }
    q->stats.dropped++;
    return -1;
}

int zv_qos_send(zv_qos_t *q, zv_qos_send_fn fn, const zv_qos_dgram_t *d) {
    return zv_qos_send_at(q, fn, d, zv_tick_ms());
}

unsigned zv_qos_drain_at(zv_qos_t *q, uint64_t now_ms) {
    if (!q) return 0;
    refill(q, now_ms);
    zv_qos_ring_t *ring = q->ring;
    if (!ring) return 0;
    unsigned sent = 0;
    while (!ring_empty(ring)) {
        zv_qos_slot_t *s = &ring->slots[ring->rd];
        // The oldest datagram waits for its whole length; the tokens stay and grow with the
        // next drains (emptying them here would starve a datagram longer than one drain
        // period's allowance for ever).
        if (q->tokens < s->d.len) break;
        q->tokens -= s->d.len;
        s->fn(&s->d);
        ring->rd = (ring->rd + 1) % ring->nslots;
        sent++;
    }
    q->stats.drained += sent;
    return sent;
}

unsigned zv_qos_drain(zv_qos_t *q) {
    return zv_qos_drain_at(q, zv_tick_ms());
}

uint32_t zv_qos_queued(const zv_qos_t *q) {
    return q && q->ring ? ring_count(q->ring) : 0;
}
