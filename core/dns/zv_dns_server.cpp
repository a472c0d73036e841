// The local DNS service's tables and its answer: zones and bindings keyed by
// XXH32 of the lower-cased name, the longest matching zone suffix, one A record per
// binding, everything else forwarded.
#include "dns/zv_dns_server.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zv {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// The name as a log line may show it: control and non-ASCII bytes become '?'.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u >= 0x7f) c = '?';
    }
    return out;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// A C text of at most max characters as a view; false when it has no NUL within max + 1.
bool bounded_text(const char *s, size_t max, std::string_view *out) {
    size_t n = strnlen(s, max + 1);
    if (n > max) return false;
    *out = std::string_view(s, n);
    return true;
}

}  // namespace

uint32_t dns_key(std::string_view name) {
    char low[ZV_DNS_NAME_WIRE_MAX + 1];
    if (name.size() <= sizeof low) {
        for (size_t i = 0; i < name.size(); ++i) low[i] = lower(name[i]);
        return XXH32(low, name.size(), DNS_KEY_SEED);
    }
    std::string s(name);
    for (char &c : s) c = lower(c);
    return XXH32(s.data(), s.size(), DNS_KEY_SEED);
}

bool dns_name_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool dns_name_valid(std::string_view name) {
    if (name.empty() || name.size() > ZV_DNS_NAME_TEXT_MAX) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return label != 0;
}

bool dns_read_name(const uint8_t *msg, size_t len, size_t off, dns_wire_name *out) {
    if (!msg || !out) return false;
    size_t pos = off;
    size_t seg = off;  // start of the stretch being read: a pointer must point before it
    size_t n = 0;
    size_t used = 0;
    int pointers = 0;
    for (;;) {
        if (pos >= len) return false;
        uint8_t b = msg[pos];
        if (b == 0) {
            out->wire[n++] = 0;  // n <= 254 here (checked at every label)
            if (!used) used = pos + 1 - off;
            break;
        }
        if (b >= 192) {
            if (pos + 1 >= len) return false;
            size_t target = ((size_t)(b & 0x3f) << 8) | msg[pos + 1];
            if (target >= seg || ++pointers > DNS_MAX_POINTERS) return false;
            if (!used) used = pos + 2 - off;
            pos = seg = target;
            continue;
        }
        if (b >= 64) return false;  // reserved label types 0x40 and 0x80
        if (len - pos - 1 < b) return false;
        if (n + 1 + b + 1 > ZV_DNS_NAME_WIRE_MAX) return false;
        memcpy(out->wire.data() + n, msg + pos, 1 + (size_t)b);
        n += 1 + (size_t)b;
        pos += 1 + (size_t)b;
    }
    out->wire_len = n;
    out->used = used;
    return true;
}

std::string dns_name_to_text(const dns_wire_name &n, bool *plain) {
    std::string text;
    bool clean = true;
    size_t i = 0;
    while (i < n.wire_len && n.wire[i] != 0) {
        size_t l = n.wire[i];
        if (!text.empty()) text += '.';
        const char *p = (const char *)n.wire.data() + i + 1;
        if (memchr(p, '.', l) || memchr(p, '\0', l)) clean = false;
        text.append(p, l);
        i += 1 + l;
    }
    if (text.empty()) text.push_back('.');  // the root name
    if (plain) *plain = clean;
    return text;
}

// ---------------------------------------------------------------------------------------
// Tables

dns_record::dns_record(std::string_view zone_text, const zvsd_cfg_domain_t *cfg_rec)
    : zone(zone_text), cfg(cfg_rec), bindings_(8) {
    bindings_.max_load_factor(1.0f);
}

void dns_record::add(std::string_view host, const zv_dns_binding_t &entry) {
    zv_dns_binding_t b = entry;
    memset(b.name, 0, sizeof b.name);
    memcpy(b.name, host.data(), host.size());  // host.size() <= 253 (checked by the caller)
    b.name_len = (uint32_t)host.size() + 1;
    bindings_[dns_key(host)].push_back(b);
}

std::vector<const zv_dns_binding_t *> dns_record::find(std::string_view host) const {
    std::vector<const zv_dns_binding_t *> out;
    auto it = bindings_.find(dns_key(host));
    if (it == bindings_.end()) return out;
    for (const zv_dns_binding_t &b : it->second)
        if (dns_name_equal(std::string_view(b.name, b.name_len - 1), host)) out.push_back(&b);
    return out;
}

dns_domain::dns_domain() : zones_(8) {
    zones_.max_load_factor(1.0f);
}

