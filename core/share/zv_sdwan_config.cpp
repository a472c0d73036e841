// Configuration text: line parser, typed key binder, the thirty section handlers, the
// loader with its server merge, and the validation.
//
// Flow of a load: zvsd_clt_config_load sets the defaults, zv_config_parse walks the text
// line by line and hands title and key lines to the current section's handler, most
// handlers bind the key through a small key table (zv_config_bind) with destinations in
// the record, then the server blocks are merged and the record is validated. A rejected
// line never changes the record: every handler validates its value completely before it
// stores anything.
#include "share/zv_sdwan_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "share/zv_hash.h"

// Byte order of 32-bit values between host and network order (the wire is big-endian).
static inline uint32_t cfg_swap32(uint32_t x) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the bytes are reversed, so 0x0a000001 becomes 0x0100000a. On a
    // big-endian host the value already has wire order and is returned unchanged.
    return __builtin_bswap32(x);
#else
    return x;
#endif
}

// ---------------------------------------------------------------------------------------
// Lists

namespace {

// Lists are linked forward through next and end with null. The head's prev points at the last
// node, which makes appending constant-time; every other node's prev points at its predecessor. A
// single node's prev points at itself.
template <typename T>
void list_append(T **head, T *node) {
    // The new node becomes the last one, so its next must be null whatever it held before.
    node->next = nullptr;
    if (!*head) {
        node->prev = node;
        *head = node;
        return;
    }
    T *last = (*head)->prev;
    last->next = node;
    node->prev = last;
    (*head)->prev = node;
}

// The new head takes over the old head's prev (the last node), so head->prev still finds the tail.
// Nodes added this way come out newest first.
template <typename T>
void list_prepend(T **head, T *node) {
    if (!*head) {
        node->prev = node;
        node->next = nullptr;
        *head = node;
        return;
    }
    node->prev = (*head)->prev;
    node->next = *head;
    (*head)->prev = node;
    *head = node;
}

// Each node is released with a plain free. Lists whose nodes own further allocations, such as
// domains or groups, need their own free functions instead.
template <typename T>
void list_free_plain(T **head) {
    T *n = *head;
    while (n) {
        T *next = n->next;
        free(n);
        n = next;
    }
    *head = nullptr;
}

// The old text is freed before the copy is stored, so a key repeated in the file keeps only its
// last value without leaking. *dst must be null or heap memory.
void replace_text(char **dst, const char *value) {
    free(*dst);
    *dst = zv_strdup(value);
}

}  // namespace

// The node and its text share one allocation: the header, then len bytes, then a NUL. The source
// need not be terminated, which is how split_items passes pieces of a longer string. len is stored
// truncated to 32 bits.
zv_text_t *zv_text_new(const char *text, size_t len) {
    auto *t = static_cast<zv_text_t *>(zv_calloc(1, sizeof(zv_text_t) + len + 1));
    memcpy(t->text, text, len);
    t->text[len] = 0;
    t->len = static_cast<uint32_t>(len);
    return t;
}

void zv_text_append(zv_text_t **head, zv_text_t *node) {
    list_append(head, node);
}
void zv_text_list_free(zv_text_t **head) {
    list_free_plain(head);
}

// The count walks the whole list; an empty list gives 0.
uint32_t zv_text_list_count(const zv_text_t *head) {
    uint32_t n = 0;
    for (; head; head = head->next) ++n;
    return n;
}

// addr keeps the value as given. network and broadcast are computed with the mask from zv_netmask
// and then passed through cfg_swap32, so on a little-endian host they are kept in the opposite
// byte order from addr.
zv_subnet_t *zv_subnet_new(uint32_t addr_net, uint32_t prefix) {
    auto *s = static_cast<zv_subnet_t *>(zv_calloc(1, sizeof(zv_subnet_t)));
    uint32_t mask = zv_netmask(prefix);
    s->addr = addr_net;
    s->prefix = prefix;
    s->network = cfg_swap32(addr_net & mask);
    s->broadcast = cfg_swap32(addr_net | ~mask);
    return s;
}

void zv_subnet_append(zv_subnet_t **head, zv_subnet_t *node) {
    list_append(head, node);
}
void zv_subnet_list_free(zv_subnet_t **head) {
    list_free_plain(head);
}
void zv_netmap_list_free(zv_netmap_t **head) {
    list_free_plain(head);
}

// A null table is accepted. Each entry's host is freed, including the null ones, before the table
// itself.
void zvsd_fwd_table_free(zvsd_fwd_table_t *table) {
    if (!table) return;
    for (auto &e : table->entry) free(e.host);
    free(table);
}

// Masking with ZVSD_ACL_BUCKETS - 1 gives an index in 0..ZVSD_ACL_BUCKETS-1 only while the bucket
// count is a power of two.
static unsigned acl_bucket(uint32_t uid) {
    return zv_hash32(uid) & (ZVSD_ACL_BUCKETS - 1);
}

// A lookup walks only the one bucket chain the hash selects, through bnext. A null ACL holds no
// ids.
bool zvsd_acl_has_uid(const zvsd_cfg_acl_t *acl, uint32_t uid) {
    if (!acl) return false;
    for (const zvsd_acl_uid_t *e = acl->bucket[acl_bucket(uid)]; e; e = e->bnext)
        if (e->uid == uid) return true;
    return false;
}

// Each uid is kept once: a repeat is ignored, so nuids counts distinct ids. Every entry sits on
// two lists: at the front of its bucket chain (bnext/bprev), and at the end of the all-list in
// insertion order, whose head's aprev points at the last entry, as in list_append.
static void acl_add_uid(zvsd_cfg_acl_t *acl, uint32_t uid) {
    if (zvsd_acl_has_uid(acl, uid)) return;
    auto *e = static_cast<zvsd_acl_uid_t *>(zv_calloc(1, sizeof(zvsd_acl_uid_t)));
    e->uid = uid;
    unsigned b = acl_bucket(uid);
    e->bnext = acl->bucket[b];
    if (e->bnext) e->bnext->bprev = e;
    acl->bucket[b] = e;
    // all-entries list in insertion order (head->aprev = last)
    if (!acl->all) {
        e->aprev = e;
        acl->all = e;
    } else {
        zvsd_acl_uid_t *last = acl->all->aprev;
        last->anext = e;
        e->aprev = last;
        acl->all->aprev = e;
    }
    acl->nuids++;
}

// Entries are freed by walking the all-list through anext. Every entry is on that list exactly
// once, so none is freed twice and none is missed.
void zvsd_cfg_acl_free(zvsd_cfg_acl_t *acl) {
    if (!acl) return;
    zv_text_list_free(&acl->rules);
    zvsd_acl_uid_t *e = acl->all;
    while (e) {
        zvsd_acl_uid_t *n = e->anext;
        free(e);
        e = n;
    }
    free(acl);
}

