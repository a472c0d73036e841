// Direct peer-to-peer paths.
//
// Flow:
//   peer record created / admitted -> zvsd_p2p_link_new: one link per peer that may be
//                                     reached directly (idle, state 0)
//   p2p tick (1 s), idle link      -> rendezvous burst: four '@' requests from the peer
//                                     sockets to the rendezvous server
//   'A' from the rendezvous server -> candidates of the peer (its NAT-mapped addresses),
//                                     connect round phase 0: 'B' requests with IP TTL 5
//   p2p tick, states 1 and 2       -> connect rounds with TTL 10, then the normal TTL;
//                                     after five rounds the link gives up
//   'B' received                   -> the side with the higher user id answers; the lower
//                                     one opens a path on the answer and sends 'C'
//   'C' received                   -> answered with 'E'; the higher side opens its path here
//   p2p tick, state 10             -> a keepalive 'C' on every path every 3 s; a path that
//                                     missed five in a row is removed
//   data                           -> forwarding sends on path (flow hash mod path count);
//                                     data received on a path resets its miss counter
//
// The module owns the peer sockets (up to 8 UDP sockets bound to 0.0.0.0), the path table
// (5,000 buckets) and the list of links; each link belongs to its peer record.
// Everything runs on the core's loop thread, except zvsd_peer_exists and
// zvsd_peer_link_state, which read a snapshot published by the loop thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "share/zv_msg.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zvsd_peer_s;

enum {
    ZVSD_P2P_MAX_SOCKS = 8,        // peer sockets
    ZVSD_P2P_PORT_TRIES = 200,     // local ports tried for them
    ZVSD_P2P_SOCK_BUF_MIB = 1,     // send and receive buffers
    ZVSD_P2P_MAX_PATHS = 4,        // path slots of a link
    ZVSD_P2P_PATH_BUCKETS = 5000,  // path table
    ZVSD_P2P_KEEP_MISS_MAX = 5,    // keepalives without answer before a path is removed
    ZVSD_P2P_KEEP_EVERY = 3,       // seconds between keepalives of one link
    ZVSD_P2P_ROUNDS = 5,           // connect rounds per announcement
    ZVSD_P2P_TTL_PHASE0 = 5,       // IP TTL of the first round
    ZVSD_P2P_TTL_PHASE1 = 10,      // IP TTL of the second round
    ZVSD_P2P_SAMELAN_MAX = 60,     // same-LAN announcements before a link freezes
    ZVSD_P2P_RDV_PORTS = 64,       // rendezvous ports p2pcatd_port + 0 .. 63
    ZVSD_P2P_BURST = 4,            // '@' requests per rendezvous burst
    ZVSD_P2P_RDV_EVERY = 5,        // an idle link asks the rendezvous every 5 s
    ZVSD_P2P_WAN_PERIOD_SEC = 60,  // WAN address refreshed at most this often
};

// Link states.
enum {
    ZVSD_LINK_IDLE = 0,
    ZVSD_LINK_PHASE1 = 1,  // connect round with TTL 5 done
    ZVSD_LINK_PHASE2 = 2,  // connect rounds with TTL 10 and the normal TTL
    ZVSD_LINK_CONNECTED = 10,
};

