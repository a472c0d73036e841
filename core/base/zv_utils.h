// Runtime services shared by every module of the core: logging with a sink for the
// host, allocation that cannot fail, clocks, the bucket key of the runtime's own tables,
// the Internet checksum, MD5, hex decoding and IPv4 address helpers. The message hash and
// the generator, which depend on the protocol constants, are in share/zv_hash.h.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZV_LOG_DEBUG = 1, ZV_LOG_INFO = 2, ZV_LOG_WARN = 3, ZV_LOG_ERR = 4 };

// Report level set by the host (zvsd_set_report). 0 lets everything through; DEBUG lines
// need a level below 1, INFO lines a level below 2; WARN and ERR are always written.
extern int zv_report_level;

// Where log lines go besides standard output. The client installs a sink at load time
// that hands each text to the host with event code 4; without one the host forms write
// nothing and the others write standard output only. Install it before any thread logs.
typedef void (*zv_log_sink_t)(void *ctx, const char *text);
void zv_log_set_sink(zv_log_sink_t sink, void *ctx);

// "%02d %02d:%02d:%02d LEVEL(file:line): message" on standard output, and "LEVEL message"
// (at most 500 characters) handed to the sink.
void zv_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void zv_vlog(int level, const char *file, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// Host-only form: the formatted text goes to the sink and nowhere else.
// Used for texts that already carry their level name, e.g. "INFO sdwan initial ...".
void zv_log_host(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Trace form: standard output only; silent at report level 0, "DEBUG(file:line): " at
// level 1, the full time prefix at level 2 and above. Use through ZV_TRACE.
void zv_trace(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Name of a level as printed ("DEBUG", "INFO", "WARN", "ERR", otherwise "UNKNOWN").
const char *zv_level_name(int level);

#define ZV_DEBUG(fmt, ...)                                                                                 \
    do {                                                                                                   \
        if (zv_report_level < 1) zv_log(ZV_LOG_DEBUG, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define ZV_INFO(fmt, ...)                                                                                 \
    do {                                                                                                  \
        if (zv_report_level < 2) zv_log(ZV_LOG_INFO, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define ZV_WARN(fmt, ...) zv_log(ZV_LOG_WARN, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZV_ERR(fmt, ...) zv_log(ZV_LOG_ERR, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZV_TRACE(fmt, ...)                                                                     \
    do {                                                                                       \
        if (zv_report_level > 2) zv_trace(__FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Allocation: on failure the errno text is logged and the process exits with status 1,
// so callers never see null. Release with free().
void *zv_malloc(size_t size);
void *zv_calloc(size_t count, size_t size);
char *zv_strdup(const char *text);

// Clocks. zv_tick_ms is a monotonic millisecond tick (64 bits, never wraps);
// zv_now_sec = zv_tick_ms / 1000. zv_wall_sec is wall-clock seconds.
uint64_t zv_tick_ms(void);

// "At most one log line a second, carrying the count": zv_ratelog_due counts one event and
// is true when a line is due; *count then holds the events since the previous line (this
// one included) and the counter starts over. A zeroed record is ready (its first event
// always gets a line).
typedef struct zv_ratelog_s {
    uint64_t since;    // events since the last line
    uint64_t last_ms;  // tick of the last line, 0 before the first
} zv_ratelog_t;
bool zv_ratelog_due(zv_ratelog_t *r, uint64_t now_ms, uint64_t *count);
uint32_t zv_now_sec(void);
time_t zv_wall_sec(void);
void zv_local_time(struct tm *out);
// Test hook: shifts the tick clock (and so zv_now_sec) by the given milliseconds.
void zv_clock_advance_ms(int64_t delta_ms);

// Bucket key of the runtime's own tables (loop registrations, address sets): lookup3's
// hash of one 32-bit word. These tables agree on nothing with a peer, so they need not
// use the protocol's message hash.
uint32_t zv_mix32(uint32_t x);

// An IPv4 address (network order) as dotted text in buf; returns buf.
const char *zv_ip_text(uint32_t addr, char buf[16]);

// Internet checksum over 16-bit little-endian words (odd trailing byte added as is),
// folded twice and complemented. The _skip form leaves out the 16-bit word at the even
// byte offset skip_offset (a checksum field inside the summed area).
uint16_t zv_cksum(const void *data, size_t len);
uint16_t zv_cksum_skip(const void *data, size_t len, size_t skip_offset);

// MD5 (RFC 1321).
typedef struct zv_md5_ctx_s {
    uint32_t state[4];
    uint64_t bytes;
    uint8_t block[64];
} zv_md5_ctx_t;
void zv_md5_init(zv_md5_ctx_t *ctx);
void zv_md5_update(zv_md5_ctx_t *ctx, const void *data, size_t len);
void zv_md5_final(zv_md5_ctx_t *ctx, uint8_t out[16]);
void zv_md5(const void *data, size_t len, uint8_t out[16]);

// Decodes up to nbytes bytes from hex pairs (with sep != 0, each pair is followed by
// one separator character). Stops early when the text is too short; returns the number
// of bytes written. Digits are not validated: a non-hex character counts as 0.
size_t zv_hex_decode(const char *text, size_t nbytes, uint8_t *out, char sep);
// True when every one of the first len characters is a hexadecimal digit.
bool zv_is_hex_text(const char *text, size_t len);

// Dotted IPv4 literal: 7 to 15 characters of digits and dots, four groups of at most
// 3 digits each <= 255, first group not 0.
bool zv_is_ipv4_literal(const char *text);
// Prefix length of a netmask (network order): the leading one bits of each byte summed.
int zv_mask_to_prefix(uint32_t mask_net_order);
// Copies at most size - 1 characters and always terminates (size > 0).
void zv_strlcpy(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif
