/* Configuration channel client: connect with retries, read framed messages, drive the
 * proxy server. Several messages may arrive in one read and one message may span many
 * reads; the receive buffer keeps whatever has not been handled yet. */
#include "zv_tcp_client.h"

#include <string.h>
#include <unistd.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_lookup3.h"
#include "zv_settings.h"

/* Frame integers are little-endian whatever the host order. */
static uint32_t zv_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static void zv_put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* The check is lookup3 over the whole frame with its check field set to 0xFFFFFFFF, seeded with
   the status, then written over that field; zv_channel_frame_decode repeats the same steps.
   Returns 0 when out is too small. */
size_t zv_channel_frame_encode(uint8_t status, const char *text, uint32_t len, uint8_t *out, size_t cap) {
    size_t total = ZV_CHANNEL_HEAD + (size_t)len;
    if (cap < total) return 0;
    /* Zeroing first gives any head bytes not set below a known value, so both sides hash the same
       bytes. */
    memset(out, 0, total);
    zv_put_le32(out, len);
    zv_put_le32(out + ZV_CHANNEL_CHECK_OFFSET, 0xFFFFFFFFu);
    out[ZV_CHANNEL_STATUS_OFFSET] = status;
    if (len) memcpy(out + ZV_CHANNEL_TEXT_OFFSET, text, len);
    zv_put_le32(out + ZV_CHANNEL_CHECK_OFFSET, hashlittle(out, total, status));
    return total;
}

zv_frame_result_t zv_channel_frame_decode(const uint8_t *data, size_t len, zv_channel_msg_t *out) {
    /* The 4-byte length alone decides the frame size; a length above ZV_CHANNEL_TEXT_MAX is
       refused at once instead of waiting for a frame that would be refused anyway. */
    if (len < 4) return ZV_FRAME_NEED_MORE;
    uint32_t L = zv_le32(data);
    if (L > ZV_CHANNEL_TEXT_MAX) return ZV_FRAME_TOO_LARGE;
    size_t total = ZV_CHANNEL_HEAD + (size_t)L;
    if (len < total) return ZV_FRAME_NEED_MORE;
    const uint8_t *text = data + ZV_CHANNEL_TEXT_OFFSET;
    /* The text must hold no NUL byte; text_len bounds it, and out->text points into data rather
       than into a copy. */
    if (L && memchr(text, 0, L) != NULL) return ZV_FRAME_BAD_LENGTH;
    /* The check covers the message with its check field set to 0xFFFFFFFF; hash a copy. */
    uint8_t small[512];
    /* Frames up to 512 bytes are hashed in a stack copy, larger ones in a heap copy, so the
       caller's bytes are not altered. */
    uint8_t *copy = total <= sizeof(small) ? small : zv_calloc(total);
    memcpy(copy, data, total);
    uint32_t received = zv_le32(copy + ZV_CHANNEL_CHECK_OFFSET);
    zv_put_le32(copy + ZV_CHANNEL_CHECK_OFFSET, 0xFFFFFFFFu);
    uint8_t status = copy[ZV_CHANNEL_STATUS_OFFSET];
    uint32_t check = hashlittle(copy, total, status);
    if (copy != small) zv_free(copy);
    if (check != received) return ZV_FRAME_BAD_CHECK;
    out->status = status;
    out->text = (const char *)text;
    out->text_len = L;
    /* frame_len tells the caller how many bytes this message takes from the receive buffer. */
    out->frame_len = total;
    return ZV_FRAME_OK;
}

zv_tcp_client_t *zv_tcp_client_create(zv_event_loop_t *ev, const char *ip, uint16_t port) {
    zv_tcp_client_t *c = zv_calloc(sizeof(*c));
    c->ev = ev;
    c->recv = zv_event_buffer_create(ZV_CHANNEL_READ_CHUNK);
    /* A refused or reset connection is retried up to this many times before the client closes. */
    c->max_retries = 20;
    if (uv_ip4_addr(ip, port, &c->server_addr) != 0) {
        zv_log(ZV_LOG_ERROR, "failed to convert ip address\n");
        zv_event_buffer_free(c->recv);
        zv_free(c);
        return NULL;
    }
    return c;
}

/* Runs after a reconnect close and after the final close; only the final one frees the buffer and
   the record and closes the queue. */
static void zv_tcp_client_closed(uv_handle_t *h) {
    zv_tcp_client_t *c = h->data;
    c->tcp_open = 0;
    if (!c->closing) return; /* a reconnect closed the handle; it is set up again */
    zv_event_buffer_free(c->recv);
    zv_event_queue_close(c->ev->queue);
    zv_free(c);
}

