// Entry points of client modules that are not built yet, in one place. Each is declared
// weak: until its module lands, callers test the address and skip the step (or, for the
// lifecycle entry points in zv_sdwan_seams.cpp, call a definition that does nothing). A
// module that lands defines its functions in its own file and moves the declarations from
// here into its header; its callers then call it directly.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// TODO(upload rate limiting): which 0 = forwarded upload, 1 = peer upload; 0 bytes/s
// removes it; false when a limiter could not be created. And whether a limiter exists.
bool zvsd_qos_configure(int which, uint32_t bytes_per_sec) __attribute__((weak));
bool zvsd_qos_any(void) __attribute__((weak));
// TODO(interface set): initialisation, and the queue sockets opened after the main socket
// and closed with it.
int zvsd_qsock_init(zvsd_qsock_t *set) __attribute__((weak));
int zvsd_qsock_open(zvsd_clt_t *clt, zvsd_qsock_t *set) __attribute__((weak));
void zvsd_qsock_close(zvsd_qsock_t *set) __attribute__((weak));
// TODO(SaaS session): its login state and logout.
bool zvsd_saas_logged_in(zvsd_clt_t *clt) __attribute__((weak));
void zvsd_saas_session_logout(zvsd_clt_t *clt) __attribute__((weak));
// TODO(status reports): the report connection, and the conflict report due after a login.
void zvsd_report_close(void) __attribute__((weak));
void zvsd_report_conflict_due(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif
