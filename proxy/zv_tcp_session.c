/* One proxy session.
 *
 * Flow: accept -> read the request head (it may span several reads) -> choose the
 * destination (a device from the domain table, or the host itself after resolution) ->
 * connect -> relay both ways.
 *
 * Each direction has one buffer: reads land at its tail and a single write at a time
 * hands the unsent bytes to the other socket, straight from the buffer. When a buffer is
 * full its reading side is paused (uv_read_stop) until the write drains it, so a session
 * never holds more than its two buffers. A side paused for longer than its read time-out
 * without write progress ends the session. Before that, the request head itself must be
 * complete within up_read_timeout of the accept (the server's head time-out). An end of
 * stream from one side is passed on (shutdown) only after everything read from that side
 * was written. */
#include <arpa/inet.h>
#include <string.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_tcp_server.h"

/* Runs one proxied connection from accept to close as a state machine driven by libuv callbacks.
   zv_session_read feeds the request parser in PCS_READ_HEADER, zv_session_route picks a device
   endpoint, a literal IPv4 address, the resolver or the DNS client, and zv_session_connected
   enters PCS_FORWARDING and starts relaying. The up buffer carries client bytes toward the
   upstream and the down buffer carries upstream bytes toward the client: zv_session_alloc hands
   out a buffer's free tail, zv_session_flush writes its unsent part, and zv_session_written
   consumes it, resumes the paused reader and tries to pass on an end of stream. Every path that
   ends the session goes through zv_tcp_session_close, and the last handle close callback frees the
   session, so no callback may touch it after that. */
static const char *zv_side_name(int direction) {
    return direction ? "up_stream" : "down_stream";
}

/* Declared ahead because create, resume and connected register these callbacks before their
   definitions appear. */
static void zv_session_alloc(uv_handle_t *h, size_t suggested, uv_buf_t *buf);
static void zv_session_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
static void zv_session_connected(uv_connect_t *req, int status);
static void zv_session_try_shutdown(zv_tcp_session_t *s);

/* Asks the kernel for ZV_SOCKET_BUFFER bytes of send and receive buffer on the socket; a failure
   only logs a warning and the session carries on with the system defaults. */
static void zv_session_set_buffers(uv_tcp_t *h) {
    int size = ZV_SOCKET_BUFFER;
    int rsize = ZV_SOCKET_BUFFER;
    if (uv_send_buffer_size((uv_handle_t *)h, &size) != 0 ||
        uv_recv_buffer_size((uv_handle_t *)h, &rsize) != 0)
        zv_log(ZV_LOG_WARN, "an exception occurred in setting the system buffer size\n");
}

/* Close callback shared by the client, upstream and timer handles. Each call clears the matching
   open flag and lowers open_handles; only the call that brings the count to zero releases the
   buffers, the parsed request, any resolver or DNS client, the host copy and the server's list
   entry, and then frees the session. Example: with the timer, client and upstream all open, the
   third callback does the freeing. */
static void zv_session_handle_closed(uv_handle_t *h) {
    zv_tcp_session_t *s = h->data;
    if (h == (uv_handle_t *)&s->client) s->client_open = 0;
    if (h == (uv_handle_t *)&s->upstream) s->upstream_open = 0;
    if (--s->open_handles > 0) return;
    zv_event_buffer_free(s->up);
    zv_event_buffer_free(s->down);
    zv_http_request_clear(&s->request);
    zv_event_resolved_free(s->resolver);
    zv_dns_client_free(s->dns);
    zv_free(s->host);
    zv_tcp_server_remove_session(s->server, s);
    zv_free(s);
}

/* Single way to end a session; the closing flag makes repeated calls return at once and makes
   later callbacks bail out. It leaves the server's head wait, cancels pending name resolution,
   then starts closing each handle that is open and not already closing. The memory stays valid
   until zv_session_handle_closed has seen every one of those handles. */
