/* Listener: accepts client connections and keeps the list of live sessions.
 *
 * Two guards keep clients from holding the service:
 * - the session limit (g_zv_settings.max_sessions): a connection beyond it is accepted
 *   and closed at once, and the refusals are reported at most once per second;
 * - the head time-out: a session whose request head is not complete within
 *   up_read_timeout of its accept is closed. The waiting sessions sit in one list in
 *   accept order, which is deadline order, and one timer per server handles them all. */
#include "zv_tcp_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_settings.h"

zv_tcp_server_t *zv_tcp_server_create(zv_event_loop_t *ev, zv_tcp_config_t *holder, void *owner) {
    zv_tcp_server_t *s = zv_calloc(sizeof(*s));
    s->ev = ev;
    s->holder = holder;
    s->owner = owner;
    s->state = SRV_IDLE;
    zv_list_init(&s->sessions);
    zv_list_init(&s->head_wait);
    return s;
}

static void zv_tcp_server_free(zv_tcp_server_t *s) {
    zv_tcp_config_free(s->holder);
    zv_free(s);
}

static void zv_tcp_server_maybe_free(zv_tcp_server_t *s) {
    if (s->state == SRV_STOPPING && !s->listener_open && s->timers_open == 0 && s->session_count == 0)
        zv_tcp_server_free(s);
}

/* ---- head time-out ---- */

int32_t zv_tcp_server_head_timeout(const zv_tcp_server_t *s) {
    const zv_proxy_config_t *c = s->holder ? s->holder->config : NULL;
    return c && c->up_read_timeout > 0 ? c->up_read_timeout : ZV_HEAD_TIMEOUT_DEFAULT_MS;
}

static void zv_tcp_server_head_check(uv_timer_t *t);

static void zv_tcp_server_head_arm(zv_tcp_server_t *s, double now) {
    if (zv_list_empty(&s->head_wait) || !s->timers_open || s->state != SRV_LISTENING) return;
    zv_tcp_session_t *oldest = ZV_CONTAINER_OF(s->head_wait.next, zv_tcp_session_t, head_link);
    double left = oldest->accepted_ms + (double)zv_tcp_server_head_timeout(s) - now;
    /* +1: the loop clock runs in whole milliseconds and may lag the clock of the accept. */
    uint64_t ms = left > 0 ? (uint64_t)left + 1 : 0;
    uv_timer_start(&s->head_timer, zv_tcp_server_head_check, ms, 0);
}

static void zv_tcp_server_head_check(uv_timer_t *t) {
    zv_tcp_server_t *s = t->data;
    double now = zv_now_ms();
    int32_t timeout = zv_tcp_server_head_timeout(s);
    while (!zv_list_empty(&s->head_wait)) {
        zv_tcp_session_t *oldest = ZV_CONTAINER_OF(s->head_wait.next, zv_tcp_session_t, head_link);
        if (now - oldest->accepted_ms < (double)timeout) break;
        zv_tcp_server_head_done(s, oldest);
        struct sockaddr_storage peer;
        int len = sizeof(peer);
        char addr[INET6_ADDRSTRLEN] = "unknown";
        unsigned port = 0;
        if (uv_tcp_getpeername(&oldest->client, (struct sockaddr *)&peer, &len) == 0 &&
            peer.ss_family == AF_INET) {
            const struct sockaddr_in *in = (const struct sockaddr_in *)&peer;
            uv_ip4_name(in, addr, sizeof(addr));
            port = ntohs(in->sin_port);
        }
        zv_log(ZV_LOG_WARN, "request head from client %s:%u not complete within %d ms, connection closed\n",
               addr, port, (int)timeout);
        zv_tcp_session_close(oldest);
    }
    zv_tcp_server_head_arm(s, now);
}

void zv_tcp_server_head_wait(zv_tcp_server_t *s, zv_tcp_session_t *session) {
    if (session->head_waiting) return;
    session->accepted_ms = zv_now_ms();
    session->head_waiting = 1;
    int was_empty = zv_list_empty(&s->head_wait);
    zv_list_push_back(&s->head_wait, &session->head_link);
    ++s->head_wait_count;
    /* Only the first waiting session arms the timer; later ones have later deadlines and
     * are reached when it fires. */
    if (was_empty) zv_tcp_server_head_arm(s, session->accepted_ms);
}

void zv_tcp_server_head_done(zv_tcp_server_t *s, zv_tcp_session_t *session) {
    if (!session->head_waiting) return;
    session->head_waiting = 0;
    zv_list_remove(&session->head_link);
    --s->head_wait_count;
    /* The timer stays armed for the deadline it has; on expiry it moves on to the new
     * oldest session, so a completed head costs no timer call. */
}

/* ---- session limit ---- */

static void zv_tcp_server_refuse_report(zv_tcp_server_t *s, double now) {
    zv_log(ZV_LOG_WARN, "session limit %u reached: %llu connection(s) refused since the last report\n",
           g_zv_settings.max_sessions, (unsigned long long)s->refused);
    s->refused = 0;
    s->refuse_logged_ms = now;
}

static void zv_tcp_server_refuse_timer(uv_timer_t *t) {
    zv_tcp_server_t *s = t->data;
    if (s->refused) zv_tcp_server_refuse_report(s, zv_now_ms());
}

static void zv_tcp_server_refused_closed(uv_handle_t *h) {
    zv_free(h);
}

/* Takes the pending connection off the listener and closes it. It has to be accepted:
 * libuv stops watching a listener whose pending connection nobody takes. */
