// Connection tracking of the SD-WAN client: the stateful filter that keeps this client a
// client-only member of the network.
//
// Flow:
//   adapter -> send check    ICMP and TCP pass untracked; every other protocol finds or
//                            creates the record of its flow (UDP-style tracking).
//   tunnel  -> forward check ICMP passes; everything else from a peer that is itself a
//                            Windows client is dropped; a TCP segment that opens a
//                            connection (SYN without ACK) is dropped, other TCP passes;
//                            any other packet passes only as the answer to a recorded flow.
//   1 s tick -> expiry       advances the tracking clock and removes expired records
//                            (registered by the client start sequence).
//
// Packets are handed over as they sit in the send and receive buffers: ZVSD_PKT_ROOM bytes
// of packet-information word, then the IPv4 packet. Every length is checked before it is
// read; a short or malformed packet is a drop, never an over-read.
//
// Records come from a pool that grows in fixed slabs up to the table bound and is never
// shrunk while the table lives, so a steady stream of packets allocates nothing.
// Everything here runs on the loop thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_PKT_ROOM = 4,                // packet-information word in front of the IPv4 header
    ZVSD_CT_BUCKETS = 65535,          // hash buckets of the tracking table
    ZVSD_CT_LIMIT = 1048575,          // creation is refused once the count exceeds this
    ZVSD_CT_MAX = ZVSD_CT_LIMIT + 1,  // records the table can hold (pool size)
    ZVSD_CT_EXTRA_MAX = 4,            // extra bytes a record carries for the queue sockets
    ZVSD_CT_TIMEOUT_NEW = 10,         // ticks: a fresh record, ICMP, TCP/UDP seen one way
    ZVSD_CT_TIMEOUT_OTHER = 120,      // ticks: protocols other than ICMP, TCP and UDP
    ZVSD_CT_TIMEOUT_UDP_BOTH = 120,
    ZVSD_CT_TIMEOUT_TCP_BOTH = 180,
};

// Route-cache tag of a peer that is a Windows client (kind marker bytes 01 00 00 02).
#define ZVSD_WIN_CLIENT_TAG 0x02000001u

enum { ZVSD_IPPROTO_ICMP = 1, ZVSD_IPPROTO_TCP = 6, ZVSD_IPPROTO_UDP = 17, ZVSD_IPPROTO_SCTP = 132 };

// ---------------------------------------------------------------------------------------
// Packet parsing shared by the tracking and the attribute ACL.

typedef struct zvsd_pkt_info_s {
    uint32_t saddr;   // network order, as in the header
    uint32_t daddr;   // network order
    uint16_t ip_len;  // bytes of the IPv4 packet that belong to it (total length)
    uint8_t ihl;      // header length in bytes
    uint8_t proto;
    uint8_t has_l4;     // the two leading transport words below were read
    uint8_t tcp_flags;  // TCP only (0 when the flags byte is beyond the packet)
    uint8_t has_tcp_flags;
    uint8_t pad_;
    // The first two 16-bit words of the transport header, as stored in the packet
    // (network order): ports for TCP, UDP and SCTP; for ICMP the identifier stands in
    // word1 and the type and code bytes in word2 (see zvsd_pkt_parse).
    uint16_t word1;
    uint16_t word2;
} zvsd_pkt_info_t;

// Parses the IPv4 packet at ip (len bytes, without the packet-information word).
// False for anything that is not a well-formed IPv4 header inside len bytes: version 4,
// header length 20..60 and within the total length, total length within len.
// Transport words are read only when they lie inside the packet (has_l4); ICMP needs the
// identifier at transport offset 4, the other protocols their first four bytes.
bool zvsd_pkt_parse(const uint8_t *ip, size_t len, zvsd_pkt_info_t *out);

// True when the 4 kind-marker bytes of a route cache say "Windows client".
static inline bool zvsd_is_win_client_marker(const uint8_t marker[4]) {
    return marker[0] == 0x01 && marker[1] == 0x00 && marker[2] == 0x00 && marker[3] == 0x02;
}

// ---------------------------------------------------------------------------------------
// Tuples and records.

typedef struct zvsd_ct_tuple_s {
    uint8_t src[16];  // IPv4 address in the first 4 bytes (network order), rest 0
    uint16_t sport;   // network order
    uint16_t family;  // 2
    uint8_t dst[16];
    uint16_t dport;
    uint8_t proto;
    uint8_t dir;  // 0 original, 1 reply
} zvsd_ct_tuple_t;
static_assert(sizeof(zvsd_ct_tuple_t) == 40, "tuple layout is fixed");

