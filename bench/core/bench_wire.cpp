// Throughput of the wire layer on 1,400-byte payloads (a full-size tunnel packet):
//   memcpy                  the baseline every other figure is divided by
//   table cipher            encipher only (deciphering costs the same)
//   payload cipher k        zv_payload_encrypt with k = 1..4
//   data message k          frame + seal + check + open of one data message with cipher k
// After the usual table, the run prints each figure as a ratio to the baseline.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "client/zv_sdwan_core.h"
#include "share/zv_cipher.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"

namespace {

constexpr size_t k_size = 1400;

struct Buffers {
    std::vector<uint8_t> src = std::vector<uint8_t>(k_size + 64, 0x5a);
    // room for prefix + header in front and SM4 padding behind
    std::vector<uint8_t> room = std::vector<uint8_t>(ZVSD_PREFIX_LEN + ZVSD_FWD_HEAD_LEN + k_size + 64, 0);
};

void BM_memcpy(benchmark::State &st) {
    Buffers b;
    for (auto _ : st) {
        memcpy(b.room.data(), b.src.data(), k_size);
        benchmark::DoNotOptimize(b.room.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_size));
}
BENCHMARK(BM_memcpy)->Name("memcpy");

void BM_tcipher(benchmark::State &st) {
    zv_tcipher_t tc;
    zv_tcipher_init(&tc, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_DATA], 16, 16);
    Buffers b;
    uint32_t seed = 0;
    for (auto _ : st) {
        zv_tcipher_encrypt(&tc, seed++, b.room.data(), k_size);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_size));
}
BENCHMARK(BM_tcipher)->Name("table cipher");

void BM_payload(benchmark::State &st) {
    const int kind = static_cast<int>(st.range(0));
    zv_cipher_setup();
    zv_tcipher_t tc;
    zv_tcipher_init(&tc, ZV_TCIPHER_TABLE_SIZE, zv_proto()->tc_keys[ZV_TC_DATA], 16, 16);
    Buffers b;
    const size_t len = kind == ZV_CIPHER_SM4 ? k_size + 8 : k_size;  // SM4: whole blocks (1,408)
    uint16_t seed = 0;
    for (auto _ : st) {
        if (zv_payload_encrypt(kind, &tc, seed++, b.room.data(), len) != 0) {
            st.SkipWithError("payload cipher failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_size));
}
BENCHMARK(BM_payload)->Name("payload cipher")->DenseRange(1, 4);

// One data message through both directions, framed in place: 4 reserved bytes and a
// 1,396-byte IPv4 packet after the 32-byte header, the prefix room in front.
void BM_data_message(benchmark::State &st) {
    const uint8_t cipher = static_cast<uint8_t>(st.range(0));
    zvsd_msg_keys_setup();
    Buffers b;
    uint8_t *msg = b.room.data() + ZVSD_PREFIX_LEN;
    for (auto _ : st) {
        zvsd_fwd_head_init(msg, ZVSD_T_DATA, 1001, 1002, cipher, k_size);
        int n = zvsd_seal(msg, ZVSD_FAM_FWD);
        zvsd_family_t fam = zvsd_msg_check(msg, static_cast<size_t>(n), false);
        if (n < 0 || fam != ZVSD_FAM_FWD || zvsd_open(msg, static_cast<size_t>(n), fam) != 0) {
            st.SkipWithError("data message did not round-trip");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_size));
}
BENCHMARK(BM_data_message)->Name("data message")->DenseRange(0, 4);

// Console output plus a closing table of throughput ratios to the memcpy baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) {
                order_.push_back(r.benchmark_name());
                rates_[r.benchmark_name()] = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto base = rates_.find("memcpy");
        if (base == rates_.end() || base->second <= 0) return;
        printf("\n%-28s %12s %10s\n", "1,400-byte payloads", "MB/s", "x memcpy");
        for (const std::string &name : order_) {
            double rate = rates_[name];
            printf("%-28s %12.1f %10.4f\n", name.c_str(), rate / 1e6, rate / base->second);
        }
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
