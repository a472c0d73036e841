// Interface set and queue sockets: besides the main socket to the forward server, one
// extra UDP socket per configured uplink ("queue socket"), connected to the server's port
// + 1 + i. The set's mode decides how tunnel data uses them:
//   0  no queue sockets beyond the default
//   1  one interface at a time (the current one), rotated on fail-over by the session
//   2  several interfaces: every new flow takes the next slot of a weighted schedule and
//      keeps it (its mark lives in the flow's connection record) while the slot is usable
//
// On Linux each queue socket is bound to its interface (SO_BINDTODEVICE, with the
// interface's first IPv4 address as source), so it leaves through that uplink whatever the
// routing table prefers. A name that is no interface of this machine gets an unbound socket.
// A 1-second check closes the queue of an interface that went down (its flows move to the
// other slots) and reopens it when the interface is back.
//
// Everything runs on the core's loop thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_QSOCK_MODE_DEFAULT = 0,
    ZVSD_QSOCK_MODE_BIND = 1,
    ZVSD_QSOCK_MODE_MULTI = 2,
    ZVSD_QSOCK_SCHED_MAX = 80,  // entries of the weighted schedule
    ZVSD_QSOCK_F_USABLE = 4,    // slot flag: the slot may carry data
    ZVSD_QSOCK_F_OPENED = 20,   // flags of a freshly opened slot
    ZVSD_QSOCK_NONE = 255,      // mark: no slot / no peer interface yet
    ZVSD_QSOCK_DIR_ORIGINAL = 1,
    ZVSD_QSOCK_DIR_REPLY = 2,
};

// The 4 bytes a flow's connection record carries for the queue sockets.
typedef struct zvsd_qsock_mark_s {
    uint8_t slot;     // slot index, ZVSD_QSOCK_NONE before the first choice
    uint8_t iface;    // queue the peer sent from, ZVSD_QSOCK_NONE when unknown
    uint8_t last;     // last direction (1 original, 2 reply)
    uint8_t dirbits;  // bit 0 seen as original, bit 1 seen as reply
} zvsd_qsock_mark_t;

// ---- the set --------------------------------------------------------------------------

// Slots closed, counters cleared, then per mode: 0 one interface in use; 1 the first name
// becomes the bind name (needs one); 2 the weighted schedule is built. -1 on a bad mode or
// missing bind name.
int zvsd_qsock_init(zvsd_qsock_t *set);
// Mode 1 clears the bind name, mode 2 rewinds the schedule. -1 on a bad mode.
int zvsd_qsock_reset(zvsd_qsock_t *set);
// Next slot for a new flow (mode 0: selector mod count; 1: the current index; 2: the next
// schedule entry). -1 on a bad mode or an empty schedule.
int zvsd_qsock_select(zvsd_qsock_t *set, uint8_t selector);
bool zvsd_qsock_usable(const zvsd_qsock_t *set, int index);
void zvsd_qsock_rotate(zvsd_qsock_t *set);
void zvsd_qsock_fail_inc(zvsd_qsock_t *set);
void zvsd_qsock_fail_reset(zvsd_qsock_t *set);
bool zvsd_qsock_all_tried(const zvsd_qsock_t *set);
// Interface names (at most 16 bytes with the terminator); false (buf "") when there is none.
bool zvsd_qsock_current_name(const zvsd_qsock_t *set, char buf[16]);
bool zvsd_qsock_ifname(const zvsd_qsock_t *set, unsigned index, char buf[16]);
bool zvsd_qsock_has_ifaces(const zvsd_qsock_t *set);
bool zvsd_qsock_multiple(const zvsd_qsock_t *set);
bool zvsd_qsock_is_multi(const zvsd_qsock_t *set);
// The schedule of mode 2 (null and 0 otherwise).
const uint8_t *zvsd_qsock_schedule(const zvsd_qsock_t *set, unsigned *len);

// ---- sockets --------------------------------------------------------------------------

// Opens one queue socket per interface in use to set->server_addr at set->base_port + i
// (the session sets both right after opening the main socket). Last socket or -1.
int zvsd_qsock_open(zvsd_clt_t *clt, zvsd_qsock_t *set);
// Closes every queue socket of the set.
void zvsd_qsock_close(zvsd_qsock_t *set);
// The same when the set itself is released (each socket logged).
void zvsd_qsock_destroy(zvsd_qsock_t *set);
// One second: queues of interfaces that went down are closed, those that came back open.
void zvsd_qsock_check(zvsd_qsock_t *set);
// True when tunnel data may use the queue sockets (several interfaces, at least one open).
bool zvsd_qsock_in_use(const zvsd_qsock_t *set);

// ---- data path ------------------------------------------------------------------------

// Mark of the flow of pkt (packet word + IPv4 packet, len bytes) in the connection table:
// found and refreshed, or created; null when the packet has no tuple or the table is full.
zvsd_qsock_mark_t *zvsd_qsock_mark(const uint8_t *pkt, size_t len);
// Queue socket for an outbound data message: a flow keeps its slot while it is usable, else
// takes a new one. Sets *nibbles (low: own queue + 1, high: peer's queue + 1) and *local,
// *remote (255 none). -1 when no queue can carry it (the main socket does).
int zvsd_qsock_out(zvsd_qsock_t *set, const uint8_t *pkt, size_t len, uint8_t flow, uint8_t *nibbles,
                   unsigned *local, unsigned *remote);
// Inbound data: remembers the queue the peer sent the flow from (low nibble - 1).
void zvsd_qsock_in(zvsd_qsock_t *set, const uint8_t *pkt, size_t len, uint8_t nibbles);

// Provided by the session: queue sockets are read and closed like the main socket.
int zvsd_session_sock_read_cb(int fd, void *user, int *events, int what);
void zvsd_session_sock_close(int fd);

#ifdef __cplusplus
}
#endif
