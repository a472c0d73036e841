// Entry points of client modules that are not part of this build yet. Each does
// nothing and says which module it waits for; none pretends its step happened. When a
// module lands, its functions move to the module's own file and leave this one.
#include "client/zv_sdwan_core.h"

// TODO(address set): the IPv4 subnet table with longest-prefix lookup is not built yet;
// no table is created.
void zvsd_ipset_table_create(unsigned buckets) {
    (void)buckets;
}
void zvsd_ipset_table_free(void) {}

// TODO(status reports): the report connection and its 5-second tick are not built yet.
void zvsd_report_tick_start(void) {}

// TODO(upload rate limiting): the limiters and their drain timer are not built yet.
void zvsd_qos_drain_start(void) {}
void zvsd_qos_free(void) {}

// TODO(client start sequence): WAN-address cache refresh, peer sockets, report-server
// resolution, client DNS set-up, the loop timers (peer, keepalive, address-cache sweep,
// forward check, connection-tracking expiry, server selection) and opening the virtual
// adapter are not built yet. Without a client record the sequence does nothing anyway.
void zvsd_clt_start(void) {}

// TODO(SaaS session): the acceleration session's start and logout are not built yet.
void zvsd_saas_start(void) {}
void zvsd_saas_logout(void) {}

// TODO(proxy-configuration server): the listener on 127.0.0.1:24101 is not built yet.
void zvsd_proxy_config_open(void) {}
void zvsd_proxy_config_stop(void) {}

// TODO(virtual adapter): restoring the adapter DNS and closing the TUN device are not
// built yet (only reached when a client record exists).
void zvsd_tun_restore_and_close(void) {}
int zvsd_tun_ifindex(void) {
    return 0;
}

// TODO(forwarding-server session): the logout message and the login state are not built
// yet; without a session nothing is logged in.
void zvsd_sdwan_logout(void) {}
int zvsd_session_login_state(void) {
    return 0;
}

// TODO(peers): peer records, their tables and direct-link states are not built yet.
void zvsd_peer_tables_free(void) {}
int zvsd_peer_exists(unsigned userid) {
    (void)userid;
    return 0;
}
int zvsd_peer_link_state(unsigned userid) {
    (void)userid;
    return 0;
}
