/* Cross-thread call queue: any thread appends under the mutex and wakes the loop with
 * uv_async_send; the async callback detaches the whole list and runs it unlocked. */
#include <stdint.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_event_loop.h"
#include "zv_list.h"

typedef struct zv_event_item_s {
    zv_event_fn fn;
    zv_list_t link;
    void *arg;
} zv_event_item_t;

typedef struct zv_event_async_s {
    zv_event_loop_t *ev;
    uv_async_t async;
    zv_event_queue_t *queue;
} zv_event_async_t;

struct zv_event_queue_s {
    zv_event_async_t wrapper;
    uv_mutex_t mutex;
    zv_list_t pending;
    uint64_t posted;
    int closed; /* under the mutex: set when the async handle was closed */
};

static void zv_event_queue_drain(uv_async_t *a) {
    zv_event_queue_t *q = ((zv_event_async_t *)a->data)->queue;
    zv_list_t batch;
    uv_mutex_lock(&q->mutex);
    zv_list_move_all(&batch, &q->pending);
    uv_mutex_unlock(&q->mutex);
    while (!zv_list_empty(&batch)) {
        zv_list_t *n = batch.next;
        zv_list_remove(n);
        zv_event_item_t *it = ZV_CONTAINER_OF(n, zv_event_item_t, link);
        it->fn(it->arg);
        zv_free(it);
    }
}

zv_event_queue_t *zv_event_queue_create(zv_event_loop_t *ev) {
    zv_event_queue_t *q = zv_calloc(sizeof(*q));
    q->wrapper.ev = ev;
    q->wrapper.queue = q;
    q->wrapper.async.data = &q->wrapper;
    zv_list_init(&q->pending);
    if (uv_async_init(&ev->loop, &q->wrapper.async, zv_event_queue_drain) != 0) {
        zv_free(q);
        return NULL;
    }
    if (uv_mutex_init(&q->mutex) != 0) {
        uv_close((uv_handle_t *)&q->wrapper.async, NULL);
        uv_run(&ev->loop, UV_RUN_NOWAIT);
        zv_free(q);
        return NULL;
    }
    return q;
}

int zv_event_queue_post(zv_event_queue_t *q, zv_event_fn fn, void *arg) {
    if (!q) return -1;
    zv_event_item_t *it = zv_calloc(sizeof(*it));
    it->fn = fn;
    it->arg = arg;
    uv_mutex_lock(&q->mutex);
    if (q->closed) {
        uv_mutex_unlock(&q->mutex);
        zv_free(it);
        return -1;
    }
    zv_list_push_back(&q->pending, &it->link);
    ++q->posted;
    /* Sent under the mutex so that a concurrent close cannot free the handle between
     * the check above and the wake-up. */
    uv_async_send(&q->wrapper.async);
    uv_mutex_unlock(&q->mutex);
    return 0;
}

void zv_event_queue_close(zv_event_queue_t *q) {
    if (!q) return;
    uv_mutex_lock(&q->mutex);
    int was_closed = q->closed;
    q->closed = 1;
    uv_mutex_unlock(&q->mutex);
    if (!was_closed && !uv_is_closing((uv_handle_t *)&q->wrapper.async))
        uv_close((uv_handle_t *)&q->wrapper.async, NULL);
}

void zv_event_queue_free(zv_event_queue_t *q) {
    if (!q) return;
    while (!zv_list_empty(&q->pending)) {
        zv_list_t *n = q->pending.next;
        zv_list_remove(n);
        zv_free(ZV_CONTAINER_OF(n, zv_event_item_t, link));
    }
    uv_mutex_destroy(&q->mutex);
    zv_free(q);
}

uint64_t zv_event_queue_posted(const zv_event_queue_t *q) {
    return q ? q->posted : 0;
}
