/* Loop object: owns the libuv loop and the cross-thread queue. */
#include "zv_event_loop.h"

#include "zv_alloc.h"
#include "zv_event_fs.h"

/* Converts the nanoseconds of uv_hrtime to milliseconds as a double, e.g. 1500000 ns gives 1.5 ms;
   the clock starts at an arbitrary point, so only differences between two readings mean anything. */
double zv_now_ms(void) {
    return (double)uv_hrtime() / 1000000.0;
}

zv_event_loop_t *zv_event_loop_create(void) {
    zv_event_loop_t *ev = zv_calloc(sizeof(*ev));
    int rc = uv_loop_init(&ev->loop);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_loop_init: rc: %d error_name: %s error: %s\n", rc, uv_err_name(rc),
               uv_strerror(rc));
        zv_free(ev);
        return NULL;
    }
    ev->loop_ready = 1;
    /* The queue is created only after uv_loop_init succeeded because its async handle is
       initialised on ev->loop; on failure the loop is closed again before the object is freed. */
    ev->queue = zv_event_queue_create(ev);
    if (!ev->queue) {
        zv_log(ZV_LOG_ERROR, "event queue init faile\n");
        uv_loop_close(&ev->loop);
        zv_free(ev);
        return NULL;
    }
    /* Records the thread that called create; nothing else here reads it. */
    ev->owner = uv_thread_self();
    return ev;
}

int zv_event_loop_run(zv_event_loop_t *ev) {
    if (!ev || !ev->loop_ready) {
        zv_log(ZV_LOG_ERROR, "dispatch handle nullptr\n");
        return -1;
    }
    /* UV_RUN_DEFAULT returns only once no active handle is left, so the queue's async handle must
       be closed for the run to end. */
    return uv_run(&ev->loop, UV_RUN_DEFAULT);
}

static void zv_event_loop_close_walk(uv_handle_t *h, void *arg) {
    (void)arg;
    if (!uv_is_closing(h)) uv_close(h, NULL);
}

void zv_event_loop_free(zv_event_loop_t *ev) {
    if (!ev) return;
    if (ev->queue) {
        zv_event_queue_close(ev->queue);
        /* Closing the queue only starts the close of its async handle; this run lets that close
           complete before the queue memory is freed. */
        uv_run(&ev->loop, UV_RUN_NOWAIT);
        zv_event_queue_free(ev->queue);
        ev->queue = NULL;
    }
    /* uv_loop_close fails while handles are still open; every leftover handle is then closed and
       run to completion, and the close is tried again. */
    if (uv_loop_close(&ev->loop) != 0) {
        zv_log(ZV_LOG_WARN, "uv_loop_close error\n");
        /* Close whatever is left so the memory of the loop can be released. */
        uv_walk(&ev->loop, zv_event_loop_close_walk, NULL);
        uv_run(&ev->loop, UV_RUN_DEFAULT);
        uv_loop_close(&ev->loop);
    }
    zv_free(ev);
}
