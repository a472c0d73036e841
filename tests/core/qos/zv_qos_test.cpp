// Token bucket and ring of delayed datagrams, driven with explicit times.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "base/zv_qos.h"

namespace {

// One entry per callback call, kept so order and the descriptor's fields can be checked after a
// drain.
struct Sent {
    uint32_t seq;
    uint32_t len;
    int sock;
    uint32_t addr;
    uint16_t port;
};

// The callback receives only the datagram, with no user pointer, so it reaches the log through
// this function-local static; SetUp clears it.
std::vector<Sent> &sent() {
    static std::vector<Sent> s;
    return s;
}

// The sequence number is read from the datagram's first four bytes, and the full length is
// returned as the count written.
int record(const zv_qos_dgram_t *d) {
    uint32_t seq = 0;
    memcpy(&seq, d->data, sizeof seq);
    sent().push_back({seq, d->len, d->sock, d->addr, d->port});
    return static_cast<int>(d->len);
}

// A datagram of len bytes whose first four bytes carry seq.
struct Dgram {
    std::vector<uint8_t> bytes;
    zv_qos_dgram_t d{};
    Dgram(uint32_t seq, uint32_t len, int sock = 5, uint32_t addr = 0x0100007f, uint16_t port = 4000)
        : bytes(len < 4 ? 4 : len, 0xab) {
        memcpy(bytes.data(), &seq, sizeof seq);
        d = {sock, addr, port, len, bytes.data()};
    }
};

class Qos : public ::testing::Test {
protected:
    void SetUp() override { sent().clear(); }
    // Tests that free their own limiter set q_ to null; zv_qos_free(nullptr) is exercised on its
    // own further down.
    void TearDown() override { zv_qos_free(q_); }
    zv_qos_t *q_ = nullptr;
};

// In this table rate is bytes/s divided by 1000 (128 below 1000 bytes/s), capacity is rate × 500,
// and the slot counts fit capacity / 5000 clamped to 50..1000: 625,000 / 5000 = 125, while
// 6,250,000 / 5000 = 1250 is capped at 1000.
TEST_F(Qos, ConfigureDerivesRateCapacityAndSlots) {
    struct Case {
        uint32_t bytes_per_s;
        uint32_t rate, capacity, slots;
    } cases[] = {
        {1000000, 1000, 500000, 100},  // 8 Mbit/s
        {500, 128, 64000, 50},         // below 1000 bytes/s: the minimum rate
        {999, 128, 64000, 50},
        {1000, 1, 500, 50},                // 8000 bit/s: 1000 bytes/s
        {125000, 125, 62500, 50},          // 1 Mbit/s
        {1250000, 1250, 625000, 125},      // 10 Mbit/s
        {12500000, 12500, 6250000, 1000},  // 100 Mbit/s: slots capped
        {4000000000u, 4000000, 2000000000u, 1000},
    };
    for (const auto &c : cases) {
        // The last argument is the clock in ms; it becomes last_ms, and the bucket starts full.
        zv_qos_t *q = zv_qos_create_at(c.bytes_per_s, true, 77);
        ASSERT_NE(q, nullptr) << c.bytes_per_s;
        EXPECT_EQ(q->rate, c.rate) << c.bytes_per_s;
        EXPECT_EQ(q->capacity, c.capacity) << c.bytes_per_s;
        EXPECT_EQ(q->tokens, c.capacity) << c.bytes_per_s;
        EXPECT_EQ(q->last_ms, 77u) << c.bytes_per_s;
        ASSERT_NE(q->ring, nullptr) << c.bytes_per_s;
        EXPECT_EQ(q->ring->nslots, c.slots) << c.bytes_per_s;
        EXPECT_EQ(zv_qos_queued(q), 0u);
        zv_qos_free(q);
    }
    // A rate of 0 creates no limiter.
    EXPECT_EQ(zv_qos_create_at(0, true, 0), nullptr);
    q_ = zv_qos_create_at(1000000, false, 0);
    ASSERT_NE(q_, nullptr);
    EXPECT_EQ(q_->ring, nullptr);
}

TEST_F(Qos, SendPassesWhileTokensLastThenQueuesThenDrops) {
    // 1000 bytes/ms, 500,000 bytes of burst, 100 slots (99 usable).
    q_ = zv_qos_create_at(1000000, true, 0);
    // The clock stays at 0, so nothing refills: 500,000 / 1000 = 500 pass, 99 fill the ring, and
    // 700 − 500 − 99 = 101 are dropped.
    int passed = 0, queued = 0, dropped = 0;
    for (uint32_t i = 0; i < 700; i++) {
        Dgram g(i, 1000);
        switch (zv_qos_send_at(q_, record, &g.d, 0)) {
            case 0:
                passed++;
                break;
            case 1:
                queued++;
                break;
            default:
                dropped++;
        }
    }
    EXPECT_EQ(passed, 500);
    EXPECT_EQ(queued, 99);
    EXPECT_EQ(dropped, 101);
    EXPECT_EQ(q_->stats.passed, 500u);
    EXPECT_EQ(q_->stats.queued, 99u);
    EXPECT_EQ(q_->stats.dropped, 101u);
    EXPECT_EQ(zv_qos_queued(q_), 99u);
    ASSERT_EQ(sent().size(), 500u);

    // 50 ms give 50,000 bytes: the oldest 50 queued datagrams go, in order.
    EXPECT_EQ(zv_qos_drain_at(q_, 50), 50u);
    ASSERT_EQ(sent().size(), 550u);
    for (uint32_t i = 0; i < 550; i++) ASSERT_EQ(sent()[i].seq, i);
    // 50 ms of refill is exactly 50 × 1000 bytes, so nothing is left over.
    EXPECT_EQ(q_->tokens, 0u);
    // 100 ms more: the 49 left go and 51,000 bytes remain.
    EXPECT_EQ(zv_qos_drain_at(q_, 150), 49u);
    EXPECT_EQ(q_->tokens, 51000u);
    EXPECT_EQ(zv_qos_queued(q_), 0u);
    EXPECT_EQ(q_->stats.drained, 99u);
    // Order holds across both the direct sends and the drained ones.
    for (uint32_t i = 0; i < 599; i++) ASSERT_EQ(sent()[i].seq, i);
    // The descriptor kept socket, address and port.
    EXPECT_EQ(sent().back().sock, 5);
    EXPECT_EQ(sent().back().addr, 0x0100007fu);
    EXPECT_EQ(sent().back().port, 4000);
    EXPECT_EQ(sent().back().len, 1000u);
}

// Start at 1000 ms with 500,000 tokens; 1003 adds 3 × 1000; at 5000 the 3997 ms of refill is
// capped at 500,000; at 4000, earlier than last_ms, nothing is added.
TEST_F(Qos, RefillArithmetic) {
    q_ = zv_qos_create_at(1000000, true, 1000);
    struct Step {
        const char *what;
        uint64_t now;
        uint32_t len;
        int result;
        uint32_t tokens_after;
    } steps[] = {
        {"first send", 1000, 2000, 0, 498000},
        {"same millisecond", 1000, 2000, 0, 496000},
        {"3 ms refill 3000", 1003, 1000, 0, 498000},
        {"refill capped at capacity", 5000, 1000, 0, 499000},
        {"clock going back adds nothing", 4000, 1000, 0, 498000},
    };
    for (const auto &s : steps) {
        Dgram g(0, s.len);
        EXPECT_EQ(zv_qos_send_at(q_, record, &g.d, s.now), s.result) << s.what;
        EXPECT_EQ(q_->tokens, s.tokens_after) << s.what;
    }
    // A long idle time saturates at the capacity instead of overflowing.
    Dgram g(0, 1);
    // Half of UINT64_MAX ms times 1000 bytes/ms overflows 64 bits; the bucket still ends at
    // capacity minus the one byte sent.
    EXPECT_EQ(zv_qos_send_at(q_, record, &g.d, UINT64_MAX / 2), 0);
    EXPECT_EQ(q_->tokens, q_->capacity - 1);
}

// Capacity 500: a (400) leaves 100, b (200) does not fit and is queued, and queuing empties the
// bucket.
TEST_F(Qos, QueuedDatagramsHoldBackRefillAndKeepOrder) {
    // 1 byte/ms, 500 bytes of burst.
    q_ = zv_qos_create_at(1000, true, 0);
    Dgram a(1, 400), b(2, 200), c(3, 50);
    EXPECT_EQ(zv_qos_send_at(q_, record, &a.d, 0), 0);
    EXPECT_EQ(zv_qos_send_at(q_, record, &b.d, 0), 1) << "100 tokens left: queued, bucket emptied";
    EXPECT_EQ(q_->tokens, 0u);
    // 60 ms later 60 bytes would fit c, but the ring is not empty: no refill, c waits.
    EXPECT_EQ(zv_qos_send_at(q_, record, &c.d, 60), 1);
    // last_ms still at 0 shows the clock was not moved, so the next drain refills from 0.
    EXPECT_EQ(q_->last_ms, 0u);
    // The copy is independent of the sender's buffer.
    memset(b.bytes.data(), 0, b.bytes.size());
    EXPECT_EQ(zv_qos_drain_at(q_, 199), 0u) << "199 bytes do not cover 200";
    EXPECT_EQ(q_->tokens, 199u) << "and stay for the next drain";
    // The refill from 0 to 230 ms gives 230 tokens: b takes 200, and the 30 left are short of c's
    // 50.
    EXPECT_EQ(zv_qos_drain_at(q_, 230), 1u) << "b; c needs 50 and 30 are left";
    EXPECT_EQ(q_->tokens, 30u);
    // 20 more ms make 50, exactly c's length.
    EXPECT_EQ(zv_qos_drain_at(q_, 250), 1u);
    EXPECT_EQ(q_->tokens, 0u);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1].seq, 2u);
    EXPECT_EQ(sent()[1].len, 200u);
    EXPECT_EQ(sent()[2].seq, 3u);
}

