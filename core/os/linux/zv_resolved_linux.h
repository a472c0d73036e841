// systemd-resolved as the core sees it: whether it runs, and the DNS servers it keeps
// for one link. Over its D-Bus interface on the system bus (sd-bus).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The IPv4 DNS servers resolved keeps for the link with this interface index (the link's
// own, else resolved's global ones), loopback addresses left out, up to max into out
// (network order). Returns how many, or -1 when resolved does not run (no system bus, or
// nobody owns org.freedesktop.resolve1).
int zv_resolved_link_servers(int ifindex, uint32_t *out, int max);

#ifdef __cplusplus
}
#endif
