// The acceleration library's side of the divert adapter layer (zv_tun_divert.cpp implements
// os/zv_tun.h without any device): where the packets that the sessions write to an adapter
// go. Each one is counted and handed to the host's serverback callback without its 4-byte
// packet word.
//
// Threads: the callback and the counter are set and read from any host thread (single
// words, atomic); packets are delivered on the loop thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zv_tun_divert_serverback_t)(void *context, const unsigned char *packet, int length);

// Installs the callback and its context (null removes the callback). The pair is two
// words: the callback is cleared, the context stored, then the new callback. A host that
// replaces one callback by another while packets flow may see one packet delivered to
// the old callback with the new context; install it before the loop runs and remove it
// when the host's divert thread ends.
void zv_tun_divert_set_serverback(zv_tun_divert_serverback_t cb, void *context);
// Bytes written to the adapters since the last reset, packet words included; wraps at 2^32.
uint32_t zv_tun_divert_from_server(void);
void zv_tun_divert_reset(void);

#ifdef __cplusplus
}
#endif
