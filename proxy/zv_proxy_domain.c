/*
 * Stores destination host names in a fixed array of ZV_DOMAIN_BUCKETS circular lists, each entry
 * owning a copy of its name. The bucket index comes from lookup3 over the lower-cased name and
 * find compares length and text without regard to case, so case variants count as one name. Insert
 * refuses duplicates; lookup_host tries the host and then each shorter suffix after a dot. Domain
 * files feed insert line by line, giving every domain of a line the same address and mark.
 */
#include "zv_proxy_domain.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_lookup3.h"

/* Host names compare without regard to ASCII case, so the bucket key is taken over the
 * lower-cased name: names that differ only in case land in the same bucket. */
uint32_t zv_proxy_domain_bucket(const char *name, size_t len) {
    /* Names up to 256 bytes are lowered in a stack buffer; longer ones get a heap copy freed
       before returning. */
    uint8_t small[256] = {0};
    uint8_t *lower = len <= sizeof(small) ? small : zv_calloc(len);
    for (size_t i = 0; i < len; ++i) lower[i] = (uint8_t)tolower((unsigned char)name[i]);
    uint32_t h = hashlittle(lower, len, 0);
    if (lower != small) zv_free(lower);
    /* Multiplying the hash by the bucket count and keeping the upper 32 bits maps it onto 0 to
       ZV_DOMAIN_BUCKETS - 1 without division: a hash of 0x80000000 gives bucket 51200. */
    return (uint32_t)(((uint64_t)h * ZV_DOMAIN_BUCKETS) >> 32);
}

static int zv_domain_equal(const zv_domain_entry_t *e, const char *name, size_t len) {
    /* Length is checked first so a stored name that is only a prefix of name does not match. */
    return e->domain_len == len && strncasecmp(e->domain, name, len) == 0;
}

zv_proxy_domain_t *zv_proxy_domain_create(void) {
    zv_proxy_domain_t *t = zv_calloc(sizeof(*t));
    t->bucket_count = ZV_DOMAIN_BUCKETS;
    t->buckets = zv_calloc(sizeof(zv_list_t) * ZV_DOMAIN_BUCKETS);
    /* Each head starts as an empty circular list; find walks from head->next until it is back at
       the head. */
    for (size_t i = 0; i < ZV_DOMAIN_BUCKETS; ++i) zv_list_init(&t->buckets[i]);
    return t;
}

void zv_proxy_domain_free(zv_proxy_domain_t *t) {
    if (!t) return;
    for (size_t i = 0; i < t->bucket_count; ++i) {
        zv_list_t *h = &t->buckets[i];
        /* Entries are unlinked one at a time from the front, then their name copy and record are
           freed. */
        while (!zv_list_empty(h)) {
            zv_list_t *n = h->next;
            zv_list_remove(n);
            zv_domain_entry_t *e = ZV_CONTAINER_OF(n, zv_domain_entry_t, link);
            zv_free(e->domain);
            zv_free(e);
        }
    }
    zv_free(t->buckets);
    zv_free(t);
}

zv_domain_entry_t *zv_proxy_domain_find(const zv_proxy_domain_t *t, const char *name, size_t len) {
    if (!t || !name) return NULL;
    const zv_list_t *h = &t->buckets[zv_proxy_domain_bucket(name, len)];
    for (zv_list_t *n = h->next; n != h; n = n->next) {
        zv_domain_entry_t *e = ZV_CONTAINER_OF(n, zv_domain_entry_t, link);
        if (zv_domain_equal(e, name, len)) return e;
    }
    return NULL;
}

