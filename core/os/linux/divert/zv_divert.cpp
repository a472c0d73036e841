// Acceleration divert engine: per-packet decision, list loads, serverback path and the
// glue to the capture/injection layer.
#include "zv_divert.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "zv_divert_lists.h"
#include "zv_divert_pkt.h"

namespace {

// Bucket count handed to ipset_init for the direct set built by zv_divert_prepare; kDestBuckets
// and kBlackBuckets size the custom dest set and the built-in black set in the same way.
constexpr int kDirectBuckets = 20000;
constexpr int kDestBuckets = 1000;
constexpr int kBlackBuckets = 200;
// Room that both list loads ask zv_dv_learned_reserve for before they set the mode; a failed
// reservation makes the load return -1.
constexpr int kLearnedRoom = 1000;
// zv_divert_prepare rejects a larger file before allocating, so a 20 MiB file is refused without
// being read.
constexpr size_t kDirectFileMax = 16u << 20;  // a direct list file is far below this
// Size of the back buffer allocated once in zv_divert_create; zv_divert_serverback counts a longer
// packet as an inject error and does not copy it.
constexpr size_t kBackMax = 65535;            // longest IPv4 packet
// fetch_list stops asking and logs a warning when the library reports a list larger than this.
constexpr int kListMax = 64 << 20;            // a list of the library is far below this

// Level values passed unchanged as the second argument of the host's log callback.
enum { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2 };

// Monotonic milliseconds, so wall-clock changes do not disturb the one-second log limit or the
// cache timestamps; for example 5 s and 250,000,000 ns give 5250.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// Divert state shared by three threads: the capture callback (zv_divert_packet), the library's
// thread (zv_divert_serverback) and the thread that opens, loads and runs. Where more than one
// lock is taken, sets_mu is taken before cap_mu.
struct zv_divert_s {
    zv_saas_api_t api;
    zv_divert_log_cb_t log;
    void *log_ctx;

    // Address sets of the acceleration library; replaced only by the list loads, under
    // sets_mu, which the capture callback also holds while it decides.
    std::mutex sets_mu;
    void *direct = nullptr;
    void *black = nullptr;
    void *dest = nullptr;
    // Chooses the rule in zv_divert_packet; written only by the two list loads while they hold
    // sets_mu.
    int mode = ZV_DIVERT_MODE_BUILTIN;
    // Source address that accelerate writes into every packet before handing it to the library.
    uint32_t accel_addr = 0;   // network order
    // Taken from the library at each load; packets to it are always passed and it is bypassed in
    // the capture.
    uint32_t server_addr = 0;  // network order
    zv_dv_domains_t domains{};

    zv_dv_cache_t cache;
    zv_dv_learned_t learned;

    // Read without a lock by zv_divert_timer_load for its log lines.
    std::atomic<unsigned> ifindex{0};
    std::atomic<uint32_t> uplink_addr{0};
    // Cleared by zv_divert_run when the capture ends and set by zv_divert_timer_load after a
    // successful load; while false every packet is accepted unchanged.
    std::atomic<bool> active{false};

    // The capture; cap_mu lets stop and the list loads reach it while run closes it.
    std::mutex cap_mu;
    zv_capture_t *cap = nullptr;
    // Time of the last logged send failure; 0 means none has been logged yet.
    std::atomic<uint64_t> send_fail_log_ms{0};

    // Local delivery and its buffer: the serverback path runs on the library's thread
    // while the divert thread may be closing the delivery, so both hold deliver_mu.
    std::mutex deliver_mu;
    zv_inject_t *inj = nullptr;
    zv_divert_deliver_t deliver = nullptr;
    void *deliver_ctx = nullptr;
    uint8_t *back = nullptr;  // the library hands its packet read-only: it is rewritten here

    std::atomic<uint64_t> accel_pkts{0}, accel_bytes{0}, accel_errors{0};
    std::atomic<uint64_t> inject_pkts{0}, inject_bytes{0}, inject_errors{0};
    std::atomic<uint64_t> passed_pkts{0}, dropped_pkts{0};
};

namespace {

// vsnprintf returns the full length it needed, so a line of n characters that does not fit in
// small is formatted a second time into n + 1 bytes; a 700-character line gets a 701-byte buffer.
// The va_list is started again because the first pass used it up. When that allocation fails the
// line is logged cut to 511 characters.
__attribute__((format(printf, 3, 4))) void logf(zv_divert_t *d, int level, const char *fmt, ...) {
    if (!d->log) return;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        d->log(d->log_ctx, level, small);
        return;
    }
    // Long lines (a whole domain list) are formatted again at their full size.
    char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!big) {
        d->log(d->log_ctx, level, small);
        return;
    }
    va_start(ap, fmt);
    vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    d->log(d->log_ctx, level, big);
    free(big);
}

// Leaves the pointer null in all cases, so calling it twice on the same field is harmless.
void destroy_set(zv_divert_t *d, void **set) {
    if (*set && d->api.ipset_destory) d->api.ipset_destory(*set);
    *set = nullptr;
}

// A null set holds nothing, which is how a missing black or dest set reads as empty.
bool set_has(zv_divert_t *d, void *set, uint32_t addr) {
    return set && d->api.ipset_find(set, addr) != 0;
}

// Adds every block of an address list to set. Returns the blocks added or -1.
int add_blocks(zv_divert_t *d, void *set, const char *text, size_t len, const char *what) {
    // The list is parsed twice: first with no output to count the blocks and bad lines, then into
    // an array of exactly that count.
    int bad = 0;
    int n = zv_dv_parse_addrs(text, len, nullptr, 0, &bad);
    if (bad) logf(d, LOG_WARN, "%s: %d line(s) are no address, block or range", what, bad);
    // An empty list, or one with only bad lines, returns 0 without allocating; callers treat 0 and
    // -1 differently.
    if (n <= 0) return 0;
    auto *blocks = static_cast<zv_dv_block_t *>(malloc(static_cast<size_t>(n) * sizeof(zv_dv_block_t)));
    if (!blocks) return -1;
    zv_dv_parse_addrs(text, len, blocks, n, nullptr);
    for (int i = 0; i < n; i++) d->api.ipset_add(set, blocks[i].addr, blocks[i].prefix);
    free(blocks);
    return n;
}

// Fetches a list of the library into a buffer of its own (free() it). Null when the list
// is not longer than 2 bytes or cannot be read; *len gets the written length.
char *fetch_list(zv_divert_t *d, const char *name, char sep, int *len) {
    // With a null buffer get_list answers the needed size; the second call then fills a buffer two
    // bytes larger. For a size of 10 the buffer is 12 bytes, and any written length from 0 to 11
    // is accepted and terminated. A negative answer means the list outgrew the buffer, so the size
    // is asked again, at most twice in all, before the warning below.
    for (int attempt = 0; attempt < 2; attempt++) {
        int size = d->api.get_list(name, nullptr, 0, sep);
        // Returns without a warning, so an empty or very short list is silently treated as absent.
        if (size <= 2) return nullptr;
        if (size > kListMax) break;
        // The library needs room for the items, their separators and a final NUL, and
        // refuses a buffer that would be filled exactly.
        int room = size + 2;
        char *buf = static_cast<char *>(malloc(static_cast<size_t>(room)));
        if (!buf) return nullptr;
        int n = d->api.get_list(name, buf, room, sep);
        if (n >= 0 && n < room) {
            buf[n] = '\0';
            *len = n;
            return buf;
        }
        free(buf);  // the list grew between the two calls: ask again
    }
    logf(d, LOG_WARN, "cannot read the %s list", name);
    return nullptr;
}

// The whole list is logged, which is why logf handles lines longer than its stack buffer.
void load_domain_list(zv_divert_t *d, const char *list, int len) {
    logf(d, LOG_INFO, "load domain: %s", list);
    zv_dv_domains_load(&d->domains, list, static_cast<size_t>(len));
}

