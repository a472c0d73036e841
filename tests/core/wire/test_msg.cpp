// Message layer: the byte image of every header family on the wire (conversion lists,
// cipher range, checksum), every receive check with its log line, dispatch and the alive
// hook, data messages framed in place with each payload cipher, the disguise prefixes, and
// the send helpers over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_cipher.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "wire_ref.h"
#include "zarvocore.h"

using wire_ref::from_hex;
using wire_ref::to_hex;

namespace {

// Counts OpenSSL's allocations from the first one on, so a test can show that enciphering
// data messages allocates nothing. Installed before main, ahead of any OpenSSL use.
size_t g_crypto_allocs = 0;
// Counts every OpenSSL allocation and hands the request to malloc; the file and line arguments are
// ignored. The test compares the count before and after a run, so only growth matters.
void *count_malloc(size_t n, const char *, int) {
    g_crypto_allocs++;
    return malloc(n);
}
// A realloc counts as an allocation too, because a buffer that grows on the data path would cost
// the same as a fresh one.
void *count_realloc(void *p, size_t n, const char *, int) {
    g_crypto_allocs++;
    return realloc(p, n);
}
// Frees are not counted. The test only asks whether new memory was requested, so a matching free
// would not cancel out an allocation.
void plain_free(void *p, const char *, int) {
    free(p);
}
// CRYPTO_set_mem_functions returns 1 only while OpenSSL has not yet allocated anything. Running it
// from a namespace-scope initialiser before main is what lets it succeed. DataPathDoesNotAllocate
// asserts the result instead of trusting the count.
const bool g_counting = CRYPTO_set_mem_functions(count_malloc, count_realloc, plain_free) == 1;

// Collects the text of each log message delivered through the zvsd callback. SetUp clears it, and
// so does each case that checks a log line.
std::vector<std::string> g_logs;
// Keeps only events of kind ZVSD_EV_MESSAGE that carry text. Any other event passes through
// unrecorded, so the log comparisons see log lines only.
void on_event(unsigned code, const char *text) {
    if (code == ZVSD_EV_MESSAGE && text != nullptr) g_logs.push_back(text);
}

// Reference Internet checksum: 16-bit little-endian words, one skipped, folded, complemented.
uint16_t ref_cksum(const uint8_t *p, size_t n, size_t skip) {
    // Reads 16-bit words little-endian and skips the word at byte offset skip, which must be even
    // to line up with a word start (callers pass 4 or 6). A trailing odd byte is added as a low
    // byte. Example: bytes 01 02 03 give 0x0201 + 0x03 = 0x0204, and the complement is 0xfdfb.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        if (i != skip) sum += static_cast<uint32_t>(p[i] | p[i + 1] << 8);
    if (n % 2) sum += p[n - 1];
    // Folds twice because the first fold can itself carry. For example 0x1ffff becomes 0x10000
    // after the first fold and 0x0001 after the second.
    sum = (sum >> 16) + (sum & 0xffff);
    sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(~sum);
}

// Keeps what a handler saw: the number of calls, a copy of the last message cut to its own length
// field, and the socket info when one was passed.
struct Recorder {
    int calls = 0;
    std::vector<uint8_t> last;
    zvsd_sockinfo_t si{};
};
Recorder g_rec;
// Returns 7 so that tests can see zvsd_recv_msg pass the handler's return value back to its
// caller. The copy length comes from the message's length field, read in its receive-family
// layout.
int record_handler(struct zvsd_clt_s *, uint8_t *msg, const zvsd_sockinfo_t *si) {
    g_rec.calls++;
    zvsd_family_t fam = zvsd_family_recv(msg[0]);
    g_rec.last.assign(msg, msg + zvsd_msg_length(msg, fam));
    if (si != nullptr) g_rec.si = *si;
    return 7;
}
// Returns 0 when the message hash matches and -1 otherwise. The name passed here is the one that
// appears in the expected line "check crc32 failure".
int hash_checking_handler(struct zvsd_clt_s *, uint8_t *msg, const zvsd_sockinfo_t *) {
    g_rec.calls++;
    return zvsd_msg_hash_ok(msg, zvsd_family_recv(msg[0]), "zvsd_clt_handle_test") ? 0 : -1;
}
int g_alive = 0;
// Counts how many times the receive path reports a socket as alive.
void alive_hook(struct zvsd_clt_s *, const zvsd_sockinfo_t *) {
    g_alive++;
}

class MsgTest : public ::testing::Test {
public:
    // Report level 0 lets DEBUG lines reach on_event; ChecksGateOnReportLevel shows that level 1
    // suppresses them. The store keeps ZVSD_PREFIX_LEN bytes of head room before msg, so a
    // disguise prefix can be written in front of the message in place. The 0xcc fill marks bytes
    // the code never wrote.
    void SetUp() override {
        zv_proto_reset();
        zvsd_msg_keys_setup();
        zvsd_msg_clear_handlers();
        zvsd_msg_set_alive_hook(nullptr);
        zvsd_msg_set_limiters(nullptr, nullptr);
        zv_report_level = 0;
        zvsd_set_callback(on_event);
        g_logs.clear();
        g_rec = Recorder{};
        g_alive = 0;
        store.assign(ZVSD_PREFIX_LEN + 4096, 0xcc);
        msg = store.data() + ZVSD_PREFIX_LEN;
    }
    // Unhooks the callback, handlers, alive hook and limiters so that nothing from this test
    // reaches the shared globals of a later one.
    void TearDown() override {
        zvsd_set_callback(nullptr);
        zvsd_msg_clear_handlers();
        zvsd_msg_set_alive_hook(nullptr);
        zvsd_msg_set_limiters(nullptr, nullptr);
    }
    // Searches every collected line, while last_log looks only at the newest. The drop cases need
    // the newest line; other tests only need to know that a line appeared at some point.
    bool logged(const std::string &text) const {
        for (const std::string &l : g_logs)
            if (l == text) return true;
        return false;
    }
    std::string last_log() const { return g_logs.empty() ? std::string() : g_logs.back(); }

