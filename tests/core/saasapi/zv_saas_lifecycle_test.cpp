// The acceleration library's lifecycle: key handling and endpoint settings of init, and a
// whole run against a loopback center and acceleration server (configuration request
// with the acceleration key, pushed configuration, login through the divert adapter,
// packets both ways, stop, destroy and a second run). Each case runs in a child process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_proxy_config.h"
#include "client/zv_sdwan_saas.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "saas_test_util.h"
#include "zarvosaas.h"
#include "zv_test_child.h"

namespace {

using namespace std::chrono_literals;
using zvtest::LoopbackPeer;

// The 32 hex digits after the 8-character prefix become the 16 key bytes 00 11 ... ff that
// KeyTextTable compares.
const char *const kKey = "ABCDEFGH00112233445566778899aabbccddeeff";  // 8 + 32 characters
// The same user and group appear in the pushed configuration and in the headers FakeAccel sends,
// so both sides of a run agree.
constexpr uint32_t kUid = 3001;
constexpr uint32_t kGroup = 41;

// The event callback can fire on the loop thread while the test thread reads, so every access to
// g_events takes this lock.
std::mutex g_mu;
std::vector<std::pair<unsigned, std::string>> g_events;
// For state events the pointer argument carries a number rather than a text; storing it in decimal
// lets has_event(ZVSD_EV_SAAS_STATE, "1") match state 1.
void on_event(unsigned code, const char *text) {
    std::lock_guard<std::mutex> l(g_mu);
    if (code == ZVSD_EV_SAAS_STATE)
        g_events.emplace_back(code, std::to_string(reinterpret_cast<uintptr_t>(text)));
    else
        g_events.emplace_back(code, text ? text : "");
}
// An empty text matches any event of the given code.
bool has_event(unsigned code, const std::string &text = "") {
    std::lock_guard<std::mutex> l(g_mu);
    for (auto &e : g_events)
        if (e.first == code && (text.empty() || e.second.find(text) != std::string::npos)) return true;
    return false;
}
// Counts matching texts across all event codes.
int count_text(const std::string &text) {
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (auto &e : g_events) n += e.second.find(text) != std::string::npos;
    return n;
}

class SaasLifecycle : public ::testing::Test {
protected:
    // Runs once before the suite; every later child process inherits the environment set here.
    static void SetUpTestSuite() {
        // Nothing here may leave the machine: names resolve only against loopback.
        setenv("ZV_DNS_SERVERS", "127.0.0.1:9", 1);
        unsetenv("ZV_CENTER_HOST");
    }
};

TEST_F(SaasLifecycle, KeyTextTable) {
    struct {
        const char *what;
        const char *key;
        bool keyed;
    } cases[] = {
        {"8 + 32 hex digits", kKey, true},
        {"39 characters", "ABCDEFGH00112233445566778899aabbccddeef", false},
        {"41 characters", "ABCDEFGH00112233445566778899aabbccddeeff0", false},
        {"non-hex digit", "ABCDEFGH00112233445566778899aabbccddeefg", false},
        {"too short for the prefix", "ABCDE", false},
        {"null", nullptr, false},
    };
    for (auto &c : cases) {
        // Each key is tried in a fresh child because init changes global core state that a later
        // case must not see.
        ChildResult r = run_child([&] {
            if (saas_clt_init(c.key, nullptr, 0) != 1) return 2;  // never ends the process
            const zvsd_core_t &k = zvsd_core;
            if (k.flags & ZVSD_F_KEY_PRESENT) return 3;  // no device key in this library
            const bool keyed = (k.flags & ZVSD_F_SAAS_KEY_PRESENT) != 0;
            if (keyed != c.keyed) return 4;
            if (!keyed) {
                // no key: no acceleration key record (the requests carry none)
                if (k.saas_key.type != 0) return 5;
                return 0;
            }
            // Traced from kKey: the digit pairs "00", "11", ..., "ff" become bytes 0x00 to 0xff in
            // the same order.
            const uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
            if (k.saas_key.type != 0x02000002u || memcmp(k.saas_key.key, want, 16) != 0) return 6;
            const uint8_t zero[16] = {};
            // The device key record is still set up, with the type the test expects and 16 zero
            // bytes, even though its present flag stays clear.
            if (k.wire.key.type != 0x02000001u || memcmp(k.wire.key.key, zero, 16) != 0) return 7;
            if (k.wire.center_session == 0) return 8;
            // key_text keeps the 32 digits after the 8-character prefix; c.key + 8 points at the
            // same digits.
            if (strcmp(k.key_text, c.key + 8) != 0) return 9;
            return 0;
        });
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
        // A rejected key must not print "invalid key": the library carries on without a key.
        EXPECT_EQ(r.out.find("invalid key"), std::string::npos) << c.what << ": silently\n" << r.out;
    }
}

TEST_F(SaasLifecycle, InitSettings) {
    ChildResult r = run_child([] {
        saas_set_callback(on_event);
        // Port 0 falls back to 8001, and a 4-character host leaves the default host in place,
        // while the 5-character "abcde" below replaces it.
        saas_clt_init(kKey, "abcd", 0);  // 4 characters: the default host stays
        if (g_events.empty() || g_events[0].second != "INFO saas server start") return 2;
        if (strcmp(zvsd_core.center_host, zvsd_default_center_host) != 0) return 3;
        if (zvsd_core.center_port != 8001) return 4;
        if (strcmp(zvsd_core.saas_adapter_name, "zvsdwan") != 0) return 5;
        saas_clt_init(kKey, "abcde", 9000);
        if (strcmp(zvsd_core.center_host, "abcde") != 0 || zvsd_core.center_port != 9000) return 6;
        if (!zvsd_proxy_channel_disabled()) return 7;
        // Stop is called before any loop runs, so it must tolerate that state.
        saas_clt_stop();  // before the loop exists: nothing happens
        saas_set_callback(nullptr);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// ---------------------------------------------------------------------------------------
// A whole run on loopback

std::atomic<int> g_serverback_calls{0};
std::atomic<int> g_serverback_len{0};
// Its address is the context given to saas_set_serverback; the length is recorded only when the
// callback receives that exact pointer.
int g_ctx;
void serverback(void *ctx, const unsigned char *, int length) {
    if (ctx == &g_ctx) g_serverback_len = length;
    g_serverback_calls++;
}

// Polls every 10 ms and gives up with false once the limit has passed while cond is still false.
template <typename F>
bool wait_for(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The center's side: opens a configuration request and pushes `text` as one version.
struct FakeCenter {
    LoopbackPeer peer;

    // The next request, opened; empty on time-out or for another message.
    std::vector<uint8_t> request(int timeout_ms) {
        // Keeps reading until the deadline and skips datagrams that are not center messages or
        // fail to open; the datagram is opened in place, so d[0] is then the message type.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<uint8_t> d = peer.recv(100);
            if (d.empty()) continue;
            if (zvsd_msg_check(d.data(), d.size(), false) != ZVSD_FAM_CTR) continue;
            if (zvsd_open(d.data(), d.size(), ZVSD_FAM_CTR) != 0) continue;
            if (d[0] == ZVSD_T_CTR_REQUEST) return d;
        }
        return {};
    }
    // Block 0 carries the 16-byte MD5 of the whole text, and block k carries the k-th 1024-byte
    // slice, so a 2500-byte text would go out as blocks of 1024, 1024 and 452 bytes.
    void block(uint32_t session, uint32_t version, const std::string &text, uint16_t number) {
        std::vector<uint8_t> m(40 + 1024, 0);
        size_t dlen;
        if (number == 0) {
            dlen = 16;
            zv_md5(text.data(), text.size(), m.data() + 40);
        } else {
            size_t off = size_t(number - 1) * 1024;
            dlen = std::min<size_t>(1024, text.size() - off);
            memcpy(m.data() + 40, text.data() + off, dlen);
        }
        zvsd_ctr_head_init(m.data());
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m.data());
        h->type = ZVSD_T_CTR_BLOCK;
        h->session = session;
        // Inside the 40-byte header, the version sits big-endian at offset 24, the total text size
        // at 28, and the block number at 32 and 33.
        h->length = static_cast<uint16_t>(40 + dlen);
        auto be32 = [&](size_t o, uint32_t v) {
            for (int i = 0; i < 4; ++i) m[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        be32(24, version);
        be32(28, static_cast<uint32_t>(text.size()));
        m[32] = static_cast<uint8_t>(number >> 8);
        m[33] = static_cast<uint8_t>(number);
        // If sealing fails, ASSERT_GT records the failure and returns from block without replying.
        int len = zvsd_seal(m.data(), ZVSD_FAM_CTR);
        ASSERT_GT(len, 0);
        // The reply goes to the sender of the last datagram received, so a request must arrive
        // before a push can reach the client.
        peer.reply(m.data(), static_cast<size_t>(len));
    }
    void push(uint32_t session, uint32_t version, const std::string &text) {
        block(session, version, text, 0);
        // For a 100-byte text, k = 1 is sent (offset 0 < 100) and k = 2 stops the loop (offset
        // 1024), so one data block follows the digest.
        for (uint16_t k = 1; size_t(k - 1) * 1024 < text.size(); ++k) block(session, version, text, k);
    }
};

// The acceleration server's side.
struct FakeAccel {
    LoopbackPeer peer;

    // The next message of the given type, opened (prefix removed); empty on time-out.
    std::vector<uint8_t> next(uint8_t type, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<uint8_t> d = peer.recv(100);
            // The disguise prefix is removed before the family check, because only the bytes
            // behind it form the message.
            if (d.size() <= ZVSD_PREFIX_LEN) continue;
            std::vector<uint8_t> m(d.begin() + ZVSD_PREFIX_LEN, d.end());
            zvsd_family_t fam = zvsd_msg_check(m.data(), m.size(), false);
            if (fam != ZVSD_FAM_SAAS_MSG && fam != ZVSD_FAM_SAAS_FWD) continue;
            if (zvsd_open(m.data(), m.size(), fam) != 0) continue;
            if (m[0] == type) return m;
        }
        return {};
    }
    // buf's first ZVSD_PREFIX_LEN bytes go out as the prefix unchanged, zero in both callers, and
    // only the message behind them is sealed.
    void send(uint8_t *buf, zvsd_family_t fam) {
        int len = zvsd_seal(buf + ZVSD_PREFIX_LEN, fam);
        ASSERT_GT(len, 0);
        peer.reply(buf, ZVSD_PREFIX_LEN + static_cast<size_t>(len));
    }
    void login_ack(uint32_t login_hash) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_SAAS_MSG_HEAD_LEN] = {};
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_saas_head_init(m, kUid);
        auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(m);
        h->type = ZVSD_T_SAAS_LOGIN;
        // The acknowledgement carries zv_hash32 of the hash that the login message carried.
        h->hash = zv_hash32(login_hash);
        send(buf, ZVSD_FAM_SAAS_MSG);
    }
    void data(const std::vector<uint8_t> &ip) {
        // The payload is a 4-byte word with 0x08 in byte 2, followed by the packet; the extra 32
        // bytes give the sealing room to grow.
        std::vector<uint8_t> buf(ZVSD_PREFIX_LEN + ZVSD_SAAS_FWD_HEAD_LEN + 4 + ip.size() + 32, 0);
        uint8_t *m = buf.data() + ZVSD_PREFIX_LEN;
        zvsd_saas_fwd_head_init(m, kUid, kGroup, 1, 4 + ip.size());
        uint8_t *p = m + ZVSD_SAAS_FWD_HEAD_LEN;
        p[2] = 0x08;
        memcpy(p + 4, ip.data(), ip.size());
        send(buf.data(), ZVSD_FAM_SAAS_FWD);
    }
};

// One run: returns 0, or the number of the step that failed.
int one_run(FakeCenter &center, FakeAccel &accel, uint32_t version) {
    // What an earlier run left on the wire is not this run's.
    while (!center.peer.recv(0).empty()) {
    }
    // recv(0) polls without waiting, so each loop stops as soon as a socket is empty.
    while (!accel.peer.recv(0).empty()) {
    }
    // The Joiner stops and joins the loop on every return, including early failure returns, so no
    // run leaves a thread behind.
    std::thread loop([] { saas_clt_loop(); });
    struct Joiner {
        std::thread &t;
        ~Joiner() {
            saas_clt_stop();
            t.join();
        }
    } joiner{loop};

    // 1. The request carries the acceleration key record only.
    std::vector<uint8_t> q = center.request(3000);
    // 60 bytes is the 40-byte header plus one 20-byte key record: a 4-byte type followed by the 16
    // key bytes.
    if (q.size() != 60) return 1;
    uint32_t type;
    memcpy(&type, q.data() + 40, 4);
    if (type != 0x02000002u || memcmp(q.data() + 44, zvsd_core.saas_key.key, 16) != 0) return 2;
    // The session of the request is echoed in every pushed block so the client accepts them.
    const uint32_t session = reinterpret_cast<const zvsd_ctr_head_t *>(q.data())->session;

    // 2. The pushed configuration starts the session: it opens its adapter through the
    // divert layer (a refused open would end the process) and logs in.
    const std::string text =
        "[saas_global]\nenabled = 1\nuserid = " + std::to_string(kUid) +
        "\ngroupid = " + std::to_string(kGroup) +
        "\nencrypt = 1\naddress = 10.3.7.9/15\n[server]\nsaas_host = 127.0.0.1\nsaas_port = " +
        std::to_string(accel.peer.port()) + "\n";
    center.push(session, version, text);
    std::vector<uint8_t> login = accel.next(ZVSD_T_SAAS_LOGIN, 8000);
    if (login.empty()) return 3;
    // The address is the one of the pushed configuration's address line, without its /15.
    if (saas_get_address() != inet_addr("10.3.7.9")) return 4;
    accel.login_ack(reinterpret_cast<const zvsd_saas_msg_head_t *>(login.data())->hash);
    if (!wait_for([] { return saas_get_login() == 1; }, 3000ms)) return 5;
    if (!wait_for([] { return has_event(ZVSD_EV_SAAS_STATE, "1"); }, 1000ms)) return 6;
    // The server address is the peer of the client's socket, here 127.0.0.1.
    if (saas_get_server_address() != htonl(INADDR_LOOPBACK)) return 7;

    // 3. A packet from the server reaches the host's callback; one from the host the server.
    unsigned from0 = 0, to0 = 0, from = 0, to = 0;
    // Baselines are taken because the counters carry over from earlier runs in the same process.
    saas_GetIfEntry(&from0, &to0);
    const int calls = g_serverback_calls;
    accel.data(zvtest::udp_packet(60));
    if (!wait_for([&] { return g_serverback_calls > calls; }, 2000ms)) return 8;
    // The host gets the 60-byte packet without the 4-byte word.
    if (g_serverback_len != 60) return 9;
    std::vector<uint8_t> out = zvtest::udp_packet(300, 9);
    if (saas_write_direct(out.data(), 300) <= 0) return 10;
    std::vector<uint8_t> h = accel.next(ZVSD_T_SAAS_DATA, 2000);
    // The copy of the host's packet must appear at byte 36 of the opened data message.
    if (h.size() < 36 + out.size() || memcmp(h.data() + 36, out.data(), out.size()) != 0) return 11;
    saas_GetIfEntry(&from, &to);
    // From the server, the packet is counted with its word (60 + 4 = 64); toward the server, only
    // the 300 packet bytes are counted.
    if (from - from0 != 64 || to - to0 != 300) return 12;

    // 4. The tunnel core's proxy-configuration listener is not opened by this library.
    if (zvsd_proxy_listener() != nullptr) return 13;
    return 0;
}

// Two inits and runs in one process, with versions 7 and 8, check that destroy leaves everything
// ready for a fresh start.
TEST_F(SaasLifecycle, RunOnLoopbackTwice) {
    ChildResult r = run_child([] {
        FakeCenter center;
        FakeAccel accel;
        saas_set_callback(on_event);
        saas_set_serverback(serverback, &g_ctx);
        for (int run = 0; run < 2; ++run) {
            // Exit codes 100 * (run + 1) + step name both the run and the failing check.
            if (saas_clt_init(kKey, "127.0.0.1", center.peer.port()) != 1) return 100 * (run + 1);
            const int step = one_run(center, accel, 7 + run);
            if (step) {
                printf("run %d failed at step %d\n", run, step);
                return 100 * (run + 1) + step;
            }
            {
                std::lock_guard<std::mutex> l(g_mu);
                // Events are cleared here so the checks below see only what destroy logs.
                g_events.clear();
            }
            saas_clt_destory();
            if (!has_event(ZVSD_EV_MESSAGE, "INFO zvsd evn desotry")) return 100 * (run + 1) + 50;
            // Exactly one close message proves destroy closed the adapter once.
            if (count_text("INFO tun device closed \n") != 1) return 100 * (run + 1) + 51;
            // logged in at the end: the logout goes to the server
            if (accel.next(ZVSD_T_SAAS_LOGOUT, 1000).empty()) return 100 * (run + 1) + 52;
            if (zvsd_core.clt || zvsd_saas.started || saas_get_login()) return 100 * (run + 1) + 53;
            // Destroy must clear the timer, configuration and drain flags, or the second init
            // would inherit them.
            if (zvsd_core.flags & (ZVSD_F_TIMERS_STARTED | ZVSD_F_CONFIG_RECEIVED | ZVSD_F_DRAIN_TIMER))
                return 100 * (run + 1) + 54;
        }
        saas_set_serverback(nullptr, nullptr);
        saas_set_callback(nullptr);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
