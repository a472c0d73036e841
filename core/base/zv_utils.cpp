// Runtime services of the core: logging, allocation, clocks, bucket key, checksum, MD5,
// hex and address helpers.
#include "base/zv_utils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/zv_lookup3.h"

// At 0 zv_trace prints nothing, at 1 it prints lines without a time stamp, and at 2 and above it
// adds the day and time.
int zv_report_level = 0;

// ---------------------------------------------------------------------------------------
// Logging

static zv_log_sink_t g_sink = nullptr;
// Passed back unchanged as the first argument of every sink call.
static void *g_sink_ctx = nullptr;

// A null sink turns off the host copies made by zv_vlog and zv_log_host.
void zv_log_set_sink(zv_log_sink_t sink, void *ctx) {
    g_sink = sink;
    g_sink_ctx = ctx;
}

const char *zv_level_name(int level) {
    switch (level) {
        case ZV_LOG_DEBUG:
            return "DEBUG";
        case ZV_LOG_INFO:
            return "INFO";
        case ZV_LOG_WARN:
            return "WARN";
        case ZV_LOG_ERR:
            return "ERR";
        default:
            return "UNKNOWN";
    }
}

// Returns the text after the last slash, so "base/zv_utils" becomes "zv_utils". A null path gives
// an empty string.
static const char *base_name(const char *path) {
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

void zv_vlog(int level, const char *file, int line, const char *fmt, va_list ap) {
    struct tm tm;
    zv_local_time(&tm);
    const char *name = zv_level_name(level);

    va_list ap2;
    // The first vsnprintf consumes ap, so the sink's formatting needs its own copy; reusing ap
    // would be undefined.
    va_copy(ap2, ap);
    // One write per line so that lines of different threads do not interleave.
    char line_buf[2048];
    // The line is "DD HH:MM:SS LEVEL(file:line): " followed by the message. No newline is added,
    // so the format must supply it, and anything past 2047 bytes is cut.
    int n = snprintf(line_buf, sizeof line_buf, "%02d %02d:%02d:%02d %s(%s:%d): ", tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, name, base_name(file), line);
    if (n < 0) n = 0;
    // When the prefix alone fills the buffer, the message is left out rather than written past the
    // end.
    if ((size_t)n < sizeof line_buf) vsnprintf(line_buf + n, sizeof line_buf - (size_t)n, fmt, ap);
    fputs(line_buf, stdout);
    fflush(stdout);

    // The sink receives "LEVEL message", the message cut to 500 characters.
    if (g_sink) {
        // Level names have at most 7 characters, so level, space and a 500-character message (508
        // bytes) fit in 512.
        char host_buf[512];
        char msg[501];
        vsnprintf(msg, sizeof msg, fmt, ap2);
        snprintf(host_buf, sizeof host_buf, "%s %s", name, msg);
        g_sink(g_sink_ctx, host_buf);
    }
    va_end(ap2);
}

void zv_log(int level, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zv_vlog(level, file, line, fmt, ap);
    va_end(ap);
}

// Output goes only to the sink, never to stdout, and is cut to 511 characters. Without a sink the
// arguments are not even formatted.
void zv_log_host(const char *fmt, ...) {
    if (!g_sink) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_sink(g_sink_ctx, buf);
}

// DEBUG lines go to stdout only and skip the sink, so they never reach the host.
void zv_trace(const char *file, int line, const char *fmt, ...) {
    if (zv_report_level <= 0) return;
    char buf[2048];
    int n;
    if (zv_report_level == 1) {
        n = snprintf(buf, sizeof buf, "%s(%s:%d): ", "DEBUG", base_name(file), line);
    } else {
        struct tm tm;
        zv_local_time(&tm);
        n = snprintf(buf, sizeof buf, "%02d %02d:%02d:%02d %s(%s:%d): ", tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, "DEBUG", base_name(file), line);
    }
    if (n < 0) n = 0;
    va_list ap;
    va_start(ap, fmt);
    if ((size_t)n < sizeof buf) vsnprintf(buf + n, sizeof buf - (size_t)n, fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Allocation

[[noreturn]] static void out_of_memory(void) {
    // The text of ENOMEM stands in when errno is 0.
    zv_log(ZV_LOG_ERR, "base/zv_utils", __LINE__, "%s\n", strerror(errno ? errno : ENOMEM));
    exit(1);
}

// Never returns null. A size of 0 asks for 1 byte, so a null result can only mean failure, which
// ends the process.
void *zv_malloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) out_of_memory();
    return p;
}

// Treats a zero count or zero size the same way, as 1.
void *zv_calloc(size_t count, size_t size) {
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p) out_of_memory();
    return p;
}

