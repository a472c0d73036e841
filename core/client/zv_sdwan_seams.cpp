// Entry points of client modules that are not part of this build yet. Each does
// nothing and says which module it waits for; none pretends its step happened. When a
// module lands, its functions move to the module's own file and leave this one.
#include "client/zv_sdwan_core.h"
#include "share/zv_msg.h"

// TODO(SaaS session): the acceleration session's start and logout are not built yet.
void zvsd_saas_start(void) {}
void zvsd_saas_logout(void) {}
