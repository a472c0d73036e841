/* Configuration channel: the service's connection to the tunnel core's
 * proxy-configuration server on 127.0.0.1. Messages flow from the core to the service.
 *
 * Channel message (all integers little-endian), 12 + L bytes:
 *   offset 0  u32  L       length of the JSON text
 *   offset 4  u32  check   lookup3 hashlittle over all 12 + L bytes, computed with this
 *                          field set to 0xFFFFFFFF and the status as initial value
 *   offset 8  u8   status  HP_STATUS_*
 *   offset 9  L    JSON text (no zero byte inside), then 3 zero bytes */
#ifndef ZV_TCP_CLIENT_H
#define ZV_TCP_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_event_buffer.h"
#include "zv_event_loop.h"
#include "zv_tcp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { HP_STATUS_START = 0, HP_STATUS_STOP = 1, HP_STATUS_RESTART = 2, HP_STATUS_EXIT = 3 };

#define ZV_CHANNEL_HEAD 12
#define ZV_CHANNEL_TEXT_OFFSET 9
#define ZV_CHANNEL_CHECK_OFFSET 4
#define ZV_CHANNEL_STATUS_OFFSET 8
#define ZV_CHANNEL_READ_CHUNK 10240
/* Longest configuration text accepted; a longer length field ends the channel. */
#define ZV_CHANNEL_TEXT_MAX (16u * 1024u * 1024u)

typedef enum {
    ZV_FRAME_OK = 0,
    ZV_FRAME_NEED_MORE = 1,
    ZV_FRAME_BAD_LENGTH = -1, /* the text holds a zero byte */
    ZV_FRAME_BAD_CHECK = -2,
    ZV_FRAME_TOO_LARGE = -3,
} zv_frame_result_t;

typedef struct zv_channel_msg_s {
    uint8_t status;
    const char *text; /* points into the decoded bytes */
    uint32_t text_len;
    size_t frame_len; /* 12 + L */
} zv_channel_msg_t;

/* Decodes the first message of data[0..len). */
zv_frame_result_t zv_channel_frame_decode(const uint8_t *data, size_t len, zv_channel_msg_t *out);
/* Encodes a message into out (cap >= 12 + len); returns its length or 0. */
size_t zv_channel_frame_encode(uint8_t status, const char *text, uint32_t len, uint8_t *out, size_t cap);

typedef struct zv_tcp_client_s {
    zv_event_loop_t *ev;
    uv_tcp_t tcp;
    uv_connect_t connect_req;
    zv_event_buffer_t *recv;
    zv_tcp_server_t *server;
    struct sockaddr_in server_addr;
    size_t retry_count;
    int tcp_open;
    int connected;
    int closing;
    int max_retries;
} zv_tcp_client_t;

zv_tcp_client_t *zv_tcp_client_create(zv_event_loop_t *ev, const char *ip, uint16_t port);
/* Starts connecting; -1 when the handle cannot be set up (the channel is then closed). */
int zv_tcp_client_connect(zv_tcp_client_t *c);
/* Stops the proxy server and closes the channel; when the handle is closed the record is
 * freed and the loop's queue is closed so that the loop can end. */
void zv_tcp_client_close(zv_tcp_client_t *c);
/* Handles one decoded message (exposed for tests); returns false when the channel must
 * close. */
bool zv_tcp_client_handle(zv_tcp_client_t *c, const zv_channel_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif
