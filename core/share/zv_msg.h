// The wire format of the tunnel core: the seven header families, the message types, byte
// order, seed and hash, the header checksum, the ciphers of each family, the 12-byte
// disguise prefix, the send helpers and the receive path with its handler table.
//
// Sending (zvsd_seal, used by every zvsd_send_*):
//   caller builds header + body in host order in a buffer with 12 bytes of room in front
//   -> the family's integer fields go to network order
//   -> the table cipher of the family's context enciphers from offset 8 (report: 10) with the
//      seed as index; data families encipher only header bytes 8..31 so, then the payload
//      with the payload cipher named in the header
//   -> the header checksum is computed over the enciphered header and stored big-endian
//   -> prefix + message go out as one datagram (center and report stream: no prefix).
// Receiving (zvsd_recv_msg): type, length, version and checksum are checked on the bytes as
// received, then the message is deciphered, converted to host order and handed to the
// handler of its type. A failed check drops the one message with a DEBUG line.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "share/zv_proto_consts.h"
#include "share/zv_tcipher.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zvsd_clt_s;

// ---- the context the layer works on ------------------------------------------------------

// Device key record as sent to the center and in report headers: type word, 16 key bytes.
typedef struct zvsd_key_record_s {
    uint32_t type;  // ZVSD_KEY_TYPE
    uint8_t key[16];
} zvsd_key_record_t;

enum {
    ZVSD_KEY_TYPE = 0x02000001,  // type word of the device key record
    ZVSD_RECV_BUF_SIZE = 65536,  // one datagram, prefix included
};

// What the message layer keeps between calls: the keyed cipher contexts, the values that
// go into headers (center session value, session token, device key record), the center
// socket and the receive buffer. The owner (the tunnel core) hands it over once with
// zvsd_wire_bind; until then the layer works on a context of its own (lab servers and
// tests that only seal and open messages need nothing more).
typedef struct zvsd_wire_s {
    zv_tcipher_t tc[ZV_TC_COUNT];  // indexed by zv_tcipher_ctx_id; keyed by zvsd_msg_keys_setup
    uint32_t center_session;       // echoed by the center; drawn from the secure random source
    uint32_t session_token;        // from the last login acknowledgement
    union {
        zvsd_key_record_t key;
        uint8_t key_record[20];
    };
    int center_sock;     // -1 when none
    uint32_t recv_size;  // bytes of recv_buf offered to one receive (0: all)
    uint8_t recv_buf[ZVSD_RECV_BUF_SIZE];
} zvsd_wire_t;

// Hands the layer the context it works on (null: its own default context).
void zvsd_wire_bind(zvsd_wire_t *w);
// The context in use.
zvsd_wire_t *zvsd_wire(void);

