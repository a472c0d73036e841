// The center connection: configuration requests every second (every tenth second once a
// configuration arrived), reassembly of the pushed configuration blocks with the MD5
// check, block acknowledgements, and the center's reject.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVSD_CFG_BLOCK = 1024,        // data bytes per configuration block
    ZVSD_CFG_MAX_SIZE = 1048576,  // largest configuration text accepted
    ZVSD_CFG_MAX_BLOCKS = 1024,   // ZVSD_CFG_MAX_SIZE / ZVSD_CFG_BLOCK
    ZVSD_CFG_BITMAP = 129,        // bytes of the missing-block bitmap
    ZVSD_CTR_REQUEST_LEN = 60,    // header + version, size, 8 zero bytes, key record
    ZVSD_CTR_BLOCK_HEAD = 40,     // header + version, size, block number, flags, reserved
    ZVSD_CTR_ACK_LEN = 40,        // header + bytes 24..39 of the acknowledged block
    ZVSD_CFG_F_DESCRIPTOR = 1,    // zvsd_cfg_record_t.flags: descriptor block received
    ZVSD_CENTER_POLL_EVERY = 10,  // ticks between requests once configured
};

// Body offsets of the center messages (from the start of the message).
enum {
    ZVSD_CTR_OFF_VERSION = 24,  // u32 big-endian
    ZVSD_CTR_OFF_SIZE = 28,     // u32 big-endian
    ZVSD_CTR_OFF_BLOCK = 32,    // u16 big-endian: 0 descriptor, 1..n data
    ZVSD_CTR_OFF_FLAGS = 34,    // bit 0: gzip-compressed text (descriptor only)
    ZVSD_CTR_OFF_DATA = 40,     // descriptor: MD5 of the text; data block k: bytes (k-1)*1024..
    ZVSD_CTR_OFF_KEY = 40,      // request: device key record (20 bytes)
};

// A configuration text being received, or the one in force.
typedef struct zvsd_config_s {
    uint8_t flags;                     // ZVSD_CFG_F_DESCRIPTOR
    uint8_t compressed;                // from the descriptor
    uint8_t md5[16];                   // of the whole text, from the descriptor
    uint8_t missing[ZVSD_CFG_BITMAP];  // bit i set: block i+1 not yet received
    uint32_t version;
    uint32_t size;
    char *text;  // size + 1024 bytes, zero-filled, so always terminated
} zvsd_cfg_record_t;

// Makes sure a center socket to the current center address exists.
bool zvsd_center_connect(void);
// Sends one configuration request; bytes sent or -1.
int zvsd_center_request(void);
// The 1-second center timer body (requests, then the expiry countdown).
void zvsd_center_tick(void);
// Registers the handlers of the reject and configuration-block messages.
void zvsd_center_set_handlers(void);

// Message handlers (header in host order, body as received).
int zvsd_center_handle_reject(struct zvsd_clt_s *clt, uint8_t *msg, const zvsd_sockinfo_t *si);
int zvsd_center_handle_block(struct zvsd_clt_s *clt, uint8_t *msg, const zvsd_sockinfo_t *si);

// Reassembly of one block body (the message from offset 0, its length); returns true when
// this block completed a verified text that was handed to the configuration apply.
bool zvsd_center_reassemble(const uint8_t *msg, uint32_t len);

// Expiry countdown of the forwarding-server session, run after the requests on every
// center tick. Weak: the session module provides it; the tick skips it until then.
void zvsd_expiry_tick(void);

#ifdef __cplusplus
}
#endif
