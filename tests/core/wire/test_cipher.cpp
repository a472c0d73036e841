// Payload ciphers: published vectors for each primitive (ChaCha20 of RFC 8439 read as the
// original 64-bit-nonce / 64-bit-counter variant, RC4 of RFC 6229, SM4 of GB/T 32907),
// the 64-bit counter carry, per-message restart of RC4 and SM4-CBC, and round trips of
// every payload cipher kind.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "share/zv_cipher.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "wire_ref.h"

using wire_ref::from_hex;
using wire_ref::to_hex;

namespace {

// Keys a private cipher record with the given ChaCha20 key and nonce, RC4 key and SM4 key/IV.
struct Keys {
    zv_cipher_keys_t k{};
    Keys(const std::string &chacha_key, const std::string &nonce8, const std::string &rc4_key,
         const std::string &sm4_key, const std::string &sm4_iv) {
        auto ck = from_hex(chacha_key), cn = from_hex(nonce8), rk = from_hex(rc4_key), sk = from_hex(sm4_key),
             si = from_hex(sm4_iv);
        EXPECT_EQ(zv_cipher_keys_init(&k, ck.data(), cn.data(), rk.data(), rk.size(), sk.data(), si.data()),
                  0);
    }
    ~Keys() { zv_cipher_keys_free(&k); }
};

const std::string k_zero32(64, '0');
const std::string k_seq32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string k_zero16(32, '0');

// RFC 8439 puts a 32-bit counter and a 96-bit nonce in state words 12..15; the original
// ChaCha20 puts a 64-bit counter in words 12..13 and a 64-bit nonce in 14..15. A vector maps
// over as counter = word12 | word13 << 32 and nonce = the last 8 nonce bytes.
struct ChachaCase {
    const char *name;
    const std::string *key;
    uint64_t counter;
    const char *nonce8;
    std::string plain;  // empty: 64 zero bytes (a bare key stream block)
    const char *expect;
};

TEST(ChaCha20, Rfc8439Vectors) {
    const ChachaCase cases[] = {
        {"A.1 #1 key stream, counter 0", &k_zero32, 0, "0000000000000000", "",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.1 #2 key stream, counter 1", &k_zero32, 1, "0000000000000000", "",
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        // 2.3.2: nonce 00000009 0000004a 00000000, counter 1 -> counter word 13 = 0x09000000
        {"2.3.2 block, high counter word", &k_seq32, 1 | (uint64_t{0x09000000} << 32), "0000004a00000000", "",
         "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
        {"2.4.2 encryption, two blocks and a tail", &k_seq32, 1, "0000004a00000000",
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
         "sunscreen would be it.",
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
         "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
         "5af90bbf74a35be6b40b8eedf2785e42874d"},
    };
    for (const ChachaCase &c : cases) {
        SCOPED_TRACE(c.name);
        Keys keys(*c.key, c.nonce8, "01", k_zero16, k_zero16);
        std::vector<uint8_t> buf = c.plain.empty() ? std::vector<uint8_t>(64, 0)
                                                   : std::vector<uint8_t>(c.plain.begin(), c.plain.end());
        ASSERT_EQ(zv_chacha20_xor(&keys.k, c.counter, buf.data(), buf.size()), 0);
        EXPECT_EQ(to_hex(buf.data(), buf.size()), c.expect);
    }
}

TEST(ChaCha20, CounterCarriesIntoHighWord) {
    Keys keys(k_seq32, "0011223344556677", "01", k_zero16, k_zero16);
    std::vector<uint8_t> across(128, 0), high(64, 0);
    ASSERT_EQ(zv_chacha20_xor(&keys.k, 0xffffffffull, across.data(), across.size()), 0);
    ASSERT_EQ(zv_chacha20_xor(&keys.k, 0x100000000ull, high.data(), high.size()), 0);
    EXPECT_TRUE(std::equal(high.begin(), high.end(), across.begin() + 64));
}

struct Rc4Case {
    const char *key;
    size_t offset;
    const char *expect;  // 16 bytes of key stream at offset
};

TEST(Rc4, Rfc6229Vectors) {
    const Rc4Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080,
         "a13a7c79c7e119b5ab0296ab28c300b9"},
    };
    for (const Rc4Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " @" << c.offset);
        Keys keys(k_zero32, "0000000000000000", c.key, k_zero16, k_zero16);
        std::vector<uint8_t> buf(c.offset + 16, 0);
        zv_rc4_xor(&keys.k, buf.data(), buf.size());
        EXPECT_EQ(to_hex(buf.data() + c.offset, 16), c.expect);
        // Every call restarts from the key schedule: a second call yields the same stream.
        std::vector<uint8_t> again(c.offset + 16, 0);
        zv_rc4_xor(&keys.k, again.data(), again.size());
        EXPECT_EQ(again, buf);
    }
}

