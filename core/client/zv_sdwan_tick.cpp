// Loopback tick service: a small self-contained TCP service on 127.0.0.1 that sends the
// byte 'S' to each subscribed connection at a period the connection asked for.
//
// Flow: accept on the listener -> the first read of up to 64 bytes is a request; byte 1
// = 1 subscribes: a timerfd fires 1 s later and then every P ms (P = 32-bit little-endian
// at offset 4) -> each expiry sends 'S' -> later bytes are read 32 at a time and
// discarded -> an error or the peer closing ends the connection and its timer.
//
// Slots: the stop eventfd, the listener, and one per connection and per timer, at most
// 64 together. Readiness comes from epoll, which reports every ready slot of a wait, so
// a busy connection cannot starve the others.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "zarvocore.h"

namespace {

enum { TICK_SLOTS = 64, TICK_REQ_MAX = 64, TICK_DISCARD = 32, TICK_FIRST_MS = 1000 };

enum slot_kind : uint8_t { SLOT_FREE, SLOT_STOP, SLOT_LISTEN, SLOT_CONN, SLOT_TIMER };

struct tick_slot {
    slot_kind kind;
    int fd;
    int peer;  // conn: its timer slot (-1 none); timer: its connection slot
};

struct tick_service {
    int ep;
    tick_slot slots[TICK_SLOTS];
    int used;
};

int slot_take(tick_service *s, slot_kind kind, int fd) {
    if (s->used >= TICK_SLOTS) return -1;
    for (int i = 0; i < TICK_SLOTS; i++) {
        if (s->slots[i].kind != SLOT_FREE) continue;
        struct epoll_event ee;
        memset(&ee, 0, sizeof ee);
        ee.events = (uint32_t)EPOLLIN | (kind == SLOT_CONN ? (uint32_t)EPOLLRDHUP : 0u);
        ee.data.u32 = (uint32_t)i;
        if (epoll_ctl(s->ep, EPOLL_CTL_ADD, fd, &ee) != 0) return -1;
        s->slots[i] = {kind, fd, -1};
        s->used++;
        return i;
    }
    return -1;
}

void slot_close(tick_service *s, int i) {
    tick_slot &sl = s->slots[i];
    if (sl.kind == SLOT_FREE) return;
    epoll_ctl(s->ep, EPOLL_CTL_DEL, sl.fd, nullptr);
    close(sl.fd);
    int peer = sl.peer;
    slot_kind kind = sl.kind;
    sl = {SLOT_FREE, -1, -1};
    s->used--;
    // a connection takes its timer with it
    if (kind == SLOT_CONN && peer >= 0) slot_close(s, peer);
}

void set_linger0(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void on_accept(tick_service *s, int lfd) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        set_linger0(fd);
        if (slot_take(s, SLOT_CONN, fd) < 0) {
            ZV_WARN("tick service: no free slot, connection refused\n");
            close(fd);
        }
    }
}

void on_request(tick_service *s, int i) {
    tick_slot &c = s->slots[i];
    uint8_t buf[TICK_REQ_MAX];
    size_t want = c.peer >= 0 ? TICK_DISCARD : TICK_REQ_MAX;
    ssize_t n = recv(c.fd, buf, want, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        slot_close(s, i);
        return;
    }
    if (n < 0 || c.peer >= 0) return;  // nothing yet, or a subscribed connection's chatter
    // request: byte 1 = 1 subscribes with the period at offset 4
    if (n < 8 || buf[1] != 1) return;
    uint32_t period =
        (uint32_t)buf[4] | (uint32_t)buf[5] << 8 | (uint32_t)buf[6] << 16 | (uint32_t)buf[7] << 24;
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) return;
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_sec = TICK_FIRST_MS / 1000;
    its.it_interval.tv_sec = period / 1000;
    its.it_interval.tv_nsec = (long)(period % 1000) * 1000000L;
    int t = -1;
    if (timerfd_settime(tfd, 0, &its, nullptr) != 0 || (t = slot_take(s, SLOT_TIMER, tfd)) < 0) {
        ZV_WARN("tick service: cannot start a timer: %s\n", strerror(errno));
        close(tfd);
        return;
    }
    s->slots[t].peer = i;
    s->slots[i].peer = t;
}

void on_timer(tick_service *s, int t) {
    uint64_t expirations;
    while (read(s->slots[t].fd, &expirations, sizeof expirations) > 0) {
    }
    int conn = s->slots[t].peer;
    if (conn < 0) return;
    ssize_t n = send(s->slots[conn].fd, "S", 1, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) slot_close(s, conn);
}

}  // namespace

extern "C" {

ZVSD_API void *zvsd_timer_open(void) {
    tick_service *s = (tick_service *)zv_calloc(1, sizeof *s);
    for (auto &sl : s->slots) sl = {SLOT_FREE, -1, -1};
    s->ep = epoll_create1(EPOLL_CLOEXEC);
    int stopfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    bool ok = s->ep >= 0 && stopfd >= 0 && lfd >= 0;
    if (ok) {
        set_linger0(lfd);
        ok = setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             bind(lfd, (struct sockaddr *)&a, sizeof a) == 0 && listen(lfd, 5) == 0;
    }
    if (ok) ok = slot_take(s, SLOT_STOP, stopfd) == 0;
    if (ok) ok = slot_take(s, SLOT_LISTEN, lfd) == 1;
    if (!ok) {
        ZV_ERR("tick service: cannot open the listener: %s\n", strerror(errno));
        if (lfd >= 0) close(lfd);
        if (stopfd >= 0) close(stopfd);
        if (s->ep >= 0) close(s->ep);
        free(s);
        return nullptr;
    }
    return s;
}

ZVSD_API int zvsd_timer_port(void *obj) {
    tick_service *s = (tick_service *)obj;
    if (!s || s->slots[1].kind != SLOT_LISTEN) return 0;
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(s->slots[1].fd, (struct sockaddr *)&a, &len) != 0) return 0;
    return ntohs(a.sin_port);
}

ZVSD_API void zvsd_timer_stop(void *obj) {
    tick_service *s = (tick_service *)obj;
    if (!s) return;
    uint64_t one = 1;
    ssize_t n = write(s->slots[0].fd, &one, sizeof one);
    (void)n;
}

ZVSD_API void zvsd_timer_loop(void *obj) {
    tick_service *s = (tick_service *)obj;
    if (!s) return;
    struct epoll_event evs[TICK_SLOTS];
    bool stop = false;
    while (!stop) {
        int n = epoll_wait(s->ep, evs, TICK_SLOTS, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            ZV_ERR("tick service: wait failed: %s\n", strerror(errno));
            break;
        }
        for (int k = 0; k < n && !stop; k++) {
            int i = (int)evs[k].data.u32;
            switch (s->slots[i].kind) {
                case SLOT_STOP:
                    stop = true;
                    break;
                case SLOT_LISTEN:
                    on_accept(s, s->slots[i].fd);
                    break;
                case SLOT_CONN:
                    on_request(s, i);
                    break;
                case SLOT_TIMER:
                    on_timer(s, i);
                    break;
                case SLOT_FREE:
                    break;  // closed earlier in this batch
            }
        }
    }
    for (int i = TICK_SLOTS - 1; i >= 0; i--) slot_close(s, i);
    close(s->ep);
    free(s);
}

}  // extern "C"
