// Proxy-configuration server: lookup3 against published values, the channel frame
// against frames written out byte by byte, and the server on loopback (the JSON sent for
// sample sections, the connection limit, rebind attempts, the commands of the
// configuration apply, a frame larger than the socket buffers, exit at destroy).
//
// The server runs on the core's loop in a thread of its own; the test thread plays the
// proxy service with blocking sockets and hands work to the loop thread with on_loop().
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_event.h"
#include "base/zv_lookup3.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_proxy_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// lookup3 and the frame

TEST(Lookup3, PublishedValues) {
    // Each case hashes the first len bytes of text with init as the seed and compares against the
    // given value; len is passed explicitly rather than taken from strlen.
    struct {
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
    // The failure message prints the text and seed, so a mismatch names the case that failed.
    for (const auto &c : cases)
        EXPECT_EQ(zv_hashlittle(c.text, c.len, c.init), c.want) << '"' << c.text << "\" init " << c.init;
}

TEST(Lookup3, IndependentOfAlignment) {
    // Aligning both buffers to 8 puts a+1 and b+3 at different known offsets from a word boundary,
    // so the same bytes are hashed from two alignments.
    alignas(8) char a[40], b[40];
    // The two buffers use different filler bytes, so any read past len would see different data in
    // a and b and make the hashes differ.
    memset(a, 'x', sizeof a);
    memset(b, 'y', sizeof b);
    // Lengths 0 through 26 cover the empty input, tails shorter than lookup3's 12-byte block,
    // exactly 12 and 24, and the tails after one and two full blocks.
    for (size_t len = 0; len <= 26; ++len) {
        memcpy(a + 1, "abcdefghijklmnopqrstuvwxyz", len);
        memcpy(b + 3, "abcdefghijklmnopqrstuvwxyz", len);
        EXPECT_EQ(zv_hashlittle(a + 1, len, 9), zv_hashlittle(b + 3, len, 9)) << len;
    }
}

// Frames written out byte by byte: L, check (computed by an independent lookup3), status,
// text, three zero bytes.
TEST(ProxyFrame, MatchesHandBuiltFrames) {
    // Each case pairs a status and text with the exact bytes the encoder must produce; the
    // expected bytes are taken as given.
    struct {
        uint8_t status;
        const char *text;
        Bytes want;
    } cases[] = {
        {HP_STATUS_STOP, "", {0x00, 0x00, 0x00, 0x00, 0x0a, 0x96, 0xde, 0x5b, 0x01, 0x00, 0x00, 0x00}},
        {HP_STATUS_EXIT, "", {0x00, 0x00, 0x00, 0x00, 0x50, 0xa0, 0x3c, 0x18, 0x03, 0x00, 0x00, 0x00}},
        {HP_STATUS_START,
         "{}",
         {0x02, 0x00, 0x00, 0x00, 0xc2, 0x1c, 0x6c, 0x9f, 0x00, 0x7b, 0x7d, 0x00, 0x00, 0x00}},
        {HP_STATUS_RESTART,
         "{\"a\":1}",
         {0x07, 0x00, 0x00, 0x00, 0x67, 0xc9, 0x94, 0xf5, 0x02, 0x7b, 0x22, 0x61, 0x22, 0x3a, 0x31, 0x7d,
          0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        // Prefilling with 0xAA makes any byte the encoder leaves unwritten show up as 0xAA instead
        // of accidentally matching an expected zero.
        Bytes out(64, 0xAA);
        size_t n =
            zvsd_proxy_frame_encode(c.status, c.text, (uint32_t)strlen(c.text), out.data(), out.size());
        // The vector is cut to the returned length; a refusal returns 0, leaving it empty, so the
        // comparison then fails.
        out.resize(n);
        EXPECT_EQ(out, c.want) << "status " << int(c.status);
    }
}

TEST(ProxyFrame, RefusesWhatCannotBeFramed) {
    uint8_t out[32];
    // A 13-byte buffer is one short of the 12 + 2 bytes that "{}" needs, so the encoder returns 0.
    EXPECT_EQ(zvsd_proxy_frame_encode(HP_STATUS_START, "{}", 2, out, 13), 0u) << "room for 12 + L needed";
    // The embedded zero byte is refused even with ample room, so the framed text never contains a
    // zero.
    EXPECT_EQ(zvsd_proxy_frame_encode(HP_STATUS_START, "{\0}", 3, out, sizeof out), 0u) << "zero byte inside";
    // Exactly 14 bytes, 12 + L for L = 2, is enough and the full length is returned.
    EXPECT_EQ(zvsd_proxy_frame_encode(HP_STATUS_START, "{}", 2, out, 14), 14u);
}

// A frame as the service must receive it, built field by field.
Bytes hand_frame(uint8_t status, const std::string &text) {
    // The frame is 12 + L bytes: 4 length bytes, 4 check bytes, 1 status byte, the text at offset
    // 9, and 3 trailing bytes left zero by this initialisation.
    Bytes f(12 + text.size(), 0);
    uint32_t L = (uint32_t)text.size();
    // The length is stored little-endian, e.g. L = 7 gives 07 00 00 00.
    for (int i = 0; i < 4; ++i) f[i] = (uint8_t)(L >> (8 * i));
    // The check field holds 0xFF bytes while the hash is computed, and is overwritten with the
    // result below.
    for (int i = 4; i < 8; ++i) f[i] = 0xFF;
    f[8] = status;
    memcpy(f.data() + 9, text.data(), text.size());
    // The hash covers all 12 + L bytes, trailing zeros included, seeded with the status byte.
    uint32_t check = zv_hashlittle(f.data(), f.size(), status);
    for (int i = 0; i < 4; ++i) f[4 + i] = (uint8_t)(check >> (8 * i));
    return f;
}

// ---------------------------------------------------------------------------------------
// The server on loopback

std::mutex g_mu;
// Event texts are appended by the loop thread through on_event and read by the test thread, so
// every access takes g_mu.
std::vector<std::string> g_logs;
struct HostCall {
    std::string addr;
    unsigned port;
    int action;
};
// One entry is recorded per HTTP proxy callback, in call order; the tests expect action 0 when the
// service is started and 1 when it is stopped.
std::vector<HostCall> g_calls;

void on_event(unsigned code, const char *text) {
    // Only events with code 4 and a non-null text are recorded; all other events are dropped.
    if (code != 4 || !text) return;
    std::lock_guard<std::mutex> lk(g_mu);
    g_logs.push_back(text);
}

int on_http_proxy(const char *host, unsigned port, int disable) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back({host, port, disable});
    // The callback always reports success, so the server's handling of a failing callback is not
    // exercised.
    return 1;
}

// Entries are matched by substring, not equality, so a short pattern such as "listen_counter: 11"
// counts every message containing it.
int count_logs(const std::string &text) {
    std::lock_guard<std::mutex> lk(g_mu);
    int n = 0;
    for (auto &l : g_logs) n += l.find(text) != std::string::npos;
    return n;
}

std::vector<HostCall> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    // The vector is returned as a copy taken under the lock, so callers can iterate it while the
    // loop thread keeps appending.
    return g_calls;
}

uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sockaddr has port 0, so the kernel picks a free port; getsockname reads it back
    // before the socket is closed for the server to use.
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// A configuration text with an `[sdwan_http_proxy]` section; the SD-WAN block stays off
// so that nothing but the proxy channel is touched.
std::string text_with_proxy(int enabled, const std::string &hash, const std::string &config) {
    std::string t = "[sdwan_global]\nenabled = 0\naddress = 10.8.0.2/24\n";
    t += "[sdwan_http_proxy]\nenabled = " + std::to_string(enabled) + "\nhash = " + hash + "\n";
    // The config line is left out when config is empty, which gives the "configuration missing"
    // case a section without that key.
    if (!config.empty()) t += "config = " + config + "\n";
    return t;
}

const char *kJsonSmall = "{\"listen_addr\":\"10.8.0.2\",\"listen_port\":24100,\"type\":0}";
const char *kJsonRoutes =
    "{\"listen_addr\":\"10.8.0.2\",\"listen_port\":24100,\"up_read_timeout\":60000,"
    "\"down_read_timeout\":60000,\"up_buffer_default\":65536,\"down_buffer_default\":65536,"
    "\"up_buffer\":1048576,\"down_buffer\":1048576,\"type\":0,\"mark\":0,"
    "\"devices\":[{\"uid\":7,\"addr\":\"10.8.0.7\",\"port\":24100}],"
    "\"routes\":[{\"uid\":7,\"dms\":[\"example.com\",\"lab.test\"],\"type\":1}]}";

class ProxyServer : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        // The server is expected to listen on this port, since connect_client connects to port_.
        setenv("ZV_PROXY_CONFIG_PORT", std::to_string(port_).c_str(), 1);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_logs.clear();
            g_calls.clear();
        }
        // Global settings left behind by an earlier test are reset here: the report setting, the
        // callbacks, the listen attempt counter and the channel-disabled flag.
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        zvsd_set_http_proxy_callback(on_http_proxy);
        zvsd_proxy_listen_attempts_reset();
        zvsd_proxy_channel_set_disabled(false);
        // Freeing the running record means each test starts with no configuration until set_config
        // or apply provides one.
        zvsd_clt_free();
        zvsd_core.ev.handle = -2;
        zvsd_core.ev.max_events = ZV_EV_DEFAULT_MAX_EVENTS;
        zvsd_core.ev.create_arg = 2;
        zvsd_core.ev.timeout_ms = 0;
        ASSERT_TRUE(zv_ev_init(&zvsd_core.ev));
        // This timer runs drain on the loop thread, which is the only way work queued by on_loop
        // gets executed; without it every on_loop would wait forever.
        ASSERT_NE(zv_ev_add_timer(&zvsd_core.ev, 5, 5, drain, this), nullptr);
        loop_ = std::thread([] { zv_ev_run(&zvsd_core.ev); });
    }
    void TearDown() override {
        // The loop is stopped first so that no loop callback runs while zvsd_proxy_config_stop
        // tears the server down from this thread.
        stop_loop();
        zvsd_proxy_config_stop();
        for (int s : clients_) close(s);
        zvsd_clt_free();
        zvsd_set_callback(nullptr);
        zvsd_set_http_proxy_callback(nullptr);
        unsetenv("ZV_PROXY_CONFIG_PORT");
    }

    void stop_loop() {
        // This returns at once when the thread was already joined, as it is after
        // DestroyEndsTheChannel calls stop_loop before TearDown does.
        if (!loop_.joinable()) return;
        // The stop request is queued to run on the loop thread itself, and join then waits for
        // zv_ev_run to return.
        on_loop([] { zv_ev_stop(&zvsd_core.ev); });
        loop_.join();
    }

    static int drain(int, void *user, int *, int) {
        auto *self = static_cast<ProxyServer *>(user);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lk(self->qmu_);
            // The queue is swapped out under the lock and run outside it, so the test thread can
            // keep queueing while earlier work executes.
            work.swap(self->queue_);
        }
        for (auto &f : work) f();
        return 0;
    }

    // Runs f on the loop thread and waits for it.
    void on_loop(std::function<void()> f) {
        // The promise lives on this stack frame and is captured by reference; that holds because
        // on_loop does not return until set_value has run.
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> lk(qmu_);
            queue_.push_back([&] {
                // An ASSERT that fails inside f returns only from f, so set_value still runs and
                // the waiting thread is released.
                f();
                done.set_value();
            });
        }
        done.get_future().wait();
    }

    void listen_now() {
        // Exactly one listen attempt runs on the loop thread; the assertion then requires that the
        // listener exists.
        on_loop([] { zvsd_proxy_listen_task(); });
        ASSERT_NE(zvsd_proxy_listener(), nullptr);
    }

    // Gives the running record a configuration text (as the first apply would).
    void set_config(const std::string &text) {
        on_loop([&] {
            zvsd_clt_free();
            zvsd_clt_t *c = zvsd_clt_new();
            // The text is copied into a buffer with a trailing zero because the loader takes a
            // mutable C string.
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back(0);
            ASSERT_TRUE(zvsd_clt_config_load(buf.data(), c));
            // The new record becomes the one the server reads when a connection arrives or a
            // command is sent.
            zvsd_core.clt = c;
        });
    }

    bool apply(const std::string &text) {
        bool ok = false;
        on_loop([&] {
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back(0);
            // The apply runs on the loop thread, so any frames it sends are queued on the server's
            // connections from there.
            ok = zvsd_clt_config_apply(buf.data());
        });
        return ok;
    }

    int connect_client(int rcvbuf = 0) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer is set before connect so the small size takes effect for the
        // connection.
        if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{5, 0};
        // The five-second receive timeout bounds read_n, so a frame that never arrives yields an
        // empty result instead of hanging the test.
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, (sockaddr *)&a, sizeof a), 0);
        clients_.push_back(s);
        return s;
    }

    void close_client(int s) {
        close(s);
        // The socket is removed from clients_ so TearDown does not close it a second time.
        std::erase(clients_, s);
    }

    // Reads exactly n bytes (empty on timeout or end of stream).
    static Bytes read_n(int s, size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(s, b.data() + got, n - got, 0);
            // A result of 0 (end of stream) or below 0 (timeout) discards any partial bytes and
            // returns empty.
            if (r <= 0) return {};
            got += (size_t)r;
        }
        return b;
    }

    // One whole frame as received (empty on timeout or end of stream).
    static Bytes read_frame(int s) {
        Bytes head = read_n(s, 4);
        if (head.empty()) return {};
        // The length is read little-endian; e.g. 02 00 00 00 gives L = 2, then 8 + 2 more bytes
        // are read, 14 in total.
        uint32_t L = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
        Bytes rest = read_n(s, 8 + (size_t)L);
        if (rest.empty()) return {};
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }

    // True when nothing arrives within ms (and the stream is still open).
    static bool quiet(int s, int ms = 300) {
        pollfd p{s, POLLIN, 0};
        // A closed stream reports POLLIN and would make this false, so a true result means the
        // connection is open and idle.
        return poll(&p, 1, ms) == 0;
    }

    // True when the peer closed the stream within a few seconds.
    static bool closed_by_peer(int s) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return false;
        char c;
        // Only a zero-byte recv counts as a close; arriving data or a timeout returns false.
        return recv(s, &c, 1, 0) == 0;
    }

    bool wait_log(const std::string &text, int count = 1, int ms = 5000) {
        // The wait polls every 10 ms; because logs accumulate within a test, callers pass the
        // count they expect after the event, not 1.
        for (int i = 0; i < ms / 10; ++i) {
            if (count_logs(text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    uint16_t port_ = 0;
    std::thread loop_;
    std::mutex qmu_;
    // Guarded by qmu_; filled by on_loop on the test thread and emptied by drain on the loop
    // thread.
    std::deque<std::function<void()>> queue_;
    std::vector<int> clients_;
};

// The start a connecting service receives carries the section's JSON unchanged.
TEST_F(ProxyServer, StartCarriesTheSectionJson) {
    listen_now();
    int round = 0;
    for (const char *json : {kJsonSmall, kJsonRoutes}) {
        SCOPED_TRACE(json);
        ++round;
        // The configuration is set before connecting, so the start frame is sent when the server
        // accepts the connection.
        set_config(text_with_proxy(1, "h1", json));
        int s = connect_client();
        Bytes f = read_frame(s);
        EXPECT_EQ(f, hand_frame(HP_STATUS_START, json));
        ASSERT_GT(f.size(), 12u);
        // The JSON is parsed from offset 9, and its length excludes the 9 header bytes and the 3
        // trailing zeros.
        cJSON *root = cJSON_ParseWithLength((const char *)f.data() + 9, f.size() - 12);
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(root, "listen_addr")), "10.8.0.2");
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root, "listen_port")), 24100);
        cJSON_Delete(root);
        close_client(s);
        // round is the cumulative number of exits expected, since earlier rounds' log lines
        // remain.
        EXPECT_TRUE(wait_log("http proxy: connection exit", round));
    }
    auto c = calls();
    // One host call per round, both setting the proxy (action 0) at the section's address and
    // port.
    ASSERT_EQ(c.size(), 2u);
    for (auto &h : c) {
        EXPECT_EQ(h.addr, "10.8.0.2");
        EXPECT_EQ(h.port, 24100u);
        EXPECT_EQ(h.action, 0);
    }
}

// Sections that must not start the service: nothing is sent and the connection stays.
TEST_F(ProxyServer, NoStartWithoutAUsableSection) {
    struct {
        const char *name;
        std::string text;  // empty: no configuration yet
        const char *log;
    } cases[] = {
        {"no configuration yet", "", "http proxy: the current profile pointer is empty, no data can be sent"},
        {"no proxy section", "[sdwan_global]\nenabled = 0\n",
         "http proxy: the current profile pointer is empty, no data can be sent"},
        {"section disabled", text_with_proxy(0, "h1", kJsonSmall),
         "http proxy service is disabled, no start sent"},
        {"configuration not JSON", text_with_proxy(1, "h1", "{listen_addr:1"), "is not a JSON object"},
        {"configuration missing", text_with_proxy(1, "h1", ""), "the proxy configuration is empty"},
    };
    listen_now();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for "no configuration": the running record is freed instead of
        // loaded.
        if (c.text.empty())
            on_loop([] { zvsd_clt_free(); });
        else
            set_config(c.text);
        // Counts are taken before connecting because the same messages repeat across cases.
        int before = count_logs(c.log), exits = count_logs("http proxy: connection exit");
        int s = connect_client();
        EXPECT_TRUE(wait_log(c.log, before + 1));
        EXPECT_TRUE(quiet(s)) << "nothing sent and the connection stays";
        close_client(s);
        EXPECT_TRUE(wait_log("http proxy: connection exit", exits + 1));
    }
    // Four of the five cases also log a send failure; the disabled section logs only its own
    // message.
    EXPECT_EQ(count_logs("http proxy: send process config failed"), 4) << "all but the disabled section";
    EXPECT_TRUE(calls().empty());
}

