// Message layer: seal (convert, encipher, checksum) and open (check, decipher, convert) the
// seven header families, the send helpers and the receive path with its handler table.
// The flow of both directions is drawn in zv_msg.h. Everything runs on the loop thread and
// works in place: no message is copied or allocated between a read and its handler, or
// between a caller's buffer and the socket.
#include "share/zv_msg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "base/zv_random.h"
#include "base/zv_utils.h"
#include "share/zv_cipher.h"
#include "share/zv_hash.h"
#include "share/zv_proto_consts.h"

namespace {

// The layer's own context, used until an owner hands over its own.
zvsd_wire_t g_default_wire = [] {
    // Zero-initialised; the center socket starts at -1, so zvsd_send_ctr fails the sock < 0 test
    // in seal_and_send until an owner binds a wire with a real socket.
    zvsd_wire_t w{};
    w.center_sock = -1;
    return w;
}();
// Every function here reads keys, sessions and the receive buffer through this pointer, so binding
// another wire switches them all at once; zvsd_wire_bind(nullptr) returns to the default.
zvsd_wire_t *W = &g_default_wire;

// ---- family descriptions --------------------------------------------------------------------

struct conv_field {
    uint8_t off;
    // convert treats any width other than 2 as a 4-byte field.
    uint8_t width;  // 2 or 4
};

// Fields converted between host and network order, per family. The hash at 8 of the msg and
// p2p families and the fields marked host order in zv_msg.h travel as stored in memory.
constexpr conv_field k_conv_msg[] = {{2, 2}, {6, 2}, {12, 2}, {14, 2}, {16, 4}, {20, 4}};
// The last entry (28, 4) only makes sense because ZVSD_FWD_HEAD_LEN reaches past byte 31; a
// conversion offset beyond head_len would touch payload bytes.
constexpr conv_field k_conv_fwd[] = {{2, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 4}, {28, 4}};
constexpr conv_field k_conv_p2p[] = {{2, 2}, {6, 2}, {12, 4}, {16, 4}, {20, 2}, {34, 2}};
constexpr conv_field k_conv_ctr[] = {{2, 2}, {6, 2}, {8, 4}, {12, 4}};
constexpr conv_field k_conv_saas_msg[] = {{2, 2},  {6, 2},  {8, 4},  {12, 4},
                                          {16, 4}, {27, 4}, {31, 4}, {35, 4}};
constexpr conv_field k_conv_saas_fwd[] = {{2, 2}, {6, 2}, {8, 4}, {12, 4}};
constexpr conv_field k_conv_report[] = {{2, 4}, {8, 2}, {10, 4}, {14, 4}};

// One row per family, so that seal, open and check share a single code path that reads every
// offset from here.
struct family_info {
    uint8_t head_len;
    uint8_t length_width;  // 2, or 4 for the report stream
    uint8_t checksum_off;
    uint8_t seed_off;
    uint8_t cipher_off;         // table cipher starts here (seed and everything before stay clear)
    // Signed, like payload_cipher_off, so that -1 can mark an absent field.
    int8_t hash_off;            // -1: no hash
    int8_t payload_cipher_off;  // data families: the byte naming the payload cipher, else -1
    int8_t ctx;                 // zv_tcipher_ctx_id
    const conv_field *conv;
    uint8_t nconv;
};

// Expands to the array and its element count, which fill the conv and nconv members in that order.
#define ZV_CONV(a) a, static_cast<uint8_t>(sizeof(a) / sizeof((a)[0]))
// Indexed directly by zvsd_family_t (see info), so the rows must stay in the order of the
// ZVSD_FAM_* values.
constexpr family_info k_families[ZVSD_FAM_COUNT] = {
    /* msg      */ {ZVSD_MSG_HEAD_LEN, 2, 4, 6, 8, 8, -1, ZV_TC_CONTROL, ZV_CONV(k_conv_msg)},
    /* fwd      */ {ZVSD_FWD_HEAD_LEN, 2, 4, 6, 8, -1, 24, ZV_TC_DATA, ZV_CONV(k_conv_fwd)},
    /* p2p      */ {ZVSD_P2P_HEAD_LEN, 2, 4, 6, 8, 8, -1, ZV_TC_PEER, ZV_CONV(k_conv_p2p)},
    /* ctr      */ {ZVSD_CTR_HEAD_LEN, 2, 4, 6, 8, 8, -1, ZV_TC_CENTER, ZV_CONV(k_conv_ctr)},
    /* saas_msg */ {ZVSD_SAAS_MSG_HEAD_LEN, 2, 4, 6, 8, 8, -1, ZV_TC_SAAS_CONTROL, ZV_CONV(k_conv_saas_msg)},
    /* saas_fwd */ {ZVSD_SAAS_FWD_HEAD_LEN, 2, 4, 6, 8, -1, 16, ZV_TC_SAAS_DATA, ZV_CONV(k_conv_saas_fwd)},
    /* report   */ {ZVSD_REPORT_HEAD_LEN, 4, 6, 8, 10, 10, -1, ZV_TC_REPORT, ZV_CONV(k_conv_report)},
};
#undef ZV_CONV

// Largest message of the UDP families (16-bit length field).
constexpr uint32_t k_max_udp_len = 65535;
// Largest report message accepted for sealing (a JSON report is a few kilobytes).
constexpr uint32_t k_max_report_len = 16u << 20;

// Null for any value outside the table; every public entry that takes a family checks this before
// touching k_families.
const family_info *info(zvsd_family_t fam) {
    if (fam < 0 || fam >= ZVSD_FAM_COUNT) return nullptr;
    return &k_families[fam];
}

// memcpy loads and stores allow unaligned offsets such as 27 and 31 in the saas_msg family, and
// keep host byte order.
inline uint16_t ld16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline uint32_t ld32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void st16(uint8_t *p, uint16_t v) {
    memcpy(p, &v, 2);
}
inline void st32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}
// The big-endian loads read fields of a message that is still sealed (network order), before
// convert has run on it.
inline uint16_t ld16be(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t ld32be(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Host <-> network order of the family's list (a byte swap on this little-endian host, so
// the same walk serves both directions).
void convert(uint8_t *msg, const family_info &fi) {
    // Each field is swapped in place. Calling this twice restores the original bytes, so open uses
    // the same walk that seal uses.
    for (unsigned i = 0; i < fi.nconv; i++) {
        uint8_t *p = msg + fi.conv[i].off;
        if (fi.conv[i].width == 2)
            st16(p, htons(ld16(p)));
        else
            st32(p, htonl(ld32(p)));
    }
}

// Reads the length in host order, so it is only meaningful before seal's convert or after open's.
uint32_t length_host(const uint8_t *msg, const family_info &fi) {
    return fi.length_width == 4 ? ld32(msg + ZVSD_OFF_LENGTH) : ld16(msg + ZVSD_OFF_LENGTH);
}

void set_length_host(uint8_t *msg, const family_info &fi, uint32_t len) {
    if (fi.length_width == 4)
        st32(msg + ZVSD_OFF_LENGTH, len);
    else
        st16(msg + ZVSD_OFF_LENGTH, static_cast<uint16_t>(len));
}

// Covers only the first head_len bytes; payload bytes are not part of this checksum.
uint16_t header_checksum(const uint8_t *msg, const family_info &fi) {
    return zv_cksum_skip(msg, fi.head_len, fi.checksum_off);
}

// ---- handler table ----------------------------------------------------------------------------

struct handler_slot {
    zvsd_msg_handler_t fn;
    const char *name;
};
// Indexed by the raw type byte; static storage starts it with every fn and name null.
handler_slot g_handlers[ZVSD_T_LIMIT];
zvsd_msg_alive_t g_alive_hook = nullptr;
zvsd_msg_gate_t g_gate = nullptr;
zvsd_send_limiter_t g_limit_server = nullptr;
zvsd_send_limiter_t g_limit_peer = nullptr;

// Picks the bound wire's table-cipher context for the family, e.g. the fwd family uses
// W->tc[ZV_TC_DATA].
const zv_tcipher_t *core_ctx(const family_info &fi) {
    return &W->tc[fi.ctx];
}

// Sends one datagram; 0 when the socket would block, -1 on failure (errno kept).
int send_dgram(int sock, const uint8_t *data, size_t len, uint32_t addr_be, uint16_t port) {
    // A zero address and a zero port together mean a connected socket (plain send). MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    ssize_t r;
    if (addr_be != 0 || port != 0) {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = addr_be;
        to.sin_port = htons(port);
        r = sendto(sock, data, len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    } else {
        r = send(sock, data, len, MSG_NOSIGNAL);
    }
    // Would-block and EINTR map to 0, the same value as a zero-byte send, so callers only see -1
    // as failure.
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return static_cast<int>(r);
}

// Seals the message and sends prefix + message `copies` times; `limiter` (may be null)
// carries the datagram instead of a direct send.
int seal_and_send(int sock, uint8_t *msg, int copies, uint32_t addr_be, uint16_t port, bool prefix,
                  zvsd_send_limiter_t limiter) {
    // The message is sealed once, so every copy carries identical bytes. With prefix, the
    // ZVSD_PREFIX_LEN bytes in front of msg must belong to the same buffer; nothing here writes
    // them.
    if (sock < 0 || msg == nullptr) return -1;
    zvsd_family_t fam = zvsd_family_send(msg[0]);
    // len is the sealed length, which can exceed the caller's length when SM4 padding was added.
    int len = zvsd_seal(msg, fam);
    if (len < 0) return -1;
    const uint8_t *dgram = prefix ? msg - ZVSD_PREFIX_LEN : msg;
    size_t dlen = static_cast<size_t>(len) + (prefix ? ZVSD_PREFIX_LEN : 0);
    int r = -1;
    // A copy count below 1 still sends once. Only the last copy's result is returned, so an
    // earlier failure is not reported.
    if (copies < 1) copies = 1;
    for (int i = 0; i < copies; i++)
        r = limiter != nullptr ? limiter(sock, addr_be, port, dgram, dlen)
                               : send_dgram(sock, dgram, dlen, addr_be, port);
    return r;
}

}  // namespace

extern "C" void zvsd_wire_bind(zvsd_wire_t *w) {
    // Null restores the built-in context.
    W = w != nullptr ? w : &g_default_wire;
}

extern "C" zvsd_wire_t *zvsd_wire(void) {
    return W;
}

// ---- families and headers ----------------------------------------------------------------------

extern "C" zvsd_family_t zvsd_family_recv(unsigned type) {
    // Classifies by type byte: '0'..'2' gives fwd, 'A' or 'B' gives p2p, 'P'..'S' gives ctr,
    // 'd'..'g' gives saas_msg, 'h' gives saas_fwd, and every other value below ZVSD_T_LIMIT gives
    // msg.
    if (type >= ZVSD_T_LIMIT) return ZVSD_FAM_INVALID;
    if (type >= '0' && type <= '2') return ZVSD_FAM_FWD;
    if (type == 'A' || type == 'B') return ZVSD_FAM_P2P;
    if (type >= 'P' && type <= 'S') return ZVSD_FAM_CTR;
    if (type >= 'd' && type <= 'g') return ZVSD_FAM_SAAS_MSG;
    if (type == 'h') return ZVSD_FAM_SAAS_FWD;
    return ZVSD_FAM_MSG;
}

extern "C" zvsd_family_t zvsd_family_send(unsigned type) {
    // Sending differs from receiving only for these types: the rendezvous request goes out with a
    // p2p header, and the report types go out in the report family. Everything else follows
    // zvsd_family_recv.
    if (type == ZVSD_T_RDV_REQ) return ZVSD_FAM_P2P;
    if (type == ZVSD_T_REPORT_Z || type == ZVSD_T_REPORT_LB || type == ZVSD_T_REPORT_RB ||
        type == ZVSD_T_SAAS_REPORT)
        return ZVSD_FAM_REPORT;
    return zvsd_family_recv(type);
}

extern "C" size_t zvsd_head_len(zvsd_family_t fam) {
    const family_info *fi = info(fam);
    return fi != nullptr ? fi->head_len : 0;
}

extern "C" int zvsd_family_ctx(zvsd_family_t fam) {
    const family_info *fi = info(fam);
    return fi != nullptr ? fi->ctx : -1;
}

extern "C" uint32_t zvsd_msg_length(const uint8_t *msg, zvsd_family_t fam) {
    const family_info *fi = info(fam);
    return fi != nullptr ? length_host(msg, *fi) : 0;
}

extern "C" uint16_t zvsd_msg_seed(const uint8_t *msg, zvsd_family_t fam) {
    const family_info *fi = info(fam);
    // Host-order read: correct on a message that has not been sealed yet, or after zvsd_open.
    return fi != nullptr ? ld16(msg + fi->seed_off) : 0;
}

extern "C" uint16_t zvsd_new_seed(void) {
    // Keeps the low 16 bits of the generator's output.
    return static_cast<uint16_t>(zv_rand32());
}

namespace {

// Zeroes a header and sets length, a fresh seed and (when the family has one) its hash.
void head_start(uint8_t *buf, zvsd_family_t fam) {
    // No range check; the only callers pass fixed, valid families. The length is set to head_len,
    // meaning an empty payload, and a caller that appends data must raise it before sealing. The
    // hash is zv_hash32(seed), which is what zvsd_msg_hash_ok recomputes on the other side.
    const family_info &fi = k_families[fam];
    memset(buf, 0, fi.head_len);
    set_length_host(buf, fi, fi.head_len);
    uint16_t seed = zvsd_new_seed();
    st16(buf + fi.seed_off, seed);
    if (fi.hash_off >= 0) st32(buf + fi.hash_off, zv_hash32(seed));
}

}  // namespace

extern "C" void zvsd_head_secure_seed(uint8_t *buf, zvsd_family_t fam) {
    const family_info *fi = info(fam);
    if (fi == nullptr || buf == nullptr) return;
    // Replaces the seed that head_start drew. The hash is rewritten with it so the seed/hash pair
    // still matches on the receiving side.
    const uint16_t seed = zv_secure_seed16();
    st16(buf + fi->seed_off, seed);
    if (fi->hash_off >= 0) st32(buf + fi->hash_off, zv_hash32(seed));
}

extern "C" void zvsd_msg_head_init(uint8_t *buf, uint32_t first_uid, uint32_t sender_uid) {
    head_start(buf, ZVSD_FAM_MSG);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(buf);
    h->first_uid = first_uid;
    h->uid = sender_uid;
    // The session token and center session are copied from the bound wire at build time, so
    // rebinding later does not change them.
    h->token = W->session_token;
}

extern "C" void zvsd_ctr_head_init(uint8_t *buf) {
    head_start(buf, ZVSD_FAM_CTR);
    reinterpret_cast<zvsd_ctr_head_t *>(buf)->session = W->center_session;
}

extern "C" void zvsd_p2p_head_init(uint8_t *buf, uint32_t source_uid, uint32_t destination_uid) {
    head_start(buf, ZVSD_FAM_P2P);
    auto *h = reinterpret_cast<zvsd_p2p_head_t *>(buf);
    h->src_uid = source_uid;
    h->dst_uid = destination_uid;
}

extern "C" void zvsd_saas_head_init(uint8_t *buf, uint32_t saas_uid) {
    head_start(buf, ZVSD_FAM_SAAS_MSG);
    reinterpret_cast<zvsd_saas_msg_head_t *>(buf)->uid = saas_uid;
}

extern "C" void zvsd_report_head_init(uint8_t *buf) {
    head_start(buf, ZVSD_FAM_REPORT);
    auto *h = reinterpret_cast<zvsd_report_head_t *>(buf);
    h->session = W->center_session;
    memcpy(h->key_record, W->key_record, sizeof h->key_record);
}

extern "C" void zvsd_fwd_head_init(uint8_t *buf, uint8_t type, uint32_t src_uid, uint32_t dst_uid,
                                   uint8_t cipher, size_t payload_len) {
    head_start(buf, ZVSD_FAM_FWD);
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(buf);
    h->type = type;
    // The length covers header plus payload, so seal enciphers exactly payload_len bytes after the
    // header.
    h->length = static_cast<uint16_t>(ZVSD_FWD_HEAD_LEN + payload_len);
    h->src_uid = src_uid;
    h->dst_uid = dst_uid;
    h->cipher = cipher;
}

extern "C" void zvsd_saas_fwd_head_init(uint8_t *buf, uint32_t saas_uid, uint32_t group, uint8_t cipher,
                                        size_t payload_len) {
    head_start(buf, ZVSD_FAM_SAAS_FWD);
    auto *h = reinterpret_cast<zvsd_saas_fwd_head_t *>(buf);
    h->type = ZVSD_T_SAAS_DATA;
    h->length = static_cast<uint16_t>(ZVSD_SAAS_FWD_HEAD_LEN + payload_len);
    h->uid = saas_uid;
    h->group = group;
    h->cipher = cipher;
}

extern "C" bool zvsd_msg_hash_ok(const uint8_t *msg, zvsd_family_t fam, const char *name) {
    const family_info *fi = info(fam);
    // Compares the stored hash with zv_hash32 of the stored seed. Both are read in host order, so
    // this belongs after zvsd_open.
    if (fi == nullptr || fi->hash_off < 0) return true;  // the data families carry no hash
    if (ld32(msg + fi->hash_off) == zv_hash32(ld16(msg + fi->seed_off))) return true;
    ZV_DEBUG("%s: check crc32 failure\n", name != nullptr ? name : "recv msg");
    return false;
}

// ---- seal / open ------------------------------------------------------------------------------

extern "C" int zvsd_seal_ctx(uint8_t *msg, zvsd_family_t fam, const zv_tcipher_t *ctx) {
    const family_info *fip = info(fam);
    if (fip == nullptr || msg == nullptr || ctx == nullptr) return -1;
    const family_info &fi = *fip;
    // The length is read before convert, in host order. Anything shorter than the header, or
    // longer than the family's limit, is refused.
    uint32_t len = length_host(msg, fi);
    const uint32_t max = fi.length_width == 4 ? k_max_report_len : k_max_udp_len;
    if (len < fi.head_len || len > max) return -1;
    // The seed is read here, in host order. After convert it is stored big-endian, and open reads
    // it back with ld16be, so both sides key the table cipher with the same value.
    const uint16_t seed = ld16(msg + fi.seed_off);

    if (fi.payload_cipher_off >= 0) {
        const uint8_t cipher = msg[fi.payload_cipher_off];
        uint32_t plen = len - fi.head_len;
        // Example: fwd with 20 payload bytes gives len 52. The pad is 16 - 4 = 12, so len becomes
        // 64. The buffer must have room for those bytes past the old length.
        if (cipher == ZV_CIPHER_SM4 && plen % ZV_SM4_BLOCK != 0) {
            // Whole blocks only: pad with zeros (never stale buffer bytes) and grow the length.
            const uint32_t pad = ZV_SM4_BLOCK - plen % ZV_SM4_BLOCK;
            if (len + pad > max) return -1;
            memset(msg + len, 0, pad);
            len += pad;
            plen += pad;
            set_length_host(msg, fi, len);
        }
        // Order matters: convert first, then the table cipher over the converted header, so the
        // receiver can undo it in reverse.
        convert(msg, fi);
        // Data families: the table cipher covers only the header from cipher_off on, and the
        // payload gets the cipher named at payload_cipher_off.
        zv_tcipher_encrypt(ctx, seed, msg + fi.cipher_off, fi.head_len - fi.cipher_off);
        if (zv_payload_encrypt(cipher, ctx, seed, msg + fi.head_len, plen) != 0) return -1;
    } else {
        convert(msg, fi);
        // Other families: one table-cipher pass from cipher_off to the end of the message.
        zv_tcipher_encrypt(ctx, seed, msg + fi.cipher_off, len - fi.cipher_off);
    }
    // The checksum comes last, over the enciphered header, and is stored big-endian, which is how
    // zvsd_msg_check_as reads it back. Sealing a message twice enciphers it twice.
    st16(msg + fi.checksum_off, htons(header_checksum(msg, fi)));
    return static_cast<int>(len);
}

extern "C" int zvsd_seal(uint8_t *msg, zvsd_family_t fam) {
    const family_info *fi = info(fam);
    if (fi == nullptr) return -1;
    return zvsd_seal_ctx(msg, fam, core_ctx(*fi));
}

extern "C" int zvsd_report_seal(uint8_t *msg) {
    return zvsd_seal(msg, ZVSD_FAM_REPORT);
}

// Tests run on the still-sealed bytes, in this order: a type byte exists, type is below
// ZVSD_T_LIMIT and the family is valid, the datagram holds a whole header, the length field equals
// the datagram size exactly, the version byte is 0, and the header checksum matches.
extern "C" zvsd_family_t zvsd_msg_check_as(const uint8_t *data, size_t len, zvsd_family_t fam) {
    if (data == nullptr || len == 0) {
        ZV_DEBUG("recv msg: check recv length less-than %d\n", 1);
        return ZVSD_FAM_INVALID;
    }
    if (data[ZVSD_OFF_TYPE] >= ZVSD_T_LIMIT || info(fam) == nullptr) {
        ZV_DEBUG("recv msg: check type invalid\n");
        return ZVSD_FAM_INVALID;
    }
    const family_info &fi = k_families[fam];
    if (len < fi.head_len) {
        ZV_DEBUG("recv msg: check recv length less-than %d\n", static_cast<int>(fi.head_len));
        return ZVSD_FAM_INVALID;
    }
    const uint32_t field =
        fi.length_width == 4 ? ld32be(data + ZVSD_OFF_LENGTH) : ld16be(data + ZVSD_OFF_LENGTH);
    if (field != len) {
        ZV_DEBUG("recv msg: check length failed\n");
        return ZVSD_FAM_INVALID;
    }
    if (data[ZVSD_OFF_VERSION] != 0) {
        ZV_DEBUG("recv msg: check msg version failed\n");
        return ZVSD_FAM_INVALID;
    }
    if (ld16be(data + fi.checksum_off) != header_checksum(data, fi)) {
        ZV_DEBUG("recv msg: checksum failed\n");
        return ZVSD_FAM_INVALID;
    }
    return fam;
}

extern "C" zvsd_family_t zvsd_msg_check(const uint8_t *data, size_t len, bool report_stream) {
    // Only a placeholder: with no data, zvsd_msg_check_as rejects on the empty-input test before
    // the family is used.
    zvsd_family_t fam = ZVSD_FAM_MSG;  // only used once a type byte exists
    if (data != nullptr && len > 0) {
        fam = zvsd_family_recv(data[0]);
        // On a report stream only report types are accepted; any other type is turned into
        // ZVSD_FAM_INVALID.
        if (report_stream)
            fam = zvsd_family_send(data[0]) == ZVSD_FAM_REPORT ? ZVSD_FAM_REPORT : ZVSD_FAM_INVALID;
    }
    return zvsd_msg_check_as(data, len, fam);
}

extern "C" int zvsd_open_ctx(uint8_t *msg, size_t len, zvsd_family_t fam, const zv_tcipher_t *ctx) {
    const family_info *fip = info(fam);
    if (fip == nullptr || msg == nullptr || ctx == nullptr || len < fip->head_len) return -1;
    const family_info &fi = *fip;
    // The seed lies before the enciphered part: read it in network order.
    const uint16_t seed = ld16be(msg + fi.seed_off);
    int rc = 0;
    if (fi.payload_cipher_off >= 0) {
        zv_tcipher_decrypt(ctx, seed, msg + fi.cipher_off, fi.head_len - fi.cipher_off);
        const uint8_t cipher = msg[fi.payload_cipher_off];
        size_t plen = len - fi.head_len;
        // A peer always sends whole SM4 blocks; a stray tail is left as received.
        if (cipher == ZV_CIPHER_SM4) plen -= plen % ZV_SM4_BLOCK;
        // The return value reports only the payload cipher; the table-cipher passes report
        // nothing.
        rc = zv_payload_decrypt(cipher, ctx, seed, msg + fi.head_len, plen);
    } else {
        zv_tcipher_decrypt(ctx, seed, msg + fi.cipher_off, len - fi.cipher_off);
    }
    // Runs after deciphering, mirroring seal; afterwards every listed field is in host order for
    // the handlers.
    convert(msg, fi);
    return rc;
}

extern "C" int zvsd_open(uint8_t *msg, size_t len, zvsd_family_t fam) {
    const family_info *fi = info(fam);
    if (fi == nullptr) return -1;
    return zvsd_open_ctx(msg, len, fam, core_ctx(*fi));
}

// ---- disguise prefix --------------------------------------------------------------------------

namespace {
// clang-format off
const uint8_t k_prefixes[6][ZVSD_PREFIX_LEN] = {
    {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xff, 0x03, 0x00, 0x21, 0x00, 0x00},
    {0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x80, 0xe0, 0x00, 0x1e, 0x00, 0x00, 0xd2, 0xf0, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x35, 0x20, 0x08, 0x26, 0x50, 0xff, 0x03, 0xdc, 0x00, 0x00, 0x00},
    {0x0c, 0xb8, 0xba, 0x6b, 0x8b, 0xfc, 0x45, 0x21, 0x17, 0x06, 0x00, 0x00},
    {0},  // 5..9: twelve zero bytes
};
// clang-format on
}  // namespace

extern "C" const uint8_t *zvsd_disguise_prefix(int pretend) {
    // 0..4 select their own row. Any other value, negative ones included, gets the all-zero row.
    return pretend >= 0 && pretend <= 4 ? k_prefixes[pretend] : k_prefixes[5];
}

extern "C" void zvsd_disguise_write(uint8_t *room, int pretend) {
    // room must hold ZVSD_PREFIX_LEN bytes, normally the space in front of a message handed to a
    // send helper with prefix.
    memcpy(room, zvsd_disguise_prefix(pretend), ZVSD_PREFIX_LEN);
}

// ---- sending ----------------------------------------------------------------------------------

extern "C" void zvsd_msg_set_limiters(zvsd_send_limiter_t server, zvsd_send_limiter_t peer) {
    g_limit_server = server;
    g_limit_peer = peer;
}

extern "C" int zvsd_send_msg(int sock, uint8_t *msg, int copies) {
    if (msg == nullptr) return -1;
    // Data-family messages to a forwarding server pass the forwarded-upload limiter.
    zvsd_send_limiter_t lim = zvsd_family_send(msg[0]) == ZVSD_FAM_FWD ? g_limit_server : nullptr;
    return seal_and_send(sock, msg, copies, 0, 0, true, lim);
}

extern "C" int zvsd_send_saas(int sock, uint8_t *msg, int copies) {
    return seal_and_send(sock, msg, copies, 0, 0, true, nullptr);
}

extern "C" int zvsd_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg, int copies) {
    if (msg == nullptr) return -1;
    // Only tunnel data on a direct path passes the peer-upload limiter.
    zvsd_send_limiter_t lim = msg[0] == ZVSD_T_DATA ? g_limit_peer : nullptr;
    return seal_and_send(sock, msg, copies, addr_be, port, true, lim);
}

extern "C" int zvsd_send_ctr(uint8_t *msg, int copies) {
    // The center gets no disguise prefix and no limiter. It always sends on the bound wire's
    // connected socket, with no address given.
    return seal_and_send(W->center_sock, msg, copies, 0, 0, false, nullptr);
}

// ---- receiving --------------------------------------------------------------------------------

extern "C" int zvsd_msg_set_handler(unsigned type, zvsd_msg_handler_t fn, const char *name) {
    if (type >= ZVSD_T_LIMIT) return -1;
    g_handlers[type].fn = fn;
    // Clearing a handler also clears its name, so zvsd_msg_handler_name never names an empty slot.
    g_handlers[type].name = fn != nullptr ? name : nullptr;
    return 0;
}

extern "C" zvsd_msg_handler_t zvsd_msg_get_handler(unsigned type) {
    return type < ZVSD_T_LIMIT ? g_handlers[type].fn : nullptr;
}

extern "C" const char *zvsd_msg_handler_name(unsigned type) {
    return type < ZVSD_T_LIMIT ? g_handlers[type].name : nullptr;
}

extern "C" void zvsd_msg_clear_handlers(void) {
    memset(g_handlers, 0, sizeof g_handlers);
}

extern "C" void zvsd_msg_set_alive_hook(zvsd_msg_alive_t fn) {
    g_alive_hook = fn;
}

extern "C" void zvsd_msg_set_gate(zvsd_msg_gate_t fn) {
    g_gate = fn;
}

extern "C" int zvsd_recv_msg(uint8_t *data, size_t len, struct zvsd_clt_s *clt, const zvsd_sockinfo_t *si) {
    // Path: check, then open in place, then the gate, then the keepalive hook, then the handler.
    // Returns -1 when any step rejects, otherwise the handler's own result.
    const zvsd_family_t fam = zvsd_msg_check(data, len, false);
    if (fam == ZVSD_FAM_INVALID) return -1;
    if (zvsd_open(data, len, fam) != 0) {
        ZV_DEBUG("recv msg: decipher failed\n");
        return -1;
    }
    // Who may send this type, on which socket: decided by the owner before anything acts
    // on the message, the miss counters included.
    if (g_gate != nullptr && !g_gate(clt, data, si)) return -1;
    // The keepalive hook runs only for server or SaaS sockets, and only after the gate has
    // accepted the message.
    if (si != nullptr && (si->kind & (ZVSD_SOCK_SERVER | ZVSD_SOCK_SAAS)) != 0 && g_alive_hook != nullptr)
        g_alive_hook(clt, si);
    const unsigned type = data[0];
    // type is below ZVSD_T_LIMIT here, because zvsd_msg_check_as rejected larger values.
    const handler_slot &h = g_handlers[type];
    if (h.fn == nullptr) {
        ZV_WARN("recv msg: not found handle type = %d\n", static_cast<int>(type));
        return -1;
    }
    return h.fn(clt, data, si);
}

extern "C" int zvsd_msg_read(int sock, unsigned kind, struct zvsd_clt_s *clt) {
    // Folds the 0 (nothing read) and 1 (one datagram taken) results of zvsd_msg_read_one into 0.
    return zvsd_msg_read_one(sock, kind, clt) < 0 ? -1 : 0;
}

extern "C" int zvsd_msg_read_one(int sock, unsigned kind, struct zvsd_clt_s *clt) {
    // One shared buffer: handlers get a pointer into it, so its contents last only until the next
    // read. A nonzero recv_size smaller than the buffer lowers the cap.
    uint8_t *buf = W->recv_buf;
    size_t cap = sizeof W->recv_buf;
    if (W->recv_size != 0 && W->recv_size < cap) cap = W->recv_size;
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(sock, buf, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return 0;
        // An ICMP refusal from an earlier send shows up on a later UDP read. It is not fatal: peer
        // sockets log it only when zv_report_level is above 0, and other sockets log it at debug
        // level.
        if (e == ECONNREFUSED) {
            if ((kind & ZVSD_SOCK_PEER) != 0) {
                if (zv_report_level > 0) ZV_ERR("unknown err %d: %d\n", e, sock);
            } else {
                ZV_DEBUG("Ignore Connection refused\n");
            }
            return 0;
        }
        ZV_ERR("unknown err: %s\n", strerror(e));
        return -1;
    }
    zvsd_sockinfo_t si;
    si.sock = sock;
    si.kind = kind;
    si.addr = from.sin_addr.s_addr;
    si.port = ntohs(from.sin_port);
    // Center traffic carries no prefix. Whatever zvsd_recv_msg decides, one datagram counts as
    // taken.
    if ((kind & ZVSD_SOCK_CENTER) != 0) {
        zvsd_recv_msg(buf, static_cast<size_t>(n), clt, &si);
        return 1;
    }
    // A datagram no longer than the prefix is dropped silently but still counts as read.
    if (n <= ZVSD_PREFIX_LEN) return 1;  // nothing after the disguise prefix
    zvsd_recv_msg(buf + ZVSD_PREFIX_LEN, static_cast<size_t>(n) - ZVSD_PREFIX_LEN, clt, &si);
    return 1;
}

// ---- setup ------------------------------------------------------------------------------------

extern "C" void zvsd_msg_keys_setup(void) {
    const zv_proto_consts_t *pc = zv_proto();
    // One table-cipher context per id, each keyed from the loaded constants. zv_cipher_setup then
    // moves every thread's payload keys to the new generation.
    for (int i = 0; i < ZV_TC_COUNT; i++)
        zv_tcipher_init(&W->tc[i], ZV_TCIPHER_TABLE_SIZE, pc->tc_keys[i], 16, 16);
    if (zv_cipher_setup() != 0)
        ZV_ERR("payload cipher setup failure: the crypto library lacks ChaCha20 or SM4\n");
}

extern "C" void zvsd_msg_setup(void) {
    char err[256];
    // Keys are loaded from the environment before any context is keyed, so a loading error never
    // leaves half-set keys in use.
    if (zv_proto_load_env(err, sizeof err) != 0) {
        // Wrong keys would make every peer reject us silently: stop here instead.
        ZV_ERR("%s\n", err);
        exit(1);
    }
    zvsd_msg_keys_setup();
    // The session modules register their handlers (zvsd_msg_set_handler) and the keepalive
    // hook (zvsd_msg_set_alive_hook) from their own setup; types without a handler are
    // dropped by zvsd_recv_msg with a WARN line.
}
