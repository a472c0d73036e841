// Peer status for the host's status functions, and the release of the peer tables.
//
// zvsd_get_node_status(_ex) run on host threads while the loop thread changes the peer
// table, so they never walk it: the loop publishes one (user id, state) word per peer into
// an open-addressed table under a sequence counter (zvsd_p2p_status_publish, every p2p
// tick), and readers retry while a publication is in progress. Answers may be a second old.
//
#include <stdint.h>

#include <atomic>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_hash.h"

extern "C" {
void zvsd_group_free_all(void);
void zvsd_p2p_reset(void);
}

namespace {

constexpr unsigned k_slots = 16384;  // a power of two, well above the peers of a network
constexpr uint64_t k_present = 8;    // set in every used word; the state is the low 3 bits
std::atomic<uint64_t> g_words[k_slots];
std::atomic<uint32_t> g_seq{0};  // odd while a publication is in progress

// Word of uid (0: none), read consistently with a publication.
uint64_t lookup(uint32_t uid) {
    for (int tries = 0; tries < 100000; tries++) {
        const uint32_t s1 = g_seq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        uint64_t found = 0;
        uint32_t i = zv_hash32(uid) & (k_slots - 1);
        for (unsigned n = 0; n < k_slots; n++, i = (i + 1) & (k_slots - 1)) {
            const uint64_t w = g_words[i].load(std::memory_order_relaxed);
            if (w == 0) break;
            if (static_cast<uint32_t>(w >> 32) == uid) {
                found = w;
                break;
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_seq.load(std::memory_order_relaxed) == s1) return found;
    }
    return 0;
}

}  // namespace

extern "C" void zvsd_p2p_status_begin(void) {
    g_seq.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    for (auto &w : g_words) w.store(0, std::memory_order_relaxed);
}

extern "C" void zvsd_p2p_status_put(uint32_t uid, int state) {
    uint32_t i = zv_hash32(uid) & (k_slots - 1);
    for (unsigned n = 0; n < k_slots; n++, i = (i + 1) & (k_slots - 1)) {
        if (g_words[i].load(std::memory_order_relaxed) != 0) continue;
        g_words[i].store(static_cast<uint64_t>(uid) << 32 | k_present | (static_cast<unsigned>(state) & 7u),
                         std::memory_order_relaxed);
        return;
    }
}

extern "C" void zvsd_p2p_status_end(void) {
    g_seq.fetch_add(1, std::memory_order_release);
}

int zvsd_peer_exists(unsigned userid) {
    return lookup(userid) != 0 ? 1 : 0;
}

int zvsd_peer_link_state(unsigned userid) {
    return static_cast<int>(lookup(userid) & 7u);
}

// Core destroy: the peer records (with their links), then the peer sockets and the path
// table; the status functions answer 0 from then on.
void zvsd_peer_tables_free(void) {
    zvsd_group_free_all();
    zvsd_p2p_reset();
    zvsd_p2p_status_begin();
    zvsd_p2p_status_end();
}
