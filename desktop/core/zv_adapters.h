// Adapter lookups of the desktop client: the machine's main physical adapter, an interface's state,
// and the choice of the virtual adapter when the main window opens. Reading routes and interface
// states needs no privileges; whatever does (deleting a TUN device) goes through the engine service.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ZvecAdapters;  // zv_engine_client.h

// Operational state as the client shows it: 0 non-operational, 1 unreachable, 2 disconnected,
// 3 connecting, 4 connected, 5 operational; -1 when the interface cannot be read.
int ZvInterfaceState(int ifindex);

// Interface index of the main physical adapter: among the IPv4 default routes (destination 0.0.0.0)
// whose interface is not exclude_ifindex, the one with the lowest metric (metrics above 1000 are never
// chosen; of equal metrics the later route wins). 0 when there is none.
int ZvMainAdapter(int exclude_ifindex);

// One IPv4 route of the main table as the main-adapter choice sees it.
struct ZvRouteRow {
    uint32_t dst = 0;     // destination, network order
    int dstLen = 0;       // prefix length
    int ifindex = 0;      // outgoing interface (the first hop's for a multipath route); 0: none
    uint32_t metric = 0;  // route priority; 0 when the route carries none
};
// The main-adapter choice over routes in table order (see ZvMainAdapter); 0 when none qualifies.
int ZvPickMainAdapter(const std::vector<ZvRouteRow> &rows, int exclude_ifindex);
// Reads the IPv4 unicast routes of the main table over rtnetlink (no privileges needed). false with err
// when the table cannot be read.
bool ZvReadIpv4Routes(std::vector<ZvRouteRow> *out, std::string *err);
// Checks and takes apart one received piece of a route dump: messages of another request (seq, pid)
// are skipped, the routes are appended to out and *done is set at the end of the dump. false with err
// on a malformed message or attribute, or when the kernel refused the dump.
bool ZvParseRouteDump(const void *data, size_t len, uint32_t seq, uint32_t pid, std::vector<ZvRouteRow> *out,
                      bool *done, std::string *err);

// ZvInterfaceState over another sysfs net folder (tests); ZvInterfaceState reads /sys/class/net.
int ZvInterfaceStateIn(const QString &sys_net, int ifindex);

// First IPv4 address of an interface (network order); 0 when none.
uint32_t ZvInterfaceIpv4(int ifindex);

// What the main window starts the engines with.
struct ZvAdapterChoice {
    bool ok = false;    // false: no usable virtual adapter (message "没有可用的网卡")
    int vifIndex = 0;   // a free TUN device to use, 0: the engine creates its own
    QString vifName;    // its name (empty with vifIndex 0)
    int mainIndex = 0;  // main physical adapter (0: none)
    uint32_t mainAddr = 0;
};
// Asks the engine service for the TUN devices, takes the first free one (down, not in use), finds the
// main adapter and logs "the main adapter is %d".
ZvAdapterChoice ZvChooseAdapters();
// The same with another source of the TUN devices (tests); ZvChooseAdapters asks the engine service.
using ZvAdapterSource = std::function<bool(ZvecAdapters *out, std::string *err)>;
ZvAdapterChoice ZvChooseAdapters(const ZvAdapterSource &source);
