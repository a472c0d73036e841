// Status reports to the report server.
//
// Flow:
//   5-second tick (counter C)  -> mask of the reports due: peer links while the SD-WAN
//                                 session is up, traffic every second tick of it (not in
//                                 saving mode), SaaS state every second tick while the SaaS
//                                 session is up, the conflict report after a login
//   mask not empty             -> more than 9 reports lost: reset first; connect on demand
//                                 (one non-blocking TCP connection); while it is still being
//                                 established nothing is sent this tick
//   connected                  -> each report: JSON text behind the 48-byte report header,
//                                 sealed with the report context, appended to the FIFO queue
//   socket writable            -> the queue is flushed in order; a partial send is resumed
//                                 at the next writability, any hard error resets
//
// Reset (any error, logout, configuration change of the report server): the connection
// closes and the queue is discarded; reports are never retransmitted. Nothing is read back
// from the server.
//
// Everything runs on the core's loop thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "base/zv_event.h"
#include "client/zv_sdwan_group.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_REPORT_PERIOD_SEC = 5,     // report tick
    ZVSD_REPORT_QUEUE_MAX = 100,    // queued messages before reports are lost
    ZVSD_REPORT_LOST_MAX = 9,       // more lost reports than this force a reconnect
    ZVSD_REPORT_SOCK_BUF_MIB = 10,  // send and receive buffers of the connection
    ZVSD_REPORT_RATE_DIVISOR = 10,  // per-second values: bytes since the last report / 10
};

// Report mask bits, and the report types they send.
enum {
    ZVSD_REPORT_M_LINKS = 1u << 0,     // 'Z'
    ZVSD_REPORT_M_TRAFFIC = 1u << 1,   // '['
    ZVSD_REPORT_M_SAAS = 1u << 2,      // 'i'
    ZVSD_REPORT_M_CONFLICT = 1u << 4,  // ']'
};
enum {
    ZVSD_REPORT_T_LINKS = 'Z',
    ZVSD_REPORT_T_TRAFFIC = '[',
    ZVSD_REPORT_T_CONFLICT = ']',
    ZVSD_REPORT_T_SAAS = 'i',
};
// Value of "type" in the peer-link report.
enum { ZVSD_REPORT_LINKS_KIND = 2 };

// One queued message: the sealed frame and how much of it the socket has taken.
typedef struct zvsd_report_msg_s {
    struct zvsd_report_msg_s *next;
    uint32_t len;
    uint32_t sent;
    uint8_t data[];
} zvsd_report_msg_t;

typedef struct zvsd_report_s {
    int sock;                 // -1 when none
    zv_event_node_t *node;    // loop registration of sock (interest: write or nothing)
    zvsd_report_msg_t *head;  // FIFO queue
    zvsd_report_msg_t *tail;
    uint32_t count;        // queued messages
    uint32_t lost;         // D: reports lost because the queue was full
    uint64_t ticks;        // C: report ticks since the loop started
    uint8_t conflict_due;  // a login was acknowledged since the last conflict report
    zv_event_node_t *tick_node;
} zvsd_report_t;

extern zvsd_report_t zvsd_report;

// Registers the 5-second report tick (loop entry).
void zvsd_report_tick_start(void);
// One report tick (C is incremented first).
void zvsd_report_tick(void);
// Reports due at tick C: ZVSD_REPORT_M_* bits.
unsigned zvsd_report_mask(uint64_t c, bool sdwan_logged_in, bool saas_logged_in, bool conflict_due,
                          bool saving_mode);

// Closes the connection, frees the queue, clears the lost counter and the connected flag.
void zvsd_report_reset(void);
// The conflict report is due (after every login acknowledgement).
void zvsd_report_conflict_due(void);
// Starts resolving the report server's name (client start sequence).
void zvsd_report_resolve(const zvsd_clt_t *clt);

// Connects to the report server unless a socket exists. 0 when a socket exists or was made
// (connected or still connecting: see ZVSD_F_REPORT_CONNECTED), -1 on failure.
int zvsd_report_connect(const zvsd_clt_t *clt);
// Queues one report: the JSON text framed and sealed. False when the queue is full (the
// report is lost and counted) or the message could not be queued (the connection is reset).
bool zvsd_report_send(uint8_t type, const cJSON *json);

// Report bodies (the caller owns the result; null only when out of memory). wall_sec is the
// wall clock in seconds. The traffic and SaaS bodies clear the "since" counters they report.
cJSON *zvsd_report_links_json(const zvsd_clt_t *clt, int64_t wall_sec);
cJSON *zvsd_report_traffic_json(const zvsd_clt_t *clt, int64_t wall_sec);
cJSON *zvsd_report_saas_json(uint32_t saas_uid, int64_t wall_sec, zvsd_traffic_t *traffic,
                             const zvsd_link_stats_t *stats);
cJSON *zvsd_report_conflict_json(const zvsd_clt_t *clt, int64_t wall_sec);

// Loss percent and average round trip reported for a peer: its direct path's values when a
// path is connected, otherwise those of its forward checks.
void zvsd_report_peer_quality(const zvsd_peer_t *peer, uint32_t *loss, uint32_t *rtt);

#ifdef __cplusplus
}
#endif
