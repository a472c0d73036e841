// The kernel's view of the adapters, as the engine service reports it and changes it: the
// TUN devices with their state, the main physical adapter (the interface of the IPv4
// default route with the lowest metric) and the removal of a persistent TUN device. No
// part of the engines: the desktop links this too when it runs the engines in-process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>

// An adapter's state on the 0..5 scale of the desktop's adapter window (5 operational, 3
// connecting, 2 disconnected, 0 not present; -1 not known) from the kernel's operstate text
// and the interface flags (SIOCGIFFLAGS: IFF_UP, IFF_RUNNING). A TUN device reports "unknown"
// while it is up: it is operational when a descriptor is attached (IFF_RUNNING).
int zvsvc_oper_state(const char *operstate, unsigned flags);

// One IPv4 default route of the route table, in the kernel's order.
struct ZvsvcDefaultRoute {
    unsigned ifindex;
    uint32_t metric;
};
// The main adapter among the default routes: the lowest metric up to 1000, a later route
// replacing an earlier one of the same metric; routes through exclude_ifindex are skipped.
// 0 when none qualifies.
unsigned zvsvc_pick_main(const std::vector<ZvsvcDefaultRoute> &routes, unsigned exclude_ifindex);
// The IPv4 default routes of the main table (rtnetlink). false when the table cannot be read.
bool zvsvc_default_routes(std::vector<ZvsvcDefaultRoute> *out);

// Adds "tun_driver", "tun" and "main" (see the adapters op in zv_ctl.h) to a reply.
// engine_tun: the interface index the tunnel engine runs on (0: none); it counts as in use
// and is never the main adapter.
void zvsvc_adapters_reply(cJSON *reply, unsigned engine_tun);

// Removes the persistent TUN device name when no descriptor holds it and it is not
// engine_tun. 0, or -1 with the reason in err.
int zvsvc_adapter_delete(const char *name, unsigned engine_tun, std::string *err);
