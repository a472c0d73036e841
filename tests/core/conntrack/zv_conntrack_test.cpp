// Connection tracking: packet parsing bounds, send and forward decisions per protocol and
// direction, expiry, the table bound with its message, the pool (no allocation once
// warm), and a differential run against a naive linear reference.
#include "client/zv_sdwan_conntrack.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "ct_packets.h"

using cttest::ip;
using cttest::LogCapture;
using cttest::Pkt;

namespace {

// Lets std::unique_ptr free the table with zvsd_ct_destroy, so a table is released even when an
// ASSERT leaves a test early.
struct TableDeleter {
    void operator()(zvsd_ct_table_t *t) const { zvsd_ct_destroy(t); }
};
using Table = std::unique_ptr<zvsd_ct_table_t, TableDeleter>;

// The hash seed is fixed so runs repeat. Tests without a limit pass a bound of 0, and FullTable
// shows that such a table holds ZVSD_CT_MAX records.
Table make_table(uint32_t max = 0) {
    return Table(zvsd_ct_create(0x5eed1234u, max));
}

// The checks take the whole buffer, packet-information word included, while zvsd_pkt_parse in the
// parse tests is handed the buffer from offset 4.
bool send(zvsd_ct_table_t *t, const Pkt &p) {
    auto b = p.bytes();
    return zvsd_ct_send_check(t, b.data(), b.size());
}
// Tag 0 stands for a packet that does not carry the Windows client marker.
bool fwd(zvsd_ct_table_t *t, const Pkt &p, uint32_t tag = 0) {
    auto b = p.bytes();
    return zvsd_ct_forward_check(t, b.data(), b.size(), tag);
}
// Each zvsd_ct_tick advances the table clock by one, as the clock check of 55 in the expiry test
// shows.
void ticks(zvsd_ct_table_t *t, int n) {
    for (int i = 0; i < n; ++i) zvsd_ct_tick(t);
}

// ---------------------------------------------------------------------------------------
// Parsing: every length is checked; a malformed packet is a clear "no".

TEST(ConntrackParse, HeaderAndTransportBounds) {
    // The edit runs before the cut. Offsets in the edits count the 4-byte word, so b[4] is the
    // first header byte and b[6], b[7] hold the total length.
    struct Case {
        const char *name;
        int cut;  // bytes removed from the end of the buffer (after building)
        void (*edit)(std::vector<uint8_t> &);
        bool parses;
        bool has_l4;
    };
    // The base buffer is 4 + 20 + 8 = 32 bytes. Case 2 cuts 9, leaving 19 header bytes. 0x44
    // declares a 16-byte header, and 0x4f a 60-byte one against a total of 28. Case 6 leaves 27
    // bytes for a total of 28. Case 8 sets the total to 23, leaving 3 transport bytes: too few for
    // two ports, though the header still parses.
    const Case cases[] = {
        {"1 well-formed UDP", 0, nullptr, true, true},
        {"2 shorter than an IPv4 header", 8 + 1, nullptr, false, false},
        {"3 version 6", 0, [](std::vector<uint8_t> &b) { b[4] = 0x65; }, false, false},
        {"4 header length below 20", 0, [](std::vector<uint8_t> &b) { b[4] = 0x44; }, false, false},
        {"5 header length beyond total", 0, [](std::vector<uint8_t> &b) { b[4] = 0x4f; }, false, false},
        {"6 total length beyond buffer", 1, nullptr, false, false},
        {"7 total length below header", 0, [](std::vector<uint8_t> &b) { b[6] = 0, b[7] = 19; }, false,
         false},
        {"8 transport cut to 3 bytes", 0, [](std::vector<uint8_t> &b) { b[6] = 0, b[7] = 23; }, true, false},
        {"9 padding after total length ignored", 0, [](std::vector<uint8_t> &b) { b.resize(b.size() + 10); },
         true, true},
    };
    // A fresh UDP packet with source port 1000 for each case, so edits never accumulate.
    for (const Case &c : cases) {
        auto b = Pkt().udp("10.1.0.2", 1000, "192.168.1.1", 53).bytes();
        if (c.edit) c.edit(b);
        b.resize(b.size() - size_t(c.cut));
        zvsd_pkt_info_t info;
        bool ok = zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info);
        EXPECT_EQ(ok, c.parses) << c.name;
        if (ok) {
            EXPECT_EQ(bool(info.has_l4), c.has_l4) << c.name;
            if (c.has_l4) {
                // word1 carries the source port in network byte order, hence ntohs.
                EXPECT_EQ(ntohs(info.word1), 1000) << c.name;
            }
        }
    }
}

