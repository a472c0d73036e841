// DNS client wire side: A/IN queries to a short list of resolver servers and the
// parsing of their replies into a name-cache entry (RFC 1035, UDP).
//
// Only replies that come from the server the current attempt went to and that carry
// the pending query's identifier are parsed; anything else is ignored, so a stray or
// forged datagram cannot fill the cache.
#include "base/zv_dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "base/zv_utils.h"

// Parsed the same way as a configured list, whenever null is passed or no list has been set up
// before first use.
static const char *const k_default_servers = "114.114.114.114,114.114.115.115,223.5.5.5,223.6.6.6";

static struct sockaddr_in g_servers[ZV_DNS_MAX_SERVERS];
// zv_dns_server_count and zv_dns_load_env install the default list lazily while this is still
// negative.
static int g_nservers = -1;  // -1: not yet set up

// Parses comma-separated "address" or "address:port" items, with 53 as the default port. Any bad
// item rejects the whole list: an empty item, one over 21 characters, more than ZV_DNS_MAX_SERVERS
// items, a bad port, or text that is not IPv4. count is written only on success.
static int parse_server_list(const char *list, struct sockaddr_in *out, int *count) {
    int n = 0;
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // 21 is the longest valid item: 15 characters of dotted quad, the colon, and a 5-digit
        // port.
        if (len == 0 || len > 21 || n == ZV_DNS_MAX_SERVERS) return -1;
        char item[22];
        memcpy(item, p, len);
        item[len] = '\0';
        unsigned port = 53;
        char *colon = strchr(item, ':');
        if (colon) {
            *colon = '\0';
            char *stop = nullptr;
            unsigned long v = strtoul(colon + 1, &stop, 10);
            if (colon[1] == '\0' || *stop != '\0' || v == 0 || v > 65535) return -1;
            port = (unsigned)v;
        }
        struct in_addr a;
        if (inet_pton(AF_INET, item, &a) != 1) return -1;
        memset(&out[n], 0, sizeof out[n]);
        out[n].sin_family = AF_INET;
        out[n].sin_addr = a;
        out[n].sin_port = htons((uint16_t)port);
        n++;
        p = end ? end + 1 : p + len;
        // A comma at the very end would otherwise end the loop silently instead of being rejected
        // as an empty item.
        if (end && *p == '\0') return -1;  // trailing comma
    }
    if (n == 0) return -1;
    *count = n;
    return 0;
}

// Parsing into tmp leaves the current list untouched when the new one is rejected.
int zv_dns_set_servers(const char *list) {
    struct sockaddr_in tmp[ZV_DNS_MAX_SERVERS];
    int n = 0;
    if (parse_server_list(list ? list : k_default_servers, tmp, &n) != 0) return -1;
    memcpy(g_servers, tmp, sizeof tmp);
    g_nservers = n;
    return 0;
}

static uint32_t g_mark = ZV_DNS_MARK_DEFAULT;

uint32_t zv_dns_mark(void) {
    return g_mark;
}

// A mark of zero is refused and leaves the current mark in place.
int zv_dns_set_mark(uint32_t mark) {
    if (mark == 0) return -1;
    g_mark = mark;
    return 0;
}

// On Linux, setting SO_MARK needs network-admin privilege. Failure is logged once per process and
// reported to each caller.
int zv_dns_mark_socket(int fd) {
    static bool warned = false;
    uint32_t mark = g_mark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return 0;
    if (!warned) ZV_WARN("cannot mark DNS socket (SO_MARK %#x): %s\n", mark, strerror(errno));
    warned = true;
    return -1;
}

int zv_dns_load_env(void) {
    if (const char *m = getenv("ZV_DNS_MARK"); m && *m) {
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal.
        unsigned long v = strtoul(m, &end, 0);
        // A leading '-' is refused because strtoul would wrap it into a large positive value. On
        // this error the server variable is not read at all.
        if (errno || *end != '\0' || m[0] == '-' || v == 0 || v > 0xfffffffful) {
            ZV_ERR("ZV_DNS_MARK rejected: `%s` is not a mark from 1 to 0xffffffff\n", m);
            return -1;
        }
        g_mark = static_cast<uint32_t>(v);
    }
    const char *env = getenv("ZV_DNS_SERVERS");
    if (env && *env) {
        if (zv_dns_set_servers(env) == 0) return 0;
        ZV_ERR("ZV_DNS_SERVERS: cannot parse server list `%s`, keeping the current one\n", env);
        // A rejected list keeps the current one, or installs the default if none has been set up
        // yet, so lookups still have servers.
        if (g_nservers < 0) zv_dns_set_servers(nullptr);
        return -1;
    }
    if (g_nservers < 0) zv_dns_set_servers(nullptr);
    return 0;
}

