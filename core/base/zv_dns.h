// Minimal DNS client wire side (RFC 1035 over UDP): the resolver server list, the A
// query, one send attempt and the parsing of a reply into a name-cache entry. The
// cache, the socket and the retry loop belong to zv_event (zv_ev_resolve).
#pragma once

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_DNS_MAX_ADDRS = 8,     // addresses kept per name
    ZV_DNS_MAX_SERVERS = 4,   // resolver servers tried in turn
    ZV_DNS_REPLY_MAX = 1024,  // largest reply read
    ZV_DNS_TTL_FOUND = 300,   // seconds an answered name is kept
    ZV_DNS_TTL_NONE = 150,    // seconds a name without answers resolves to 0.0.0.0
    ZV_DNS_NAME_MAX = 253,    // longest host name queried
};

struct zv_event_node_s;
struct zv_event_s;

// One name of the resolver cache. Owned by the loop's cache list; the codec writes the
// query, the addresses, the round-robin index and the expiry.
typedef struct zv_dns_entry_s {
    struct zv_dns_entry_s *prev;
    struct zv_dns_entry_s *next;
    char *name;      // owned copy of the host name
    uint8_t *query;  // pending query (owned), null when none
    uint16_t query_len;
    uint16_t query_id;                // identifier of the pending query
    uint8_t retry;                    // attempt counter, also selects the server
    uint8_t inflight;                 // a query is outstanding
    uint8_t rr;                       // round-robin index
    uint8_t count;                    // addresses held (<= ZV_DNS_MAX_ADDRS)
    uint32_t expiry;                  // zv_now_sec() value; 0 = never answered
    uint32_t addr[ZV_DNS_MAX_ADDRS];  // network order
    int sock;                         // query socket while in flight, else -1
    struct zv_event_node_s *node;     // its loop registration while in flight
    struct zv_event_s *loop;          // the loop whose cache holds the entry
} zv_dns_entry_t;

// Resolver servers. The default list is 114.114.114.114, 114.114.115.115, 223.5.5.5,
// 223.6.6.6 (port 53). zv_dns_set_servers takes "a.b.c.d[:port],..." (1 to 4 entries)
// and returns 0, or -1 leaving the list unchanged when the text is malformed; null
// restores the default. zv_dns_load_env applies ZV_DNS_SERVERS and ZV_DNS_MARK when set
// (-1 when one is malformed, logged).
int zv_dns_set_servers(const char *list);
int zv_dns_load_env(void);
int zv_dns_server_count(void);
// The mark (SO_MARK) the core's own DNS sockets carry, so that the DNS filter lets them
// through while it blocks everyone else's DNS. Default ZV_DNS_MARK_DEFAULT; ZV_DNS_MARK
// (decimal or 0x hexadecimal, not 0) replaces it. zv_dns_mark_socket sets it on a socket
// and returns 0, or -1 when the kernel refused (logged once; needs CAP_NET_ADMIN).
enum { ZV_DNS_MARK_DEFAULT = 0x7a760035 };
uint32_t zv_dns_mark(void);
int zv_dns_set_mark(uint32_t mark);
int zv_dns_mark_socket(int fd);
// Server used by attempt number n (n mod count).
struct sockaddr_in zv_dns_server_for(unsigned attempt);

// Builds the A/IN query for name into e->query (replacing any previous one); returns
// its length (name length + 18) or -1 for a name that cannot be queried (empty, longer
// than 253 characters, an empty or over-long label).
int zv_dns_build_query(const char *name, zv_dns_entry_t *e);
// Sends the pending query to the server of attempt e->retry; returns 0 or -1.
int zv_dns_send(int sock, zv_dns_entry_t *e);
// Reads one datagram (at most 1024 bytes) and parses it into e. Datagrams that do not
// come from the server the current attempt went to, or that do not carry the pending
// query's identifier, are ignored (false).
bool zv_dns_recv(int sock, zv_dns_entry_t *e);
// The same with the three outcomes told apart.
enum { ZV_DNS_IGNORED = -1, ZV_DNS_FAILED = 0, ZV_DNS_OK = 1 };
int zv_dns_receive(int sock, zv_dns_entry_t *e);
// Parses a reply for e->name into e: true when the entry was filled.
bool zv_dns_parse(const uint8_t *msg, size_t len, zv_dns_entry_t *e);

#ifdef __cplusplus
}
#endif