void zv_tcp_session_close(zv_tcp_session_t *s) {
    if (s->closing) return;
    s->closing = 1;
    /* Called here as well as in zv_session_route, so a session closed before its head was routed
       also leaves the head wait. */
    zv_tcp_server_head_done(s->server, s);
    /* Resolver objects are cancelled now: their answer must not reach a closing session. */
    zv_event_resolved_free(s->resolver);
    s->resolver = NULL;
    zv_dns_client_free(s->dns);
    s->dns = NULL;
    if (s->client_open && !uv_is_closing((uv_handle_t *)&s->client)) {
        s->direction = 1;
        uv_close((uv_handle_t *)&s->client, zv_session_handle_closed);
    }
    if (s->upstream_open && !uv_is_closing((uv_handle_t *)&s->upstream)) {
        s->direction = 0;
        uv_close((uv_handle_t *)&s->upstream, zv_session_handle_closed);
    }
    if (s->timer_open && !uv_is_closing((uv_handle_t *)&s->stall_timer))
        uv_close((uv_handle_t *)&s->stall_timer, zv_session_handle_closed);
}

/* Builds the session for a connection waiting on the server's listener: zeroed memory, small
   default buffers, a place in the server's list, and every handle and request pointing back at the
   session through data so callbacks can find it. It returns NULL only when no handle was opened
   and the session was freed on the spot; on any other failure it returns a session that is already
   closing and frees itself through the close callbacks. */
zv_tcp_session_t *zv_tcp_session_create(zv_tcp_server_t *server) {
    zv_proxy_config_t *cfg = server->holder->config;
    zv_tcp_session_t *s = zv_calloc(sizeof(*s));
    s->ev = server->ev;
    s->server = server;
    s->config = cfg;
    s->state = PCS_INIT;
    s->up = zv_event_buffer_create(zv_config_buffer_size(cfg->up_buffer_default));
    s->down = zv_event_buffer_create(zv_config_buffer_size(cfg->down_buffer_default));
    zv_http_request_init(&s->request);
    /* The stall clock starts at creation, so a side that pauses before any write measures its idle
       time from here. */
    s->last_write_ms = zv_now_ms();
    s->client.data = s;
    s->upstream.data = s;
    s->stall_timer.data = s;
    s->connect_req.data = s;
    s->up_write.data = s;
    s->down_write.data = s;
    s->up_shutdown.data = s;
    s->down_shutdown.data = s;
    /* The session joins the server's list before any handle opens, so the early failure path below
       has to remove it again. */
    zv_list_push_front(&server->sessions, &s->link);
    ++server->session_count;

    /* A timer failure is not acted on here; it is turned into a failure only after the accept has
       been tried, so the pending connection is still taken off the listener. */
    int rc = uv_timer_init(&s->ev->loop, &s->stall_timer);
    if (rc == 0) {
        s->timer_open = 1;
        ++s->open_handles;
    }
    rc = uv_tcp_init(&s->ev->loop, &s->client);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_tcp_init: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
    } else {
        s->client_open = 1;
        ++s->open_handles;
        rc = uv_accept((uv_stream_t *)&server->listener, (uv_stream_t *)&s->client);
        if (rc != 0)
            zv_log(ZV_LOG_ERROR, "uv_accept: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
    }
    /* A session cannot run without its stall timer, so a missing timer fails the session with -1
       even when the accept succeeded. */
    if (rc == 0 && !s->timer_open) rc = -1;
    if (rc == 0) {
        s->state = PCS_READ_HEADER;
        rc = uv_read_start((uv_stream_t *)&s->client, zv_session_alloc, zv_session_read);
    }
    /* With no handle open, no close callback will ever arrive, so buffers, request and list entry
       are freed directly; otherwise the normal callback-driven teardown runs. */
    if (rc != 0) {
        if (s->open_handles == 0) {
            zv_event_buffer_free(s->up);
            zv_event_buffer_free(s->down);
            zv_http_request_clear(&s->request);
            zv_tcp_server_remove_session(server, s);
            zv_free(s);
            return NULL;
        }
        zv_tcp_session_close(s);
        return s;
    }
    zv_session_set_buffers(&s->client);
    /* From the accept on, the head time-out runs (a client that sends nothing at all
     * must not hold the session either). */
    zv_tcp_server_head_wait(server, s);
    return s;
}

/* ---- back-pressure ---- */

static int32_t zv_session_timeout(const zv_tcp_session_t *s, int client_side) {
    /* The client side, which reads into the up buffer, uses up_read_timeout; the upstream side
       uses down_read_timeout. */
    return client_side ? s->config->up_read_timeout : s->config->down_read_timeout;
}

/* One-shot timer callback. If a side is still paused it compares the time since the last write
   progress with that side's time-out, taking the client side when both are paused; past it the
   session ends, otherwise the timer is rearmed for the remaining time plus 1 ms. Example: a 30000
   ms time-out and 12000 ms idle rearm it for 18001 ms. */
