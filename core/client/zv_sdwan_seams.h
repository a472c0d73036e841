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

// TODO(SaaS session): its login state and logout; its traffic counters and link statistics
// (the SaaS state report).
bool zvsd_saas_logged_in(zvsd_clt_t *clt) __attribute__((weak));
void zvsd_saas_session_logout(zvsd_clt_t *clt) __attribute__((weak));
struct zvsd_traffic_s *zvsd_saas_traffic(void) __attribute__((weak));
const zvsd_link_stats_t *zvsd_saas_link_stats(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif
