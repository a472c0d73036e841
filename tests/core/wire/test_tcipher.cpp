// Table cipher and secure strings: the optimised cipher against the naive reference,
// round trips over lengths that wrap the key table, the length and seed rules, and the
// hex in / hex out secure-string functions.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"
#include "wire_ref.h"
#include "zarvocore.h"

namespace {

// Key shared by the cipher context, the reference table and every secure-string call, so all sides
// derive the same key table.
const uint8_t k_key[16] = {0x30, 0x72, 0x41, 0xe4, 0x5b, 0x98, 0x9f, 0x87,
                           0xe1, 0x42, 0x3e, 0xa0, 0x1b, 0xd8, 0x69, 0x60};

// Makes n bytes of test data that differ in each position. 131 is odd, so i * 131 repeats only
// every 256 bytes, and the i >> 8 term adds one per 256-byte block. The salt shifts every byte by
// salt * 7, so two cases with different seeds also encrypt different plain text.
std::vector<uint8_t> pattern(size_t n, unsigned salt = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + salt * 7 + (i >> 8));
    return v;
}

// Fixture that gives each test a fresh cipher context and the naive reference table built from the
// same key.
class TcipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets the protocol constants first, because both zv_tcipher_init and
        // wire_ref::key_table read them through zv_proto().
        zv_proto_reset();
        // A fatal failure here ends the test before its body can run against an uninitialised
        // context.
        ASSERT_EQ(zv_tcipher_init(&ctx, ZV_TCIPHER_TABLE_SIZE, k_key, 16, 16), 0);
        ref = wire_ref::key_table(k_key, 16);
    }
    zv_tcipher_t ctx;
    wire_ref::table ref;
};

TEST_F(TcipherTest, KeyTableMatchesReference) {
    // The full table size must come out as 1024 entries, the reference's default size.
    ASSERT_EQ(ctx.size, 1024);
    // The index in the message points to the first entry that differs.
    for (size_t i = 0; i < 1024; i++) ASSERT_EQ(ctx.table[i], ref.t[i]) << "entry " << i;
}

// Lengths 255/256/257 straddle a change of n mod 256, which x_i depends on. Lengths 1023/1024/1025
// straddle the wrap of the 1024-entry key table. Seeds above 255 check that only the low seed byte
// is used.
TEST_F(TcipherTest, EncryptDecryptMatchReferenceAndRoundTrip) {
    struct Case {
        size_t len;
        uint32_t seed;
    } cases[] = {
        {0, 0},    {1, 7},    {8, 255},    {40, 0x1234}, {255, 1},       {256, 16},
        {257, 99}, {1023, 3}, {1024, 200}, {1025, 0},    {3000, 0xffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " seed " << c.seed);
        std::vector<uint8_t> plain = pattern(c.len, c.seed);
        std::vector<uint8_t> buf = plain;
        zv_tcipher_encrypt(&ctx, c.seed, buf.data(), buf.size());
        // The reference is given only the low seed byte, for example 0x1234 becomes 0x34, so any
        // use of the upper bits shows up as a mismatch.
        EXPECT_EQ(buf, wire_ref::encrypt(ref, c.seed & 0xff, plain));
        // An empty buffer always equals its input, and one byte may map to itself by chance, so
        // the change is only required from 8 bytes up.
        if (c.len >= 8) {
            EXPECT_NE(buf, plain);
        }
        // Deciphering with the same seed and length must restore the plain text exactly.
        zv_tcipher_decrypt(&ctx, c.seed, buf.data(), buf.size());
        EXPECT_EQ(buf, plain);
    }
}

TEST_F(TcipherTest, OnlyLowSeedByteAndLengthModulo256Matter) {
    std::vector<uint8_t> a = pattern(300), b = a;
    // 0x1234 and 0x34 share the low byte, so both calls must give the same output.
    zv_tcipher_encrypt(&ctx, 0x1234, a.data(), a.size());
    zv_tcipher_encrypt(&ctx, 0x34, b.data(), b.size());
    EXPECT_EQ(a, b);

    // Lengths n and n + 256 give the same x_i; n + 1 changes every byte's key stream.
    const size_t n = 100;
    std::vector<uint8_t> shortv = pattern(n), longv = pattern(n + 256), plus1 = pattern(n + 1);
    zv_tcipher_encrypt(&ctx, 5, shortv.data(), shortv.size());
    zv_tcipher_encrypt(&ctx, 5, longv.data(), longv.size());
    zv_tcipher_encrypt(&ctx, 5, plus1.data(), plus1.size());
    // Only the first n bytes of longv are compared. (n + 256) * t[i] equals n * t[i] mod 256, and
    // the table index i is the same, so those bytes see the same x_i.
    EXPECT_TRUE(std::equal(shortv.begin(), shortv.end(), longv.begin()));
    size_t same = 0;
    // Between lengths n and n + 1, x_i moves by t[i] mod 256, so only a few bytes may match by
    // chance. Fewer than 25 of 100 is required.
    for (size_t i = 0; i < n; i++) same += shortv[i] == plus1[i];
    EXPECT_LT(same, n / 4);

    // Deciphering with the wrong length does not give the plain text back.
    std::vector<uint8_t> plain = pattern(64), c = plain;
    zv_tcipher_encrypt(&ctx, 9, c.data(), c.size());
    // Deciphering 63 bytes computes x_i with n = 63 instead of 64, so those bytes come back wrong.
    // The untouched last byte is left out of the comparison.
    zv_tcipher_decrypt(&ctx, 9, c.data(), c.size() - 1);
    EXPECT_NE(std::vector<uint8_t>(c.begin(), c.end() - 1),
              std::vector<uint8_t>(plain.begin(), plain.end() - 1));
}