static void zv_session_stall_check(uv_timer_t *t) {
    zv_tcp_session_t *s = t->data;
    if (s->closing || (!s->client_paused && !s->upstream_paused)) return;
    int client_side = s->client_paused;
    int32_t timeout = zv_session_timeout(s, client_side);
    double idle = zv_now_ms() - s->last_write_ms;
    if (idle > (double)timeout) {
        zv_log(ZV_LOG_WARN,
               "disconnection for long periods of time without data exchange: domain %s addr: %s:%d object: "
               "%s\n",
               s->host ? s->host : "", s->addr_text, s->port, zv_side_name(client_side ? 0 : 1));
        zv_tcp_session_close(s);
        return;
    }
    uv_timer_start(&s->stall_timer, zv_session_stall_check, (uint64_t)((double)timeout - idle) + 1, 0);
}

/* A full buffer of a relaying session takes its relay capacity, at once when no write
 * references its memory, else once the write in flight has completed. Sessions that never
 * fill their buffers keep the small initial ones. Returns true when there is room now. */
static bool zv_session_grow(zv_tcp_session_t *s, int client_side) {
    /* When a write still references the buffer, the resize waits: up_grow or down_grow is set and
       zv_session_written retries once the write has been consumed. */
    zv_event_buffer_t *b = client_side ? s->up : s->down;
    size_t relay = client_side ? s->up_relay : s->down_relay;
    /* Nothing grows before zv_session_connected marks the buffers resizable, nor once a buffer
       already has its relay capacity. */
    if (!b->resizable || b->capacity >= relay) return false;
    if (zv_event_buffer_in_flight(b) == 0 && zv_event_buffer_resize(b, relay) == 0) {
        if (client_side)
            s->up_grow = 0;
        else
            s->down_grow = 0;
        /* Even after growing, room is reported only if the resize left free space at the tail. */
        return zv_event_buffer_space(b) > 0;
    }
    if (client_side)
        s->up_grow = 1;
    else
        s->down_grow = 1;
    return false;
}

/* Stops reading a side whose buffer is full. */
static void zv_session_pause(zv_tcp_session_t *s, int client_side) {
    /* A buffer that could grow right now keeps its reader running instead of pausing. */
    if (zv_session_grow(s, client_side)) return;
    uv_stream_t *st = client_side ? (uv_stream_t *)&s->client : (uv_stream_t *)&s->upstream;
    /* An already paused side has its read stopped and the timer armed, so nothing is repeated. */
    if (client_side ? s->client_paused : s->upstream_paused) return;
    uv_read_stop(st);
    if (client_side)
        s->client_paused = 1;
    else
        s->upstream_paused = 1;
    /* The timer starts only if it is not already running, so when the second side pauses the first
       deadline stands and the stall check then chooses which time-out applies. */
    int32_t timeout = zv_session_timeout(s, client_side);
    /* A time-out of 0 or less means the side may wait for the other without limit. */
    if (timeout > 0 && !uv_is_active((uv_handle_t *)&s->stall_timer))
        uv_timer_start(&s->stall_timer, zv_session_stall_check, (uint64_t)timeout + 1, 0);
}

/* Restarts reading a paused side once its buffer has room again. A side that already saw end of
   stream stays stopped, a failing uv_read_start ends the session, and the stall timer stops only
   when neither side is paused any more. */
static void zv_session_resume(zv_tcp_session_t *s, int client_side) {
    zv_event_buffer_t *b = client_side ? s->up : s->down;
    int paused = client_side ? s->client_paused : s->upstream_paused;
    if (!paused || s->closing || zv_event_buffer_space(b) == 0) return;
    if (client_side ? s->client_eof : s->upstream_eof) return;
    uv_stream_t *st = client_side ? (uv_stream_t *)&s->client : (uv_stream_t *)&s->upstream;
    if (uv_read_start(st, zv_session_alloc, zv_session_read) != 0) {
        zv_tcp_session_close(s);
        return;
    }
    if (client_side)
        s->client_paused = 0;
    else
        s->upstream_paused = 0;
    if (!s->client_paused && !s->upstream_paused) uv_timer_stop(&s->stall_timer);
}

/* ---- writes ---- */

static void zv_session_written(uv_write_t *req, int status);

