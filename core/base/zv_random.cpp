#include "base/zv_random.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "base/zv_utils.h"

namespace {
// One getrandom call serves many values; everything runs on the loop thread.
uint32_t g_pool[64];
unsigned g_left = 0;

void refill() {
    size_t got = 0;
    while (got < sizeof g_pool) {
        ssize_t n = getrandom(reinterpret_cast<uint8_t *>(g_pool) + got, sizeof g_pool - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ZV_ERR("random source failure: %s\n", strerror(errno));
            exit(1);
        }
        got += static_cast<size_t>(n);
    }
    g_left = sizeof g_pool / sizeof g_pool[0];
}
}  // namespace

extern "C" uint32_t zv_secure_rand32(void) {
    if (g_left == 0) refill();
    uint32_t v = g_pool[--g_left];
    g_pool[g_left] = 0;  // a value handed out is not kept
    return v;
}

extern "C" uint16_t zv_secure_seed16(void) {
    uint16_t v;
    do v = static_cast<uint16_t>(zv_secure_rand32());
    while (v == 0);
    return v;
}
