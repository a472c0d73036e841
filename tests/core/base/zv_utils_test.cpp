// Runtime services: published vectors for the primitives, the log line format and
// gating, the host hand-off of log lines, and allocation failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_hash.h"
#include "share/zv_proto_consts.h"
#include "zv_test_capture.h"

namespace {

// Lower-case hex, two digits per byte.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// ---- hash and generator ---------------------------------------------------------------

TEST(Hash32, FollowsTheSharedConstants) {
    const zv_proto_consts_t *k = zv_proto();
    for (uint32_t x : {0u, 1u, 80u, 5000u, 0x7fffffffu, 0xffffffffu}) {
        // The expected value is recomputed from whatever constants zv_proto() holds, so this test
        // follows those constants; the next test pins the compiled-in results.
        uint32_t want = ((x + k->hash_c) * k->hash_c / k->hash_d) * k->hash_n;
        EXPECT_EQ(zv_hash32(x), want) << x;
    }
}

TEST(Hash32, DefaultConstantVectors) {
    // Fixed values with the compiled-in constants: a change of constants breaks peers.
    struct {
        uint32_t in, out;
    } cases[] = {
        {0x00000000u, 0x01111fddu}, {0x00000001u, 0xbddd29d9u}, {0x00000050u, 0x7558cd24u},
        {0xffffffffu, 0x444515e1u}, {0x00bc614eu, 0xeb62a2e5u},
    };
    // std::hex prints the failing input in hex.
    for (auto &c : cases) EXPECT_EQ(zv_hash32(c.in), c.out) << std::hex << c.in;
}

TEST(Rand32, StepsTheStateWithTheHashConstants) {
    // A fixed seed makes the sequence fixed; each call advances the state once.
    zv_rand_seed(1700000000u);
    EXPECT_EQ(zv_rand32(), 0x0a04f9b9u);
    EXPECT_EQ(zv_rand32(), 0x6842e74eu);
    EXPECT_EQ(zv_rand32(), 0xb64e2f6du);
}

// ---- checksum -------------------------------------------------------------------------

TEST(Checksum, Ipv4HeaderVector) {
    uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The sum is over little-endian words: stored little-endian it gives the wire bytes.
    uint16_t c = zv_cksum_skip(hdr, sizeof hdr, 10);
    // c is the sum with the field at offset 10 left out; its low byte is the first byte of that
    // field in memory and its high byte the second.
    EXPECT_EQ(c & 0xff, 0xb8);
    EXPECT_EQ(c >> 8, 0x61);
    EXPECT_EQ(zv_cksum(hdr, sizeof hdr), 0);  // a valid header sums to zero
    // Zeroing the stored field must give the same sum as skipping it.
    hdr[10] = hdr[11] = 0;
    EXPECT_EQ(zv_cksum(hdr, sizeof hdr), c);
}

TEST(Checksum, Table) {
    struct {
        std::vector<uint8_t> in;
        uint16_t want;
    } cases[] = {
        {{}, 0xffff},
        {{0x01}, 0xfffe},                                            // odd byte added as is
        {{0x01, 0x02, 0x03}, 0xfdfb},                                // 0x0201 + 0x03
        {{0xff, 0xff, 0xff, 0xff}, 0x0000},                          // carries fold back
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x0d22},  // RFC 1071 example
    };
    int i = 0;
    // i names the failing row.
    for (auto &c : cases) EXPECT_EQ(zv_cksum(c.in.data(), c.in.size()), c.want) << "case " << i++;
}

// ---- MD5 ------------------------------------------------------------------------------