/* Hands the unsent bytes of one direction to its socket; -1 when uv_write refused. */
static int zv_session_flush(zv_tcp_session_t *s, int to_upstream) {
    /* to_upstream selects the up buffer and the upstream socket; otherwise the down buffer goes to
       the client. */
    zv_event_buffer_t *b = to_upstream ? s->up : s->down;
    /* At most one write per direction is in flight; bytes that arrive meanwhile wait in the buffer
       until zv_session_written flushes again. */
    if ((to_upstream ? s->up_writing : s->down_writing) || zv_event_buffer_unsent(b) == 0) return 0;
    /* Before the upstream handle exists, client bytes simply stay in the up buffer and are sent by
       zv_session_connected. */
    if (to_upstream && !s->upstream_open) return 0;
    size_t n = zv_event_buffer_unsent(b);
    /* The write points straight into the buffer memory, which is why zv_session_grow defers a
       resize while bytes are in flight. */
    uv_buf_t ub = uv_buf_init((char *)b->data + b->sent, (unsigned)n);
    uv_write_t *wr = to_upstream ? &s->up_write : &s->down_write;
    uv_stream_t *st = to_upstream ? (uv_stream_t *)&s->upstream : (uv_stream_t *)&s->client;
    int rc = uv_write(wr, st, &ub, 1, zv_session_written);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "write data exception: %s %s\n", uv_strerror(rc), uv_err_name(rc));
        return -1;
    }
    /* sent jumps to tail at once so the next flush takes only newer bytes; the count is kept so
       the callback consumes exactly what this write carried. */
    b->sent = b->tail;
    if (to_upstream) {
        s->up_writing = 1;
        s->up_write_count = n;
    } else {
        s->down_writing = 1;
        s->down_write_count = n;
    }
    s->last_write_ms = zv_now_ms();
    return 0;
}

/* Write completion. The written bytes are consumed and the writing flag cleared even when closing,
   keeping the buffer bookkeeping consistent. On success it runs a deferred grow, sends what
   arrived meanwhile, resumes the reader that fills this buffer and tries to pass on an end of
   stream. */
static void zv_session_written(uv_write_t *req, int status) {
    zv_tcp_session_t *s = req->data;
    int to_upstream = req == &s->up_write;
    zv_event_buffer_t *b = to_upstream ? s->up : s->down;
    zv_event_buffer_consume(b, to_upstream ? s->up_write_count : s->down_write_count);
    if (to_upstream)
        s->up_writing = 0;
    else
        s->down_writing = 0;
    if (s->closing) return;
    if (status != 0) {
        /* Cancelled writes and resets by the peer end the session without an error log. */
        if (status != UV_ECANCELED && status != UV_ECONNRESET)
            zv_log(ZV_LOG_ERROR, "write callback error name: %s error: %s\n", uv_err_name(status),
                   uv_strerror(status));
        zv_tcp_session_close(s);
        return;
    }
    s->last_write_ms = zv_now_ms();
    if (to_upstream ? s->up_grow : s->down_grow) zv_session_grow(s, to_upstream);
    if (zv_session_flush(s, to_upstream) != 0) {
        zv_tcp_session_close(s);
        return;
    }
    /* The reader that fills the up buffer is the client and the one that fills the down buffer is
       the upstream, so to_upstream also serves as client_side here. */
    zv_session_resume(s, to_upstream);
    zv_session_try_shutdown(s);
}

/* ---- end of stream ---- */

static void zv_session_shut(uv_shutdown_t *req, int status) {
    /* Shutdown completion; its status is ignored. The session is closed only once both directions
       have been shut, so a half-closed connection keeps relaying the other way. */
    zv_tcp_session_t *s = req->data;
    (void)status;
    if (s->closing) return;
    if (s->up_shut && s->down_shut) zv_tcp_session_close(s);
}

/* Passes an end of stream on once everything read before it was written. */
static void zv_session_try_shutdown(zv_tcp_session_t *s) {
    /* Only while forwarding: an end of stream seen during resolving or connecting is kept in
       client_eof or upstream_eof and acted on when zv_session_connected calls this. */
    if (s->closing || s->state != PCS_FORWARDING) return;
    /* The upstream's write side is shut once the client has ended, no write is in flight and the
       up buffer holds nothing pending. */
    if (s->client_eof && !s->up_shut && !s->up_writing && zv_event_buffer_pending(s->up) == 0) {
        s->up_shut = 1;
        if (uv_shutdown(&s->up_shutdown, (uv_stream_t *)&s->upstream, zv_session_shut) != 0) {
            zv_tcp_session_close(s);
            return;
        }
    }
    if (s->upstream_eof && !s->down_shut && !s->down_writing && zv_event_buffer_pending(s->down) == 0) {
        s->down_shut = 1;
        if (uv_shutdown(&s->down_shutdown, (uv_stream_t *)&s->client, zv_session_shut) != 0) {
            zv_tcp_session_close(s);
            return;
        }
    }
}

