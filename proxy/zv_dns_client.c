/* Own DNS client: one A query over UDP, answered within the time-out or not at all.
 * A datagram counts as the answer only when it comes from the queried server and carries
 * the query's identifier; anything else is dropped and the wait goes on. */
#include "zv_dns_client.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zv_alloc.h"
#include "zv_event_buffer.h"
#include "zv_event_fs.h"
#include "zv_proxy_dns.h"
#include "zv_settings.h"

/* One object serves one request. The two libuv handles live inside it, so it can only be freed
   after both close callbacks have run. */
struct zv_dns_client_s {
    zv_event_loop_t *ev;
    uv_udp_t udp;
    uv_timer_t timer;
    uv_udp_send_t send_req;
    zv_event_buffer_t *send_buf;
    zv_event_buffer_t *recv_buf;
    int udp_open;
    int timer_open;
    int closing; /* handles still to be closed before the record is freed */
    int state;
    /* Set on the first request that reaches the sending stage and used only for the duration in
       the success log. */
    double start_ms;
    char *host;
    uint16_t port;
    /* Random identifier that zv_dns_parse_reply checks against the reply. */
    uint16_t id;
    /* The chosen name server. Replies must match both its address and its port. */
    struct sockaddr_in server;
    /* Cleared before each delivery and on cancel, so the callback runs at most once. */
    void *caller;
    zv_resolve_cb cb;
};

zv_dns_client_t *zv_dns_client_create(zv_event_loop_t *ev, zv_resolve_cb cb) {
    zv_dns_client_t *c = zv_calloc(sizeof(*c));
    c->ev = ev;
    c->cb = cb;
    c->state = DNSC_INIT;
    c->send_buf = zv_event_buffer_create(1024);
    /* The query is built into the 1024-byte buffer, and each datagram is read into the 2048-byte
       one. */
    c->recv_buf = zv_event_buffer_create(2048);
    return c;
}

int zv_dns_client_state(const zv_dns_client_t *c) {
    return c->state;
}

static void zv_dns_client_release(zv_dns_client_t *c) {
    zv_event_buffer_free(c->send_buf);
    zv_event_buffer_free(c->recv_buf);
    zv_free(c->host);
    zv_free(c);
}

static void zv_dns_client_handle_closed(uv_handle_t *h) {
    zv_dns_client_t *c = h->data;
    /* Both handles share this callback; the count was set before either uv_close, so only the last
       completion frees the record. */
    if (--c->closing == 0) zv_dns_client_release(c);
}

/* Closes the open handles; the record is freed when the last close completes. */
static void zv_dns_client_close(zv_dns_client_t *c) {
    int n = 0;
    if (c->udp_open) n++;
    if (c->timer_open) n++;
    c->closing = n;
    /* No handle was ever opened (literal address or early failure), so the record is freed at
       once. */
    if (n == 0) {
        zv_dns_client_release(c);
        return;
    }
    if (c->udp_open) {
        c->udp_open = 0;
        uv_close((uv_handle_t *)&c->udp, zv_dns_client_handle_closed);
    }
    if (c->timer_open) {
        c->timer_open = 0;
        uv_close((uv_handle_t *)&c->timer, zv_dns_client_handle_closed);
    }
}

/* Hands the result to the caller (once) and closes the object. */
static void zv_dns_client_finish(zv_dns_client_t *c, const struct in_addr *addr) {
    void *caller = c->caller;
    c->caller = NULL;
    if (caller) {
        if (addr) {
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof(sa));
            sa.sin_family = AF_INET;
            /* The port is kept in host order from the request; only the address comes from the
               answer. */
            sa.sin_port = htons(c->port);
            sa.sin_addr = *addr;
            c->cb(caller, &sa, c->host);
        } else {
            c->cb(caller, NULL, c->host);
        }
    }
    zv_dns_client_close(c);
}

static void zv_dns_client_timeout(uv_timer_t *t) {
    zv_dns_client_t *c = t->data;
    zv_log(ZV_LOG_WARN, "dns resolved timeout: %s\n", c->host);
    c->state = DNSC_TIMEOUT;
    zv_dns_client_finish(c, NULL);
}

static void zv_dns_client_alloc(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    (void)suggested;
    zv_dns_client_t *c = h->data;
    /* Reset before every read so each datagram starts at offset 0 and may use the full 2048 bytes. */
    zv_event_buffer_reset(c->recv_buf);
    size_t len = 0;
    buf->base = (char *)zv_event_buffer_reserve(c->recv_buf, &len);
    buf->len = len;
}