int zv_proxy_domain_insert(zv_proxy_domain_t *t, uint32_t uid, const char *domain, size_t len,
                           int32_t route_type, const zv_domain_endpoint_t *endpoint) {
    if (!t || !domain || len == 0) return -1;
    /* A name already present in any letter case is refused, so the first entry for a name is kept. */
    if (zv_proxy_domain_find(t, domain, len)) {
        zv_log(ZV_LOG_WARN, "insert elem has exist\n");
        return -1;
    }
    zv_domain_entry_t *e = zv_calloc(sizeof(*e));
    e->uid = uid;
    /* Without an endpoint the routing data stays zeroed from zv_calloc. */
    if (endpoint) e->endpoint = *endpoint;
    e->domain = zv_strndup(domain, len);
    e->domain_len = len;
    e->route_type = route_type;
    e->flags = 1;
    /* The bucket comes from the same name and length, so find later walks this list. */
    zv_list_push_back(&t->buckets[zv_proxy_domain_bucket(domain, len)], &e->link);
    ++t->count;
    return 0;
}

zv_domain_entry_t *zv_proxy_domain_lookup_host(const zv_proxy_domain_t *t, const char *host, size_t len) {
    if (!t || !host) return NULL;
    const char *p = host;
    size_t n = len;
    /* For "a.b.c" (len 5) the loop tries "a.b.c", "b.c" and then "c", returning the first hit; a
       leading dot or the second dot of ".." is stepped over, not looked up. */
    while (n > 0) {
        if (*p != '.') {
            zv_domain_entry_t *e = zv_proxy_domain_find(t, p, n);
            if (e) return e;
        }
        /* Step past the next '.'. */
        while (n > 0 && *p != '.') {
            ++p;
            --n;
        }
        /* No dot left means the last label was already tried. */
        if (n == 0) return NULL;
        ++p;
        --n;
    }
    return NULL;
}

/* Splits in place on spaces and tabs, writing a terminator after the token and leaving the cursor
   past it; returns NULL at the end of the text. */
static char *zv_next_token(char **cursor) {
    char *s = *cursor;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '\0') {
        *cursor = s;
        return NULL;
    }
    char *start = s;
    while (*s && *s != ' ' && *s != '\t') ++s;
    if (*s) *s++ = '\0';
    *cursor = s;
    return start;
}

static void zv_domain_file_line(zv_proxy_domain_t *t, char *line) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    char *cur = line;
    char *addr = zv_next_token(&cur);
    char *mark = addr ? zv_next_token(&cur) : NULL;
    char *list = mark ? zv_next_token(&cur) : NULL;
    /* Lines with fewer than three tokens are logged and skipped; a fourth token and anything after
       it are ignored. */
    if (!list) {
        zv_log(ZV_LOG_ERROR, "invalid domain cache line.\n");
        return;
    }
    zv_domain_endpoint_t ep;
    memset(&ep, 0, sizeof(ep));
    /* The address stops at its first comma and is cut to 15 characters, so the memset leaves
       ep.file.addr terminated. */
    size_t alen = strcspn(addr, ",");
    if (alen > 15) alen = 15;
    memcpy(ep.file.addr, addr, alen);
    mark[strcspn(mark, ",")] = '\0';
    /* atoi gives 0 for a mark that is not a number. */
    ep.file.mark = (int32_t)atoi(mark);
    /* Empty pieces from doubled or trailing commas are skipped; a refused domain, such as a
       duplicate, does not stop the rest of the list. */
    for (char *d = list; *d;) {
        size_t dl = strcspn(d, ",");
        if (dl > 0) zv_proxy_domain_insert(t, 0, d, dl, 0, &ep);
        d += dl;
        if (*d == ',') ++d;
    }
}

int zv_proxy_domain_load_file(zv_proxy_domain_t *t, const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) {
        /* errno is saved around the log call so the caller still sees the fopen error. */
        int saved = errno;
        zv_log(ZV_LOG_ERROR, "fopen %s error, %s\n", path, strerror(saved));
        errno = saved;
        return -1;
    }
    char *line = NULL;
    size_t cap = 0;
    while (getline(&line, &cap, f) != -1) zv_domain_file_line(t, line);
    free(line);
    fclose(f);
    return 0;
}