TEST(ConntrackParse, OptionsIcmpAndTcpFlags) {
    // A header with options: the ports follow the options, not offset 20.
    Pkt p;
    p.udp("10.1.0.2", 4000, "10.9.0.1", 5000);
    // Seven words make a 28-byte header. bytes() zero-fills the 8 option bytes and writes the
    // ports after them, so a read at offset 20 would find zeros.
    p.ihl_words = 7;
    auto b = p.bytes();
    zvsd_pkt_info_t info;
    ASSERT_TRUE(zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info));
    EXPECT_EQ(ntohs(info.word1), 4000);
    EXPECT_EQ(ntohs(info.word2), 5000);

    // ICMP: identifier in word1, type and code in word2; 5 transport bytes are too few.
    Pkt e;
    e.icmp("10.1.0.2", "10.9.0.1", 8, 0xbeef);
    b = e.bytes();
    ASSERT_TRUE(zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info));
    EXPECT_EQ(ntohs(info.word1), 0xbeef);
    // The type is the first byte of word2 in memory, whatever the host byte order.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&info.word2)[0], 8);
    // With 5 bytes, bytes() still writes type and code but not the identifier at bytes 4 and 5,
    // and the parse reports no transport part.
    e.payload = 5;
    b = e.bytes();
    ASSERT_TRUE(zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info));
    EXPECT_FALSE(info.has_l4);

    // TCP flags need 14 transport bytes.
    Pkt t;
    t.tcp("10.1.0.2", 1, "10.9.0.1", 80, 0x02);
    // The flags sit at transport offset 13, so 13 bytes leave them out while the packet itself
    // still parses.
    t.payload = 13;
    b = t.bytes();
    ASSERT_TRUE(zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info));
    EXPECT_FALSE(info.has_tcp_flags);
}

TEST(ConntrackParse, WindowsClientMarker) {
    // Two byte patterns that differ only in order; only the first is the marker.
    const uint8_t win[4] = {0x01, 0x00, 0x00, 0x02}, other[4] = {0x02, 0x00, 0x00, 0x01};
    EXPECT_TRUE(zvsd_is_win_client_marker(win));
    EXPECT_FALSE(zvsd_is_win_client_marker(other));
    uint32_t tag;
    memcpy(&tag, win, 4);
    EXPECT_EQ(tag, ZVSD_WIN_CLIENT_TAG);  // the marker read as a little-endian word
}

// ---------------------------------------------------------------------------------------
// Tuples

TEST(ConntrackTuple, InvertPerProtocol) {
    // answer is the ICMP type expected in the inverted tuple.
    struct Case {
        uint8_t type;
        bool ok;
        uint8_t answer;
    };
    // Request and reply types invert into each other (8 and 0, 13 and 14, 15 and 16, 17 and 18).
    // Types 3 and 11 have no reply, and inversion fails.
    const Case icmp[] = {{8, true, 0},   {0, true, 8},   {13, true, 14}, {14, true, 13}, {15, true, 16},
                         {16, true, 15}, {17, true, 18}, {18, true, 17}, {3, false, 0},  {11, false, 0}};
    for (const Case &c : icmp) {
        auto b = Pkt().icmp("10.1.0.2", "10.9.0.1", c.type, 77).bytes();
        zvsd_ct_tuple_t o, r;
        // zvsd_ct_tuple_of takes the full buffer with its 4-byte word, like the checks.
        ASSERT_TRUE(zvsd_ct_tuple_of(b.data(), b.size(), &o));
        EXPECT_EQ(zvsd_ct_invert(&o, &r), c.ok) << int(c.type);
        if (!c.ok) continue;
        // For ICMP the tuple keeps the type in the first byte of dport and the identifier in
        // sport, so inversion swaps the type while the identifier stays.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&r.dport)[0], c.answer);
        EXPECT_EQ(r.sport, o.sport) << "identifier kept";
        // The inverted tuple is marked as direction 1, the reply.
        EXPECT_EQ(r.dir, 1);
        // Addresses occupy 16-byte fields, compared whole even for IPv4.
        EXPECT_EQ(memcmp(r.src, o.dst, 16), 0);
    }
    auto b = Pkt().udp("10.1.0.2", 1111, "10.9.0.1", 2222).bytes();
    zvsd_ct_tuple_t o, r;
    ASSERT_TRUE(zvsd_ct_tuple_of(b.data(), b.size(), &o));
    // Family 2 for an IPv4 packet.
    EXPECT_EQ(o.family, 2);
    ASSERT_TRUE(zvsd_ct_invert(&o, &r));
    EXPECT_EQ(r.sport, o.dport);
    EXPECT_EQ(r.dport, o.sport);
    EXPECT_EQ(memcmp(r.dst, o.src, 16), 0);
}

// ---------------------------------------------------------------------------------------
// Send and forward checks

