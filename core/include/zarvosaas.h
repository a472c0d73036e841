/* zarvosaas: the SaaS acceleration library. The whole C interface of the library.
 *
 * The library is the tunnel core built for acceleration: it fetches its configuration from
 * the center with the device's acceleration key, logs in to the acceleration server and
 * tunnels the packets its host hands it. It has no virtual adapter: the host diverts the
 * outbound packets it wants accelerated and passes them in with saas_write_direct; every
 * packet the server sends back is handed to the host's serverback callback.
 *
 * Threads:
 * - saas_clt_init, saas_clt_loop and saas_clt_destory run on one host thread, in that
 *   order; saas_clt_loop blocks until the loop stops. The event and serverback callbacks
 *   are called on that thread; texts and packets passed to them are valid only during the
 *   call, and a callback must not call the lifecycle functions.
 * - saas_clt_stop, the status calls (saas_get_*, saas_GetIfEntry), saas_get_list, the
 *   callback setters, the address-set calls and saas_write_direct may be called from other
 *   threads without locks. The status calls read single words; an answer may be
 *   momentarily stale.
 * - saas_write_direct uses one buffer of the library: it must be called from one host
 *   thread at a time (the host's divert thread). The packet is copied before it returns.
 * - saas_get_list walks lists that the loop replaces when a configuration is applied or at
 *   a first login; call it after the SaaS-available event (code 5, value 1).
 * - An address set must not be used by two host threads at once. */
#ifndef ZARVOSAAS_H
#define ZARVOSAAS_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(ZV_BUILDING_CORE)
#define SAAS_API __declspec(dllexport)
#else
#define SAAS_API __declspec(dllimport)
#endif
#else
#define SAAS_API __attribute__((visibility("default")))
#endif

/* Event callback: code 1 logged in, 2 logged out, 3 configuration applied, 4 message
 * text, 5 acceleration available (the value 1) or unavailable (2) passed in place of the
 * text, 8 device rejected by the center. */
typedef void (*saas_event_cb_t)(unsigned code, const char *text);
/* A packet from the acceleration server: one IPv4 packet of length bytes. */
typedef void (*saas_serverback_t)(void *context, const unsigned char *packet, int length);

/* Address sets for the host's own use (IPv4 subnets, longest-prefix lookup). */
typedef struct zv_ipset_s saas_ipset_t;
typedef struct zv_ipset_entry_s saas_ipset_entry_t;

/* Callbacks and settings (null removes a callback). */
SAAS_API int saas_set_callback(saas_event_cb_t event_cb);
/* Stores the report level (0 = everything, 1 = no DEBUG, 2 = no INFO) and returns it. */
SAAS_API int saas_set_report(int level);
/* context is given back on every call. Returns serverback. */
SAAS_API saas_serverback_t saas_set_serverback(saas_serverback_t serverback, void *context);

/* Lifecycle. key_text: 8 characters (skipped) followed by the 32 hexadecimal digits of the
 * acceleration key; the library keeps a pointer into it, so it must stay valid until
 * saas_clt_destory returned. Any other key runs the library without a key. center_host is
 * used when non-null and longer than 4 characters; center_port 0 means 8001. Returns 1. */
SAAS_API int saas_clt_init(const char *key_text, const char *center_host, unsigned short center_port);
/* Runs the event loop until it stops; returns 1. */
SAAS_API int saas_clt_loop(void);
/* Asks the loop to stop (any thread); it ends within about a second. */
SAAS_API void saas_clt_stop(void);
/* Logs out and releases everything; call after saas_clt_loop returned. */
SAAS_API void saas_clt_destory(void);

/* Status (any thread; 0 before the first configuration arrived). Addresses are IPv4 in
 * network order. */
SAAS_API int saas_get_login(void);
SAAS_API unsigned saas_get_address(void);
/* The tunnel address's /15 network. */
SAAS_API unsigned saas_get_subset(void);
/* The acceleration server the session's socket is connected to. */
SAAS_API unsigned saas_get_server_address(void);
/* Copies a list pushed by the center into buffer: every item (of 2 characters or more)
 * followed by separator, then a terminating NUL. name: "dest" (destinations to accelerate;
 * also any unknown name), "domain" (domains to accelerate), "domainex" (configured
 * domains), "src" (source addresses), "black" (excluded destinations). Returns the bytes
 * written without the NUL; -1 when buffer is too small (what fitted stays written); with a
 * null buffer, the size needed without the NUL; 0 for an empty list. */
SAAS_API int saas_get_list(const char *name, char *buffer, int size, char separator);
/* Bytes received from (*from_server, with a 4-byte word per packet) and handed to
 * (*to_server) the acceleration server; both wrap at 2^32. Returns 1. */
SAAS_API int saas_GetIfEntry(unsigned *from_server, unsigned *to_server);

/* Sends one IPv4 packet (at most 2000 bytes, source address already rewritten to
 * saas_get_address) to the acceleration server. Returns the bytes sent, or negative when
 * there is no server socket or the send failed; 0 before the first configuration;
 * a longer packet is dropped and its length returned. */
SAAS_API int saas_write_direct(const unsigned char *packet, int length);

/* Address sets. init clamps the bucket count to 1,000 .. 1,000,000. */
SAAS_API saas_ipset_t *saas_ipset_init(int buckets);
/* address in network order; prefix_length 1..32. Returns the entry, or null. */
SAAS_API saas_ipset_entry_t *saas_ipset_add(saas_ipset_t *set, unsigned address, int prefix_length);
/* 1 when address lies in one of the set's subnets, else 0. */
SAAS_API int saas_ipset_find(saas_ipset_t *set, unsigned address);
/* Removes the host entry address/32. */
SAAS_API int saas_ipset_remove(saas_ipset_t *set, unsigned address);
/* Frees the set; returns 1. */
SAAS_API int saas_ipset_destory(saas_ipset_t *set);

#ifdef __cplusplus
}
#endif

#endif /* ZARVOSAAS_H */