void zvsd_cfg_httpproxy_free(zvsd_cfg_httpproxy_t *proxy) {
    if (!proxy) return;
    free(proxy->hash);
    free(proxy->config);
    free(proxy);
}

namespace {
// The pointer stays null until the group module registers. While it is null, group member tables
// are not freed here and zvsd_clt_config_load skips the group parse step.
const zvsd_group_frame_ops_t *g_frame_ops = nullptr;  // set by the group module
}  // namespace

void zvsd_config_set_group_frame(const zvsd_group_frame_ops_t *ops) {
    g_frame_ops = ops;
}

// A group's member table is released only through the registered frame operations; without them,
// only the group record and its family text are freed.
void zvsd_cfg_groups_free(zvsd_cfg_group_t **head) {
    zvsd_cfg_group_t *g = *head;
    while (g) {
        zvsd_cfg_group_t *n = g->next;
        free(g->family);
        // The member table belongs to the group module, which frees it.
        if (g->members && g_frame_ops) g_frame_ops->free(g->members);
        free(g);
        g = n;
    }
    *head = nullptr;
}

void zvsd_cfg_dnsfwd_free(zvsd_cfg_dnsfwd_t **head) {
    list_free_plain(head);
}

void zvsd_cfg_domains_free(zvsd_cfg_domain_t **head) {
    zvsd_cfg_domain_t *d = *head;
    while (d) {
        zvsd_cfg_domain_t *n = d->next;
        zv_text_list_free(&d->values1);
        zv_text_list_free(&d->values2);
        free(d);
        d = n;
    }
    *head = nullptr;
}

// After freeing, the block is zeroed, so pointers become null and ports 0. The block can then be
// refilled or freed again without a double free.
void zvsd_cfg_servers_free(zvsd_cfg_servers_t *s) {
    zvsd_fwd_table_free(s->fwd);
    free(s->forward_host);
    free(s->p2pcatd_host);
    free(s->report_host);
    free(s->saas_host);
    memset(s, 0, sizeof *s);
}

// The pointers are set to null so that a later load or another free does not touch freed memory.
static void global_free(zvsd_cfg_global_t *g) {
    free(g->tun_ifname);
    free(g->layer2_ifname);
    g->tun_ifname = nullptr;
    g->layer2_ifname = nullptr;
}

// Everything starts zeroed except the two socket numbers, which start at -1.
zvsd_clt_t *zvsd_clt_new(void) {
    auto *clt = static_cast<zvsd_clt_t *>(zv_calloc(1, sizeof(zvsd_clt_t)));
    clt->main_sock = -1;
    clt->saas_sock = -1;
    return clt;
}

// Every owned allocation is freed first. Then only the bytes before main_sock are zeroed, and the
// two socket values are saved and put back, so they survive the reset of the configuration part.
void zvsd_clt_config_free(zvsd_clt_t *clt) {
    if (!clt) return;
    global_free(&clt->sdwan);
    free(clt->qsock);
    zvsd_cfg_acl_free(clt->acl_user);
    zvsd_cfg_acl_free(clt->acl_attr);
    zvsd_cfg_acl_free(clt->acl_tap);
    zvsd_cfg_acl_free(clt->acl_p2p);
    zvsd_cfg_groups_free(&clt->groups);
    zvsd_cfg_dnsfwd_free(&clt->dnsfwd);
    zvsd_cfg_domains_free(&clt->domains);
    zv_netmap_list_free(&clt->netmap);
    zv_text_list_free(&clt->viface);
    zv_subnet_list_free(&clt->subnet_extend);
    zv_subnet_list_free(&clt->subnet_exclude);
    free(clt->country);
    free(clt->province);
    zvsd_cfg_httpproxy_free(clt->httpproxy);
    free(clt->saas_ifname);
    global_free(&clt->saas);
    zv_text_list_free(&clt->saas_udomain_extend);
    zv_text_list_free(&clt->saas_udomain_exclude);
    zv_text_list_free(&clt->saas_usrc_ip);
    zv_text_list_free(&clt->saas_usrc_mac);
    zv_text_list_free(&clt->saas_udst_ip_extend);
    zv_text_list_free(&clt->saas_udst_ip_exclude);
    zvsd_cfg_servers_free(&clt->server);
    zvsd_cfg_servers_free(&clt->custom);
    int main_sock = clt->main_sock, saas_sock = clt->saas_sock;
    memset(clt, 0, offsetof(zvsd_clt_t, main_sock));
    clt->main_sock = main_sock;
    clt->saas_sock = saas_sock;
}

// The configuration part is freed first, then the record itself; a null record is accepted.
void zvsd_clt_record_free(zvsd_clt_t *clt) {
    if (!clt) return;
    zvsd_clt_config_free(clt);
    free(clt);
}

// ---------------------------------------------------------------------------------------
// Value readers

uint64_t zv_cfg_number(const char *value) {
    // Base 16 after "0x", base 8 after a leading "0", base 10 otherwise; leading blanks
    // and a sign are accepted; reading stops at the first character outside the base.
    const char *p = value;
    while (*p == ' ' || *p == '\t') ++p;
    // Worked cases: "0x1F" gives 31; "017" is octal and gives 15; "019" stops at '9' because 9 >=
    // 8 and gives 1; "12ab" gives 12; empty text or text with no digits gives 0. So every text
    // yields some number and never an error.
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    unsigned base = 10;
    // The "0x" prefix is consumed; "0x" alone reads as 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    for (;; ++p) {
        unsigned d;
        char c = *p;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Letters a-f are read as digits only in base 16; in bases 8 and 10 they end the number,
        // as does 8 or 9 in base 8.
        if (d >= base) break;
        v = v * base + d;  // wraps modulo 2^64; the caller truncates to its width
    }
    // A minus sign gives the two's-complement negation modulo 2^64. "-1" becomes 2^64 - 1, which
    // store_int truncates to 0xff for an 8-bit field.
    return neg ? ~v + 1 : v;
}