// ---- message types -------------------------------------------------------------------------
enum zvsd_msg_type {
    ZVSD_T_LOGIN = 0,            // msg: login / login acknowledgement
    ZVSD_T_LOGOUT = 1,           // msg: logout (sent twice)
    ZVSD_T_KEEP = 2,             // msg: keepalive
    ZVSD_T_KEEP_ACK = 3,         // msg: keepalive acknowledgement
    ZVSD_T_ROUTE = 6,            // msg: route-cache upload block / route broadcast request
    ZVSD_T_ROUTE_ACK = 7,        // msg: route broadcast reply / route-cache block acknowledgement
    ZVSD_T_GROUP = 8,            // msg: group registration block
    ZVSD_T_GROUP_ACK = 9,        // msg: group registration acknowledgement
    ZVSD_T_NOTIFY = 10,          // msg: notify request
    ZVSD_T_NOTIFY_ACK = 11,      // msg: notify acknowledgement
    ZVSD_T_LOGOFF = 12,          // msg: forced logoff
    ZVSD_T_PROBE = 13,           // msg: server probe
    ZVSD_T_PROBE_ACK = 14,       // msg: server probe acknowledgement
    ZVSD_T_DATA = '0',           // fwd: tunnel data
    ZVSD_T_FWD_CHECK = '1',      // fwd: forward check
    ZVSD_T_FWD_CHECK_ACK = '2',  // fwd: forward check reply
    ZVSD_T_RDV_REQ = '@',        // p2p layout, only received by the rendezvous server
    ZVSD_T_P2P_CAND = 'A',       // p2p: peer candidates
    ZVSD_T_P2P_CONN = 'B',       // p2p: direct-path connect
    ZVSD_T_P2P_KEEP = 'C',       // msg: direct-path keepalive
    ZVSD_T_P2P_KEEP_ACK = 'E',   // msg: direct-path keepalive acknowledgement
    ZVSD_T_CTR_REJECT = 'P',     // ctr: reject
    ZVSD_T_CTR_REQUEST = 'Q',    // ctr: configuration request
    ZVSD_T_CTR_BLOCK = 'R',      // ctr: configuration block
    ZVSD_T_CTR_BLOCK_ACK = 'S',  // ctr: configuration block acknowledgement
    ZVSD_T_REPORT_Z = 'Z',       // report: state reports
    ZVSD_T_REPORT_LB = '[',
    ZVSD_T_REPORT_RB = ']',
    ZVSD_T_SAAS_LOGIN = 'd',     // saas_msg: login / acknowledgement
    ZVSD_T_SAAS_LOGOUT = 'e',    // saas_msg: logout
    ZVSD_T_SAAS_KEEP = 'f',      // saas_msg: keepalive
    ZVSD_T_SAAS_KEEP_ACK = 'g',  // saas_msg: keepalive acknowledgement
    ZVSD_T_SAAS_DATA = 'h',      // saas_fwd: SaaS tunnel data
    ZVSD_T_SAAS_REPORT = 'i',    // report: SaaS state report
    ZVSD_T_LIMIT = 106,          // types at or above this are invalid
};

// ---- header families -----------------------------------------------------------------------
typedef enum zvsd_family {
    ZVSD_FAM_MSG = 0,
    ZVSD_FAM_FWD = 1,
    ZVSD_FAM_P2P = 2,
    ZVSD_FAM_CTR = 3,
    ZVSD_FAM_SAAS_MSG = 4,
    ZVSD_FAM_SAAS_FWD = 5,
    ZVSD_FAM_REPORT = 6,
    ZVSD_FAM_COUNT = 7,
    ZVSD_FAM_INVALID = -1,
} zvsd_family_t;

enum {
    ZVSD_MSG_HEAD_LEN = 48,
    ZVSD_FWD_HEAD_LEN = 32,
    ZVSD_P2P_HEAD_LEN = 48,
    ZVSD_CTR_HEAD_LEN = 24,
    ZVSD_SAAS_MSG_HEAD_LEN = 52,
    ZVSD_SAAS_FWD_HEAD_LEN = 32,
    ZVSD_REPORT_HEAD_LEN = 48,
    ZVSD_PREFIX_LEN = 12,      // disguise prefix in front of every UDP datagram but the center's
    ZVSD_FWD_PAYLOAD_PAD = 4,  // reserved word in front of the IPv4 packet of a data payload
    ZVSD_SM4_TAILROOM = 15,    // room a cipher-4 sender needs after the payload
};

// Offsets common to every UDP header.
enum {
    ZVSD_OFF_TYPE = 0,
    ZVSD_OFF_VERSION = 1,
    ZVSD_OFF_LENGTH = 2,
    ZVSD_OFF_CHECKSUM = 4,
    ZVSD_OFF_SEED = 6
};

// Every header is a packed record whose layout is the wire layout; offsets are pinned below.
#define ZVSD_PACKED __attribute__((packed))

