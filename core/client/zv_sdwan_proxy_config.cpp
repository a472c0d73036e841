// Proxy-configuration server.
//
// Flow: zvsd_clt_loop registers a 2-second task that tries to listen on 127.0.0.1:24101
// (at most 11 attempts per process). The HTTP proxy service connects; each accepted
// connection becomes the current one (at most 3 at once) and receives the current state:
// a start with the section's JSON when the section is enabled. The configuration apply
// then sends restart (hash changed), start (enabled) or stop (disabled) to the current
// connection. The service never writes; whatever it sends is read and dropped, and the
// end of its stream ends the connection. At destroy the service gets an exit and the
// connections and the listener are closed.
//
// No command is queued while there is no connection: a command that cannot be sent is
// logged and lost; the next apply or the next connection sends the state again.
#include "client/zv_sdwan_proxy_config.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_lookup3.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"

namespace {

zvsd_proxy_listener_t *g_listener = nullptr;
zv_event_node_t *g_task = nullptr;  // the listener start task
int g_attempts = 0;                 // listening attempts; never reset by the core
bool g_channel_disabled = false;

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

// The tunnel address as dotted text, first stored byte first.
void tunnel_address(const zvsd_clt_t *ctx, char out[16]) {
    uint32_t addr = ctx ? ctx->sdwan.address.addr : 0;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr);
    snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void host_callback(const char *addr, int action) {
    zvsd_http_proxy_cb_t cb = __atomic_load_n(&zvsd_core.http_proxy_cb, __ATOMIC_ACQUIRE);
    if (cb) cb(addr, ZVSD_PROXY_SERVICE_PORT, action);
}

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Ends one connection: unregisters and closes its socket and frees the record.
void conn_close(zvsd_proxy_conn_t *c) {
    zvsd_proxy_listener_t *l = c->listener;
    if (l) {
        l->count--;
        if (l->current == c) l->current = nullptr;
        if (c->prev)
            c->prev->next = c->next;
        else if (l->conns == c)
            l->conns = c->next;
        if (c->next) c->next->prev = c->prev;
    }
    ZV_INFO("http proxy: connection exit %d\n", c->sock);
    if (c->node && loop_alive()) zv_ev_del(&zvsd_core.ev, -2, c->node);
    if (c->sock >= 0) close(c->sock);
    free(c->out);
    free(c);
}

// Interest mask of a connection: always readable, writable while bytes wait.
int conn_events(const zvsd_proxy_conn_t *c) {
    return ZV_EV_READ | (c->out_off < c->out_len ? ZV_EV_WRITE : 0);
}

// Sends what waits in c->out. 0 when everything went or the socket is full, -1 on error.
int conn_flush(zvsd_proxy_conn_t *c) {
    while (c->out_off < c->out_len) {
        ssize_t n = send(c->sock, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return -1;
        }
        c->out_off += static_cast<size_t>(n);
    }
    free(c->out);
    c->out = nullptr;
    c->out_off = c->out_len = 0;
    return 0;
}

// Keeps bytes for later, behind those already waiting.
void conn_queue(zvsd_proxy_conn_t *c, const uint8_t *data, size_t len) {
    size_t pending = c->out_len - c->out_off;
    uint8_t *buf = static_cast<uint8_t *>(zv_malloc(pending + len));
    if (pending) memcpy(buf, c->out + c->out_off, pending);
    memcpy(buf + pending, data, len);
    free(c->out);
    c->out = buf;
    c->out_off = 0;
    c->out_len = pending + len;
}

void conn_update_events(zvsd_proxy_conn_t *c) {
    if (!c->node || !loop_alive()) return;
    unsigned want = static_cast<unsigned>(conn_events(c));
    if (c->node->events == want) return;
    c->node->events = want;
    zv_ev_mod(&zvsd_core.ev, c->node);
}

int conn_event(int fd, void *user, int *events, int what) {
    zvsd_proxy_conn_t *c = static_cast<zvsd_proxy_conn_t *>(user);
    if (!(what & ZV_EV_READY)) return 0;
    if (*events & ZV_EV_WRITE) {
        if (conn_flush(c) != 0) {
            ZV_ERR("http proxy: data sending failed\n");
            conn_close(c);
            return -1;
        }
    }
    if (*events & ZV_EV_READ) {
        ssize_t n = recv(fd, c->recv_buf, sizeof c->recv_buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            conn_close(c);
            return -1;
        }
    }
    *events = conn_events(c);
    return 1;
}

// Sends one channel message to the current connection.
int send_message(uint8_t status, const char *text, uint32_t len) {
    zvsd_proxy_listener_t *l = g_listener;
    if (!l || !l->started) {
        ZV_ERR("http proxy: http profile proxy service is not started\n");
        return -1;
    }
    zvsd_proxy_conn_t *c = l->current;
    if (!c) {
        ZV_ERR("http proxy: there is no current connection and no command can be sent\n");
        return -1;
    }
    size_t cap = ZVSD_PROXY_FRAME_HEAD + 1 + static_cast<size_t>(len);
    uint8_t *frame = static_cast<uint8_t *>(zv_malloc(cap));
    size_t total = zvsd_proxy_frame_encode(status, text, len, frame, cap);
    if (total == 0) {
        free(frame);
        ZV_ERR("http proxy: the configuration text holds a zero byte, no data can be sent\n");
        return -1;
    }
    // Frames leave in order: while earlier bytes wait, this one queues behind them.
    size_t sent = 0;
    if (c->out_off >= c->out_len) {
        for (;;) {
            ssize_t n = send(c->sock, frame, total, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent = static_cast<size_t>(n);
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            free(frame);
            ZV_ERR("http proxy: data sending failed\n");
            conn_close(c);
            return -1;
        }
    }
    if (sent < total) {
        conn_queue(c, frame + sent, total - sent);
        conn_update_events(c);
    }
    free(frame);
    ZV_INFO("http proxy: data sending success\n");
    return 0;
}

// A configuration text that the service cannot parse would make it end (and stay down),
// so only well-formed JSON objects are sent.
bool config_sendable(const zvsd_cfg_httpproxy_t *p) {
    if (!p->config || p->config_len == 0) {
        ZV_ERR("http proxy: the proxy configuration is empty, no data can be sent\n");
        return false;
    }
    cJSON *root = cJSON_ParseWithLength(p->config, p->config_len);
    bool ok = root && cJSON_IsObject(root);
    cJSON_Delete(root);
    if (!ok) ZV_ERR("http proxy: the proxy configuration is not a JSON object, no data can be sent\n");
    return ok;
}

int listener_accept(int fd, void *user, int *events, int what) {
    zvsd_proxy_listener_t *l = static_cast<zvsd_proxy_listener_t *>(user);
    if (!(what & ZV_EV_READY)) return 0;
    int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ZV_ERR("http proxy: accept failed: %s\n", strerror(errno));
        return 0;
    }
    if (l->count >= ZVSD_PROXY_MAX_CONNECTIONS) {
        close(s);
        return 0;
    }
    zvsd_proxy_conn_t *c = static_cast<zvsd_proxy_conn_t *>(zv_calloc(1, sizeof *c));
    c->sock = s;
    c->listener = l;
    if (zv_ev_set_nonblock(s) != 0)
        ZV_ERR("http proxy: socket set nonblocking failed: %s\n", strerror(errno));
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        ZV_ERR("http proxy: set keepalive failed: %s\n", strerror(errno));
    c->next = l->conns;
    if (l->conns) l->conns->prev = c;
    l->conns = c;
    l->current = c;
    l->count++;
    ZV_INFO("http proxy: new connections %d\n", s);

    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = s;
    req.events = ZV_EV_READ;
    req.cb = conn_event;
    req.user = c;
    c->node = zv_ev_add(&zvsd_core.ev, &req);
    if (!c->node) {
        ZV_ERR("http proxy: add event failed\n");
        conn_close(c);
        return 0;
    }
    // The new service gets the current state. A disabled section sends nothing: the
    // service stays idle until an apply enables it.
    const zvsd_clt_t *ctx = zvsd_core.clt;
    if (ctx && ctx->httpproxy && ctx->httpproxy->enabled == 0) {
        ZV_INFO("http proxy: http proxy service is disabled, no start sent\n");
        return 0;
    }
    if (zvsd_proxy_send_start(ctx) != 0) ZV_ERR("http proxy: send process config failed\n");
    return 0;
}

// Soft timer: an expiry carries ZV_EV_EXPIRED; the loop's destruction comes alone.
int listen_timer(int, void *, int *, int what) {
    if (what & ZV_EV_EXPIRED) {
        zvsd_proxy_listen_task();
        return 0;
    }
    if (what == ZV_EV_DESTROY) g_task = nullptr;
    return 0;
}

}  // namespace

size_t zvsd_proxy_frame_encode(uint8_t status, const char *text, uint32_t len, uint8_t *out, size_t cap) {
    size_t total = ZVSD_PROXY_FRAME_HEAD + static_cast<size_t>(len);
    if (!out || cap < total || (len && !text)) return 0;
    if (len && memchr(text, 0, len)) return 0;
    memset(out, 0, cap < total + 1 ? total : total + 1);
    put_le32(out, len);
    put_le32(out + ZVSD_PROXY_CHECK_OFFSET, 0xFFFFFFFFu);
    out[ZVSD_PROXY_STATUS_OFFSET] = status;
    if (len) memcpy(out + ZVSD_PROXY_TEXT_OFFSET, text, len);
    put_le32(out + ZVSD_PROXY_CHECK_OFFSET, zv_hashlittle(out, total, status));
    return total;
}

uint16_t zvsd_proxy_config_port(void) {
    const char *v = getenv("ZV_PROXY_CONFIG_PORT");
    if (!v || !*v) return ZVSD_PROXY_CONFIG_PORT;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno || *end || n < 1 || n > 65535) {
        ZV_ERR("http proxy: ZV_PROXY_CONFIG_PORT is not a port number: `%s`, using %d\n", v,
               ZVSD_PROXY_CONFIG_PORT);
        return ZVSD_PROXY_CONFIG_PORT;
    }
    return static_cast<uint16_t>(n);
}

