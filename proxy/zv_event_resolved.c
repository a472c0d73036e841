/* System resolver of a session. The request object outlives a cancelled session: the
 * completion frees it, so libuv never calls into freed memory. */
#include <stdio.h>
#include <string.h>

#include "zv_alloc.h"
#include "zv_dns_client.h"
#include "zv_event_fs.h"

/* The request is embedded, so this object must live until the completion runs. port_text holds the
   port as decimal text for the service argument of getaddrinfo. state moves from RSV_INIT to
   RSV_RESOLVING, then to RSV_DONE or RSV_CANCELLED. */
struct zv_event_resolved_s {
    zv_event_loop_t *ev;
    uv_getaddrinfo_t req;
    char *host;
    char port_text[64];
    uint16_t port;
    int state;
    double start_ms;
    void *caller;
    zv_resolve_cb cb;
};

zv_event_resolved_t *zv_event_resolved_create(zv_event_loop_t *ev, void *caller, zv_resolve_cb cb) {
    zv_event_resolved_t *r = zv_calloc(sizeof(*r));
    r->ev = ev;
    r->caller = caller;
    r->cb = cb;
    r->state = RSV_INIT;
    /* The completion finds its object again through req.data. */
    r->req.data = r;
    return r;
}

static void zv_event_resolved_release(zv_event_resolved_t *r) {
    zv_free(r->host);
    zv_free(r);
}

/* Whatever the state, the object and the result list are released at the end. A cancelled lookup
   only logs and never calls cb, since free set caller to null. On success only the first result is
   used; it must be IPv4 and at least a sockaddr_in long, and its port is replaced by the requested
   one. In every other case cb gets a null address. */
static void zv_event_resolved_done(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
    zv_event_resolved_t *r = req->data;
    if (r->state == RSV_CANCELLED) {
        zv_log(ZV_LOG_WARN, "domain resolution action was cancelled: %s\n", r->host);
    } else if (status != 0) {
        zv_log(ZV_LOG_ERROR, "domain resolution exception: %s %s %s\n", r->host, uv_err_name(status),
               uv_strerror(status));
        r->state = RSV_DONE;
        r->cb(r->caller, NULL, r->host);
    } else {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        char text[INET_ADDRSTRLEN];
        int ok = 0;
        if (res && res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sa)) {
            memcpy(&sa, res->ai_addr, sizeof(sa));
            sa.sin_port = htons(r->port);
            ok = uv_ip4_name(&sa, text, sizeof(text)) == 0;
        }
        r->state = RSV_DONE;
        if (ok) {
            zv_log(ZV_LOG_INFO, "domain resolution completion duration time: %s %s %.2fms\n", r->host, text,
                   zv_now_ms() - r->start_ms);
            r->cb(r->caller, &sa, r->host);
        } else {
            r->cb(r->caller, NULL, r->host);
        }
    }
    if (res) uv_freeaddrinfo(res);
    zv_event_resolved_release(r);
}

int zv_event_resolved_start(zv_event_resolved_t *r, const char *host, uint16_t port) {
    /* A start is only accepted from RSV_INIT. When uv_getaddrinfo fails, the state goes back to
       RSV_INIT, so a later start keeps the first host copy and the first start_ms. */
    if (r->state != RSV_INIT) return -1;
    if (!r->host) r->host = zv_strndup(host, strlen(host));
    r->port = port;
    r->state = RSV_RESOLVING;
    if (r->start_ms == 0) r->start_ms = zv_now_ms();
    snprintf(r->port_text, sizeof(r->port_text), "%u", (unsigned)port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    /* The hints ask for IPv4 UDP answers, which is the only family the completion accepts. */
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    int rc = uv_getaddrinfo(&r->ev->loop, &r->req, zv_event_resolved_done, r->host, r->port_text, &hints);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "domain resolution exception: %s %s %s\n", r->host, uv_err_name(rc),
               uv_strerror(rc));
        r->state = RSV_INIT;
        return -1;
    }
    return 0;
}

void zv_event_resolved_free(zv_event_resolved_t *r) {
    if (!r) return;
    /* During a lookup, free only marks it cancelled; uv_cancel may or may not stop it, and in both
       cases the completion releases the object. */
    if (r->state == RSV_RESOLVING) {
        r->caller = NULL;
        r->state = RSV_CANCELLED;
        uv_cancel((uv_req_t *)&r->req);
        return; /* the completion runs (with UV_EAI_CANCELED or the answer) and frees */
    }
    zv_event_resolved_release(r);
}
