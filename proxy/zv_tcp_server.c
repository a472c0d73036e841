/* Listener: accepts client connections and keeps the list of live sessions. */
#include "zv_tcp_server.h"

#include <unistd.h>

#include "zv_event_fs.h"
#include "zv_http_proxy.h"

zv_tcp_server_t *zv_tcp_server_create(zv_event_loop_t *ev, zv_tcp_config_t *holder, void *owner) {
    zv_tcp_server_t *s = zv_calloc(sizeof(*s));
    s->ev = ev;
    s->holder = holder;
    s->owner = owner;
    s->state = SRV_IDLE;
    zv_list_init(&s->sessions);
    return s;
}

static void zv_tcp_server_free(zv_tcp_server_t *s) {
    zv_tcp_config_free(s->holder);
    zv_free(s);
}

static void zv_tcp_server_maybe_free(zv_tcp_server_t *s) {
    if (s->state == SRV_STOPPING && !s->listener_open && s->session_count == 0) zv_tcp_server_free(s);
}

static void zv_tcp_server_on_connection(uv_stream_t *l, int status) {
    zv_tcp_server_t *s = l->data;
    if (status != 0 || s->state != SRV_LISTENING) return;
    zv_tcp_session_t *session = zv_tcp_session_create(s);
    if (!session) return;
    ++s->accepted;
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

void zv_tcp_server_stop(zv_tcp_server_t *s) {
    if (!s || s->state != SRV_LISTENING) return;
    s->state = SRV_STOPPING;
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
    if (s->listener_open)
        uv_close((uv_handle_t *)&s->listener, zv_tcp_server_listener_closed);
    else
        zv_tcp_server_maybe_free(s);
}

void zv_tcp_server_remove_session(zv_tcp_server_t *s, zv_tcp_session_t *session) {
    zv_list_remove(&session->link);
    --s->session_count;
    zv_tcp_server_maybe_free(s);
}