    // A sealed message in the msg layout (type 2 unless given) with a 4-byte body.
    size_t sealed_msg(uint8_t type = ZVSD_T_KEEP) {
        // zvsd_msg_head_init fills the header with first_uid 0 and uid 1001. The type and length
        // are then overwritten, so the sealed message is 48 header bytes plus the 4-byte body, 52
        // on the wire.
        zvsd_msg_head_init(msg, 0, 1001);
        msg[0] = type;
        auto *h = reinterpret_cast<zvsd_msg_head_t *>(msg);
        h->length = ZVSD_MSG_HEAD_LEN + 4;
        memcpy(msg + ZVSD_MSG_HEAD_LEN, "\xde\xad\xbe\xef", 4);
        int n = zvsd_seal(msg, ZVSD_FAM_MSG);
        EXPECT_EQ(n, ZVSD_MSG_HEAD_LEN + 4);
        return static_cast<size_t>(n);
    }

    // The backing buffer and a pointer ZVSD_PREFIX_LEN bytes into it, where each message header
    // starts.
    std::vector<uint8_t> store;
    uint8_t *msg = nullptr;
};

// ---- byte images ------------------------------------------------------------------------------

struct LayoutCase {
    // One header family: a filler that writes host-order fields, and the expected clear wire image
    // in hex, with spaces only for readability.
    const char *name;
    zvsd_family_t fam;
    std::function<void(uint8_t *)> fill;  // host-order header and body
    const char *image;                    // the clear wire image; checksum bytes written as 0000
};

// Copies the value in host byte order, unlike the header fields that seal converts. On a
// little-endian host 0x778899aa therefore shows up as aa998877 in the image.
void set32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

// The images show which fields each family converts to big-endian. In msg the length 52 appears as
// 0034 and the seed as 1234, while the hash 0xaabbccdd stays as the host bytes ddccbbaa. The ctr
// image carries the same hash as aabbccdd.
const LayoutCase k_layouts[] = {
    {"msg", ZVSD_FAM_MSG,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
         memset(m, 0, 48);
         // Comma expressions chain several field assignments into one statement.
         h->type = 2, h->length = 52, h->seed = 0x1234, h->hash = 0xaabbccdd, h->req_id = 0x0102;
         h->ack_id = 0x0304, h->first_uid = 0x05060708, h->uid = 0x090a0b0c, h->arg0 = 0x11, h->arg1 = 0x22;
         h->token = 0x33445566;
         set32(h->extra, 0x778899aa);  // path signature, host order
         memcpy(m + 48, "\xde\xad\xbe\xef", 4);
     },
     "02 00 0034 0000 1234 ddccbbaa 0102 0304 05060708 090a0b0c 11 22 66554433 aa998877"
     "0000000000000000000000000000 deadbeef"},
    {"fwd", ZVSD_FAM_FWD,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_fwd_head_t *>(m);
         memset(m, 0, 32);
         // 40 bytes: the 32-byte header plus 8 payload bytes. With cipher 0 the payload stays
         // clear, so only the header range changes on the wire.
         h->type = '0', h->length = 40, h->seed = 0x1234, h->reserved = 0x0a0b, h->pop = 0x0c0d;
         h->guid = 0x01020304, h->src_uid = 0x05060708, h->dst_uid = 0x090a0b0c, h->cipher = 0,
         h->flow = 0x5a;
         h->queues = 0x21, h->flags = ZVSD_FWD_F_RELAY, h->final_uid = 0x0d0e0f10;
         memcpy(m + 32, "\x00\x00\x00\x00\x45\x00\x00\x14", 8);
     },
     "30 00 0028 0000 1234 0a0b 0c0d 01020304 05060708 090a0b0c 00 5a 21 01 0d0e0f10 0000000045000014"},
    {"p2p", ZVSD_FAM_P2P,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_p2p_head_t *>(m);
         memset(m, 0, 48);
         h->type = 'A', h->length = 52, h->seed = 0x1234, h->hash = 0xaabbccdd, h->src_uid = 0x01020304;
         // The image shows two zero bytes between disguise and flags that no field here writes,
         // plus four zero bytes after flags.
         h->dst_uid = 0x05060708, h->reserved20 = 0x0910, h->disguise = 3, h->flags = 0x05;
         h->signature = 0x11223344, h->reserved34 = 0x5566;
         memcpy(m + 48, "body", 4);
     },
     "41 00 0034 0000 1234 ddccbbaa 01020304 05060708 0910 03 0000 05 00000000 44332211 5566"
     "000000000000000000000000 626f6479"},
    {"ctr", ZVSD_FAM_CTR,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m);
         memset(m, 0, 24);
         // The 24-byte center header with a 4-byte body gives length 28, 0x1c in the image.
         h->type = 'Q', h->length = 28, h->seed = 0x1234, h->hash = 0xaabbccdd, h->session = 0x01020304;
         memcpy(m + 24, "body", 4);
     },
     "51 00 001c 0000 1234 aabbccdd 01020304 0000000000000000 626f6479"},
    {"saas_msg", ZVSD_FAM_SAAS_MSG,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(m);
         memset(m, 0, 52);
         h->type = 'd', h->length = 52, h->seed = 0x1234, h->hash = 0xaabbccdd, h->uid = 0x01020304;
         // A 52-byte header with no body, so the length field equals the header size.
         h->addr = 0x0a000001, h->one = 1, h->disguise = 2, h->areaid = 0x11223344, h->group = 0x05060708;
         h->limit_up = 0x00100000, h->limit_down = 0x00200000;
     },
     "64 00 0034 0000 1234 aabbccdd 01020304 0a000001 00 01 02 44332211 05060708 00100000 00200000"
     "00000000000000000000000000"},
    {"saas_fwd", ZVSD_FAM_SAAS_FWD,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_saas_fwd_head_t *>(m);
         memset(m, 0, 32);
         // Like fwd, but with a 32-byte header and the 8-byte packet placed directly after it.
         h->type = 'h', h->length = 40, h->seed = 0x1234, h->uid = 0x01020304, h->group = 0x05060708;
         h->cipher = 0, h->flow = 0x7f;
         memcpy(m + 32, "\x00\x00\x00\x00\x45\x00\x00\x14", 8);
     },
     "68 00 0028 0000 1234 01020304 05060708 00 7f 0000000000000000000000000000 0000000045000014"},
    {"report", ZVSD_FAM_REPORT,
     [](uint8_t *m) {
         auto *h = reinterpret_cast<zvsd_report_head_t *>(m);
         memset(m, 0, 48);
         // Length 50 is encoded in four bytes (00000032), which moves the checksum to offset 6 and
         // the enciphered range to offset 10. The key record's first word is left in host order,
         // as set32 wrote it.
         h->type = 'Z', h->length = 50, h->seed = 0x1234, h->hash = 0xaabbccdd, h->session = 0x01020304;
         set32(h->key_record, 0x02000001);
         for (int i = 0; i < 16; i++) h->key_record[4 + i] = static_cast<uint8_t>(0x10 + i);
         memcpy(m + 48, "{}", 2);
     },
     "5a 00 00000032 0000 1234 aabbccdd 01020304 01000002 101112131415161718191a1b1c1d1e1f"
     "00000000000000000000 7b7d"},
};

