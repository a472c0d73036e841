// The protocol's shared constants and keys, and the loader of a replacement document.
//
// This file is the only place that holds the values: every peer of the protocol (the core,
// the SaaS build and the lab servers) reads them through zv_proto(). A deployment replaces
// them with a JSON document of the same shape named by ZV_PROTOCOL_KEYS. The document is
// parsed completely into a scratch record first; only a document with every field present
// and valid replaces the constants in force, so a bad file changes nothing.
#include "share/zv_proto_consts.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// clang-format off
const zv_proto_consts_t k_defaults = {
    4085331629u, 33u, 2795344413u,
    1970664697u, 47u,
    {
        0x9a, 0xba, 0x03, 0x20, 0xe0, 0xe9, 0xe2, 0x45, 0x58, 0x8e, 0x9e, 0x8a, 0x81, 0x1a, 0x6c, 0xbf,
        0x0c, 0x9c, 0x73, 0x86, 0xd3, 0x5b, 0x77, 0x35, 0x10, 0x49, 0x65, 0x33, 0xf9, 0x9b, 0x7a, 0x24,
        0xfd, 0xfa, 0x04, 0x64, 0xa5, 0x78, 0x42, 0xf4, 0x39, 0x15, 0x80, 0x74, 0x5a, 0x4a, 0x3b, 0x14,
        0xff, 0xdc, 0xa3, 0x6b, 0x8d, 0x34, 0xca, 0x9f, 0x94, 0x7e, 0x97, 0x11, 0xa9, 0x1d, 0x5e, 0x84,
        0x7f, 0x27, 0xa7, 0x43, 0x3c, 0xcb, 0xb8, 0x19, 0x0d, 0x23, 0x2b, 0xf2, 0x8b, 0x38, 0x09, 0xae,
        0xf0, 0xc1, 0xf7, 0x17, 0x2f, 0xb7, 0xdb, 0x98, 0x0e, 0x8f, 0x41, 0x3d, 0x31, 0xf1, 0xf5, 0x5f,
        0x66, 0x5c, 0xb0, 0x53, 0x7c, 0x32, 0xd6, 0x3e, 0x71, 0xd9, 0x1e, 0x90, 0xb5, 0xad, 0xc2, 0xdd,
        0x7b, 0x55, 0xd5, 0x70, 0xa2, 0x82, 0xb2, 0x51, 0xe3, 0x8c, 0xcc, 0x89, 0x99, 0xbe, 0x2d, 0xeb,
        0xe5, 0xa8, 0x6a, 0xbb, 0xc8, 0x1b, 0x95, 0x67, 0x57, 0xea, 0xce, 0x3f, 0x4c, 0x6e, 0xd2, 0x12,
        0x30, 0xe4, 0x16, 0x1c, 0xbd, 0x85, 0x68, 0x72, 0xfb, 0xc3, 0x69, 0x5d, 0xef, 0x46, 0x6d, 0x56,
        0xed, 0xa6, 0xb6, 0x50, 0x79, 0xa4, 0xd4, 0x0b, 0x4e, 0x08, 0xc7, 0xcf, 0xc0, 0x22, 0x2c, 0x2e,
        0x0a, 0x91, 0x54, 0xf8, 0xe7, 0x40, 0x75, 0x87, 0xd7, 0xfe, 0x01, 0x02, 0xd8, 0x59, 0x9d, 0x62,
        0x3a, 0x48, 0xde, 0x44, 0x63, 0x28, 0xab, 0x0f, 0x4b, 0xf3, 0x61, 0xe6, 0x47, 0xe8, 0xbc, 0x26,
        0x29, 0xfc, 0xb9, 0xc9, 0xc5, 0x92, 0x13, 0x37, 0x05, 0x06, 0x96, 0x52, 0x83, 0xa0, 0x2a, 0xec,
        0x6f, 0x18, 0xc6, 0xb3, 0x88, 0xaf, 0xa1, 0x00, 0xd0, 0x76, 0x7d, 0x60, 0xc4, 0xf6, 0xb1, 0xb4,
        0x93, 0xac, 0x36, 0xdf, 0x07, 0x4f, 0x21, 0x25, 0xaa, 0xda, 0xcd, 0x1f, 0x4d, 0xe1, 0xd1, 0xee,
    },
    {
        // saas_control, saas_data (one key), data, control, peer, center, report
        {0xe5, 0x4e, 0xb4, 0x30, 0x88, 0x05, 0xce, 0xfa, 0x2f, 0x9f, 0x22, 0x53, 0xe8, 0xa7, 0x95, 0x8c},
        {0xe5, 0x4e, 0xb4, 0x30, 0x88, 0x05, 0xce, 0xfa, 0x2f, 0x9f, 0x22, 0x53, 0xe8, 0xa7, 0x95, 0x8c},
        {0x9d, 0xeb, 0x9a, 0xe5, 0x98, 0xde, 0x0b, 0x34, 0x21, 0xfc, 0x71, 0x15, 0xb5, 0xe4, 0xbe, 0x05},
        {0x30, 0x72, 0x41, 0xe4, 0x5b, 0x98, 0x9f, 0x87, 0xe1, 0x42, 0x3e, 0xa0, 0x1b, 0xd8, 0x69, 0x60},
        {0xda, 0xf2, 0xe6, 0xa5, 0xe0, 0xb4, 0xc7, 0x75, 0x6e, 0x28, 0x8c, 0x8c, 0x29, 0xf0, 0xa1, 0x52},
        {0xd3, 0x8b, 0xd8, 0x12, 0x76, 0x00, 0x2f, 0x57, 0x61, 0x0e, 0x84, 0x6e, 0x9d, 0x00, 0xf7, 0x48},
        {0xc0, 0xd4, 0x97, 0x1b, 0x70, 0xeb, 0xd5, 0x8e, 0x25, 0xe0, 0x83, 0xfc, 0xd8, 0x63, 0x9d, 0x49},
    },
    {
        0x64, 0xbc, 0xc8, 0x55, 0xad, 0x4c, 0xdf, 0xa5, 0x13, 0x79, 0xa9, 0xe1, 0x97, 0x97, 0x46, 0x44,
        0xdb, 0xc9, 0x58, 0x9b, 0x33, 0x53, 0x1e, 0x6f, 0x59, 0xa8, 0xde, 0x82, 0x04, 0x9e, 0xa0, 0x72,
    },
    {0xf8, 0x08, 0xda, 0xb6, 0x20, 0xac, 0x6b, 0x2c},
    {
        0xed, 0x2f, 0xea, 0xde, 0xb5, 0xde, 0x38, 0x02, 0x0a, 0x19, 0xe4, 0x2e, 0x3c, 0x54, 0xa1, 0xe5,
        0x4a, 0x42, 0x58, 0xa8, 0x71, 0x7e, 0xa9, 0x23, 0xf6, 0xea, 0x0f, 0x3a, 0xe8, 0x45, 0xd3, 0x36,
        0xed, 0x81, 0x27, 0xec, 0xb0, 0x34, 0x6a, 0xea, 0xf4, 0xc8, 0x95, 0xdf, 0x35, 0xff, 0x12, 0xb3,
        0xac, 0x22, 0x52, 0x1d, 0x86, 0x7c, 0xdb, 0xa1, 0x75, 0x6f, 0x6c, 0x50, 0x20, 0xff, 0x68, 0xed,
        0xa3, 0x4a, 0x50, 0x36, 0x72, 0x7c, 0xec, 0x20, 0x2e, 0x2b, 0xbb, 0x93, 0x2f, 0xaa, 0x93, 0x2e,
        0x40, 0x7a, 0x64, 0x8b, 0x54, 0x73, 0x98, 0x1d, 0x1b, 0x27, 0x35, 0xea, 0x89, 0x1c, 0x5a, 0x19,
        0x98, 0x2b, 0xac, 0x35, 0x1a, 0xf7, 0x94, 0x8f, 0x28, 0xb6, 0x0a, 0x4b, 0x36, 0x90, 0xb3, 0x56,
        0x7b, 0xef, 0x0e, 0x4d, 0x50, 0xbb, 0x8a, 0xb9, 0x3a, 0x97, 0x0f, 0x04, 0x4e, 0x5d, 0x1d, 0xce,
        0xc1, 0xdb, 0x2b, 0xed, 0xb8, 0x59, 0x05, 0x3b, 0xb0, 0x4f, 0xd1, 0xf7, 0xa2, 0x6c, 0xd6, 0x7a,
        0xf8, 0xbf, 0x86, 0x69, 0x03, 0x9b, 0x3a, 0xb1, 0x45, 0x48, 0xb3, 0x24, 0x63, 0x4b, 0x7d, 0x6c,
        0xd4, 0x12, 0x4a, 0x13, 0x9f, 0xd1, 0x54, 0x0d, 0xfe, 0x4d, 0xc9, 0xbe, 0x37, 0x74, 0x8d, 0xa8,
        0xe2, 0x4e, 0xd7, 0x65, 0xfc, 0xc5, 0x07, 0x2a, 0x0f, 0xf0, 0x95, 0x94, 0xc2, 0xca, 0x49, 0xc8,
        0x57, 0x14, 0x1b, 0x2b, 0x69, 0xaf, 0xda, 0x52, 0xc0, 0x77, 0x70, 0x32, 0xe2, 0xb8, 0xc6, 0x1c,
        0x4e, 0xa9, 0x80, 0xc5, 0x2e, 0xd4, 0xa6, 0xc0, 0xc5, 0xe5, 0x61, 0xbe, 0x14, 0xef, 0x66, 0x8e,
        0xd6, 0x09, 0x86, 0xdc, 0xea, 0x21, 0xed, 0xa3, 0xe8, 0xbb, 0x7c, 0xfe, 0x5d, 0x02, 0xde, 0x95,
        0xe9, 0x47, 0xec, 0x1d, 0x77, 0xe5, 0x27, 0x28, 0x25, 0x48, 0xf6, 0x76, 0x59, 0x82, 0x83, 0xb6,
    },
    {0xb1, 0x4f, 0x90, 0xac, 0x6d, 0xd2, 0x34, 0x24, 0x98, 0xae, 0xc5, 0x7a, 0xe3, 0x25, 0x9b, 0x6f},
    {0x2b, 0xb6, 0x2f, 0xfa, 0xaf, 0xfd, 0x2a, 0xc0, 0x77, 0x3d, 0xdd, 0xe9, 0x34, 0x4e, 0x8f, 0x4a},
    "MVCSCJxl28RBTz1EJKldD",
    {4, 2, 5, 10, 1, 9, 7, 3, 8, 6, 0, 11},
};
// clang-format on