// zvsd_msg_head_t (48 bytes): control messages with the forwarding server, peer keepalives.
//  0 type | 1 version | 2 length | 4 checksum | 6 seed | 8 hash (host order)
// 12 request id | 14 echoed request id | 16 first user id | 20 sender user id
// 24 arg0 (login: queue sockets) | 25 arg1 (login: disguise mode) | 26 session token (host order)
// 30..47 message-specific (peer keepalive: path signature at 30, host order)
// Converted: 2, 6, 12, 14, 16, 20.
typedef struct ZVSD_PACKED zvsd_msg_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t hash;
    uint16_t req_id;
    uint16_t ack_id;
    uint32_t first_uid;
    uint32_t uid;
    uint8_t arg0;
    uint8_t arg1;
    uint32_t token;
    uint8_t extra[18];
} zvsd_msg_head_t;

// zvsd_fwd_head_t (32 bytes): tunnel data and the forward check.
//  0 type '0'..'2' | 1 version | 2 length | 4 checksum | 6 seed | 8 reserved (u16)
// 10 destination POP index | 12 destination guid | 16 source user id | 20 destination user id
// 24 payload cipher | 25 flow hash | 26 queue nibbles (low: sender + 1, high: receiver + 1)
// 27 flags (bit 0 relay, bit 1 no payload) | 28 final destination user id | 32 payload
// Converted: 2, 6, 8, 10, 12, 16, 20, 28.
typedef struct ZVSD_PACKED zvsd_fwd_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint16_t reserved;
    uint16_t pop;
    uint32_t guid;
    uint32_t src_uid;
    uint32_t dst_uid;
    uint8_t cipher;
    uint8_t flow;
    uint8_t queues;
    uint8_t flags;
    uint32_t final_uid;
} zvsd_fwd_head_t;

enum { ZVSD_FWD_F_RELAY = 0x01, ZVSD_FWD_F_NO_PAYLOAD = 0x02 };

// zvsd_p2p_head_t (48 bytes): peer candidates and direct-path connect.
//  0 type '@' 'A' 'B' | 1 version | 2 length | 4 checksum | 6 seed | 8 hash (host order)
// 12 source user id | 16 destination user id | 20 reserved (u16) | 22 sender's disguise mode
// 23 reserved | 25 flags | 26 reserved | 30 path signature (host order) | 34 reserved (u16)
// 36 reserved | 48 body
// Converted: 2, 6, 12, 16, 20, 34.
typedef struct ZVSD_PACKED zvsd_p2p_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t hash;
    uint32_t src_uid;
    uint32_t dst_uid;
    uint16_t reserved20;
    uint8_t disguise;
    uint8_t reserved23[2];
    uint8_t flags;
    uint8_t reserved26[4];
    uint32_t signature;
    uint16_t reserved34;
    uint8_t reserved36[12];
} zvsd_p2p_head_t;

enum { ZVSD_P2P_F_SAME_LAN = 0x01, ZVSD_P2P_F_NO_ACL = 0x02, ZVSD_P2P_F_NOT_SAME_LAN = 0x04 };

// zvsd_ctr_head_t (24 bytes): messages with the center.
//  0 type 'P'..'S' | 1 version | 2 length | 4 checksum | 6 seed | 8 hash | 12 center session
// 16 reserved | 24 body
// Converted: 2, 6, 8, 12.
typedef struct ZVSD_PACKED zvsd_ctr_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t hash;
    uint32_t session;
    uint8_t reserved[8];
} zvsd_ctr_head_t;

// zvsd_saas_msg_head_t (52 bytes): SaaS session control.
//  0 type 'd'..'g' | 1 version | 2 length | 4 checksum | 6 seed | 8 hash | 12 SaaS user id
// 16 login: tunnel address | 20 reserved | 21 login: 1 | 22 login: disguise mode
// 23 login: area id (host order) | 27 login: group id | 31 login: upload limit
// 35 login: download limit | 39 reserved
// Converted: 2, 6, 8, 12, 16, 27, 31, 35.
typedef struct ZVSD_PACKED zvsd_saas_msg_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t hash;
    uint32_t uid;
    uint32_t addr;
    uint8_t reserved20;
    uint8_t one;
    uint8_t disguise;
    uint32_t areaid;
    uint32_t group;
    uint32_t limit_up;
    uint32_t limit_down;
    uint8_t reserved39[13];
} zvsd_saas_msg_head_t;

