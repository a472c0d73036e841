// The tunnel core's one library-wide state record and the hand-off of events to the
// host. Everything here is touched only on the loop thread, except the callbacks (set
// from any host thread) and the loop's running flag (cleared by zvsd_clt_stop).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_event.h"
#include "share/zv_msg.h"  // the message layer's context (zvsd_wire_t) lives in the core record
#include "zarvocore.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zvsd_clt_s;     // client record built from the center's configuration text
struct zvsd_config_s;  // a configuration text being received / in force
struct zv_qos_s;       // upload rate limiter
struct zv_ipset_s;     // address-set table

enum {
    ZVSD_DISGUISE_LEN = 12,      // room kept in front of every send buffer
    ZVSD_BUF_SIZE = 65536,       // usable part of each send buffer
    ZVSD_ADAPTER_NAME_MAX = 64,  // 63 characters and a terminator
    ZVSD_DEFAULT_CENTER_PORT = 8001,
    ZVSD_FIRST_PEER_INDEX = 5000,
    ZVSD_IPSET_BUCKETS = 2048,
};

// State flags (zvsd_core.flags).
enum {
    ZVSD_F_CONFIG_RECEIVED = 0x01,   // a configuration arrived from the center
    ZVSD_F_TIMERS_STARTED = 0x02,    // the client start sequence registered its timers
    ZVSD_F_REPORT_CONNECTED = 0x04,  // report connection established
    ZVSD_F_KEY_PRESENT = 0x08,       // device key decoded
    ZVSD_F_DRAIN_TIMER = 0x10,       // rate-limiter drain timer registered
    ZVSD_F_SAAS_KEY_PRESENT = 0x20,  // acceleration key decoded (acceleration library)
};

// Type word of the acceleration key record that the acceleration library sends to the
// center behind (or instead of) the device key record.
enum : uint32_t { ZVSD_SAAS_KEY_TYPE = 0x02000002 };

// Event codes passed to the host's event callback.
enum {
    ZVSD_EV_LOGIN = 1,
    ZVSD_EV_LOGOUT = 2,
    ZVSD_EV_CONFIG_APPLIED = 3,
    ZVSD_EV_MESSAGE = 4,
    ZVSD_EV_SAAS_STATE = 5,
    ZVSD_EV_REJECTED = 8,
    ZVSD_EV_FORCED_OFF = 10,
    ZVSD_EV_ADAPTER_ABORTED = 12,
};

static_assert(sizeof(zvsd_key_record_t) == 20, "key record is sent as is");

typedef struct zvsd_core_s {
    // The message layer's context (bound at start): cipher contexts, center session value,
    // session token, device key record, center socket and the receive buffer.
    zvsd_wire_t wire;
    uint32_t center_addr;  // network order, 0 when unknown
    const char *key_text;  // the 32 hex digits inside the host's string
    // Acceleration key record (acceleration library only; valid with ZVSD_F_SAAS_KEY_PRESENT).
    zvsd_key_record_t saas_key;
    char adapter_name[ZVSD_ADAPTER_NAME_MAX];
    char saas_adapter_name[ZVSD_ADAPTER_NAME_MAX];
    const char *center_host;
    uint16_t center_port;

    // Callbacks: written from any host thread, read on the loop thread (single words).
    zvsd_event_cb_t event_cb;
    zvsd_modifydns_cb_t modifydns_cb;
    zvsd_http_proxy_cb_t http_proxy_cb;

    uint32_t next_peer_index;

    // Send buffers. Each keeps ZVSD_DISGUISE_LEN bytes of headroom in front of the message
    // so that the disguise prefix is written in place.
    uint8_t sdwan_send_room[ZVSD_DISGUISE_LEN + ZVSD_BUF_SIZE];
    uint8_t saas_send_room[ZVSD_DISGUISE_LEN + ZVSD_BUF_SIZE];

    // Rate limiters (forwarded upload, peer upload); null until configured.
    struct zv_qos_s *qos_fwd;
    struct zv_qos_s *qos_peer;
    // Configuration in force and the one being received from the center.
    struct zvsd_config_s *config;
    struct zvsd_config_s *config_recv;
    // Address-set table (2048 buckets), created by init.
    struct zv_ipset_s *ipset;

    uint16_t flags;          // ZVSD_F_*
    zv_event_t ev;           // the loop
    struct zvsd_clt_s *clt;  // null until the first configuration was applied
} zvsd_core_t;

