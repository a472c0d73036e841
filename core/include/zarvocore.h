/* zarvocore: the SD-WAN tunnel core. The whole C interface of the library.
 *
 * A host installs callbacks, calls zvsd_clt_init with the device key, runs
 * zvsd_clt_loop on a thread of its own until it returns, then calls zvsd_clt_destory on
 * that same thread. zvsd_clt_stop, the status functions and the callback setters may be
 * called from any thread. Callbacks run on the loop thread; texts passed to them are
 * valid only during the call. */
#ifndef ZARVOCORE_H
#define ZARVOCORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The acceleration library is built from the same sources but exports only its own
 * saas_* interface (zarvosaas.h): there the zvsd_* functions stay internal. */
#if defined(ZV_SAAS_EDITION)
#define ZVSD_API
#elif defined(_WIN32)
#if defined(ZV_BUILDING_CORE)
#define ZVSD_API __declspec(dllexport)
#else
#define ZVSD_API __declspec(dllimport)
#endif
#else
#define ZVSD_API __attribute__((visibility("default")))
#endif

/* Event callback: code 1 logged in, 2 logged out, 3 configuration applied, 4 message
 * text, 5 SaaS availability (the value 1 or 2 passed in place of the text), 8 device
 * rejected by the center, 10 ordered off by the server ("LOGIN SERVER"), 12 adapter
 * read aborted. */
typedef void (*zvsd_event_cb_t)(unsigned code, const char *text);
/* Set (set = 1: adapter name and server list) or restore (set = 0, null texts) the DNS
 * servers of an adapter; returns non-zero on success. */
typedef int (*zvsd_modifydns_cb_t)(const char *adapter, const char *servers, const char *extra,
                                   int set);
/* Point the system HTTP proxy at host:port (disable = 0) or remove it (disable = 1). */
typedef int (*zvsd_http_proxy_cb_t)(const char *host, unsigned port, int disable);

/* Callbacks (null removes one). */
ZVSD_API void zvsd_set_callback(zvsd_event_cb_t event_cb);
ZVSD_API void zvsd_set_modifydns_callback(zvsd_modifydns_cb_t dns_cb);
ZVSD_API void zvsd_set_http_proxy_callback(zvsd_http_proxy_cb_t proxy_cb);
/* Stores the report level (0 = everything, 1 = no DEBUG, 2 = no INFO) and returns it. */
ZVSD_API int zvsd_set_report(int level);

/* Lifecycle. key_text: 8 characters (ignored) followed by exactly 32 hexadecimal digits;
 * an invalid key ends the process with status 1. adapter_name may be null. center_host
 * is used when non-null and longer than 4 characters; center_port 0 means 8001.
 * Returns 1. */
ZVSD_API int zvsd_clt_init(const char *key_text, const char *adapter_name, const char *center_host,
                           unsigned short center_port);
/* Runs the event loop until it stops; returns 1. */
ZVSD_API int zvsd_clt_loop(void);
/* Asks the loop to stop (any thread); it ends within about a second. */
ZVSD_API void zvsd_clt_stop(void);
/* Releases the session and every resource; call after zvsd_clt_loop returned. */
ZVSD_API void zvsd_clt_destory(void);

/* Status (any thread; answers may be momentarily stale). */
ZVSD_API int zvsd_get_login(void);
ZVSD_API int zvsd_get_node_status(unsigned userid);
ZVSD_API int zvsd_get_node_status_ex(unsigned userid);
ZVSD_API int zvsd_get_port(void);
ZVSD_API int zvsd_tun_index(void);
/* Interface index of the first interface whose name starts with adapter_guid; 0 if none. */
ZVSD_API int zvsd_guid_index(const char *adapter_guid);
/* Copies the connection name (interface alias, else its name) of the interface named by
 * adapter_guid into buffer; the buffer is left untouched when there is none. */
ZVSD_API void zvsd_guid_name(const char *adapter_guid, char *buffer, int buffer_size);
ZVSD_API unsigned zvsd_version(void);
ZVSD_API int zvsd_is_server(void);

/* Loopback tick service: a TCP listener on 127.0.0.1; a connection that sends a request
 * with byte 1 = 1 and the period P (ms, 32-bit little-endian at offset 4) receives the
 * byte 'S' one second later and then every P milliseconds. */
ZVSD_API void *zvsd_timer_open(void);
ZVSD_API int zvsd_timer_port(void *obj);
/* Runs on the caller's thread until zvsd_timer_stop; then closes everything and frees obj. */
ZVSD_API void zvsd_timer_loop(void *obj);
ZVSD_API void zvsd_timer_stop(void *obj);

/* Secure strings: scramble (secstring) or unscramble (unsestring) the bytes given as
 * hex_len hexadecimal digits with the 16-byte key; hex_out receives lowercase hex and a
 * terminator (hex_len + 1 bytes). Return 1. */
ZVSD_API int zvsd_secstring(const char *hex_in, char *hex_out, const unsigned char *key, int hex_len);
ZVSD_API int zvsd_unsestring(const char *hex_in, char *hex_out, const unsigned char *key, int hex_len);

#ifdef __cplusplus
}
#endif

#endif /* ZARVOCORE_H */
