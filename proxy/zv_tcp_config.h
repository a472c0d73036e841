/* Proxy configuration: the JSON document, its records and the watched domain files. */
#ifndef ZV_TCP_CONFIG_H
#define ZV_TCP_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "zv_event_loop.h"
#include "zv_proxy_domain.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZV_CFG_TYPE_DEVICES = 0, ZV_CFG_TYPE_FILES = 1 };

#define ZV_STREAM_DOMAIN_FILE ".stream_domain"
#define ZV_GLOBAL_ACCEL_FILE ".global_accel"

/* Session buffer sizes are kept within these bounds whatever the document says. */
#define ZV_BUFFER_MIN 1024
#define ZV_BUFFER_MAX (64 * 1024 * 1024)
/* Largest configuration document read from a file or the channel. */
#define ZV_CONFIG_FILE_MAX (16 * 1024 * 1024)

typedef struct zv_proxy_config_s {
    int32_t up_read_timeout;
    int32_t down_read_timeout;
    int32_t up_buffer_default;
    int32_t down_buffer_default;
    int32_t up_buffer;
    int32_t down_buffer;
    int32_t mark;
    int32_t type;
    struct timespec stream_domain_mtime;
    struct timespec global_accel_mtime;
    zv_proxy_domain_t *domains;
} zv_proxy_config_t;

typedef struct zv_tcp_config_s {
    zv_event_loop_t *ev;
    char *listen_addr;
    uint16_t listen_port;
    int listen_port_valid;
    zv_event_timer_t *reload_timer;
    zv_proxy_config_t *config;
} zv_tcp_config_t;

zv_tcp_config_t *zv_tcp_config_create(zv_event_loop_t *ev);
void zv_tcp_config_free(zv_tcp_config_t *holder);

/* Parses a document from memory (from_file false: text and length) or from the file at
 * path (from_file true). True when a JSON root was parsed. A holder that already has a
 * configuration keeps it when the new document has no root. */
bool zv_tcp_server_cfg_parser(zv_tcp_config_t *holder, bool from_file, const char *text_or_path, size_t len);

/* True when the file's modification time differs from the recorded one. */
bool zv_tcp_server_cfg_fs_check_time(zv_tcp_config_t *holder, const char *path,
                                     const struct timespec *recorded);
/* The reload step of the domain-file timer (exposed for tests). */
void zv_tcp_config_reload(zv_tcp_config_t *holder);

/* Buffer size as used by a session: clamped to [ZV_BUFFER_MIN, ZV_BUFFER_MAX]. */
size_t zv_config_buffer_size(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