void zvsd_proxy_listen_task(void) {
    if (g_listener && g_listener->started) {
        ZV_INFO("local listeners have been started successfully: %d\n", g_listener->sock);
        return;
    }
    if (g_attempts >= ZVSD_PROXY_LISTEN_ATTEMPTS) return;
    ++g_attempts;
    ZV_ERR("trying to rebind the listener address: %s listen_counter: %d\n", ZVSD_PROXY_LISTEN_ADDR,
           g_attempts);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(zvsd_proxy_config_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = zv_ev_create_listen(&addr, SOCK_STREAM, 0);
    if (s < 0) {
        int err = errno;
        ZV_ERR("http proxy: initialization of the listening service failed: %s listen_counter: %d\n",
               strerror(err), g_attempts);
        return;
    }
    set_cloexec(s);
    zvsd_proxy_listener_t *l = static_cast<zvsd_proxy_listener_t *>(zv_calloc(1, sizeof *l));
    l->sock = s;
    l->started = 1;
    g_listener = l;
    if (zv_ev_set_nonblock(s) != 0)
        ZV_ERR("http proxy: socket set nonblocking failed: %s\n", strerror(errno));
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = s;
    req.events = ZV_EV_READ | ZV_EV_ACCEPT;
    req.cb = listener_accept;
    req.user = l;
    l->node = zv_ev_add(&zvsd_core.ev, &req);
    if (l->node)
        ZV_INFO("listen successfully: %d\n", s);
    else
        ZV_ERR("http proxy: add event failed\n");
}

void zvsd_proxy_config_open(void) {
    if (g_task) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = listen_timer;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = ZVSD_PROXY_LISTEN_PERIOD_SEC;
    g_task = zv_ev_add(&zvsd_core.ev, &req);
    if (!g_task) ZV_ERR("http proxy: add event failed\n");
}

void zvsd_proxy_config_stop(void) {
    if (g_task && loop_alive()) zv_ev_del(&zvsd_core.ev, -1, g_task);
    g_task = nullptr;
    zvsd_proxy_listener_t *l = g_listener;
    if (!l) return;
    // The service stops its proxy and ends on the exit; the closed stream would end it too.
    if (l->current && l->current->out_off >= l->current->out_len) zvsd_proxy_send_exit();
    while (l->conns) conn_close(l->conns);
    if (l->node && loop_alive()) zv_ev_del(&zvsd_core.ev, -2, l->node);
    if (l->sock >= 0) close(l->sock);
    free(l);
    g_listener = nullptr;
}

int zvsd_proxy_send_start(const zvsd_clt_t *ctx) {
    const zvsd_cfg_httpproxy_t *p = ctx ? ctx->httpproxy : nullptr;
    if (!p) {
        ZV_ERR("http proxy: the current profile pointer is empty, no data can be sent\n");
        return -1;
    }
    if (!config_sendable(p)) return -1;
    if (send_message(HP_STATUS_START, p->config, p->config_len) != 0) return -1;
    ZV_INFO("http proxy: send process config %zu %s\n", static_cast<size_t>(p->config_len), p->config);
    char addr[16];
    tunnel_address(ctx, addr);
    host_callback(addr, 0);
    return 0;
}

int zvsd_proxy_send_stop(const zvsd_clt_t *ctx) {
    if (!ctx) {
        ZV_ERR("http proxy: the current profile pointer is empty, no data can be sent\n");
        return -1;
    }
    char addr[16];
    tunnel_address(ctx, addr);
    int rc = send_message(HP_STATUS_STOP, nullptr, 0);
    host_callback(addr, 1);
    return rc;
}

int zvsd_proxy_send_restart(const zvsd_cfg_httpproxy_t *proxy) {
    if (!proxy) {
        ZV_ERR("http proxy: the current profile pointer is empty, no data can be sent\n");
        return -1;
    }
    if (!config_sendable(proxy)) return -1;
    return send_message(HP_STATUS_RESTART, proxy->config, proxy->config_len);
}

int zvsd_proxy_send_exit(void) {
    return send_message(HP_STATUS_EXIT, nullptr, 0);
}

void zvsd_proxy_config_push(const zvsd_cfg_httpproxy_t *proxy) {
    zvsd_proxy_send_restart(proxy);
}

void zvsd_proxy_service_enable(int enable) {
    if (enable)
        zvsd_proxy_send_start(zvsd_core.clt);
    else
        zvsd_proxy_send_stop(zvsd_core.clt);
}

bool zvsd_proxy_channel_disabled(void) {
    return g_channel_disabled;
}

void zvsd_proxy_channel_set_disabled(bool disabled) {
    g_channel_disabled = disabled;
}

const zvsd_proxy_listener_t *zvsd_proxy_listener(void) {
    return g_listener;
}

int zvsd_proxy_listen_attempts(void) {
    return g_attempts;
}

void zvsd_proxy_listen_attempts_reset(void) {
    g_attempts = 0;
}