// At 1000 bytes/s one 100-ms drain period brings 100 bytes: a 400-byte datagram at the head
// of the ring goes once four drains have gathered its length, and the queue behind it moves
// at the configured rate instead of stalling.
TEST_F(Qos, HeadLongerThanOneDrainPeriodStillGoes) {
    // The bucket is emptied so all ten 400-byte datagrams queue; 40 drains from 100 to 4000 ms
    // bring exactly the 4000 bytes they need.
    q_ = zv_qos_create_at(1000, true, 0);
    q_->tokens = 0;
    std::vector<Dgram> d;
    for (uint32_t i = 0; i < 10; i++) d.emplace_back(i, 400);
    for (auto &g : d) ASSERT_EQ(zv_qos_send_at(q_, record, &g.d, 0), 1);
    std::vector<unsigned> per_drain;
    for (uint64_t t = 100; t <= 4000; t += 100) per_drain.push_back(zv_qos_drain_at(q_, t));
    ASSERT_EQ(sent().size(), 10u);
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(sent()[i].seq, i);
    // One datagram every fourth drain.
    for (size_t i = 0; i < per_drain.size(); i++) EXPECT_EQ(per_drain[i], (i % 4 == 3) ? 1u : 0u) << i;
}

// The 1,000,000 bytes/s rows bound the length a slot can hold (2048); the 1000 bytes/s rows bound
// it by the 500-byte bucket.
TEST_F(Qos, LongDatagramsAreDroppedNotQueued) {
    struct Case {
        uint32_t bytes_per_s;  // capacity: half a second of it
        uint32_t len;
        int result;
    } cases[] = {
        {1000000, 3000, -1},                      // does not fit and is too long for a slot
        {1000000, 2049, -1}, {1000000, 2048, 1},  // the longest that can wait
        {1000, 501, -1},                          // longer than the 500-byte bucket: could never be sent
        {1000, 500, 1},
    };
    for (const auto &c : cases) {
        zv_qos_t *q = zv_qos_create_at(c.bytes_per_s, true, 0);
        Dgram g(0, c.len);
        // 100 tokens and now equal to last_ms: no case fits and nothing refills.
        q->tokens = 100;
        EXPECT_EQ(zv_qos_send_at(q, record, &g.d, 0), c.result) << c.len;
        EXPECT_EQ(q->tokens, 0u) << c.len << ": a datagram that does not fit empties the bucket";
        EXPECT_EQ(zv_qos_queued(q), c.result == 1 ? 1u : 0u) << c.len;
        EXPECT_EQ(q->stats.dropped, c.result == 1 ? 0u : 1u) << c.len;
        zv_qos_free(q);
    }
    EXPECT_TRUE(sent().empty());
}