TEST(ConntrackCheck, SendPerProtocol) {
    struct Case {
        const char *name;
        Pkt p;
        bool pass;
        uint32_t records;
    };
    // Protocol 47 with the default UDP fields; bytes() still writes ports for any protocol but
    // ICMP.
    Pkt gre;
    gre.proto = 47;
    Pkt short_udp;
    // Two transport bytes hold the source port only, so no tuple can be built.
    short_udp.udp("10.1.0.2", 1, "10.9.0.1", 2).payload = 2;
    const Case cases[] = {
        {"1 ICMP passes untracked", Pkt().icmp("10.1.0.2", "10.9.0.1", 8, 1), true, 0},
        {"2 TCP passes untracked", Pkt().tcp("10.1.0.2", 1, "10.9.0.1", 80, 0x02), true, 0},
        {"3 UDP creates a record", Pkt().udp("10.1.0.2", 5353, "10.9.0.1", 53), true, 1},
        {"4 other protocols are tracked", gre, true, 1},
        {"5 UDP without ports is dropped", short_udp, false, 0},
    };
    for (const Case &c : cases) {
        // A capture per case at level 0 keeps every log line. The table is declared after it, so
        // it is destroyed before the callback is removed.
        LogCapture log(0);
        Table t = make_table();
        EXPECT_EQ(send(t.get(), c.p), c.pass) << c.name;
        EXPECT_EQ(zvsd_ct_count(t.get()), c.records) << c.name;
        if (c.records) {
            // A new record logs the missed lookup, one dump line per record and the total.
            EXPECT_TRUE(log.has("not find hash!")) << c.name;
            EXPECT_TRUE(log.has("zvconn: ")) << c.name;
            EXPECT_TRUE(log.has("conntrack: total 1 conntracks.")) << c.name;
            // The second packet of the flow finds the record.
            EXPECT_TRUE(send(t.get(), c.p)) << c.name;
            // The repeat logs the hit and adds no record.
            EXPECT_TRUE(log.has("find hash\n")) << c.name;
            EXPECT_EQ(zvsd_ct_count(t.get()), 1u) << c.name;
        }
        if (!c.pass) {
            // The dropped packet logs the tuple failure.
            EXPECT_TRUE(log.has("ERR get tuple failed\n")) << c.name;
        }
    }
}

// The whole-table dump on every new flow is a diagnosis aid: n new flows print
// n(n+1)/2 record lines at DEBUG, and nothing at all (no walk of the table) above it.
TEST(ConntrackCheck, TableDumpOnlyAtDebugLevel) {
    struct Case {
        int level;
        int record_lines;
        int total_lines;
    };
    constexpr int kFlows = 40;
    // The n-th new flow dumps n records, so 40 flows give 40 * 41 / 2 = 820 record lines, plus one
    // total line per flow.
    const Case cases[] = {{0, kFlows * (kFlows + 1) / 2, kFlows}, {1, 0, 0}, {2, 0, 0}};
    for (const Case &c : cases) {
        LogCapture log(c.level);
        Table t = make_table();
        // Source ports 0 to 39 make 40 distinct flows.
        for (uint16_t i = 0; i < kFlows; ++i)
            ASSERT_TRUE(send(t.get(), Pkt().udp("10.1.0.2", i, "10.9.0.1", 53)));
        EXPECT_EQ(log.count("zvconn: "), c.record_lines) << c.level;
        EXPECT_EQ(log.count("conntrack: total "), c.total_lines) << c.level;
        if (c.level == 0) {
            EXPECT_TRUE(log.has("conntrack: total 40 conntracks.\n"));
        }
    }
}