TEST_F(ProxyServer, AtMostThreeConnectionsAndCommandsGoToTheNewest) {
    set_config(text_with_proxy(1, "h1", kJsonSmall));
    listen_now();
    // Three connections are accepted and each receives a start frame.
    int a = connect_client(), b = connect_client(), c = connect_client();
    for (int s : {a, b, c}) EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, kJsonSmall));
    int d = connect_client();
    EXPECT_TRUE(closed_by_peer(d)) << "a fourth connection is closed at once";
    // The fourth connection was closed without being counted.
    on_loop([] { EXPECT_EQ(zvsd_proxy_listener()->count, 3); });

    // The stop goes only to c, the newest connection; a and b stay quiet.
    on_loop([] { EXPECT_EQ(zvsd_proxy_send_stop(zvsd_core.clt), 0); });
    EXPECT_EQ(read_frame(c), hand_frame(HP_STATUS_STOP, ""));
    EXPECT_TRUE(quiet(a) && quiet(b));

    // An older connection ending leaves the newest one current.
    close_client(a);
    EXPECT_TRUE(wait_log("http proxy: connection exit"));
    // The restart frame carries the section's JSON, as the start did.
    on_loop([] { EXPECT_EQ(zvsd_proxy_send_restart(zvsd_core.clt->httpproxy), 0); });
    EXPECT_EQ(read_frame(c), hand_frame(HP_STATUS_RESTART, kJsonSmall));

    // The current one ending leaves no connection to send to.
    close_client(c);
    EXPECT_TRUE(wait_log("http proxy: connection exit", 2));
    // With no current connection the stop returns -1 and logs why.
    on_loop([] { EXPECT_EQ(zvsd_proxy_send_stop(zvsd_core.clt), -1); });
    EXPECT_EQ(count_logs("http proxy: there is no current connection and no command can be sent"), 1);
    EXPECT_TRUE(quiet(b));
    auto h = calls();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().action, 1) << "the system proxy is removed even when the stop was not sent";

    // Room again: a new connection is accepted and becomes current.
    int e = connect_client();
    EXPECT_EQ(read_frame(e), hand_frame(HP_STATUS_START, kJsonSmall));
    // The count is 2: b, which stayed open, and e.
    on_loop([] { EXPECT_EQ(zvsd_proxy_listener()->count, 2); });
}

