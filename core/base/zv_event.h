// The core's single-threaded readiness loop: descriptor registrations with an interest
// mask and a callback, operating-system timers, soft timers swept once a second by the
// master tick, deferred freeing of removed nodes, the name-resolution cache, and the
// socket helpers every network module uses.
#pragma once

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>

#include "base/zv_dns.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interest mask bits (macros so that they combine freely with each other and with
// socket types).
#define ZV_EV_READ 1
#define ZV_EV_WRITE 2
#define ZV_EV_TIMER 4
#define ZV_EV_ACCEPT 8
// `what` values passed to callbacks. A soft-timer expiry passes (callback flags | 4).
#define ZV_EV_READY 1
#define ZV_EV_REMOVED 2
#define ZV_EV_EXPIRED 4
#define ZV_EV_DESTROY 16
// Callback flags: be told about removal by descriptor, be told about loop destruction.
#define ZV_EV_CB_REMOVE 2
#define ZV_EV_CB_DESTROY 16
// Bound on registrations held by the readiness layer at once (sockets and OS timers).
#define ZV_EV_MAX_REGISTRATIONS 64
#define ZV_EV_DEFAULT_MAX_EVENTS 64
// Socket type flag: create non-blocking (2049 = non-blocking stream, 2050 = datagram).
#define ZV_SOCK_NONBLOCK 0x800

// Return values: after a ready event -1 removes the node (closing its descriptor),
// 0 keeps it (pushing an idle deadline to now + period), 1 keeps it and re-registers
// with *events as the new interest mask. After a timer expiry -1 removes the node,
// 0 re-arms it for now + period, anything else fires again at the next sweep.
typedef int (*zv_ev_cb_t)(int fd, void *user, int *events, int what);

typedef struct zv_event_node_s {
    struct zv_event_node_s *prev;  // hash bucket (or deferred-free list once deleted)
    struct zv_event_node_s *next;
    struct zv_event_node_s *tprev;  // timer list
    struct zv_event_node_s *tnext;
    int fd;  // -1 for a soft timer
    void *user;
    zv_ev_cb_t cb;
    unsigned cb_flags;
    unsigned events;       // interest mask
    unsigned period_ms;    // 0 = no soft period
    uint64_t deadline_ms;  // zv_tick_ms() value of the next expiry
    uint8_t flags;         // bit 0: deleted
    uint8_t in_timer_list;
    uint8_t registered;  // held by the readiness layer
} zv_event_node_t;

typedef struct zv_event_req_s {
    int fd;
    unsigned events;
    zv_ev_cb_t cb;
    unsigned cb_flags;
    unsigned period;  // whole seconds; for an OS timer (events & 4) milliseconds
    void *user;
    unsigned due_ms;  // OS timers only
} zv_event_req_t;

typedef struct zv_event_s {
    int handle;      // epoll descriptor; -2 before init, -1 after the loop ended
    int max_events;  // 0 = 64
    int create_arg;
    int timeout_ms;  // <= 0 waits without limit
    unsigned nbuckets;
    zv_event_node_t **buckets;
    zv_event_node_t *deferred;
    zv_event_node_t *timers;
    zv_dns_entry_t *names;
    zv_event_node_t *master;  // the 1-second master tick
    int registrations;        // descriptors currently held by the readiness layer
    unsigned running;         // bit 0; cleared from any thread by zv_ev_stop
} zv_event_t;

// A loop object in its pristine state (handle -2).
#define ZV_EVENT_INITIALIZER \
    { -2, 0, 2, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0 }

int zv_ev_init(zv_event_t *ev);
zv_event_node_t *zv_ev_add(zv_event_t *ev, const zv_event_req_t *req);
zv_event_node_t *zv_ev_add_timer(zv_event_t *ev, unsigned due_ms, unsigned period_ms, zv_ev_cb_t cb,
                                 void *user);
// fd >= 0: remove that descriptor (and close it); fd == -2: the node's descriptor,
// not closed; fd == -1: a node without descriptor (soft timer).
bool zv_ev_del(zv_event_t *ev, int fd, zv_event_node_t *node);
bool zv_ev_mod(zv_event_t *ev, zv_event_node_t *node);
int zv_ev_run(zv_event_t *ev);
void zv_ev_stop(zv_event_t *ev);
void zv_ev_destroy(zv_event_t *ev);
bool zv_ev_running(const zv_event_t *ev);
// IPv4 address (network order) of host, or 0 while it is not (yet) known.
uint32_t zv_ev_resolve(zv_event_t *ev, const char *host);

// Socket helpers (IPv4). type: SOCK_STREAM/SOCK_DGRAM, | ZV_SOCK_NONBLOCK.
// Send and receive buffers of bytes each (beyond the system cap where the process may);
// 0, or -1 when neither form could be set.
int zv_ev_sock_buffers(int fd, int bytes);
int zv_ev_create_sock(const struct sockaddr_in *addr, int type, int buf_mib, int bind_it);
int zv_ev_create_sock_ip(const char *ip, uint16_t port, int type, int buf_mib, int bind_it);
int zv_ev_create_listen(const struct sockaddr_in *addr, int type, int buf_mib);
int zv_ev_socket(int type);
int zv_ev_set_nonblock(int fd);

#ifdef __cplusplus
}
#endif
