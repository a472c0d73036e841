/* The two resolvers of a proxy session. Both deliver one IPv4 socket address with the
 * destination port, or none, to the result callback on the loop thread. */
#ifndef ZV_DNS_CLIENT_H
#define ZV_DNS_CLIENT_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>

#include "zv_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zv_resolve_cb)(void *caller, const struct sockaddr_in *addr, const char *host);

/* System resolver (uv_getaddrinfo, IPv4 only). */
enum { RSV_INIT = 2, RSV_RESOLVING = 4, RSV_CANCELLED = 32, RSV_DONE = 64 };
typedef struct zv_event_resolved_s zv_event_resolved_t;
zv_event_resolved_t *zv_event_resolved_create(zv_event_loop_t *ev, void *caller, zv_resolve_cb cb);
/* 0 when the answer will come through the callback, -1 when it could not be started. */
int zv_event_resolved_start(zv_event_resolved_t *r, const char *host, uint16_t port);
/* Frees the object, or cancels it when a request is outstanding (the completion frees). */
void zv_event_resolved_free(zv_event_resolved_t *r);

/* Own DNS client: one A query over UDP to a name server of the list. */
enum {
    DNSC_INIT = 2,
    DNSC_REQUESTING = 4,
    DNSC_INVALID = 8,
    DNSC_TIMEOUT = 16,
    DNSC_SEND_ERROR = 32,
    DNSC_CANCELLED = 64,
    DNSC_SUCCESS = 128
};
typedef struct zv_dns_client_s zv_dns_client_t;
zv_dns_client_t *zv_dns_client_create(zv_event_loop_t *ev, zv_resolve_cb cb);
/* True when the answer will come (or already came) through the callback; false when the
 * request could not be sent. After a true return the caller must not touch the object
 * again unless the callback has not run yet. */
bool zv_dns_client_request(zv_dns_client_t *c, const char *host, uint16_t port, void *caller, int32_t mark);
int zv_dns_client_state(const zv_dns_client_t *c);
void zv_dns_client_free(zv_dns_client_t *c);

#ifdef __cplusplus
}
#endif

#endif
