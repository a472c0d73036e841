// The local DNS service: answers DNS queries for the names the configuration binds to
// addresses inside the SD-WAN ([sdwan_domain] records) and tells its caller to forward
// every other query. It works on raw DNS messages (RFC 1035 layout) and does no
// networking of its own; the client DNS module feeds it the queries read from the
// adapter and sends what it must forward.
//
// Zones and bindings are looked up by a 32-bit key: XXH32 (seed 0x11223344) of the name
// in lower case, so that matching ignores letter case as DNS names do; the stored name is
// compared as well, so two names whose keys collide never answer for each other.
//
// Everything here runs on the core's loop thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_dns_srv_s zv_dns_srv_t;

enum { ZV_DNS_TYPE_A = 1 };

// One binding of a host name to record data.
typedef struct zv_dns_binding_s {
    uint32_t type;      // ZV_DNS_TYPE_A (the configuration makes only A records); 0 is invalid
    uint32_t ttl;       // seconds
    uint32_t name_len;  // bytes of name including its NUL
    char name[256];     // the host name
    uint8_t reserved1[8];
    uint8_t reserved2[4];
    uint8_t data[256];  // type A: the IPv4 address, network order, in the first 4 bytes
} zv_dns_binding_t;

// Results of zv_dns_srv_answer.
enum {
    ZV_DNS_NO_SERVICE = -1,
    ZV_DNS_DROP = 0,      // the query is dropped
    ZV_DNS_ANSWERED = 1,  // a complete reply is in the reply buffer
    ZV_DNS_FORWARD = 2,   // the reply buffer holds the query's header and question, to send upstream
};

// Longest DNS name in wire form (RFC 1035: 255 bytes) and as dotted text (253 characters).
enum { ZV_DNS_NAME_WIRE_MAX = 255, ZV_DNS_NAME_TEXT_MAX = 253 };

zv_dns_srv_t *zv_dns_srv_create(void);
void zv_dns_srv_destroy(zv_dns_srv_t *srv);  // null is fine

// The record's zone: 1 the zone exists now (also when it existed already, in any letter
// case, which keeps the existing one), 0 failed (key 0, or not a valid name: a valid name
// has 1..253 characters and labels of 1..63 characters, so an empty text, an empty label
// or a trailing dot fails), -1 no service.
int zv_dns_srv_add_zone(zv_dns_srv_t *srv, const zvsd_cfg_domain_t *rec);
// A binding of host (the full host name as written in the record) in the record's zone:
// 1 added (also beside earlier bindings of the same name; the addresses of one name are
// answered in the order they were added), 0 zone not in the table, host not a valid name
// (as for zones: empty, over 253 characters, an empty label or one over 63 characters),
// or an entry type other than ZV_DNS_TYPE_A (0 included); -1 no service. Of the entry,
// type, ttl and the first 4 bytes of data are used; the stored name is host.
int zv_dns_srv_add_binding(zv_dns_srv_t *srv, const zvsd_cfg_domain_t *rec, const char *host,
                           const zv_dns_binding_t *entry);

// Answers one query message. The reply is written from reply + *reply_len on (callers
// pass *reply_len = 0) and *reply_len grows by what was written; cap bounds the whole
// reply buffer. Returns ZV_DNS_*. Never reads past query + len or writes past reply + cap.
//
// The question name at offset 12 is read with the rules of the name helpers below; a
// message too short for header, question name, type and class (or with a name that cannot
// be read) is dropped with the error line "failed to resolve domain name message from
// resp_parser". The zone is the longest suffix of whole labels of the name that is in
// the table; the bindings are those of the whole name in that zone (a name whose labels
// hold a '.' or a NUL byte is never answered here). With bindings, the reply is the
// query's header (response bit set, authenticated-data bit clear, question count 1,
// answer count the records written, authority and additional counts 0, everything else
// as the query's), the question as asked and one A record per binding
// (name 0xC00C, class IN, the binding's ttl, 4 address bytes); if not all records fit
// in cap, as many as fit; when none fits, or without zone or binding, the query's header
// and question are copied for forwarding (debug line "forward [%s] domain data"). When
// even header and question do not fit, the query is dropped (warning line). The query
// type is not examined.
int zv_dns_srv_answer(zv_dns_srv_t *srv, const uint8_t *query, size_t len, uint8_t *reply, size_t cap,
                      size_t *reply_len);

// Log hook (process-wide; null removes it, and without a hook lines are dropped): level
// 0 debug, 1 info, 2 warning, 3 error; source file (base name) and line of the line.
typedef void (*zv_dns_log_fn)(int level, const char *file, int line, const char *text);
void zv_dns_srv_set_log(zv_dns_log_fn fn);

// Name helpers on a message of len bytes, for the name starting at off. Compression
// pointers (a byte of 192 or more and the next byte: the 14-bit offset of RFC 1035) are
// followed only backwards: each must point before the start of the run of labels it ends
// (so a loop fails), and at most 127 of them per name; a name longer than 255 bytes in
// wire form, a label or pointer that runs past the end, or a reserved label type
// (64..191) fails. Label bytes are copied into the text as they are.
//
// Length of the name as dotted text (plus 1 when with_nul); -1 when it cannot be read.
int zv_dns_name_len(const uint8_t *msg, size_t len, size_t off, bool with_nul);
// Dotted text of the name into out (cap bytes, NUL-terminated; "." for the root name);
// returns the bytes the name occupies at off (up to and including its zero byte or its
// first pointer), or -1 when it cannot be read or does not fit.
int zv_dns_name_text(const uint8_t *msg, size_t len, size_t off, char *out, size_t cap);
// Label encoding of a dotted text of at most 63 characters into out (cap bytes):
// returns the text length + 2, or -1 when the text is empty, longer, has an empty label
// (also a leading or trailing dot), or out is too small.
int zv_dns_name_encode(const char *text, uint8_t *out, size_t cap);

#ifdef __cplusplus
}
#endif
