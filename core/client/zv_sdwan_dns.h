// Client DNS: while the configuration turns the DNS service on, the DNS queries the host
// sends into the virtual adapter are taken out of the packet stream. Names bound in
// [sdwan_domain] are answered by the local DNS service, reverse lookups get an empty
// answer, and every other query is relayed to the upstream server (the configured
// forwarder, else the machine's own DNS server) over a socket of the core; answers are
// written back into the adapter as if they came from the address the host asked.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "os/zv_tun.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rebuilds the service from the record's domain records (after every configuration);
// with the switch off the service is taken down.
void zvsd_clt_dns_setup(zvsd_clt_t *clt);
// True for a packet read from the adapter (4-byte packet word first) that is a DNS query
// the service takes.
bool zvsd_clt_dns_is_query(const zvsd_clt_t *clt, const uint8_t *pkt, size_t len);
// Handles such a query: 0 consumed (answered, relayed or dropped), 1 not consumed (the
// caller forwards it through the tunnel like any other packet).
int zvsd_clt_dns_handle(zv_tun_t *tun, zvsd_clt_t *clt, const uint8_t *pkt, size_t len);
// Takes everything down: service, relay socket, pending requests (core destroy).
void zvsd_clt_dns_shutdown(void);

// Adapter DNS and the leak filter, after every configuration and at stop.
void zvsd_tun_dns_install(zvsd_clt_t *clt);
void zvsd_tun_dns_remove(zvsd_clt_t *clt);

// What the module did, for tests and diagnostics.
typedef struct zvsd_dns_stats_s {
    uint64_t local;        // answered from the bindings
    uint64_t reverse;      // empty answers to reverse lookups
    uint64_t relayed;      // queries sent upstream
    uint64_t replies;      // upstream answers written back
    uint64_t tunneled;     // left to the tunnel (forwarder inside the network)
    uint64_t duplicates;   // repeated while the first was pending
    uint64_t expired;      // pending requests that timed out
    uint64_t dropped;      // queries dropped (malformed, no upstream, too many pending)
    uint64_t bad_replies;  // upstream datagrams refused (sender, size, name, identifier)
} zvsd_dns_stats_t;
const zvsd_dns_stats_t *zvsd_clt_dns_stats(void);
// Pending requests right now.
unsigned zvsd_clt_dns_pending(void);

#ifdef __cplusplus
}
#endif