// For each family this seals in place, checks the checksum against the reference, deciphers the
// wire bytes with the reference table cipher, compares the result with the clear image, and then
// opens the message back to host order.
TEST_F(MsgTest, EveryFamilyHasItsWireImage) {
    for (const LayoutCase &c : k_layouts) {
        SCOPED_TRACE(c.name);
        const size_t hl = zvsd_head_len(c.fam);
        const bool report = c.fam == ZVSD_FAM_REPORT;
        // Every family except report has type, version, a 2-byte length, the checksum at 4 and the
        // seed at 6–7, with enciphering from 8. Report's 4-byte length shifts the checksum and the
        // start by two bytes.
        const size_t ck_off = report ? 6 : 4, enc_off = report ? 10 : 8;
        // For data families only the header after enc_off is table-enciphered; the payload is
        // handled by the payload cipher. Other families encipher from enc_off to the end of the
        // message.
        const bool data = c.fam == ZVSD_FAM_FWD || c.fam == ZVSD_FAM_SAAS_FWD;
        c.fill(msg);
        const std::vector<uint8_t> expect = from_hex(c.image);
        const size_t len = expect.size();
        // Keeps the pre-seal host image, because seal converts and enciphers the buffer in place.
        std::vector<uint8_t> host(msg, msg + len);

        // Seal returns the wire length, which here must equal the image length.
        ASSERT_EQ(zvsd_seal(msg, c.fam), static_cast<int>(len));
        // The checksum covers the enciphered header and is stored big-endian.
        EXPECT_EQ(msg[ck_off] << 8 | msg[ck_off + 1], ref_cksum(msg, hl, ck_off));

        // Deciphering the wire bytes with the reference cipher gives the expected clear image.
        std::vector<uint8_t> wire(msg, msg + len);
        // The reference key table is built from the same protocol key that the family's context
        // selects, using 16 of its bytes.
        const wire_ref::table key = wire_ref::key_table(zv_proto()->tc_keys[zvsd_family_ctx(c.fam)], 16);
        const size_t enc_end = data ? hl : len;
        std::vector<uint8_t> part(wire.begin() + static_cast<long>(enc_off),
                                  wire.begin() + static_cast<long>(enc_end));
        // Requires the wire range to differ from the clear image, so the check cannot pass if
        // nothing was enciphered.
        EXPECT_NE(part, std::vector<uint8_t>(expect.begin() + static_cast<long>(enc_off),
                                             expect.begin() + static_cast<long>(enc_end)));
        // 0x34 is the low byte of the seed 0x1234 that every filler writes.
        part = wire_ref::decrypt(key, 0x34, part);
        std::copy(part.begin(), part.end(), wire.begin() + static_cast<long>(enc_off));
        // The expected images carry the checksum as 0000, so the wire copy is zeroed there before
        // comparing.
        wire[ck_off] = wire[ck_off + 1] = 0;
        EXPECT_EQ(to_hex(wire.data(), len), to_hex(expect.data(), len));

        // And the receive side restores the host-order record.
        ASSERT_EQ(zvsd_msg_check_as(msg, len, c.fam), c.fam);
        ASSERT_EQ(zvsd_open(msg, len, c.fam), 0);
        msg[ck_off] = msg[ck_off + 1] = 0;
        host[ck_off] = host[ck_off + 1] = 0;
        EXPECT_EQ(to_hex(msg, len), to_hex(host.data(), len));
    }
}

// The receive and send families differ only for '@', 'Z' and 'i': the client reads them as msg,
// while their senders build p2p or report. Types 106 and 255 map to no family either way.
TEST_F(MsgTest, FamilyOfType) {
    struct Case {
        unsigned type;
        zvsd_family_t recv, send;
    } cases[] = {
        {0, ZVSD_FAM_MSG, ZVSD_FAM_MSG},
        {14, ZVSD_FAM_MSG, ZVSD_FAM_MSG},
        {'0', ZVSD_FAM_FWD, ZVSD_FAM_FWD},
        {'2', ZVSD_FAM_FWD, ZVSD_FAM_FWD},
        {'@', ZVSD_FAM_MSG, ZVSD_FAM_P2P},
        {'A', ZVSD_FAM_P2P, ZVSD_FAM_P2P},
        {'B', ZVSD_FAM_P2P, ZVSD_FAM_P2P},
        {'C', ZVSD_FAM_MSG, ZVSD_FAM_MSG},
        {'P', ZVSD_FAM_CTR, ZVSD_FAM_CTR},
        {'S', ZVSD_FAM_CTR, ZVSD_FAM_CTR},
        {'Z', ZVSD_FAM_MSG, ZVSD_FAM_REPORT},
        {'d', ZVSD_FAM_SAAS_MSG, ZVSD_FAM_SAAS_MSG},
        {'g', ZVSD_FAM_SAAS_MSG, ZVSD_FAM_SAAS_MSG},
        {'h', ZVSD_FAM_SAAS_FWD, ZVSD_FAM_SAAS_FWD},
        {'i', ZVSD_FAM_MSG, ZVSD_FAM_REPORT},
        {106, ZVSD_FAM_INVALID, ZVSD_FAM_INVALID},
        {255, ZVSD_FAM_INVALID, ZVSD_FAM_INVALID},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zvsd_family_recv(c.type), c.recv) << c.type;
        EXPECT_EQ(zvsd_family_send(c.type), c.send) << c.type;
    }
}