// First step of both loads: empty lists, no dest or black set.
void reset_lists(zv_divert_t *d) {
    zv_dv_domains_clear(&d->domains);
    zv_dv_cache_clear(&d->cache);
    zv_dv_learned_clear(&d->learned);
    destroy_set(d, &d->dest);
    destroy_set(d, &d->black);
}

// The acceleration server's own traffic never goes through the queue.
void bypass_server(zv_divert_t *d) {
    // Caller holds sets_mu because server_addr is written under it; a missing capture makes this a
    // no-op, and zv_divert_open calls it again once the capture exists. Address 0 is always
    // bypassed as well.
    std::lock_guard<std::mutex> g(d->cap_mu);
    if (!d->cap) return;
    zv_capture_bypass(d->cap, 0);
    if (d->server_addr) zv_capture_bypass(d->cap, d->server_addr);
}

zv_divert_verdict_t accelerate(zv_divert_t *d, uint8_t *pkt, size_t len, const zv_dv_ip_t &ip) {
    // Runs under sets_mu from zv_divert_packet; a packet whose source cannot be rewritten is
    // dropped rather than sent out with the host's address.
    if (zv_dv_set_saddr(pkt, len, d->accel_addr) < 0) {
        d->dropped_pkts.fetch_add(1, std::memory_order_relaxed);
        return ZV_DIVERT_DROP;
    }
    // ip.tot_len is sent rather than len, so bytes captured past the IP total length are not
    // forwarded.
    int rc = d->api.write_direct(pkt, ip.tot_len);
    if (rc < 0) {
        d->accel_errors.fetch_add(1, std::memory_order_relaxed);
        // At most one line a second: without a session every packet fails alike.
        uint64_t now = now_ms(), last = d->send_fail_log_ms.load(std::memory_order_relaxed);
        // The compare-exchange lets only one thread log per second: failures at 1500 ms and 2200
        // ms after a logged one at 1000 ms stay silent, and one at 2600 ms is logged.
        if ((last == 0 || now - last >= 1000) && d->send_fail_log_ms.compare_exchange_strong(last, now))
            logf(d, LOG_ERROR, "Send packet failed (err=%d)", rc);
    }
    // Counted even when the send failed, so accel_pkts is packets attempted and accel_errors the
    // failed share.
    d->accel_pkts.fetch_add(1, std::memory_order_relaxed);
    d->accel_bytes.fetch_add(ip.tot_len, std::memory_order_relaxed);
    return ZV_DIVERT_DROP;  // the library carries it; the kernel path must not
}

zv_divert_verdict_t pass(zv_divert_t *d) {
    d->passed_pkts.fetch_add(1, std::memory_order_relaxed);
    return ZV_DIVERT_ACCEPT;
}

// Capture callback registered by zv_divert_open, with the divert object as its context.
zv_divert_verdict_t on_capture(void *ctx, uint8_t *pkt, size_t len) {
    return zv_divert_packet(static_cast<zv_divert_t *>(ctx), pkt, len);
}

// Default delivery installed by zv_divert_open: packets from the server are injected inbound
// through the open injector.
int deliver_inject(void *ctx, const uint8_t *pkt, size_t len) {
    return zv_inject_inbound(static_cast<zv_inject_t *>(ctx), pkt, len);
}

// A delivery installed with zv_divert_set_deliver is kept; only one that still points at the
// injector being closed is cleared, under deliver_mu, so the serverback path never reaches a
// closed injector.
void close_delivery(zv_divert_t *d) {
    std::lock_guard<std::mutex> g(d->deliver_mu);
    if (d->inj) {
        if (d->deliver == deliver_inject && d->deliver_ctx == d->inj) {
            d->deliver = nullptr;
            d->deliver_ctx = nullptr;
        }
        zv_inject_close(d->inj);
        d->inj = nullptr;
    }
}

}  // namespace

