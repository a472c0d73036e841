// Sender checks of the receive path: which socket and which sender each message type is
// taken from. The message layer validates and deciphers a datagram and then asks
// zvsd_recv_gate before the keepalive hook and the handler run; everything the gate refuses
// is dropped and counted here.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zvsd_clt_s;

// Reasons a message is dropped by the gate. Each has a counter and at most one WARN line a
// second carrying the number dropped since the previous line.
typedef enum zvsd_recv_drop {
    ZVSD_DROP_TYPE = 0,    // a type this client never receives (its own requests, reports)
    ZVSD_DROP_SOCKET,      // a known type on a socket kind it does not belong to
    ZVSD_DROP_SESSION,     // a session message on a server socket that is not the session's
    ZVSD_DROP_CENTER,      // on the center socket, but not from the center
    ZVSD_DROP_PATH,        // direct-path traffic from an address that is no known path
    ZVSD_DROP_RENDEZVOUS,  // a candidate announcement not from the peer's rendezvous server
    ZVSD_DROP_COUNT
} zvsd_recv_drop_t;

// Where a message came from, as the gate sees it (one bit each).
enum {
    ZVSD_FROM_SESSION = 0x01,  // main or queue socket of the logged-in session
    ZVSD_FROM_SERVER = 0x02,   // any forwarding-server socket (probe sockets too)
    ZVSD_FROM_CENTER = 0x04,   // the center socket, sent by the center
    ZVSD_FROM_RDV = 0x08,      // a peer socket, sent by the peer's rendezvous server
    ZVSD_FROM_PEER = 0x10,     // a peer socket, any sender (the handler authenticates it)
    ZVSD_FROM_PATH = 0x20,     // a peer socket, sent from the address of a known path
    ZVSD_FROM_SAAS = 0x40,     // the SaaS socket
};

// The origins a type is accepted from (0: never received by a client).
unsigned zvsd_recv_accepts(unsigned type);
// The gate installed into the message layer: true lets the message through.
bool zvsd_recv_gate(struct zvsd_clt_s *clt, const uint8_t *msg, const zvsd_sockinfo_t *si);
// Installs the gate (called by the lifecycle's init).
void zvsd_recv_gate_install(void);

// For handlers that refuse a sender after looking deeper than the gate: counts and logs the
// drop like the gate does. Returns -1 (a handler's failure result).
int zvsd_recv_refuse(zvsd_recv_drop_t reason, const uint8_t *msg, const zvsd_sockinfo_t *si);

uint64_t zvsd_recv_drop_count(zvsd_recv_drop_t reason);
const char *zvsd_recv_drop_name(zvsd_recv_drop_t reason);
void zvsd_recv_drops_reset(void);

#ifdef __cplusplus
}
#endif