// text must not be null; the copy includes the terminator.
char *zv_strdup(const char *text) {
    size_t n = strlen(text);
    char *p = (char *)zv_malloc(n + 1);
    memcpy(p, text, n + 1);
    return p;
}

// ---------------------------------------------------------------------------------------
// Clocks

static std::atomic<int64_t> g_clock_offset_ms{0};

// Returns monotonic milliseconds plus the offset; 12.345678901 s gives 12345. The offset is added
// as unsigned, so a negative offset subtracts through wraparound.
uint64_t zv_tick_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u +
           (uint64_t)g_clock_offset_ms.load(std::memory_order_relaxed);
}

// Follows the offset as well; 12345 ms gives 12.
uint32_t zv_now_sec(void) {
    return (uint32_t)(zv_tick_ms() / 1000u);
}

// Calendar time, untouched by zv_clock_advance_ms.
time_t zv_wall_sec(void) {
    return time(nullptr);
}

// localtime_r fills the caller's struct, so callers do not share a static result.
void zv_local_time(struct tm *out) {
    time_t t = time(nullptr);
    localtime_r(&t, out);
}

// Moves only zv_tick_ms and the values derived from it, not wall time.
void zv_clock_advance_ms(int64_t delta_ms) {
    g_clock_offset_ms.fetch_add(delta_ms);
}

// ---------------------------------------------------------------------------------------
// Bucket key

// lookup3's hashword() for a key of one word and initval 0.
uint32_t zv_mix32(uint32_t x) {
    // The 4 is the key length in bytes (one word), folded into the start state as hashword does.
    // With a single word only the final mix runs, never the block mix.
    uint32_t a = 0xdeadbeefu + (1u << 2), b = a, c = a;
    a += x;
    zv_lookup3_final(&a, &b, &c);
    return c;
}

// ---------------------------------------------------------------------------------------
// Internet checksum

static uint32_t sum16(const uint8_t *p, size_t len, size_t skip) {
    // Adds 16-bit words, each read low byte first. The word starting at skip is left out; that can
    // only match an even offset, since i steps by 2, and SIZE_MAX matches nothing.
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        if (i == skip) continue;
        sum += (uint32_t)p[i] | ((uint32_t)p[i + 1] << 8);
    }
    // An odd trailing byte counts as a word with a zero high byte.
    if (i < len && i != skip) sum += p[i];
    return sum;
}

static uint16_t fold(uint32_t sum) {
    // Two folds are needed. 0x0001FFFF folds to 0x10000, which still carries, and the second fold
    // gives 1; the complement then yields 0xFFFE.
    sum = (sum >> 16) + (sum & 0xffff);
    sum = (sum >> 16) + (sum & 0xffff);
    return (uint16_t)~sum;
}

uint16_t zv_cksum(const void *data, size_t len) {
    return fold(sum16((const uint8_t *)data, len, SIZE_MAX));
}

// Use this to recompute a checksum over data that contains it: pass the checksum field's offset so
// its old value is ignored.
uint16_t zv_cksum_skip(const void *data, size_t len, size_t skip_offset) {
    return fold(sum16((const uint8_t *)data, len, skip_offset));
}

// ---------------------------------------------------------------------------------------
// MD5 (RFC 1321)

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
static const uint8_t md5_r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Processes one 64-byte block. It reads 16 words little-endian, runs 64 steps in four rounds of 16
// (each round with its own boolean function and word order), then adds the result into the state.
static void md5_block(uint32_t st[4], const uint8_t *blk) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)blk[i * 4] | ((uint32_t)blk[i * 4 + 1] << 8) | ((uint32_t)blk[i * 4 + 2] << 16) |
               ((uint32_t)blk[i * 4 + 3] << 24);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Word order of round two: step 17 takes word (85 + 1) & 15 = 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        uint32_t x = a + f + md5_k[i] + w[g];
        b = b + ((x << md5_r[i]) | (x >> (32 - md5_r[i])));
        a = t;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

void zv_md5_init(zv_md5_ctx_t *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bytes = 0;
}

void zv_md5_update(zv_md5_ctx_t *ctx, const void *data, size_t len) {
    const uint8_t *p = (const uint8_t *)data;
    // Bytes already buffered from an earlier call, from 0 to 63.
    size_t used = (size_t)(ctx->bytes & 63);
    ctx->bytes += len;
    if (used) {
        // Example: with 60 bytes buffered and 10 new bytes, 4 complete the block, which is then
        // processed, and 6 are left for the buffer.
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->block + used, p, take);
        p += take;
        len -= take;
        // Still short of a full block, so the bytes wait in ctx->block.
        if (used + take < 64) return;
        md5_block(ctx->state, ctx->block);
    }
    // Full blocks are hashed straight from the caller's data without copying.
    for (; len >= 64; p += 64, len -= 64) md5_block(ctx->state, p);
    if (len) memcpy(ctx->block, p, len);
}