zv_divert_t *zv_divert_create(const zv_saas_api_t *api, zv_divert_log_cb_t log, void *log_ctx) {
    // Every function that the divert calls without a null check must be present; ipset_destory is
    // checked again in destroy_set.
    if (!api || !api->ipset_init || !api->ipset_add || !api->ipset_find || !api->ipset_destory ||
        !api->get_address || !api->get_server_address || !api->get_list || !api->write_direct ||
        !api->set_serverback)
        return nullptr;
    auto *d = new (std::nothrow) zv_divert_t;
    if (!d) return nullptr;
    d->api = *api;
    d->log = log;
    d->log_ctx = log_ctx;
    // Allocated once here and reused for every packet from the server, which deliver_mu
    // serializes.
    d->back = static_cast<uint8_t *>(malloc(kBackMax));
    // Each failure path releases exactly what was set up before it, in reverse order.
    if (!d->back || zv_dv_cache_init(&d->cache) < 0) {
        free(d->back);
        delete d;
        return nullptr;
    }
    if (zv_dv_learned_init(&d->learned) < 0) {
        zv_dv_cache_destroy(&d->cache);
        free(d->back);
        delete d;
        return nullptr;
    }
    return d;
}

void zv_divert_destroy(zv_divert_t *d) {
    if (!d) return;
    // The serverback is removed before the capture closes so that the library no longer calls into
    // this object.
    if (d->cap) {
        d->api.set_serverback(nullptr, nullptr);
        zv_capture_close(d->cap);
        d->cap = nullptr;
    }
    close_delivery(d);
    destroy_set(d, &d->direct);
    destroy_set(d, &d->dest);
    destroy_set(d, &d->black);
    zv_dv_domains_free(&d->domains);
    zv_dv_cache_destroy(&d->cache);
    zv_dv_learned_destroy(&d->learned);
    free(d->back);
    delete d;
}

// Reads the whole file into memory, builds a new set outside the lock and swaps it in under
// sets_mu, so a packet in flight sees either the old direct set or the new one. On any failure the
// old set stays.
int zv_divert_prepare(zv_divert_t *d, const char *direct_path) {
    FILE *f = direct_path ? fopen(direct_path, "rb") : nullptr;
    if (!f) {
        logf(d, LOG_ERROR, "cannot open the direct list %s (%s)", direct_path ? direct_path : "(none)",
             strerror(errno));
        return -1;
    }
    struct stat st {};
    char *text = nullptr;
    size_t len = 0;
    if (fstat(fileno(f), &st) == 0 && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) <= kDirectFileMax) {
        text = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
        if (text) len = fread(text, 1, static_cast<size_t>(st.st_size), f);
    }
    // A short read counts as an error, as does a file that is missing, too large or could not be
    // allocated.
    bool err = !text || ferror(f) != 0 || len != static_cast<size_t>(st.st_size);
    fclose(f);
    if (err) {
        logf(d, LOG_ERROR, "cannot read the direct list %s", direct_path);
        free(text);
        return -1;
    }
    void *set = d->api.ipset_init(kDirectBuckets);
    int n = set ? add_blocks(d, set, text, len, direct_path) : -1;
    free(text);
    // Both an empty list (0) and an allocation failure in add_blocks (-1) fail here.
    if (n <= 0) {
        logf(d, LOG_ERROR, "the direct list %s holds no block", direct_path);
        if (set) d->api.ipset_destory(set);
        return -1;
    }
    std::lock_guard<std::mutex> g(d->sets_mu);
    destroy_set(d, &d->direct);
    d->direct = set;
    logf(d, LOG_INFO, "direct list %s: %d blocks", direct_path, n);
    return 0;
}

// Both values are atomics: the serverback path reads uplink_addr as the new destination of every
// packet from the server.
void zv_divert_set_uplink(zv_divert_t *d, unsigned ifindex, uint32_t addr_be) {
    d->ifindex = ifindex;
    d->uplink_addr = addr_be;
}

// Returns 0 without changes when a capture is already open. The injector must open too; otherwise
// the capture is closed again and -1 returned.
int zv_divert_open(zv_divert_t *d, unsigned ifindex, uint32_t uplink_be, uint16_t queue_num) {
    {
        std::lock_guard<std::mutex> g(d->cap_mu);
        if (d->cap) return 0;
    }
    zv_divert_set_uplink(d, ifindex, uplink_be);
    zv_capture_cfg_t cfg{};
    cfg.ifindex = ifindex;
    cfg.queue_num = queue_num ? queue_num : static_cast<uint16_t>(ZV_DIVERT_QUEUE_DEFAULT);
    cfg.max_packet = ZV_DIVERT_MAX_PACKET;
    cfg.cb = on_capture;
    cfg.ctx = d;
    cfg.log = d->log;
    cfg.log_ctx = d->log_ctx;
    char err[256] = "";
    zv_capture_t *cap = zv_capture_open(&cfg, err, sizeof(err));
    if (!cap) {
        logf(d, LOG_ERROR, "failed to open the divert device (%s)", err);
        return -1;
    }
    zv_inject_t *inj = zv_inject_open(err, sizeof(err));
    if (!inj) {
        zv_capture_close(cap);
        logf(d, LOG_ERROR, "failed to open the divert device (%s)", err);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(d->cap_mu);
        d->cap = cap;
    }
    {
        std::lock_guard<std::mutex> g(d->deliver_mu);
        d->inj = inj;
        d->deliver = deliver_inject;
        d->deliver_ctx = inj;
    }
    {
        std::lock_guard<std::mutex> g(d->sets_mu);
        bypass_server(d);
    }
    d->api.set_serverback(zv_divert_serverback, d);
    return 0;
}

// Blocks in zv_capture_run until it is stopped or fails; 1 means a packet longer than
// ZV_DIVERT_MAX_PACKET arrived.
int zv_divert_run(zv_divert_t *d) {
    zv_capture_t *cap;
    {
        std::lock_guard<std::mutex> g(d->cap_mu);
        cap = d->cap;
    }
    if (!cap) return -1;
    logf(d, LOG_INFO, "saas divert start");
    int rc = zv_capture_run(cap);
    if (rc == 1) logf(d, LOG_WARN, "packet longer than %d bytes: divert ends", ZV_DIVERT_MAX_PACKET);
    if (rc < 0) logf(d, LOG_WARN, "failed to read packet (%d)", rc);
    // Cleared before the capture closes, so packets still being decided are accepted unchanged.
    d->active = false;
    logf(d, LOG_INFO, "saas divert exit");
    {
        std::lock_guard<std::mutex> g(d->cap_mu);
        zv_capture_close(d->cap);
        d->cap = nullptr;
    }
    // The serverback is removed before the delivery closes, then the lists loaded for this run are
    // dropped; the direct set is kept for the next open.
    d->api.set_serverback(nullptr, nullptr);
    close_delivery(d);
    std::lock_guard<std::mutex> g(d->sets_mu);
    reset_lists(d);
    return rc;
}

// Holding cap_mu keeps this from racing the close at the end of zv_divert_run.
void zv_divert_stop(zv_divert_t *d) {
    if (!d) return;
    std::lock_guard<std::mutex> g(d->cap_mu);
    if (d->cap) zv_capture_stop(d->cap);
}

// Custom mode: only destinations in the center's dest list and addresses learned from the domain
// list are accelerated. The dest set is created even when the list is absent, so a missing list
// leaves an empty set. On failure the mode stays unchanged.
int zv_divert_load_custom(zv_divert_t *d) {
    std::lock_guard<std::mutex> g(d->sets_mu);
    reset_lists(d);
    d->accel_addr = d->api.get_address();
    d->server_addr = d->api.get_server_address();
    bypass_server(d);

    d->dest = d->api.ipset_init(kDestBuckets);
    if (!d->dest) return -1;
    int len = 0;
    if (char *list = fetch_list(d, "dest", '\n', &len)) {
        int n = add_blocks(d, d->dest, list, static_cast<size_t>(len), "dest");
        free(list);
        if (n < 0) return -1;
    }
    if (char *list = fetch_list(d, "domain", ',', &len)) {
        load_domain_list(d, list, len);
        free(list);
    }
    if (zv_dv_learned_reserve(&d->learned, kLearnedRoom) < 0) return -1;
    d->mode = ZV_DIVERT_MODE_CUSTOM;
    return 0;
}

