// C entry points of the local DNS service and the name helpers.
#include "dns/zv_dns_service.h"

#include <string.h>

#include "dns/zv_dns_server.h"

zv_dns_srv_t *zv_dns_srv_create(void) {
    auto *srv = new zv_dns_srv_t;
    srv->server = std::make_unique<zv::dns_server>();
    return srv;
}

// Deleting the handle frees the server through its unique_ptr, which frees the zone table and its
// zones; a null srv is a no-op for delete.
void zv_dns_srv_destroy(zv_dns_srv_t *srv) {
    delete srv;
}

int zv_dns_srv_add_zone(zv_dns_srv_t *srv, const zvsd_cfg_domain_t *rec) {
    if (!srv || !srv->server) return -1;
    return srv->server->add_zone(rec);
}

int zv_dns_srv_add_binding(zv_dns_srv_t *srv, const zvsd_cfg_domain_t *rec, const char *host,
                           const zv_dns_binding_t *entry) {
    if (!srv || !srv->server) return -1;
    return srv->server->add_binding(rec, host, entry);
}

int zv_dns_srv_answer(zv_dns_srv_t *srv, const uint8_t *query, size_t len, uint8_t *reply, size_t cap,
                      size_t *reply_len) {
    if (!srv || !srv->server) return ZV_DNS_NO_SERVICE;
    return srv->server->answer(query, len, reply, cap, reply_len);
}

void zv_dns_srv_set_log(zv_dns_log_fn fn) {
    zv::dns_set_log(fn);
}

int zv_dns_name_len(const uint8_t *msg, size_t len, size_t off, bool with_nul) {
    zv::dns_wire_name n;
    if (!zv::dns_read_name(msg, len, off, &n)) return -1;
    // The length comes from building the full dotted text, so the root name counts as "." (1, or 2
    // with with_nul).
    return (int)zv::dns_name_to_text(n).size() + (with_nul ? 1 : 0);
}

int zv_dns_name_text(const uint8_t *msg, size_t len, size_t off, char *out, size_t cap) {
    zv::dns_wire_name n;
    if (!out || !zv::dns_read_name(msg, len, off, &n)) return -1;
    const std::string text = zv::dns_name_to_text(n);
    // cap must exceed the text to hold its NUL: "a.b" needs cap 4.
    if (text.size() >= cap) return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    // The result is the bytes the name takes at off, not the text length.
    return (int)n.used;
}

int zv_dns_name_encode(const char *text, uint8_t *out, size_t cap) {
    if (!text || !out) return -1;
    // Scanning at most 64 bytes is enough to tell that a text is over 63 without reading further.
    size_t n = strnlen(text, 64);
    if (n == 0 || n > 63 || cap < n + 2) return -1;
    size_t start = 0;  // offset in out of the current label's length byte
    // Each character lands one byte later, so a dot's slot becomes the next label's length byte:
    // "ab.c" gives 2 'a' 'b' 1 'c' 0 and returns 6.
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || text[i] == '.') {
            size_t l = i - start;
            if (l == 0) return -1;  // empty label
            out[start] = (uint8_t)l;
            start = i + 1;
        } else {
            out[i + 1] = (uint8_t)text[i];
        }
    }
    out[n + 1] = 0;
    return (int)n + 2;
}
