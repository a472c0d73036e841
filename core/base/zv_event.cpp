// The readiness loop on epoll.
//
// Flow of one pass: epoll_wait -> for each ready node call its callback with what = 1
// and act on the result (remove / refresh the idle deadline / re-register) -> if the
// master tick (a 1-second timerfd) fired, sweep the timer list and call every node whose
// deadline has passed -> free the nodes removed during the pass.
//
// Removed nodes are unlinked at once but freed only at the end of the pass, so a
// callback may remove any node (its own included) while the dispatcher or the sweep
// still holds a pointer to it. Unlinking from the timer list leaves the node's own
// tnext intact so that a sweep standing on it can continue.
//
// The readiness layer holds at most ZV_EV_MAX_REGISTRATIONS descriptors (sockets and
// timerfds together, the master tick included); the rest of the core is sized for it.
#include "base/zv_event.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>

#include "base/zv_utils.h"

enum { NODE_DELETED = 1 };
enum { RESOLVE_TIMEOUT_SEC = 2, RESOLVE_RETRIES = 4, NAME_STALE_SEC = 300, REFRESH_WINDOW_SEC = 150 };

static inline std::atomic_ref<unsigned> running_ref(zv_event_t *ev) {
    return std::atomic_ref<unsigned>(ev->running);
}

bool zv_ev_running(const zv_event_t *ev) {
    return (std::atomic_ref<unsigned>(const_cast<unsigned &>(ev->running)).load() & 1u) != 0;
}

static unsigned bucket_of(const zv_event_t *ev, int fd) {
    return zv_mix32((uint32_t)fd) % ev->nbuckets;
}

static uint32_t to_epoll(unsigned mask) {
    uint32_t e = 0;
    if (mask & (ZV_EV_READ | ZV_EV_ACCEPT | ZV_EV_TIMER)) e |= EPOLLIN;
    if (mask & ZV_EV_WRITE) e |= EPOLLOUT;
    return e;
}

// ---------------------------------------------------------------------------------------
// Readiness layer

static int layer_add(zv_event_t *ev, zv_event_node_t *node) {
    if (ev->registrations >= ZV_EV_MAX_REGISTRATIONS) {
        errno = EMFILE;
        return -1;
    }
    struct epoll_event ee;
    memset(&ee, 0, sizeof ee);
    ee.events = to_epoll(node->events);
    ee.data.ptr = node;
    if (epoll_ctl(ev->handle, EPOLL_CTL_ADD, node->fd, &ee) != 0) return -1;
    ev->registrations++;
    node->registered = 1;
    return 0;
}

// Removes a node's descriptor from epoll. The slot is given up unless epoll still
// holds the descriptor (a closed descriptor has already left the epoll set).
static int layer_del(zv_event_t *ev, zv_event_node_t *node, int fd) {
    if (!node->registered) return 0;
    if (epoll_ctl(ev->handle, EPOLL_CTL_DEL, fd, nullptr) != 0) {
        int err = errno;
        if (err == EBADF || err == ENOENT) {
            node->registered = 0;
            ev->registrations--;
        }
        errno = err;
        return -1;
    }
    node->registered = 0;
    ev->registrations--;
    return 0;
}

static int make_timerfd(unsigned due_ms, unsigned period_ms) {
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) return -1;
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (due_ms == 0) due_ms = 1;  // 0 would disarm the timer
    its.it_value.tv_sec = due_ms / 1000;
    its.it_value.tv_nsec = (long)(due_ms % 1000) * 1000000L;
    its.it_interval.tv_sec = period_ms / 1000;
    its.it_interval.tv_nsec = (long)(period_ms % 1000) * 1000000L;
    if (timerfd_settime(tfd, 0, &its, nullptr) != 0) {
        close(tfd);
        return -1;
    }
    return tfd;
}

// ---------------------------------------------------------------------------------------
// Lists

