// Adapter lookups of the desktop client: the machine's main physical adapter, an interface's state,
// and the choice of the virtual adapter when the main window opens. Reading routes and interface
// states needs no privileges; whatever does (deleting a TUN device) goes through the engine service.
#pragma once

#include <QString>

#include <cstdint>

// Operational state as the client shows it: 0 non-operational, 1 unreachable, 2 disconnected,
// 3 connecting, 4 connected, 5 operational; -1 when the interface cannot be read.
int ZvInterfaceState(int ifindex);

// Interface index of the main physical adapter: among the IPv4 default routes (destination 0.0.0.0)
// whose interface is not exclude_ifindex, the one with the lowest metric (metrics above 1000 are never
// chosen; of equal metrics the later route wins). 0 when there is none.
int ZvMainAdapter(int exclude_ifindex);

// First IPv4 address of an interface (network order); 0 when none.
uint32_t ZvInterfaceIpv4(int ifindex);

// What the main window starts the engines with.
struct ZvAdapterChoice {
    bool ok = false;      // false: no usable virtual adapter (message "没有可用的网卡")
    int vifIndex = 0;     // a free TUN device to use, 0: the engine creates its own
    QString vifName;      // its name (empty with vifIndex 0)
    int mainIndex = 0;    // main physical adapter (0: none)
    uint32_t mainAddr = 0;
};
// Asks the engine service for the TUN devices, takes the first free one (down, not in use), finds the
// main adapter and logs "the main adapter is %d".
ZvAdapterChoice ZvChooseAdapters();
