/* Request-target splitting with http-parser's URL parser. */
#include <http_parser.h>
#include <stdint.h>
#include <string.h>

/* The layout is the same as the declaration in zv_http_parser.h, which the caller uses. */
typedef struct zv_http_target_s {
    int has_host;
    size_t host_off;
    size_t host_len;
    int has_port;
    uint16_t port;
} zv_http_target_t;

int zv_http_url_split(const char *url, size_t len, int is_connect, zv_http_target_t *out);

/* out is zeroed, so an absent host or port reads as 0. is_connect makes the parser expect an
   authority-form host:port. host_off indexes into url, and the port is copied only when the target
   states one. */
int zv_http_url_split(const char *url, size_t len, int is_connect, zv_http_target_t *out) {
    struct http_parser_url u;
    memset(out, 0, sizeof(*out));
    http_parser_url_init(&u);
    if (http_parser_parse_url(url, len, is_connect, &u) != 0) return -1;
    if (u.field_set & (1 << UF_HOST)) {
        out->has_host = 1;
        out->host_off = u.field_data[UF_HOST].off;
        out->host_len = u.field_data[UF_HOST].len;
    }
    if (u.field_set & (1 << UF_PORT)) {
        out->has_port = 1;
        out->port = u.port;
    }
    return 0;
}