static void zv_dns_client_recv(uv_udp_t *u, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *from,
                               unsigned flags) {
    (void)buf;
    (void)flags;
    zv_dns_client_t *c = u->data;
    /* libuv reports "nothing read" as nread 0 with a null sender; it is neither an error nor an
       empty datagram. */
    if (nread == 0 && from == NULL) return; /* nothing more to read this time */
    /* After finish or cancel the state has left REQUESTING, so datagrams that arrive while the
       handles close are ignored. */
    if (c->state != DNSC_REQUESTING) return;
    if (nread < 0) {
        zv_log(ZV_LOG_ERROR, "domain resolution exception: %s %s %s\n", c->host, uv_err_name((int)nread),
               uv_strerror((int)nread));
        c->state = DNSC_INVALID;
        zv_dns_client_finish(c, NULL);
        return;
    }
    const struct sockaddr_in *sin = (const struct sockaddr_in *)from;
    /* A datagram from any other sender is dropped without stopping the timer, so the wait for the
       real answer goes on. */
    if (!from || from->sa_family != AF_INET || sin->sin_addr.s_addr != c->server.sin_addr.s_addr ||
        sin->sin_port != c->server.sin_port) {
        zv_log(ZV_LOG_WARN, "dns reply from an unexpected sender dropped: %s\n", c->host);
        return;
    }
    zv_event_buffer_commit(c->recv_buf, (size_t)nread);
    struct in_addr addrs[ZV_DNS_MAX_ADDRS];
    int n = zv_dns_parse_reply(c->recv_buf->data + c->recv_buf->head, zv_event_buffer_pending(c->recv_buf),
                               c->id, addrs, ZV_DNS_MAX_ADDRS);
    zv_event_buffer_reset(c->recv_buf);
    /* Negative means the reply does not match this query; it is dropped and the timer keeps
       running. Zero means a matching reply that carries no address. */
    if (n < 0) {
        zv_log(ZV_LOG_WARN, "dns reply not matching the query dropped: %s\n", c->host);
        return;
    }
    uv_timer_stop(&c->timer);
    if (n == 0) {
        c->state = DNSC_INVALID;
        zv_log(ZV_LOG_WARN, "dns resolved invalid: %s\n", c->host);
        zv_dns_client_finish(c, NULL);
        return;
    }
    c->state = DNSC_SUCCESS;
    char text[INET_ADDRSTRLEN];
    /* Only the first address is passed on; the inet_ntop text is used for the log line alone. */
    if (inet_ntop(AF_INET, &addrs[0], text, sizeof(text)))
        zv_log(ZV_LOG_INFO, "domain resolution completion duration time: %s %s %.2fms\n", c->host, text,
               zv_now_ms() - c->start_ms);
    zv_dns_client_finish(c, &addrs[0]);
}

static void zv_dns_client_sent(uv_udp_send_t *req, int status) {
    zv_dns_client_t *c = req->data;
    /* The query bytes are released whatever the status. A cancelled or refused send does not end
       the request, and neither does an error once the request has finished. */
    zv_event_buffer_consume(c->send_buf, zv_event_buffer_pending(c->send_buf));
    if (status != 0 && status != UV_EACCES && status != UV_ECANCELED && c->state == DNSC_REQUESTING) {
        zv_log(ZV_LOG_ERROR, "write callback error name: %s error: %s\n", uv_err_name(status),
               uv_strerror(status));
        c->state = DNSC_SEND_ERROR;
        uv_timer_stop(&c->timer);
        zv_dns_client_finish(c, NULL);
    }
}