TEST(Md5, Rfc1321Vectors) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) {
        uint8_t d[16];
        zv_md5(c.in, strlen(c.in), d);
        EXPECT_EQ(hex(d, 16), c.out) << '"' << c.in << '"';
        // the same digest fed one byte at a time and in odd pieces
        zv_md5_ctx_t ctx;
        zv_md5_init(&ctx);
        // step grows 1, 4, 13, 40, and so on, and each take is clipped to what is left; the
        // 80-byte input goes in pieces of 1, 4, 13, 40 and 22.
        size_t n = strlen(c.in), at = 0, step = 1;
        while (at < n) {
            size_t take = std::min(step, n - at);
            zv_md5_update(&ctx, c.in + at, take);
            at += take;
            step = step * 3 + 1;
        }
        zv_md5_final(&ctx, d);
        EXPECT_EQ(hex(d, 16), c.out) << "pieces of \"" << c.in << '"';
    }
}

TEST(Md5, BlockBoundaries) {
    // 55, 56, 63, 64 and 65 bytes sit at the padding edges; compare with one-shot MD5
    // of the same data fed in two halves.
    std::string a(200, 'x');
    // 119, 120 and 128 are the same edges one block later; n / 2 splits 65 into 32 and 33.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        uint8_t one[16], two[16];
        zv_md5(a.data(), n, one);
        zv_md5_ctx_t ctx;
        zv_md5_init(&ctx);
        zv_md5_update(&ctx, a.data(), n / 2);
        zv_md5_update(&ctx, a.data() + n / 2, n - n / 2);
        zv_md5_final(&ctx, two);
        EXPECT_EQ(hex(one, 16), hex(two, 16)) << n;
    }
}

// ---- hex, addresses -------------------------------------------------------------------

TEST(HexDecode, Table) {
    struct {
        const char *text;
        size_t nbytes;
        char sep;
        const char *want;
    } cases[] = {
        {"00ff10Ab", 4, 0, "00ff10ab"},
        {"00ff10Ab", 2, 0, "00ff"},  // asks for fewer
        {"00ff1", 4, 0, "00ff"},     // stops when the text is too short
        {"", 4, 0, ""},
        {"de:ad:be:ef", 4, ':', "deadbeef"},
        {"de:ad:be:e", 4, ':', "deadbe"},
        {"de:ad:be:ef:", 4, ':', "deadbeef"},
        {"zz12", 2, 0, "0012"},  // digits are not validated
    };
    for (auto &c : cases) {
        uint8_t out[8] = {};
        // out is zeroed and large enough for every row; only the n bytes reported as decoded are
        // compared.
        size_t n = zv_hex_decode(c.text, c.nbytes, out, c.sep);
        EXPECT_EQ(hex(out, n), c.want) << c.text;
    }
}

TEST(Ipv4Literal, Table) {
    struct {
        const char *text;
        bool want;
    } cases[] = {
        {"10.0.0.1", true},     {"1.2.3.4", true},         {"255.255.255.255", true},
        {"0.1.2.3", false},     {"1.2.3", false},          {"1.2.3.4.5", false},
        {"256.1.1.1", false},   {"1.2.3.256", false},      {"1..2.3", false},
        {"1.2.3.", false},      {"a.b.c.d", false},        {"1.2.3.4a", false},
        {"1111.1.1.1", false},  {"001.002.003.004", true}, {"", false},
        {"example.com", false}, {"1.2.3.4 ", false},
    };
    for (auto &c : cases) EXPECT_EQ(zv_is_ipv4_literal(c.text), c.want) << '"' << c.text << '"';
    EXPECT_FALSE(zv_is_ipv4_literal(nullptr));
}

TEST(MaskToPrefix, Table) {
    struct {
        const char *mask;
        int want;
    } cases[] = {
        {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.128.0", 17},
        {"255.0.0.0", 8},        {"0.0.0.0", 0},        {"255.255.255.252", 30},
    };
    for (auto &c : cases) {
        uint32_t m;
        // inet_pton gives the mask in network byte order, the form passed to zv_mask_to_prefix
        // here.
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &m), 1);
        EXPECT_EQ(zv_mask_to_prefix(m), c.want) << c.mask;
    }
}

// ---- logging --------------------------------------------------------------------------