// Sets the session token, center session and key that the initialisers copy into their headers.
// Each initialiser sets its family's default length and a hash equal to zv_hash32 of the fresh
// seed.
TEST_F(MsgTest, HeaderInitialisers) {
    zvsd_core.wire.session_token = 0x01020304;
    zvsd_core.wire.center_session = 0x0a0b0c0d;
    zvsd_core.wire.key.type = ZVSD_KEY_TYPE;
    for (int i = 0; i < 16; i++) zvsd_core.wire.key.key[i] = static_cast<uint8_t>(i);

    zvsd_msg_head_init(msg, 5, 6);
    auto *m = reinterpret_cast<zvsd_msg_head_t *>(msg);
    EXPECT_EQ(m->length, 48);
    EXPECT_EQ(m->version, 0);
    EXPECT_EQ(m->hash, zv_hash32(m->seed));
    EXPECT_EQ(m->first_uid, 5u);
    EXPECT_EQ(m->uid, 6u);
    EXPECT_EQ(m->token, 0x01020304u);

    zvsd_ctr_head_init(msg);
    auto *c = reinterpret_cast<zvsd_ctr_head_t *>(msg);
    EXPECT_EQ(c->length, 24);
    EXPECT_EQ(c->hash, zv_hash32(c->seed));
    EXPECT_EQ(c->session, 0x0a0b0c0du);

    zvsd_p2p_head_init(msg, 7, 8);
    auto *p = reinterpret_cast<zvsd_p2p_head_t *>(msg);
    EXPECT_EQ(p->length, 48);
    EXPECT_EQ(p->hash, zv_hash32(p->seed));
    EXPECT_EQ(p->src_uid, 7u);
    EXPECT_EQ(p->dst_uid, 8u);

    zvsd_saas_head_init(msg, 9);
    auto *s = reinterpret_cast<zvsd_saas_msg_head_t *>(msg);
    EXPECT_EQ(s->length, 52);
    EXPECT_EQ(s->hash, zv_hash32(s->seed));
    EXPECT_EQ(s->uid, 9u);

    zvsd_report_head_init(msg);
    auto *r = reinterpret_cast<zvsd_report_head_t *>(msg);
    EXPECT_EQ(r->length, 48u);
    EXPECT_EQ(r->hash, zv_hash32(r->seed));
    EXPECT_EQ(r->session, 0x0a0b0c0du);
    // The 20-byte key record is four type bytes in host order followed by the 16 key bytes 00..0f.
    EXPECT_EQ(to_hex(r->key_record, 20), "01000002000102030405060708090a0b0c0d0e0f");

    // Seeds are fresh per message.
    zvsd_msg_head_init(msg, 0, 0);
    // Draws eight more seeds and fails only if every one of them equals the first, which a fixed
    // seed would do.
    uint16_t s1 = m->seed;
    int same = 0;
    for (int i = 0; i < 8; i++) {
        zvsd_msg_head_init(msg, 0, 0);
        same += m->seed == s1;
    }
    EXPECT_LT(same, 8);
    // Restores the core globals that this test changed.
    zvsd_core_reset();
}

// ---- receive checks ---------------------------------------------------------------------------

struct DropCase {
    // One malformed datagram: make builds it in msg and returns the length to pass to
    // zvsd_recv_msg, and log is the line the drop must leave last.
    const char *name;
    std::function<size_t(MsgTest *, uint8_t *)> make;  // returns the datagram length
    const char *log;
};

TEST_F(MsgTest, EveryReceiveCheckDropsWithItsLogLine) {
    // Builds an unsealed, zeroed header and returns a length cut bytes below hl, so cut 1 is one
    // byte short of the family's minimum. For example 'A' with 48 gives 47.
    auto header_only = [](uint8_t type, size_t hl, size_t cut) {
        return [type, hl, cut](MsgTest *, uint8_t *m) {
            memset(m, 0, hl);
            m[0] = type;
            return hl - cut;
        };
    };
    // Each case breaks one check on an otherwise valid message. The first two keep a sealed body
    // but change the type byte to one with no family.
    const DropCase cases[] = {
        {"type 106",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             m[0] = 106;
             return n;
         },
         "DEBUG recv msg: check type invalid\n"},
        {"type 255",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             m[0] = 255;
             return n;
         },
         "DEBUG recv msg: check type invalid\n"},
        {"empty datagram", [](MsgTest *, uint8_t *) { return size_t{0}; },
         "DEBUG recv msg: check recv length less-than 1\n"},
        {"47-byte type 0", header_only(0, 48, 1), "DEBUG recv msg: check recv length less-than 48\n"},
        {"31-byte data", header_only('0', 32, 1), "DEBUG recv msg: check recv length less-than 32\n"},
        {"47-byte candidates", header_only('A', 48, 1), "DEBUG recv msg: check recv length less-than 48\n"},
        {"23-byte center", header_only('R', 24, 1), "DEBUG recv msg: check recv length less-than 24\n"},
        {"51-byte SaaS control", header_only('d', 52, 1), "DEBUG recv msg: check recv length less-than 52\n"},
        {"31-byte SaaS data", header_only('h', 32, 1), "DEBUG recv msg: check recv length less-than 32\n"},
        {"length field one more than size", [](MsgTest *t, uint8_t *) { return t->sealed_msg() - 1; },
         "DEBUG recv msg: check length failed\n"},
        {"length field one less than size",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             // Appends one zero byte to the datagram, leaving the length field one short of the
             // received size.
             m[n] = 0;
             return n + 1;
         },
         "DEBUG recv msg: check length failed\n"},
        {"version 1",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             m[1] = 1;
             return n;
         },
         "DEBUG recv msg: check msg version failed\n"},
        {"header bit flipped",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             // Byte 20 lies inside the enciphered header, which the checksum covers.
             m[20] ^= 0x10;
             return n;
         },
         "DEBUG recv msg: checksum failed\n"},
        {"seed bit flipped on the wire",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             // Byte 7 is the seed's low byte. It is outside the enciphered range but still under
             // the checksum.
             m[7] ^= 1;
             return n;
         },
         "DEBUG recv msg: checksum failed\n"},
        {"checksum field altered",
         [](MsgTest *t, uint8_t *m) {
             size_t n = t->sealed_msg();
             // Byte 5 is the low byte of the big-endian checksum itself.
             m[5] ^= 0x80;
             return n;
         },
         "DEBUG recv msg: checksum failed\n"},
        {"accepted type without handler", [](MsgTest *t, uint8_t *) { return t->sealed_msg('i'); },
         "WARN recv msg: not found handle type = 105\n"},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every type except 'i' gets a handler, so any case that slipped past the checks would
        // raise g_rec.calls.
        zvsd_msg_clear_handlers();
        for (unsigned type = 0; type < ZVSD_T_LIMIT; type++)
            if (type != 'i') zvsd_msg_set_handler(type, record_handler, "record_handler");
        g_logs.clear();
        g_rec = Recorder{};
        size_t n = c.make(this, msg);
        EXPECT_EQ(zvsd_recv_msg(msg, n, nullptr, nullptr), -1);
        EXPECT_EQ(g_rec.calls, 0);
        EXPECT_EQ(last_log(), c.log);
    }
}

