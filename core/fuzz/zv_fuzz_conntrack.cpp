// libFuzzer target: the forwarding-path decisions over random packets and rule texts.
// The first byte picks what the rest is:
//   0..191   a packet (with its 4-byte packet-information word) for the send check, the
//            forward check, find-or-create, the attribute ACL and the flow hash, against
//            one table that lives across inputs (a small bound, so it fills and expires;
//            selector 190 drains it with a run of ticks and checks it is empty);
//   192..255 a text: an attribute-ACL rule, a time window and an ACL rule item list.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>

#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_conntrack.h"

namespace {

zvsd_ct_table_t *g_table;
zvsd_aclattr_rule_t *g_rules;

void setup() {
    // Data-path errors are ERR lines written to standard output on every bad packet;
    // keep libFuzzer's own output (standard error) readable.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    zv_report_level = 3;
    g_table = zvsd_ct_create(0x12345678u, 512);
    static const char *const rules[] = {
        "any;any;0;;10.0.0.0/8,192.168.1.0-192.168.1.99;tcp;1000-2000;80,443;;135;08:00-18:00",
        "any;any;1;;;tcp+udp;;53;;;22:00-06:00",
        "any;any;0;;0.0.0.0/0;icmp;;;;;00:00-23:59",
    };
    zvsd_aclattr_rule_t **tail = &g_rules;
    for (const char *r : rules) {
        *tail = zvsd_aclattr_parse(r, nullptr, nullptr);
        if (*tail) tail = &(*tail)->next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_table) setup();
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    // An exact-size copy so that any read past the end is caught.
    size_t n = size - 1;
    uint8_t *buf = static_cast<uint8_t *>(malloc(n ? n : 1));
    memcpy(buf, data + 1, n);

    if (sel < 192) {
        uint32_t tag = (sel & 1) ? ZVSD_WIN_CLIENT_TAG : 0;
        bool sent = zvsd_ct_send_check(g_table, buf, n);
        bool fwd = zvsd_ct_forward_check(g_table, buf, n, tag);
        zvsd_ct_rec_t *rec = zvsd_ct_find_or_create(g_table, buf, n, sel % 6);
        if (rec && (sel & 2)) zvsd_ct_mark_both(rec);
        zvsd_pkt_info_t info;
        bool parsed = n >= ZVSD_PKT_ROOM && zvsd_pkt_parse(buf + ZVSD_PKT_ROOM, n - ZVSD_PKT_ROOM, &info);
        // A packet that does not parse can never pass a check.
        if (!parsed && (sent || fwd || rec)) abort();
        if (parsed) {
            if (info.ihl < 20 || info.ihl > info.ip_len || info.ip_len > n - ZVSD_PKT_ROOM) abort();
            int r = zvsd_aclattr_eval(g_rules, &info, sel % 7, uint32_t(sel) * 337u);
            if (r != 0 && r != 1) abort();
            (void)zvsd_flow_hash_pkt(&info);
        }
        if (zvsd_ct_count(g_table) > 512) abort();
        if (sel % 16 == 0) zvsd_ct_tick(g_table);
        if (sel == 191) zvsd_ct_clear(g_table);
        if (sel == 190) {
            // Without traffic every record is gone within the longest timeout: the
            // expiry lists lose nothing, whatever the inputs did to them.
            for (int i = 0; i < ZVSD_CT_TIMEOUT_TCP_BOTH; ++i) zvsd_ct_tick(g_table);
            if (zvsd_ct_count(g_table) != 0) abort();
        }
    } else {
        char *text = static_cast<char *>(malloc(n + 1));
        memcpy(text, buf, n);
        text[n] = 0;
        zvsd_aclattr_rule_t *r =
            zvsd_aclattr_parse(text, (sel & 1) ? "CN" : nullptr, (sel & 2) ? "x" : nullptr);
        if (r) {
            if (r->start > 86399 || r->end > 86399 || r->weekdays > 0x7f) abort();
            zvsd_pkt_info_t info{};
            info.proto = uint8_t(sel);
            info.has_l4 = 1;
            info.daddr = 0x0100000a;
            (void)zvsd_aclattr_eval(r, &info, sel % 7, 43200);
            zvsd_aclattr_rule_free(r);
        }
        uint32_t s, e;
        if (zvsd_aclattr_window(text, &s, &e) && (s > 86399 || e > 86399)) abort();
        (void)zvsd_acl_rule_has(text, 1234);
        free(text);
    }
    free(buf);
    return 0;
}