// Strict dotted quad "a.b.c.d", each group 1-3 digits <= 255; anything else fails.
static bool parse_dotted(const char *s, const char *end, uint32_t *out) {
    uint32_t bytes[4];
    int n = 0;
    const char *p = s;
    while (n < 4) {
        int digits = 0;
        uint32_t v = 0;
        // Up to four digits are read, so that "0001" is counted as four digits and refused instead
        // of being cut after three.
        while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
        bytes[n++] = v;
        if (n < 4) {
            if (p >= end || *p != '.') return false;
            ++p;
        }
    }
    // Anything left between the fourth group and end, such as trailing blanks, makes the text
    // fail.
    if (p != end) return false;
    *out = cfg_swap32(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
    return true;
}

// Any text that is not a strict dotted quad yields 0xffffffff.
uint32_t zv_cfg_ipv4(const char *value) {
    uint32_t a;
    if (!parse_dotted(value, value + strlen(value), &a)) return 0xffffffffu;
    return a;
}

// Leading one bits of a netmask byte; only the contiguous masks count.
static uint32_t mask_byte_bits(uint32_t b) {
    // b is a decimal byte read by strtoul, so 255 gives 8 and 240 gives 4. Bytes whose one bits
    // are not all at the top, such as 0xa0, count as 0, and so does 0.
    switch (b) {
        case 0x80:
            return 1;
        case 0xc0:
            return 2;
        case 0xe0:
            return 3;
        case 0xf0:
            return 4;
        case 0xf8:
            return 5;
        case 0xfc:
            return 6;
        case 0xfe:
            return 7;
        case 0xff:
            return 8;
        default:
            return 0;
    }
}

bool zv_cfg_ipmask(const char *value, zv_ipmask_t *out) {
    const char *slash = strchr(value, '/');
    const char *end = slash ? slash : value + strlen(value);
    uint32_t addr;
    if (!parse_dotted(value, end, &addr)) addr = 0xffffffffu;
    uint32_t prefix = 32;
    if (slash) {
        const char *p = slash + 1;
        while (*p == ' ' || *p == '\t') ++p;
        // The check comes before strtoul, which would otherwise wrap "-8" into a huge number.
        if (*p == '-') return false;  // a negative prefix has no meaning: refuse the value
        char *e = nullptr;
        unsigned long n = strtoul(p, &e, 10);
        if (e == p) return false;  // "/" without a number
        // Any number above 32 is taken as the first byte of a dotted netmask. The loop reads up to
        // four dot-separated bytes and stops at the first non-number.
        if (n > 32) {
            // a dotted netmask: sum the leading one bits of each byte
            prefix = 0;
            const char *q = p;
            for (int i = 0; i < 4; ++i) {
                char *qe = nullptr;
                unsigned long b = strtoul(q, &qe, 10);
                if (qe == q) break;
                prefix += mask_byte_bits(static_cast<uint32_t>(b));
                if (*qe != '.') break;
                q = qe + 1;
            }
        } else {
            prefix = static_cast<uint32_t>(n);
        }
    }
    out->addr = addr;
    out->prefix = prefix;
    return true;
}

// ---------------------------------------------------------------------------------------
// Binder

static void store_int(void *dest, zv_cfg_kind_t kind, uint32_t index, uint64_t v) {
    // v is truncated to the field's width and written at element index. Signed and unsigned kinds
    // of the same width share one store; I64, U64 and any other kind fall to the 64-bit store.
    switch (kind) {
        case ZV_CFG_I8:
        case ZV_CFG_U8:
            static_cast<uint8_t *>(dest)[index] = static_cast<uint8_t>(v);
            break;
        case ZV_CFG_I16:
        case ZV_CFG_U16:
            static_cast<uint16_t *>(dest)[index] = static_cast<uint16_t>(v);
            break;
        case ZV_CFG_I32:
        case ZV_CFG_U32:
            static_cast<uint32_t *>(dest)[index] = static_cast<uint32_t>(v);
            break;
        default:
            static_cast<uint64_t *>(dest)[index] = v;
            break;
    }
}

// A count of 0 means a single value. The numeric kinds always succeed, because zv_cfg_number turns
// any text into a number. Only a refused IP mask or net map, or an unknown kind, returns false.
static bool bind_value(const zv_cfg_key_t *k, const char *value) {
    uint32_t count = k->count ? k->count : 1;
    switch (k->kind) {
        case ZV_CFG_I8:
        case ZV_CFG_I16:
        case ZV_CFG_I32:
        case ZV_CFG_I64:
        case ZV_CFG_U8:
        case ZV_CFG_U16:
        case ZV_CFG_U32:
        case ZV_CFG_U64: {
            if (count == 1) {
                store_int(k->dest, k->kind, 0, zv_cfg_number(value));
                return true;
            }
            // comma array: missing elements keep their old value
            const char *p = value;
            // Worked case: with count 4, "10,20" stores 10 and 20 in elements 0 and 1, while
            // elements 2 and 3 keep their old values. An empty item between commas stores 0, and
            // items beyond count are ignored.
            for (uint32_t i = 0; i < count; ++i) {
                store_int(k->dest, k->kind, i, zv_cfg_number(p));
                const char *c = strchr(p, ',');
                if (!c) break;
                p = c + 1;
            }
            return true;
        }
        // The fixed-width field is cleared first, then filled from the text. Text that fills all
        // count bytes gets no terminator: count 4 with "abcdef" stores "abcd".
        case ZV_CFG_BYTES: {
            size_t len = strlen(value);
            auto *d = static_cast<uint8_t *>(k->dest);
            memset(d, 0, count);
            memcpy(d, value, len < count ? len : count);
            return true;
        }
        // The bytes are decoded by zv_hex_decode, and the key reports success whatever the text
        // held.
        case ZV_CFG_HEXBYTES:
            zv_hex_decode(value, count, static_cast<uint8_t *>(k->dest), 0);
            return true;
        case ZV_CFG_TEXT:
            replace_text(static_cast<char **>(k->dest), value);
            return true;
        // Text that is not a strict dotted quad is stored as 0xffffffff.
        case ZV_CFG_IPV4:
            *static_cast<uint32_t *>(k->dest) = zv_cfg_ipv4(value);
            return true;
        // The value is decoded into a local first, so a refused line leaves the destination
        // unchanged.
        case ZV_CFG_IPMASK: {
            zv_ipmask_t m;
            if (!zv_cfg_ipmask(value, &m)) return false;
            *static_cast<zv_ipmask_t *>(k->dest) = m;
            return true;
        }
        // Each accepted line appends another subnet, so the list keeps file order.
        case ZV_CFG_SUBNETS: {
            zv_ipmask_t m;
            if (!zv_cfg_ipmask(value, &m)) return false;
            zv_subnet_append(static_cast<zv_subnet_t **>(k->dest), zv_subnet_new(m.addr, m.prefix));
            return true;
        }
        // The value is "a/p,b/p". The first half is copied into a 64-byte buffer to give it a
        // terminator, because zv_cfg_ipmask reads to the end of its string. Both prefixes must
        // match, both addresses are cut with zv_netmask(prefix), and the map is prepended, so
        // later lines come first.
        case ZV_CFG_NETMAPS: {
            const char *comma = strchr(value, ',');
            if (!comma) return false;
            size_t n1 = static_cast<size_t>(comma - value);
            char first[64];
            if (n1 >= sizeof first) return false;
            memcpy(first, value, n1);
            first[n1] = 0;
            zv_ipmask_t a, b;
            if (!zv_cfg_ipmask(first, &a) || !zv_cfg_ipmask(comma + 1, &b)) return false;
            if (a.prefix != b.prefix) return false;
            auto *m = static_cast<zv_netmap_t *>(zv_calloc(1, sizeof(zv_netmap_t)));
            uint32_t mask = zv_netmask(a.prefix);
            m->net1 = a.addr & mask;
            m->net2 = b.addr & mask;
            m->prefix = a.prefix;
            list_prepend(static_cast<zv_netmap_t **>(k->dest), m);
            return true;
        }
        // Each line appends its whole value as one more text node; commas are not split.
        case ZV_CFG_TEXTS:
            zv_text_append(static_cast<zv_text_t **>(k->dest), zv_text_new(value, strlen(value)));
            return true;
        default:
            return false;
    }
}

// The scan is linear and stops at the entry with a null name (the {} terminator); the first name
// that matches wins. An unknown key returns false, so the parser reports the line.
bool zv_config_bind(const zv_cfg_key_t *keys, const char *key, const char *value) {
    for (const zv_cfg_key_t *k = keys; k->name; ++k)
        if (strcmp(k->name, key) == 0) return bind_value(k, value);
    return false;
}

// ---------------------------------------------------------------------------------------
// Line parser

namespace {

// Only space and tab count as blanks. A carriage return is not one, so on CR LF text it stays at
// the end of the line's last field; title_text strips it for titles.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits one line (NUL-terminated, writable) into at most three fields in place.
int split_fields(char *line, char *field[3]) {
    // A double quote toggles quoted mode, so blanks inside quotes do not end a field; the quote
    // characters stay in the field. Each field is cut in place by overwriting the blank after it.
    // After the third field the rest of the line is never looked at: for `key = a b` the value is
    // "a".
    int n = 0;
    char *p = line;
    while (*p) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        char *start = p;
        bool quoted = false;
        while (*p && (quoted || !is_blank(*p))) {
            if (*p == '"') quoted = !quoted;
            ++p;
        }
        if (n < 3) field[n] = start;
        ++n;
        if (*p) *p++ = 0;
        if (n >= 3) break;  // further fields are ignored
    }
    // More than three fields are still reported as 3.
    return n < 3 ? n : 3;
}

// An empty line counts as blank.
bool blank_line(const char *line) {
    for (; *line; ++line)
        if (!is_blank(*line)) return false;
    return true;
}

// A title is "[...]" longer than two characters. A trailing carriage return (CR LF text)
// is not part of the title.
bool title_text(char *f1) {
    // Worked case: "[server]\r" drops the CR, is 8 characters long and is cut in place to
    // "[server]" for the section lookup. "[]" is too short to be a title. f1 is never null here,
    // because the parser only splits lines it already found non-blank.
    size_t len = strlen(f1);
    if (len > 0 && f1[len - 1] == '\r') --len;
    if (len <= 2 || f1[0] != '[' || f1[len - 1] != ']') return false;
    f1[len] = 0;
    return true;
}

}  // namespace