TEST_F(ProxyServer, ElevenListenAttemptsWhileThePortIsBusy) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding and listening on port_ keeps the port busy, so each of the server's bind attempts
    // fails.
    ASSERT_EQ(bind(busy, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    // Fourteen tasks run, but only 11 attempts are counted; the tasks after the limit do nothing.
    for (int i = 0; i < 14; ++i) on_loop([] { zvsd_proxy_listen_task(); });
    EXPECT_EQ(zvsd_proxy_listener(), nullptr);
    EXPECT_EQ(zvsd_proxy_listen_attempts(), 11);
    EXPECT_EQ(count_logs("trying to rebind the listener address: 127.0.0.1 listen_counter:"), 11);
    // The substring matches both the attempt message and its failure message, hence 2 for attempt
    // 11.
    EXPECT_EQ(count_logs("listen_counter: 11"), 2) << "attempt 11: the try and its failure";
    EXPECT_EQ(count_logs("listen_counter: 12"), 0);
    EXPECT_EQ(count_logs("http proxy: initialization of the listening service failed:"), 11);
    close(busy);
    on_loop([] { zvsd_proxy_listen_task(); });
    EXPECT_EQ(zvsd_proxy_listener(), nullptr) << "a core that gave up does not try again";

    // A port that frees up between two attempts is taken at the next one.
    zvsd_proxy_listen_attempts_reset();
    busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(busy, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    on_loop([] { zvsd_proxy_listen_task(); });
    // Attempt 1 fails while the port is still held.
    EXPECT_EQ(zvsd_proxy_listener(), nullptr);
    close(busy);
    on_loop([] { zvsd_proxy_listen_task(); });
    // Attempt 2 succeeds once the port is released, and the counter stays at 2.
    ASSERT_NE(zvsd_proxy_listener(), nullptr);
    EXPECT_EQ(zvsd_proxy_listen_attempts(), 2);
    EXPECT_EQ(count_logs("listen successfully:"), 1);
    // A task run while already listening logs that the listeners are running and does not count an
    // attempt.
    on_loop([] { zvsd_proxy_listen_task(); });
    EXPECT_EQ(count_logs("local listeners have been started successfully:"), 1);
    EXPECT_EQ(zvsd_proxy_listen_attempts(), 2);
}

// The listener comes up through the loop's 2-second task.
TEST_F(ProxyServer, TimerTaskStartsTheListener) {
    on_loop([] { zvsd_proxy_config_open(); });
    // Six seconds leaves room for the 2-second task to fire at least once after open.
    EXPECT_TRUE(wait_log("listen successfully:", 1, 6000));
    set_config(text_with_proxy(1, "h1", kJsonSmall));
    int s = connect_client();
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, kJsonSmall));
}