// The record in force; replaced as a whole by a successful load.
zv_proto_consts_t g_consts = k_defaults;

// Names of the keys of the seven table-cipher contexts, in zv_tcipher_ctx_id order.
const char *const k_tc_key_names[ZV_TC_COUNT] = {"saas_control", "saas_data", "data",  "control",
                                                 "peer",         "center",    "report"};

// The format attribute lets the compiler check every set_err call's format string against its
// arguments, as it does for printf.
void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, size_t errlen, const char *fmt, ...) {
    // A null or zero-sized buffer means the caller wants no message. Otherwise vsnprintf always
    // ends the text within errlen bytes, so a long message is cut short rather than written past
    // the buffer.
    if (err == nullptr || errlen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Maps one hex character of either case to 0..15. Anything else, the terminator included, maps to
// -1, which get_hex reports as a non-hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lookup uses the exact, case-sensitive member name. The member is accepted only when it is a
// JSON object; a missing member and one of another type both give null and the same message.
const cJSON *get_object(const cJSON *root, const char *name, char *err, size_t errlen) {
    const cJSON *o = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsObject(o)) {
        set_err(err, errlen, "protocol keys: missing object `%s`", name);
        return nullptr;
    }
    return o;
}

// Reads an unsigned 32-bit integer field; a divisor must also be non-zero.
bool get_u32(const cJSON *obj, const char *section, const char *name, bool nonzero, uint32_t *out, char *err,
             size_t errlen) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(v)) {
        set_err(err, errlen, "protocol keys: missing number `%s.%s`", section, name);
        return false;
    }
    double d = v->valuedouble;
    // cJSON holds every number as a double. The negated range test also rejects NaN, and the round
    // trip through uint64_t rejects fractions: 3.5 casts to 3, which differs from 3.5, so it
    // fails. The value 4294967296 fails the upper bound.
    if (!(d >= 0 && d <= 4294967295.0) || d != static_cast<double>(static_cast<uint64_t>(d))) {
        set_err(err, errlen, "protocol keys: `%s.%s` is not an unsigned 32-bit integer: `%.17g`", section,
                name, d);
        return false;
    }
    // Only the two D_divisor fields are read with nonzero set, so a zero is refused there and
    // accepted in every other u32 field.
    if (nonzero && d == 0) {
        set_err(err, errlen, "protocol keys: `%s.%s` must not be 0", section, name);
        return false;
    }
    *out = static_cast<uint32_t>(d);
    return true;
}

