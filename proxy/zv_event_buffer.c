/*
 * Implements the head/sent/tail buffer described in the header. Reads reserve and commit at tail,
 * writers take bytes from [sent, tail), and consume moves head, and sent with it, resetting all
 * three to 0 once everything is consumed. Pending bytes move to offset 0 only when sent equals
 * head, so memory handed to a socket write never moves. Capacity changes only in append, which
 * doubles it, and in resize.
 */
#include "zv_event_buffer.h"

#include <string.h>

#include "zv_alloc.h"

zv_event_buffer_t *zv_event_buffer_create(size_t size) {
    zv_event_buffer_t *b = zv_calloc(sizeof(*b));
    /* Not zero-filled: only bytes below tail are ever read, and untouched pages of a
     * large buffer stay out of resident memory. */
    b->data = zv_malloc(size ? size : 1);
    b->capacity = b->default_capacity = size;
    return b;
}

void zv_event_buffer_free(zv_event_buffer_t *b) {
    if (!b) return;
    zv_free(b->data);
    zv_free(b);
}

static void zv_event_buffer_compact(zv_event_buffer_t *b) {
    /* Only runs when there is a gap at the front and nothing is in flight; e.g. head=sent=100,
       tail=150 moves 50 bytes to offset 0 and leaves tail=50. */
    if (b->head == 0 || b->sent != b->head) return;
    size_t n = b->tail - b->head;
    memmove(b->data, b->data + b->head, n);
    b->head = b->sent = 0;
    b->tail = n;
}

uint8_t *zv_event_buffer_reserve(zv_event_buffer_t *b, size_t *len) {
    /* Counts calls only; nothing in this file reads the counter. */
    ++b->reserves;
    if (b->tail == b->capacity) zv_event_buffer_compact(b);
    *len = b->capacity - b->tail;
    return b->data + b->tail;
}

void zv_event_buffer_commit(zv_event_buffer_t *b, size_t n) {
    /* Clamped to the free space, so a commit larger than the reservation cannot push tail past
       capacity. */
    if (n > b->capacity - b->tail) n = b->capacity - b->tail;
    b->tail += n;
}

int zv_event_buffer_resize(zv_event_buffer_t *b, size_t capacity) {
    if (b->sent != b->head) return -1;
    size_t pending = b->tail - b->head;
    if (pending > capacity) return -1;
    zv_event_buffer_compact(b);
    if (capacity != b->capacity) {
        b->data = zv_realloc(b->data, capacity ? capacity : 1);
        b->capacity = capacity;
    }
    b->default_capacity = capacity;
    return 0;
}

int zv_event_buffer_append(zv_event_buffer_t *b, const void *p, size_t n) {
    if (n > b->capacity - b->tail) {
        if (b->sent != b->head) return -1;
        zv_event_buffer_compact(b);
        if (n > b->capacity - b->tail) {
            /* An empty buffer starts from 64, then doubles; e.g. capacity 64, tail 40, n 100: free
               space goes 24, then 88 at 128, and finally 216 at 256. */
            size_t want = b->capacity ? b->capacity : 64;
            while (want - b->tail < n) want *= 2;
            b->data = zv_realloc(b->data, want);
            b->capacity = want;
        }
    }
    memcpy(b->data + b->tail, p, n);
    b->tail += n;
    return 0;
}

void zv_event_buffer_consume(zv_event_buffer_t *b, size_t n) {
    size_t pending = b->tail - b->head;
    if (n > pending) n = pending;
    b->head += n;
    /* n may exceed the in-flight bytes, so sent is pulled up to head; discard depends on this to
       drop bytes that were never sent. */
    if (b->sent < b->head) b->sent = b->head;
    if (b->head == b->tail) b->head = b->sent = b->tail = 0;
}

void zv_event_buffer_discard(zv_event_buffer_t *b, size_t n) {
    /* Refused while bytes are in flight, so only unsent bytes are ever dropped. */
    if (b->sent != b->head) return;
    zv_event_buffer_consume(b, n);
}

void zv_event_buffer_reset(zv_event_buffer_t *b) {
    b->head = b->sent = b->tail = 0;
}