// zvsd_saas_fwd_head_t (32 bytes): SaaS tunnel data.
//  0 type 'h' | 1 version | 2 length | 4 checksum | 6 seed | 8 SaaS user id | 12 SaaS group id
// 16 payload cipher | 17 flow hash | 18 reserved | 32 payload
// Converted: 2, 6, 8, 12.
typedef struct ZVSD_PACKED zvsd_saas_fwd_head_s {
    uint8_t type;
    uint8_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t uid;
    uint32_t group;
    uint8_t cipher;
    uint8_t flow;
    uint8_t reserved[14];
} zvsd_saas_fwd_head_t;

// zvsd_report_head_t (48 bytes): the report stream (TCP, no prefix).
//  0 type 'Z' '[' ']' 'i' | 1 version | 2 length (u32) | 6 checksum (skipped when summing)
//  8 seed | 10 hash | 14 center session | 18 device key record (type word host order + 16 bytes)
// 38 reserved | 48 JSON text
// Converted: 2 (u32), 8, 10, 14. Enciphered from 10 with the seed at 8.
typedef struct ZVSD_PACKED zvsd_report_head_s {
    uint8_t type;
    uint8_t version;
    uint32_t length;
    uint16_t checksum;
    uint16_t seed;
    uint32_t hash;
    uint32_t session;
    uint8_t key_record[20];
    uint8_t reserved[10];
} zvsd_report_head_t;

#undef ZVSD_PACKED

// ---- header helpers ------------------------------------------------------------------------

// Header family of a received type ('0'..'2' fwd, 'A' 'B' p2p, 'P'..'S' ctr, 'd'..'g' saas_msg,
// 'h' saas_fwd, any other type below 106 msg); ZVSD_FAM_INVALID from 106 on.
zvsd_family_t zvsd_family_recv(unsigned type);
// Header family a sender uses for a type: as above, and '@' p2p, 'Z' '[' ']' 'i' report.
zvsd_family_t zvsd_family_send(unsigned type);
// Header length of a family (0 for an invalid one).
size_t zvsd_head_len(zvsd_family_t fam);
// The table-cipher context protecting a family (a zv_tcipher_ctx_id), or -1.
int zvsd_family_ctx(zvsd_family_t fam);

// Message length (host order) of a header in host order.
uint32_t zvsd_msg_length(const uint8_t *msg, zvsd_family_t fam);
// Seed (host order) of a header in host order.
uint16_t zvsd_msg_seed(const uint8_t *msg, zvsd_family_t fam);

// A fresh message seed from the generator.
uint16_t zvsd_new_seed(void);
// Replaces the seed (and its hash) of a header in host order with one from the secure random
// source: for requests whose answer is matched by that value (login, keepalives, probes,
// forward checks), so that an outsider cannot forge the answer.
void zvsd_head_secure_seed(uint8_t *buf, zvsd_family_t fam);

// Header initialisers: zero the header, set version 0, length = header length, a fresh seed
// and its hash, and the fields named. The caller sets type and body and adds the body length.
void zvsd_msg_head_init(uint8_t *buf, uint32_t first_uid, uint32_t sender_uid);
void zvsd_ctr_head_init(uint8_t *buf);
void zvsd_p2p_head_init(uint8_t *buf, uint32_t source_uid, uint32_t destination_uid);
void zvsd_saas_head_init(uint8_t *buf, uint32_t saas_uid);
void zvsd_report_head_init(uint8_t *buf);
// Data header in front of a payload of payload_len bytes (its 4 reserved bytes included):
// type, length, seed, user ids and payload cipher; the rest zero.
void zvsd_fwd_head_init(uint8_t *buf, uint8_t type, uint32_t src_uid, uint32_t dst_uid, uint8_t cipher,
                        size_t payload_len);
