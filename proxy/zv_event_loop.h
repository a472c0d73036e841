/* Loop scaffolding shared by every unit of the service: the libuv loop with its
 * cross-thread call queue, and timer wrappers. */
#ifndef ZV_EVENT_LOOP_H
#define ZV_EVENT_LOOP_H

#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_event_queue_s zv_event_queue_t;

typedef struct zv_event_loop_s {
    uv_loop_t loop;
    zv_event_queue_t *queue;
    uv_thread_t owner;
    int loop_ready;
} zv_event_loop_t;

/* Returns null after logging when the loop or its queue cannot be set up. */
zv_event_loop_t *zv_event_loop_create(void);
int zv_event_loop_run(zv_event_loop_t *ev);
/* Closes the loop (it must have run to its end) and frees everything. */
void zv_event_loop_free(zv_event_loop_t *ev);

typedef void (*zv_event_fn)(void *arg);

/* Queue: post may be called from any thread. The drain runs the items on the loop thread
 * in posting order. Post returns -1 once the queue was closed. */
zv_event_queue_t *zv_event_queue_create(zv_event_loop_t *ev);
int zv_event_queue_post(zv_event_queue_t *q, zv_event_fn fn, void *arg);
/* Closes the async handle (loop thread) so that the loop can end; later posts fail. */
void zv_event_queue_close(zv_event_queue_t *q);
/* Frees the queue after the loop ended; items still pending are dropped. */
void zv_event_queue_free(zv_event_queue_t *q);
uint64_t zv_event_queue_posted(const zv_event_queue_t *q);

/* Timer wrapper: on expiry calls cb(user, timer). */
typedef struct zv_event_timer_s zv_event_timer_t;
typedef void (*zv_event_timer_cb)(void *user, zv_event_timer_t *timer);
zv_event_timer_t *zv_event_timer_create(zv_event_loop_t *ev, void *user, zv_event_timer_cb cb);
int zv_event_timer_start(zv_event_timer_t *t, uint64_t timeout_ms, uint64_t repeat_ms);
void zv_event_timer_stop(zv_event_timer_t *t);
/* Closes the handle; the wrapper is freed when the close completes. */
void zv_event_timer_free(zv_event_timer_t *t);

/* Milliseconds of the high-resolution clock. */
double zv_now_ms(void);

#ifdef __cplusplus
}
#endif

#endif