TEST(ConntrackCheck, ForwardPerProtocolAndDirection) {
    const Pkt query = Pkt().udp("10.1.0.2", 5353, "192.168.1.1", 53);
    // The answer with 3 transport bytes, one short of both ports.
    Pkt garbled = query.reversed();
    garbled.payload = 3;
    struct Case {
        const char *name;
        Pkt p;
        uint32_t tag;
        bool pass;
        const char *log;
    };
    // Case 5 passes despite the tag, while case 10 fails with the tag although case 8 passes.
    // Ref::forward takes the same order: ICMP first, then the tag, then the TCP flags. SYN alone
    // (0x02) is dropped, while 0x12 also carries ACK.
    const Case cases[] = {
        {"1 answer to a recorded flow", query.reversed(), 0, true, "forward check hash:"},
        {"2 unsolicited datagram", Pkt().udp("192.168.1.1", 53, "10.1.0.2", 9999), 0, false, nullptr},
        {"3 same direction as the record (not an answer)", query, 0, false, nullptr},
        {"4 answer from a Windows client", query.reversed(), ZVSD_WIN_CLIENT_TAG, false,
         "drop pkg for this is from win client!"},
        {"5 ping from a Windows client", Pkt().icmp("192.168.1.1", "10.1.0.2", 8, 5), ZVSD_WIN_CLIENT_TAG,
         true, nullptr},
        {"6 TCP SYN", Pkt().tcp("192.168.1.1", 40000, "10.1.0.2", 22, 0x02), 0, false,
         "drop pkg for this is tcp syn!"},
        {"7 TCP SYN+ACK", Pkt().tcp("192.168.1.1", 22, "10.1.0.2", 40000, 0x12), 0, true, nullptr},
        {"8 TCP ACK", Pkt().tcp("192.168.1.1", 22, "10.1.0.2", 40000, 0x10), 0, true, nullptr},
        {"9 TCP RST", Pkt().tcp("192.168.1.1", 22, "10.1.0.2", 40000, 0x04), 0, true, nullptr},
        {"10 TCP from a Windows client", Pkt().tcp("192.168.1.1", 22, "10.1.0.2", 40000, 0x10),
         ZVSD_WIN_CLIENT_TAG, false, nullptr},
        {"11 answer too short for ports", garbled, 0, false, "ERR get tuple failed!"},
    };
    for (const Case &c : cases) {
        LogCapture log(0);
        Table t = make_table();
        // Each case starts from one recorded query, so only its answer direction is known.
        ASSERT_TRUE(send(t.get(), query));
        EXPECT_EQ(fwd(t.get(), c.p, c.tag), c.pass) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.name;
        }
        EXPECT_EQ(zvsd_ct_count(t.get()), 1u) << c.name << ": the forward check creates nothing";
    }
    // A TCP segment too short to carry its flags cannot be judged.
    Table t = make_table();
    Pkt tcp_short = Pkt().tcp("192.168.1.1", 22, "10.1.0.2", 40000, 0x10);
    tcp_short.payload = 13;
    EXPECT_FALSE(fwd(t.get(), tcp_short));
    // Malformed and empty buffers are drops in both checks.
    const uint8_t junk[3] = {0, 0, 8};
    EXPECT_FALSE(zvsd_ct_send_check(t.get(), junk, sizeof junk));
    EXPECT_FALSE(zvsd_ct_forward_check(t.get(), junk, sizeof junk, 0));
    EXPECT_FALSE(zvsd_ct_send_check(t.get(), nullptr, 0));
}

// ---------------------------------------------------------------------------------------
// Expiry

TEST(ConntrackExpiry, AnswerWithinTenTicksOfTheLastPacket) {
    // Level 2 keeps the per-packet lines out of the capture.
    LogCapture quiet(2);
    const Pkt query = Pkt().udp("10.1.0.2", 5353, "192.168.1.1", 53);
    struct Case {
        int ticks_before_answer;
        bool pass;
    };
    // The query at clock 0 expires at 10. A record goes when the clock reaches its expiry, so
    // after 9 ticks it is still found and after 10 it is not.
    const Case cases[] = {{0, true}, {9, true}, {10, false}, {30, false}};
    for (const Case &c : cases) {
        Table t = make_table();
        ASSERT_TRUE(send(t.get(), query));
        ticks(t.get(), c.ticks_before_answer);
        EXPECT_EQ(fwd(t.get(), query.reversed()), c.pass) << c.ticks_before_answer;
    }
    // Every packet of the flow (either way) pushes the expiry 10 ticks past itself.
    Table t = make_table();
    ASSERT_TRUE(send(t.get(), query));
    // Each round is 9 ticks, then an answer that sets the expiry to clock + 10. After five rounds
    // the clock is 45 and the expiry 55.
    for (int i = 0; i < 5; ++i) {
        ticks(t.get(), 9);
        ASSERT_TRUE(fwd(t.get(), query.reversed())) << i;
    }
    // Clock 54, one tick short of the expiry.
    ticks(t.get(), 9);
    EXPECT_EQ(zvsd_ct_count(t.get()), 1u);
    zvsd_ct_tick(t.get());
    EXPECT_EQ(zvsd_ct_count(t.get()), 0u);
    EXPECT_EQ(zvsd_ct_clock(t.get()), 55u);
}