extern zvsd_core_t zvsd_core;

// Send buffers with their headroom: the message starts at the returned pointer and the
// disguise prefix goes into the ZVSD_DISGUISE_LEN bytes before it.
static inline uint8_t *zvsd_sdwan_send_buf(void) {
    return zvsd_core.sdwan_send_room + ZVSD_DISGUISE_LEN;
}
static inline uint8_t *zvsd_saas_send_buf(void) {
    return zvsd_core.saas_send_room + ZVSD_DISGUISE_LEN;
}

// Hands an event to the host's event callback, if one is installed (loop thread).
void zvsd_event(unsigned code, const char *text);

// Resets the library-wide state to its start values (keeps the callbacks).
void zvsd_core_reset(void);

// Default center host name (a deployment setting: ZV_CENTER_HOST overrides it).
extern const char *const zvsd_default_center_host;

// Pieces of the lifecycle shared by the two libraries built from these sources (the
// tunnel core's zvsd_clt_* and the acceleration library's saas_clt_*).
// Deployment settings from the environment, read once per process (a malformed one ends it).
void zvsd_core_load_settings(void);
// Center host (used when non-null and longer than 4 characters, else ZV_CENTER_HOST or the
// default) and port (0: 8001).
void zvsd_core_set_center(const char *center_host, unsigned short center_port);
// The rest of the key setup once a key was decoded: the center session value, the C
// library generator's seed and the address-set table.
void zvsd_core_keyed_setup(void);
// Keys the table-cipher contexts and fills the message-handler table.
void zvsd_core_wire_setup(void);
// Loop entry: timers, both start sequences, the proxy-configuration listener when asked
// for; runs the loop until it stops. Returns 1.
int zvsd_core_run(bool proxy_listener);
// First part of the teardown: the loop is destroyed, the flags of a running loop cleared
// and the center socket closed.
void zvsd_core_stop_loop(void);
// Last part of the teardown: with a client record both sessions log out ("logout by
// exited") and the record is freed; then the limiters, configurations, peer tables,
// connection tracking and the address-set table.
void zvsd_core_release(void);

// Entry points of the other client modules, called by the lifecycle in this order.
// The peer address set belongs to the group module.
void zvsd_ipset_table_create(unsigned buckets);  // init
void zvsd_ipset_table_free(void);                // destroy
void zvsd_center_timer_start(void);                                    // loop: 1-second center timer
void zvsd_report_tick_start(void);                                     // loop: 5-second report tick
void zvsd_qos_drain_start(void);        // loop: limiter drain timer (limiter exists)
void zvsd_clt_start(void);              // loop and config apply: client start sequence
void zvsd_saas_start(void);             // loop: SaaS start sequence
void zvsd_proxy_config_open(void);      // loop: local proxy-configuration listener
void zvsd_proxy_config_stop(void);      // destroy
void zvsd_tun_restore_and_close(void);  // destroy (client record exists)
void zvsd_sdwan_logout(void);           // destroy: logout message to the server
void zvsd_saas_logout(void);            // destroy
void zvsd_clt_free(void);               // destroy: client record and what it owns
void zvsd_qos_free(void);               // destroy: both rate limiters
void zvsd_config_free(void);            // destroy: current and pending configuration
void zvsd_peer_tables_free(void);       // destroy
int zvsd_session_login_state(void);     // 1 logged in and not degraded
int zvsd_peer_exists(unsigned userid);
int zvsd_peer_link_state(unsigned userid);  // 0..4 as zvsd_get_node_status_ex
int zvsd_tun_ifindex(void);

#ifdef __cplusplus
}
#endif
