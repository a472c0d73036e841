/* Timer wrapper around uv_timer_t; the handle's data points back to the wrapper. */
#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_event_loop.h"

/* The uv_timer_t is embedded, so the wrapper must stay allocated until libuv has finished closing
   the handle. */
struct zv_event_timer_s {
    zv_event_loop_t *ev;
    uv_timer_t timer;
    void *user;
    zv_event_timer_cb cb;
};

static void zv_event_timer_fire(uv_timer_t *h) {
    zv_event_timer_t *t = h->data;
    /* cb is cleared by free, so an expiry that runs after free calls nothing. */
    if (t->cb) t->cb(t->user, t);
}

zv_event_timer_t *zv_event_timer_create(zv_event_loop_t *ev, void *user, zv_event_timer_cb cb) {
    zv_event_timer_t *t = zv_calloc(sizeof(*t));
    t->ev = ev;
    t->user = user;
    t->cb = cb;
    if (uv_timer_init(&ev->loop, &t->timer) != 0) {
        zv_free(t);
        return NULL;
    }
    t->timer.data = t;
    return t;
}

int zv_event_timer_start(zv_event_timer_t *t, uint64_t timeout_ms, uint64_t repeat_ms) {
    if (!t) return -1;
    /* Any libuv error becomes -1. A repeat_ms of 0 fires once, and a value above 0 re-fires at
       that interval. */
    return uv_timer_start(&t->timer, zv_event_timer_fire, timeout_ms, repeat_ms) == 0 ? 0 : -1;
}

void zv_event_timer_stop(zv_event_timer_t *t) {
    if (t) uv_timer_stop(&t->timer);
}

static void zv_event_timer_closed(uv_handle_t *h) {
    /* h->data is the wrapper; it is released here, after the close completes, not in free. */
    zv_free(h->data);
}

void zv_event_timer_free(zv_event_timer_t *t) {
    if (!t) return;
    t->cb = NULL;
    /* After this call the caller must not use t again. */
    uv_close((uv_handle_t *)&t->timer, zv_event_timer_closed);
}