typedef struct zvsd_ct_tnode_s {
    zvsd_ct_tuple_t tuple;
    struct zvsd_ct_tnode_s *bprev;  // bucket chain; the head's bprev is null
    struct zvsd_ct_tnode_s *bnext;
} zvsd_ct_tnode_t;

typedef struct zvsd_ct_rec_s {
    zvsd_ct_tnode_t t[2];              // [0] original, [1] reply; t[d].tuple.dir == d
    uint64_t expires;                  // ticks of the tracking clock
    uint32_t seen_both;                // set by the queue-socket flow marking only
    uint8_t extra[ZVSD_CT_EXTRA_MAX];  // belongs to the queue-socket module
    // Expiry list of the record's timeout class, oldest first; these lists together are the
    // list of all records. lnext alone links the pool's free list when the record is unused.
    struct zvsd_ct_rec_s *lprev;
    struct zvsd_ct_rec_s *lnext;
} zvsd_ct_rec_t;

typedef struct zvsd_ct_table_s zvsd_ct_table_t;

// Creates a table with the given salt (bucket seed) and bound (records it may hold,
// 1..ZVSD_CT_MAX; 0 means ZVSD_CT_MAX). Bucket heads are allocated here; records come
// from slabs allocated on demand and kept until destroy.
zvsd_ct_table_t *zvsd_ct_create(uint32_t salt, uint32_t max_records);
void zvsd_ct_destroy(zvsd_ct_table_t *t);

// Bucket of a tuple (0 .. ZVSD_CT_BUCKETS - 1).
uint32_t zvsd_ct_bucket(const zvsd_ct_table_t *t, const zvsd_ct_tuple_t *tuple);
// Tuple of a packet (with its packet-information word); false when the packet cannot be
// parsed. dir is 0.
bool zvsd_ct_tuple_of(const uint8_t *pkt, size_t len, zvsd_ct_tuple_t *out);
// Reply tuple: addresses and ports exchanged, direction inverted; ICMP keeps the
// identifier and maps the type to its answer (8<->0, 13<->14, 15<->16, 17<->18). False
// for an ICMP type without an answer.
bool zvsd_ct_invert(const zvsd_ct_tuple_t *orig, zvsd_ct_tuple_t *reply);

// Lookup of a tuple in either direction; null when absent.
zvsd_ct_rec_t *zvsd_ct_find(const zvsd_ct_table_t *t, const zvsd_ct_tuple_t *tuple, int *dir_out);

// Send check for a packet read from the adapter: true pass, false drop.
bool zvsd_ct_send_check(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len);
// Forward check for a data packet from a peer whose route cache carries tag.
bool zvsd_ct_forward_check(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len, uint32_t tag);
// The lookup and creation steps of the send check without its protocol exceptions (for the
// queue sockets): the record of the packet's flow, refreshed, or a new one with extra_len
// zeroed extra bytes (at most ZVSD_CT_EXTRA_MAX). Null when the packet has no tuple, the
// tuple cannot be inverted or the table is full.
zvsd_ct_rec_t *zvsd_ct_find_or_create(zvsd_ct_table_t *t, const uint8_t *pkt, size_t len, size_t extra_len);
// Marks a record as seen in both directions (longer timeouts from the next refresh on).
void zvsd_ct_mark_both(zvsd_ct_rec_t *rec);

// One second: clock + 1, then every record whose expiry is not later than the clock goes.
// Costs O(expired records), not O(table).
void zvsd_ct_tick(zvsd_ct_table_t *t);
// Removes every record (logout, destroy); the pool stays for reuse.
void zvsd_ct_clear(zvsd_ct_table_t *t);

uint32_t zvsd_ct_count(const zvsd_ct_table_t *t);
uint64_t zvsd_ct_clock(const zvsd_ct_table_t *t);
// Slabs allocated so far (tests: the hot path allocates nothing once warm).
uint32_t zvsd_ct_slabs(const zvsd_ct_table_t *t);

// ---------------------------------------------------------------------------------------
// The client's table: one per core, created at the SD-WAN start with a salt drawn from
// the wall-clock-seeded C generator, cleared at logout and destroyed with the core.

void zvsd_clt_conn_init(void);
void zvsd_clt_conn_free(void);
void zvsd_clt_conn_clear(void);
void zvsd_clt_conn_tick(void);
bool zvsd_clt_send_check(const uint8_t *pkt, size_t len);
bool zvsd_clt_forward_check(const uint8_t *pkt, size_t len, uint32_t tag);
zvsd_ct_table_t *zvsd_clt_conn_table(void);

#ifdef __cplusplus
}
#endif
