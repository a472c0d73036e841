// Library-wide state, the exported lifecycle (init, loop, stop, destroy), callback
// installation and the status functions. The lifecycle is built from pieces that the
// acceleration library (core/saas/) calls in its own order.
//
// Threads: init, loop and destroy run on one host thread. zvsd_clt_stop, the status
// functions and the callback setters may come from any thread; they touch single words
// only (atomic loads and stores), never the loop's lists.
#include "client/zv_sdwan_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/zv_event.h"
#include "base/zv_random.h"
#include "base/zv_utils.h"
#include "client/zv_edition.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_recv.h"
#include "client/zv_sdwan_conntrack.h"
#include "os/zv_os.h"
#include "os/zv_tun.h"
#include "share/zv_proto_consts.h"
#include "share/zv_msg.h"

zvsd_core_t zvsd_core = [] {
    zvsd_core_t c{};
    c.wire.center_sock = -1;
    c.wire.recv_size = ZVSD_BUF_SIZE;
    c.ev.handle = -2;
    c.ev.create_arg = 2;
    return c;
}();

// The message layer works on the core record's context from the first message on, also in
// programs that use the core's wire code without running a client (the lab servers).
static const bool g_wire_bound = (zvsd_wire_bind(&zvsd_core.wire), true);

const char *const zvsd_default_center_host = "center.zarvo.net";

enum : uint32_t { ZVSD_BUILD_ID = 0x371F1C6B };

template <typename T>
static inline T load_word(const T &w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}
template <typename T>
static inline void store_word(T &w, T v) {
    __atomic_store_n(&w, v, __ATOMIC_RELEASE);
}

void zvsd_event(unsigned code, const char *text) {
    zvsd_event_cb_t cb = load_word(zvsd_core.event_cb);
    if (cb) cb(code, text);
}

// The runtime's log lines go to the host as event code 4, and the adapter layer borrows
// the adapter name slots and the host's modify-DNS callback word. Installed at load time,
// like the wire binding above, so that the first line of zvsd_clt_init reaches the host too.
static void log_to_host(void *, const char *text) {
    zvsd_event(ZVSD_EV_MESSAGE, text);
}
[[maybe_unused]] static const bool g_hooks_installed = [] {
    zv_log_set_sink(log_to_host, nullptr);
    const zv_tun_host_t tun_host = {zvsd_core.adapter_name, zvsd_core.saas_adapter_name,
                                    sizeof zvsd_core.adapter_name, &zvsd_core.modifydns_cb};
    zv_tun_set_host(&tun_host);
    return true;
}();

void zvsd_core_reset(void) {
    zvsd_core.wire.center_session = 0;
    zvsd_core.center_addr = 0;
    zvsd_core.wire.center_sock = -1;
    zvsd_core.wire.session_token = 0;
    memset(&zvsd_core.wire.key, 0, sizeof zvsd_core.wire.key);
    memset(&zvsd_core.saas_key, 0, sizeof zvsd_core.saas_key);
    zvsd_core.key_text = nullptr;
    zvsd_core.next_peer_index = 0;
    zvsd_core.flags = 0;
}

// ---------------------------------------------------------------------------------------
// Callbacks and report level

