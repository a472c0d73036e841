// The desktop's side of the engine service (zarvod): the tunnel core and the acceleration engine run
// in the service, and this thin client drives them over the service's control socket with the same
// calls a host of the engine libraries makes:
//
//   set_callback(event_cb), init(...) -> 1/0, loop() on the engine thread until the engine's thread in
//   the service ended, then destroy(); stop() and the status calls from any thread.
//
// Each engine has a connection of its own, opened by init and owned by the thread that runs init, loop
// and destroy; it subscribes to the service's events and hands those of its engine to the callback, on
// that thread. stop() and the status calls share one further connection.
//
// Events keep the engines' shape: code 4 carries a log line, code 5 carries the value 1 or 2 in place
// of the text pointer, the others (1, 2, 3, 8, 10, 12) an optional text. The end of the engine's thread
// in the service ends loop() and is not passed on: the caller posts its own thread-end message.
// Requests that belong to the user's session (the system HTTP proxy) arrive through their own callback.
//
// Development switch: with ZV_ENGINE_INPROC=1 in the environment every zvec_* call goes straight to
// the engine libraries (zvsd_* / saas_*) inside this process instead of the service, with the same
// events on the same callbacks and the tunnel core's modify-DNS hand-off done here (zvdnshost). The
// engines then need what they need in the service: root or CAP_NET_ADMIN (the tunnel adapter, the
// routes and the resolver), so the program has to be started as root for this; it is for tests and
// development, not for the installed client.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

typedef void (*zvec_event_cb_t)(unsigned code, const char *text);
// Point the system HTTP proxy at host:port (disable = 0) or remove it (disable = 1).
typedef int (*zvec_http_proxy_cb_t)(const char *host, unsigned port, int disable);

// The service's socket for every later connection (null or empty: ZV_CTL_SOCKET, else the default).
void zvec_set_socket(const char *path);
std::string zvec_socket(void);

// Whether the engines run in this process (ZV_ENGINE_INPROC=1), read once at the first call.
bool zvec_inproc(void);
// Reads ZV_ENGINE_INPROC again (tests). Only while no engine runs.
void zvec_reload_inproc(void);

// ---- tunnel core ---------------------------------------------------------------------------------
void zvec_sd_set_callback(zvec_event_cb_t event_cb);
void zvec_sd_set_http_proxy_callback(zvec_http_proxy_cb_t proxy_cb);
// Connects, subscribes and asks the service to start the tunnel core. 1 when the service started it,
// 0 when the service cannot be reached or refused (the reason goes to the callback as a log line).
// adapter: an interface name, or null/empty for the engine's own.
int zvec_sd_init(const char *key_text, const char *adapter_name, const char *center_host,
                 unsigned short center_port);
// Hands the engine's events to the callback until the service reports the end of the engine's thread
// (1) or the connection is lost (0).
int zvec_sd_loop(void);
// Asks the service to stop the engine (any thread). Nothing when this client started nothing; a stop
// that comes while init is waiting for the service is carried out as soon as the engine started.
void zvec_sd_stop(void);
// Closes the engine's connection (after loop, on the thread that ran init).
void zvec_sd_destroy(void);
// Status as the service reads it from the running engine; 0 when it does not run or cannot be asked.
int zvec_sd_get_login(void);
int zvec_sd_get_node_status(unsigned userid);
int zvec_sd_get_node_status_ex(unsigned userid);

// ---- acceleration engine -------------------------------------------------------------------------
void zvec_saas_set_callback(zvec_event_cb_t event_cb);
int zvec_saas_init(const char *key_text, const char *center_host, unsigned short center_port);
int zvec_saas_loop(void);
void zvec_saas_stop(void);
void zvec_saas_destroy(void);
int zvec_saas_get_login(void);

// ---- the service -----------------------------------------------------------------------------------
// Whether the service answers a hello on its socket (path null or empty: as zvec_socket()). err says
// why not.
bool zvec_service_reachable(const char *path, std::string *err);

// ---- facts and duties of the service beyond the engines -------------------------------------------
// TUN devices and the main physical adapter as the service sees them.
struct ZvecTunAdapter {
    std::string name;
    int ifindex = 0;
    bool up = false;          // administratively up
    bool persistent = false;  // exists without an open descriptor (can be deleted)
    bool in_use = false;      // attached to a running engine or another program
    int oper_state = -1;      // 0..5 as the adapter window shows it (5 = operational), -1 unknown
};
struct ZvecAdapters {
    bool tun_driver = false;  // /dev/net/tun exists
    std::vector<ZvecTunAdapter> tun;
    int main_ifindex = 0;  // 0: no default route
    std::string main_name;
    uint32_t main_addr = 0;  // IPv4 in network order; 0: none
};
// false (with err) when the service cannot be asked or its answer has no device list. In-process
// (ZV_ENGINE_INPROC=1) the same facts are read here from sysfs and rtnetlink.
bool zvec_adapters(ZvecAdapters *out, std::string *err);
// Deletes a persistent TUN device that no engine or program holds. 1 on success, 0 with err (the
// name is checked here first: 1..15 characters of A-Z a-z 0-9 _ . -).
int zvec_adapter_delete(const char *name, std::string *err);
// Version number of the tunnel core the service runs (its fixed build identifier; 0: unknown).
uint32_t zvec_core_version(void);
// Size in bytes of a list of the acceleration engine ("dest", "domain", "domainex", "src", "black")
// with sep after every item, as the engine's list export counts it; -1 while the acceleration engine
// does not run or the service cannot be asked.
int zvec_saas_list_size(const char *name, char sep);
// Packet diversion for the acceleration engine, hosted by the service next to that engine: start on
// the main adapter (index and IPv4 address in network order), load the custom lists (custom = 1) or
// the built-in data, mark it active or inactive, stop. 1 on success, 0 on failure; the reason of a
// failure goes to the acceleration engine's callback as a "WARN ..." log line (code 4).
// start only while the acceleration engine runs (after zvec_saas_init returned 1); a second start on
// the same adapter keeps the running diversion and answers 1. The diversion ends by itself when the
// acceleration engine ends. load turns acceleration off first: lists are replaced only while it is off.
// In-process the direct list is read from ZV_DIRECT_LIST, else /usr/share/zarvo/direct-ipv4.txt.
int zvec_divert_start(unsigned ifindex, uint32_t addr);
int zvec_divert_load(int custom);
int zvec_divert_set_active(int active);
void zvec_divert_stop(void);

// Diagnostics through the service (it runs where the tunnel adapter lives and may open raw sockets).
// One ICMP echo to an IPv4 address (dotted text) with the 33-byte probe payload and a reply time-out
// (1..10000 ms): the round-trip time in ms (>= 0), -1 when no reply arrived in time or the send
// failed, -2 when the address is not an IPv4 address or the service cannot be asked.
int zvec_ping(const char *addr, int timeout_ms);
// Received and sent octet counters of a network interface in the service's namespace (the virtual
// adapter's row); false when the index is unknown or the service cannot be asked.
bool zvec_if_counters(int ifindex, uint64_t *rx_bytes, uint64_t *tx_bytes);
// The acceleration engine's received and sent byte counters (its GetIfEntry); false while it does
// not run or the service cannot be asked.
bool zvec_saas_counters(uint64_t *rx_bytes, uint64_t *tx_bytes);