int zv_dns_server_count(void) {
    if (g_nservers < 0) zv_dns_set_servers(nullptr);
    return g_nservers;
}

// The attempt number picks servers in turn: with 4 servers, attempts 0..5 use servers 0,1,2,3,0,1.
// Sending and receiving with the same e->retry therefore use the same server.
struct sockaddr_in zv_dns_server_for(unsigned attempt) {
    int n = zv_dns_server_count();
    return g_servers[attempt % (unsigned)n];
}

// ---------------------------------------------------------------------------------------
// Query

int zv_dns_build_query(const char *name, zv_dns_entry_t *e) {
    size_t nlen = name ? strlen(name) : 0;
    if (nlen == 0 || nlen > ZV_DNS_NAME_MAX) return -1;
    // Labels must be 1..63 characters: no leading, trailing or doubled dots.
    size_t label = 0;
    // The loop runs one step past the end so the last label is checked too: "a..b" fails at the
    // second dot with an empty label, and "a." fails at the end.
    for (size_t i = 0; i <= nlen; i++) {
        if (i == nlen || name[i] == '.') {
            if (label == 0 || label > 63) return -1;
            label = 0;
        } else {
            label++;
        }
    }
    // 12 header bytes, nlen+2 bytes of encoded name and 4 bytes of type and class. For example,
    // "ab.c" encodes as 2,'a','b',1,'c',0, which is 6 bytes = 4+2, so qlen is 22.
    size_t qlen = nlen + 18;
    uint8_t *q = (uint8_t *)zv_calloc(1, qlen);
    // The identifier tells this query's answer from a late answer to an earlier one:
    // the millisecond tick and a running count, mixed.
    static uint32_t query_seq = 0;
    // The running count is shifted into high bits so two queries in the same millisecond still
    // differ before mixing. The 16 bits come from the middle of the mixed value.
    uint16_t id = (uint16_t)(zv_mix32((uint32_t)zv_tick_ms() ^ (++query_seq << 20)) >> 8);
    q[0] = (uint8_t)(id >> 8);
    q[1] = (uint8_t)id;
    q[2] = 0x01;  // recursion desired
    q[5] = 1;     // one question
    // name: each label as length byte and characters
    uint8_t *lenp = &q[12];
    uint8_t *w = lenp + 1;
    for (size_t i = 0; i < nlen; i++) {
        if (name[i] == '.') {
            *lenp = (uint8_t)(w - lenp - 1);
            lenp = w++;
        } else {
            *w++ = (uint8_t)name[i];
        }
    }
    *lenp = (uint8_t)(w - lenp - 1);
    *w++ = 0;
    *w++ = 0;
    *w++ = 1;  // type A
    *w++ = 0;
    *w++ = 1;  // class IN
    // The entry owns its query buffer, and building a query again frees the previous one.
    free(e->query);
    e->query = q;
    e->query_len = (uint16_t)qlen;
    e->query_id = id;
    return (int)qlen;
}

int zv_dns_send(int sock, zv_dns_entry_t *e) {
    if (!e->query) return -1;
    struct sockaddr_in to = zv_dns_server_for(e->retry);
    ssize_t n = sendto(sock, e->query, e->query_len, 0, (const struct sockaddr *)&to, sizeof to);
    // A short send counts as a failure just like an error.
    if (n != (ssize_t)e->query_len) {
        ZV_DEBUG("dns send to %s failed: %s\n", inet_ntoa(to.sin_addr), strerror(errno));
        return -1;
    }
    return 0;
}

bool zv_dns_recv(int sock, zv_dns_entry_t *e) {
    return zv_dns_receive(sock, e) == ZV_DNS_OK;
}

// Reads exactly one datagram. The result is ZV_DNS_IGNORED for a read error, the wrong sender or
// the wrong identifier; ZV_DNS_OK or ZV_DNS_FAILED comes only from zv_dns_parse.
int zv_dns_receive(int sock, zv_dns_entry_t *e) {
    uint8_t buf[ZV_DNS_REPLY_MAX];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, (struct sockaddr *)&from, &fromlen);
    if (n <= 0) return ZV_DNS_IGNORED;
    // The expected sender is recomputed from e->retry, so it must not change between the send and
    // this receive.
    struct sockaddr_in want = zv_dns_server_for(e->retry);
    if (fromlen < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != want.sin_addr.s_addr ||
        from.sin_port != want.sin_port) {
        ZV_DEBUG("dns reply from unexpected sender %s:%u ignored\n", inet_ntoa(from.sin_addr),
                 ntohs(from.sin_port));
        return ZV_DNS_IGNORED;
    }
    // The identifier must match the one saved by zv_dns_build_query for this entry.
    if (n < 2 || ((uint16_t)(buf[0] << 8 | buf[1])) != e->query_id) {
        ZV_DEBUG("dns reply with unexpected identifier ignored\n");
        return ZV_DNS_IGNORED;
    }
    return zv_dns_parse(buf, (size_t)n, e) ? ZV_DNS_OK : ZV_DNS_FAILED;
}