// The text is modified in place: newlines and field separators become NULs. Only a '#' in the
// first column marks a comment. In lenient mode bad lines are logged and skipped and the result is
// always true; otherwise the first bad line stops the parse with false. The middle field of a key
// line is passed to the handler as its fourth argument, which every handler in this file ignores.
bool zv_config_parse(char *text, const zv_cfg_section_t *sections, void *target, bool lenient) {
    const zv_cfg_section_t *current = nullptr;
    int lineno = 0;
    char *line = text;
    while (line && *line) {
        ++lineno;
        // Each line is cut at its newline. The last line may lack one; next is then null, which
        // ends the loop after that line.
        char *nl = strchr(line, '\n');
        char *next = nullptr;
        if (nl) {
            *nl = 0;
            next = nl + 1;
        }
        if (line[0] == '#' || blank_line(line)) {
            line = next;
            continue;
        }
        char *f[3] = {nullptr, nullptr, nullptr};
        int nf = split_fields(line, f);
        // Only the first field is tested, so a line such as "[server] x" still counts as a title.
        if (title_text(f[0])) {
            const zv_cfg_section_t *s = sections;
            while (s->title && strcmp(s->title, f[0]) != 0) ++s;
            if (!s->title) {
                if (!lenient) {
                    ZV_ERR("nonsupport title at line %d\n", lineno);
                    return false;
                }
                ZV_WARN("ignore nonsupport title at line %d\n", lineno);
                // After an unknown title, current is cleared, so that section's key lines are
                // skipped silently at the check below.
                current = nullptr;
            } else {
                current = s;
                // The handler gets one call with title set for each title line, which lets it
                // allocate per-section state such as a new group or a fresh proxy record.
                if (!s->handler(target, true, f[0], nullptr, nullptr)) {
                    if (!lenient) {
                        ZV_ERR("config syntax error, at line %d\n", lineno);
                        return false;
                    }
                    ZV_WARN("ignore nonsupport syntax at line %d\n", lineno);
                }
            }
            line = next;
            continue;
        }
        // A key line needs three fields, as in "key = value"; a bare key or a key without a value
        // lands here.
        if (nf < 3) {
            if (!lenient) {
                ZV_ERR("config syntax error, at line %d\n", lineno);
                return false;
            }
            ZV_WARN("config syntax error, at line %d\n", lineno);
            line = next;
            continue;
        }
        if (!current) {  // before the first known title, or after an unknown one
            line = next;
            continue;
        }
        char *value = f[2];
        // One leading quote and one trailing quote are removed if present. `"a b"` becomes `a b`,
        // and `"abc` becomes `abc`.
        if (value[0] == '"') {
            ++value;
            size_t vl = strlen(value);
            if (vl > 0 && value[vl - 1] == '"') value[vl - 1] = 0;
        }
        if (!current->handler(target, false, f[0], f[1], value)) {
            if (!lenient) {
                ZV_ERR("config syntax error, at line %d\n", lineno);
                return false;
            }
            ZV_WARN("ignore nonsupport syntax at line %d\n", lineno);
        }
        line = next;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Section handlers

namespace {

// Casts the untyped target that zv_config_parse passes along back to the client record.
zvsd_clt_t *C(void *t) {
    return static_cast<zvsd_clt_t *>(t);
}

bool bind_global(zvsd_cfg_global_t *g, const char *key, const char *value) {
    // The key table is built on the stack for each call, with addresses inside g, so one table
    // serves both the sdwan and the saas records. It ends with the null-name entry that
    // zv_config_bind looks for.
    const zv_cfg_key_t keys[] = {
        {"enabled", ZV_CFG_U8, &g->enabled, 0},
        {"userid", ZV_CFG_U32, &g->userid, 0},
        {"groupid", ZV_CFG_U32, &g->groupid, 0},
        {"limit_fwd_up", ZV_CFG_U32, &g->limit_fwd_up, 0},
        {"limit_fwd_down", ZV_CFG_U32, &g->limit_fwd_down, 0},
        {"limit_saas_gp_up", ZV_CFG_U32, &g->limit_saas_gp_up, 0},
        {"limit_saas_gp_down", ZV_CFG_U32, &g->limit_saas_gp_down, 0},
        {"limit_p2p_up", ZV_CFG_U32, &g->limit_p2p_up, 0},
        {"limit_p2p_down", ZV_CFG_U32, &g->limit_p2p_down, 0},
        {"limit_total_up", ZV_CFG_U32, &g->limit_total_up, 0},
        {"limit_total_down", ZV_CFG_U32, &g->limit_total_down, 0},
        {"tun_ifname", ZV_CFG_TEXT, &g->tun_ifname, 0},
        {"layer2_ifname", ZV_CFG_TEXT, &g->layer2_ifname, 0},
        {"tun_ifmtu", ZV_CFG_U16, &g->tun_ifmtu, 0},
        {"encrypt", ZV_CFG_U8, &g->encrypt, 0},
        {"pretend", ZV_CFG_U8, &g->pretend, 0},
        {"autonat", ZV_CFG_U8, &g->autonat, 0},
        {"learn_route", ZV_CFG_U8, &g->learn_route, 0},
        {"hotmodel", ZV_CFG_U8, &g->hotmodel, 0},
        {"saving_mode", ZV_CFG_U8, &g->saving_mode, 0},
        {"p2p_port", ZV_CFG_U16, &g->p2p_port, 0},
        {"p2p_host", ZV_CFG_IPV4, &g->p2p_host, 0},
        {"expires", ZV_CFG_U32, &g->expires, 0},
        {"address", ZV_CFG_IPMASK, &g->address, 0},
        {nullptr, ZV_CFG_NONE, nullptr, 0},
    };
    return zv_config_bind(keys, key, value);
}

bool h_sdwan_global(void *t, bool title, const char *k, const char *, const char *v) {
    // Title lines need no work. Key lines bind into the sdwan part; the saas handler below does
    // the same for the saas part.
    return title || bind_global(&C(t)->sdwan, k, v);
}

bool h_saas_global(void *t, bool title, const char *k, const char *, const char *v) {
    return title || bind_global(&C(t)->saas, k, v);
}

bool h_subnet_extend(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Each "ipmask" line adds one more subnet to subnet_extend, and an unreadable prefix refuses
    // the line.
    const zv_cfg_key_t keys[] = {{"ipmask", ZV_CFG_SUBNETS, &C(t)->subnet_extend, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_subnet_exclude(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    const zv_cfg_key_t keys[] = {{"ipmask", ZV_CFG_SUBNETS, &C(t)->subnet_exclude, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_group(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_clt_t *c = C(t);
    // Every [sdwan_group] title prepends a new zeroed group. Key lines then bind into the list
    // head, which is the group opened by the most recent title, and a key before any group title
    // is refused.
    if (title) {
        auto *g = static_cast<zvsd_cfg_group_t *>(zv_calloc(1, sizeof(zvsd_cfg_group_t)));
        list_prepend(&c->groups, g);
        return true;
    }
    zvsd_cfg_group_t *g = c->groups;
    if (!g) return false;
    const zv_cfg_key_t keys[] = {
        {"groupid", ZV_CFG_U32, &g->groupid, 0},
        {"upstream", ZV_CFG_U32, g->upstream, 4},
        {"framework", ZV_CFG_U8, &g->framework, 0},
        {"allow_visavis", ZV_CFG_U8, &g->allow_visavis, 0},
        {"allow_global", ZV_CFG_U8, &g->allow_global, 0},
        {"family", ZV_CFG_TEXT, &g->family, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool h_forward_config(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    const zv_cfg_key_t keys[] = {{"enabled", ZV_CFG_U8, &C(t)->dns_enabled, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_forward_dns(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    if (strcmp(k, "address") != 0) return false;
    const char *at = strchr(v, '@');
    if (!at) return false;
    size_t n1 = static_cast<size_t>(at - v), n2 = strlen(at + 1);
    zvsd_cfg_dnsfwd_t tmp;
    // both parts present and within their fixed fields (127 and 23 characters)
    if (n1 == 0 || n2 == 0 || n1 >= sizeof tmp.server || n2 >= sizeof tmp.port) return false;
    auto *d = static_cast<zvsd_cfg_dnsfwd_t *>(zv_calloc(1, sizeof(zvsd_cfg_dnsfwd_t)));
    // The node comes from calloc and each part is shorter than its field, so the copied texts stay
    // terminated.
    memcpy(d->server, v, n1);
    memcpy(d->port, at + 1, n2);
    list_prepend(&C(t)->dnsfwd, d);
    return true;
}

// Splits a comma list into a text list, at most ZVSD_DOMAIN_MAX_ITEMS items (further
// items are not taken). Empty items are skipped. False when an item is too long.
bool split_items(const char *s, size_t len, zv_text_t **out, uint32_t *count) {
    // Each list keeps its own count. "a,,b" gives two items. Items past ZVSD_DOMAIN_MAX_ITEMS are
    // dropped without an error. An item that is too long returns false, but items already appended
    // stay on the list for the caller to free.
    const char *p = s, *end = s + len;
    while (p < end && *count < ZVSD_DOMAIN_MAX_ITEMS) {
        const char *c = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char *ie = c ? c : end;
        size_t n = static_cast<size_t>(ie - p);
        if (n > ZVSD_DOMAIN_MAX_ITEM_LEN) return false;
        if (n > 0) {
            zv_text_append(out, zv_text_new(p, n));
            ++*count;
        }
        if (!c) break;
        p = c + 1;
    }
    return true;
}

bool h_domain(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    if (strcmp(k, "record") != 0) return false;
    // The value has the form "zone@host@values1@values2". The text after the third '@' is the
    // second list, including any further '@'.
    const char *a1 = strchr(v, '@');
    const char *a2 = a1 ? strchr(a1 + 1, '@') : nullptr;
    const char *a3 = a2 ? strchr(a2 + 1, '@') : nullptr;
    if (!a3) return false;
    size_t zl = static_cast<size_t>(a1 - v), hl = static_cast<size_t>(a2 - a1 - 1);
    // The node is allocated before the checks, so split_items can fill its lists directly. The
    // field sizes come from this zeroed node.
    zvsd_cfg_domain_t *d = static_cast<zvsd_cfg_domain_t *>(zv_calloc(1, sizeof(zvsd_cfg_domain_t)));
    if (zl == 0 || hl == 0 || zl >= sizeof d->zone || hl >= sizeof d->host ||
        !split_items(a2 + 1, static_cast<size_t>(a3 - a2 - 1), &d->values1, &d->nvalues1) ||
        !split_items(a3 + 1, strlen(a3 + 1), &d->values2, &d->nvalues2)) {
        // The free function walks a list, so the lone node is passed as a one-node list, which
        // frees it along with any items already split into it.
        zvsd_cfg_domain_t *one = d;
        one->next = nullptr;
        zvsd_cfg_domains_free(&one);
        return false;
    }
    memcpy(d->zone, v, zl);
    memcpy(d->host, a1 + 1, hl);
    list_prepend(&C(t)->domains, d);
    return true;
}

bool h_http_proxy(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_clt_t *c = C(t);
    // Each title discards the earlier proxy record and starts a fresh one, so only the last
    // [sdwan_http_proxy] section counts.
    if (title) {
        zvsd_cfg_httpproxy_free(c->httpproxy);
        c->httpproxy = static_cast<zvsd_cfg_httpproxy_t *>(zv_calloc(1, sizeof(zvsd_cfg_httpproxy_t)));
        return true;
    }
    zvsd_cfg_httpproxy_t *p = c->httpproxy;
    if (!p) return false;
    if (strcmp(k, "enabled") == 0) {
        // enabled is read as base 10 only, unlike the bound numeric keys; text that is not a
        // number gives 0.
        p->enabled = static_cast<int32_t>(strtol(v, nullptr, 10));
        return true;
    }
    if (strcmp(k, "hash") == 0) {
        replace_text(&p->hash, v);
        return true;
    }
    if (strcmp(k, "config") == 0) {
        replace_text(&p->config, v);
        // config_len is the byte length of the value after quote removal.
        p->config_len = static_cast<uint32_t>(strlen(v));
        return true;
    }
    return false;
}

bool h_netmap(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Each "map" line prepends one net map, as decoded by the binder.
    const zv_cfg_key_t keys[] = {{"map", ZV_CFG_NETMAPS, &C(t)->netmap, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_viface(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Each "viface" line appends one interface name text.
    const zv_cfg_key_t keys[] = {{"viface", ZV_CFG_TEXTS, &C(t)->viface, 0}, {}};
    return zv_config_bind(keys, k, v);
}

zvsd_cfg_acl_t *acl_get(zvsd_cfg_acl_t **slot) {
    // The ACL record is created on first use. The handlers below call this even for a title line,
    // so a section with no keys still leaves an ACL in place.
    if (!*slot) *slot = static_cast<zvsd_cfg_acl_t *>(zv_calloc(1, sizeof(zvsd_cfg_acl_t)));
    return *slot;
}

// [sdwan_aclp2p] and [sdwan_acluser]: user ids, enabled, aclmode.
bool acl_keys(zvsd_cfg_acl_t *acl, const char *k, const char *v) {
    // The value is a comma list of decimal ids. Zeros and unreadable items are skipped, and
    // repeats are ignored by acl_add_uid: "5,0,x,5,7" adds 5 and 7. The key always succeeds.
    if (strcmp(k, "userid") == 0) {
        const char *p = v;
        for (;;) {
            uint32_t id = static_cast<uint32_t>(strtoul(p, nullptr, 10));
            if (id != 0) acl_add_uid(acl, id);
            const char *c = strchr(p, ',');
            if (!c) break;
            p = c + 1;
        }
        return true;
    }
    const zv_cfg_key_t keys[] = {
        {"enabled", ZV_CFG_U8, &acl->enabled, 0},
        {"aclmode", ZV_CFG_U8, &acl->aclmode, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool acl_rules(zvsd_cfg_acl_t *acl, const char *k, const char *v) {
    // Each "rules" line appends one rule text to the ACL.
    const zv_cfg_key_t keys[] = {{"rules", ZV_CFG_TEXTS, &acl->rules, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_aclp2p(void *t, bool title, const char *k, const char *, const char *v) {
    // The p2p section and its rule section share one ACL record: plain keys come from
    // [sdwan_aclp2p] and rule texts from [sdwan_aclp2p_rule]. The user ACL below is built the same
    // way.
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_p2p);
    return title || acl_keys(acl, k, v);
}
bool h_aclp2p_rule(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_p2p);
    return title || acl_rules(acl, k, v);
}
bool h_acluser(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_user);
    return title || acl_keys(acl, k, v);
}
bool h_acluser_rule(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_user);
    return title || acl_rules(acl, k, v);
}
bool h_aclattr_rule(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_attr);
    return title || acl_rules(acl, k, v);
}
bool h_tap_acl_rule(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_cfg_acl_t *acl = acl_get(&C(t)->acl_tap);
    return title || acl_rules(acl, k, v);
}

bool h_interfaces(void *t, bool title, const char *k, const char *, const char *v) {
    zvsd_clt_t *c = C(t);
    // Only the first title allocates the socket record, with every slot's socket set to -1.
    if (title && !c->qsock) {
        c->qsock = static_cast<zvsd_qsock_t *>(zv_calloc(1, sizeof(zvsd_qsock_t)));
        for (auto &s : c->qsock->slot) s.sock = -1;
        return true;
    }
    // a repeated title arrives here as a key and is refused below
    zvsd_qsock_t *q = c->qsock;
    if (title || !q) return false;
    if (strcmp(k, "ifnames") == 0) {
        // validate every name first so that a refused line changes nothing
        char names[ZVSD_QSOCK_MAX][16] = {};
        uint8_t n = 0;
        const char *p = v;
        // Names are split at commas into a zeroed scratch array; each must be at most 15
        // characters. Names past ZVSD_QSOCK_MAX are ignored. An empty value gives one empty name,
        // and count becomes the number of names taken.
        while (n < ZVSD_QSOCK_MAX) {
            const char *comma = strchr(p, ',');
            size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
            if (len >= sizeof names[0]) return false;
            memcpy(names[n++], p, len);
            if (!comma) break;
            p = comma + 1;
        }
        // The whole 16-byte entry is copied, so the terminator and zero padding come along.
        for (uint8_t i = 0; i < n; ++i) memcpy(q->iface[i].name, names[i], sizeof names[i]);
        q->count = n;
        return true;
    }
    if (strcmp(k, "weight") == 0) {
        const char *p = v;
        // Up to ZVSD_QSOCK_MAX comma-separated decimal weights are truncated to 8 bits, so 300
        // becomes 44. Slots not listed keep their old weight, and weights are not tied to count.
        for (int i = 0; i < ZVSD_QSOCK_MAX; ++i) {
            q->iface[i].weight = static_cast<uint8_t>(strtoul(p, nullptr, 10));
            const char *comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
        return true;
    }
    const zv_cfg_key_t keys[] = {{"mode", ZV_CFG_U8, &q->mode, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool server_keys(zvsd_cfg_servers_t *s, bool title, const char *k, const char *v) {
    // This function is shared by [server] and [custom_server], each with its own block. The first
    // title allocates the block's forward table with every socket set to -1.
    if (title && !s->fwd) {
        s->fwd = static_cast<zvsd_fwd_table_t *>(zv_calloc(1, sizeof(zvsd_fwd_table_t)));
        for (auto &e : s->fwd->entry) e.sock = -1;
        return true;
    }
    if (title || !s->fwd) return false;  // a repeated title is refused as a key
    zvsd_fwd_table_t *f = s->fwd;
    // Each host replaces the previous host of its entry, up to ZVSD_FWD_MAX entries, and count
    // becomes the number given. Ports are left alone and matched by position with
    // forward_ports_ext: hosts "a,b" with ports "80,81" give a:80 and b:81, whichever key comes
    // first in the file.
    if (strcmp(k, "forward_hosts_ext") == 0) {
        const char *p = v;
        uint8_t n = 0;
        while (n < ZVSD_FWD_MAX) {
            const char *comma = strchr(p, ',');
            size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
            zvsd_fwd_entry_t &e = f->entry[n++];
            free(e.host);
            e.host = static_cast<char *>(zv_malloc(len + 1));
            memcpy(e.host, p, len);
            e.host[len] = 0;
            e.sock = -1;
            if (!comma) break;
            p = comma + 1;
        }
        // entries beyond the new count no longer belong to the table
        for (uint8_t i = n; i < ZVSD_FWD_MAX; ++i) {
            free(f->entry[i].host);
            f->entry[i].host = nullptr;
        }
        f->count = n;
        return true;
    }
    if (strcmp(k, "forward_ports_ext") == 0) {
        const char *p = v;
        // Ports are decimal and truncated to 16 bits. Entries not listed keep their old port.
        for (int i = 0; i < ZVSD_FWD_MAX; ++i) {
            f->entry[i].port = static_cast<uint16_t>(strtoul(p, nullptr, 10));
            const char *comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
        return true;
    }
    const zv_cfg_key_t keys[] = {
        {"forward_host", ZV_CFG_TEXT, &s->forward_host, 0},
        {"p2pcatd_host", ZV_CFG_TEXT, &s->p2pcatd_host, 0},
        {"report_host", ZV_CFG_TEXT, &s->report_host, 0},
        {"saas_host", ZV_CFG_TEXT, &s->saas_host, 0},
        {"forward_port", ZV_CFG_U16, &s->forward_port, 0},
        {"p2pcatd_port", ZV_CFG_U16, &s->p2pcatd_port, 0},
        {"report_port", ZV_CFG_U16, &s->report_port, 0},
        {"saas_port", ZV_CFG_U16, &s->saas_port, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool h_custom_server(void *t, bool title, const char *k, const char *, const char *v) {
    // Both blocks share server_keys; merge_servers later lets values from the custom block
    // override the server block.
    return server_keys(&C(t)->custom, title, k, v);
}
bool h_server(void *t, bool title, const char *k, const char *, const char *v) {
    return server_keys(&C(t)->server, title, k, v);
}

bool h_center(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // The timestamp is bound as a 32-bit number into center_time.
    const zv_cfg_key_t keys[] = {{"timestamp", ZV_CFG_U32, &C(t)->center_time, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_location(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Both keys replace any earlier text of the same key.
    const zv_cfg_key_t keys[] = {
        {"country", ZV_CFG_TEXT, &C(t)->country, 0},
        {"province", ZV_CFG_TEXT, &C(t)->province, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool h_saas_qsock(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Here ifnames is a single text, unlike the comma-split names of [sdwan_interfaces].
    const zv_cfg_key_t keys[] = {
        {"ifnames", ZV_CFG_TEXT, &C(t)->saas_ifname, 0},
        {"areaid", ZV_CFG_U32, &C(t)->saas_areaid, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool h_saas_mode(void *t, bool title, const char *k, const char *, const char *v) {
    if (title) return true;
    // Both flags are bound as 8-bit numbers.
    const zv_cfg_key_t keys[] = {
        {"client_fast", ZV_CFG_U8, &C(t)->client_fast, 0},
        {"client_flow", ZV_CFG_U8, &C(t)->client_flow, 0},
        {},
    };
    return zv_config_bind(keys, k, v);
}

bool string_list(zv_text_t **list, bool title, const char *k, const char *v) {
    // All six saas list sections below use the key "string", and each line appends one text to
    // that section's list.
    if (title) return true;
    const zv_cfg_key_t keys[] = {{"string", ZV_CFG_TEXTS, list, 0}, {}};
    return zv_config_bind(keys, k, v);
}

bool h_udomain_extend(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_udomain_extend, title, k, v);
}
bool h_udomain_exclude(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_udomain_exclude, title, k, v);
}
bool h_usrc_ip(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_usrc_ip, title, k, v);
}
bool h_usrc_mac(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_usrc_mac, title, k, v);
}
bool h_udst_ip_extend(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_udst_ip_extend, title, k, v);
}
bool h_udst_ip_exclude(void *t, bool title, const char *k, const char *, const char *v) {
    return string_list(&C(t)->saas_udst_ip_exclude, title, k, v);
}

}  // namespace

// Titles include their brackets, because the parser compares them with the whole first field. The
// lookup is linear, the first match wins, and the table ends with a null title.
extern "C" const zv_cfg_section_t zvsd_clt_sections[] = {
    {"[sdwan_global]", h_sdwan_global},
    {"[sdwan_subnet_extend]", h_subnet_extend},
    {"[sdwan_subnet_exclude]", h_subnet_exclude},
    {"[sdwan_group]", h_group},
    {"[sdwan_forward_config]", h_forward_config},
    {"[sdwan_forward_dns]", h_forward_dns},
    {"[sdwan_domain]", h_domain},
    {"[sdwan_http_proxy]", h_http_proxy},
    {"[sdwan_netmap]", h_netmap},
    {"[sdwan_viface]", h_viface},
    {"[sdwan_aclp2p]", h_aclp2p},
    {"[sdwan_aclp2p_rule]", h_aclp2p_rule},
    {"[sdwan_acluser]", h_acluser},
    {"[sdwan_interfaces]", h_interfaces},
    {"[sdwan_acluser_rule]", h_acluser_rule},
    {"[sdwan_aclattr_rule]", h_aclattr_rule},
    {"[sdwan_tap_acl_rule]", h_tap_acl_rule},
    {"[custom_server]", h_custom_server},
    {"[server]", h_server},
    {"[center]", h_center},
    {"[location]", h_location},
    {"[saas_global]", h_saas_global},
    {"[saas_qsock]", h_saas_qsock},
    {"[saas_mode]", h_saas_mode},
    {"[saas_udomain_extend]", h_udomain_extend},
    {"[saas_udomain_exclude]", h_udomain_exclude},
    {"[saas_usrc_ip]", h_usrc_ip},
    {"[saas_usrc_mac]", h_usrc_mac},
    {"[saas_udst_ip_extend]", h_udst_ip_extend},
    {"[saas_udst_ip_exclude]", h_udst_ip_exclude},
    {nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------
// Loader

// Moves a block's single forward_host/forward_port pair into its table.
static void merge_forward_pair(zvsd_cfg_servers_t *s) {
    // A host without a port is dropped. The port is cleared at the end in every case, so a port
    // without a host disappears too.
    if (s->forward_host && s->forward_port == 0) {
        free(s->forward_host);
        s->forward_host = nullptr;
    }
    // The pair is appended to the table, which is created when missing. Ownership of the host text
    // moves into the entry. A table with one entry plus "h" and 443 gets h:443 as its second
    // entry, with count 2.
    if (s->forward_host && s->forward_port != 0) {
        if (!s->fwd) {
            s->fwd = static_cast<zvsd_fwd_table_t *>(zv_calloc(1, sizeof(zvsd_fwd_table_t)));
            for (auto &e : s->fwd->entry) e.sock = -1;
        }
        zvsd_fwd_table_t *f = s->fwd;
        zvsd_fwd_entry_t *e;
        if (f->count < ZVSD_FWD_MAX) {
            e = &f->entry[f->count++];
        } else {
            e = &f->entry[ZVSD_FWD_MAX - 1];  // table full: the fourth entry is replaced
        }
        free(e->host);
        e->host = s->forward_host;
        e->port = s->forward_port;
        e->sock = -1;
        s->forward_host = nullptr;
    }
    s->forward_port = 0;
}

// The value from src takes ownership and replaces dst only when src is set; otherwise dst keeps
// its value.
static void take_host(char **dst, char **src) {
    if (!*src) return;
    free(*dst);
    *dst = *src;
    *src = nullptr;
}

// Each block's own forward pair is merged first, so a custom pair lands in the custom table.
// Custom hosts and non-zero ports then override the server block. A custom forward table replaces
// the server's whole table rather than adding to it. Finally the custom block is freed and zeroed.
static void merge_servers(zvsd_clt_t *clt) {
    zvsd_cfg_servers_t *s = &clt->server, *c = &clt->custom;
    merge_forward_pair(s);
    merge_forward_pair(c);
    take_host(&s->p2pcatd_host, &c->p2pcatd_host);
    take_host(&s->report_host, &c->report_host);
    take_host(&s->saas_host, &c->saas_host);
    if (c->p2pcatd_port) s->p2pcatd_port = c->p2pcatd_port;
    if (c->report_port) s->report_port = c->report_port;
    if (c->saas_port) s->saas_port = c->saas_port;
    if (c->fwd) {
        zvsd_fwd_table_free(s->fwd);
        s->fwd = c->fwd;
        c->fwd = nullptr;
    }
    zvsd_cfg_servers_free(c);
}

bool zvsd_clt_config_load(char *text, zvsd_clt_t *clt) {
    // The defaults are set before parsing, so file values override them.
    replace_text(&clt->sdwan.tun_ifname, "sdwan");
    clt->sdwan.tun_ifmtu = 1500;
    clt->main_sock = -1;
    clt->saas_sock = -1;
    // The parse is lenient: bad lines are only logged, and the result is always true, so it is not
    // tested.
    zv_config_parse(text, zvsd_clt_sections, clt, true);
    if (clt->sdwan.enabled) {
        // The group parse step runs only for an enabled sdwan part with frame operations
        // registered. A failure there ends the load before the server merge and the checks.
        if (g_frame_ops && !g_frame_ops->parse(clt)) return false;
    }
    merge_servers(clt);
    return zvsd_clt_config_check(clt);
}

// The checks read the merged server block, so they must follow merge_servers. The saas checks come
// first. A disabled sdwan part then passes at once, whatever its other fields hold.
bool zvsd_clt_config_check(zvsd_clt_t *clt) {
    const zvsd_cfg_servers_t *s = &clt->server;
    if (clt->saas.enabled) {
        // pretend must be in 0..9.
        if (clt->saas.pretend > 9) {
            ZV_ERR("[saas] config error: param pretend invalid\n");
            return false;
        }
        if (!s->saas_host || s->saas_port == 0) {
            ZV_ERR("[saas] config error: need param saas_host,saas_port\n");
            return false;
        }
        if (clt->saas.userid == 0) {
            ZV_ERR("[saas] config error: need param userid\n");
            return false;
        }
        if (clt->saas.address.addr == 0) {
            ZV_ERR("[saas] config error: need param address\n");
            return false;
        }
    }
    if (!clt->sdwan.enabled) return true;
    const zvsd_cfg_global_t *g = &clt->sdwan;
    if (g->pretend > 9) {
        ZV_ERR("[sdwan_global] config error: param pretend invalid\n");
        return false;
    }
    if (!s->fwd || s->fwd->count == 0) {
        ZV_ERR("[sdwan_global] config error: need param forward_host,forward_port\n");
        return false;
    }
    if (!s->p2pcatd_host || s->p2pcatd_port == 0) {
        ZV_ERR("[sdwan_global] config error: need param p2pcatd_host,p2pcatd_port\n");
        return false;
    }
    if (!s->report_host || s->report_port == 0) {
        ZV_ERR("[sdwan_global] config error: need param report_host,report_port\n");
        return false;
    }
    if (g->userid == 0) {
        ZV_ERR("[sdwan_global] config error: need param userid\n");
        return false;
    }
    if (g->address.addr == 0) {
        ZV_ERR("[sdwan_global] config error: need param address\n");
        return false;
    }
    if (!clt->groups) {
        ZV_ERR("[sdwan_group] config error: need a group config\n");
        return false;
    }
    // A missing DNS forwarder only warns and missing domains only inform; neither refuses the
    // configuration.
    if (!clt->dnsfwd)
        ZV_WARN("[sdwan_forward_dns] please note that the dns forwarding server address is empty\n");
    if (!clt->domains)
        ZV_INFO("[sdwan_domain] config info: user did not set up domain name resolution service\n");
    // A p2p port of 0 is accepted; any other value must be within 1025..65000.
    if (g->p2p_port != 0 && (g->p2p_port < 1025 || g->p2p_port > 65000)) {
        ZV_ERR("[sdwan_group] config error: p2p_port range 1025 ~ 65000\n");
        return false;
    }
    // Every extend subnet needs a non-zero address and a non-zero prefix, and every group below
    // needs a non-zero group id.
    for (const zv_subnet_t *n = clt->subnet_extend; n; n = n->next) {
        if (n->addr == 0 || n->prefix == 0) {
            ZV_ERR("[sdwan_global] config error: param local_subnets invalid\n");
            return false;
        }
    }
    for (const zvsd_cfg_group_t *gr = clt->groups; gr; gr = gr->next) {
        if (gr->groupid == 0) {
            ZV_ERR("[sdwan_group] config error: need param group_id\n");
            return false;
        }
    }
    return true;
}