extern "C" {

ZVSD_API void zvsd_set_callback(zvsd_event_cb_t event_cb) {
    store_word(zvsd_core.event_cb, event_cb);
}

ZVSD_API void zvsd_set_modifydns_callback(zvsd_modifydns_cb_t dns_cb) {
    store_word(zvsd_core.modifydns_cb, dns_cb);
}

ZVSD_API void zvsd_set_http_proxy_callback(zvsd_http_proxy_cb_t proxy_cb) {
    store_word(zvsd_core.http_proxy_cb, proxy_cb);
}

ZVSD_API int zvsd_set_report(int level) {
    store_word(zv_report_level, level);
    return level;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Lifecycle pieces shared with the acceleration library

// Deployment settings read from the environment. A malformed one ends the process
// rather than quietly falling back to built-in values.
void zvsd_core_load_settings(void) {
    static bool loaded = false;
    if (loaded) return;
    char err[256] = "";
    if (zv_proto_load_env(err, sizeof err) != 0) {
        ZV_ERR("protocol constants override (ZV_PROTOCOL_KEYS) rejected: %s\n", err);
        exit(1);
    }
    if (zv_dns_load_env() != 0) exit(1);  // the reason is already logged
    // Most peer records kept at once: bounds what route broadcasts can make the core hold.
    if (const char *max = getenv("ZV_MAX_PEERS"); max && *max) {
        char *end = nullptr;
        unsigned long v = strtoul(max, &end, 10);
        if (*end != '\0' || v == 0 || v > 16777216ul || max[0] == '-') {
            ZV_ERR("ZV_MAX_PEERS rejected: `%s` is not a number from 1 to 16777216\n", max);
            exit(1);
        }
        zvsd_peers_set_max(static_cast<uint32_t>(v));
    }
    loaded = true;
}

void zvsd_core_set_center(const char *center_host, unsigned short center_port) {
    zvsd_core_t &c = zvsd_core;
    const char *env_host = getenv("ZV_CENTER_HOST");
    c.center_host = (env_host && *env_host) ? env_host : zvsd_default_center_host;
    if (center_host && strlen(center_host) > 4) c.center_host = center_host;
    c.center_port = center_port ? center_port : (uint16_t)ZVSD_DEFAULT_CENTER_PORT;
}

void zvsd_core_keyed_setup(void) {
    zvsd_core_t &c = zvsd_core;
    // The center accepts only replies carrying this value: it must not be guessable.
    do c.wire.center_session = zv_secure_rand32();
    while (c.wire.center_session == 0);
    srand((unsigned)zv_wall_sec());
    zvsd_ipset_table_create(ZVSD_IPSET_BUCKETS);
}

void zvsd_core_wire_setup(void) {
    // keys the seven table-cipher contexts and fills the message-handler table
    (void)g_wire_bound;
    zvsd_wire_bind(&zvsd_core.wire);
    zvsd_msg_setup();
    zvsd_recv_gate_install();
}

int zvsd_core_run(bool proxy_listener) {
    zvsd_core_t &c = zvsd_core;
    c.ev.max_events = ZV_EV_DEFAULT_MAX_EVENTS;
    c.ev.create_arg = 2;
    c.ev.timeout_ms = 0;
    if (!zv_ev_init(&c.ev)) {
        zv_ev_destroy(&c.ev);
        return 1;
    }
    zvsd_center_timer_start();
    zv_ev_resolve(&c.ev, c.center_host);
    zvsd_report_tick_start();
    if (c.qos_fwd || c.qos_peer) zvsd_qos_drain_start();
    zvsd_clt_start();
    zvsd_saas_start();
    if (proxy_listener) zvsd_proxy_config_open();
    zv_ev_run(&c.ev);
    return 1;
}

void zvsd_core_stop_loop(void) {
    zvsd_core_t &c = zvsd_core;
    zv_ev_destroy(&c.ev);
    store_word(c.ev.handle, -2);
    c.flags &= (uint16_t) ~(ZVSD_F_TIMERS_STARTED | ZVSD_F_CONFIG_RECEIVED | ZVSD_F_DRAIN_TIMER);
    if (c.wire.center_sock >= 0) close(c.wire.center_sock);
    c.wire.center_sock = -1;
    c.center_addr = 0;
}

void zvsd_core_release(void) {
    zvsd_core_t &c = zvsd_core;
    if (c.clt) {
        ZV_INFO("logout by exited\n");
        zvsd_sdwan_logout();
        zvsd_saas_logout();
        zvsd_clt_free();
        store_word(c.clt, (struct zvsd_clt_s *)nullptr);
    }
    zvsd_qos_free();
    zvsd_config_free();
    zvsd_peer_tables_free();
    zvsd_clt_conn_free();
    zvsd_ipset_table_free();
}

// ---------------------------------------------------------------------------------------
// Lifecycle

// The key is a secret: only its length and first characters ever reach a log.
static void key_invalid_exit(const char *digits) {
    char shown[64];
    if (!digits) {
        snprintf(shown, sizeof shown, "(missing)");
    } else {
        size_t len = strlen(digits);
        char head[5];
        zv_strlcpy(head, digits, sizeof head);
        snprintf(shown, sizeof shown, "%s... (%zu characters)", head, len);
    }
    ZV_ERR("invalid key %s\n", shown);
    exit(1);
}

extern "C" {

ZVSD_API int zvsd_clt_init(const char *key_text, const char *adapter_name, const char *center_host,
                           unsigned short center_port) {
    zvsd_core_t &c = zvsd_core;
    if (load_word(c.event_cb)) zv_log_host("INFO sdwan initial ...");
    zvsd_core_load_settings();

    if (adapter_name) zv_strlcpy(c.adapter_name, adapter_name, sizeof c.adapter_name);

    // 8 leading characters are ignored; the 32 hex digits of the key follow.
    const char *digits = (key_text && strnlen(key_text, 8) == 8) ? key_text + 8 : nullptr;
    c.key_text = digits;
    zvsd_core_set_center(center_host, center_port);

    if (!c.saas_adapter_name[0]) zv_strlcpy(c.saas_adapter_name, "zvsdwan", sizeof c.saas_adapter_name);
    c.flags |= ZVSD_F_KEY_PRESENT;
    if (!digits || strlen(digits) != 32 || !zv_is_hex_text(digits, 32)) key_invalid_exit(digits);
    zv_hex_decode(digits, 16, c.wire.key.key, 0);
    c.wire.key.type = ZVSD_KEY_TYPE;
    zvsd_core_keyed_setup();

    zvsd_core_wire_setup();
    return 1;
}

ZVSD_API int zvsd_clt_loop(void) {
    return zvsd_core_run(true);
}

ZVSD_API void zvsd_clt_stop(void) {
    // Before the loop exists (or after it ended) there is nothing to stop.
    if (load_word(zvsd_core.ev.handle) >= 0) zv_ev_stop(&zvsd_core.ev);
}

ZVSD_API void zvsd_clt_destory(void) {
    zvsd_core_t &c = zvsd_core;
    if (load_word(c.event_cb)) zv_log_host("INFO sdwan evn desotry");
    zvsd_core_stop_loop();
    if (c.clt) zvsd_tun_restore_and_close();
    zvsd_proxy_config_stop();
    zvsd_core_release();
}

// ---------------------------------------------------------------------------------------
// Status

ZVSD_API int zvsd_get_login(void) {
    if (!load_word(zvsd_core.clt)) return 0;
    return zvsd_session_login_state() ? 1 : 0;
}

ZVSD_API int zvsd_get_node_status(unsigned userid) {
    if (!zvsd_get_login()) return 0;
    return zvsd_peer_exists(userid) ? 1 : 0;
}

ZVSD_API int zvsd_get_node_status_ex(unsigned userid) {
    if (!zvsd_get_login()) return 0;
    return zvsd_peer_link_state(userid);
}

ZVSD_API int zvsd_get_port(void) {
    uint16_t port = load_word(zvsd_core.center_port);
    return port ? (int)port : (int)ZVSD_DEFAULT_CENTER_PORT;
}

ZVSD_API int zvsd_tun_index(void) {
    if (!load_word(zvsd_core.clt)) return 0;
    return zvsd_tun_ifindex();
}

ZVSD_API int zvsd_guid_index(const char *adapter_guid) {
    return zv_os_ifindex_by_prefix(adapter_guid);
}

ZVSD_API void zvsd_guid_name(const char *adapter_guid, char *buffer, int buffer_size) {
    if (!buffer || buffer_size <= 0) return;
    zv_os_if_connection_name(adapter_guid, buffer, (size_t)buffer_size);
}

ZVSD_API unsigned zvsd_version(void) {
    return ZVSD_BUILD_ID;
}

ZVSD_API int zvsd_is_server(void) {
    return zvsd_router_edition ? 1 : 0;
}

}  // extern "C"