void zv_md5_final(zv_md5_ctx_t *ctx, uint8_t out[16]) {
    // The bit count is taken before padding because the update calls below raise ctx->bytes.
    uint64_t bits = ctx->bytes * 8;
    static const uint8_t pad[64] = {0x80};
    size_t used = (size_t)(ctx->bytes & 63);
    // Pads so that 8 bytes of length finish a block. With 50 bytes buffered, 6 padding bytes are
    // added; with 60, 60 are added and spill into a second block.
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    zv_md5_update(ctx, pad, padlen);
    uint8_t lenb[8];
    for (int i = 0; i < 8; i++) lenb[i] = (uint8_t)(bits >> (8 * i));
    zv_md5_update(ctx, lenb, 8);
    // State words are written low byte first.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) out[i * 4 + j] = (uint8_t)(ctx->state[i] >> (8 * j));
    // The context is wiped, so it needs zv_md5_init before reuse.
    memset(ctx, 0, sizeof *ctx);
}

void zv_md5(const void *data, size_t len, uint8_t out[16]) {
    zv_md5_ctx_t ctx;
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, data, len);
    zv_md5_final(&ctx, out);
}

// ---------------------------------------------------------------------------------------
// Hex and addresses

static uint8_t hex_nibble(char c) {
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    // Any other character decodes as 0 rather than failing; zv_is_hex_text can check the text
    // first.
    return 0;
}

size_t zv_hex_decode(const char *text, size_t nbytes, uint8_t *out, char sep) {
    if (!text) return 0;
    // With a separator, each byte takes three characters. The separator's position is skipped
    // without being checked, so "0a:ff" gives 0x0a, 0xff.
    size_t stride = sep ? 3 : 2;
    size_t len = strlen(text);
    size_t n = 0;
    for (; n < nbytes; n++) {
        size_t at = n * stride;
        // Stops at the first pair not wholly inside the text, so the result may be fewer than
        // nbytes.
        if (at + 2 > len) break;
        out[n] = (uint8_t)(hex_nibble(text[at]) << 4 | hex_nibble(text[at + 1]));
    }
    return n;
}

// Checks exactly len characters and does not stop at a terminator; len 0 gives true.
bool zv_is_hex_text(const char *text, size_t len) {
    if (!text) return false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool zv_is_ipv4_literal(const char *text) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len < 7 || len > 15) return false;
    int groups = 0, digits = 0, value = 0, first = -1;
    // i runs up to the terminator, which closes the fourth group the way a dot closes the others.
    for (size_t i = 0; i <= len; i++) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (c - '0');
        } else if (c == '.' || c == '\0') {
            // An empty group, as in "1..2.3", or a value over 255 fails.
            if (digits == 0 || value > 255) return false;
            if (groups == 0) first = value;
            groups++;
            digits = 0;
            value = 0;
        } else {
            return false;
        }
    }
    return groups == 4 && first != 0;
}

int zv_mask_to_prefix(uint32_t mask_net_order) {
    const uint8_t *b = (const uint8_t *)&mask_net_order;
    int bits = 0;
    for (int i = 0; i < 4; i++)
        for (int j = 7; j >= 0 && (b[i] >> j & 1); j--) bits++;
    return bits;
}

void zv_strlcpy(char *dst, const char *src, size_t size) {
    if (!size) return;
    // Copies at most size - 1 bytes and always terminates. A null src yields an empty string.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

// Counts every call and lets one through at most once per 1000 ms, reporting how many calls it
// covers. With calls at 5000, 5200, 5600 and 6000 ms, the first passes with count 1 and the last
// with count 3.
bool zv_ratelog_due(zv_ratelog_t *r, uint64_t now_ms, uint64_t *count) {
    r->since++;
    // last_ms 0 stands for never, so the first call is always due.
    if (r->last_ms != 0 && now_ms - r->last_ms < 1000) return false;
    *count = r->since;
    r->since = 0;
    r->last_ms = now_ms;
    return true;
}

const char *zv_ip_text(uint32_t addr, char buf[16]) {
    const auto *o = reinterpret_cast<const uint8_t *>(&addr);
    snprintf(buf, 16, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return buf;
}
