// The local control protocol between the engine service (zarvod) and its clients (the
// command line and the desktop), version 1, over a Unix stream socket.
//
// Frame: a 4-byte big-endian length (1..65536) followed by that many bytes holding one
// UTF-8 JSON object. Anything else (an empty, oversized, truncated, non-UTF-8 or
// non-object frame) is a framing error that ends the connection.
//
// Requests {"v":1,"id":<u32>,"op":"<op>", ...} are answered by {"id":<same>,"ok":true,
// ...} or {"id":<same>,"ok":false,"error":"<text>"}; a request that is well framed but
// wrong (unknown op, missing or mistyped field) gets an error reply and the connection
// stays. A client that subscribed also receives events {"ev":..., ...} on the same
// connection, in the order the engines produced them.
//
// This library knows nothing of the engines: it frames, validates and builds messages,
// and it carries the small client used by the programs that drive the service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include <cjson/cJSON.h>

#define ZVCTL_PROTO 1
#define ZVCTL_FRAME_MAX 65536
#define ZVCTL_DEFAULT_SOCKET "/run/zarvo/zarvod.sock"
#define ZVCTL_SOCKET_ENV "ZV_CTL_SOCKET"

// ---- framing -------------------------------------------------------------------------

// Appends the frame of the json text to out. -1 when the text is empty or longer than
// ZVCTL_FRAME_MAX.
int zvctl_frame_put(const char *json, size_t len, std::string *out);
// Frames a JSON object (printed unformatted). -1 when it cannot be printed or is too long.
int zvctl_frame_put_json(const cJSON *obj, std::string *out);

// Takes the first complete frame off the front of buf and parses it. Returns 1 with *obj
// (the caller deletes it), 0 when more bytes are needed, -1 on a framing error (err says
// which). The length word is checked as soon as it arrives, before its body is awaited.
int zvctl_frame_take(std::string *buf, cJSON **obj, std::string *err);

// At the end of the stream: -1 (with err) when buf holds part of a frame, else 0.
int zvctl_frame_eof(const std::string &buf, std::string *err);

// ---- requests ------------------------------------------------------------------------

typedef enum {
    ZVCTL_OP_HELLO = 0,
    ZVCTL_OP_START,
    ZVCTL_OP_STOP,
    ZVCTL_OP_STATE,
    ZVCTL_OP_NODE,
    ZVCTL_OP_ADAPTERS,
    ZVCTL_OP_SUBSCRIBE,
    ZVCTL_OP_ADAPTER_DELETE,
    ZVCTL_OP_SAAS_LIST,
    ZVCTL_OP_DIVERT,
    ZVCTL_OP_PING,
    ZVCTL_OP_IFSTATS,
    ZVCTL_OP_SAAS_COUNTERS,
} zvctl_op_t;

typedef enum {
    ZVCTL_DIVERT_START = 0,
    ZVCTL_DIVERT_LOAD,
    ZVCTL_DIVERT_ACTIVE,
    ZVCTL_DIVERT_STOP,
} zvctl_divert_action_t;

typedef enum { ZVCTL_ENGINE_SDWAN = 0, ZVCTL_ENGINE_SAAS = 1 } zvctl_engine_t;

#define ZVCTL_KEY_LEN 40       // 8 characters followed by 32 hexadecimal digits
#define ZVCTL_HOST_MAX 253     // a DNS name; an address text is shorter
#define ZVCTL_ADAPTER_MAX 15   // a Linux interface name (IFNAMSIZ - 1)
#define ZVCTL_LIST_NAME_MAX 8  // the longest list name of the acceleration engine ("domainex")

typedef struct {
    uint32_t id;
    zvctl_op_t op;
    zvctl_engine_t engine;                // start, stop
    char key[ZVCTL_KEY_LEN + 1];          // start: a secret, never printed
    char center[ZVCTL_HOST_MAX + 1];      // start
    uint16_t port;                        // start (0: the engine's default)
    char adapter[ZVCTL_ADAPTER_MAX + 1];  // start, sdwan only; empty: the engine's default
    uint32_t uid;                         // node
    char name[ZVCTL_ADAPTER_MAX + 1];     // adapter_delete: the device; saas_list: the list
    char sep;                             // saas_list: the separator the size is counted with
    zvctl_divert_action_t action;         // divert
    uint32_t ifindex;                     // divert start: the uplink (> 0); ifstats: the interface
    uint32_t addr;                        // divert start: its IPv4 address, network order (not 0); ping
    uint32_t timeout_ms;                  // ping: 1..10000
    bool custom;                          // divert load: the custom lists, else the built-in data
    bool active;                          // divert active
} zvctl_request_t;