// A server reads some types in another layout than the client does: the rendezvous request
// '@' as p2p and the report stream as report.
TEST_F(MsgTest, ServerSideChecksUseTheGivenFamily) {
    // '@' is sealed in its send layout, p2p, which the client's receive table would not use.
    // check_as with P2P accepts it, and open recovers dst_uid.
    zvsd_p2p_head_init(msg, 1, 2);
    msg[0] = ZVSD_T_RDV_REQ;
    int n = zvsd_seal(msg, zvsd_family_send(ZVSD_T_RDV_REQ));
    ASSERT_EQ(n, 48);
    EXPECT_EQ(zvsd_msg_check_as(msg, 48, ZVSD_FAM_P2P), ZVSD_FAM_P2P);
    ASSERT_EQ(zvsd_open(msg, 48, ZVSD_FAM_P2P), 0);
    EXPECT_EQ(reinterpret_cast<zvsd_p2p_head_t *>(msg)->dst_uid, 2u);

    zvsd_report_head_init(msg);
    // With false, the client's reading, the sealed report is rejected. With true it is recognised
    // as report and opens back to the 3-byte JSON body.
    msg[0] = ZVSD_T_SAAS_REPORT;
    reinterpret_cast<zvsd_report_head_t *>(msg)->length = 48 + 3;
    memcpy(msg + 48, "{ }", 3);
    ASSERT_EQ(zvsd_report_seal(msg), 51);
    EXPECT_EQ(zvsd_msg_check(msg, 51, false), ZVSD_FAM_INVALID);  // the client's reading: msg layout
    EXPECT_EQ(zvsd_msg_check(msg, 51, true), ZVSD_FAM_REPORT);
    EXPECT_EQ(zvsd_msg_check_as(msg, 51, ZVSD_FAM_REPORT), ZVSD_FAM_REPORT);
    ASSERT_EQ(zvsd_open(msg, 51, ZVSD_FAM_REPORT), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(msg) + 48, 3), "{ }");
    // Asking for the invalid family rejects the datagram even though it is well formed.
    EXPECT_EQ(zvsd_msg_check_as(msg, 51, ZVSD_FAM_INVALID), ZVSD_FAM_INVALID);
}

// Only the logging depends on the level: the datagram with the bad version is still dropped.
TEST_F(MsgTest, ChecksGateOnReportLevel) {
    zv_report_level = 1;  // DEBUG lines are not produced, the drop still happens
    size_t n = sealed_msg();
    msg[1] = 1;
    EXPECT_EQ(zvsd_recv_msg(msg, n, nullptr, nullptr), -1);
    EXPECT_TRUE(g_logs.empty());
}

// The handler gets the header back in host order, with its socket info, and its return value of 7
// is passed through.
TEST_F(MsgTest, ValidMessageIsDispatchedInHostOrder) {
    zvsd_msg_set_handler(ZVSD_T_KEEP, record_handler, "zvsd_clt_handle_keep");
    EXPECT_STREQ(zvsd_msg_handler_name(ZVSD_T_KEEP), "zvsd_clt_handle_keep");
    zvsd_msg_head_init(msg, 11, 22);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(msg);
    h->type = ZVSD_T_KEEP;
    h->req_id = 0x4455;
    h->length = 48 + 4;
    memcpy(msg + 48, "\x01\x02\x03\x04", 4);
    std::vector<uint8_t> host(msg, msg + 52);
    const size_t n = static_cast<size_t>(zvsd_seal(msg, ZVSD_FAM_MSG));
    // Byte 50 is in the body, so the checksum does not catch it and the message is still
    // dispatched.
    msg[50] ^= 0xff;  // the body is outside the checksum: still accepted (and deciphered as sent)
    // Positional fields. Only port is checked afterwards, after record_handler has copied the
    // whole struct.
    zvsd_sockinfo_t si{5, ZVSD_SOCK_PEER, htonl(0x7f000001), 4000};
    EXPECT_EQ(zvsd_recv_msg(msg, n, nullptr, &si), 7);
    ASSERT_EQ(g_rec.calls, 1);
    ASSERT_EQ(g_rec.last.size(), 52u);
    auto *got = reinterpret_cast<zvsd_msg_head_t *>(g_rec.last.data());
    EXPECT_EQ(got->first_uid, 11u);
    EXPECT_EQ(got->uid, 22u);
    EXPECT_EQ(got->req_id, 0x4455);
    EXPECT_EQ(got->hash, zv_hash32(got->seed));
    EXPECT_EQ(g_rec.si.port, 4000);
    // Starts at byte 12 because the first 12 bytes include the checksum, which seal wrote after
    // host was copied.
    EXPECT_TRUE(std::equal(host.begin() + 12, host.begin() + 48, g_rec.last.begin() + 12));

    zvsd_msg_set_handler(ZVSD_T_KEEP, nullptr, nullptr);
    EXPECT_EQ(zvsd_msg_get_handler(ZVSD_T_KEEP), nullptr);
    // Type 106 is outside the handler table, so setting a handler for it is rejected.
    EXPECT_EQ(zvsd_msg_set_handler(106, record_handler, "x"), -1);
}

// Only server and SaaS sockets trigger the alive hook. A message that fails its checks does not
// trigger it, while a valid one with no handler still does.
TEST_F(MsgTest, AliveHookRunsForServerAndSaasSocketsOnly) {
    zvsd_msg_set_alive_hook(alive_hook);
    zvsd_msg_set_handler(ZVSD_T_KEEP, record_handler, "h");
    struct Case {
        unsigned kind;
        int alive;
    } cases[] = {{ZVSD_SOCK_SERVER, 1}, {ZVSD_SOCK_SAAS, 1}, {ZVSD_SOCK_PEER, 0}, {ZVSD_SOCK_CENTER, 0}};
    for (const Case &c : cases) {
        g_alive = 0;
        size_t n = sealed_msg();
        zvsd_sockinfo_t si{3, c.kind, 0, 0};
        zvsd_recv_msg(msg, n, nullptr, &si);
        EXPECT_EQ(g_alive, c.alive) << c.kind;
    }
    // An invalid message resets nothing; a valid message without a handler still counts.
    g_alive = 0;
    size_t n = sealed_msg();
    // Version 3 fails the version check before the hook is reached.
    msg[1] = 3;
    zvsd_sockinfo_t si{3, ZVSD_SOCK_SERVER, 0, 0};
    zvsd_recv_msg(msg, n, nullptr, &si);
    EXPECT_EQ(g_alive, 0);
    n = sealed_msg(ZVSD_T_PROBE_ACK);
    zvsd_recv_msg(msg, n, nullptr, &si);
    EXPECT_EQ(g_alive, 1);
}

