/*
 * Builds a request record from a head that arrives in pieces. The llhttp callbacks append URL,
 * header-name and header-value fragments to growing buffers, and each finished value turns the
 * pending name and value into a header node. When the head ends, the callback records the method
 * and version and pauses the parser. zv_http_request_parse feeds each read, counts the bytes in
 * fed, and once paused computes head_len and splits the target into host and port. init must
 * precede parsing, and clear frees every buffer and header node that the callbacks allocated.
 */
#include "zv_http_parser.h"

#include <string.h>

#include "zv_alloc.h"

static int zv_grow_append(char **buf, size_t *len, const char *at, size_t n) {
    /* The result stays NUL-terminated and is capped at ZV_HTTP_HEAD_MAX, e.g. a length of 65530
       plus 10 more exceeds 65536 and returns -1. The callbacks pass this to llhttp as a parse
       error. */
    if (*len + n > ZV_HTTP_HEAD_MAX) return -1;
    *buf = zv_realloc(*buf, *len + n + 1);
    memcpy(*buf + *len, at, n);
    *len += n;
    (*buf)[*len] = '\0';
    return 0;
}

static zv_http_request_t *zv_req(llhttp_t *p) {
    return (zv_http_request_t *)p->data;
}

static int zv_on_url(llhttp_t *p, const char *at, size_t n) {
    zv_http_request_t *r = zv_req(p);
    return zv_grow_append(&r->url, &r->url_len, at, n) == 0 ? 0 : -1;
}

static int zv_on_field(llhttp_t *p, const char *at, size_t n) {
    zv_http_request_t *r = zv_req(p);
    return zv_grow_append(&r->field, &r->field_len, at, n) == 0 ? 0 : -1;
}

static int zv_on_value(llhttp_t *p, const char *at, size_t n) {
    zv_http_request_t *r = zv_req(p);
    return zv_grow_append(&r->value, &r->value_len, at, n) == 0 ? 0 : -1;
}

static int zv_on_value_complete(llhttp_t *p) {
    zv_http_request_t *r = zv_req(p);
    zv_http_header_t *h = zv_calloc(sizeof(*h));
    /* The name and value buffers pass to the node and the pending pointers are reset for the next
       header; a missing name or value becomes an empty string, so a node never holds null. */
    h->name = r->field ? r->field : zv_strndup("", 0);
    h->name_len = r->field_len;
    h->value = r->value ? r->value : zv_strndup("", 0);
    h->value_len = r->value_len;
    r->field = r->value = NULL;
    r->field_len = r->value_len = 0;
    zv_list_push_back(&r->headers, &h->link);
    ++r->header_count;
    return 0;
}

static int zv_on_headers_complete(llhttp_t *p) {
    zv_http_request_t *r = zv_req(p);
    r->headers_complete = 1;
    r->method = llhttp_get_method(p);
    r->http_major = llhttp_get_http_major(p);
    r->http_minor = llhttp_get_http_minor(p);
    /* Stop at the end of the head: what follows belongs to the destination. */
    return HPE_PAUSED;
}

static int zv_on_message_complete(llhttp_t *p) {
    zv_req(p)->message_complete = 1;
    return 0;
}

void zv_http_request_init(zv_http_request_t *r) {
    memset(r, 0, sizeof(*r));
    zv_list_init(&r->headers);
    llhttp_settings_init(&r->settings);
    r->settings.on_url = zv_on_url;
    r->settings.on_header_field = zv_on_field;
    r->settings.on_header_value = zv_on_value;
    r->settings.on_header_value_complete = zv_on_value_complete;
    r->settings.on_headers_complete = zv_on_headers_complete;
    r->settings.on_message_complete = zv_on_message_complete;
    llhttp_init(&r->parser, HTTP_REQUEST, &r->settings);
    r->parser.data = r;
    r->parser_type = HTTP_REQUEST;
}

void zv_http_request_clear(zv_http_request_t *r) {
    while (!zv_list_empty(&r->headers)) {
        zv_list_t *n = r->headers.next;
        zv_list_remove(n);
        zv_http_header_t *h = ZV_CONTAINER_OF(n, zv_http_header_t, link);
        zv_free(h->name);
        zv_free(h->value);
        zv_free(h);
    }
    zv_free(r->url);
    zv_free(r->host);
    zv_free(r->field);
    zv_free(r->value);
    /* The pointers are nulled, but the lengths and the parser state are left as they were, so init
       is needed before the record is parsed again. */
    r->url = r->host = r->field = r->value = NULL;
}

static int zv_split_target(zv_http_request_t *r) {
    if (!r->url) return -1;
    zv_http_target_t t;
    int is_connect = r->method == HTTP_CONNECT;
    if (zv_http_url_split(r->url, r->url_len, is_connect, &t) != 0) return -1;
    /* A CONNECT target must carry both host and port. */
    if (is_connect && (!t.has_host || !t.has_port)) return -1;
    if (t.has_host) {
        r->host = zv_strndup(r->url + t.host_off, t.host_len);
        r->host_len = t.host_len;
    }
    r->port = t.has_port ? t.port : 80;
    return 0;
}

int zv_http_request_parse(zv_http_request_t *r, const uint8_t *data, size_t len) {
    /* Once the head is complete, further bytes are not parsed and DONE is returned again. */
    if (r->headers_complete) return ZV_HTTP_PARSE_DONE;
    llhttp_errno_t err = llhttp_execute(&r->parser, (const char *)data, len);
    /* HPE_OK means the whole read was consumed and the head is not finished; the running total
       decides the size limit. */
    if (err == HPE_OK) {
        r->fed += len;
        return r->fed > ZV_HTTP_HEAD_MAX ? ZV_HTTP_PARSE_FAIL : ZV_HTTP_PARSE_MORE;
    }
    /* Only a pause that came from the headers callback counts; any other error, or a pause without
       a finished head, fails. */
    if ((err != HPE_PAUSED && err != HPE_PAUSED_UPGRADE) || !r->headers_complete) return ZV_HTTP_PARSE_FAIL;
    const char *pos = llhttp_get_error_pos(&r->parser);
    /* The error position is where parsing stopped inside this read. For example, 100 bytes fed
       before and a pause at offset 120 of a 300-byte read give head_len 220; the other 180 bytes
       follow the head. */
    size_t used = pos ? (size_t)(pos - (const char *)data) : len;
    if (used > len) used = len;
    r->head_len = r->fed + used;
    r->fed += used;
    if (r->head_len > ZV_HTTP_HEAD_MAX) return ZV_HTTP_PARSE_FAIL;
    return zv_split_target(r) == 0 ? ZV_HTTP_PARSE_DONE : ZV_HTTP_PARSE_FAIL;
}