// The configuration apply sends restart (hash changed), start (enabled), stop (disabled).
TEST_F(ProxyServer, ConfigurationApplyDrivesTheService) {
    const std::string json2 = "{\"listen_addr\":\"10.8.0.2\",\"listen_port\":24199,\"type\":0}";
    listen_now();
    int s = connect_client();
    // A connection made before any configuration logs a send failure and receives nothing.
    EXPECT_TRUE(wait_log("http proxy: send process config failed")) << "connected before any configuration";

    ASSERT_TRUE(apply(text_with_proxy(1, "h1", kJsonSmall)));
    EXPECT_EQ(count_logs("enable http proxy service"), 1);
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, kJsonSmall));

    // Re-applying with an unchanged hash sends only a new start.
    ASSERT_TRUE(apply(text_with_proxy(1, "h1", kJsonSmall)));
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, kJsonSmall)) << "same hash: no restart";

    // A changed hash sends a restart with the new JSON, followed by a start, in that order.
    ASSERT_TRUE(apply(text_with_proxy(1, "h2", json2)));
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_RESTART, json2));
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, json2));

    ASSERT_TRUE(apply(text_with_proxy(0, "h2", json2)));
    EXPECT_EQ(count_logs("disable http proxy service"), 1);
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_STOP, ""));

    ASSERT_TRUE(apply("[sdwan_global]\nenabled = 0\naddress = 10.8.0.2/24\n"));
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_STOP, "")) << "no section: stop";

    std::vector<int> actions;
    for (auto &h : calls()) {
        EXPECT_EQ(h.addr, "10.8.0.2");
        actions.push_back(h.action);
    }
    // Five entries: 0 for each of the three applies that left the section enabled, and 1 for the
    // two that stopped it.
    EXPECT_EQ(actions, (std::vector<int>{0, 0, 0, 1, 1}));

    // A host without proxy service switches the channel off: applies send nothing.
    zvsd_proxy_channel_set_disabled(true);
    ASSERT_TRUE(apply(text_with_proxy(1, "h3", kJsonSmall)));
    EXPECT_TRUE(quiet(s));
    zvsd_proxy_channel_set_disabled(false);
}

