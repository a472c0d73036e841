/* Request-head parser of a proxy session: llhttp for the head, http_parser_parse_url for
 * the request target. The head may arrive over several reads; the parser keeps its state
 * between them and stops at the end of the head. */
#ifndef ZV_HTTP_PARSER_H
#define ZV_HTTP_PARSER_H

#include <llhttp.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest request head accepted. */
#define ZV_HTTP_HEAD_MAX (64 * 1024)

typedef struct zv_http_header_s {
    char *name;
    size_t name_len;
    char *value;
    size_t value_len;
    zv_list_t link;
} zv_http_header_t;

typedef struct zv_http_request_s {
    char *url;
    size_t url_len;
    char *host;
    size_t host_len;
    uint16_t port;
    int parser_type;
    int method; /* llhttp_method_t */
    int http_major;
    int http_minor;
    zv_list_t headers;
    size_t header_count;
    int headers_complete;
    int message_complete;
    size_t head_len; /* bytes of the head once complete */
    /* parser state kept between reads */
    llhttp_t parser;
    llhttp_settings_t settings;
    size_t fed;
    char *field;
    size_t field_len;
    char *value;
    size_t value_len;
} zv_http_request_t;

/* Request target split by http_parser_parse_url (kept apart from llhttp, whose header
 * declares the same enumerators). */
typedef struct zv_http_target_s {
    int has_host;
    size_t host_off;
    size_t host_len;
    int has_port;
    uint16_t port;
} zv_http_target_t;
int zv_http_url_split(const char *url, size_t len, int is_connect, zv_http_target_t *out);

enum { ZV_HTTP_PARSE_DONE = 0, ZV_HTTP_PARSE_FAIL = 1, ZV_HTTP_PARSE_MORE = 2 };

void zv_http_request_init(zv_http_request_t *r);
void zv_http_request_clear(zv_http_request_t *r);
/* Feeds the next bytes of the connection. DONE when the head is complete and its target
 * was split (host, port, head_len set), MORE when the head goes on, FAIL otherwise. */
int zv_http_request_parse(zv_http_request_t *r, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