static void zv_tcp_server_refuse(zv_tcp_server_t *s) {
    uv_tcp_t *h = zv_calloc(sizeof(*h));
    if (uv_tcp_init(&s->ev->loop, h) != 0) {
        zv_free(h);
        return;
    }
    int rc = uv_accept((uv_stream_t *)&s->listener, (uv_stream_t *)h);
    uv_close((uv_handle_t *)h, zv_tcp_server_refused_closed);
    if (rc != 0) return;
    ++s->refused;
    ++s->refused_total;
    double now = zv_now_ms();
    double since = now - s->refuse_logged_ms;
    if (s->refuse_logged_ms == 0 || since >= ZV_REFUSE_REPORT_MS)
        zv_tcp_server_refuse_report(s, now);
    else if (s->timers_open && !uv_is_active((uv_handle_t *)&s->refuse_timer))
        uv_timer_start(&s->refuse_timer, zv_tcp_server_refuse_timer,
                       (uint64_t)(ZV_REFUSE_REPORT_MS - since) + 1, 0);
}

/* ---- listener ---- */

static void zv_tcp_server_on_connection(uv_stream_t *l, int status) {
    zv_tcp_server_t *s = l->data;
    if (status != 0 || s->state != SRV_LISTENING) return;
    if (s->session_count >= g_zv_settings.max_sessions) {
        zv_tcp_server_refuse(s);
        return;
    }
    zv_tcp_session_t *session = zv_tcp_session_create(s);
    if (!session) return;
    ++s->accepted;
}

static void zv_tcp_server_timer_closed(uv_handle_t *h) {
    zv_tcp_server_t *s = h->data;
    --s->timers_open;
    zv_tcp_server_maybe_free(s);
}

bool zv_tcp_server_listen(zv_tcp_server_t *s, int family, const struct sockaddr_in *addr) {
    int rc;
    if (!s->listener_open) {
        rc = uv_tcp_init_ex(&s->ev->loop, &s->listener, (unsigned)family);
        if (rc != 0) {
            zv_log(ZV_LOG_ERROR, "uv_tcp_init_ex: error_name: %s error: %s\n", uv_err_name(rc),
                   uv_strerror(rc));
            return false;
        }
        s->listener.data = s;
        s->listener_open = 1;
    }
    for (;;) {
        rc = uv_tcp_bind(&s->listener, (const struct sockaddr *)addr, 0);
        if (rc == UV_EADDRNOTAVAIL && s->bind_retry <= 5) {
            /* The listen address is the tunnel adapter's, which may not be up yet. */
            usleep(2000 * 1000);
            ++s->bind_retry;
            zv_log(ZV_LOG_WARN, "attempting to rebind address\n");
            continue;
        }
        break;
    }
    if (rc != 0) {
        if (rc != UV_EADDRNOTAVAIL)
            zv_log(ZV_LOG_ERROR, "uv_tcp_bind: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
        return false;
    }
    if (!s->timers_open) {
        /* Timers of a loop cannot fail to initialise; they are closed with the listener. */
        uv_timer_init(&s->ev->loop, &s->head_timer);
        uv_timer_init(&s->ev->loop, &s->refuse_timer);
        s->head_timer.data = s;
        s->refuse_timer.data = s;
        s->timers_open = 2;
    }
    rc = uv_listen((uv_stream_t *)&s->listener, SOMAXCONN, zv_tcp_server_on_connection);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_listen: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
        return false;
    }
    s->state = SRV_LISTENING;
    return true;
}

static void zv_tcp_server_listener_closed(uv_handle_t *h) {
    zv_tcp_server_t *s = h->data;
    s->listener_open = 0;
    /* Close every session; each one leaves the list when its handles are gone. */
    for (zv_list_t *n = s->sessions.next; n != &s->sessions;) {
        zv_list_t *next = n->next;
        zv_tcp_session_close(ZV_CONTAINER_OF(n, zv_tcp_session_t, link));
        n = next;
    }
    zv_tcp_server_maybe_free(s);
}

static void zv_tcp_server_close_timers(zv_tcp_server_t *s) {
    if (s->timers_open != 2) return;
    uv_close((uv_handle_t *)&s->head_timer, zv_tcp_server_timer_closed);
    uv_close((uv_handle_t *)&s->refuse_timer, zv_tcp_server_timer_closed);
}

void zv_tcp_server_stop(zv_tcp_server_t *s) {
    if (!s || s->state != SRV_LISTENING) return;
    s->state = SRV_STOPPING;
    zv_tcp_server_close_timers(s);
    uv_close((uv_handle_t *)&s->listener, zv_tcp_server_listener_closed);
}

void zv_tcp_server_release(zv_tcp_server_t *s) {
    if (!s) return;
    if (s->state == SRV_LISTENING) {
        zv_tcp_server_stop(s);
        return;
    }
    if (s->state == SRV_STOPPING) return;
    s->state = SRV_STOPPING;
    zv_tcp_server_close_timers(s);
    if (s->listener_open)
        uv_close((uv_handle_t *)&s->listener, zv_tcp_server_listener_closed);
    else
        zv_tcp_server_maybe_free(s);
}

void zv_tcp_server_remove_session(zv_tcp_server_t *s, zv_tcp_session_t *session) {
    zv_tcp_server_head_done(s, session);
    zv_list_remove(&session->link);
    --s->session_count;
    zv_tcp_server_maybe_free(s);
}