// ---------------------------------------------------------------------------------------
// Reply

bool zv_dns_parse(const uint8_t *msg, size_t len, zv_dns_entry_t *e) {
    // At least one byte past the 12-byte header is required, because the question name is read
    // from offset 12.
    if (!msg || len <= 12 || !e || !e->name) return false;
    const char *name = e->name;
    size_t nlen = strlen(name);

    // Question: the name we asked for, label by label, with the exact letters.
    size_t qname_len = strnlen((const char *)msg + 12, len - 12);
    // The encoded name before its zero byte is one byte longer than the dotted name, since a
    // length byte replaces each dot and one more leads. "ab.c" gives 5.
    if (qname_len != nlen + 1) return false;
    size_t off = 12;
    size_t npos = 0;
    // Labels are compared byte for byte, so the letter case in the reply must match the name
    // exactly.
    while (msg[off] != 0) {
        size_t l = msg[off];
        if (off + 1 + l >= len) {
            ZV_DEBUG("dns parser err: overflow length\n");
            return false;
        }
        if (npos + l > nlen || memcmp(msg + off + 1, name + npos, l) != 0 ||
            (npos + l < nlen && name[npos + l] != '.')) {
            ZV_DEBUG("dns parser err: invalid name\n");
            return false;
        }
        npos += l + 1;
        off += 1 + l;
    }
    if (npos != nlen + 1) {
        ZV_DEBUG("dns parser err: invalid name\n");
        return false;
    }
    // The question's type and class are skipped without being checked.
    off += 1 + 4;  // terminating zero, type, class
    if (off > len) {
        ZV_DEBUG("dns parser err: overflow length\n");
        return false;
    }

    unsigned ancount = (unsigned)(msg[6] << 8 | msg[7]);
    uint32_t now = zv_now_sec();
    // A reply with no answers is cached as one all-zero address with the ZV_DNS_TTL_NONE lifetime
    // and counts as success.
    if (ancount == 0) {
        memset(e->addr, 0, sizeof e->addr);
        e->count = 1;
        e->rr = 0;
        e->expiry = now + ZV_DNS_TTL_NONE;
        ZV_DEBUG("No such name: %s\n", name);
        return true;
    }

    memset(e->addr, 0, sizeof e->addr);
    e->count = 0;
    e->rr = 0;
    // Names ending in a two-byte compression pointer are skipped without being followed. A
    // malformed record stops the loop but keeps the addresses already collected.
    for (unsigned i = 0; i < ancount; i++) {
        // owner name: labels up to the zero byte, or ending in a 2-byte pointer
        bool ok = true;
        for (;;) {
            if (off >= len) {
                ok = false;
                break;
            }
            uint8_t b = msg[off];
            if (b >= 192) {
                off += 2;
                break;
            }
            if (b >= 64) {  // reserved label types
                ok = false;
                break;
            }
            if (b == 0) {
                off += 1;
                break;
            }
            off += 1 + b;
        }
        // type, class, time-to-live and data length must follow
        if (!ok || off > len || len - off < 10) break;
        unsigned type = (unsigned)(msg[off] << 8 | msg[off + 1]);
        unsigned klass = (unsigned)(msg[off + 2] << 8 | msg[off + 3]);
        size_t rdlen = (size_t)(msg[off + 8] << 8 | msg[off + 9]);
        off += 10;
        // The record data must fit in what is left of the reply.
        if (rdlen > len - off) break;
        // Only A records of class IN with 4-byte data are kept; other records, such as aliases,
        // are stepped over by rdlen.
        if (type == 1 && klass == 1 && rdlen == 4) {
            uint32_t a;
            memcpy(&a, msg + off, 4);
            if (e->count == 0) ZV_DEBUG(" domain: %s\n", name);
            ZV_DEBUG("address: %u.%u.%u.%u\n", msg[off], msg[off + 1], msg[off + 2], msg[off + 3]);
            // The address is copied unchanged, in network byte order.
            e->addr[e->count++] = a;
            if (e->count == ZV_DNS_MAX_ADDRS) break;
        }
        off += rdlen;
    }
    // Answers without a usable A record fail, with the entry's addresses already cleared.
    if (e->count == 0) {
        ZV_DEBUG("can't resolve '%s'\n", name);
        return false;
    }
    // The lifetime is the fixed ZV_DNS_TTL_FOUND; the reply's own time-to-live is read past and
    // not used.
    e->expiry = now + ZV_DNS_TTL_FOUND;
    return true;
}