dns_record *dns_domain::find(std::string_view zone) const {
    auto range = zones_.equal_range(dns_key(zone));
    for (auto it = range.first; it != range.second; ++it)
        if (dns_name_equal(it->second->zone, zone)) return it->second.get();
    return nullptr;
}

dns_record *dns_domain::add(std::string_view zone, const zvsd_cfg_domain_t *cfg) {
    if (dns_record *existing = find(zone)) return existing;
    auto it = zones_.emplace(dns_key(zone), std::make_unique<dns_record>(zone, cfg));
    return it->second.get();
}

// ---------------------------------------------------------------------------------------
// Service

int dns_server::add_zone(const zvsd_cfg_domain_t *rec) {
    std::string_view zone;
    if (!rec || !bounded_text(rec->zone, sizeof rec->zone - 1, &zone)) return 0;
    if (!dns_name_valid(zone) || dns_key(zone) == 0) return 0;
    domain->add(zone, rec);
    return 1;
}

int dns_server::add_binding(const zvsd_cfg_domain_t *rec, const char *host, const zv_dns_binding_t *entry) {
    std::string_view zone, name;
    if (!rec || !host || !entry || entry->type != ZV_DNS_TYPE_A) return 0;
    if (!bounded_text(rec->zone, sizeof rec->zone - 1, &zone)) return 0;
    if (!bounded_text(host, ZV_DNS_NAME_TEXT_MAX, &name) || !dns_name_valid(name)) return 0;
    dns_record *z = domain->find(zone);
    if (!z) return 0;
    z->add(name, *entry);
    return 1;
}

int dns_server::answer(const uint8_t *query, size_t len, uint8_t *reply, size_t cap,
                       size_t *reply_len) const {
    if (!query || !reply || !reply_len) return ZV_DNS_DROP;
    dns_wire_name q;
    if (len < DNS_HEADER || !dns_read_name(query, len, DNS_HEADER, &q) || len - DNS_HEADER - q.used < 4) {
        ZV_DNS_LOG(3, "failed to resolve domain name message from resp_parser");
        return ZV_DNS_DROP;
    }
    bool plain = false;
    const std::string text = dns_name_to_text(q, &plain);
    const size_t head = DNS_HEADER + q.used + 4;  // header and question
    if (*reply_len > cap || cap - *reply_len < head) {
        ZV_DNS_LOG(2, "reply buffer too small for [%s]", printable(text).c_str());
        return ZV_DNS_DROP;
    }

    // The longest suffix of the name (whole labels) that is a zone, then the bindings of
    // the whole name in it. A name whose labels hold a '.' or a NUL is never answered here.
    std::vector<const zv_dns_binding_t *> found;
    if (plain) {
        size_t t = 0, w = 0;
        while (w < q.wire_len && q.wire[w] != 0) {
            if (auto zone = domain->find(std::string_view(text).substr(t))) {
                found = zone->find(text);
                break;
            }
            t += q.wire[w] + 1u;
            w += q.wire[w] + 1u;
        }
    }

    uint8_t *out = reply + *reply_len;
    size_t fit = std::min<size_t>({found.size(), (cap - *reply_len - head) / DNS_RECORD_A, 0xffff});
    memmove(out, query, head);
    if (fit == 0) {
        ZV_DNS_LOG(0, "forward [%s] domain data", printable(text).c_str());
        *reply_len += head;
        return ZV_DNS_FORWARD;
    }
    // The reply holds the question and the answer records only: it claims no authority or
    // additional records (a query's EDNS record is not echoed) and no authenticated data.
    out[2] |= 0x80;
    out[3] &= (uint8_t)~0x20;
    put16(out + 4, 1);
    put16(out + 6, (uint32_t)fit);
    put16(out + 8, 0);
    put16(out + 10, 0);
    uint8_t *p = out + head;
    for (size_t i = 0; i < fit; ++i, p += DNS_RECORD_A) {
        put16(p, 0xc00c);
        put16(p + 2, ZV_DNS_TYPE_A);
        put16(p + 4, 1);  // class IN
        put32(p + 6, found[i]->ttl);
        put16(p + 10, 4);
        memcpy(p + 12, found[i]->data, 4);
    }
    *reply_len += head + fit * DNS_RECORD_A;
    return ZV_DNS_ANSWERED;
}

// ---------------------------------------------------------------------------------------
// Log

static zv_dns_log_fn g_log_fn;

void dns_set_log(zv_dns_log_fn fn) {
    g_log_fn = fn;
}

void dns_log(int level, const char *file, int line, const char *fmt, ...) {
    zv_dns_log_fn fn = g_log_fn;
    if (!fn) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const char *base = strrchr(file, '/');
    fn(level, base ? base + 1 : file, line, text);
}

}  // namespace zv
