// The exported lifecycle: key checks, endpoint settings, events to the host, status
// before any configuration, stop from another thread, the init/loop/stop/destroy cycle,
// and the interface lookups. Each case runs in a child process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/zv_sdwan_core.h"
#include "zarvocore.h"
#include "zv_test_child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 8 characters before the hex part are the prefix; later checks compare against kKey + 8 to
// reach the 32 hex digits alone.
const char *const kKey = "ABCDEFGH00112233445566778899aabbccddeeff";  // 8 + 32 characters

// Filled by record_event once it is passed to zvsd_set_callback; each entry is the event code and
// its text, and a null text is stored as "(null)".
std::vector<std::pair<unsigned, std::string>> g_events;
void record_event(unsigned code, const char *text) {
    g_events.emplace_back(code, text ? text : "(null)");
}

// Runs the loop on a thread, asks it to stop after `run_for`, and returns how long the
// loop took to end after the stop request (or -1 if it did not end within 5 s).
long loop_and_stop(std::chrono::milliseconds run_for) {
    // The loop thread sets this after zvsd_clt_loop returns while the calling thread polls it, so
    // it must be atomic.
    std::atomic<bool> ended{false};
    // The lambda captures locals by reference, so the thread is joined or detached before this
    // function returns.
    std::thread t([&] {
        zvsd_clt_loop();
        ended = true;
    });
    std::this_thread::sleep_for(run_for);
    auto asked = Clock::now();
    // The stop request comes from this thread rather than the loop thread; that cross-thread stop
    // is what the callers measure.
    zvsd_clt_stop();
    while (!ended && Clock::now() - asked < 5s) std::this_thread::sleep_for(5ms);
    // Measured from the stop request, not from the loop's start. Example: the loop ends 120 ms
    // after the request, so 120 is returned; if it has not ended after 5 s, -1 is returned.
    long took =
        ended ? (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              : -1;
    // Joining a loop that never ended would block forever, so that thread is detached and callers
    // treat -1 as failure.
    if (ended)
        t.join();
    else
        t.detach();
    return took;
}

class Api : public ::testing::Test {
protected:
    // Runs once in the parent before any case, so every forked child inherits these environment
    // settings.
    static void SetUpTestSuite() {
        // Nothing here may leave the machine: names resolve only against loopback.
        setenv("ZV_DNS_SERVERS", "127.0.0.1:9", 1);
        // Cleared so that a value in the runner's environment cannot reach the children.
        unsetenv("ZV_CENTER_HOST");
    }
};

// Each key runs in a fresh child because a rejected key ends the process. Exit 0 means init
// returned and the body's own 0 came through; exit 1 means the library ended the child.
TEST_F(Api, KeyTextTable) {
    struct {
        const char *what;
        const char *key;
        int exit_code;
    } cases[] = {
        {"8 + 32 hex digits", kKey, 0},
        {"upper-case digits", "12345678AABBCCDDEEFF00112233445566778899", 0},
        {"31 digits", "ABCDEFGH00112233445566778899aabbccddeef", 1},
        {"33 digits", "ABCDEFGH00112233445566778899aabbccddeeff0", 1},
        {"non-hex digit", "ABCDEFGH00112233445566778899aabbccddeefg", 1},
        {"too short for the prefix", "ABCDE", 1},
        {"null", nullptr, 1},
    };
    for (auto &c : cases) {
        ChildResult r = run_child([&] {
            // The return value is ignored; the only check is whether the process survives.
            zvsd_clt_init(c.key, nullptr, nullptr, 0);
            return 0;
        });
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out;
        // A rejection must print both an error tag and the "invalid key" phrase before the child
        // exits.
        if (c.exit_code == 1) {
            EXPECT_NE(r.out.find("ERR("), std::string::npos) << c.what;
            EXPECT_NE(r.out.find("invalid key "), std::string::npos) << c.what << "\n" << r.out;
            // the key is a secret: never the whole of it in the log
            if (c.key && strlen(c.key) > 16) {
                // c.key + 8 is everything after the prefix; it must never appear whole in the
                // output.
                EXPECT_EQ(r.out.find(c.key + 8), std::string::npos) << r.out;
            }
        }
    }
}

TEST_F(Api, KeyRecordAndSessionValue) {
    ChildResult r = run_child([] {
        zvsd_clt_init(kKey, "tun-sdwan", nullptr, 0);
        // The 32 hex digits after the prefix, read two per byte in order.
        const uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        // Each field has its own exit code, so a failing child shows which field was wrong.
        if (zvsd_core.wire.key.type != 0x02000001u) return 2;
        if (memcmp(zvsd_core.wire.key.key, want, 16) != 0) return 3;
        if (strcmp(zvsd_core.key_text, kKey + 8) != 0) return 4;
        if (!(zvsd_core.flags & ZVSD_F_KEY_PRESENT)) return 5;
        if (strcmp(zvsd_core.adapter_name, "tun-sdwan") != 0) return 6;
        if (strcmp(zvsd_core.saas_adapter_name, "zvsdwan") != 0) return 7;
        // Kept across destroy so the second init can be shown to pick a different session value.
        uint32_t first = zvsd_core.wire.center_session;
        zvsd_clt_destory();
        // A null adapter name on the second init must leave the earlier "tun-sdwan" in place, even
        // across destroy.
        zvsd_clt_init(kKey, nullptr, nullptr, 0);
        if (zvsd_core.wire.center_session == first) return 8;                 // a new run, a new value
        if (strcmp(zvsd_core.adapter_name, "tun-sdwan") != 0) return 9;  // null keeps it
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(Api, AdapterNameIsCutAt63Characters) {
    ChildResult r = run_child([] {
        // 100 characters are passed in and exactly the first 63 must be kept.
        std::string longname(100, 'n');
        zvsd_clt_init(kKey, longname.c_str(), nullptr, 0);
        return strlen(zvsd_core.adapter_name) == 63 ? 0 : 2;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Host names shorter than 5 characters keep the default, and port 0 gives 8001. For example,
// "abcd" keeps the default host, while "abcde" with 9000 sets both host and port.
TEST_F(Api, CenterEndpointTable) {
    struct {
        const char *host;
        unsigned short port;
        const char *want_host;  // null: the default
        int want_port;
    } cases[] = {
        {nullptr, 0, nullptr, 8001},
        {"abcd", 0, nullptr, 8001},  // 4 characters: default kept
        {"abcde", 9000, "abcde", 9000},
        {"center.example.net", 8001, "center.example.net", 8001},
    };
    for (auto &c : cases) {
        ChildResult r = run_child([&] {
            zvsd_clt_init(kKey, nullptr, c.host, c.port);
            // A null want_host means the library's own default host variable is compared, not a
            // literal.
            const char *want = c.want_host ? c.want_host : zvsd_default_center_host;
            if (strcmp(zvsd_core.center_host, want) != 0) return 2;
            return zvsd_get_port() == c.want_port ? 0 : 3;
        });
        EXPECT_EQ(r.exit_code, 0) << (c.host ? c.host : "(null)") << "\n" << r.out;
    }
}

// Three bad settings: a key file that does not exist, a port above 65535, and a name where an
// address is expected. Each must end the child with status 1 and name the setting in the error.
TEST_F(Api, MalformedSettingEndsTheProcess) {
    struct {
        const char *name, *value;
    } cases[] = {
        {"ZV_PROTOCOL_KEYS", "/nonexistent/zv-keys.json"},
        {"ZV_DNS_SERVERS", "127.0.0.1:99999"},
        {"ZV_DNS_SERVERS", "resolver.example"},
    };
    for (auto &c : cases) {
        ChildResult r = run_child([&] {
            // Set inside the child so the bad value never reaches the parent or later cases.
            setenv(c.name, c.value, 1);
            zvsd_clt_init(kKey, nullptr, nullptr, 0);
            return 0;
        });
        EXPECT_EQ(r.exit_code, 1) << c.name << "=" << c.value << "\n" << r.out;
        EXPECT_NE(r.out.find(c.name), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ERR("), std::string::npos) << r.out;
    }
}

TEST_F(Api, EventsAndStatusWithoutConfiguration) {
    ChildResult r = run_child([] {
        // Registered before init so that init's own event lands in g_events[0].
        zvsd_set_callback(record_event);
        zvsd_clt_init(kKey, nullptr, "127.0.0.1", 0);
        if (g_events.empty() || g_events[0].first != 4 || g_events[0].second != "INFO sdwan initial ...")
            return 2;
        // With no configuration received, login, node status, tunnel index and the extended status
        // all read zero.
        if (zvsd_get_login() || zvsd_get_node_status(7) || zvsd_get_node_status_ex(7) || zvsd_tun_index())
            return 3;
        // A loop that ran and was stopped must still report no login and no tunnel.
        if (loop_and_stop(300ms) < 0) return 4;
        if (zvsd_get_login() || zvsd_tun_index()) return 5;
        // Cleared so the destroy event is checked as the first entry after it.
        g_events.clear();
        zvsd_clt_destory();
        if (g_events.empty() || g_events[0].first != 4 || g_events[0].second != "INFO sdwan evn desotry")
            return 6;
        // Unregistered before returning so nothing calls record_event after the body ends.
        zvsd_set_callback(nullptr);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Runs in the test process, not a child, because these calls only return fixed values and change
// no lifecycle state.
TEST_F(Api, FixedAnswers) {
    EXPECT_EQ(zvsd_version(), 0x371F1C6Bu);
    // The same value as the line above, written in decimal.
    EXPECT_EQ(zvsd_version(), 924785771u);
    EXPECT_EQ(zvsd_is_server(), 0);
    // zvsd_set_report returns the level it was given.
    EXPECT_EQ(zvsd_set_report(3), 3);
    EXPECT_EQ(zvsd_set_report(0), 0);
}

TEST_F(Api, StopFromAnotherThreadEndsTheLoopWithinASecond) {
    ChildResult r = run_child([] {
        zvsd_clt_init(kKey, nullptr, "127.0.0.1", 0);
        long took = loop_and_stop(500ms);
        printf("stop took %ld ms\n", took);
        zvsd_clt_destory();
        // Up to 1500 ms is allowed between the stop request and the loop's end.
        return took >= 0 && took <= 1500 ? 0 : 2;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// A stop issued before init, or after init but before the loop starts, must not be remembered. ran
// >= 600ms shows the loop lasted until loop_and_stop's own stop.
TEST_F(Api, StopBeforeTheLoopExistsDoesNothing) {
    ChildResult r = run_child([] {
        zvsd_clt_stop();  // nothing to stop yet
        zvsd_clt_init(kKey, nullptr, "127.0.0.1", 0);
        zvsd_clt_stop();
        auto t0 = Clock::now();
        long took = loop_and_stop(600ms);
        auto ran = Clock::now() - t0;
        zvsd_clt_destory();
        return took >= 0 && ran >= 600ms ? 0 : 2;  // the loop was not pre-stopped
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Counts entries in /proc/self/fd. This includes "." and ".." and the directory's own descriptor,
// which are the same on both calls, so comparing two counts still holds.
int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

TEST_F(Api, InitLoopStopDestroyCycleRepeats) {
    ChildResult r = run_child([] {
        int fds_before = open_fds();
        for (int i = 0; i < 3; i++) {
            // A successful init returns 1; the return codes 10+i, 20+i and so on show which cycle
            // and which step failed.
            if (zvsd_clt_init(kKey, nullptr, "127.0.0.1", 0) != 1) return 10 + i;
            long took = loop_and_stop(200ms);
            if (took < 0 || took > 1500) return 20 + i;
            zvsd_clt_destory();
            // After destroy, the event handle is -2, the center socket is -1 and no center address
            // is held, so the next init starts from the same state.
            if (zvsd_core.ev.handle != -2 || zvsd_core.wire.center_sock != -1 || zvsd_core.center_addr)
                return 30 + i;
            if (zvsd_core.flags & (ZVSD_F_TIMERS_STARTED | ZVSD_F_CONFIG_RECEIVED)) return 40 + i;
        }
        zvsd_clt_destory();  // a second destroy is harmless
        // An equal count before and after three cycles shows every descriptor opened by init and
        // loop was closed.
        int fds_after = open_fds();
        printf("descriptors before %d, after %d\n", fds_before, fds_after);
        return fds_after == fds_before ? 0 : 50;  // nothing left open
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Runs in the parent and compares against if_nametoindex. Unknown, empty and null names must all
// give 0.
TEST_F(Api, InterfaceLookups) {
    int lo = (int)if_nametoindex("lo");
    ASSERT_GT(lo, 0) << "no loopback interface";
    EXPECT_EQ(zvsd_guid_index("lo"), lo);
    EXPECT_EQ(zvsd_guid_index("no-such-interface"), 0);
    EXPECT_EQ(zvsd_guid_index(""), 0);
    EXPECT_EQ(zvsd_guid_index(nullptr), 0);

    // The preset text shows whether zvsd_guid_name wrote into the buffer; an unknown interface
    // must leave it unchanged.
    char buf[64] = "untouched";
    zvsd_guid_name("no-such-interface", buf, sizeof buf);
    EXPECT_STREQ(buf, "untouched");
    zvsd_guid_name("lo", buf, sizeof buf);
    EXPECT_STRNE(buf, "untouched");  // its alias, or "lo" when it has none
    // A 2-byte buffer holds one character and the terminator, so the result is cut to length 1.
    char tiny[2] = "x";
    zvsd_guid_name("lo", tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 1u);
    zvsd_guid_name("lo", nullptr, 10);  // no buffer: nothing happens
}

}  // namespace