/* ---- destination ---- */

static void zv_session_connect(zv_tcp_session_t *s, const struct sockaddr_in *addr) {
    s->state = PCS_RESOLV_SUCCESS;
    if (!s->client_open || !addr || addr->sin_addr.s_addr == 0 ||
        uv_ip4_name(addr, s->addr_text, sizeof(s->addr_text)) != 0) {
        zv_tcp_session_close(s);
        return;
    }
    int rc = 0;
    if (!s->upstream_open) {
        rc = uv_tcp_init_ex(&s->ev->loop, &s->upstream, AF_INET);
        if (rc != 0) {
            zv_log(ZV_LOG_ERROR,
                   "initialization of tcp connection handle failed: %s %s:%d error name: %s error msg: %s\n",
                   s->host ? s->host : "", s->addr_text, ntohs(addr->sin_port), uv_err_name(rc),
                   uv_strerror(rc));
            zv_tcp_session_close(s);
            return;
        }
        s->upstream_open = 1;
        ++s->open_handles;
    }
    rc = uv_tcp_connect(&s->connect_req, &s->upstream, (const struct sockaddr *)addr, zv_session_connected);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR,
               "failed to establish connection with remote server: %s %s:%d error name: %s error msg: %s\n",
               s->host ? s->host : "", s->addr_text, ntohs(addr->sin_port), uv_err_name(rc), uv_strerror(rc));
        zv_tcp_session_close(s);
        return;
    }
    s->connecting = 1;
}

/* Completion callback shared by the resolver and the DNS client; a NULL address makes
   zv_session_connect end the session. */
static void zv_session_resolved(void *caller, const struct sockaddr_in *addr, const char *host) {
    (void)host;
    zv_tcp_session_t *s = caller;
    /* The resolver object is done with this session (it frees itself). */
    s->resolver = NULL;
    s->dns = NULL;
    if (s->closing) return;
    zv_session_connect(s, addr);
}

/* Gives the domain table entry for the session's host, or NULL when there is no host or no table. */
static zv_domain_entry_t *zv_session_lookup(zv_tcp_session_t *s) {
    if (!s->host || !s->config->domains) return NULL;
    return zv_proxy_domain_lookup_host(s->config->domains, s->host, s->host_len);
}

/* Chooses the destination once the head is complete; host and port come from the request unless
   already set. In device mode a domain entry routed via a device connects to its endpoint, a
   dotted IPv4 host connects directly and any other name goes to the asynchronous resolver; in file
   mode the name goes to the DNS client with the entry's mark, or 0 without an entry. Any other
   type, or a missing host or zero port, ends the session. */
static void zv_session_route(zv_tcp_session_t *s) {
    /* The head is complete, so the head time-out no longer applies to this session. */
    zv_tcp_server_head_done(s->server, s);
    s->state = PCS_RESOLVING;
    if (!s->host && s->request.host) {
        s->host = zv_strndup(s->request.host, s->request.host_len);
        s->host_len = s->request.host_len;
    }
    if (!s->port) s->port = s->request.port;
    zv_domain_entry_t *e = zv_session_lookup(s);
    if (s->config->type == ZV_CFG_TYPE_DEVICES) {
        if (e && e->route_type == ZV_ROUTE_VIA_DEVICE) {
            struct sockaddr_in dev = e->endpoint.device;
            zv_session_connect(s, &dev);
            return;
        }
        if (!s->host || s->port == 0) {
            zv_tcp_session_close(s);
            return;
        }
        struct sockaddr_in literal;
        memset(&literal, 0, sizeof(literal));
        if (inet_pton(AF_INET, s->host, &literal.sin_addr) == 1) {
            literal.sin_family = AF_INET;
            literal.sin_port = htons(s->port);
            zv_session_connect(s, &literal);
            return;
        }
        s->resolver = zv_event_resolved_create(s->ev, s, zv_session_resolved);
        if (zv_event_resolved_start(s->resolver, s->host, s->port) != 0) zv_tcp_session_close(s);
        return;
    }
    if (s->config->type == ZV_CFG_TYPE_FILES) {
        if (!s->host || s->port == 0) {
            zv_tcp_session_close(s);
            return;
        }
        int32_t mark = e ? e->endpoint.file.mark : 0;
        zv_dns_client_t *dns = zv_dns_client_create(s->ev, zv_session_resolved);
        s->dns = dns;
        /* On a failed request the DNS client is freed here only while s->dns still points to it;
           if zv_session_resolved already ran and cleared it, it is not freed here. */
        if (!zv_dns_client_request(dns, s->host, s->port, s, mark)) {
            if (s->dns == dns) {
                s->dns = NULL;
                zv_dns_client_free(dns);
            }
            zv_tcp_session_close(s);
        }
        return;
    }
    zv_tcp_session_close(s);
}