TEST(ConntrackExpiry, TimeoutsByProtocolAndSeenBothWays) {
    LogCapture quiet(2);
    struct Case {
        const char *name;
        Pkt p;
        bool mark_both;
        int lifetime;  // ticks after a refresh until the record is gone
    };
    Pkt gre;
    gre.proto = 47;
    const Case cases[] = {
        {"1 UDP", Pkt().udp("10.1.0.2", 1, "10.9.0.1", 2), false, 10},
        {"2 UDP seen both ways", Pkt().udp("10.1.0.2", 1, "10.9.0.1", 2), true, 120},
        {"3 TCP", Pkt().tcp("10.1.0.2", 1, "10.9.0.1", 2, 0x10), false, 10},
        {"4 TCP seen both ways", Pkt().tcp("10.1.0.2", 1, "10.9.0.1", 2, 0x10), true, 180},
        {"5 ICMP echo", Pkt().icmp("10.1.0.2", "10.9.0.1", 8, 9), true, 10},
        {"6 other protocol", gre, false, 120},
    };
    for (const Case &c : cases) {
        Table t = make_table();
        auto b = c.p.bytes();
        // Every new record starts at clock + 10 whatever the protocol; only a later hit applies
        // the protocol timeout, so the refresh below sets the lifetime. The last argument is an
        // extra byte count, limited by ZVSD_CT_EXTRA_MAX.
        zvsd_ct_rec_t *r = zvsd_ct_find_or_create(t.get(), b.data(), b.size(), 4);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->expires, 10u) << c.name << ": a new record lives 10 ticks";
        // The mark must come before the refresh, which reads it to choose 120 or 180.
        if (c.mark_both) zvsd_ct_mark_both(r);
        ASSERT_EQ(zvsd_ct_find_or_create(t.get(), b.data(), b.size(), 4), r) << c.name;  // refresh
        // After lifetime - 1 ticks the clock is one short of the expiry.
        ticks(t.get(), c.lifetime - 1);
        EXPECT_EQ(zvsd_ct_count(t.get()), 1u) << c.name;
        zvsd_ct_tick(t.get());
        EXPECT_EQ(zvsd_ct_count(t.get()), 0u) << c.name;
    }
}

TEST(ConntrackExpiry, FindOrCreateRefusals) {
    LogCapture log(2);
    Table t = make_table();
    // Type 3 cannot be inverted, so no record is made and the inversion failure is logged.
    auto unreachable = Pkt().icmp("10.1.0.2", "10.9.0.1", 3, 0).bytes();
    EXPECT_EQ(zvsd_ct_find_or_create(t.get(), unreachable.data(), unreachable.size(), 0), nullptr);
    EXPECT_TRUE(log.has("ERR conntrack: invert tuple failed!"));
    auto udp = Pkt().bytes();
    // One byte over the extra limit is refused, and the count of 1 afterwards shows it created
    // nothing.
    EXPECT_EQ(zvsd_ct_find_or_create(t.get(), udp.data(), udp.size(), ZVSD_CT_EXTRA_MAX + 1), nullptr);
    zvsd_ct_rec_t *r = zvsd_ct_find_or_create(t.get(), udp.data(), udp.size(), ZVSD_CT_EXTRA_MAX);
    ASSERT_NE(r, nullptr);
    // The extra area of a new record starts zeroed.
    EXPECT_EQ(r->extra[0] | r->extra[1] | r->extra[2] | r->extra[3], 0);
    EXPECT_EQ(zvsd_ct_count(t.get()), 1u);
}

