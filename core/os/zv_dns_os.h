// The operating-system side of the core's DNS service: the filter that keeps every
// program except the core from reaching a DNS server other than through the virtual
// adapter, and the discovery of the machine's own DNS servers (the upstream of queries
// relayed when no forwarder is configured). os/linux implements both.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every step of install and remove reports (code, text) here: code 0 for a step done,
// else the error (a negative errno or the library's code).
typedef void (*zv_dnsfilter_report_fn)(int code, const char *text);

// Installs the filter for the adapter with this interface index: outbound port 53 (UDP
// and TCP, IPv4 and IPv6) is blocked on every interface except the adapter and loopback;
// sockets carrying the core's DNS mark (zv_dns_mark, base/zv_dns.h) keep their access.
// The rules live as long as this process's filter session: when the process dies the
// kernel removes them. false (reported) when any step failed; nothing is left then.
bool zv_dnsfilter_install(uint32_t ifindex, zv_dnsfilter_report_fn report);
// Removes the rules (nothing to do when none are installed).
void zv_dnsfilter_remove(zv_dnsfilter_report_fn report);
// True while this process's rules are installed.
bool zv_dnsfilter_installed(void);
// Removes a table of ours that no live process owns (left by a build that could not make
// it owned, or by hand). A table another running core owns is left alone.
void zv_dnsfilter_clear_stale(zv_dnsfilter_report_fn report);

// The machine's own DNS servers for the uplink that holds the default route, IPv4 only,
// in their order, loopback addresses left out: from systemd-resolved when it runs (the
// link's servers, never its 127.0.0.53 stub), else from the resolver file as the machine
// had it before the host replaced it (the saved copy when there is one, else
// /etc/resolv.conf, or the file ZV_RESOLV_CONF names). Up to max addresses (network order)
// into out; returns how many (0 when none is known).
int zv_os_dns_local_servers(uint32_t *out, int max);

#ifdef __cplusplus
}
#endif
