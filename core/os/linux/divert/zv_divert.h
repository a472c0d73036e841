// Acceleration divert engine. While acceleration is on, every outbound IPv4 packet that
// leaves through the uplink is looked at once: packets for accelerated destinations (and
// DNS queries for accelerated domains) get the acceleration address as their source and
// are handed to the acceleration library instead of the uplink; everything else goes on
// unchanged. Packets that the library brings back from the acceleration server are
// readdressed to the uplink address and delivered to the local stack; the A records of
// DNS answers among them are learned, so that the traffic that follows the lookup of an
// accelerated domain is accelerated too.
//
// Threads: zv_divert_run is the body of the host's divert thread (it runs the capture
// loop); the serverback path runs on the acceleration library's loop thread; list loads
// and zv_divert_set_active come from the host's timer; zv_divert_stop from any thread.
// The engine reaches the acceleration library only through zv_saas_api_t.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_divert_os.h"

#ifdef __cplusplus
extern "C" {
#endif

// The acceleration library's exports, bound by the host (saas_ipset_init, ...).
typedef struct zv_saas_api_s {
    void *(*ipset_init)(int buckets);
    void *(*ipset_add)(void *set, uint32_t addr_be, int prefix);
    int (*ipset_find)(void *set, uint32_t addr_be);
    int (*ipset_destory)(void *set);
    unsigned (*get_address)(void);
    unsigned (*get_server_address)(void);
    int (*get_list)(const char *name, char *buf, int size, char sep);
    int (*write_direct)(const unsigned char *pkt, int len);
    int (*set_serverback)(void (*cb)(void *ctx, const unsigned char *pkt, int len), void *ctx);
} zv_saas_api_t;

enum {
    ZV_DIVERT_MAX_PACKET = 2000,  // a longer outbound packet ends the divert loop
    ZV_DIVERT_QUEUE_DEFAULT = 2000,
    ZV_DIVERT_MODE_BUILTIN = 0,
    ZV_DIVERT_MODE_CUSTOM = 1,
};

typedef struct zv_divert_counters_s {
    uint64_t accel_pkts;  // outbound packets handed to the acceleration library
    uint64_t accel_bytes;
    uint64_t accel_errors;  // of those, refused by the library (negative result)
    uint64_t inject_pkts;   // packets from the acceleration server delivered locally
    uint64_t inject_bytes;
    uint64_t inject_errors;  // delivery failed, or the packet was not sound IPv4
    uint64_t passed_pkts;    // outbound packets sent on unchanged
    uint64_t dropped_pkts;   // outbound packets dropped (IPv6 or unsound while active)
} zv_divert_counters_t;

typedef struct zv_divert_s zv_divert_t;

// api is copied. log (may be null) gets every line with level 0 INFO, 1 WARN, 2 ERROR.
zv_divert_t *zv_divert_create(const zv_saas_api_t *api, zv_divert_log_cb_t log, void *log_ctx);
// Closes what open left open (call after zv_divert_run has returned) and frees everything.
void zv_divert_destroy(zv_divert_t *d);

// Builds the direct set (the destinations reached directly in built-in mode) from the
// address-list file at path. 0 on success, -1 when the file cannot be read or holds no
// block (the previous direct set is kept then).
int zv_divert_prepare(zv_divert_t *d, const char *direct_path);

// The uplink's interface index and IPv4 address (network order): answers from the
// acceleration server are readdressed to that address. zv_divert_open sets them too.
void zv_divert_set_uplink(zv_divert_t *d, unsigned ifindex, uint32_t addr_be);

// Opens the capture on the uplink (queue_num: the netfilter queue, 0 for the default) and
// the local delivery, and registers the serverback callback with the library.
// 0 on success; -1 (logged) when either cannot be opened: then nothing is diverted and
// the divert thread must not be started.
int zv_divert_open(zv_divert_t *d, unsigned ifindex, uint32_t uplink_be, uint16_t queue_num);

// Thread body: runs the capture until zv_divert_stop, a capture error or an outbound
// packet above 2000 bytes; then turns acceleration off, closes the capture and the local
// delivery, unregisters the serverback callback and empties the lists. Returns the
// capture's result (0 stopped, 1 packet too long, -1 error).
int zv_divert_run(zv_divert_t *d);
void zv_divert_stop(zv_divert_t *d);

// List loads (host timer, while acceleration is off). Custom mode: the "dest" list and the
// "domain" list; built-in mode: the direct set, the "black" list and the "domainex" list.
// Both start from empty domain set, DNS cache and learned set. 0, or -1 on a failed set.
int zv_divert_load_custom(zv_divert_t *d);
int zv_divert_load_builtin(zv_divert_t *d);

void zv_divert_set_active(zv_divert_t *d, bool on);
bool zv_divert_active(const zv_divert_t *d);
int zv_divert_mode(const zv_divert_t *d);

// The host timer's step once the acceleration data countdown reaches zero: custom lists
// when the library's "dest" list (else its "domain" list) has 2 bytes or more, built-in
// data otherwise; logs which, loads, and turns acceleration on. Returns the mode loaded,
// or -1 when the load failed (acceleration stays off). Flushing the system's DNS cache
// afterwards is the host's part.
int zv_divert_timer_load(zv_divert_t *d);

void zv_divert_get_counters(const zv_divert_t *d, zv_divert_counters_t *out);
// Sizes of the DNS cache and the learned address set.
void zv_divert_cache_report(zv_divert_t *d, int *entries, int *learned);

// The per-packet step of the capture (the capture callback): decides, rewrites and hands
// accelerated packets to the library. ACCEPT sends the packet on unchanged.
zv_divert_verdict_t zv_divert_packet(zv_divert_t *d, uint8_t *pkt, size_t len);

// The serverback step (the callback registered with the library): readdresses the packet
// to the uplink, learns from DNS answers and delivers it.
void zv_divert_serverback(void *ctx, const unsigned char *pkt, int len);

// Local delivery used by the serverback step; zv_divert_open installs the kernel one.
// A host that delivers packets its own way (or a test) may install another before the
// packets flow; null turns delivery off. Returns 0 or positive on success.
typedef int (*zv_divert_deliver_t)(void *ctx, const uint8_t *pkt, size_t len);
void zv_divert_set_deliver(zv_divert_t *d, zv_divert_deliver_t fn, void *ctx);

#ifdef __cplusplus
}
#endif