/* Connect completion: starts reading the upstream, sets no-delay and socket buffers, enters
   PCS_FORWARDING and lets both buffers grow to their relay sizes. A CONNECT request not routed via
   a device is answered by the proxy itself; otherwise the buffered head is forwarded as read. It
   then sends what the client buffered, resumes the client and passes on an end of stream seen
   earlier. */
static void zv_session_connected(uv_connect_t *req, int status) {
    zv_tcp_session_t *s = req->data;
    /* Cleared before the closing check, so the flag never outlives the request. */
    s->connecting = 0;
    if (s->closing) return;
    if (status != 0) {
        zv_log(ZV_LOG_ERROR, "connection to remote %s server failed domain: %s error name: %s error: %s\n",
               s->addr_text, s->host ? s->host : "", uv_err_name(status), uv_strerror(status));
        zv_tcp_session_close(s);
        return;
    }
    if (!s->client_open) {
        zv_tcp_session_close(s);
        return;
    }
    s->state = PCS_CONNECTED;
    if (uv_read_start((uv_stream_t *)&s->upstream, zv_session_alloc, zv_session_read) != 0) {
        zv_tcp_session_close(s);
        return;
    }
    if (uv_tcp_nodelay(&s->upstream, 1) != 0)
        zv_log(ZV_LOG_WARN, "an error occurred while disable nodelay\n");
    zv_session_set_buffers(&s->upstream);
    s->state = PCS_FORWARDING;

    /* From here on a buffer that fills up grows to its relay capacity. */
    s->up_relay = zv_config_buffer_size(s->config->up_buffer);
    s->down_relay = zv_config_buffer_size(s->config->down_buffer);
    s->up->resizable = s->down->resizable = 1;

    int rc = 0;
    if (s->request.method == HTTP_CONNECT) {
        zv_domain_entry_t *e = zv_session_lookup(s);
        if (!(e && e->route_type == ZV_ROUTE_VIA_DEVICE)) {
            /* Answer the CONNECT here; only the request head is dropped, bytes the client
             * sent after it already belong to the tunnel. */
            zv_event_buffer_discard(s->up, s->request.head_len);
            static const char reply[] = ZV_CONNECT_REPLY;
            /* The reply goes into the down buffer, which holds nothing yet because the upstream
               reader has only just started. */
            zv_event_buffer_append(s->down, reply, sizeof(reply) - 1);
            rc = zv_session_flush(s, 0);
        }
    }
    if (rc == 0) rc = zv_session_flush(s, 1);
    if (rc != 0) {
        zv_tcp_session_close(s);
        return;
    }
    /* The client reader may have been paused by a full up buffer while the destination was being
       resolved. */
    zv_session_resume(s, 1);
    zv_session_try_shutdown(s);
}

/* ---- reads ---- */

static void zv_session_alloc(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    (void)suggested;
    /* Allocation callback: hands libuv the free tail of the side's buffer. While the head is being
       read, a full client buffer doubles up to ZV_HTTP_HEAD_MAX; e.g. capacity 4096 becomes 8192
       if the cap allows. A zero-length buffer makes libuv report UV_ENOBUFS, which zv_session_read
       turns into a pause. */
    zv_tcp_session_t *s = h->data;
    int client_side = h == (uv_handle_t *)&s->client;
    zv_event_buffer_t *b = client_side ? s->up : s->down;
    /* A request head may be longer than the initial buffer: let it grow up to the head
     * limit while the head is being read. */
    if (client_side && s->state == PCS_READ_HEADER && zv_event_buffer_space(b) == 0 &&
        b->capacity < ZV_HTTP_HEAD_MAX) {
        size_t want = b->capacity * 2 > ZV_HTTP_HEAD_MAX ? ZV_HTTP_HEAD_MAX : b->capacity * 2;
        zv_event_buffer_resize(b, want);
    }
    size_t len = 0;
    buf->base = (char *)zv_event_buffer_reserve(b, &len);
    buf->len = len;
}

