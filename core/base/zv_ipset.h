// Address set: IPv4 subnets mapped to a caller's value, with longest-prefix lookup.
//
// Entries live in a fixed-size hash table keyed by zv_mix32 of the masked network.
// A lookup probes one bucket per prefix length that has ever been added, from the
// longest down to the shortest, so its cost is bounded by the number of distinct
// prefix lengths in the set (at most 32), not by the number of entries.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZV_IPSET_MIN_BUCKETS = 1000, ZV_IPSET_MAX_BUCKETS = 1000000 };

typedef struct zv_ipset_entry_s {
    uint32_t net;    // network order, already masked with the prefix
    uint8_t prefix;  // 1 to 32
    void *value;     // the caller's, never touched by the set
    // Bucket list: the head's prev points at the last entry of the bucket.
    struct zv_ipset_entry_s *prev;
    struct zv_ipset_entry_s *next;
} zv_ipset_entry_t;

// Called with an entry just before it is freed (Remove, Destroy).
typedef void (*zv_ipset_release_t)(zv_ipset_entry_t *entry);
// Called during Find; a non-zero result makes Find skip the entry.
typedef int (*zv_ipset_check_t)(const zv_ipset_entry_t *entry);

typedef struct zv_ipset_s {
    uint8_t min_prefix;  // 0 while the set never had an entry
    uint8_t max_prefix;
    uint32_t prefix_bits;  // bit p - 1 set once an entry of prefix p was added
    zv_ipset_entry_t **buckets;
    uint32_t nbuckets;
    uint32_t count;  // entries ever added (Remove leaves it, like the prefix data)
    zv_ipset_release_t release;
    zv_ipset_check_t check;
} zv_ipset_t;

// Netmask of a prefix length in network order (0 for 0, all ones for 32 and above).
uint32_t zv_netmask(unsigned prefix);

// The bucket count is clamped to ZV_IPSET_MIN_BUCKETS .. ZV_IPSET_MAX_BUCKETS.
// release and check may be null.
zv_ipset_t *zv_ipset_create(uint32_t nbuckets, zv_ipset_release_t release, zv_ipset_check_t check);
// Every entry goes through the release function and is freed, then the set. Null is ignored.
void zv_ipset_destroy(zv_ipset_t *set);
// addr in network order; prefix 1..32 (else null and nothing changes). Duplicates are kept.
zv_ipset_entry_t *zv_ipset_add(zv_ipset_t *set, uint32_t addr, unsigned prefix, void *value);
// Removes the first entry of the bucket equal in network, prefix and value; no-op when none.
void zv_ipset_remove(zv_ipset_t *set, uint32_t addr, unsigned prefix, void *value);
// Longest-prefix match for addr (network order) among the entries the check accepts.
zv_ipset_entry_t *zv_ipset_find(const zv_ipset_t *set, uint32_t addr);
// Covers first..last (host order, inclusive) with CIDR blocks, each added with no value.
void zv_ipset_add_range(uint32_t first, uint32_t last, zv_ipset_t *set);

#ifdef __cplusplus
}
#endif
