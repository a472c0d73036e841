/* Byte buffer of the relay, the channel and the DNS client.
 *
 *   0 ........ head ........ sent ........ tail ........ capacity
 *              |-- in flight --|-- not yet --|-- free --|
 *              |---------- pending ----------|
 *
 * Reads append at tail; a write hands [sent, tail) to the socket and moves sent; its
 * completion consumes from head. When everything is consumed head, sent and tail return
 * to 0. Memory that a write still references is never moved: growing and compacting
 * wait until nothing is in flight. */
#ifndef ZV_EVENT_BUFFER_H
#define ZV_EVENT_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_event_buffer_s {
    uint8_t *data;
    size_t capacity;
    size_t default_capacity;
    size_t head;
    size_t sent;
    size_t tail;
    size_t reserves;
    int resizable;
} zv_event_buffer_t;

zv_event_buffer_t *zv_event_buffer_create(size_t size);
void zv_event_buffer_free(zv_event_buffer_t *b);

static inline size_t zv_event_buffer_pending(const zv_event_buffer_t *b) {
    return b->tail - b->head;
}
static inline size_t zv_event_buffer_unsent(const zv_event_buffer_t *b) {
    return b->tail - b->sent;
}
static inline size_t zv_event_buffer_in_flight(const zv_event_buffer_t *b) {
    return b->sent - b->head;
}
static inline size_t zv_event_buffer_space(const zv_event_buffer_t *b) {
    return b->capacity - b->tail;
}

/* Free tail space for one read (compacting first when that is safe); may return 0. */
uint8_t *zv_event_buffer_reserve(zv_event_buffer_t *b, size_t *len);
/* Records n bytes read into the reserved space. */
void zv_event_buffer_commit(zv_event_buffer_t *b, size_t n);
/* Copies bytes in, growing the buffer when nothing is in flight. 0 or -1 (no room). */
int zv_event_buffer_append(zv_event_buffer_t *b, const void *p, size_t n);
/* Consumes n bytes from head. */
void zv_event_buffer_consume(zv_event_buffer_t *b, size_t n);
/* Drops the first n bytes that were never sent (nothing may be in flight). */
void zv_event_buffer_discard(zv_event_buffer_t *b, size_t n);
/* Sets the capacity, keeping the pending bytes at the start. 0, or -1 while bytes are in
 * flight or when the pending bytes do not fit. */
int zv_event_buffer_resize(zv_event_buffer_t *b, size_t capacity);
void zv_event_buffer_reset(zv_event_buffer_t *b);

#ifdef __cplusplus
}
#endif

#endif
