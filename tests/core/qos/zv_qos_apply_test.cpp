// The configuration apply installs, retunes and removes the two limiters from
// `limit_fwd_up` and `limit_p2p_up` (bits per second), push after push.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_qos.h"

namespace {

// The caller's lines land inside [sdwan_global] while the group and server sections stay fixed, so
// each push differs from the last only in those global keys.
std::string text_with(const std::string &global) {
    return "[sdwan_global]\nuserid = 1001\naddress = 10.8.0.2/24\n" + global +
           "[sdwan_group]\ngroupid = 7\n"
           "[server]\nforward_hosts_ext = pop1.lab\nforward_ports_ext = 7000\n"
           "p2pcatd_host = rdv.lab\np2pcatd_port = 7100\nreport_host = rpt.lab\nreport_port = 7200\n";
}

// Send callback that writes nothing; the loop empties the bucket before calling send, so the
// datagram is expected to be queued (result 1) and this is never reached.
int drop_fn(const zv_qos_dgram_t *) {
    return 0;
}

class QosApply : public ::testing::Test {
protected:
    // All three stores are freed so each test starts with no limiters; clearing flags also clears
    // ZVSD_F_DRAIN_TIMER, which the test's last assertion reads.
    void SetUp() override {
        zvsd_clt_free();
        zvsd_config_free();
        zvsd_qos_free();
        zvsd_core.flags = 0;
        zvsd_core.ev.handle = -2;  // no loop: the drain timer is left to the loop entry
        zvsd_set_report(2);
    }
    void TearDown() override {
        zvsd_clt_free();
        zvsd_config_free();
        zvsd_qos_free();
    }
    static bool apply(const std::string &text) {
        // zvsd_clt_config_apply takes a mutable char pointer, so the text is copied into a
        // NUL-terminated buffer instead of passing c_str().
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        return zvsd_clt_config_apply(buf.data());
    }
    // A missing limiter reads as rate 0, the same 0 the table uses for "no limiter".
    static uint32_t rate(const zv_qos_t *q) { return q ? q->rate : 0; }
};

TEST_F(QosApply, PushesCreateRetuneAndRemoveTheLimiters) {
    // Bits become bytes per millisecond: 8,000,000 bit/s is 1,000,000 bytes/s, so 1000; 8,000,007
    // bit/s also gives 1000 after integer division, so the queue is kept; 4000 bit/s is 500
    // bytes/s, raised to the 128 minimum.
    struct Push {
        const char *what;
        std::string global;
        uint32_t fwd_rate, peer_rate;  // bytes per millisecond, 0 = no limiter
        bool keeps_queue;              // the forwarded-upload queue survives this push
    } pushes[] = {
        {"8000 bit/s: 1000 bytes/s", "enabled = 1\nlimit_fwd_up = 8000\n", 1, 0, false},
        {"8 Mbit/s forwarded, 1 Mbit/s peer", "enabled = 1\nlimit_fwd_up = 8000000\nlimit_p2p_up = 1000000\n",
         1000, 125, false},
        {"the same byte rate keeps the queue",
         "enabled = 1\nlimit_fwd_up = 8000007\nlimit_p2p_up = 1000000\n", 1000, 125, true},
        {"the limits not enforced change nothing",
         "enabled = 1\nlimit_fwd_up = 8000000\nlimit_p2p_up = 1000000\nlimit_fwd_down = 5\nlimit_total_up = "
         "9\n",
         1000, 125, true},
        {"0 removes the peer limiter", "enabled = 1\nlimit_fwd_up = 8000000\n", 1000, 0, true},
        {"SD-WAN off removes both", "enabled = 0\nlimit_fwd_up = 8000000\nlimit_p2p_up = 1000000\n", 0, 0,
         false},
        {"SD-WAN on again", "enabled = 1\nlimit_p2p_up = 4000\n", 0, 128, false},
    };
    for (const auto &p : pushes) {
        // Something waits in the forwarded-upload ring before the push.
        uint32_t waiting = 0;
        // The first push, and the one after SD-WAN off, find no forwarded limiter, so waiting
        // stays 0.
        if (zvsd_core.qos_fwd) {
            zvsd_core.qos_fwd->tokens = 0;
            uint8_t b[100] = {1};
            // Socket -1 and a zero address: only the queue count is checked, and no drain runs
            // here.
            zv_qos_dgram_t d{-1, 0, 0, sizeof b, b};
            // at the time of the last refill, so that no token comes in
            ASSERT_EQ(zv_qos_send_at(zvsd_core.qos_fwd, drop_fn, &d, zvsd_core.qos_fwd->last_ms), 1)
                << p.what;
            waiting = zv_qos_queued(zvsd_core.qos_fwd);
        }
        ASSERT_TRUE(apply(text_with(p.global))) << p.what;
        EXPECT_EQ(rate(zvsd_core.qos_fwd), p.fwd_rate) << p.what;
        EXPECT_EQ(rate(zvsd_core.qos_peer), p.peer_rate) << p.what;
        EXPECT_EQ(zvsd_qos_any(), p.fwd_rate || p.peer_rate) << p.what;
        if (zvsd_core.qos_fwd) {
            // Capacity is half a second of the rate, e.g. 1000 bytes/ms × 500 = 500,000.
            EXPECT_EQ(zvsd_core.qos_fwd->capacity, p.fwd_rate * 500) << p.what;
            ASSERT_NE(zvsd_core.qos_fwd->ring, nullptr) << p.what;
            EXPECT_EQ(zv_qos_queued(zvsd_core.qos_fwd), p.keeps_queue ? waiting : 0u) << p.what;
        }
        if (zvsd_core.qos_peer) {
            EXPECT_NE(zvsd_core.qos_peer->ring, nullptr) << p.what;
        }
    }
    // With handle -2 no push can register the drain timer.
    EXPECT_FALSE(zvsd_core.flags & ZVSD_F_DRAIN_TIMER) << "no loop was running";
}

}  // namespace