void zv_tcp_client_close(zv_tcp_client_t *c) {
    if (!c || c->closing) return;
    /* Set first so the read, connect and reconnect callbacks stop acting on this client. */
    c->closing = 1;
    if (c->server) {
        zv_tcp_server_release(c->server);
        c->server = NULL;
    }
    /* With an open handle, freeing waits for the close callback; without one, everything is freed
       here. */
    if (c->tcp_open) {
        if (!uv_is_closing((uv_handle_t *)&c->tcp)) uv_close((uv_handle_t *)&c->tcp, zv_tcp_client_closed);
        /* else: the pending close callback frees the record */
    } else {
        zv_event_buffer_free(c->recv);
        zv_event_queue_close(c->ev->queue);
        zv_free(c);
    }
}

static void zv_tcp_client_alloc(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    (void)h;
    (void)suggested;
    /* One static chunk serves every read, since zv_tcp_client_read copies each chunk into c->recv
       before returning. */
    static char chunk[ZV_CHANNEL_READ_CHUNK];
    buf->base = chunk;
    buf->len = sizeof(chunk);
}

static bool zv_tcp_client_start_server(zv_tcp_client_t *c, const zv_channel_msg_t *msg) {
    zv_tcp_config_t *holder = zv_tcp_config_create(c->ev);
    /* A configuration without a listen address or a valid port is refused like one that fails to
       parse. */
    if (!zv_tcp_server_cfg_parser(holder, false, msg->text, msg->text_len) || !holder->listen_addr ||
        !holder->listen_port_valid) {
        zv_tcp_config_free(holder);
        return false;
    }
    struct sockaddr_in addr;
    if (uv_ip4_addr(holder->listen_addr, holder->listen_port, &addr) != 0) {
        zv_log(ZV_LOG_ERROR, "cannot parse listen address: `%s`\n", holder->listen_addr);
        zv_tcp_config_free(holder);
        return false;
    }
    zv_tcp_server_t *server = zv_tcp_server_create(c->ev, holder, c);
    if (!zv_tcp_server_listen(server, AF_INET, &addr)) {
        zv_tcp_server_release(server);
        return false;
    }
    /* c->server is set only after listen succeeds, so a failed start leaves no server behind. */
    c->server = server;
    return true;
}

static void zv_tcp_client_stop_server(zv_tcp_client_t *c) {
    /* Only a listening server is stopped; a server in another state keeps its pointer. */
    if (c->server && c->server->state == SRV_LISTENING) {
        zv_tcp_server_stop(c->server);
        c->server = NULL; /* a stopped server frees itself after its last session */
    }
}

bool zv_tcp_client_handle(zv_tcp_client_t *c, const zv_channel_msg_t *msg) {
    zv_log(ZV_LOG_INFO, "current Status: %d\n", msg->status);
    switch (msg->status) {
        case HP_STATUS_START:
            /* A start while already listening is accepted without applying the new configuration. */
            if (c->server && c->server->state == SRV_LISTENING) return true;
            if (!zv_tcp_client_start_server(c, msg)) {
                zv_log(ZV_LOG_ERROR, "http proxy server failed to start\n");
                return false;
            }
            zv_log(ZV_LOG_INFO, "http proxy server started successfully: %.*s\n", (int)msg->text_len,
                   msg->text);
            return true;
        case HP_STATUS_STOP:
            zv_tcp_client_stop_server(c);
            zv_log(ZV_LOG_INFO, "http proxy server stop\n");
            return true;
        case HP_STATUS_RESTART:
            /* Restart stops the listening server before parsing the new configuration, so if that
               fails no server is left running. */
            zv_tcp_client_stop_server(c);
            if (!zv_tcp_client_start_server(c, msg)) {
                zv_log(ZV_LOG_ERROR, "http proxy server failed to restart\n");
                return false;
            }
            zv_log(ZV_LOG_INFO, "http proxy server restart successfully: %.*s\n", (int)msg->text_len,
                   msg->text);
            return true;
        case HP_STATUS_EXIT:
            zv_tcp_client_stop_server(c);
            zv_log(ZV_LOG_INFO, "http proxy server exit\n");
            /* Returning false makes the reader close the client, which ends the channel. */
            return false;
        default:
            zv_log(ZV_LOG_ERROR,
                   "an unknown state machine with a high probability of illegal data tampering\n");
            return false;
    }
}