// Reads a hex text field of exactly 2 * len digits into out.
bool get_hex(const cJSON *obj, const char *section, const char *name, uint8_t *out, size_t len, char *err,
             size_t errlen) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsString(v) || v->valuestring == nullptr) {
        set_err(err, errlen, "protocol keys: missing text `%s.%s`", section, name);
        return false;
    }
    const char *s = v->valuestring;
    size_t n = strlen(s);
    // The text must have exactly two digits per byte: a 16-byte key needs 32 characters. Odd
    // lengths, surrounding blanks or a "0x" prefix all fail here or at the digit check.
    if (n != 2 * len) {
        set_err(err, errlen, "protocol keys: `%s.%s` has %zu hex digits, expected %zu", section, name, n,
                2 * len);
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        // Each pair of characters forms one byte, high nibble first: "a5" becomes 0xa5. Bytes are
        // written as they are decoded, so out can be partly filled when a later digit fails.
        // parse_document writes into a scratch record, so this never reaches the constants in
        // force.
        int hi = hex_digit(s[2 * i]);
        int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            set_err(err, errlen, "protocol keys: `%s.%s` has a non-hex digit at position %zu", section, name,
                    hi < 0 ? 2 * i : 2 * i + 1);
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Fills *out from the whole document; every field is required.
bool parse_document(const char *text, zv_proto_consts_t *out, char *err, size_t errlen) {
    // cJSON_Parse needs NUL-terminated text; zv_proto_load_file terminates the buffer before
    // calling.
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        // The parser's error pointer is turned into a byte offset for the message. It falls back
        // to 0 when the pointer is missing or lies before the text.
        size_t off = at != nullptr && at >= text ? static_cast<size_t>(at - text) : 0;
        set_err(err, errlen, "protocol keys: malformed JSON near offset %zu", off);
        return false;
    }
    bool ok = false;
    // The one-pass loop lets every failed check break to the single cJSON_Delete below, so the
    // tree is freed on every path. err keeps the message of the first failure only.
    do {
        if (!cJSON_IsObject(root)) {
            set_err(err, errlen, "protocol keys: the document is not a JSON object");
            break;
        }
        const cJSON *h = get_object(root, "hash32", err, errlen);
        // The || chain stops at the first field that fails, so later fields of the same section
        // are not read.
        if (h == nullptr || !get_u32(h, "hash32", "C_add_and_multiply", false, &out->hash_c, err, errlen) ||
            !get_u32(h, "hash32", "D_divisor", true, &out->hash_d, err, errlen) ||
            !get_u32(h, "hash32", "N_multiplier", false, &out->hash_n, err, errlen))
            break;
        const cJSON *t = get_object(root, "table_cipher", err, errlen);
        if (t == nullptr || !get_u32(t, "table_cipher", "M_multiplier", false, &out->tc_m, err, errlen) ||
            !get_u32(t, "table_cipher", "D_divisor", true, &out->tc_d, err, errlen) ||
            !get_hex(t, "table_cipher", "S_table_hex", out->tc_sbox, sizeof out->tc_sbox, err, errlen))
            break;
        const cJSON *k = get_object(root, "table_cipher_keys_hex", err, errlen);
        if (k == nullptr) break;
        bool keys_ok = true;
        // Keys are read in k_tc_key_names order, so the member named "peer" lands in
        // tc_keys[ZV_TC_PEER]. The loop stops at the first key that fails.
        for (int i = 0; i < ZV_TC_COUNT && keys_ok; i++)
            keys_ok =
                get_hex(k, "table_cipher_keys_hex", k_tc_key_names[i], out->tc_keys[i], 16, err, errlen);
        if (!keys_ok) break;
        const cJSON *c = get_object(root, "chacha20", err, errlen);
        if (c == nullptr || !get_hex(c, "chacha20", "key_hex", out->chacha_key, 32, err, errlen) ||
            !get_hex(c, "chacha20", "nonce_hex", out->chacha_nonce, 8, err, errlen))
            break;
        const cJSON *r = get_object(root, "rc4", err, errlen);
        // The RC4 key is 256 bytes, so its text must hold exactly 512 hex digits.
        if (r == nullptr || !get_hex(r, "rc4", "key_hex", out->rc4_key, 256, err, errlen)) break;
        const cJSON *s = get_object(root, "sm4_cbc", err, errlen);
        if (s == nullptr || !get_hex(s, "sm4_cbc", "key_hex", out->sm4_key, 16, err, errlen) ||
            !get_hex(s, "sm4_cbc", "iv_hex", out->sm4_iv, 16, err, errlen))
            break;
        const cJSON *w = get_object(root, "web_api_signing", err, errlen);
        if (w == nullptr) break;
        const cJSON *st = cJSON_GetObjectItemCaseSensitive(w, "signing_text");
        if (!cJSON_IsString(st) || st->valuestring == nullptr) {
            set_err(err, errlen, "protocol keys: missing text `web_api_signing.signing_text`");
            break;
        }
        // The text must be exactly sizeof sign_text - 1 characters (21). Because of that, the
        // memcpy below copies the string together with its terminator and fills the field exactly.
        if (strlen(st->valuestring) != sizeof out->sign_text - 1) {
            set_err(err, errlen,
                    "protocol keys: `web_api_signing.signing_text` has %zu characters, expected %zu",
                    strlen(st->valuestring), sizeof out->sign_text - 1);
            break;
        }
        memcpy(out->sign_text, st->valuestring, sizeof out->sign_text);
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(w, "nonce_permutation");
        const int plen = static_cast<int>(sizeof out->nonce_perm);
        // The array must have exactly as many entries as nonce_perm has bytes (12). Both a shorter
        // and a longer array are refused.
        if (!cJSON_IsArray(p) || cJSON_GetArraySize(p) != plen) {
            set_err(err, errlen,
                    "protocol keys: `web_api_signing.nonce_permutation` must be an array of %d numbers",
                    plen);
            break;
        }
        // It must be a permutation: each position 0..11 exactly once.
        bool seen[sizeof out->nonce_perm] = {};
        bool perm_ok = true;
        for (int i = 0; i < plen && perm_ok; i++) {
            const cJSON *e = cJSON_GetArrayItem(p, i);
            // An entry that is not a number becomes -1 and fails the range test. The d != v test
            // rejects fractions: 2.5 casts to 2 and differs. seen rejects repeats, so 12 accepted
            // entries in 0..11 hold each value once; [0, 0, ...] fails at entry 1.
            double d = cJSON_IsNumber(e) ? e->valuedouble : -1;
            int v = static_cast<int>(d);
            if (d != v || v < 0 || v >= plen || seen[v]) {
                set_err(err, errlen,
                        "protocol keys: `web_api_signing.nonce_permutation` is not a permutation of 0..%d "
                        "(entry %d)",
                        plen - 1, i);
                perm_ok = false;
                break;
            }
            seen[v] = true;
            // Entries are stored as they pass; when a later entry fails, the whole scratch record
            // is discarded by the caller.
            out->nonce_perm[i] = static_cast<uint8_t>(v);
        }
        if (!perm_ok) break;
        ok = true;
    } while (false);
    // The tree is freed on every path. Everything needed from it was copied into out beforehand,
    // so no pointer into the tree survives.
    cJSON_Delete(root);
    return ok;
}

}  // namespace