static void bucket_link(zv_event_t *ev, zv_event_node_t *n) {
    zv_event_node_t **head = &ev->buckets[bucket_of(ev, n->fd)];
    n->prev = nullptr;
    n->next = *head;
    if (*head) (*head)->prev = n;
    *head = n;
}

static void bucket_unlink(zv_event_t *ev, zv_event_node_t *n) {
    zv_event_node_t **head = &ev->buckets[bucket_of(ev, n->fd)];
    if (n->prev)
        n->prev->next = n->next;
    else if (*head == n)
        *head = n->next;
    if (n->next) n->next->prev = n->prev;
    n->prev = n->next = nullptr;
}

static void timer_link(zv_event_t *ev, zv_event_node_t *n) {
    n->tprev = nullptr;
    n->tnext = ev->timers;
    if (ev->timers) ev->timers->tprev = n;
    ev->timers = n;
    n->in_timer_list = 1;
}

// Leaves n->tnext as it is: a sweep standing on n continues from there.
static void timer_unlink(zv_event_t *ev, zv_event_node_t *n) {
    if (!n->in_timer_list) return;
    if (n->tprev)
        n->tprev->tnext = n->tnext;
    else
        ev->timers = n->tnext;
    if (n->tnext) n->tnext->tprev = n->tprev;
    n->in_timer_list = 0;
}

// Unlinks a node from everything and queues it for freeing at the end of the pass.
static void retire(zv_event_t *ev, zv_event_node_t *n) {
    timer_unlink(ev, n);
    bucket_unlink(ev, n);
    n->flags |= NODE_DELETED;
    n->next = ev->deferred;
    ev->deferred = n;
}

static void free_deferred(zv_event_t *ev) {
    zv_event_node_t *n = ev->deferred;
    ev->deferred = nullptr;
    while (n) {
        zv_event_node_t *next = n->next;
        free(n);
        n = next;
    }
}

// ---------------------------------------------------------------------------------------
// Master tick and soft timers

// Soft timers are only looked at by the sweep, once per master tick. Re-arming from the
// time the callback finished would let a 1-second timer miss the next tick whenever that
// tick's wake-up comes a little earlier than this one did (and then run every 2 s). The
// next deadline is therefore taken from this sweep's clock reading, half a tick early, so a
// period of n seconds comes due at every n-th sweep.
enum { ZV_EV_SWEEP_SLACK_MS = 500 };
static uint64_t next_deadline(uint64_t sweep_now, uint64_t period_ms) {
    return sweep_now + (period_ms > ZV_EV_SWEEP_SLACK_MS ? period_ms - ZV_EV_SWEEP_SLACK_MS : period_ms);
}

static void sweep(zv_event_t *ev) {
    uint64_t now = zv_tick_ms();
    zv_event_node_t *n = ev->timers;
    while (n) {
        zv_event_node_t *cur = n;
        if (!(cur->flags & NODE_DELETED) && cur->cb && cur->period_ms && cur->deadline_ms &&
            cur->deadline_ms <= now) {
            int events = (int)cur->events;
            int rc = cur->cb(cur->fd, cur->user, &events, (int)(cur->cb_flags | ZV_EV_EXPIRED));
            if (!(cur->flags & NODE_DELETED)) {
                if (rc == -1)
                    zv_ev_del(ev, cur->fd >= 0 ? cur->fd : -1, cur);
                else if (rc == 0)
                    cur->deadline_ms = next_deadline(now, cur->period_ms);
            }
        }
        n = cur->tnext;
    }
}

