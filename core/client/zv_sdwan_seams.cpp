// Entry points of client modules that are not part of this build yet. Each does
// nothing and says which module it waits for; none pretends its step happened. When a
// module lands, its functions move to the module's own file and leave this one.
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_qos.h"
#include "share/zv_msg.h"

// TODO(status reports): the report connection and its 5-second tick are not built yet.
void zvsd_report_tick_start(void) {}

// TODO(upload rate limiting): the limiters and their drain timer are not built yet.
void zvsd_qos_drain_start(void) {}
void zvsd_qos_free(void) {}
int zvsd_qos_send_msg(int sock, uint8_t *msg) {
    return zvsd_send_msg(sock, msg, 1);
}
int zvsd_qos_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg) {
    return zvsd_send_peer(sock, addr_be, port, msg, 1);
}

// TODO(SaaS session): the acceleration session's start and logout are not built yet.
void zvsd_saas_start(void) {}
void zvsd_saas_logout(void) {}
