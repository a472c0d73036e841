// Address set: hash table of (network, prefix) entries with longest-prefix lookup.
#include "base/zv_ipset.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include "base/zv_utils.h"

// Builds the mask in host order by shifting ones left, then converts it with htonl. Prefix 24
// gives 0xFFFFFF00 before htonl. The cases 0 and 32 and above are handled first, because a shift
// by 32 or by a negative amount is undefined in C++.
uint32_t zv_netmask(unsigned prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

// The hash is taken of the masked network, so every address of one subnet lands in the same bucket
// once masked. Find relies on this to probe a single bucket per prefix length.
static inline uint32_t bucket_of(const zv_ipset_t *set, uint32_t net) {
    return zv_mix32(net) % set->nbuckets;
}

zv_ipset_t *zv_ipset_create(uint32_t nbuckets, zv_ipset_release_t release, zv_ipset_check_t check) {
    if (nbuckets < ZV_IPSET_MIN_BUCKETS) nbuckets = ZV_IPSET_MIN_BUCKETS;
    if (nbuckets > ZV_IPSET_MAX_BUCKETS) nbuckets = ZV_IPSET_MAX_BUCKETS;
    auto *set = static_cast<zv_ipset_t *>(zv_calloc(1, sizeof(zv_ipset_t)));
    set->buckets = static_cast<zv_ipset_entry_t **>(zv_calloc(nbuckets, sizeof(zv_ipset_entry_t *)));
    set->nbuckets = nbuckets;
    set->release = release;
    set->check = check;
    return set;
}

void zv_ipset_destroy(zv_ipset_t *set) {
    if (!set) return;
    for (uint32_t b = 0; b < set->nbuckets; b++) {
        zv_ipset_entry_t *e = set->buckets[b];
        while (e) {
            // The next pointer is read before the release function and free run, since e is not to
            // be touched after them.
            zv_ipset_entry_t *next = e->next;
            if (set->release) set->release(e);
            free(e);
            e = next;
        }
    }
    free(set->buckets);
    free(set);
}

zv_ipset_entry_t *zv_ipset_add(zv_ipset_t *set, uint32_t addr, unsigned prefix, void *value) {
    if (!set || prefix == 0 || prefix > 32) return nullptr;
    auto *e = static_cast<zv_ipset_entry_t *>(zv_calloc(1, sizeof(zv_ipset_entry_t)));
    e->net = addr & zv_netmask(prefix);
    e->prefix = static_cast<uint8_t>(prefix);
    e->value = value;

    // Append at the tail: the head's prev is the last entry.
    zv_ipset_entry_t **head = &set->buckets[bucket_of(set, e->net)];
    if (!*head) {
        // A lone entry is its own tail.
        e->prev = e;
        *head = e;
    } else {
        zv_ipset_entry_t *last = (*head)->prev;
        last->next = e;
        e->prev = last;
        (*head)->prev = e;
    }

    // Prefix 24 sets bit 23. Together with the min and max range, this lets Find skip lengths that
    // no entry has used.
    set->prefix_bits |= 1u << (prefix - 1);
    // min_prefix is 0 only before the first add, since accepted prefixes run from 1 to 32.
    if (set->min_prefix == 0) {
        set->min_prefix = e->prefix;
        set->max_prefix = e->prefix;
    } else {
        if (e->prefix < set->min_prefix) set->min_prefix = e->prefix;
        if (e->prefix > set->max_prefix) set->max_prefix = e->prefix;
    }
    set->count++;
    return e;
}

void zv_ipset_remove(zv_ipset_t *set, uint32_t addr, unsigned prefix, void *value) {
    if (!set || prefix == 0 || prefix > 32) return;
    uint32_t net = addr & zv_netmask(prefix);
    zv_ipset_entry_t **head = &set->buckets[bucket_of(set, net)];
    for (zv_ipset_entry_t *e = *head; e; e = e->next) {
        // All three fields must match, so one network added with different values is removed one
        // value at a time.
        if (e->net != net || e->prefix != prefix || e->value != value) continue;
        if (e == *head) {
            *head = e->next;
            if (e->next) e->next->prev = e->prev;  // new head inherits the tail pointer
        } else {
            // A non-head entry always has a real predecessor, unlike the head, whose prev is the
            // tail.
            e->prev->next = e->next;
            if (e->next)
                e->next->prev = e->prev;
            else
                (*head)->prev = e->prev;  // removed the tail
        }
        if (set->release) set->release(e);
        free(e);
        return;
    }
}

zv_ipset_entry_t *zv_ipset_find(const zv_ipset_t *set, uint32_t addr) {
    // Address 0 finds nothing, and neither does a set that never had an entry.
    if (!set || set->min_prefix == 0 || addr == 0) return nullptr;
    // The loop ends when p drops below min_prefix, which is at least 1, so p - 1 never wraps.
    for (unsigned p = set->max_prefix; p >= set->min_prefix; p--) {
        if (!(set->prefix_bits & (1u << (p - 1)))) continue;
        uint32_t net = addr & zv_netmask(p);
        for (zv_ipset_entry_t *e = set->buckets[bucket_of(set, net)]; e; e = e->next) {
            // An entry the check rejects is passed over and the search goes on, possibly down to a
            // shorter prefix.
            if (e->net == net && e->prefix == p && !(set->check && set->check(e))) return e;
        }
    }
    return nullptr;
}

void zv_ipset_add_range(uint32_t first, uint32_t last, zv_ipset_t *set) {
    if (!set || first > last) return;
    // Address 0 is never added, so a range that starts at 0 begins at 1. start is 64-bit, so the
    // step past 0xFFFFFFFF does not wrap to 0.
    uint64_t start = first ? first : 1;
    while (start <= last) {
        // start is a multiple of size, so a block of that size aligned at start is valid; start 6
        // gives 2.
        uint64_t size = start & (~start + 1);  // lowest set bit of start
        uint64_t remaining = uint64_t(last) - start + 1;
        // When the aligned block would pass last, the largest power of two within what remains is
        // used instead. For 5..12 this yields 5/32, 6/31, 8/30 and 12/32.
        if (remaining < size) {
            size = 1;
            while (size * 2 <= remaining) size *= 2;
        }
        // bits is log2 of size, and the block is added with prefix 32 - bits.
        unsigned bits = 0;
        while ((uint64_t(1) << bits) < size) bits++;
        zv_ipset_add(set, htonl(static_cast<uint32_t>(start)), 32 - bits, nullptr);
        start += size;
        if (start > 0xFFFFFFFFull) break;
    }
}