// The seed is flipped before seal computes the checksum, so the datagram passes every receive
// check. Only the handler's own seed-versus-hash test fails; it then logs its name and returns -1,
// which recv passes through.
TEST_F(MsgTest, SeedFlippedBeforeSendingFailsTheHandlersHashCheck) {
    struct Case {
        const char *name;
        uint8_t type;
        std::function<void(uint8_t *)> init;
    } cases[] = {
        {"msg", ZVSD_T_KEEP_ACK, [](uint8_t *m) { zvsd_msg_head_init(m, 0, 1); }},
        {"p2p", ZVSD_T_P2P_CAND, [](uint8_t *m) { zvsd_p2p_head_init(m, 1, 2); }},
        {"ctr", ZVSD_T_CTR_BLOCK, [](uint8_t *m) { zvsd_ctr_head_init(m); }},
        {"saas_msg", ZVSD_T_SAAS_KEEP_ACK, [](uint8_t *m) { zvsd_saas_head_init(m, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvsd_msg_set_handler(c.type, hash_checking_handler, "zvsd_clt_handle_test");
        for (int flip = 0; flip < 2; flip++) {
            g_logs.clear();
            c.init(msg);
            msg[0] = c.type;
            if (flip) msg[ZVSD_OFF_SEED] ^= 0x01;  // seed no longer matches the hash
            zvsd_family_t fam = zvsd_family_send(c.type);
            int n = zvsd_seal(msg, fam);
            ASSERT_GT(n, 0);
            EXPECT_EQ(zvsd_recv_msg(msg, static_cast<size_t>(n), nullptr, nullptr), flip ? -1 : 0);
            EXPECT_EQ(logged("DEBUG zvsd_clt_handle_test: check crc32 failure\n"), flip == 1);
        }
    }
}

// ---- data messages ----------------------------------------------------------------------------

// Tunnel data framed in place: [12 prefix][32 header][4 reserved][IPv4 packet], each cipher.
TEST_F(MsgTest, DataMessagesRoundTripWithEveryCipher) {
    // Both data types record into g_rec, so the tests see what the receiver deciphered.
    zvsd_msg_set_handler(ZVSD_T_DATA, record_handler, "data");
    zvsd_msg_set_handler(ZVSD_T_SAAS_DATA, record_handler, "saas data");
    // wire_len is 32 + 4 + ip_len for every cipher but 4. Cipher 4 rounds the payload up to 16
    // bytes: 4 + 1396 = 1400 becomes 1408, giving 1440 on the wire, and 4 + 500 = 504 becomes 512,
    // giving 544.
    struct Case {
        uint8_t type;
        uint8_t cipher;
        size_t ip_len;
        size_t wire_len;
    } cases[] = {
        {'0', 0, 1396, 1432}, {'0', 1, 1396, 1432}, {'0', 2, 1396, 1432},
        {'0', 3, 1396, 1432}, {'0', 4, 1396, 1440},  // payload 1400 rounded up to 1408
        {'0', 4, 33, 80},                            // payload 37 -> 48: length 32 + 48
        {'0', 4, 12, 48},                            // payload 16: already whole blocks
        {'0', 7, 100, 136},                          // unknown cipher: clear
        {'h', 0, 500, 536},   {'h', 1, 500, 536},   {'h', 2, 500, 536},
        {'h', 3, 500, 536},   {'h', 4, 500, 544},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " cipher " << int{c.cipher} << " ip " << c.ip_len);
        g_rec = Recorder{};
        uint8_t *payload = msg + ZVSD_FWD_HEAD_LEN;
        memset(payload, 0, 4);
        for (size_t i = 0; i < c.ip_len; i++) payload[4 + i] = static_cast<uint8_t>(i * 31 + 7);
        // Non-zero bytes left after the packet. Padding copied from here instead of zeroed would
        // fail the check below.
        memset(payload + 4 + c.ip_len, 0xee, 32);  // stale bytes after the packet
        std::vector<uint8_t> plain(payload, payload + 4 + c.ip_len);
        if (c.type == '0')
            zvsd_fwd_head_init(msg, c.type, 100, 200, c.cipher, 4 + c.ip_len);
        else
            zvsd_saas_fwd_head_init(msg, 300, 400, c.cipher, 4 + c.ip_len);
        int n = zvsd_seal(msg, zvsd_family_send(c.type));
        ASSERT_EQ(n, static_cast<int>(c.wire_len));
        // The big-endian length field must hold the padded wire length, not the payload size given
        // to the initialiser.
        EXPECT_EQ(msg[2] << 8 | msg[3], n);
        // Ciphers 0 and any kind above 4 leave the payload unchanged; kinds 1 to 4 must alter it.
        const bool clear = c.cipher == 0 || c.cipher > 4;
        EXPECT_EQ(std::equal(plain.begin(), plain.end(), payload), clear);
        ASSERT_EQ(zvsd_recv_msg(msg, static_cast<size_t>(n), nullptr, nullptr), 7);
        ASSERT_EQ(g_rec.last.size(), c.wire_len);
        // The handler sees the deciphered payload right after the 32-byte header.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), g_rec.last.begin() + 32));
        // SM4 padding is zeros, never stale bytes.
        for (size_t i = 32 + plain.size(); i < c.wire_len; i++) EXPECT_EQ(g_rec.last[i], 0) << i;
        if (c.type == '0') {
            auto *h = reinterpret_cast<zvsd_fwd_head_t *>(g_rec.last.data());
            EXPECT_EQ(h->src_uid, 100u);
            EXPECT_EQ(h->dst_uid, 200u);
            EXPECT_EQ(h->cipher, c.cipher);
        } else {
            auto *h = reinterpret_cast<zvsd_saas_fwd_head_t *>(g_rec.last.data());
            EXPECT_EQ(h->uid, 300u);
            EXPECT_EQ(h->group, 400u);
        }
    }
}

// Seal rejects a msg length below its 48-byte header and the invalid family. With SM4 a payload of
// 65,500 rounds up to 65,504, and adding the 32-byte header gives 65,536, one more than the 16-bit
// length field can hold.
TEST_F(MsgTest, SealRefusesImpossibleLengths) {
    zvsd_msg_head_init(msg, 0, 0);
    reinterpret_cast<zvsd_msg_head_t *>(msg)->length = 47;
    EXPECT_EQ(zvsd_seal(msg, ZVSD_FAM_MSG), -1);
    zvsd_fwd_head_init(msg, '0', 1, 2, ZV_CIPHER_SM4, 65535 - 32 - 3);  // rounding would pass 65,535
    EXPECT_EQ(zvsd_seal(msg, ZVSD_FAM_FWD), -1);
    EXPECT_EQ(zvsd_seal(msg, ZVSD_FAM_INVALID), -1);
}

// Steady data traffic costs no allocation in the crypto library.
TEST_F(MsgTest, DataPathDoesNotAllocate) {
    // Without the allocator installed early, a zero difference would prove nothing.
    ASSERT_TRUE(g_counting) << "OpenSSL allocated before the counter was installed";
    zvsd_msg_set_handler(
        ZVSD_T_DATA, [](struct zvsd_clt_s *, uint8_t *, const zvsd_sockinfo_t *) { return 0; }, "data");
    auto one_round = [&](uint8_t cipher) {
        zvsd_fwd_head_init(msg, '0', 1, 2, cipher, 1400);
        int n = zvsd_seal(msg, ZVSD_FAM_FWD);
        ASSERT_GT(n, 0);
        ASSERT_EQ(zvsd_recv_msg(msg, static_cast<size_t>(n), nullptr, nullptr), 0);
    };
    // One unmeasured round per cipher, so any first-use setup allocation happens before the count
    // is taken.
    for (uint8_t cipher = 0; cipher <= 4; cipher++) one_round(cipher);  // warm up
    const size_t before = g_crypto_allocs;
    // A thousand more seals and receives across ciphers 0 to 4 must leave the allocation count
    // unchanged.
    for (int i = 0; i < 200; i++)
        for (uint8_t cipher = 0; cipher <= 4; cipher++) one_round(cipher);
    EXPECT_EQ(g_crypto_allocs, before);
}

// ---- disguise prefix ----------------------------------------------------------------------------

TEST_F(MsgTest, DisguisePrefixPerPretend) {
    // Expected 12-byte prefixes for pretend values 0 to 4. Values 5 to 11 and -1 must give 12 zero
    // bytes.
    const char *expect[] = {
        "000200000000ff0300210000", "000008000000000000000000", "80e0001e0000d2f000000000",
        "023520082650ff03dc000000", "0cb8ba6b8bfc452117060000",
    };
    for (int p = 0; p <= 11; p++) {
        // Round-tripping through from_hex and to_hex gives the expected hex in the same form that
        // to_hex produces.
        std::string want = p <= 4 ? to_hex(from_hex(expect[p]).data(), 12) : std::string(24, '0');
        EXPECT_EQ(to_hex(zvsd_disguise_prefix(p), 12), want) << "pretend " << p;
    }
    EXPECT_EQ(to_hex(zvsd_disguise_prefix(-1), 12), std::string(24, '0'));
    // zvsd_disguise_write copies the prefix for pretend 3 into the buffer.
    zvsd_disguise_write(store.data(), 3);
    EXPECT_EQ(to_hex(store.data(), 12), "023520082650ff03dc000000");
}

// ---- sockets ----------------------------------------------------------------------------------

struct UdpPair {
    // Both sockets are non-blocking, so an empty recv returns -1 instead of waiting. They are
    // bound to loopback with port 0, which gives ephemeral ports. Connecting a to b lets plain
    // send reach b.
    int a = -1, b = -1;  // a is connected to b
    uint16_t port_a = 0, port_b = 0;
    UdpPair() {
        a = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        b = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        bind(b, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        port_a = port_of(a);
        port_b = port_of(b);
        sa.sin_port = htons(port_b);
        connect(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    ~UdpPair() {
        close(a);
        close(b);
    }
    // Reads back the ephemeral port that bind assigned.
    static uint16_t port_of(int s) {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &l);
        return ntohs(sa.sin_port);
    }
    // Waits up to 2 s for a datagram on s; returns its length or -1.
    static ssize_t wait_recv(int s, uint8_t *buf, size_t cap) {
        // 200 tries, 10 ms apart, bound the wait at about 2 seconds.
        for (int i = 0; i < 200; i++) {
            ssize_t n = recv(s, buf, cap, 0);
            if (n >= 0) return n;
            usleep(10000);
        }
        return -1;
    }
    static bool wait_readable(int s) {
        // Peeks rather than reads, so the datagram stays queued for zvsd_msg_read to consume.
        uint8_t tmp[1];
        for (int i = 0; i < 200; i++) {
            if (recv(s, tmp, 1, MSG_PEEK) >= 0) return true;
            usleep(10000);
        }
        return false;
    }
};

int g_limited = 0;
// Counts each call and reports the whole length as sent, so the traffic still goes out normally.
int count_limiter(int, uint32_t, uint16_t, const uint8_t *, size_t len) {
    g_limited++;
    return static_cast<int>(len);
}

// Writes the pretend-2 prefix in front of msg, sends a logout, and reads each copy back through
// zvsd_msg_read.
TEST_F(MsgTest, SendMsgSendsPrefixedCopiesAndReadDispatches) {
    UdpPair u;
    zvsd_msg_set_handler(ZVSD_T_LOGOUT, record_handler, "logout");
    zvsd_msg_set_alive_hook(alive_hook);
    zvsd_disguise_write(msg - ZVSD_PREFIX_LEN, 2);
    zvsd_msg_head_init(msg, 0, 77);
    msg[0] = ZVSD_T_LOGOUT;
    // Each datagram is the 12-byte prefix plus the 48-byte header. The return value is one copy's
    // length even though two datagrams go out.
    EXPECT_EQ(zvsd_send_msg(u.a, msg, 2), 12 + 48);  // logout goes twice
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(UdpPair::wait_readable(u.b));
        uint8_t peek[64];
        // Each received datagram is 60 bytes and begins with the prefix written before sending.
        ASSERT_EQ(recv(u.b, peek, sizeof peek, MSG_PEEK), 60);
        EXPECT_EQ(to_hex(peek, 12), "80e0001e0000d2f000000000");
        // Reading from a server socket dispatches the logout to its handler and runs the alive
        // hook, once per copy.
        EXPECT_EQ(zvsd_msg_read(u.b, ZVSD_SOCK_SERVER, nullptr), 0);
    }
    EXPECT_EQ(g_rec.calls, 2);
    EXPECT_EQ(g_alive, 2);
    // The recorded source is a's ephemeral port on loopback.
    EXPECT_EQ(g_rec.si.port, u.port_a);
    EXPECT_EQ(g_rec.si.addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(reinterpret_cast<zvsd_msg_head_t *>(g_rec.last.data())->uid, 77u);
    // An empty non-blocking socket reads as 0, not as an error.
    EXPECT_EQ(zvsd_msg_read(u.b, ZVSD_SOCK_SERVER, nullptr), 0);  // nothing waiting
    EXPECT_EQ(zvsd_send_msg(-1, msg, 1), -1);
}

// The limiter must see data and forward-check messages to the server and data on a path. It must
// not see keepalives, or a forward check sent on a path.
TEST_F(MsgTest, LimitersCarryOnlyTheirTraffic) {
    UdpPair u;
    zvsd_msg_set_limiters(count_limiter, count_limiter);
    struct Case {
        const char *name;
        std::function<int()> send;
        int limited;
    } cases[] = {
        {"keepalive to server",
         [&] {
             zvsd_msg_head_init(msg, 0, 1);
             msg[0] = 2;
             return zvsd_send_msg(u.a, msg, 1);
         },
         0},
        {"data to server",
         [&] {
             zvsd_fwd_head_init(msg, '0', 1, 2, 0, 4);
             return zvsd_send_msg(u.a, msg, 1);
         },
         1},
        {"forward check to server",
         [&] {
             zvsd_fwd_head_init(msg, '1', 1, 2, 0, 0);
             return zvsd_send_msg(u.a, msg, 1);
         },
         1},
        {"data on a path",
         [&] {
             zvsd_fwd_head_init(msg, '0', 1, 2, 0, 4);
             return zvsd_send_peer(u.a, htonl(INADDR_LOOPBACK), u.port_b, msg, 1);
         },
         1},
        {"forward check on a path",
         [&] {
             zvsd_fwd_head_init(msg, '1', 1, 2, 0, 0);
             return zvsd_send_peer(u.a, htonl(INADDR_LOOPBACK), u.port_b, msg, 1);
         },
         0},
        {"path keepalive",
         [&] {
             zvsd_msg_head_init(msg, 0, 1);
             msg[0] = 'C';
             return zvsd_send_peer(u.a, htonl(INADDR_LOOPBACK), u.port_b, msg, 1);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_limited = 0;
        EXPECT_GT(c.send(), 0);
        EXPECT_EQ(g_limited, c.limited);
    }
}

TEST_F(MsgTest, PeerAndCenterSends) {
    UdpPair u;
    zvsd_msg_set_handler('B', record_handler, "connect");
    zvsd_msg_set_handler('R', record_handler, "block");
    // A direct-path message goes with sendto to the given address and port.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    zvsd_p2p_head_init(msg, 1, 2);
    msg[0] = 'B';
    // The sent length includes the 12-byte prefix in front of the 48-byte header.
    EXPECT_EQ(zvsd_send_peer(s, htonl(INADDR_LOOPBACK), u.port_b, msg, 1), 12 + 48);
    ASSERT_TRUE(UdpPair::wait_readable(u.b));
    EXPECT_EQ(zvsd_msg_read(u.b, ZVSD_SOCK_PEER, nullptr), 0);
    EXPECT_EQ(g_rec.calls, 1);
    close(s);

    // The center gets no prefix.
    zvsd_core.wire.center_sock = u.a;
    // zvsd_send_ctr sends on zvsd_core.wire.center_sock with no prefix, so the 24-byte center
    // header alone is the datagram.
    zvsd_ctr_head_init(msg);
    msg[0] = 'R';
    EXPECT_EQ(zvsd_send_ctr(msg, 1), 24);
    ASSERT_TRUE(UdpPair::wait_readable(u.b));
    EXPECT_EQ(zvsd_msg_read(u.b, ZVSD_SOCK_CENTER, nullptr), 0);
    EXPECT_EQ(g_rec.calls, 2);
    // With no center socket set, the send fails with -1.
    zvsd_core.wire.center_sock = -1;
    EXPECT_EQ(zvsd_send_ctr(msg, 1), -1);
}

TEST_F(MsgTest, ReadDropsShortDatagramsAndIgnoresRefusal) {
    UdpPair u;
    zvsd_msg_set_handler(2, record_handler, "keep");
    // A datagram of only 12 bytes is dropped silently: no handler runs and no line is logged, even
    // at report level 0.
    const uint8_t twelve[12] = {0};
    ASSERT_EQ(send(u.a, twelve, sizeof twelve, 0), 12);
    ASSERT_TRUE(UdpPair::wait_readable(u.b));
    EXPECT_EQ(zvsd_msg_read(u.b, ZVSD_SOCK_SERVER, nullptr), 0);
    EXPECT_EQ(g_rec.calls, 0);
    EXPECT_TRUE(g_logs.empty());

    // A connected socket whose peer port is closed reports "connection refused".
    int lone = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(u.port_b);
    // Closing b leaves its port unbound, so datagrams sent there draw a refusal.
    close(u.b);
    // A fresh socket replaces the closed descriptor, so UdpPair's destructor closes something
    // valid.
    u.b = socket(AF_INET, SOCK_DGRAM, 0);  // keep the destructor's close harmless
    ASSERT_EQ(connect(lone, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(send(lone, "x", 1, 0), 1);
    int rc = 1;
    // The refusal arrives asynchronously after the send, so the read is retried for up to about
    // one second until the log line shows that it was ignored. Each read returns 0 rather than an
    // error.
    for (int i = 0; i < 100 && !logged("DEBUG Ignore Connection refused\n"); i++) {
        rc = zvsd_msg_read(lone, ZVSD_SOCK_SERVER, nullptr);
        usleep(10000);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(logged("DEBUG Ignore Connection refused\n"));
    close(lone);
}

}  // namespace
