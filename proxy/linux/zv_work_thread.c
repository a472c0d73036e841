/* Linux parent watcher. The parent is the process that started the service, recorded
 * at start: after it ends the kernel re-parents the service, so the current parent id
 * is not enough. A pidfd becomes readable when the recorded parent exits; where pidfds
 * are missing the parent id is polled once a second. */
#include "zv_work_thread.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

zv_work_thread_t *zv_work_thread_create(zv_event_loop_t *ev, zv_event_fn on_parent_end, void *arg) {
    zv_work_thread_t *w = zv_calloc(sizeof(*w));
    w->ev = ev;
    w->on_parent_end = on_parent_end;
    w->arg = arg;
    atomic_store(&w->running, 1);
    w->parent = getppid();
    return w;
}

/* 1 when the parent has ended, 0 when it still runs after waiting up to a second. */
static int zv_work_thread_wait_parent(zv_work_thread_t *w) {
    if (getppid() != w->parent) return 1;
    int fd = (int)syscall(SYS_pidfd_open, w->parent, 0);
    if (fd < 0) {
        if (errno == ESRCH) return 1;
        if (errno != ENOSYS && errno != EINVAL && errno != EPERM)
            zv_log(ZV_LOG_ERROR,
                   "waiting for a process to end with an exception that shouldn't be there: %d %s\n", errno,
                   strerror(errno));
        usleep(1000 * 1000);
        return getppid() != w->parent;
    }
    /* The parent may have ended between getppid() and pidfd_open() with its id reused. */
    if (getppid() != w->parent) {
        close(fd);
        return 1;
    }
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int rc = poll(&p, 1, 1000);
    int ended = rc > 0;
    if (rc < 0 && errno != EINTR)
        zv_log(ZV_LOG_ERROR,
               "waiting for a process to end with an exception that shouldn't be there: %d %s\n", errno,
               strerror(errno));
    close(fd);
    return ended;
}

static void zv_work_thread_main(void *arg) {
    zv_work_thread_t *w = arg;
    w->thread_id = (unsigned long)syscall(SYS_gettid);
    zv_log(ZV_LOG_INFO, "synchronous work threads have been started: %lu %zu\n", w->thread_id,
           (size_t)w->thread);
    while (atomic_load(&w->running) > 0) {
        if (zv_work_thread_wait_parent(w)) {
            zv_log(ZV_LOG_INFO,
                   "the main process has ended, so let's close it with it. The main process is over.\n");
            if (w->on_parent_end) zv_event_queue_post(w->ev->queue, w->on_parent_end, w->arg);
            return;
        }
    }
}

int zv_work_thread_start(zv_work_thread_t *w) {
    if (uv_thread_create(&w->thread, zv_work_thread_main, w) != 0) return -1;
    w->state = 1;
    return 0;
}

void zv_work_thread_join(zv_work_thread_t *w) {
    if (!w || w->state != 1) return;
    atomic_fetch_sub(&w->running, 1);
    int rc = uv_thread_join(&w->thread);
    if (rc != 0) zv_log(ZV_LOG_ERROR, "WaitForSingleObject Failed %u %s\n", (unsigned)-rc, uv_strerror(rc));
    w->state = 2;
}

void zv_work_thread_free(zv_work_thread_t *w) {
    zv_free(w);
}