// Callers get a pointer to the live record, not a copy. A later successful load or reset
// overwrites the record behind the same pointer, so fields read afterwards show the new values.
extern "C" const zv_proto_consts_t *zv_proto(void) {
    return &g_consts;
}

extern "C" int zv_proto_load_file(const char *path, char *err, size_t errlen) {
    // A null or empty path is refused before any file is opened.
    if (path == nullptr || *path == '\0') {
        set_err(err, errlen, "protocol keys: no file named");
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        // errno is read immediately after fopen fails, before any other call can change it.
        set_err(err, errlen, "protocol keys: cannot open `%s`: %s", path, strerror(errno));
        return -1;
    }
    // The document is small (about 2 KB); anything beyond 64 KB is not a key file.
    constexpr size_t k_max = 64 * 1024;
    // The buffer holds one byte more than the limit. That extra byte shows a file is too large and
    // leaves room for the terminator when the file fits. A 65,537-byte file reads n = 65,537 >
    // 65,536 and is refused; a 2,048-byte file gets text[2048] = 0.
    char *text = static_cast<char *>(malloc(k_max + 1));
    if (text == nullptr) {
        fclose(f);
        set_err(err, errlen, "protocol keys: out of memory");
        return -1;
    }
    // A single fread reads the whole file. A short count without ferror means end of file.
    size_t n = fread(text, 1, k_max + 1, f);
    // The error flag is taken before fclose, because the stream cannot be queried once it is
    // closed.
    bool read_err = ferror(f) != 0;
    fclose(f);
    int rc = -1;
    if (read_err) {
        set_err(err, errlen, "protocol keys: cannot read `%s`", path);
    } else if (n > k_max) {
        set_err(err, errlen, "protocol keys: `%s` is larger than %zu bytes", path, k_max);
    } else {
        text[n] = '\0';
        zv_proto_consts_t next;
        // The scratch record starts zeroed, and parse_document fills it. It replaces g_consts only
        // if every field passed, by one whole-struct copy, so a failed document leaves the
        // constants in force untouched.
        memset(&next, 0, sizeof next);
        // The parser writes its message into this 200-byte buffer. The message is then repeated
        // into err with the path appended, and cut if err is smaller.
        char inner[200];
        if (parse_document(text, &next, inner, sizeof inner)) {
            g_consts = next;
            rc = 0;
        } else {
            set_err(err, errlen, "%s (in `%s`)", inner, path);
        }
    }
    free(text);
    return rc;
}

// An unset or empty ZV_PROTOCOL_KEYS is not an error: the call returns 0 and the constants in
// force stay as they are.
extern "C" int zv_proto_load_env(char *err, size_t errlen) {
    const char *path = getenv("ZV_PROTOCOL_KEYS");
    if (path == nullptr || *path == '\0') return 0;
    return zv_proto_load_file(path, err, errlen);
}

// Restores the compiled-in values (tests use it to undo an override).
extern "C" void zv_proto_reset(void) {
    // The compiled-in record is copied back over whatever a load put in place. Pointers obtained
    // from zv_proto see the defaults again.
    g_consts = k_defaults;
}