TEST(ConntrackExpiry, ClearRemovesEverythingAndTheTableStaysUsable) {
    LogCapture quiet(2);
    Table t = make_table();
    const Pkt q = Pkt().udp("10.1.0.2", 1, "10.9.0.1", 2);
    // 100 flows with source ports 0 to 99, plus q.
    for (uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(send(t.get(), Pkt().udp("10.1.0.2", i, "10.9.0.1", 53)));
    ASSERT_TRUE(send(t.get(), q));
    zvsd_ct_clear(t.get());
    EXPECT_EQ(zvsd_ct_count(t.get()), 0u);
    // After clear, the answer finds no record.
    EXPECT_FALSE(fwd(t.get(), q.reversed()));
    // The cleared table accepts new flows and matches their answers at once.
    ASSERT_TRUE(send(t.get(), q));
    EXPECT_TRUE(fwd(t.get(), q.reversed()));
}

// The client's one table: created on demand, cleared at logout, advanced by the tick.
TEST(ConntrackClient, GlobalTableLifecycle) {
    LogCapture quiet(2);
    // Freeing first gives this test a fresh table, whatever earlier tests left.
    zvsd_clt_conn_free();
    zvsd_clt_conn_init();
    ASSERT_NE(zvsd_clt_conn_table(), nullptr);
    const Pkt q = Pkt().udp("10.1.0.2", 5353, "192.168.1.1", 53);
    auto out = q.bytes(), in = q.reversed().bytes();
    EXPECT_TRUE(zvsd_clt_send_check(out.data(), out.size()));
    EXPECT_TRUE(zvsd_clt_forward_check(in.data(), in.size(), 0));
    // The global check applies the Windows tag rule like the table check.
    EXPECT_FALSE(zvsd_clt_forward_check(in.data(), in.size(), ZVSD_WIN_CLIENT_TAG));
    // Ten ticks expire the record made by the first send.
    for (int i = 0; i < 10; ++i) zvsd_clt_conn_tick();
    EXPECT_FALSE(zvsd_clt_forward_check(in.data(), in.size(), 0)) << "expired";
    // A new send recreates the record after expiry.
    EXPECT_TRUE(zvsd_clt_send_check(out.data(), out.size()));
    zvsd_clt_conn_clear();
    EXPECT_EQ(zvsd_ct_count(zvsd_clt_conn_table()), 0u);
    EXPECT_FALSE(zvsd_clt_forward_check(in.data(), in.size(), 0)) << "cleared";
    zvsd_clt_conn_free();
    // Free leaves no table behind.
    EXPECT_EQ(zvsd_clt_conn_table(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Table bound and pool

TEST(ConntrackBound, SmallBoundRefusesNewFlowsOnly) {
    LogCapture log(2);
    Table t = make_table(3);
    // Source ports 0, 1 and 2 fill the bound of 3.
    for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(send(t.get(), Pkt().udp("10.1.0.2", i, "10.9.0.1", 53)));
    // The fourth new flow is refused and logged once.
    EXPECT_FALSE(send(t.get(), Pkt().udp("10.1.0.2", 99, "10.9.0.1", 53)));
    EXPECT_EQ(log.count("ERR conntrack: too many conntrack.\n"), 1);
    // Port 1 is a known flow; its hit needs no new record.
    EXPECT_TRUE(send(t.get(), Pkt().udp("10.1.0.2", 1, "10.9.0.1", 53))) << "known flows still pass";
    // All three records, made or refreshed at clock 0, expire at 10, which frees the bound.
    ticks(t.get(), 10);
    EXPECT_TRUE(send(t.get(), Pkt().udp("10.1.0.2", 99, "10.9.0.1", 53))) << "room again after expiry";
}

// The full bound: 1,048,576 records exist, and the next new flow is refused with the
// message. Builds the whole pool (about 150 MB).
TEST(ConntrackBound, FullTable) {
    LogCapture log(2);
    Table t = make_table();
    uint32_t created = 0;
    for (uint32_t i = 0; created < ZVSD_CT_MAX; ++i) {
        Pkt p;
        p.udp("10.1.0.2", uint16_t(i), "10.9.0.1", 53);
        p.dst = htonl(0x0a000000u | (i >> 16));
        ASSERT_TRUE(send(t.get(), p)) << i;
        ++created;
    }
    EXPECT_EQ(zvsd_ct_count(t.get()), uint32_t(ZVSD_CT_MAX));
    EXPECT_EQ(zvsd_ct_count(t.get()), 1048576u);
    // Filling exactly to the bound logs no refusal.
    EXPECT_EQ(log.count("too many conntrack"), 0);
    // Any new flow is refused once the table holds ZVSD_CT_MAX records.
    EXPECT_FALSE(send(t.get(), Pkt().udp("10.200.0.1", 1, "10.9.0.1", 53)));
    EXPECT_EQ(log.count("ERR conntrack: too many conntrack.\n"), 1);
    // All records were made at clock 0, so 10 ticks remove them all.
    ticks(t.get(), 10);
    EXPECT_EQ(zvsd_ct_count(t.get()), 0u);
}

TEST(ConntrackBound, SteadyStreamAllocatesNothingOnceWarm) {
    LogCapture quiet(2);
    Table t = make_table();
    // A round sends and answers 10000 flows, then 10 ticks empty the table. Answers do not set the
    // seen-both-ways mark, so the timeout stays 10.
    auto round = [&](uint32_t base) {
        for (uint32_t i = 0; i < 10000; ++i) {
            Pkt p = Pkt().udp("10.1.0.2", uint16_t(base + i), "10.9.0.1", 53);
            ASSERT_TRUE(send(t.get(), p));
            ASSERT_TRUE(fwd(t.get(), p.reversed()));
        }
        ticks(t.get(), 10);
        ASSERT_EQ(zvsd_ct_count(t.get()), 0u);
    };
    round(0);
    // The slab count after one round is the warm size. Later rounds of the same size must reuse
    // freed records rather than add slabs.
    const uint32_t warm = zvsd_ct_slabs(t.get());
    EXPECT_GT(warm, 0u);
    for (uint32_t r = 1; r < 5; ++r) round(r * 10000);
    EXPECT_EQ(zvsd_ct_slabs(t.get()), warm);
}

// ---------------------------------------------------------------------------------------
// Differential run against a naive reference: a vector of records searched linearly,
// expired by a scan of the whole vector. It covers the send and forward checks, the
// find-or-create of the queue sockets with the seen-both-ways mark (the 120 and 180 tick
// timeouts), the tick and clear; after every tick the two tables must hold the same flows
// with the same expiry.

struct RefRec {
    // t[0] is the tuple of the first packet and t[1] its inversion, the reply.
    zvsd_ct_tuple_t t[2];
    // Absolute clock value at which the record is removed.
    uint64_t expires;
    bool seen_both;
};

struct Ref {
    std::vector<RefRec> recs;
    uint64_t clock = 0;
    // Set by the caller before any lookup; it has no default.
    uint32_t bound;

    // Compares everything but dir, so a tuple built from a packet matches a stored tuple of either
    // direction.
    static bool same(const zvsd_ct_tuple_t &a, const zvsd_ct_tuple_t &b) {
        return memcmp(a.src, b.src, 16) == 0 && a.sport == b.sport && a.family == b.family &&
               memcmp(a.dst, b.dst, 16) == 0 && a.dport == b.dport && a.proto == b.proto;
    }
    // Linear search. dir returns which stored tuple matched: 0 the original, 1 the reply.
    RefRec *find(const zvsd_ct_tuple_t &x, int *dir) {
        for (auto &r : recs)
            for (int d = 0; d < 2; ++d)
                if (same(r.t[d], x)) return *dir = d, &r;
        return nullptr;
    }
    // ICMP always gets 10. TCP gets 180 and UDP 120 once seen both ways, and 10 otherwise. Other
    // protocols get 120.
    static uint64_t timeout(const RefRec &r) {
        switch (r.t[0].proto) {
            case 1:
                return 10;
            case 6:
                return r.seen_both ? 180 : 10;
            case 17:
                return r.seen_both ? 120 : 10;
            default:
                return 120;
        }
    }
    void refresh(RefRec &r) { r.expires = clock + timeout(r); }
    // Lookup and creation without protocol exceptions; null when nothing was found or made.
    RefRec *find_or_create(const std::vector<uint8_t> &b) {
        zvsd_ct_tuple_t x;
        // A packet without a tuple finds and makes nothing.
        if (!zvsd_ct_tuple_of(b.data(), b.size(), &x)) return nullptr;
        int d;
        // A hit in either direction refreshes the record with the protocol timeout.
        if (RefRec *r = find(x, &d)) {
            refresh(*r);
            return r;
        }
        // The bound is checked before the inversion and only for new flows, so known flows still
        // pass when the table is full.
        if (recs.size() >= bound) return nullptr;
        RefRec r{};
        r.t[0] = x;
        // A tuple that cannot be inverted, such as ICMP type 3, adds nothing.
        if (!zvsd_ct_invert(&x, &r.t[1])) return nullptr;
        // A new record gets 10 ticks whatever the protocol.
        r.expires = clock + 10;
        recs.push_back(r);
        // The pointer stays valid only until the next push_back or tick changes the vector.
        return &recs.back();
    }
    bool send(const std::vector<uint8_t> &b) {
        zvsd_pkt_info_t info;
        if (!zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info)) return false;
        // ICMP and TCP pass outward without a record.
        if (info.proto == 1 || info.proto == 6) return true;
        return find_or_create(b) != nullptr;
    }
    // Order matters here. ICMP passes even with the Windows tag, and the tag then drops everything
    // else. TCP passes when its flags are present and it is not SYN without ACK (0x02 drops, 0x12
    // and 0x10 pass). Other protocols need a record matched through its reply tuple.
    bool forward(const std::vector<uint8_t> &b, uint32_t tag) {
        zvsd_pkt_info_t info;
        if (!zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info)) return false;
        if (info.proto == 1) return true;
        if (tag == ZVSD_WIN_CLIENT_TAG) return false;
        if (info.proto == 6) return info.has_tcp_flags && !((info.tcp_flags & 2) && !(info.tcp_flags & 0x10));
        zvsd_ct_tuple_t x;
        if (!zvsd_ct_tuple_of(b.data(), b.size(), &x)) return false;
        int d;
        RefRec *r = find(x, &d);
        // d == 0 means the packet travels the same way as the first packet, so it is not an
        // answer.
        if (!r || d != 1) return false;
        refresh(*r);
        return true;
    }
    void tick() {
        // The clock moves first, so a record with expiry 10 is gone on the tick that reaches 10.
        ++clock;
        std::vector<RefRec> keep;
        for (auto &r : recs)
            if (r.expires > clock) keep.push_back(r);
        recs.swap(keep);
    }
};

// Every reference record is in the table (both tuples, same expiry and mark); with equal
// counts the table holds nothing else.
void expect_same_content(const zvsd_ct_table_t *t, const Ref &ref, const std::string &where) {
    // An ASSERT in a void helper returns only from the helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_EQ(zvsd_ct_count(t), ref.recs.size()) << where;
    ASSERT_EQ(zvsd_ct_clock(t), ref.clock) << where;
    for (const RefRec &r : ref.recs) {
        int d0 = -1, d1 = -1;
        // Both tuples must lead to the same record, the first as direction 0 and the second as
        // direction 1.
        const zvsd_ct_rec_t *a = zvsd_ct_find(t, &r.t[0], &d0);
        ASSERT_NE(a, nullptr) << where;
        ASSERT_EQ(zvsd_ct_find(t, &r.t[1], &d1), a) << where;
        ASSERT_EQ(d0, 0) << where;
        ASSERT_EQ(d1, 1) << where;
        ASSERT_EQ(a->expires, r.expires) << where;
        ASSERT_EQ(a->seen_both != 0, r.seen_both) << where;
    }
}

TEST(ConntrackDifferential, MatchesNaiveReference) {
    LogCapture quiet(2);
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        std::mt19937 rng(seed);
        // With bound 40, the refusals of a full table are compared often.
        const uint32_t bound = seed == 4 ? 40 : 5000;  // one run keeps hitting the bound
        // The hash seed differs per run, so the bucket layout varies while the results must not.
        Table t(zvsd_ct_create(rng(), bound));
        Ref ref;
        ref.bound = bound;
        // Few addresses (2 local, 3 remote) and ports (20 source, 5 destination) make flows
        // repeat, so most packets hit existing records.
        const char *locals[] = {"10.1.0.2", "10.1.0.3"};
        const char *remotes[] = {"192.168.1.1", "192.168.1.2", "172.16.0.9"};
        // UDP takes half the draws; GRE, TCP and ICMP a sixth each.
        const uint8_t protos[] = {17, 17, 17, 47, 6, 1};
        for (int step = 0; step < 30000; ++step) {
            const std::string where = std::to_string(seed) + ":" + std::to_string(step);
            Pkt p;
            p.proto = protos[rng() % 6];
            p.src = ip(locals[rng() % 2]);
            p.dst = ip(remotes[rng() % 3]);
            p.sport = uint16_t(1000 + rng() % 20);
            p.dport = uint16_t(50 + rng() % 5);
            p.icmp_type = uint8_t(rng() % 2 ? 8 : 0);
            p.icmp_id = uint16_t(rng() % 4);
            p.tcp_flags = uint8_t(rng() % 2 ? 0x02 : 0x10);
            if (p.proto == 6) p.payload = 20;
            // One packet in 50 gets 0 to 3 transport bytes, too few for ports, so both sides must
            // refuse it.
            if (rng() % 50 == 0) p.payload = rng() % 4;  // truncated transport
            // Seed 5 ticks often, so that many records of every timeout expire in between.
            const unsigned tick_share = seed == 5 ? 30 : 6;
            // With the usual share of 6, ops 0-35 send, 36-75 forward, 76-92 find-or-create, 93-98
            // tick, and 99 clears.
            unsigned op = rng() % 100;
            if (op < 36) {
                auto b = p.bytes();
                ASSERT_EQ(zvsd_ct_send_check(t.get(), b.data(), b.size()), ref.send(b)) << where;
            } else if (op < 76) {
                // The forward check gets the reversed packet, the answer direction of p.
                auto b = p.reversed().bytes();
                // One forward in ten carries the Windows tag.
                uint32_t tag = rng() % 10 == 0 ? ZVSD_WIN_CLIENT_TAG : 0;
                ASSERT_EQ(zvsd_ct_forward_check(t.get(), b.data(), b.size(), tag), ref.forward(b, tag))
                    << where;
            } else if (op < 99 - tick_share) {
                // The queue sockets mark both directions of a flow; a match through the
                // reply tuple sets the seen-both-ways mark.
                const bool answer = rng() % 2;
                auto b = answer ? p.reversed().bytes() : p.bytes();
                // The reference ignores the extra bytes; only whether a record exists is compared.
                zvsd_ct_rec_t *got = zvsd_ct_find_or_create(t.get(), b.data(), b.size(), 4);
                RefRec *want = ref.find_or_create(b);
                ASSERT_EQ(got != nullptr, want != nullptr) << where;
                // The mark is set on both sides at once; Ref::refresh reads it at the next hit.
                if (got && answer && rng() % 2) {
                    zvsd_ct_mark_both(got);
                    want->seen_both = true;
                }
            } else if (op < 99) {
                // Content is compared in full only after ticks, the one step that removes records
                // by time.
                zvsd_ct_tick(t.get());
                ref.tick();
                ASSERT_NO_FATAL_FAILURE(expect_same_content(t.get(), ref, where));
            } else {
                zvsd_ct_clear(t.get());
                ref.recs.clear();
            }
            // The counts must match after every step, not only after ticks.
            ASSERT_EQ(zvsd_ct_count(t.get()), ref.recs.size()) << where;
        }
        // Drain: with no more traffic everything goes within the longest timeout.
        for (int i = 0; i < ZVSD_CT_TIMEOUT_TCP_BOTH; ++i) {
            zvsd_ct_tick(t.get());
            ref.tick();
        }
        // The final comparison also checks that both clocks agree.
        ASSERT_NO_FATAL_FAILURE(expect_same_content(t.get(), ref, std::to_string(seed) + ": drained"));
        EXPECT_EQ(zvsd_ct_count(t.get()), 0u);
    }
}

}  // namespace
