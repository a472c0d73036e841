// The direct-write buffer of the acceleration library: the host's diverted packets are
// framed here and sent to the acceleration server on the host's divert thread.
//
// Layout: 12 bytes of disguise prefix (mode 0, written once by init), then the data part:
// bytes 0..31 the SaaS data header, 32..35 the packet word 00 00 08 00, the packet from 36
// on (so at most 2000 bytes). A cipher-4 payload is rounded up to whole 16-byte blocks and
// can run up to 12 bytes past the data part: the tail room takes it. The capacity word
// behind it all is checked after every send as a canary.
#pragma once

#include <stdint.h>

#include "share/zv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_SAAS_DIRECT_CAP = 2036,                                        // data part
    ZV_SAAS_DIRECT_WORD = 32,                                         // packet word
    ZV_SAAS_DIRECT_PACKET = 36,                                       // packet
    ZV_SAAS_DIRECT_MAX = ZV_SAAS_DIRECT_CAP - ZV_SAAS_DIRECT_PACKET,  // 2000
};

typedef struct zv_saas_direct_s {
    uint8_t prefix[ZVSD_PREFIX_LEN];
    uint8_t data[ZV_SAAS_DIRECT_CAP];
    uint8_t tail[ZVSD_SM4_TAILROOM];
    uint8_t *data_ptr;  // data
    uint32_t capacity;  // ZV_SAAS_DIRECT_CAP, unless something wrote past the buffer
} zv_saas_direct_t;

extern zv_saas_direct_t zv_saas_direct;

// The to-server counter cleared; prefix, pointer and capacity set (saas_clt_init).
void zv_saas_direct_reset(void);

#ifdef __cplusplus
}
#endif
