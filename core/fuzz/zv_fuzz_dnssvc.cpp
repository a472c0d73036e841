// libFuzzer target: the local DNS service (dns/zv_dns_service.h). The first byte picks
// what the rest is, the second is an argument:
//   0 (mod 3)  a query message for zv_dns_srv_answer on a service with a few zones and
//              bindings that lives across inputs; argument bit 7 set: the reply buffer
//              is argument & 0x7f bytes, else 2048 bytes with the reply written from
//              offset argument & 7. The reply buffer is an exact-size heap block, so a
//              write past cap is caught; the result is checked against the message.
//   1 (mod 3)  a message for the name helpers, at offset argument.
//   2 (mod 3)  a text (up to its first NUL) for the label encoder, decoded back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dns/zv_dns_service.h"

namespace {

void quiet_log(int level, const char *file, int line, const char *text) {
    // the text must be a readable NUL-terminated line
    if (strlen(text) > 511 || !file) abort();
}

zv_dns_srv_t *make_service() {
    zv_dns_srv_set_log(quiet_log);
    zv_dns_srv_t *srv = zv_dns_srv_create();
    static const char *const zones[] = {"corp.lan", "c.corp.lan", "example.com", "lab.net", "z"};
    static const struct {
        const char *zone, *host;
        uint8_t addr[4];
    } binds[] = {
        {"corp.lan", "www.corp.lan", {10, 0, 0, 1}},   {"corp.lan", "www.corp.lan", {10, 0, 0, 2}},
        {"c.corp.lan", "h.c.corp.lan", {10, 0, 1, 1}}, {"example.com", "example.com", {10, 0, 2, 1}},
        {"lab.net", "db.lab.net", {10, 0, 3, 1}},      {"z", "a", {10, 0, 4, 1}},
    };
    for (const char *z : zones) {
        zvsd_cfg_domain_t rec{};
        strcpy(rec.zone, z);
        if (zv_dns_srv_add_zone(srv, &rec) != 1) abort();
    }
    for (const auto &b : binds) {
        zvsd_cfg_domain_t rec{};
        strcpy(rec.zone, b.zone);
        zv_dns_binding_t e{};
        e.type = ZV_DNS_TYPE_A;
        e.ttl = 1;
        memcpy(e.data, b.addr, 4);
        if (zv_dns_srv_add_binding(srv, &rec, b.host, &e) != 1) abort();
    }
    return srv;
}

void check_answer(zv_dns_srv_t *srv, const uint8_t *msg, size_t len, uint8_t arg) {
    const size_t cap = (arg & 0x80) ? (arg & 0x7f) : 2048;
    const size_t start = (arg & 0x80) ? 0 : (arg & 7);
    uint8_t *reply = (uint8_t *)malloc(cap ? cap : 1);
    size_t rlen = start;
    int rc = zv_dns_srv_answer(srv, msg, len, reply, cap, &rlen);
    if (rlen > cap && rc != ZV_DNS_DROP) abort();
    const size_t written = rlen - start;
    char name[256];
    int used = zv_dns_name_text(msg, len, 12, name, sizeof name);
    const size_t head = used < 0 ? 0 : 12 + (size_t)used + 4;
    switch (rc) {
        case ZV_DNS_DROP:
            if (written != 0) abort();
            break;
        case ZV_DNS_FORWARD:
            if (used < 0 || head > len || written != head || memcmp(reply + start, msg, head) != 0) abort();
            break;
        case ZV_DNS_ANSWERED: {
            if (used < 0 || head > len || written <= head || (written - head) % 16 != 0) abort();
            const uint8_t *r = reply + start;
            size_t n = (written - head) / 16;
            if (!(r[2] & 0x80) || r[4] != 0 || r[5] != 1 || (size_t)(r[6] << 8 | r[7]) != n) abort();
            if (memcmp(r + 12, msg + 12, head - 12) != 0) abort();
            for (size_t i = 0; i < n; ++i) {
                const uint8_t *a = r + head + 16 * i;
                static const uint8_t fixed[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0};
                if (memcmp(a, fixed, sizeof fixed) != 0) abort();
            }
            break;
        }
        default:
            abort();
    }
    free(reply);
}

void check_names(const uint8_t *msg, size_t len, size_t off) {
    int n = zv_dns_name_len(msg, len, off, false);
    int n1 = zv_dns_name_len(msg, len, off, true);
    char text[256];
    int used = zv_dns_name_text(msg, len, off, text, sizeof text);
    if ((n < 0) != (used < 0) || (n < 0) != (n1 < 0)) abort();
    if (n < 0) return;
    if (n1 != n + 1 || n < 1 || n > ZV_DNS_NAME_TEXT_MAX) abort();
    if (used < 1 || (size_t)used > len - off || strlen(text) > (size_t)n) abort();
    // exactly enough room works, one byte less does not
    char *exact = (char *)malloc((size_t)n + 1);
    if (zv_dns_name_text(msg, len, off, exact, (size_t)n + 1) != used) abort();
    if (memcmp(exact, text, (size_t)n + 1) != 0) abort();
    if (zv_dns_name_text(msg, len, off, exact, (size_t)n) != -1) abort();
    free(exact);
}

void check_encode(const uint8_t *data, size_t size) {
    char text[96];
    size_t n = 0;
    while (n < size && n < sizeof text - 1 && data[n]) {
        text[n] = (char)data[n];
        ++n;
    }
    text[n] = '\0';
    uint8_t out[96];
    int rc = zv_dns_name_encode(text, out, sizeof out);
    if (rc < 0) return;
    if ((size_t)rc != n + 2 || n > 63) abort();
    char back[96];
    if (zv_dns_name_text(out, (size_t)rc, 0, back, sizeof back) != rc || strcmp(back, text) != 0) abort();
    if (zv_dns_name_encode(text, out, (size_t)rc - 1) != -1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zv_dns_srv_t *srv = make_service();
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 3, arg = data[1];
    const size_t len = size - 2;
    // an exact-size copy so that any read past the end is caught
    uint8_t *msg = (uint8_t *)malloc(len ? len : 1);
    if (len) memcpy(msg, data + 2, len);
    if (mode == 0) {
        check_answer(srv, msg, len, arg);
    } else if (mode == 1) {
        check_names(msg, len, arg);
    } else {
        check_encode(msg, len);
    }
    free(msg);
    return 0;
}
