// Domain set, DNS cache, learned address set and the list parsers of the acceleration divert.
#include "zv_divert_lists.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Size of every reversed-name buffer built in this file; a name longer than this cannot be
// reversed and is refused.
constexpr size_t kRnameMax = sizeof(zv_dv_rname_t::r);

// Scoped mutex hold: the lock is released on every return path of the enclosing block. Copying is
// deleted so one lock is never unlocked twice.
struct Lock {
    pthread_mutex_t *mu;
    explicit Lock(pthread_mutex_t *m) : mu(m) { pthread_mutex_lock(mu); }
    ~Lock() { pthread_mutex_unlock(mu); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Reverses name[0..len) into out (room kRnameMax), ASCII letters in lower case: domain
// names compare without regard to case. False when it does not fit.
bool reverse_into(const char *name, size_t len, char *out) {
    // An empty name is refused too, so every reversed name holds at least one character. Example:
    // "Ab.c" becomes "c.ba".
    if (len == 0 || len > kRnameMax) return false;
    for (size_t i = 0; i < len; i++) {
        const char c = name[len - 1 - i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return true;
}

// Plain order of reversed names: bytes, then length.
int order(const char *a, size_t al, const char *b, size_t bl) {
    // Compares the common part first, and on a tie the shorter name sorts first: "moc" <
    // "moc.elpmaxe".
    int c = memcmp(a, b, al < bl ? al : bl);
    if (c) return c;
    return al < bl ? -1 : al > bl ? 1 : 0;
}

// Exact search; returns the index, or -(insertion point) - 1.
template <typename T, typename Key>
int find_exact(const T *items, int count, const char *r, size_t len, Key key) {
    // Binary search over sorted reversed names. When the name is absent, lo is the insertion
    // point, and callers recover it as -result - 1; an empty array gives -1, which is insertion
    // point 0.
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        const zv_dv_rname_t &m = key(items[mid]);
        int c = order(m.r, m.len, r, len);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -lo - 1;
}

// Key accessors let find_exact search both the domain array and the cache-entry array.
const zv_dv_rname_t &domain_key(const zv_dv_rname_t &n) {
    return n;
}
const zv_dv_rname_t &entry_key(const zv_dv_cache_entry_t &e) {
    return e.name;
}

// Grows the array only when need exceeds the capacity. It starts at 64 and doubles, so need 65
// from capacity 64 gives 128. If realloc fails, the old array and capacity stay untouched.
template <typename T>
bool grow(T **items, int *cap, int need) {
    if (need <= *cap) return true;
    int ncap = *cap ? *cap : 64;
    while (ncap < need) ncap *= 2;
    void *p = realloc(*items, static_cast<size_t>(ncap) * sizeof(T));
    if (!p) return false;
    *items = static_cast<T *>(p);
    *cap = ncap;
    return true;
}

// Index of the first address >= addr in the sorted learned array.
int lower_bound(const uint32_t *a, int n, uint32_t addr) {
    // Half-open search; returns n when every address is smaller.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (a[mid] < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The learned-set operations, called with its lock held.
int learned_insert_locked(zv_dv_learned_t *s, uint32_t addr) {
    // Keeps the array sorted. A duplicate is placed before the equal addresses already stored,
    // since lower_bound returns the first equal position.
    if (!grow(&s->addrs, &s->cap, s->count + 1)) return -1;
    int at = lower_bound(s->addrs, s->count, addr);
    memmove(s->addrs + at + 1, s->addrs + at, static_cast<size_t>(s->count - at) * sizeof(uint32_t));
    s->addrs[at] = addr;
    s->count++;
    return 0;
}

void learned_remove_locked(zv_dv_learned_t *s, uint32_t addr) {
    int at = lower_bound(s->addrs, s->count, addr);
    // Removes one occurrence only; an address that is not present leaves the set unchanged.
    if (at >= s->count || s->addrs[at] != addr) return;
    memmove(s->addrs + at, s->addrs + at + 1, static_cast<size_t>(s->count - at - 1) * sizeof(uint32_t));
    s->count--;
}

// Cache entry covering the reversed name r: the longest entry name that is a prefix of
// r ending at a '.' (every entry name has a leading '.', so it ends r at a label edge).
int cache_cover(const zv_dv_cache_t *c, const char *r, size_t len) {
    for (size_t k = len; k > 0; k--) {
        if (r[k - 1] != '.') continue;
        int i = find_exact(c->items, c->count, r, k, entry_key);
        if (i >= 0) return i;
    }
    return -1;
}

// Dotted IPv4 address of text[0..len) into *addr (network order).
bool parse_addr(const char *text, size_t len, uint32_t *addr) {
    char buf[INET_ADDRSTRLEN];
    // inet_pton needs a terminated string, so the text is copied into a 16-byte buffer; a length
    // of 16 or more cannot fit with the terminator.
    if (len == 0 || len >= sizeof(buf)) return false;
    memcpy(buf, text, len);
    buf[len] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    *addr = a.s_addr;
    return true;
}

bool parse_prefix(const char *text, size_t len, unsigned *prefix) {
    // One or two digits only, and values above 32 fail: "33" is refused, while "08" gives 8.
    if (len == 0 || len > 2) return false;
    unsigned v = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (v > 32) return false;
    *prefix = v;
    return true;
}

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

}  // namespace

// ---- domain set ----

void zv_dv_domains_clear(zv_dv_domains_t *d) {
    // Keeps the allocation, so reloading the list reuses the room.
    d->count = 0;
}

void zv_dv_domains_free(zv_dv_domains_t *d) {
    free(d->items);
    d->items = nullptr;
    d->count = d->cap = 0;
}

int zv_dv_domains_add(zv_dv_domains_t *d, const char *name, size_t len) {
    char r[kRnameMax];
    // Every prefix length k of the reversed name is tried, not only label edges. Stored names that
    // the new name would itself cover are not removed.
    if (len > ZV_DV_NAME_MAX + 1 || !reverse_into(name, len, r)) return -1;
    // Covered when any stored name is a prefix of r (or equal to it).
    for (size_t k = 1; k <= len; k++)
        if (find_exact(d->items, d->count, r, k, domain_key) >= 0) return 0;
    if (!grow(&d->items, &d->cap, d->count + 1)) return -1;
    // The k == len probe above found no equal name, so this search always yields an insertion
    // point.
    int at = -find_exact(d->items, d->count, r, len, domain_key) - 1;
    memmove(d->items + at + 1, d->items + at, static_cast<size_t>(d->count - at) * sizeof(zv_dv_rname_t));
    d->items[at].len = static_cast<uint16_t>(len);
    memcpy(d->items[at].r, r, len);
    d->count++;
    return 1;
}

bool zv_dv_domains_match(const zv_dv_domains_t *d, const char *name, size_t len) {
    char r[kRnameMax];
    if (d->count == 0 || !reverse_into(name, len, r)) return false;
    // The outer loop runs once per dot, so a name without a '.' never matches.
    int dots = 0;
    for (size_t i = 0; i < len; i++) dots += name[i] == '.';
    // Dropping the name's first label shortens its reversed form from the end.
    size_t rl = len;
    while (dots > 0) {
        // Finds a stored name that is a prefix of r[0..rl). Because a prefix is not an exact key,
        // one search may miss it, so the search is repeated on shorter forms. Example: for
        // "a.example.com" (r = "moc.elpmaxe.a", rl 13), the stored "moc.elpmaxe" has length 11 <=
        // 13 and matches.
        int lo = 0, hi = d->count - 1;
        while (lo <= hi) {
            int mid = lo + (hi - lo) / 2;
            const zv_dv_rname_t &m = d->items[mid];
            size_t n = m.len < rl ? m.len : rl;
            int c = memcmp(m.r, r, n);
            if (c == 0) {
                if (m.len <= rl) return true;  // the stored name ends the name
                c = 1;                         // longer than what is left: sorts after it
            }
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        // Drop through the first '.' of what is left (the last '.' of its reversed form).
        while (rl > 0 && r[rl - 1] != '.') rl--;
        // Also drops the '.' itself: "moc.elpmaxe.a" with rl 13 becomes rl 11.
        if (rl > 0) rl--;
        dots--;
    }
    return false;
}

int zv_dv_domains_load(zv_dv_domains_t *d, const char *list, size_t len) {
    int added = 0;
    size_t start = 0;
    // An item is taken only when a ',' follows it, so a trailing item without a comma is ignored.
    // Empty items (",,") are skipped, and covered names are not counted.
    for (size_t i = 0; i < len; i++) {
        if (list[i] != ',') continue;
        if (i > start && zv_dv_domains_add(d, list + start, i - start) > 0) added++;
        start = i + 1;
    }
    return added;
}

// ---- learned address set ----

int zv_dv_learned_init(zv_dv_learned_t *s) {
    // Zero-filled before the mutex is made; -1 when pthread_mutex_init fails.
    memset(s, 0, sizeof(*s));
    return pthread_mutex_init(&s->mu, nullptr) == 0 ? 0 : -1;
}

void zv_dv_learned_destroy(zv_dv_learned_t *s) {
    free(s->addrs);
    s->addrs = nullptr;
    s->count = s->cap = 0;
    pthread_mutex_destroy(&s->mu);
}

void zv_dv_learned_clear(zv_dv_learned_t *s) {
    Lock l(&s->mu);
    s->count = 0;
}

// Makes room for at least this many addresses without changing the count.
int zv_dv_learned_reserve(zv_dv_learned_t *s, int room) {
    Lock l(&s->mu);
    return grow(&s->addrs, &s->cap, room) ? 0 : -1;
}

int zv_dv_learned_insert(zv_dv_learned_t *s, uint32_t addr_be) {
    Lock l(&s->mu);
    return learned_insert_locked(s, addr_be);
}

void zv_dv_learned_remove(zv_dv_learned_t *s, uint32_t addr_be) {
    Lock l(&s->mu);
    learned_remove_locked(s, addr_be);
}

bool zv_dv_learned_has(zv_dv_learned_t *s, uint32_t addr_be) {
    Lock l(&s->mu);
    int at = lower_bound(s->addrs, s->count, addr_be);
    return at < s->count && s->addrs[at] == addr_be;
}

int zv_dv_learned_count(zv_dv_learned_t *s) {
    Lock l(&s->mu);
    return s->count;
}

// ---- DNS cache ----

int zv_dv_cache_init(zv_dv_cache_t *c) {
    memset(c, 0, sizeof(*c));
    return pthread_mutex_init(&c->mu, nullptr) == 0 ? 0 : -1;
}

void zv_dv_cache_destroy(zv_dv_cache_t *c) {
    free(c->items);
    c->items = nullptr;
    c->count = c->cap = 0;
    pthread_mutex_destroy(&c->mu);
}

void zv_dv_cache_clear(zv_dv_cache_t *c) {
    Lock l(&c->mu);
    c->count = 0;
}

int zv_dv_cache_count(zv_dv_cache_t *c) {
    Lock l(&c->mu);
    return c->count;
}

int zv_dv_cache_note_query(zv_dv_cache_t *c, zv_dv_learned_t *learned, const char *name, size_t len,
                           uint64_t now_ms) {
    char r[kRnameMax];
    // Cache names must start with '.' and have at least one more character, which makes
    // cache_cover's label-edge rule hold.
    if (len < 2 || name[0] != '.' || len > ZV_DV_NAME_MAX || !reverse_into(name, len, r)) return -1;
    Lock l(&c->mu);
    // At most one expired entry is purged per query, because of the break below. Entries with
    // expiry 0, never answered, are skipped. In this file the cache lock is always taken before
    // the learned lock wherever both are held.
    if (c->count >= ZV_DV_CACHE_PURGE_AT) {
        for (int i = 0; i < c->count; i++) {
            zv_dv_cache_entry_t *e = &c->items[i];
            if (e->expiry_ms == 0 || e->expiry_ms >= now_ms) continue;
            {
                Lock ll(&learned->mu);
                for (int k = 0; k < e->count; k++) learned_remove_locked(learned, e->addrs[k]);
            }
            // Shifts the later entries down, so the array stays sorted.
            memmove(e, e + 1, static_cast<size_t>(c->count - i - 1) * sizeof(*e));
            c->count--;
            break;
        }
    }
    // A name covered by an existing entry, or a full cache, gives 0 without adding anything.
    if (cache_cover(c, r, len) >= 0) return 0;
    if (c->count >= ZV_DV_CACHE_MAX) return 0;
    if (!grow(&c->items, &c->cap, c->count + 1)) return -1;
    int at = -find_exact(c->items, c->count, r, len, entry_key) - 1;
    memmove(c->items + at + 1, c->items + at,
            static_cast<size_t>(c->count - at) * sizeof(zv_dv_cache_entry_t));
    zv_dv_cache_entry_t *e = &c->items[at];
    // last_ms and expiry_ms are both 0: the entry has never learned and the purge never removes
    // it.
    memset(e, 0, sizeof(*e));
    e->name.len = static_cast<uint16_t>(len);
    memcpy(e->name.r, r, len);
    c->count++;
    return 1;
}

int zv_dv_cache_learn(zv_dv_cache_t *c, zv_dv_learned_t *learned, const zv_dv_answer_t *a, uint64_t now_ms,
                      int *entries, int *learned_count) {
    char r[kRnameMax];
    if (a->name_len < 2 || !reverse_into(a->name, static_cast<size_t>(a->name_len), r)) return 0;
    Lock l(&c->mu);
    int i = cache_cover(c, r, static_cast<size_t>(a->name_len));
    if (i < 0) return 0;
    zv_dv_cache_entry_t *e = &c->items[i];
    // Throttle: with last 1000 and now 4000, 3000 < 5000, so nothing is learned.
    if (e->last_ms != 0 && now_ms - e->last_ms < ZV_DV_RELEARN_MS) return 0;
    int n = a->count < ZV_DV_ANSWER_MAX ? a->count : ZV_DV_ANSWER_MAX;
    {
        Lock ll(&learned->mu);
        // The entry's old addresses leave the learned set and the new ones come in; an
        // address in both goes out and back, which leaves the set as it was.
        for (int k = 0; k < e->count; k++) learned_remove_locked(learned, e->addrs[k]);
        int kept = 0;
        for (int k = 0; k < n; k++) {
            // When room fails, the remaining answer addresses are neither stored in the entry nor
            // learned.
            if (learned_insert_locked(learned, a->addrs[k]) < 0) break;  // no room: keep what fits
            e->addrs[kept++] = a->addrs[k];
        }
        e->count = kept;
        *learned_count = learned->count;
    }
    e->last_ms = now_ms;
    // Example: max_ttl 300 at now 10000 gives 10000 + 300000 + 60000 = 370000.
    e->expiry_ms = now_ms + static_cast<uint64_t>(a->max_ttl) * 1000u + ZV_DV_EXPIRY_GRACE_MS;
    *entries = c->count;
    return 1;
}

// ---- address lists ----

int zv_dv_range_split(uint32_t first, uint32_t last, zv_dv_block_t *out, int cap) {
    if (first > last) return 0;
    int n = 0;
    // 64-bit counters, so last = 0xFFFFFFFF gives end = 2^32 without wrapping.
    uint64_t at = first;
    const uint64_t end = static_cast<uint64_t>(last) + 1;
    while (at < end) {
        // Largest aligned block at 'at' that stays inside the range, at most a /1.
        unsigned bits = 31;
        while (bits > 0 && ((at & ((1ull << bits) - 1)) != 0 || at + (1ull << bits) > end)) bits--;
        // Blocks beyond cap are still counted, so a first call with out null tells the caller how
        // much room to give.
        if (out && n < cap) {
            out[n].addr = htonl(static_cast<uint32_t>(at));
            out[n].prefix = static_cast<uint8_t>(32 - bits);
        }
        n++;
        at += 1ull << bits;
    }
    return n;
}

int zv_dv_parse_addrs(const char *text, size_t len, zv_dv_block_t *out, int cap, int *bad) {
    int n = 0, nbad = 0;
    size_t i = 0;
    while (i < len) {
        size_t s = i;
        while (i < len && text[i] != '\r' && text[i] != '\n') i++;
        size_t e = i;
        if (i < len && text[i] == '\r') i++;
        if (i < len && text[i] == '\n') i++;
        while (s < e && is_blank(text[s])) s++;
        while (e > s && (is_blank(text[e - 1]) || text[e - 1] == '\0')) e--;
        if (s == e || text[s] == '#') continue;

        const char *line = text + s;
        size_t ll = e - s;
        const char *sep = static_cast<const char *>(memchr(line, '-', ll));
        const char *slash = static_cast<const char *>(memchr(line, '/', ll));
        uint32_t a = 0, b = 0;
        unsigned prefix = 32;
        // dst is null once out is full; the remaining lines are still parsed and counted.
        int room = cap > n ? cap - n : 0;
        zv_dv_block_t *dst = out && room ? out + n : nullptr;
        // A line holding both '-' and '/' is none of the three forms and is counted as bad.
        if (sep && !slash) {
            size_t l1 = static_cast<size_t>(sep - line);
            // Addresses are compared in host order, so the range must not run downwards.
            if (!parse_addr(line, l1, &a) || !parse_addr(sep + 1, ll - l1 - 1, &b) || ntohl(a) > ntohl(b)) {
                nbad++;
                continue;
            }
            n += zv_dv_range_split(ntohl(a), ntohl(b), dst, room);
        } else if (slash && !sep) {
            size_t l1 = static_cast<size_t>(slash - line);
            if (!parse_addr(line, l1, &a) || !parse_prefix(slash + 1, ll - l1 - 1, &prefix)) {
                nbad++;
                continue;
            }
            uint32_t lo = ntohl(a) & (prefix ? 0xFFFFFFFFu << (32 - prefix) : 0);
            uint32_t hi = lo | (prefix ? ~(0xFFFFFFFFu << (32 - prefix)) : 0xFFFFFFFFu);
            if (prefix == 0) {
                // A block never exceeds a /1, so /0 needs the range split.
                n += zv_dv_range_split(lo, hi, dst, room);  // the whole space: two /1 blocks
            } else {
                if (dst) *dst = zv_dv_block_t{htonl(lo), static_cast<uint8_t>(prefix)};
                n++;
            }
        } else if (!sep && !slash) {
            if (!parse_addr(line, ll, &a)) {
                nbad++;
                continue;
            }
            // inet_pton already yields network order, so the address is stored as parsed.
            if (dst) *dst = zv_dv_block_t{a, 32};
            n++;
        } else {
            nbad++;
        }
    }
    if (bad) *bad = nbad;
    return n;
}
