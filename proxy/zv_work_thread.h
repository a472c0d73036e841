/* Parent watcher: a thread that notices when the process that started the service ends
 * and then asks the loop (through the event queue) to end the service. */
#ifndef ZV_WORK_THREAD_H
#define ZV_WORK_THREAD_H

#include <stdatomic.h>
#include <sys/types.h>

#include "zv_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_work_thread_s {
    zv_event_loop_t *ev;
    uv_thread_t thread;
    unsigned long thread_id;
    atomic_int running;
    int state; /* 0 created, 1 started, 2 joined */
    pid_t parent;
    zv_event_fn on_parent_end; /* posted to the loop when the parent ends */
    void *arg;
} zv_work_thread_t;

zv_work_thread_t *zv_work_thread_create(zv_event_loop_t *ev, zv_event_fn on_parent_end, void *arg);
/* Starts watching the current parent process. 0 or -1. */
int zv_work_thread_start(zv_work_thread_t *w);
/* Drops the running flag and waits for the thread (it ends within about a second). */
void zv_work_thread_join(zv_work_thread_t *w);
void zv_work_thread_free(zv_work_thread_t *w);

#ifdef __cplusplus
}
#endif

#endif
