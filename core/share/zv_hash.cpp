// The message hash and the pseudo-random generator on the shared protocol constants.
#include "share/zv_hash.h"

#include <atomic>

#include "base/zv_utils.h"
#include "share/zv_proto_consts.h"

uint32_t zv_hash32(uint32_t x) {
    const zv_proto_consts_t *k = zv_proto();
    uint32_t v = (x + k->hash_c) * k->hash_c;
    return (v / k->hash_d) * k->hash_n;
}

// The generator's state belongs to the loop thread like everything else; the atomic
// only keeps a stray call from another thread (status functions never draw) defined.
static std::atomic<uint64_t> g_rand_state{0};

void zv_rand_seed(uint64_t seed) {
    g_rand_state.store(seed ? seed : 1);
}

uint32_t zv_rand32(void) {
    const zv_proto_consts_t *k = zv_proto();
    uint64_t s = g_rand_state.load(std::memory_order_relaxed);
    if (s == 0) s = (uint64_t)zv_wall_sec();
    s = ((s * k->hash_c) / k->hash_d) * k->hash_n;
    // A product that collapses to 0 would stick; restart from the clock then.
    if (s == 0) s = (uint64_t)zv_wall_sec() ^ zv_tick_ms();
    g_rand_state.store(s, std::memory_order_relaxed);
    return (uint32_t)s;
}