std::vector<std::pair<unsigned, std::string>> g_events;
// A null text is stored as "(null)" so a null hand-off still shows up in the checks.
void record_event(unsigned code, const char *text) {
    g_events.emplace_back(code, text ? text : "(null)");
}

class Logging : public ::testing::Test {
protected:
    // Each test starts with no recorded events and the recorder as callback; TearDown removes the
    // callback and sets the report level back to 0.
    void SetUp() override {
        g_events.clear();
        zvsd_set_callback(record_event);
    }
    void TearDown() override {
        zvsd_set_callback(nullptr);
        zvsd_set_report(0);
    }
};

TEST_F(Logging, LineFormatAndHostHandOff) {
    StdoutCapture cap;
    // The directory part of the path is dropped from the printed line, leaving the file name and
    // line number after the level.
    zv_log(ZV_LOG_WARN, "/some/dir/zv_thing.cpp", 42, "value %d\n", 7);
    std::string out = cap.text();
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(\d\d \d\d:\d\d:\d\d WARN\(zv_thing\.cpp:42\): value 7\n)")))
        << out;
    ASSERT_EQ(g_events.size(), 1u);
    // The host gets code 4 for this line, with only the level name and the message, without time
    // or location.
    EXPECT_EQ(g_events[0].first, 4u);
    EXPECT_EQ(g_events[0].second, "WARN value 7\n");
}

TEST_F(Logging, LevelNamesAndPathWithoutSlash) {
    struct {
        int level;
        const char *name;
    } cases[] = {{ZV_LOG_DEBUG, "DEBUG"},
                 {ZV_LOG_INFO, "INFO"},
                 {ZV_LOG_WARN, "WARN"},
                 {ZV_LOG_ERR, "ERR"},
                 {9, "UNKNOWN"}};
    // Each row needs its own capture; level 9, outside the named levels, prints as UNKNOWN.
    for (auto &c : cases) {
        StdoutCapture cap;
        zv_log(c.level, "plain.cpp", 1, "x");
        std::string out = cap.text();
        EXPECT_NE(out.find(std::string(" ") + c.name + "(plain.cpp:1): x"), std::string::npos) << out;
    }
}

TEST_F(Logging, HostTextIsCutTo500Characters) {
    std::string big(800, 'a');
    StdoutCapture cap;
    zv_log(ZV_LOG_ERR, "f.cpp", 1, "%s", big.c_str());
    // text() is called to restore standard output; only the host text is checked, cut to 500
    // characters after the "ERR " prefix.
    cap.text();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, "ERR " + std::string(500, 'a'));
}

TEST_F(Logging, GatingByReportLevel) {
    // level, then whether DEBUG / INFO / WARN / ERR lines are produced
    struct {
        int report;
        bool debug, info, warn, err;
    } cases[] = {
        {0, true, true, true, true},
        {1, false, true, true, true},
        {2, false, false, true, true},
        {4, false, false, true, true},
    };
    // Report 0 lets every level through, 1 drops DEBUG, and 2 and 4 keep only WARN and ERR; the
    // host gets one event per printed line.
    for (auto &c : cases) {
        zvsd_set_report(c.report);
        g_events.clear();
        StdoutCapture cap;
        ZV_DEBUG("d\n");
        ZV_INFO("i\n");
        ZV_WARN("w\n");
        ZV_ERR("e\n");
        std::string out = cap.text();
        EXPECT_EQ(out.find("DEBUG(") != std::string::npos, c.debug) << c.report;
        EXPECT_EQ(out.find("INFO(") != std::string::npos, c.info) << c.report;
        EXPECT_EQ(out.find("WARN(") != std::string::npos, c.warn) << c.report;
        EXPECT_EQ(out.find("ERR(") != std::string::npos, c.err) << c.report;
        // The bools add as 0 or 1, which gives the expected number of events.
        EXPECT_EQ(g_events.size(), (size_t)(c.debug + c.info + c.warn + c.err)) << c.report;
    }
}