static void drain_timerfd(int fd) {
    uint64_t expirations;
    while (read(fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
    }
}

// ---------------------------------------------------------------------------------------
// Loop

int zv_ev_init(zv_event_t *ev) {
    if (ev->max_events <= 0) ev->max_events = ZV_EV_DEFAULT_MAX_EVENTS;
    if (ev->max_events > 1024) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = (rlim_t)ev->max_events + 1024;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // The handle is read by zvsd_clt_stop from other threads: publish it atomically.
    std::atomic_ref<int>(ev->handle).store(epoll_create1(EPOLL_CLOEXEC));
    if (ev->handle < 0) {
        ZV_ERR("epoll_create failed, %s\n", strerror(errno));
        exit(1);
    }
    running_ref(ev).store(1);
    ev->nbuckets = (unsigned)ev->max_events / 32;
    if (ev->nbuckets == 0) ev->nbuckets = 1;
    ev->buckets = (zv_event_node_t **)zv_calloc(ev->nbuckets, sizeof *ev->buckets);
    ev->deferred = nullptr;
    ev->timers = nullptr;
    ev->names = nullptr;
    ev->registrations = 0;
    zv_dns_load_env();

    ev->master = zv_ev_add_timer(ev, 1000, 1000, nullptr, nullptr);
    if (!ev->master) {
        ZV_ERR("create timer failure\n");
        return 0;
    }
    ZV_DEBUG("event init\n");
    return 1;
}

zv_event_node_t *zv_ev_add(zv_event_t *ev, const zv_event_req_t *req) {
    if (!ev || ev->handle < 0 || !req) return nullptr;
    if (req->fd < 0 && req->period == 0) return nullptr;
    zv_event_node_t *n = (zv_event_node_t *)zv_calloc(1, sizeof *n);
    n->fd = req->fd;
    n->user = req->user;
    n->cb = req->cb;
    n->cb_flags = req->cb_flags;
    n->events = req->events;

    if (req->fd >= 0) {
        bool os_timer = (req->events & ZV_EV_TIMER) != 0;
        if (os_timer) {
            n->fd = make_timerfd(req->due_ms, req->period);
            if (n->fd < 0) {
                ZV_ERR("register event failed: %s, fd = %d\n", strerror(errno), req->fd);
                free(n);
                return nullptr;
            }
        }
        if (layer_add(ev, n) != 0) {
            ZV_ERR("register event failed: %s, fd = %d\n", strerror(errno), req->fd);
            if (os_timer) close(n->fd);
            free(n);
            return nullptr;
        }
        bucket_link(ev, n);
        if (os_timer) return n;  // an OS timer carries no soft period
    }
    if (req->period) {
        n->period_ms = req->period * 1000u;
        n->deadline_ms = zv_tick_ms() + n->period_ms;
        timer_link(ev, n);
    }
    return n;
}

zv_event_node_t *zv_ev_add_timer(zv_event_t *ev, unsigned due_ms, unsigned period_ms, zv_ev_cb_t cb,
                                 void *user) {
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = 0;
    req.events = ZV_EV_TIMER;
    req.cb = cb;
    req.period = period_ms;
    req.due_ms = due_ms;
    req.user = user;
    return zv_ev_add(ev, &req);
}

bool zv_ev_del(zv_event_t *ev, int fd, zv_event_node_t *node) {
    if (!ev) return false;
    if (!node && fd < 0) return false;
    bool close_it = fd >= 0;
    if (fd == -2) fd = node->fd;
    if (node && (node->flags & NODE_DELETED)) return true;  // already on its way out

    // Without a node, every node of the bucket registered for fd is told (when it asked
    // to be) and the last one found is removed.
    zv_event_node_t *victim = node;
    if (!victim && ev->buckets) {
        for (zv_event_node_t *n = ev->buckets[bucket_of(ev, fd)]; n;) {
            zv_event_node_t *next = n->next;
            if (n->fd == fd && !(n->flags & NODE_DELETED)) {
                if (n->cb && (n->cb_flags & ZV_EV_CB_REMOVE)) {
                    int events = (int)n->events;
                    n->cb(fd, n->user, &events, ZV_EV_REMOVED);
                }
                victim = n;
            }
            n = next;
        }
    }

    if (victim && victim->registered && ev->handle >= 0) {
        if (layer_del(ev, victim, victim->fd) != 0 && !(errno == EBADF && !close_it)) {
            ZV_ERR("remove event failed: %s, fd = %d\n", strerror(errno), victim->fd);
            return false;
        }
    }
    if (victim) {
        bool own_timerfd = (victim->events & ZV_EV_TIMER) && victim->fd >= 0;
        retire(ev, victim);
        // Timer descriptors are the loop's own: they go with their node in either form.
        if (own_timerfd && !close_it) close(victim->fd);
    } else {
        ZV_ERR("zv_event: delete event node failure\n");
    }
    if (close_it) close(fd);
    return victim != nullptr;
}

bool zv_ev_mod(zv_event_t *ev, zv_event_node_t *node) {
    if (!ev || !node || node->fd < 0 || ev->handle < 0) return false;
    struct epoll_event ee;
    memset(&ee, 0, sizeof ee);
    ee.events = to_epoll(node->events);
    ee.data.ptr = node;
    if (epoll_ctl(ev->handle, EPOLL_CTL_MOD, node->fd, &ee) != 0) {
        ZV_ERR("epoll_ctl error:%s\n", strerror(errno));
        return false;
    }
    return true;
}

void zv_ev_stop(zv_event_t *ev) {
    if (ev) running_ref(ev).fetch_and(~1u);
}

static void name_cache_free(zv_event_t *ev);

void zv_ev_destroy(zv_event_t *ev) {
    if (!ev) return;
    // Nodes of the buckets (sockets and OS timers) and of the timer list (soft timers).
    if (ev->buckets) {
        for (unsigned b = 0; b < ev->nbuckets; b++) {
            zv_event_node_t *n = ev->buckets[b];
            while (n) {
                zv_event_node_t *next = n->next;
                if ((n->events & ZV_EV_TIMER) && n->fd >= 0) close(n->fd);  // our timerfds
                if (n->in_timer_list) {
                    // handled with the timer list below
                    n->prev = n->next = nullptr;
                } else {
                    free(n);
                }
                n = next;
            }
        }
    }
    zv_event_node_t *t = ev->timers;
    while (t) {
        zv_event_node_t *next = t->tnext;
        if (t->cb && (t->cb_flags & ZV_EV_CB_DESTROY)) {
            int events = (int)t->events;
            t->cb(t->fd, t->user, &events, ZV_EV_DESTROY);
        }
        free(t);
        t = next;
    }
    ev->timers = nullptr;
    free_deferred(ev);
    name_cache_free(ev);
    free(ev->buckets);
    ev->buckets = nullptr;
    ev->master = nullptr;
    ev->registrations = 0;
    if (ev->handle >= 0) close(ev->handle);
    if (ev->handle >= 0) std::atomic_ref<int>(ev->handle).store(-2);
    running_ref(ev).store(0);
}

int zv_ev_run(zv_event_t *ev) {
    if (!ev || ev->handle < 0) return -1;
    int maxev = ev->max_events > 0 ? ev->max_events : ZV_EV_DEFAULT_MAX_EVENTS;
    struct epoll_event *events = (struct epoll_event *)zv_calloc((size_t)maxev, sizeof *events);
    while (running_ref(ev).load() & 1u) {
        int n = epoll_wait(ev->handle, events, maxev, ev->timeout_ms > 0 ? ev->timeout_ms : -1);
        if (n < 0) {
            int err = errno;
            if (err == EFAULT) {
                ZV_ERR("epoll_wait error: %s, errno = %d, epoll_fd = %d\n", strerror(err), err, ev->handle);
                break;
            }
            if (err != EINTR)
                ZV_DEBUG("epoll_wait error: %s, errno = %d, epoll_fd = %d\n", strerror(err), err, ev->handle);
            continue;
        }
        bool tick = false;
        uint64_t now = 0;
        for (int i = 0; i < n; i++) {
            zv_event_node_t *node = (zv_event_node_t *)events[i].data.ptr;
            if (!node || (node->flags & NODE_DELETED)) continue;
            if (node == ev->master) {
                drain_timerfd(node->fd);
                tick = true;
                continue;
            }
            if (!node->cb) {
                ZV_ERR("ev_callback or func is nil\n");
                continue;
            }
            int ready;
            if (node->events & ZV_EV_TIMER) {
                drain_timerfd(node->fd);
                ready = ZV_EV_TIMER;
            } else {
                uint32_t e = events[i].events;
                ready = 0;
                if (e & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ready |= ZV_EV_READ;
                if ((node->events & ZV_EV_WRITE) && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                    ready |= ZV_EV_WRITE;
            }
            int rc = node->cb(node->fd, node->user, &ready, ZV_EV_READY);
            if (node->flags & NODE_DELETED) continue;  // the callback removed it itself
            if (rc == -1) {
                int fd = node->fd;
                if (fd >= 0) {
                    layer_del(ev, node, fd);
                    close(fd);
                }
                retire(ev, node);
            } else if (rc == 0) {
                if (node->period_ms) {
                    if (!now) now = zv_tick_ms();
                    node->deadline_ms = now + node->period_ms;
                }
            } else if (rc == 1) {
                node->events = (unsigned)ready;
                zv_ev_mod(ev, node);
            }
        }
        if (tick) sweep(ev);
        free_deferred(ev);
    }
    free(events);
    zv_ev_destroy(ev);
    std::atomic_ref<int>(ev->handle).store(-1);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Socket helpers

int zv_ev_socket(int type) {
    int fd = socket(AF_INET, type & ~ZV_SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (type & ZV_SOCK_NONBLOCK) {
        int on = 1;
        if (ioctl(fd, FIONBIO, &on) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int zv_ev_set_nonblock(int fd) {
    int on = 1;
    return ioctl(fd, FIONBIO, &on) == 0 ? 0 : -1;
}

int zv_ev_sock_buffers(int fd, int bytes) {
    // Linux caps SO_SNDBUF/SO_RCVBUF at net.core.{w,r}mem_max (about 200 KiB by default),
    // far below what a tunnel socket needs; a process with CAP_NET_ADMIN (the core needs it
    // for its adapter anyway) may exceed the cap with the FORCE options.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
        return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return -1;
    return 0;
}

int zv_ev_create_sock(const struct sockaddr_in *addr, int type, int buf_mib, int bind_it) {
    int fd = zv_ev_socket(type);
    if (fd < 0) {
        ZV_ERR("%s: %s\n", "init socket failure", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) goto opt_fail;
    if (buf_mib && zv_ev_sock_buffers(fd, buf_mib * 1048576) != 0) goto opt_fail;
    if (bind_it && addr) {
        if (bind(fd, (const struct sockaddr *)addr, sizeof *addr) != 0) {
            ZV_ERR("%s: %s\n", "bind socket failure", strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
opt_fail:
    ZV_ERR("%s: %s\n", "setsockopt failure", strerror(errno));
    close(fd);
    return -1;
}

int zv_ev_create_sock_ip(const char *ip, uint16_t port, int type, int buf_mib, int bind_it) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (ip && *ip && inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        ZV_ERR("%s: %s\n", "init socket failure", "invalid address");
        return -1;
    }
    return zv_ev_create_sock(&a, type, buf_mib, bind_it);
}

int zv_ev_create_listen(const struct sockaddr_in *addr, int type, int buf_mib) {
    int fd = zv_ev_create_sock(addr, type, buf_mib, 1);
    if (fd < 0) return -1;
    if (listen(fd, 512) != 0) {
        ZV_ERR("listen error: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------------------
// Name resolution

static void name_query_end(zv_event_t *ev, zv_dns_entry_t *e) {
    e->inflight = 0;
    free(e->query);
    e->query = nullptr;
    e->query_len = 0;
    if (e->node) {
        zv_event_node_t *node = e->node;
        e->node = nullptr;
        zv_ev_del(ev, -2, node);  // unregisters without closing
    }
    if (e->sock >= 0) close(e->sock);
    e->sock = -1;
}

static void name_entry_free(zv_event_t *ev, zv_dns_entry_t *e) {
    if (e->inflight) name_query_end(ev, e);
    free(e->query);
    free(e->name);
    free(e);
}

static void name_cache_free(zv_event_t *ev) {
    zv_dns_entry_t *e = ev->names;
    while (e) {
        zv_dns_entry_t *next = e->next;
        // the loop's nodes are already gone: only the socket is ours to close
        if (e->sock >= 0) close(e->sock);
        free(e->query);
        free(e->name);
        free(e);
        e = next;
    }
    ev->names = nullptr;
}

// Reply or time-out of a pending query. Return values follow the loop's protocol:
// 0 re-arms the 2-second time-out after a new attempt was sent; 2 leaves the node as it
// is (a datagram that was not this attempt's answer must not extend the time-out).
static int resolve_cb(int fd, void *user, int *events, int what) {
    zv_dns_entry_t *e = (zv_dns_entry_t *)user;
    zv_event_t *ev = e->loop;
    if (what == ZV_EV_READY) {
        int r = zv_dns_receive(fd, e);
        if (r == ZV_DNS_OK) {
            name_query_end(ev, e);
            return 2;
        }
        if (r == ZV_DNS_IGNORED) return 2;
        // a reply that resolved nothing: next server at once
    } else if (!(what & ZV_EV_EXPIRED)) {
        return 2;
    }
    if (e->retry < RESOLVE_RETRIES) {
        e->retry++;
        zv_dns_send(fd, e);
        return 0;
    }
    name_query_end(ev, e);
    return 2;
}

uint32_t zv_ev_resolve(zv_event_t *ev, const char *host) {
    if (!host) return 0;
    if (zv_is_ipv4_literal(host)) {
        struct in_addr a;
        if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr;
        return 0;
    }
    if (!ev || ev->handle < 0) return 0;
    uint32_t now = zv_now_sec();
    zv_dns_entry_t *found = nullptr;
    for (zv_dns_entry_t *e = ev->names, *next; e; e = next) {
        next = e->next;
        if (strcmp(e->name, host) == 0) {
            found = e;
            continue;
        }
        if (e->expiry && !e->inflight && now >= e->expiry + NAME_STALE_SEC) {
            if (e->prev)
                e->prev->next = e->next;
            else
                ev->names = e->next;
            if (e->next) e->next->prev = e->prev;
            name_entry_free(ev, e);
        }
    }
    uint32_t result = 0;
    if (found && found->count) {
        if (now <= found->expiry) {
            result = found->addr[found->rr % found->count];
            found->rr++;
            if (found->expiry - now > REFRESH_WINDOW_SEC) return result;
        }
    }
    if (!found) {
        found = (zv_dns_entry_t *)zv_calloc(1, sizeof *found);
        found->name = zv_strdup(host);
        found->sock = -1;
        found->next = ev->names;
        if (ev->names) ev->names->prev = found;
        ev->names = found;
    }
    if (found->inflight) return result;
    if (zv_dns_build_query(host, found) < 0) {
        ZV_DEBUG("cannot query name `%s`\n", host);
        return result;
    }
    int fd = zv_ev_create_sock(nullptr, (int)SOCK_DGRAM | ZV_SOCK_NONBLOCK, 0, 0);
    if (fd < 0) {
        ZV_ERR("create socket failure: %s\n", strerror(errno));
        return result;
    }
    struct timeval tv = {0, 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    zv_dns_mark_socket(fd);  // passes the DNS filter while it is on
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = resolve_cb;
    req.period = RESOLVE_TIMEOUT_SEC;
    req.user = found;
    found->loop = ev;
    found->retry = 0;
    found->node = zv_ev_add(ev, &req);
    if (!found->node) {
        close(fd);
        return result;
    }
    found->sock = fd;
    found->inflight = 1;
    zv_dns_send(fd, found);
    return result;
}
