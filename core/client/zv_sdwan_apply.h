// Configuration apply: the first configuration text creates the running client record;
// every later text is loaded into a fresh record and merged into the running one field by
// field, in a fixed order, so that only the sessions a change affects are restarted.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads text (cut in place) and applies it to zvsd_core.clt. False when the text did not
// load ("parser config failed for center sync config\n"; the running record is unchanged)
// or a rate limiter could not be created.
bool zvsd_clt_config_apply(char *text);

// The decisions of the last apply, kept for tests and logged at INFO after each apply.
typedef struct zvsd_apply_flags_s {
    uint8_t first;             // the text created the running record
    uint8_t sdwan_restart;     // SD-WAN session logs out and in again
    uint8_t saas_restart;      // SaaS session logs out and in again
    uint8_t server_reconnect;  // the forward-server connection is reopened
    uint8_t report_reconnect;  // the report connection is closed (and reopened by its tick)
    uint8_t qsock_changed;     // the interface set was replaced
    uint8_t groups_changed;    // the group registration changed
    uint32_t applied;          // number of successful applies since start
} zvsd_apply_flags_t;

const zvsd_apply_flags_t *zvsd_apply_last_flags(void);

// Remaining seconds of the SD-WAN and SaaS functions computed by the last apply from
// `expires` and the center time (0 when there is no expiry or it has passed).
typedef struct zvsd_expiry_s {
    uint8_t sdwan_set;  // an SD-WAN expiry applies
    uint8_t saas_set;
    uint32_t sdwan_remaining;
    uint32_t saas_remaining;
} zvsd_expiry_t;
extern zvsd_expiry_t zvsd_expiry;

// Two interface sets are equal when both are absent, or mode, configured count and the
// entries (names and weights) are byte-for-byte equal.
bool zvsd_qsock_equal(const zvsd_qsock_t *a, const zvsd_qsock_t *b);

// ---------------------------------------------------------------------------------------
// Entry points of the services that the apply triggers (session, peer, group, adapter and
// proxy modules).

// Forwarding-server session: logout (with the logout message when send is set) and the
// reconnection after a server change (main and queue sockets closed, login reopened).
void zvsd_clt_logout(zvsd_clt_t *clt, int send);
void zvsd_clt_reconnect(zvsd_clt_t *clt);
// Peer-to-peer sockets: closes every open one; returns how many were open.
int zvsd_p2p_close_all(zvsd_clt_t *clt);
// Peers and groups.
void zvsd_peers_reevaluate(zvsd_clt_t *clt);
void zvsd_acl_keep_own(zvsd_clt_t *clt);
void zvsd_acl_attr_compile(zvsd_clt_t *clt);
void zvsd_peers_acl_recheck(zvsd_clt_t *clt);
bool zvsd_group_reg_build(zvsd_clt_t *clt);  // true when groups changed
// The own route cache built again from the record in force; announced when it changed.
void zvsd_rtable_own_rebuild(zvsd_clt_t *clt);
// Virtual adapter.
void zvsd_tun_set_mtu(zvsd_clt_t *clt, uint16_t mtu);
void zvsd_tun_set_address(zvsd_clt_t *clt, uint32_t addr, uint32_t prefix);
// Proxy-configuration channel: disabled for this process by the host; push a changed
// proxy configuration; enable or disable the proxy service.
bool zvsd_proxy_channel_disabled(void);
void zvsd_proxy_config_push(const zvsd_cfg_httpproxy_t *proxy);
void zvsd_proxy_service_enable(int enable);

#ifdef __cplusplus
}
#endif