// The ops beyond the engines' start and stop:
//
//   adapters        -> {"tun_driver":bool,"tun":[{"name","ifindex","up","persistent","in_use",
//                       "oper_state"}...],"main":{"ifindex","name","address"}|null}
//                      oper_state is the adapter's state on the 0..5 scale the desktop's adapter
//                      window shows (5 operational, 3 connecting, 2 disconnected, 0 not present,
//                      -1 not known), taken from the kernel's operstate: "up" 5, "dormant" 3,
//                      "down" and "lowerlayerdown" 2, "notpresent" 0, "unknown" (what a TUN device
//                      reports) 5 when the device is up and running (a descriptor is attached), else
//                      2; anything else -1. main: the interface of the IPv4 default route with the
//                      lowest metric up to 1000 (on a tie the later route wins), not the tunnel
//                      engine's own adapter.
//   adapter_delete  {"name":<TUN device>} removes a persistent TUN device no program holds.
//   saas_list       {"name":"dest"|"domain"|"domainex"|"src"|"black","sep":<1 character>}
//                   -> {"size":n}: the bytes the acceleration engine's list takes with that
//                      separator after every item; -1 while the engine does not run.
//   divert          {"action":"start","ifindex":n,"addr":"a.b.c.d"} | {"action":"load",
//                   "custom":bool} | {"action":"active","active":bool} | {"action":"stop"}
//                   -> start: {"already":bool}; stop: {"was_running":bool}
//   ping            {"addr":"a.b.c.d","timeout":ms 1..10000} -> {"rtt":ms|-1}: one ICMP echo
//                   from the service's namespace; -1 when no reply came in time. Answered when
//                   the echo ends, so other requests of the same connection wait for it.
//   ifstats         {"ifindex":n} -> {"rx":octets,"tx":octets} of that interface (error when
//                   there is none).
//   saas_counters   -> {"running":bool,"rx":n,"tx":n}: the acceleration engine's byte counters.
//   hello           -> {"proto":1,"service":"zarvod <version>","core":<the core's version>}
// adapter_delete and divert change the machine: only peers the service serves (root, its
// owner, members of its group) may send them, checked again when they come.

// Whether text is a name adapter_delete accepts: 1..15 characters of [A-Za-z0-9_.-], not
// "." or "..".
bool zvctl_ifname_valid(const char *text);

// Checks a request object field by field. Returns 0 with *req filled, or -1 with the
// reason in err; req->id then holds the request's id when it had a valid one (else 0),
// for the error reply. The key never appears in err.
int zvctl_request_parse(const cJSON *obj, zvctl_request_t *req, std::string *err);
// Wipes the key of a request.
void zvctl_request_wipe(zvctl_request_t *req);

// Whether text is a device key: exactly 8 printable ASCII characters followed by 32
// hexadecimal digits.
bool zvctl_key_valid(const char *text, size_t len);
// The key as it may be logged: its first 4 hexadecimal digits and its length
// ("1a2b... (40 characters)").
std::string zvctl_key_masked(const char *key);

const char *zvctl_engine_name(zvctl_engine_t engine);
// An IPv4 address (network order) as a dotted text.
std::string zvctl_ipv4_text(uint32_t addr_be);

// ---- replies -------------------------------------------------------------------------

// A success reply {"id":id,"ok":true} to which the caller adds its fields.
cJSON *zvctl_reply_ok(uint32_t id);
// {"id":id,"ok":false,"error":text}
cJSON *zvctl_reply_error(uint32_t id, const char *text);

// ---- client --------------------------------------------------------------------------

typedef struct {
    int fd;
    uint32_t next_id;
    std::string in;              // bytes received and not yet taken as frames
    std::deque<cJSON *> events;  // events that arrived while a reply was awaited
} zvctl_client_t;

// Connects to the service's socket (path null or empty: ZV_CTL_SOCKET, else the default).
// Returns the client or null with err.
zvctl_client_t *zvctl_connect(const char *path, std::string *err);
// Sends a request object (op and its fields; "v" and "id" are set here) and waits up to
// timeout_ms (negative: without limit) for its reply. Returns 0 with *reply (the caller
// deletes it), -1 with err on a timeout, a framing error or a lost connection. Events
// that arrive meanwhile are kept for zvctl_read_event.
int zvctl_request(zvctl_client_t *c, cJSON *request, cJSON **reply, int timeout_ms, std::string *err);
// The next event: 1 with *event (the caller deletes it), 0 when none came within
// timeout_ms, -1 with err when the connection failed or ended.
int zvctl_read_event(zvctl_client_t *c, cJSON **event, int timeout_ms, std::string *err);
void zvctl_close(zvctl_client_t *c);