bool zv_dns_client_request(zv_dns_client_t *c, const char *host, uint16_t port, void *caller, int32_t mark) {
    /* Repeat calls while a query is out change nothing. Any other state apart from INIT returns
       false, so each object serves a single request. */
    if (c->state == DNSC_REQUESTING) {
        zv_log(ZV_LOG_INFO, "repeat dns requests: %s %hu\n", host, port);
        return true;
    }
    if (c->state != DNSC_INIT) return false;
    zv_log(ZV_LOG_INFO, "new dns request mark: %d domain: %s port: %hu\n", mark, host, port);
    if (!c->host) c->host = zv_strndup(host, strlen(host));
    c->port = port;
    c->caller = caller;

    struct in_addr literal;
    /* An IPv4 literal is answered synchronously: the callback runs and the object starts closing
       before true is returned. */
    if (inet_pton(AF_INET, host, &literal) == 1) {
        c->state = DNSC_SUCCESS;
        zv_dns_client_finish(c, &literal);
        return true;
    }

    const zv_dns_servers_t *list = zv_dns_servers();
    if (list->count == 0) {
        zv_log(ZV_LOG_ERROR, "no usable IPv4 name server in %s: %s\n", g_zv_settings.resolv_conf, host);
        c->caller = NULL;
        return false;
    }
    /* rnd[0] supplies the identifier and rnd[1] picks the server; e.g. with 3 servers, rnd[1]=10
       selects index 1. */
    uint32_t rnd[2] = {0, 0};
    if (uv_random(NULL, NULL, rnd, sizeof(rnd), 0, NULL) != 0) {
        rnd[0] = (uint32_t)rand() ^ (uint32_t)getpid();
        rnd[1] = (uint32_t)rand();
    }
    const char *server = list->addr[rnd[1] % (uint32_t)list->count];
    int rc = uv_ip4_addr(server, g_zv_settings.dns_port, &c->server);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_ip4_addr: exception: %s %s %s\n", host, uv_err_name(rc), uv_strerror(rc));
        c->caller = NULL;
        return false;
    }
    c->id = (uint16_t)rnd[0];
    size_t room = 0;
    uint8_t *q = zv_event_buffer_reserve(c->send_buf, &room);
    int qlen = zv_dns_build_query(q, room, c->id, host, strlen(host));
    /* Negative means no query was written, so nothing is committed and the object stays in INIT. */
    if (qlen < 0) {
        zv_log(ZV_LOG_ERROR, "host name cannot be sent as a dns query: %s\n", host);
        c->caller = NULL;
        return false;
    }
    zv_event_buffer_commit(c->send_buf, (size_t)qlen);

    c->udp.data = c;
    c->timer.data = c;
    if ((rc = uv_udp_init(&c->ev->loop, &c->udp)) != 0) {
        zv_log(ZV_LOG_ERROR, "uv_udp_init: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
        c->caller = NULL;
        return false;
    }
    /* Marked open straight after init, so a later failure still gets the handle closed when the
       caller frees the object. */
    c->udp_open = 1;
    if ((rc = uv_udp_recv_start(&c->udp, zv_dns_client_alloc, zv_dns_client_recv)) != 0) {
        zv_log(ZV_LOG_ERROR, "uv_udp_recv_start: error_name: %s error: %s\n", uv_err_name(rc),
               uv_strerror(rc));
        c->caller = NULL;
        return false;
    }
    if (uv_timer_init(&c->ev->loop, &c->timer) != 0) {
        zv_log(ZV_LOG_ERROR, "timer create faile");
        c->caller = NULL;
        return false;
    }
    c->timer_open = 1;
    if (uv_timer_start(&c->timer, zv_dns_client_timeout, g_zv_settings.dns_timeout_ms, 0) != 0) {
        zv_log(ZV_LOG_ERROR, "timer create faile");
        c->caller = NULL;
        return false;
    }
    /* Kept from the first attempt only, so the logged duration covers the whole request. */
    if (c->start_ms == 0) c->start_ms = zv_now_ms();
    c->state = DNSC_REQUESTING;

    /* The buffer points at the committed query bytes, which stay in place until zv_dns_client_sent
       consumes them. */
    uv_buf_t b = uv_buf_init((char *)c->send_buf->data + c->send_buf->head, (unsigned)qlen);
    c->send_req.data = c;
    rc = uv_udp_send(&c->send_req, &c->udp, &b, 1, (const struct sockaddr *)&c->server, zv_dns_client_sent);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_udp_send: domain resolved exception: %s %s %s\n", host, uv_err_name(rc),
               uv_strerror(rc));
        /* The caller is cleared so that a later free or timeout delivers nothing through the
           callback. */
        c->state = DNSC_SEND_ERROR;
        c->caller = NULL;
        return false;
    }
    zv_log(ZV_LOG_INFO, "write data success domain: %s port: %hu\n", host, port);
    return true;
}

void zv_dns_client_free(zv_dns_client_t *c) {
    if (!c) return;
    /* Cancelling makes zv_dns_client_recv ignore later replies. If finish has already begun
       closing, the pending close callbacks free the record. */
    if (c->state == DNSC_REQUESTING) c->state = DNSC_CANCELLED;
    c->caller = NULL;
    if (c->closing > 0) return; /* already closing after its answer */
    zv_dns_client_close(c);
}