TEST_F(TcipherTest, InitRejectsBadArguments) {
    zv_tcipher_t t;
    // Each call breaks one rule: a size that is not a power of two, a size above the table, a zero
    // size, an empty key, or no key at all.
    EXPECT_EQ(zv_tcipher_init(&t, 1000, k_key, 16, 16), -1);  // not a power of two
    EXPECT_EQ(zv_tcipher_init(&t, 2048, k_key, 16, 16), -1);  // larger than the table
    EXPECT_EQ(zv_tcipher_init(&t, 0, k_key, 16, 16), -1);
    EXPECT_EQ(zv_tcipher_init(&t, 1024, k_key, 0, 16), -1);
    EXPECT_EQ(zv_tcipher_init(&t, 1024, nullptr, 16, 16), -1);
    // A 256-entry table is allowed. With 700 bytes the index i % 256 wraps twice, and the
    // reference is built with the same size.
    ASSERT_EQ(zv_tcipher_init(&t, 256, k_key, 16, 16), 0);  // a smaller table wraps earlier
    wire_ref::table r = wire_ref::key_table(k_key, 16, 256);
    std::vector<uint8_t> plain = pattern(700), buf = plain;
    zv_tcipher_encrypt(&t, 3, buf.data(), buf.size());
    EXPECT_EQ(buf, wire_ref::encrypt(r, 3, plain));
}

// ---- secure strings -----------------------------------------------------------------------

std::string sec(const std::string &in, int len = -1) {
    // A negative len means the whole input string is used.
    if (len < 0) len = static_cast<int>(in.size());
    // One extra byte is left for the terminator. The '#' fill means that any unwritten position,
    // or a missing terminator, shows up in the returned string, which is cut at the first NUL.
    std::string out(static_cast<size_t>(len) + 1, '#');
    EXPECT_EQ(zvsd_secstring(in.c_str(), out.data(), k_key, len), 1);
    return std::string(out.c_str());
}

// Mirror of sec for the decoding direction, with the same buffer and terminator handling.
std::string unsec(const std::string &in, int len = -1) {
    if (len < 0) len = static_cast<int>(in.size());
    std::string out(static_cast<size_t>(len) + 1, '#');
    EXPECT_EQ(zvsd_unsestring(in.c_str(), out.data(), k_key, len), 1);
    return std::string(out.c_str());
}

TEST_F(TcipherTest, SecureStringMatchesReference) {
    // 36 hex digits make 18 bytes. The expected secure string is the reference cipher with seed 16
    // over those bytes, written as lowercase hex.
    const std::string hex = "00112233445566778899aabbccddeeff0123";
    std::vector<uint8_t> bytes = wire_ref::from_hex(hex);
    std::vector<uint8_t> enc = wire_ref::encrypt(ref, 16, bytes);
    EXPECT_EQ(sec(hex), wire_ref::to_hex(enc.data(), enc.size()));
    EXPECT_EQ(unsec(sec(hex)), hex);
}

TEST_F(TcipherTest, SecureStringCases) {
    struct Case {
        const char *in;
        const char *back;  // unsestring(secstring(in))
    } cases[] = {
        {"", ""},
        {"a", ""},              // fewer than two digits: empty
        {"ABCDEF", "abcdef"},   // either case in, lowercase out
        {"0123456", "012345"},  // odd length ignores the last digit
        {"ffffffffffffffff", "ffffffffffffffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = sec(c.in);
        // The secure string has two hex digits per whole input byte, so its length equals the
        // length of the expected round trip.
        EXPECT_EQ(s.size(), strlen(c.back));
        EXPECT_EQ(unsec(s), c.back);
    }
    // Upper-case and lower-case input decode to the same bytes, so the outputs must be identical.
    EXPECT_EQ(sec("ABCDEF"), sec("abcdef"));
}

TEST_F(TcipherTest, SecureStringLongAndInPlace) {
    std::string hex;
    for (int i = 0; i < 1500; i++) hex += "0123456789abcdef"[(i * 7) % 16];  // 750 bytes: the heap path
    std::string s = sec(hex);
    ASSERT_EQ(s.size(), hex.size());
    EXPECT_EQ(unsec(s), hex);

    // The pushed NUL makes index hex.size() part of the string, so the terminator the function
    // writes lands inside the buffer.
    std::string buf = hex;  // input and output in the same buffer
    buf.push_back('\0');
    zvsd_secstring(buf.data(), buf.data(), k_key, static_cast<int>(hex.size()));
    // Enciphering in place must give the same text as writing to a separate buffer.
    EXPECT_EQ(std::string(buf.c_str()), s);
}

}  // namespace