// Built-in mode: every destination outside the direct set is accelerated except those in the black
// list; the black set exists only when the center sent that list.
int zv_divert_load_builtin(zv_divert_t *d) {
    std::lock_guard<std::mutex> g(d->sets_mu);
    d->accel_addr = d->api.get_address();
    reset_lists(d);
    d->server_addr = d->api.get_server_address();
    bypass_server(d);

    int len = 0;
    if (char *list = fetch_list(d, "black", '\n', &len)) {
        d->black = d->api.ipset_init(kBlackBuckets);
        int n = d->black ? add_blocks(d, d->black, list, static_cast<size_t>(len), "black") : -1;
        free(list);
        if (n < 0) return -1;
    }
    // No built-in domain list is shipped: the configured one is the only source.
    if (char *list = fetch_list(d, "domainex", ',', &len)) {
        load_domain_list(d, list, len);
        free(list);
    }
    if (zv_dv_learned_reserve(&d->learned, kLearnedRoom) < 0) return -1;
    d->mode = ZV_DIVERT_MODE_BUILTIN;
    return 0;
}

void zv_divert_set_active(zv_divert_t *d, bool on) {
    d->active = on;
}
bool zv_divert_active(const zv_divert_t *d) {
    return d->active;
}
int zv_divert_mode(const zv_divert_t *d) {
    return d->mode;
}

// Custom mode is chosen when the dest list, or failing that the domain list, reports a size above
// 1; for example dest 0 and domain 15 give custom. Acceleration turns on only when the load
// succeeds, and the chosen mode is returned.
int zv_divert_timer_load(zv_divert_t *d) {
    int size = d->api.get_list("dest", nullptr, 0, '\n');
    if (size < 2) size = d->api.get_list("domain", nullptr, 0, ',');
    unsigned ifindex = d->ifindex;
    int rc;
    int mode;
    if (size > 1) {
        logf(d, LOG_INFO, "load custom data on ifindex %d", static_cast<int>(ifindex));
        rc = zv_divert_load_custom(d);
        mode = ZV_DIVERT_MODE_CUSTOM;
    } else {
        logf(d, LOG_INFO, "load all static data on ifindex %d", static_cast<int>(ifindex));
        rc = zv_divert_load_builtin(d);
        mode = ZV_DIVERT_MODE_BUILTIN;
    }
    if (rc < 0) {
        logf(d, LOG_ERROR, "cannot load the acceleration lists");
        return -1;
    }
    d->active = true;
    return mode;
}

void zv_divert_get_counters(const zv_divert_t *d, zv_divert_counters_t *out) {
    out->accel_pkts = d->accel_pkts.load(std::memory_order_relaxed);
    out->accel_bytes = d->accel_bytes.load(std::memory_order_relaxed);
    out->accel_errors = d->accel_errors.load(std::memory_order_relaxed);
    out->inject_pkts = d->inject_pkts.load(std::memory_order_relaxed);
    out->inject_bytes = d->inject_bytes.load(std::memory_order_relaxed);
    out->inject_errors = d->inject_errors.load(std::memory_order_relaxed);
    out->passed_pkts = d->passed_pkts.load(std::memory_order_relaxed);
    out->dropped_pkts = d->dropped_pkts.load(std::memory_order_relaxed);
}

void zv_divert_cache_report(zv_divert_t *d, int *entries, int *learned) {
    *entries = zv_dv_cache_count(&d->cache);
    *learned = zv_dv_learned_count(&d->learned);
}

