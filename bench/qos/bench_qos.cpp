// Achieved upload through the forwarded-upload limiter against its configured limit.
//
// Each run sends sealed 1,400-byte data messages from a loopback UDP socket to a receiving
// socket in the same thread, offered at twice the limit and paced by the millisecond tick,
// with the limiter drained every 100 ms as the core's drain timer does. The first second
// (the bucket's burst allowance and the filling of the ring) is not measured; the next
// DURATION seconds count the bytes the receiver got. The ratio achieved / limit is what
// the limiter is judged by; "unlimited" (the same sender without a limiter) shows that the
// machine was not the bottleneck in that run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_qos.h"
#include "share/zv_msg.h"

namespace {

constexpr size_t kPayload = 1400;
constexpr uint64_t kWarmupMs = 1000;
constexpr uint64_t kMeasureMs = 2000;

struct Loopback {
    int rx = -1, tx = -1;
    Loopback() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof sa;
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        if (bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr *>(&sa), &sl) != 0 ||
            connect(tx, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            perror("loopback");
        }
        fcntl(rx, F_SETFL, O_NONBLOCK);
        fcntl(tx, F_SETFL, O_NONBLOCK);
    }
    ~Loopback() {
        close(rx);
        close(tx);
    }
    // Bytes waiting on the receiver, read.
    uint64_t read_all() const {
        static uint8_t b[65536];
        uint64_t n = 0;
        for (;;) {
            ssize_t r = recv(rx, b, sizeof b, 0);
            if (r <= 0) return n;
            n += static_cast<uint64_t>(r);
        }
    }
};

// Sends at offered_bps (bits per second) for warm-up + measurement; returns the bytes per
// second the receiver got during the measurement.
double run(uint64_t offered_bps) {
    Loopback lo;
    std::vector<uint8_t> room(ZVSD_PREFIX_LEN + ZVSD_FWD_HEAD_LEN + kPayload + 64, 0x5a);
    uint8_t *msg = room.data() + ZVSD_PREFIX_LEN;
    const uint64_t dgram = ZVSD_PREFIX_LEN + ZVSD_FWD_HEAD_LEN + kPayload;
    const uint64_t start = zv_tick_ms();
    const uint64_t measure_from = start + kWarmupMs, end = measure_from + kMeasureMs;
    uint64_t offered = 0, got = 0, next_drain = start + ZVSD_QOS_DRAIN_MS;
    for (uint64_t now = start; now < end; now = zv_tick_ms()) {
        // Offered bytes due by now (bounded by the time, so the loop ends on time).
        const uint64_t due = (now - start + 1) * offered_bps / 8000;
        while (offered < due) {
            zvsd_fwd_head_init(msg, ZVSD_T_DATA, 1, 2, 0, kPayload);
            zvsd_qos_send_msg(lo.tx, msg);
            offered += dgram;
        }
        if (now >= next_drain) {
            zvsd_qos_drain_now();
            next_drain += ZVSD_QOS_DRAIN_MS;
        }
        uint64_t n = lo.read_all();
        if (now >= measure_from) got += n;
    }
    return static_cast<double>(got) * 1000.0 / kMeasureMs;
}

std::map<std::string, double> g_limit, g_achieved;
std::vector<std::string> g_order;

void BM_limited(benchmark::State &st) {
    const uint64_t limit_bps = static_cast<uint64_t>(st.range(0)) * 1000000;
    double achieved = 0;
    for (auto _ : st) {
        zvsd_qos_configure(ZVSD_QOS_FWD, static_cast<uint32_t>(limit_bps >> 3));
        achieved = run(2 * limit_bps);
        zvsd_qos_configure(ZVSD_QOS_FWD, 0);
    }
    st.counters["achieved_Mbit_s"] = achieved * 8 / 1e6;
    st.counters["ratio"] = achieved * 8 / static_cast<double>(limit_bps);
    const std::string name = std::to_string(st.range(0)) + " Mbit/s";
    g_order.push_back(name);
    g_limit[name] = static_cast<double>(limit_bps);
    g_achieved[name] = achieved * 8;
}
BENCHMARK(BM_limited)
    ->Name("limit Mbit/s")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_unlimited(benchmark::State &st) {
    double achieved = 0;
    for (auto _ : st) achieved = run(400000000);  // 400 Mbit/s offered, no limiter
    st.counters["achieved_Mbit_s"] = achieved * 8 / 1e6;
    g_order.push_back("unlimited");
    g_achieved["unlimited"] = achieved * 8;
}
BENCHMARK(BM_unlimited)->Name("unlimited")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zvsd_msg_keys_setup();
    zvsd_set_report(2);  // no log lines in the measurement
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n%-22s %12s %14s %10s\n", "upload (2x offered)", "limit Mbit/s", "achieved Mbit/s", "ratio");
    for (const std::string &n : g_order) {
        auto l = g_limit.find(n);
        if (l == g_limit.end())
            printf("%-22s %12s %14.2f %10s\n", n.c_str(), "-", g_achieved[n] / 1e6, "-");
        else
            printf("%-22s %12.0f %14.2f %10.3f\n", n.c_str(), l->second / 1e6, g_achieved[n] / 1e6,
                   g_achieved[n] / l->second);
    }
    return 0;
}
