// The message hash and the pseudo-random generator. Both are built on the three hash
// constants every peer of the protocol shares (share/zv_proto_consts.h), so they live
// beside the wire protocol rather than in the runtime base: a peer that checks a header's
// hash must compute it with the same constants as the sender.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message hash and bucket key: (((x + c) * c) / d) * n modulo 2^32 with the shared
// protocol constants (zv_proto()).
uint32_t zv_hash32(uint32_t x);
// Pseudo-random generator on a 64-bit state seeded once from the wall clock:
// state = ((state * c) / d) * n; returns the low 32 bits.
uint32_t zv_rand32(void);
// Reseeds the generator (tests; the first zv_rand32 seeds from the wall clock).
void zv_rand_seed(uint64_t seed);

#ifdef __cplusplus
}
#endif