// ---- wire layout -----------------------------------------------------------------------------
// '@' rendezvous request (zvsd_p2p_head_t, 48 bytes, no body), client -> rendezvous server:
//   12 own user id | 16 peer user id | 20 client kind (u16, always 1) | 22 own `pretend`
//   23 request index within the burst (0..3) | 24 index of the sending peer socket
//   25 flags (bit 2: the address at 26 is the configured public address)
//   26 p2p_host, else the current WAN address (u32, host order) | 34 local port (u16)
// 'A' candidate announcement (zvsd_p2p_head_t + body), rendezvous server -> client;
// length = 48 + 16 + candidate bytes:
//   12 peer's user id | 16 own user id | 25 flags (ZVSD_P2P_F_*) | 30 signature (host order)
//   48 four local peer-socket indices | 52 candidate bytes (u16 big-endian, multiple of 6)
//   54 expected path count | 55..63 reserved | 64 candidates: IPv4 address, port (network order)
// 'B' connect request / reply (zvsd_p2p_head_t), client <-> client:
//   12 sender | 16 receiver | 22 sender's `pretend` | 30 signature (0 in replies)
// 'C' path keepalive (zvsd_msg_head_t), client <-> client:
//   8 hash = probe id | 20 sender | 30 signature (host order)
// 'E' keepalive acknowledgement (zvsd_msg_head_t): 8 zv_hash32(hash of the 'C') | 20 sender
enum {
    ZVSD_RDV_OFF_KIND = 20,
    ZVSD_RDV_OFF_PRETEND = 22,
    ZVSD_RDV_OFF_INDEX = 23,
    ZVSD_RDV_OFF_SOCK = 24,
    ZVSD_RDV_OFF_FLAGS = 25,
    ZVSD_RDV_OFF_ADDR = 26,
    ZVSD_RDV_OFF_PORT = 34,
    ZVSD_RDV_KIND_CLIENT = 1,
    ZVSD_RDV_F_PUBLIC = 0x04,

    ZVSD_CAND_OFF_SOCKS = 48,
    ZVSD_CAND_OFF_LEN = 52,
    ZVSD_CAND_OFF_EXPECT = 54,
    ZVSD_CAND_OFF_LIST = 64,
    ZVSD_CAND_BODY = 16,
    ZVSD_CAND_ENTRY = 6,

    ZVSD_P2P_OFF_SIGNATURE = 30,  // 'B' (p2p header) and 'C' (msg header)
};

// ---- records ---------------------------------------------------------------------------------

typedef struct zvsd_p2p_path_s {
    int sock;       // local peer socket
    uint32_t addr;  // remote address, network order
    uint16_t port;  // remote port, host order (as the receive path and the senders use it)
    uint16_t miss;  // keepalives sent since the last sign of life
    zvsd_link_stats_t stats;
    struct zvsd_p2p_link_s *link;  // owner (null while not in a slot)
    struct zvsd_p2p_path_s *bprev, *bnext;
} zvsd_p2p_path_t;

typedef struct zvsd_p2p_link_s {
    uint32_t rdv_addr;  // rendezvous server the announcement must come from, network order
    uint32_t peer_uid;
    uint8_t state;     // ZVSD_LINK_*
    uint8_t attempts;  // rendezvous bursts
    uint8_t rounds;    // connect rounds of the current announcement
    uint8_t nconn;     // connected paths (slots 0 .. nconn-1)
    uint8_t nexpect;   // paths the announcement expects
    uint16_t samelan_count;
    uint8_t samelan;        // the last announcement said "same LAN"
    uint8_t samelan_limit;  // frozen until the ACL is re-evaluated
    uint8_t forced;         // the peer-to-peer ACL forces direct paths
    uint16_t cand_len;      // candidate bytes (0: none)
    uint8_t *cand;          // owned
    uint32_t signature;
    uint8_t socks[ZVSD_P2P_MAX_PATHS];  // local socket indices to connect from
    zvsd_p2p_path_t *paths[ZVSD_P2P_MAX_PATHS];
    struct zvsd_p2p_link_s *prev, *next;  // all links
} zvsd_p2p_link_t;

// ---- links and paths -------------------------------------------------------------------------

// A new idle link for the peer, put into the list of links (the peer record holds it).
zvsd_p2p_link_t *zvsd_p2p_link_new(uint32_t peer_uid);
// Frees every path of the link, takes it out of the list and frees it.
void zvsd_p2p_link_free(zvsd_p2p_link_t *link);
// Forced flag from the peer-to-peer ACL (state 2).
void zvsd_p2p_link_refresh(const zvsd_clt_t *clt, zvsd_p2p_link_t *link);
// ACL re-evaluation: the same-LAN flags are cleared (a frozen link runs again).
void zvsd_p2p_link_thaw(zvsd_p2p_link_t *link);
// Drops every path of the link (candidates kept); a connected link goes back to idle.
void zvsd_p2p_link_drop_paths(zvsd_p2p_link_t *link);
zvsd_p2p_link_t *zvsd_p2p_links(void);
uint32_t zvsd_p2p_link_count(void);

