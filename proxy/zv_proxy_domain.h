/* Domain table: destination host names to routing entries, with most-specific-suffix
 * lookup. Fixed bucket array, lookup3 bucket key, ASCII-case-insensitive names. */
#ifndef ZV_PROXY_DOMAIN_H
#define ZV_PROXY_DOMAIN_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_DOMAIN_BUCKETS 102400u
#define ZV_ROUTE_VIA_DEVICE 1

/* Routing data of an entry: a device's socket address (routes of the JSON document) or
 * an address text with a mark (domain files). */
typedef union zv_domain_endpoint_u {
    struct sockaddr_in device;
    struct {
        char addr[16];
        int32_t mark;
    } file;
    uint8_t raw[136];
} zv_domain_endpoint_t;

typedef struct zv_domain_entry_s {
    uint32_t uid;
    zv_domain_endpoint_t endpoint;
    char *domain;
    size_t domain_len;
    int32_t route_type;
    uint32_t flags;
    zv_list_t link;
} zv_domain_entry_t;

typedef struct zv_proxy_domain_s {
    size_t count;
    size_t bucket_count;
    zv_list_t *buckets;
} zv_proxy_domain_t;

zv_proxy_domain_t *zv_proxy_domain_create(void);
void zv_proxy_domain_free(zv_proxy_domain_t *t);
/* 0, or -1 for a missing or duplicate domain (logged). */
int zv_proxy_domain_insert(zv_proxy_domain_t *t, uint32_t uid, const char *domain, size_t len,
                           int32_t route_type, const zv_domain_endpoint_t *endpoint);
zv_domain_entry_t *zv_proxy_domain_find(const zv_proxy_domain_t *t, const char *name, size_t len);
/* Most specific entry whose domain equals the host or one of its suffixes at a label
 * boundary: for a.b.c the keys a.b.c, b.c and c are tried in that order. */
zv_domain_entry_t *zv_proxy_domain_lookup_host(const zv_proxy_domain_t *t, const char *host, size_t len);
uint32_t zv_proxy_domain_bucket(const char *name, size_t len);

/* Domain file: lines "address mark domain,domain,..." (spaces or tabs between tokens,
 * commas allowed after the first two). 0, or -1 when the file cannot be opened. */
int zv_proxy_domain_load_file(zv_proxy_domain_t *t, const char *path);

#ifdef __cplusplus
}
#endif

#endif
