// lookup3 hashlittle against the values Bob Jenkins published with the algorithm.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include "zv_lookup3.h"
}

TEST(Lookup3, PublishedValues) {
    struct Case {
        const char *text;
        size_t len;
        uint32_t init;
        uint32_t want;
    } cases[] = {
        {"", 0, 0, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xbd5b7ddeu},
        {"Four score and seven years ago", 30, 0, 0x17770551u},
        {"Four score and seven years ago", 30, 1, 0xcd628161u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hashlittle(c.text, c.len, c.init), c.want) << '"' << c.text << "\" init " << c.init;
}

TEST(Lookup3, ReadsOnlyTheGivenBytes) {
    // Same bytes at different alignments and with different bytes behind them.
    alignas(8) char a[64], b[64];
    std::memset(a, 'x', sizeof(a));
    std::memset(b, 'y', sizeof(b));
    for (size_t len = 0; len <= 25; ++len) {
        std::memcpy(a + 1, "abcdefghijklmnopqrstuvwxyz", len);
        std::memcpy(b + 3, "abcdefghijklmnopqrstuvwxyz", len);
        EXPECT_EQ(hashlittle(a + 1, len, 7), hashlittle(b + 3, len, 7)) << len;
    }
}