// Path of (socket, remote address network order, remote port host order); with create a
// missing one is made (not yet in a link's slot).
zvsd_p2p_path_t *zvsd_p2p_path_get(int sock, uint32_t addr, uint16_t port, bool create);
// Takes the path out of the table and its link's slot and frees it.
void zvsd_p2p_path_free(zvsd_p2p_path_t *path);
uint32_t zvsd_p2p_path_count(void);
// Bucket of (socket, address, port): lookup3's final mix of the three values, each
// increased by 0xdeadbeef, mod 5,000.
uint32_t zvsd_p2p_path_bucket(int sock, uint32_t addr, uint16_t port);

// ---- sockets and the tick ----------------------------------------------------------------------

// Creates the peer sockets when none exist (and no peer ACL is configured or a link exists).
void zvsd_p2p_init(zvsd_clt_t *clt);
// Closes every peer socket; returns how many were open.
int zvsd_p2p_close_all(zvsd_clt_t *clt);
// Closes the peer sockets and creates them again.
void zvsd_p2p_sockets_recreate(zvsd_clt_t *clt);
int zvsd_p2p_sock_count(void);
int zvsd_p2p_sock(unsigned idx);            // -1 when none
uint16_t zvsd_p2p_sock_port(unsigned idx);  // 0 when none
// Client start sequence: WAN address, peer sockets, rendezvous name and the p2p tick.
void zvsd_p2p_start(zvsd_clt_t *clt);
// The 1-second p2p tick; its counter P counts the ticks that had a link.
void zvsd_p2p_tick(zvsd_clt_t *clt);
uint32_t zvsd_p2p_ticks(void);
// The local WAN address cache (network order, 0 unknown): refreshed at most every 60 s
// unless force is set.
uint32_t zvsd_p2p_wan_refresh(bool force);

// One rendezvous burst for the link to addr (network order); returns the requests sent.
int zvsd_p2p_rdv_burst(zvsd_clt_t *clt, zvsd_p2p_link_t *link, uint32_t addr);
// One connect round with phase 0 (announcement), 1 or 2 (the link's state at a tick).
void zvsd_p2p_connect_round(zvsd_clt_t *clt, zvsd_p2p_link_t *link, int phase);
// Sends a keepalive on the path (miss counter + 1, probe recorded).
int zvsd_p2p_keepalive(zvsd_clt_t *clt, zvsd_p2p_path_t *path);

// Handlers of 'A', 'B', 'C' and 'E' (header in host order) and their registration.
// True when addr is the rendezvous server that the link to peer_uid asked for candidates.
bool zvsd_p2p_rdv_sender(uint32_t peer_uid, uint32_t addr);
int zvsd_handle_p2p_cand(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_p2p_conn(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_p2p_keep(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_handle_p2p_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
void zvsd_p2p_set_handlers(void);

// ---- node status ---------------------------------------------------------------------------------

// Direct-link state of a peer as zvsd_get_node_status_ex reports it: 0 no reachable peer,
// 1 direct path up, 2 server only, 3 forced and complete, 4 forced and not complete.
int zvsd_p2p_peer_state(const struct zvsd_peer_s *peer);
// Publishes the status of every peer for the status functions (loop thread; also run by
// every p2p tick).
void zvsd_p2p_status_publish(void);
// The published snapshot (zv_sdwan_p2p_status.cpp): a publication is begin (all entries
// dropped), put for every peer, end; readers never see one half done.
void zvsd_p2p_status_begin(void);
void zvsd_p2p_status_put(uint32_t uid, int state);
void zvsd_p2p_status_end(void);

// Everything back to the start (sockets closed, links and paths freed); tests and destroy.
void zvsd_p2p_reset(void);

#ifdef __cplusplus
}
#endif