TEST(Sm4, GbT32907VectorAndCbcRestart) {
    // With a zero initial vector the first CBC block is the bare block cipher.
    Keys keys(k_zero32, "0000000000000000", "01", "0123456789abcdeffedcba9876543210", k_zero16);
    std::vector<uint8_t> buf = from_hex("0123456789abcdeffedcba9876543210");
    ASSERT_EQ(zv_sm4_cbc(&keys.k, 1, buf.data(), buf.size()), 0);
    EXPECT_EQ(to_hex(buf.data(), buf.size()), "681edf34d206965e86b3e94f536e4246");
    ASSERT_EQ(zv_sm4_cbc(&keys.k, 0, buf.data(), buf.size()), 0);
    EXPECT_EQ(to_hex(buf.data(), buf.size()), "0123456789abcdeffedcba9876543210");

    // Two equal blocks: chaining makes the second differ, and each message restarts from the IV.
    std::vector<uint8_t> two = from_hex("0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210");
    ASSERT_EQ(zv_sm4_cbc(&keys.k, 1, two.data(), two.size()), 0);
    EXPECT_EQ(to_hex(two.data(), 16), "681edf34d206965e86b3e94f536e4246");
    EXPECT_NE(to_hex(two.data() + 16, 16), "681edf34d206965e86b3e94f536e4246");
    ASSERT_EQ(zv_sm4_cbc(&keys.k, 0, two.data(), two.size()), 0);
    EXPECT_EQ(to_hex(two.data(), two.size()),
              "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210");

    std::vector<uint8_t> odd(17, 0);
    EXPECT_EQ(zv_sm4_cbc(&keys.k, 1, odd.data(), odd.size()), -1);  // whole blocks only
}

// Every payload cipher kind with the protocol's own keys: 0 and unknown kinds leave the
// payload in clear, the others change it and come back.
TEST(PayloadCipher, RoundTripEveryKind) {
    zv_proto_reset();
    ASSERT_EQ(zv_cipher_setup(), 0);
    zv_tcipher_t tc;
    ASSERT_EQ(zv_tcipher_init(&tc, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_DATA], 16, 16), 0);
    struct Case {
        int kind;
        size_t len;
        bool changes;
    } cases[] = {
        {ZV_CIPHER_NONE, 1400, false},    {ZV_CIPHER_TABLE, 1, true},
        {ZV_CIPHER_TABLE, 1400, true},    {ZV_CIPHER_CHACHA20, 1, true},
        {ZV_CIPHER_CHACHA20, 1400, true}, {ZV_CIPHER_RC4, 37, true},
        {ZV_CIPHER_RC4, 1400, true},      {ZV_CIPHER_SM4, 16, true},
        {ZV_CIPHER_SM4, 1408, true},      {9, 1400, false},
        {ZV_CIPHER_CHACHA20, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " len " << c.len);
        std::vector<uint8_t> plain(c.len);
        for (size_t i = 0; i < c.len; i++) plain[i] = static_cast<uint8_t>(i * 13 + 5);
        std::vector<uint8_t> buf = plain;
        ASSERT_EQ(zv_payload_encrypt(c.kind, &tc, 0x4321, buf.data(), buf.size()), 0);
        EXPECT_EQ(buf != plain, c.changes);
        ASSERT_EQ(zv_payload_decrypt(c.kind, &tc, 0x4321, buf.data(), buf.size()), 0);
        EXPECT_EQ(buf, plain);
    }
}

TEST(PayloadCipher, ChachaCounterStartsAtSeed) {
    zv_proto_reset();
    ASSERT_EQ(zv_cipher_setup(), 0);
    // Seed s enciphers like the raw key stream from block s; seed s + 1 starts one block later.
    std::vector<uint8_t> a(128, 0), b(64, 0), direct(128, 0);
    ASSERT_EQ(zv_payload_encrypt(ZV_CIPHER_CHACHA20, nullptr, 7, a.data(), a.size()), 0);
    ASSERT_EQ(zv_payload_encrypt(ZV_CIPHER_CHACHA20, nullptr, 8, b.data(), b.size()), 0);
    ASSERT_EQ(zv_chacha20_xor(zv_cipher_default(), 7, direct.data(), direct.size()), 0);
    EXPECT_EQ(a, direct);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 64));
}

}  // namespace

namespace {

// The lab servers seal and open messages on several threads at once: each thread must get
// its own cipher state, or a counter or IV set by one thread leaks into another's message.
TEST(PayloadCipher, EachThreadHasItsOwnCipherState) {
    zv_proto_reset();
    ASSERT_EQ(zv_cipher_setup(), 0);
    zv_cipher_keys_t *mine = zv_cipher_default();
    zv_cipher_keys_t *other = nullptr;
    std::vector<uint8_t> got(1408, 0x11), expect(1408, 0x11);
    std::thread t([&] {
        other = zv_cipher_default();
        zv_payload_encrypt(ZV_CIPHER_SM4, nullptr, 99, got.data(), got.size());
    });
    t.join();
    EXPECT_NE(mine, other);
    ASSERT_EQ(zv_payload_encrypt(ZV_CIPHER_SM4, nullptr, 99, expect.data(), expect.size()), 0);
    EXPECT_EQ(got, expect);  // keyed from the same constants
}

}  // namespace