TEST_F(Logging, HostOnlyForm) {
    StdoutCapture cap;
    // Prints nothing; the formatted text goes to the host whole, with code 4.
    zv_log_host("INFO register group %d success", 3);
    EXPECT_EQ(cap.text(), "");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, 4u);
    EXPECT_EQ(g_events[0].second, "INFO register group 3 success");
}

TEST_F(Logging, TraceForm) {
    struct {
        int report;
        const char *pattern;
    } cases[] = {
        {0, ""},
        {1, R"(DEBUG\(t\.cpp:5\): hi\n)"},
        {2, R"(\d\d \d\d:\d\d:\d\d DEBUG\(t\.cpp:5\): hi\n)"},
    };
    // At report 0 nothing is printed, at 1 the line has no time stamp, and at 2 it has one.
    for (auto &c : cases) {
        zvsd_set_report(c.report);
        StdoutCapture cap;
        zv_trace("dir/t.cpp", 5, "hi\n");
        std::string out = cap.text();
        EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.report << ": " << out;
    }
    EXPECT_TRUE(g_events.empty());  // standard output only
    // the macro adds the caller's condition: nothing below level 3
    zvsd_set_report(2);
    StdoutCapture cap;
    ZV_TRACE("quiet\n");
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Logging, NoCallbackNoHandOff) {
    // The fixture's callback is removed for this test only, and the line must still reach standard
    // output.
    zvsd_set_callback(nullptr);
    StdoutCapture cap;
    ZV_ERR("alone\n");
    EXPECT_NE(cap.text().find("alone"), std::string::npos);
    EXPECT_TRUE(g_events.empty());
}

// ---- allocation -----------------------------------------------------------------------

TEST(AllocationDeathTest, FailureEndsTheProcessWithStatus1) {
    // EXPECT_EXIT runs each call in a child process; the test expects these requests to fail and
    // the child to exit with status 1.
    EXPECT_EXIT(zv_malloc(SIZE_MAX / 2), ::testing::ExitedWithCode(1), "");
    // Here the element count times the element size is more than SIZE_MAX.
    EXPECT_EXIT(zv_calloc(SIZE_MAX / 4, 8), ::testing::ExitedWithCode(1), "");
}

TEST(Clock, AdvanceShiftsBothClocks) {
    uint32_t s0 = zv_now_sec();
    uint64_t m0 = zv_tick_ms();
    zv_clock_advance_ms(500000);
    // Shifting by 500000 ms moves the seconds clock by at least 500 and the millisecond tick by at
    // least 500000.
    EXPECT_GE(zv_now_sec(), s0 + 500);
    EXPECT_GE(zv_tick_ms(), m0 + 500000);
    zv_clock_advance_ms(-500000);
    // After the shift is taken back, the seconds clock is near its start again, which shows the
    // advance was undone.
    EXPECT_LT(zv_now_sec(), s0 + 100);
}

}  // namespace

TEST(RateLog, OneLineASecondCarryingTheCount) {
    struct Step {
        uint64_t at_ms;
        bool due;
        uint64_t count;  // when due
    };
    // Traced: 5000 is the first event and is due with count 1; 5100 and 5999 are only counted;
    // 6000 is 1000 ms after the last line and reports 3, those two plus itself; 6001 is counted,
    // and 9000 reports 2. So the count includes the event that triggers the line.
    const Step steps[] = {
        {5000, true, 1},   // the first event always gets a line
        {5100, false, 0},  // within the second: counted only
        {5999, false, 0},
        {6000, true, 3},   // a second later: the three since the last line
        {6001, false, 0},
        {9000, true, 2},
    };
    // A zeroed state means no line has been written yet, so the first event is due.
    zv_ratelog_t r{};
    for (const Step &s : steps) {
        uint64_t n = 0;
        // n is checked only when a line is due.
        EXPECT_EQ(s.due, zv_ratelog_due(&r, s.at_ms, &n)) << s.at_ms;
        if (s.due) {
            EXPECT_EQ(s.count, n) << s.at_ms;
        }
    }
}