void zvsd_saas_fwd_head_init(uint8_t *buf, uint32_t saas_uid, uint32_t group, uint8_t cipher,
                             size_t payload_len);

// Hash check of handlers: the hash at 8 (report: 10) must be zv_hash32(seed). On mismatch
// logs "%s: check crc32 failure\n" (DEBUG) with the handler's name and returns false.
bool zvsd_msg_hash_ok(const uint8_t *msg, zvsd_family_t fam, const char *name);

// ---- seal / open ---------------------------------------------------------------------------

// Converts a host-order header to network order, enciphers it with ctx (a context of
// the bound context unless given) and stores the checksum. The length field gives the message
// size; with payload cipher 4 the payload is first rounded up to whole 16-byte blocks (the
// padding is zeroed and the length field updated), so the buffer needs ZVSD_SM4_TAILROOM
// bytes after the payload. Returns the message length to send, or -1 (length field shorter
// than the header or above 65,535, or a payload cipher failure).
int zvsd_seal_ctx(uint8_t *msg, zvsd_family_t fam, const zv_tcipher_t *ctx);
int zvsd_seal(uint8_t *msg, zvsd_family_t fam);

// Checks one received message (steps that need no key), logging each failure at DEBUG:
//   type >= 106:                 "recv msg: check type invalid\n"
//   len < header length:         "recv msg: check recv length less-than %d\n"
//   len != length field:         "recv msg: check length failed\n"
//   version != 0:                "recv msg: check msg version failed\n"
//   checksum over the header:    "recv msg: checksum failed\n"
// Returns the family (the client's reading of the type, zvsd_family_recv; with report_stream
// the report header, for the report types only), or ZVSD_FAM_INVALID when the message must
// be dropped.
zvsd_family_t zvsd_msg_check(const uint8_t *data, size_t len, bool report_stream);
// The same checks with the header family fixed by the caller: what a server reads (the
// rendezvous request '@' as p2p, the report stream as report).
zvsd_family_t zvsd_msg_check_as(const uint8_t *data, size_t len, zvsd_family_t fam);

// Deciphers a checked message in place and converts its header to host order (the reverse
// of zvsd_seal). Returns 0, or -1 when a payload cipher failed.
int zvsd_open_ctx(uint8_t *msg, size_t len, zvsd_family_t fam, const zv_tcipher_t *ctx);
int zvsd_open(uint8_t *msg, size_t len, zvsd_family_t fam);

// ---- disguise prefix -----------------------------------------------------------------------

// The 12 prefix bytes of a `pretend` value (0..4 as listed; 5..9 and anything else: zeros).
const uint8_t *zvsd_disguise_prefix(int pretend);
// Writes the prefix into the 12 bytes at room (the headroom in front of a send buffer).
void zvsd_disguise_write(uint8_t *room, int pretend);

// ---- sending -------------------------------------------------------------------------------

// Optional rate limiter for datagrams: returns the bytes reported as sent (the whole length
// when sent now or queued, 0 when dropped). addr/port are 0 for connected sockets.
typedef int (*zvsd_send_limiter_t)(int sock, uint32_t addr_be, uint16_t port, const uint8_t *data,
                                   size_t len);
// Installs the forwarded-upload limiter (data-family messages to a forwarding server) and the
// peer-upload limiter (tunnel data on a direct path); null sends directly.
void zvsd_msg_set_limiters(zvsd_send_limiter_t server, zvsd_send_limiter_t peer);