zv_divert_verdict_t zv_divert_packet(zv_divert_t *d, uint8_t *pkt, size_t len) {
    // The first check lets packets through without taking the lock while acceleration is off; the
    // second catches a run that ended while this packet waited for sets_mu.
    if (!d->active) return pass(d);
    std::lock_guard<std::mutex> g(d->sets_mu);
    if (!d->active) return pass(d);  // turned off while this packet waited for a load

    zv_dv_ip_t ip;
    if (zv_dv_parse(pkt, len, &ip) < 0) {
        // IPv6 (or no sound IPv4 header) is not sent on while acceleration is on.
        d->dropped_pkts.fetch_add(1, std::memory_order_relaxed);
        return ZV_DIVERT_DROP;
    }

    // A DNS query is judged only by its name: one matching the domain list is noted in the cache
    // and sent through the library, any other query is passed whatever its destination.
    if (ip.udp && ip.dport == 53 && !ip.fragment) {
        char name[ZV_DV_NAME_MAX + 1];
        int n = zv_dv_dns_query_name(pkt + ip.payload_off, ip.payload_len, name);
        if (n > 0 && zv_dv_domains_match(&d->domains, name, static_cast<size_t>(n))) {
            zv_dv_cache_note_query(&d->cache, &d->learned, name, static_cast<size_t>(n), now_ms());
            return accelerate(d, pkt, len, ip);
        }
        return pass(d);
    }

    // Packets to the server are passed before the black check so tunnel traffic never loops back
    // into the library.
    if (ip.daddr == d->server_addr) return pass(d);
    if (set_has(d, d->black, ip.daddr)) return pass(d);
    // In built-in mode a missing direct set makes nothing chosen, so only learned addresses are
    // accelerated.
    bool chosen = d->mode == ZV_DIVERT_MODE_CUSTOM ? set_has(d, d->dest, ip.daddr)
                                                   : d->direct && !set_has(d, d->direct, ip.daddr);
    // Learned addresses, taken from DNS answers for matching domains, are accelerated in both
    // modes.
    if (chosen || zv_dv_learned_has(&d->learned, ip.daddr)) return accelerate(d, pkt, len, ip);
    return pass(d);
}

// Runs on the library's thread. The packet is copied because the library hands it read-only, its
// destination is changed to the uplink address, and it is parsed only after that rewrite.
void zv_divert_serverback(void *ctx, const unsigned char *pkt, int len) {
    auto *d = static_cast<zv_divert_t *>(ctx);
    std::lock_guard<std::mutex> g(d->deliver_mu);
    if (!d->deliver) return;
    zv_dv_ip_t ip;
    if (!pkt || len <= 0 || static_cast<size_t>(len) > kBackMax) {
        d->inject_errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memcpy(d->back, pkt, static_cast<size_t>(len));
    size_t n = static_cast<size_t>(len);
    if (zv_dv_set_daddr(d->back, n, d->uplink_addr) < 0 || zv_dv_parse(d->back, n, &ip) < 0) {
        d->inject_errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    // DNS answers teach the cache only while acceleration is on; the answer is still delivered
    // either way.
    if (ip.udp && ip.sport == 53 && !ip.fragment && d->active) {
        zv_dv_answer_t a;
        int entries = 0, learned = 0;
        if (zv_dv_dns_answer(d->back + ip.payload_off, ip.payload_len, &a) == 0 &&
            zv_dv_cache_learn(&d->cache, &d->learned, &a, now_ms(), &entries, &learned) == 1) {
            logf(d, LOG_INFO, "%s has %d address to speed.", a.name, a.count);
            logf(d, LOG_INFO, "Cache report domain %d , address %d", entries, learned);
        }
    }

    // Only ip.tot_len bytes are delivered, which drops anything past the IP total length.
    int rc = d->deliver(d->deliver_ctx, d->back, ip.tot_len);
    if (rc < 0) {
        d->inject_errors.fetch_add(1, std::memory_order_relaxed);
        logf(d, LOG_ERROR, "packet write error (%d).", errno);
        return;
    }
    d->inject_pkts.fetch_add(1, std::memory_order_relaxed);
    d->inject_bytes.fetch_add(ip.tot_len, std::memory_order_relaxed);
}

// A delivery set here replaces the injector's and is not cleared by close_delivery; a null fn
// makes zv_divert_serverback drop every packet.
void zv_divert_set_deliver(zv_divert_t *d, zv_divert_deliver_t fn, void *ctx) {
    std::lock_guard<std::mutex> g(d->deliver_mu);
    d->deliver = fn;
    d->deliver_ctx = ctx;
}