static void zv_tcp_client_read(uv_stream_t *st, ssize_t nread, const uv_buf_t *buf) {
    zv_tcp_client_t *c = st->data;
    if (c->closing) return;
    /* nread 0 carries no data and is not an end of stream. */
    if (nread == 0) return;
    if (nread < 0) {
        if (nread != UV_EOF)
            zv_log(ZV_LOG_ERROR, "zv_tcp_client_read_callback: error_name: %s error: %s\n",
                   uv_err_name((int)nread), uv_strerror((int)nread));
        zv_tcp_client_close(c);
        return;
    }
    /* Bytes join the unhandled remainder, and the loop then handles every complete frame in it,
       one after another. */
    zv_event_buffer_append(c->recv, buf->base, (size_t)nread);
    for (;;) {
        zv_channel_msg_t msg;
        zv_frame_result_t r =
            zv_channel_frame_decode(c->recv->data + c->recv->head, zv_event_buffer_pending(c->recv), &msg);
        if (r == ZV_FRAME_NEED_MORE) {
            if (zv_event_buffer_pending(c->recv) > 0)
                zv_log(ZV_LOG_ERROR, "incomplete data continuous reading\n");
            return;
        }
        if (r == ZV_FRAME_TOO_LARGE) {
            zv_log(ZV_LOG_ERROR, "channel message length above %u bytes\n", ZV_CHANNEL_TEXT_MAX);
            zv_log(ZV_LOG_ERROR, "json data check failed\n");
            zv_tcp_client_close(c);
            return;
        }
        /* A bad length and a bad check both end the channel; only the log text differs. */
        if (r == ZV_FRAME_BAD_LENGTH)
            zv_log(ZV_LOG_ERROR, "the length of the configuration file does not match the actual length\n");
        if (r != ZV_FRAME_OK) {
            zv_log(ZV_LOG_ERROR, "json data check failed\n");
            zv_tcp_client_close(c);
            return;
        }
        bool keep = zv_tcp_client_handle(c, &msg);
        /* Consumed only after handling, since msg.text points into the receive buffer. */
        zv_event_buffer_consume(c->recv, msg.frame_len);
        if (!keep) {
            zv_tcp_client_close(c);
            return;
        }
    }
}

static void zv_tcp_client_reconnect(void *arg) {
    zv_tcp_client_t *c = arg;
    if (c->closing) return;
    if (c->tcp_open) {
        /* The previous handle is still closing: try again on the next queue turn. */
        zv_event_queue_post(c->ev->queue, zv_tcp_client_reconnect, c);
        return;
    }
    zv_log(ZV_LOG_WARN, "the %zu th time when trying to reconnect the zv_sdwan_ui process.\n",
           c->retry_count);
    /* Blocks the calling thread for reconnect_ms: the default 3000 gives 3000000 microseconds. */
    usleep(g_zv_settings.reconnect_ms * 1000u);
    /* A failed connect attempt here closes the client rather than retrying again. */
    if (zv_tcp_client_connect(c) != 0) zv_tcp_client_close(c);
}

static void zv_tcp_client_connected(uv_connect_t *req, int status) {
    zv_tcp_client_t *c = req->data;
    if (c->closing) return;
    if (status == UV_ECONNREFUSED || status == UV_ECONNRESET) {
        /* retry_count counts retries already made: with max_retries 20, the 21st refusal closes
           the client. */
        if ((int)c->retry_count >= c->max_retries) {
            zv_tcp_client_close(c);
            return;
        }
        ++c->retry_count;
        /* The failed handle is closed first; zv_tcp_client_reconnect waits for tcp_open to clear
           before initialising it again. */
        uv_close((uv_handle_t *)&c->tcp, zv_tcp_client_closed);
        if (zv_event_queue_post(c->ev->queue, zv_tcp_client_reconnect, c) != 0) zv_tcp_client_close(c);
        return;
    }
    /* Errors other than refused or reset are not retried. */
    if (status != 0) {
        zv_log(ZV_LOG_ERROR, "zv_tcp_client_connect_callback: error_name: %s error: %s\n",
               uv_err_name(status), uv_strerror(status));
        zv_tcp_client_close(c);
        return;
    }
    int rc = uv_read_start((uv_stream_t *)&c->tcp, zv_tcp_client_alloc, zv_tcp_client_read);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "zv_tcp_client_connect_callback: error_name: %s error: %s\n", uv_err_name(rc),
               uv_strerror(rc));
        zv_tcp_client_close(c);
        return;
    }
    /* Set only once reading has started. */
    c->connected = 1;
    zv_log(ZV_LOG_INFO, "set client read status complete\n");
}

int zv_tcp_client_connect(zv_tcp_client_t *c) {
    /* c->tcp is initialised afresh on each attempt, which is why the previous handle must have
       finished closing. */
    int rc = uv_tcp_init(&c->ev->loop, &c->tcp);
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_tcp_init: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
        return -1;
    }
    c->tcp.data = c;
    /* Set as soon as the handle is initialised so zv_tcp_client_close knows to go through
       uv_close. */
    c->tcp_open = 1;
    c->connect_req.data = c;
    rc = uv_tcp_connect(&c->connect_req, &c->tcp, (const struct sockaddr *)&c->server_addr,
                        zv_tcp_client_connected);
    /* tcp_open stays set, so a following zv_tcp_client_close closes the handle through uv_close. */
    if (rc != 0) {
        zv_log(ZV_LOG_ERROR, "uv_tcp_connect: error_name: %s error: %s\n", uv_err_name(rc), uv_strerror(rc));
        return -1;
    }
    return 0;
}