// Each seals the message (the header in host order, the 12 prefix bytes already in front of
// it) and sends it `copies` times in a row. They return the byte count of the last send, 0
// when the socket would block, or -1 when the socket is invalid or the send failed (errno set).
int zvsd_send_msg(int sock, uint8_t *msg, int copies);   // msg / fwd family on a server or queue socket
int zvsd_send_saas(int sock, uint8_t *msg, int copies);  // saas_msg / saas_fwd on the SaaS socket
int zvsd_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg, int copies);  // direct path
// Center: no prefix, on the bound context's center socket. A -1 other than for an invalid socket is a
// hard send failure after which the center module closes its socket.
int zvsd_send_ctr(uint8_t *msg, int copies);
// Report stream: seals a report message in place for the TCP stream; returns its length or -1.
int zvsd_report_seal(uint8_t *msg);

// ---- receiving -----------------------------------------------------------------------------

// Kind bits of a receiving socket.
enum { ZVSD_SOCK_SERVER = 1, ZVSD_SOCK_PEER = 2, ZVSD_SOCK_CENTER = 4, ZVSD_SOCK_SAAS = 8 };

typedef struct zvsd_sockinfo_s {
    int sock;
    unsigned kind;  // ZVSD_SOCK_*
    uint32_t addr;  // sender, network order
    uint16_t port;  // sender, host order
} zvsd_sockinfo_t;

// A handler gets the deciphered message in host order; its length is the length field.
// -1 reports a failure (ignored by the receive path).
typedef int (*zvsd_msg_handler_t)(struct zvsd_clt_s *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Registers (or with fn null removes) the handler of a type below 106; name is used in log
// lines. Returns 0, or -1 for an invalid type.
int zvsd_msg_set_handler(unsigned type, zvsd_msg_handler_t fn, const char *name);
zvsd_msg_handler_t zvsd_msg_get_handler(unsigned type);
const char *zvsd_msg_handler_name(unsigned type);
void zvsd_msg_clear_handlers(void);

// Called for every valid message that came in on a forwarding-server socket or the SaaS
// socket, before its handler: the session modules reset their keepalive miss counters here.
typedef void (*zvsd_msg_alive_t)(struct zvsd_clt_s *clt, const zvsd_sockinfo_t *si);
void zvsd_msg_set_alive_hook(zvsd_msg_alive_t fn);

// Sender check of the owner, run on every message that passed the checks and was
// deciphered, before the keepalive hook and the handler: true lets it through. A message it
// refuses is dropped; counting and logging the drop is the gate's business.
typedef bool (*zvsd_msg_gate_t)(struct zvsd_clt_s *clt, const uint8_t *msg, const zvsd_sockinfo_t *si);
void zvsd_msg_set_gate(zvsd_msg_gate_t fn);

// Validates, deciphers and dispatches one received message (disguise prefix already
// removed). Returns the handler's result, or -1 when the message was dropped.
int zvsd_recv_msg(uint8_t *data, size_t len, struct zvsd_clt_s *clt, const zvsd_sockinfo_t *si);

// Reads one datagram from sock into the core's receive buffer, strips the prefix (not on the
// center socket), drops datagrams of 12 bytes or less and passes the rest to zvsd_recv_msg.
// Read errors are logged ("Ignore Connection refused\n", "unknown err: %s\n", ...). Returns
// 0 when something was read or nothing was waiting, -1 on a read error.
int zvsd_msg_read(int sock, unsigned kind, struct zvsd_clt_s *clt);
// The same read, telling the cases apart: 1 a datagram was read (and handled or dropped),
// 0 nothing was waiting, -1 a read error.
int zvsd_msg_read_one(int sock, unsigned kind, struct zvsd_clt_s *clt);

// ---- setup ---------------------------------------------------------------------------------

// Loads the protocol-key override named by ZV_PROTOCOL_KEYS (a malformed one ends the process
// with status 1 after a clear ERR line), keys the seven table-cipher contexts of the bound context and
// the payload ciphers, and registers the handlers of the modules built in. Called by
// zvsd_clt_init.
void zvsd_msg_setup(void);
// Keys the contexts and payload ciphers from the constants in force (no override loading).
void zvsd_msg_keys_setup(void);

#ifdef __cplusplus
}

