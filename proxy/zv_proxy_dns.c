/*
 * Keeps a process-wide list of IPv4 name servers and builds and parses the wire form of A queries
 * for the own resolver. zv_dns_servers fills the shared list under a mutex on first use, and
 * zv_dns_servers_reset empties it so the next call reads the file again. zv_dns_build_query writes
 * a 12-byte header, the encoded name, type and class. zv_dns_parse_reply checks the id and reply
 * bit, steps over the questions and copies the A records of the answer section.
 */
#include "zv_proxy_dns.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "zv_event_fs.h"
#include "zv_settings.h"

/* Shared by every caller; count 0 means not yet filled, which makes zv_dns_servers read the file
   on its next call. */
static zv_dns_servers_t g_servers;
static pthread_mutex_t g_servers_lock = PTHREAD_MUTEX_INITIALIZER;

int zv_dns_read_resolv_conf(const char *path, zv_dns_servers_t *out) {
    /* Cleared first so a failed open leaves count 0 and empty entries. */
    memset(out, 0, sizeof(*out));
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    char line[256];
    /* Comment lines, lines not starting with "nameserver", IPv6 entries and text inet_pton rejects
       are skipped, so only IPv4 addresses are stored. */
    while (out->count < ZV_DNS_MAX_SERVERS && fgets(line, sizeof(line), f)) {
        if (line[0] == '#') continue;
        if (strncmp(line, "nameserver", 10) != 0) continue;
        /* The newline is cut first, since " \t" alone would leave it on the address token. */
        line[strcspn(line, "\r\n")] = '\0';
        char *save = NULL;
        char *tok = strtok_r(line, " \t", &save);
        tok = tok ? strtok_r(NULL, " \t", &save) : NULL;
        if (!tok || strchr(tok, ':')) continue;
        struct in_addr a;
        if (inet_pton(AF_INET, tok, &a) != 1) continue;
        /* An accepted IPv4 text has at most 15 characters, so it fits the 16-byte slot with its
           terminator. */
        snprintf(out->addr[out->count++], sizeof(out->addr[0]), "%s", tok);
    }
    fclose(f);
    return out->count;
}

const zv_dns_servers_t *zv_dns_servers(void) {
    pthread_mutex_lock(&g_servers_lock);
    /* A file that opens but holds no usable line keeps count 0, so it is read again on every call;
       only a failed open falls back to the built-in pair. */
    if (g_servers.count == 0) {
        if (zv_dns_read_resolv_conf(g_zv_settings.resolv_conf, &g_servers) < 0) {
            zv_log(ZV_LOG_ERROR, "Failed opening %s file \n", g_zv_settings.resolv_conf);
            g_servers.count = 2;
            snprintf(g_servers.addr[0], sizeof(g_servers.addr[0]), "%s", "223.5.5.5");
            snprintf(g_servers.addr[1], sizeof(g_servers.addr[1]), "%s", "114.114.114.114");
        }
    }
    pthread_mutex_unlock(&g_servers_lock);
    return &g_servers;
}

void zv_dns_servers_reset(void) {
    pthread_mutex_lock(&g_servers_lock);
    memset(&g_servers, 0, sizeof(g_servers));
    pthread_mutex_unlock(&g_servers_lock);
}

int zv_dns_build_query(uint8_t *out, size_t cap, uint16_t id, const char *host, size_t host_len) {
    if (host_len > 0 && host[host_len - 1] == '.') --host_len; /* fully qualified form */
    /* The query takes 12 header bytes, host_len + 2 for the name (each dot becomes a length byte,
       plus a leading length byte and the closing zero) and 4 for type and class: "a.bc" needs 18 +
       4 = 22 bytes. */
    if (host_len == 0 || host_len > 253 || cap < 18 + host_len) return -1;
    size_t n = 0;
    out[n++] = (uint8_t)(id >> 8);
    out[n++] = (uint8_t)id;
    out[n++] = 0x01; /* recursion desired */
    out[n++] = 0x00;
    /* One question and no answer, authority or additional records, each count a big-endian 16-bit
       value. */
    const uint8_t counts[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(out + n, counts, 8);
    n += 8;
    size_t start = 0;
    /* i == host_len acts as a final dot so the last label is written; an empty label from ".." or
       a leading dot, or one over 63 bytes, fails the query. */
    for (size_t i = 0; i <= host_len; ++i) {
        if (i < host_len && host[i] != '.') continue;
        size_t label = i - start;
        if (label == 0 || label > 63) return -1;
        out[n++] = (uint8_t)label;
        memcpy(out + n, host + start, label);
        n += label;
        start = i + 1;
    }
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 1; /* type A */
    out[n++] = 0;
    out[n++] = 1; /* class IN */
    return (int)n;
}

/* Steps over a (possibly compressed) name; returns the offset after it or -1. */
static long zv_dns_skip_name(const uint8_t *m, size_t len, size_t off) {
    /* A compression pointer ends the name after its two bytes and is not followed; the guard caps
       a name at 128 labels. */
    for (int guard = 0; guard < 128; ++guard) {
        if (off >= len) return -1;
        uint8_t b = m[off];
        if (b == 0) return (long)off + 1;
        if ((b & 0xC0) == 0xC0) return off + 2 <= len ? (long)off + 2 : -1;
        /* Top bits 01 or 10 are neither a length nor a pointer, so the name is malformed. */
        if ((b & 0xC0) != 0) return -1;
        off += 1u + b;
    }
    return -1;
}

static uint16_t zv_be16(const uint8_t *p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}

int zv_dns_parse_reply(const uint8_t *msg, size_t len, uint16_t id, struct in_addr *out, int max) {
    /* Rejects messages shorter than a header, replies to another id and messages with the reply
       bit clear. */
    if (len < 12 || zv_be16(msg) != id || !(msg[2] & 0x80)) return -1;
    unsigned qd = zv_be16(msg + 4), an = zv_be16(msg + 6);
    size_t off = 12;
    for (unsigned i = 0; i < qd; ++i) {
        long o = zv_dns_skip_name(msg, len, off);
        /* Each question is a name followed by 4 bytes of type and class. */
        if (o < 0 || (size_t)o + 4 > len) return -1;
        off = (size_t)o + 4;
    }
    int found = 0;
    for (unsigned i = 0; i < an && found < max; ++i) {
        long o = zv_dns_skip_name(msg, len, off);
        /* A cut-off or malformed answer ends the scan but keeps the addresses already found. */
        if (o < 0 || (size_t)o + 10 > len) break;
        off = (size_t)o;
        /* The record header is type, class, a 4-byte TTL and the data length, 10 bytes in all;
           non-A records such as CNAME are stepped over by rdlen. */
        uint16_t type = zv_be16(msg + off), klass = zv_be16(msg + off + 2), rdlen = zv_be16(msg + off + 8);
        off += 10;
        if (off + rdlen > len) break;
        if (type == 1 && klass == 1 && rdlen == 4) memcpy(&out[found++], msg + off, 4);
        off += rdlen;
    }
    return found;
}