// With no ring, a takes the whole 500-byte bucket, b is dropped, one ms later b fits in the
// refilled byte, and drain has nothing to send.
TEST_F(Qos, WithoutRingWhatDoesNotFitIsDropped) {
    q_ = zv_qos_create_at(1000, false, 0);
    Dgram a(1, 500), b(2, 1);
    EXPECT_EQ(zv_qos_send_at(q_, record, &a.d, 0), 0);
    EXPECT_EQ(zv_qos_send_at(q_, record, &b.d, 0), -1);
    EXPECT_EQ(zv_qos_send_at(q_, record, &b.d, 1), 0) << "refilled 1 byte";
    EXPECT_EQ(zv_qos_drain_at(q_, 2), 0u);
    EXPECT_EQ(sent().size(), 2u);
}

// Each refused call returns -1, and a zero length counts as invalid.
TEST_F(Qos, InvalidArgumentsAreRefused) {
    q_ = zv_qos_create_at(1000, true, 0);
    Dgram g(0, 10), empty(0, 0);
    // A copy of g's descriptor with only the data pointer cleared, so nothing else about it is
    // invalid.
    zv_qos_dgram_t nodata = g.d;
    nodata.data = nullptr;
    EXPECT_EQ(zv_qos_send_at(nullptr, record, &g.d, 0), -1);
    EXPECT_EQ(zv_qos_send_at(q_, nullptr, &g.d, 0), -1);
    EXPECT_EQ(zv_qos_send_at(q_, record, nullptr, 0), -1);
    EXPECT_EQ(zv_qos_send_at(q_, record, &empty.d, 0), -1);
    EXPECT_EQ(zv_qos_send_at(q_, record, &nodata, 0), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(q_->tokens, 500u) << "nothing consumed";
    EXPECT_EQ(zv_qos_drain_at(nullptr, 0), 0u);
    zv_qos_free(nullptr);
}

// The 500-byte first send empties the bucket; each cycle then queues 31 entries, 620 in all
// through 50 slots, so the ring's indices wrap many times.
TEST_F(Qos, RingWrapsAroundOverManyCycles) {
    q_ = zv_qos_create_at(1000, true, 0);  // 50 slots, 49 usable
    uint32_t seq = 0, expect = 0;
    uint64_t now = 0;
    Dgram first(seq++, 500);
    ASSERT_EQ(zv_qos_send_at(q_, record, &first.d, now), 0);
    expect++;
    for (int cycle = 0; cycle < 20; cycle++) {
        for (int i = 0; i < 30; i++) {
            Dgram g(seq++, 10);
            ASSERT_EQ(zv_qos_send_at(q_, record, &g.d, now), 1) << cycle;
        }
        now += 300;  // 300 bytes: all 30 datagrams
        ASSERT_EQ(zv_qos_drain_at(q_, now), 30u) << cycle;
        expect += 30;
        // Keep the bucket empty so the next cycle queues again.
        q_->tokens = 0;
        Dgram big(seq, 400);
        ASSERT_EQ(zv_qos_send_at(q_, record, &big.d, now), 1);
        seq++;
        now += 400;
        ASSERT_EQ(zv_qos_drain_at(q_, now), 1u);
        expect++;
        q_->tokens = 0;
    }
    // 1 + 20 × (30 + 1) = 621 datagrams, all in sequence order.
    ASSERT_EQ(sent().size(), expect);
    for (uint32_t i = 0; i < expect; i++) ASSERT_EQ(sent()[i].seq, i);
}

TEST_F(Qos, UpdateRetunesKeepsOrDiscards) {
    q_ = zv_qos_update_at(nullptr, 1000000, true, 0);
    ASSERT_NE(q_, nullptr);
    q_->tokens = 0;
    for (uint32_t i = 0; i < 5; i++) {
        Dgram g(i, 100);
        ASSERT_EQ(zv_qos_send_at(q_, record, &g.d, 0), 1);
    }
    // 1,000,999 bytes/s rounds down to the same 1000 bytes/ms, so nothing is reset, not even
    // last_ms.
    zv_qos_t *same = zv_qos_update_at(q_, 1000999, true, 10);  // still 1000 bytes/ms
    EXPECT_EQ(same, q_);
    EXPECT_EQ(q_->tokens, 0u) << "same rate: tokens stay";
    EXPECT_EQ(q_->last_ms, 0u);
    EXPECT_EQ(zv_qos_queued(q_), 5u) << "same rate: queue stays";

    // 2000 bytes/ms gives capacity 1,000,000 and 1,000,000 / 5000 = 200 slots; the bucket refills
    // and the 5 waiting datagrams count as dropped.
    EXPECT_EQ(zv_qos_update_at(q_, 2000000, true, 20), q_);
    EXPECT_EQ(q_->rate, 2000u);
    EXPECT_EQ(q_->capacity, 1000000u);
    EXPECT_EQ(q_->tokens, 1000000u);
    EXPECT_EQ(q_->last_ms, 20u);
    EXPECT_EQ(q_->ring->nslots, 200u);
    EXPECT_EQ(zv_qos_queued(q_), 0u) << "another rate discards the queue";
    EXPECT_EQ(q_->stats.dropped, 5u);
    // The discarded datagrams are gone, not held for a later drain.
    EXPECT_EQ(zv_qos_drain_at(q_, 30), 0u);
    EXPECT_TRUE(sent().empty());

    // Without a ring the limiter stays but cannot queue.
    EXPECT_EQ(zv_qos_update_at(q_, 3000000, false, 30), q_);
    EXPECT_EQ(q_->ring, nullptr);
    EXPECT_EQ(zv_qos_update_at(q_, 0, true, 40), nullptr) << "rate 0 frees it";
    q_ = nullptr;
}

}  // namespace