// A frame larger than the socket buffers goes out whole, and the next one behind it.
TEST_F(ProxyServer, FrameLargerThanTheSocketBuffers) {
    std::string big = "{\"listen_addr\":\"10.8.0.2\",\"listen_port\":24100,\"type\":0,\"routes\":[";
    // Larger than the most the kernel lets a socket's send buffer grow to.
    size_t wmem_max = 4u << 20;
    // The third field of tcp_wmem is the largest send buffer size; 4 MiB is used when the file
    // cannot be read.
    if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        unsigned long lo = 0, def = 0, hi = 0;
        if (fscanf(f, "%lu %lu %lu", &lo, &def, &hi) == 3) wmem_max = hi;
        fclose(f);
    }
    // The text grows to 2 MiB beyond that maximum, so the start frame cannot fit into the socket
    // at once.
    for (int i = 0; big.size() < wmem_max + (2u << 20); ++i)
        big += (i ? ",{\"uid\":" : "{\"uid\":") + std::to_string(i) + ",\"dms\":[\"host" + std::to_string(i) +
               ".example.com\"],\"type\":1}";
    big += "]}";
    set_config(text_with_proxy(1, "h1", big));
    listen_now();
    // A 4096-byte receive buffer keeps the client from absorbing much of the frame before it
    // starts reading.
    int s = connect_client(4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the socket fill up
    size_t waiting = 0;
    on_loop([&] {
        const zvsd_proxy_conn_t *cur = zvsd_proxy_listener()->current;
        ASSERT_NE(cur, nullptr);
        // out_len - out_off is the part of the queued output not yet written to the socket.
        waiting = cur->out_len - cur->out_off;
        // The stop is sent while the start is still pending; the reads below show it is queued
        // behind the start, not interleaved with it.
        EXPECT_EQ(zvsd_proxy_send_stop(zvsd_core.clt), 0);
    });
    EXPECT_GT(waiting, 0u) << "the start did not fit into the socket at once";
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, big));
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_STOP, ""));
}

// At destroy the service gets an exit, then the end of the stream.
TEST_F(ProxyServer, DestroyEndsTheChannel) {
    set_config(text_with_proxy(1, "h1", kJsonSmall));
    listen_now();
    int s = connect_client();
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_START, kJsonSmall));
    stop_loop();               // as zvsd_clt_loop ends
    zvsd_proxy_config_stop();  // as zvsd_clt_destory does
    // The exit frame arrives before the server closes the stream.
    EXPECT_EQ(read_frame(s), hand_frame(HP_STATUS_EXIT, ""));
    EXPECT_TRUE(closed_by_peer(s));
    // Stopping the server clears the listener.
    EXPECT_EQ(zvsd_proxy_listener(), nullptr);
}

}  // namespace