static_assert(sizeof(zvsd_msg_head_t) == ZVSD_MSG_HEAD_LEN, "msg header");
static_assert(sizeof(zvsd_fwd_head_t) == ZVSD_FWD_HEAD_LEN, "fwd header");
static_assert(sizeof(zvsd_p2p_head_t) == ZVSD_P2P_HEAD_LEN, "p2p header");
static_assert(sizeof(zvsd_ctr_head_t) == ZVSD_CTR_HEAD_LEN, "ctr header");
static_assert(sizeof(zvsd_saas_msg_head_t) == ZVSD_SAAS_MSG_HEAD_LEN, "saas_msg header");
static_assert(sizeof(zvsd_saas_fwd_head_t) == ZVSD_SAAS_FWD_HEAD_LEN, "saas_fwd header");
static_assert(sizeof(zvsd_report_head_t) == ZVSD_REPORT_HEAD_LEN, "report header");
static_assert(offsetof(zvsd_msg_head_t, hash) == 8 && offsetof(zvsd_msg_head_t, req_id) == 12 &&
                  offsetof(zvsd_msg_head_t, first_uid) == 16 && offsetof(zvsd_msg_head_t, uid) == 20 &&
                  offsetof(zvsd_msg_head_t, arg0) == 24 && offsetof(zvsd_msg_head_t, token) == 26 &&
                  offsetof(zvsd_msg_head_t, extra) == 30,
              "msg layout");
static_assert(offsetof(zvsd_fwd_head_t, pop) == 10 && offsetof(zvsd_fwd_head_t, guid) == 12 &&
                  offsetof(zvsd_fwd_head_t, src_uid) == 16 && offsetof(zvsd_fwd_head_t, dst_uid) == 20 &&
                  offsetof(zvsd_fwd_head_t, cipher) == 24 && offsetof(zvsd_fwd_head_t, queues) == 26 &&
                  offsetof(zvsd_fwd_head_t, final_uid) == 28,
              "fwd layout");
static_assert(offsetof(zvsd_p2p_head_t, src_uid) == 12 && offsetof(zvsd_p2p_head_t, reserved20) == 20 &&
                  offsetof(zvsd_p2p_head_t, disguise) == 22 && offsetof(zvsd_p2p_head_t, flags) == 25 &&
                  offsetof(zvsd_p2p_head_t, signature) == 30 && offsetof(zvsd_p2p_head_t, reserved34) == 34,
              "p2p layout");
static_assert(offsetof(zvsd_ctr_head_t, session) == 12, "ctr layout");
static_assert(offsetof(zvsd_saas_msg_head_t, addr) == 16 && offsetof(zvsd_saas_msg_head_t, one) == 21 &&
                  offsetof(zvsd_saas_msg_head_t, areaid) == 23 &&
                  offsetof(zvsd_saas_msg_head_t, group) == 27 &&
                  offsetof(zvsd_saas_msg_head_t, limit_up) == 31 &&
                  offsetof(zvsd_saas_msg_head_t, limit_down) == 35,
              "saas_msg layout");
static_assert(offsetof(zvsd_saas_fwd_head_t, uid) == 8 && offsetof(zvsd_saas_fwd_head_t, cipher) == 16,
              "saas_fwd layout");
static_assert(offsetof(zvsd_report_head_t, checksum) == 6 && offsetof(zvsd_report_head_t, seed) == 8 &&
                  offsetof(zvsd_report_head_t, hash) == 10 && offsetof(zvsd_report_head_t, session) == 14 &&
                  offsetof(zvsd_report_head_t, key_record) == 18,
              "report layout");
#endif
