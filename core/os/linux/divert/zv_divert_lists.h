// Lookup structures of the acceleration divert and the parsers of the lists that fill them:
//   domain set     sorted array of domain names stored reversed (last character first);
//                  a name already covered by a stored one is not added
//   DNS cache      sorted array (by reversed name) of the query names seen for accelerated
//                  domains, each with the A addresses its last answer gave and an expiry
//   learned set    sorted array of the addresses learned from those answers
//   address lists  lines of "a.b.c.d/n", "a.b.c.d-e.f.g.h" (a range, split into aligned
//                  blocks) or a bare address (a /32 block)
//   domain lists   items each followed by ','
// The DNS cache and the learned set each carry their own lock: the capture thread and
// the acceleration engine's thread both change them. The domain set has none; it is only
// replaced while the divert is inactive, when nothing reads it.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_divert_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- domain set ----

typedef struct zv_dv_rname_s {
    uint16_t len;
    char r[ZV_DV_NAME_MAX + 3];  // reversed name (a leading '.' included), not terminated
} zv_dv_rname_t;

typedef struct zv_dv_domains_s {
    zv_dv_rname_t *items;  // sorted by reversed name
    int count;
    int cap;
} zv_dv_domains_t;

void zv_dv_domains_clear(zv_dv_domains_t *d);  // empties it, keeps the room
void zv_dv_domains_free(zv_dv_domains_t *d);
// 1 added, 0 already covered (a stored reversed name is a prefix of, or equal to, the new
// reversed name), -1 when the name is empty or longer than 254 characters or room fails.
int zv_dv_domains_add(zv_dv_domains_t *d, const char *name, size_t len);
// Character match with label dropping: while the name still has a dot, look for a stored
// name that equals its end (halving search, a stored reversed name that is a prefix of
// the reversed name matches); otherwise drop the first label (through the first '.').
bool zv_dv_domains_match(const zv_dv_domains_t *d, const char *name, size_t len);
// Adds every non-empty item of a ','-separated list that is followed by a ','.
// Returns the number of names added.
int zv_dv_domains_load(zv_dv_domains_t *d, const char *list, size_t len);

// ---- learned address set ----

typedef struct zv_dv_learned_s {
    pthread_mutex_t mu;
    uint32_t *addrs;  // sorted by value; duplicates possible
    int count;
    int cap;
} zv_dv_learned_t;

int zv_dv_learned_init(zv_dv_learned_t *s);
void zv_dv_learned_destroy(zv_dv_learned_t *s);
void zv_dv_learned_clear(zv_dv_learned_t *s);
int zv_dv_learned_reserve(zv_dv_learned_t *s, int room);  // 0, or -1 when room fails
int zv_dv_learned_insert(zv_dv_learned_t *s, uint32_t addr_be);
void zv_dv_learned_remove(zv_dv_learned_t *s, uint32_t addr_be);  // one occurrence
bool zv_dv_learned_has(zv_dv_learned_t *s, uint32_t addr_be);
int zv_dv_learned_count(zv_dv_learned_t *s);

// ---- DNS cache ----

enum {
    ZV_DV_CACHE_PURGE_AT = 20,      // a query purges one expired entry from this many on
    ZV_DV_CACHE_MAX = 8192,         // hard bound: entries never answered never expire
    ZV_DV_RELEARN_MS = 5000,        // an entry learns at most once in this time
    ZV_DV_EXPIRY_GRACE_MS = 60000,  // kept this long beyond the largest time-to-live
};

typedef struct zv_dv_cache_entry_s {
    zv_dv_rname_t name;  // reversed, leading '.' (so its reversed form ends in '.')
    int count;
    uint32_t addrs[ZV_DV_ANSWER_MAX];
    uint64_t last_ms;    // last learning, 0 never
    uint64_t expiry_ms;  // 0 while not set
} zv_dv_cache_entry_t;

typedef struct zv_dv_cache_s {
    pthread_mutex_t mu;
    zv_dv_cache_entry_t *items;  // sorted by reversed name
    int count;
    int cap;
} zv_dv_cache_t;

int zv_dv_cache_init(zv_dv_cache_t *c);
void zv_dv_cache_destroy(zv_dv_cache_t *c);
void zv_dv_cache_clear(zv_dv_cache_t *c);
int zv_dv_cache_count(zv_dv_cache_t *c);

// A query for name (leading '.') is going to be accelerated: with 20 entries or more the
// first expired entry (in sorted order) is deleted and its addresses leave the learned
// set; then the name is added as an empty entry unless an entry covers it.
// 1 added, 0 covered (or the cache is full), -1 on a bad name or failed room.
int zv_dv_cache_note_query(zv_dv_cache_t *c, zv_dv_learned_t *learned, const char *name, size_t len,
                           uint64_t now_ms);

// Learns an answer: the entry whose name ends the answer's question name takes the
// answer's addresses (the learned set follows), last := now, expiry := now + largest
// TTL * 1000 + 60000. 1 when learned (*entries, *learned_count then hold the cache and
// learned-set sizes), 0 when no entry covers the name or it learned less than 5 s ago.
int zv_dv_cache_learn(zv_dv_cache_t *c, zv_dv_learned_t *learned, const zv_dv_answer_t *a, uint64_t now_ms,
                      int *entries, int *learned_count);

// ---- address lists ----

typedef struct zv_dv_block_s {
    uint32_t addr;   // network order, masked to the prefix
    uint8_t prefix;  // 1..32
} zv_dv_block_t;

// Covers first..last (host order, inclusive) with the fewest aligned blocks, from the low
// end upwards (a block never exceeds a /1, so the whole space is two blocks). Writes at
// most cap blocks to out (which may be null) and returns how many the range needs.
int zv_dv_range_split(uint32_t first, uint32_t last, zv_dv_block_t *out, int cap);

// Parses an address list (lines ended by CR, LF or CR LF; blanks around a line ignored;
// empty lines and lines starting with '#' skipped). Writes at most cap blocks to out
// (may be null) and returns how many the list holds; *bad (may be null) counts lines
// that are none of the three forms.
int zv_dv_parse_addrs(const char *text, size_t len, zv_dv_block_t *out, int cap, int *bad);

#ifdef __cplusplus
}
#endif
