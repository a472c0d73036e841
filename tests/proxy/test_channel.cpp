// Configuration channel: message framing and check, and the channel client on a real
// loop fed by a test-side server with split, joined and damaged messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_util.h"

extern "C" {
#include "zv_lookup3.h"
#include "zv_tcp_client.h"
}

namespace {

// A frame is 12 bytes plus the text, and the encoder must report exactly that size; for example a
// 7-byte text gives 19 bytes.
std::vector<uint8_t> Encode(uint8_t status, const std::string &text) {
    std::vector<uint8_t> out(12 + text.size());
    EXPECT_EQ(zv_channel_frame_encode(status, text.data(), (uint32_t)text.size(), out.data(), out.size()),
              out.size());
    return out;
}

// From the expectations: bytes 0 to 3 hold the text length in little-endian order (7 here), bytes
// 4 to 7 the check, byte 8 the status, the text starts at byte 9, and three zero bytes follow it.
TEST(ChannelFrame, LayoutAndCheck) {
    auto m = Encode(HP_STATUS_START, "{\"a\":1}");
    ASSERT_EQ(m.size(), 19u);
    EXPECT_EQ(m[0], 7);
    EXPECT_EQ(m[8], HP_STATUS_START);
    EXPECT_EQ(std::string(m.begin() + 9, m.begin() + 16), "{\"a\":1}");
    EXPECT_EQ(m[16] | m[17] | m[18], 0);
    // The check is hashlittle over the message with the field set to all ones.
    std::vector<uint8_t> copy = m;
    // The check is computed with its own field set to 0xff bytes and with the status as the hash
    // seed.
    copy[4] = copy[5] = copy[6] = copy[7] = 0xff;
    // Reads the check in little-endian order; the top byte is cast before shifting by 24 so the
    // shift is done on an unsigned value.
    uint32_t check = m[4] | (m[5] << 8) | (m[6] << 16) | ((uint32_t)m[7] << 24);
    EXPECT_EQ(check, hashlittle(copy.data(), copy.size(), HP_STATUS_START));

    auto stop = Encode(HP_STATUS_STOP, "");
    EXPECT_EQ(stop.size(), 12u);
    zv_channel_msg_t msg;
    ASSERT_EQ(zv_channel_frame_decode(stop.data(), stop.size(), &msg), ZV_FRAME_OK);
    EXPECT_EQ(msg.status, HP_STATUS_STOP);
    EXPECT_EQ(msg.text_len, 0u);
    EXPECT_EQ(msg.frame_len, 12u);
}

// A 300-byte text makes a 312-byte frame; every shorter prefix, from 0 bytes through an incomplete
// header up to 311 bytes, must ask for more data.
TEST(ChannelFrame, EveryPrefixNeedsMore) {
    auto m = Encode(HP_STATUS_RESTART, std::string(300, 'x'));
    zv_channel_msg_t msg;
    for (size_t n = 0; n < m.size(); ++n)
        ASSERT_EQ(zv_channel_frame_decode(m.data(), n, &msg), ZV_FRAME_NEED_MORE) << n;
    ASSERT_EQ(zv_channel_frame_decode(m.data(), m.size(), &msg), ZV_FRAME_OK);
    EXPECT_EQ(msg.text_len, 300u);
}

// Flipping one bit in any byte from the check onward, whether in the check, the status, the text
// or the padding, must make decoding fail.
TEST(ChannelFrame, AnyAlteredByteIsRejected) {
    auto m = Encode(HP_STATUS_START, "{\"listen_addr\":\"127.0.0.1\"}");
    zv_channel_msg_t msg;
    for (size_t i = 0; i < m.size(); ++i) {
        if (i < 4) continue;  // a changed length reads as a different (incomplete) message
        auto bad = m;
        bad[i] ^= 0x20;
        EXPECT_NE(zv_channel_frame_decode(bad.data(), bad.size(), &msg), ZV_FRAME_OK) << "byte " << i;
    }
}

// A NUL inside the text is rejected as a bad length, and an all-ones length is refused as too
// large from the 12-byte header alone, without waiting for the rest of the data.
TEST(ChannelFrame, ZeroInsideTextAndOversizeLength) {
    std::string text = "{\"a\":1}";
    text[3] = '\0';
    auto m = Encode(HP_STATUS_START, text);
    zv_channel_msg_t msg;
    EXPECT_EQ(zv_channel_frame_decode(m.data(), m.size(), &msg), ZV_FRAME_BAD_LENGTH);
    uint8_t huge[12] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(zv_channel_frame_decode(huge, sizeof(huge), &msg), ZV_FRAME_TOO_LARGE);
}

// ---- the client on a loop ----

class ChannelClientTest : public ::testing::Test {
protected:
    // The test side listens on a kernel-chosen loopback port; the client connects to it, and the
    // loop is spun before and after accept so both the connect and its completion get handled.
    void SetUp() override {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, (sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(listener_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        ev_ = zv_event_loop_create();
        client_ = zv_tcp_client_create(ev_, "127.0.0.1", port_);
        ASSERT_EQ(zv_tcp_client_connect(client_), 0);
        Spin(50);
        conn_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(conn_, 0);
        Spin(50);
    }
    // Closing the test side's socket ends the channel; the loop is then polled for at most 200 × 5
    // ms, about one second, until it has no more work.
    void TearDown() override {
        if (conn_ >= 0) close(conn_);
        close(listener_);
        // The client closes the queue when the channel ends; then the loop runs dry.
        for (int i = 0; i < 200 && uv_loop_alive(&ev_->loop); ++i) Spin(5);
        zv_event_loop_free(ev_);
    }
    // Drives the loop with UV_RUN_NOWAIT in 1 ms steps, so the test thread keeps control and can
    // send more data between steps.
    void Spin(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            uv_run(&ev_->loop, UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Send(const std::vector<uint8_t> &b) {
        ASSERT_EQ(send(conn_, b.data(), b.size(), 0), (ssize_t)b.size());
    }
    // A loop with no live handles means the client has closed the queue and its connection.
    bool ChannelClosed() { return !uv_loop_alive(&ev_->loop); }

    zvtest::LogCapture log_;
    int listener_ = -1, conn_ = -1;
    uint16_t port_ = 0;
    zv_event_loop_t *ev_ = nullptr;
    zv_tcp_client_t *client_ = nullptr;
};

// Five bytes hold the length and only one check byte, so the client must log the incomplete read
// and keep waiting. Once the rest arrives, the stop message is logged as status 1 and the channel
// stays open.
TEST_F(ChannelClientTest, MessageSplitOverTwoReads) {
    auto m = Encode(HP_STATUS_STOP, "");
    Send({m.begin(), m.begin() + 5});
    Spin(50);
    EXPECT_TRUE(log_.Contains("incomplete data continuous reading"));
    EXPECT_FALSE(log_.Contains("current Status"));
    Send({m.begin() + 5, m.end()});
    Spin(50);
    EXPECT_TRUE(log_.Contains("current Status: 1"));
    EXPECT_TRUE(log_.Contains("http proxy server stop"));
    EXPECT_FALSE(ChannelClosed());
}

// Three 12-byte frames arrive in one 36-byte read, and each must be decoded in turn from the same
// buffer: two stops, then an exit, which closes the channel.
TEST_F(ChannelClientTest, SeveralMessagesInOneRead) {
    auto a = Encode(HP_STATUS_STOP, "");
    auto b = Encode(HP_STATUS_STOP, "");
    auto c = Encode(HP_STATUS_EXIT, "");
    std::vector<uint8_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    Send(all);
    Spin(100);
    EXPECT_EQ(log_.Count("http proxy server stop"), 2u);
    EXPECT_TRUE(log_.Contains("http proxy server exit"));
    EXPECT_TRUE(ChannelClosed());
}

// Each of the 900 routes adds about 40 bytes, so the document exceeds 30720 bytes. It is sent in
// 4000-byte pieces with short spins between them, so the client sees many partial reads.
TEST_F(ChannelClientTest, LargeConfigurationStartsTheProxy) {
    // Over 10240 bytes: many routes; the whole document must arrive before it is used.
    std::string routes;
    for (int i = 0; i < 900; ++i)
        routes += (i ? "," : "") + std::string("{\"uid\":1,\"dms\":[\"d") + std::to_string(i) +
                  ".example\"],\"type\":0}";
    std::string doc =
        "{\"listen_addr\":\"127.0.0.1\",\"listen_port\":0,\"type\":0,\"devices\":[],\"routes\":[" + routes +
        "]}";
    ASSERT_GT(doc.size(), 10240u * 3);
    auto m = Encode(HP_STATUS_START, doc);
    for (size_t off = 0; off < m.size(); off += 4000) {
        Send({m.begin() + off, m.begin() + std::min(m.size(), off + 4000)});
        Spin(5);
    }
    Spin(100);
    EXPECT_TRUE(log_.Contains("http proxy server started successfully"));
    // The started server hangs off the client, and its configuration must hold one domain per
    // route, 900 in all.
    ASSERT_NE(client_->server, nullptr);
    EXPECT_EQ(client_->server->state, SRV_LISTENING);
    EXPECT_EQ(client_->server->holder->config->domains->count, 900u);
    // A second start while listening is ignored.
    Send(Encode(HP_STATUS_START, "{}"));
    Spin(50);
    EXPECT_EQ(log_.Count("http proxy server started successfully"), 1u);
    EXPECT_FALSE(ChannelClosed());
}

// Byte 15 lies inside the text, which starts at byte 9; one flipped bit there must fail the check
// and close the channel.
TEST_F(ChannelClientTest, AlteredByteEndsTheChannel) {
    auto m = Encode(HP_STATUS_START, "{\"listen_addr\":\"127.0.0.1\",\"listen_port\":0,\"type\":0}");
    m[15] ^= 1;
    Send(m);
    Spin(100);
    EXPECT_TRUE(log_.Contains("json data check failed"));
    EXPECT_TRUE(ChannelClosed());
}

// Status 7 matches none of the known statuses, so the client treats the message as illegal and
// closes the channel.
TEST_F(ChannelClientTest, UnknownStatusAndBadStartEndTheChannel) {
    Send(Encode(7, ""));
    Spin(100);
    EXPECT_TRUE(log_.Contains("an unknown state machine with a high probability of illegal data tampering"));
    EXPECT_TRUE(ChannelClosed());
}

// The JSON is cut off after its first member, so the root fails to parse, the start fails and the
// channel closes.
TEST_F(ChannelClientTest, StartWithBrokenJsonEndsTheChannel) {
    Send(Encode(HP_STATUS_START, "{\"listen_addr\": \"127.0.0.1\", "));
    Spin(100);
    EXPECT_TRUE(log_.Contains("read json error: json_root"));
    EXPECT_TRUE(log_.Contains("http proxy server failed to start"));
    EXPECT_TRUE(ChannelClosed());
}

// reconnect_ms is set to 1 so the twenty retries finish quickly; the saved value is put back
// afterwards. The port comes from binding a socket to a kernel-chosen port and closing it again.
TEST(ChannelClientRetry, GivesUpAfterTwentyRetries) {
    zvtest::LogCapture log;
    unsigned saved = g_zv_settings.reconnect_ms;
    g_zv_settings.reconnect_ms = 1;
    // A port with nothing listening.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    zv_event_loop_t *ev = zv_event_loop_create();
    zv_tcp_client_t *c = zv_tcp_client_create(ev, "127.0.0.1", ntohs(a.sin_port));
    ASSERT_EQ(zv_tcp_client_connect(c), 0);
    zv_event_loop_run(ev);  // ends by itself once the client gives up
    zv_event_loop_free(ev);
    g_zv_settings.reconnect_ms = saved;
    // One such line is logged for each retry, so exactly twenty must appear before the client
    // gives up.
    EXPECT_EQ(log.Count("th time when trying to reconnect the zv_sdwan_ui process."), 20u);
}

}  // namespace