/* Read callback for both sockets. UV_ENOBUFS pauses the side, UV_EOF stops it and is passed on
   later, and other errors end the session. New bytes are committed to the side's buffer and then
   handled by state: parsed during the head, left buffered while resolving or connecting, and
   flushed at once while forwarding. */
static void zv_session_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) {
    (void)buf;
    zv_tcp_session_t *s = stream->data;
    int client_side = stream == (uv_stream_t *)&s->client;
    if (s->closing) return;
    if (nread < 0) {
        if (nread == UV_ENOBUFS) {
            zv_session_pause(s, client_side);
            return;
        }
        if (nread == UV_EOF) {
            uv_read_stop(stream);
            if (client_side)
                s->client_eof = 1;
            else
                s->upstream_eof = 1;
            /* In any other state, such as before the head was routed, an end of stream ends the
               session; after routing, bytes already read must still reach the other side. */
            if (s->state != PCS_FORWARDING && s->state != PCS_RESOLVING && s->state != PCS_RESOLV_SUCCESS) {
                zv_tcp_session_close(s);
                return;
            }
            zv_session_try_shutdown(s);
            return;
        }
        if (nread != UV_ECANCELED && nread != UV_ECONNRESET && nread != UV_EFAULT)
            zv_log(
                ZV_LOG_WARN,
                "error while reading data from: %s host: %s addr: %s port %u error name: %s error msg: %s\n",
                zv_side_name(client_side ? 0 : 1), s->host ? s->host : "", s->addr_text, (unsigned)s->port,
                uv_err_name((int)nread), uv_strerror((int)nread));
        zv_tcp_session_close(s);
        return;
    }
    if (nread == 0) return; /* EAGAIN: nothing this time */
    zv_event_buffer_t *b = client_side ? s->up : s->down;
    zv_event_buffer_commit(b, (size_t)nread);
    s->direction = client_side ? 0 : 1;

    switch (s->state) {
        case PCS_READ_HEADER: {
            if (!client_side) break;
            /* Only the newly read bytes go to the parser, which is called once per read, so a head
               split over several reads is handled piece by piece. */
            int r = zv_http_request_parse(&s->request, b->data + b->tail - nread, (size_t)nread);
            if (r == ZV_HTTP_PARSE_FAIL) {
                zv_tcp_session_close(s);
                return;
            }
            if (r == ZV_HTTP_PARSE_MORE) {
                /* A head that fills the buffer at its ZV_HTTP_HEAD_MAX cap without completing ends
                   the session. */
                if (zv_event_buffer_space(b) == 0 && b->capacity >= ZV_HTTP_HEAD_MAX) {
                    zv_tcp_session_close(s);
                    return;
                }
                return;
            }
            /* After routing the head stays in the up buffer; zv_session_connected later forwards
               it, or drops it for a CONNECT it answers itself. */
            zv_session_route(s);
            if (s->closing) return;
            break;
        }
        case PCS_RESOLVING:
            zv_log(ZV_LOG_WARN, "the dns is requesting: %s:%d\n", s->host ? s->host : "", s->port);
            break;
        case PCS_RESOLV_SUCCESS:
            zv_log(ZV_LOG_ERROR, "PCS state machine PCS_RESOLV_SUCCESS\n");
            break;
        case PCS_FORWARDING:
            if (zv_session_flush(s, client_side) != 0) {
                zv_tcp_session_close(s);
                return;
            }
            break;
        default:
            zv_log(ZV_LOG_ERROR, "invalid PCS state machine, data tampering: %d\n", s->state);
            zv_tcp_session_close(s);
            return;
    }
    /* A buffer left full pauses its reader now instead of waiting for the next read to fail with
       UV_ENOBUFS. */
    if (!s->closing && zv_event_buffer_space(b) == 0) zv_session_pause(s, client_side);
}
