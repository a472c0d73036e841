/* DNS pieces of the own resolver: name-server list, A query builder, reply parser. */
#ifndef ZV_PROXY_DNS_H
#define ZV_PROXY_DNS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_DNS_MAX_SERVERS 3
#define ZV_DNS_MAX_ADDRS 4

typedef struct zv_dns_servers_s {
    char addr[ZV_DNS_MAX_SERVERS][16];
    int count;
} zv_dns_servers_t;

/* Reads up to three IPv4 "nameserver" lines. Returns the count, or -1 when the file
 * cannot be opened. */
int zv_dns_read_resolv_conf(const char *path, zv_dns_servers_t *out);
/* Process-wide list: filled on first use from the resolv.conf setting, or with the two
 * built-in public resolvers when that file cannot be opened. */
const zv_dns_servers_t *zv_dns_servers(void);
void zv_dns_servers_reset(void);

/* Builds an A/IN query with recursion desired. Returns its length, or -1 for a name
 * that cannot be encoded (empty or over-long labels, over 253 characters, no room). */
int zv_dns_build_query(uint8_t *out, size_t cap, uint16_t id, const char *host, size_t host_len);
/* Parses a reply to query id: -1 when it is not a well-formed reply to that query,
 * else the number of A addresses of the answer section stored in out (at most max). */
int zv_dns_parse_reply(const uint8_t *msg, size_t len, uint16_t id, struct in_addr *out, int max);

#ifdef __cplusplus
}
#endif

#endif
