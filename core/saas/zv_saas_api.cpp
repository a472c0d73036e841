// The acceleration library's exported interface (zarvosaas.h): its lifecycle over the
// core's shared lifecycle pieces, the status calls, the list export, the direct-write path
// of the host's diverted packets and the address sets for the host.
//
// Threads: init, loop and destroy run on one host thread. saas_clt_stop, the status calls,
// saas_get_list, the setters and the address-set calls come from other host threads and
// read or write single words only. saas_write_direct runs on the host's divert thread: it
// owns the direct-write buffer and shares nothing with the loop but single session fields
// (user id, group id, cipher, socket) and the counters.
#include "zarvosaas.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_proxy_config.h"
#include "client/zv_sdwan_saas.h"
#include "saas/zv_tun_divert.h"
#include "saas/zv_saas_direct.h"
#include "share/zv_msg.h"

zv_saas_direct_t zv_saas_direct;

namespace {

constexpr uint8_t k_ipv4_word[ZV_TUN_PI_LEN] = {0, 0, 0x08, 0x00};
constexpr uint32_t k_subset_mask = 0xFFFE0000u;  // the tunnel address's /15, host order

uint32_t g_to_server;  // divert thread adds, any host thread reads

template <typename T>
T load_word(const T &w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}

zvsd_clt_t *client() {
    return load_word(zvsd_core.clt);
}

// The acceleration key: 8 characters that are skipped, then exactly 32 hexadecimal digits.
// Anything else leaves the library without a key, silently.
const char *saas_key_digits(const char *key_text) {
    if (!key_text || strnlen(key_text, 8) != 8) return nullptr;
    const char *digits = key_text + 8;
    if (strnlen(digits, 33) != 32 || !zv_is_hex_text(digits, 32)) return nullptr;
    return digits;
}

const zv_text_t *list_by_name(const zvsd_clt_t *clt, const char *name) {
    if (name) {
        if (strcmp(name, "domain") == 0) return __atomic_load_n(&zvsd_saas.active_domain, __ATOMIC_ACQUIRE);
        if (strcmp(name, "domainex") == 0) return clt->saas_udomain_extend;
        if (strcmp(name, "src") == 0) return clt->saas_usrc_ip;
        if (strcmp(name, "black") == 0) return clt->saas_udst_ip_exclude;
    }
    return __atomic_load_n(&zvsd_saas.active_dest, __ATOMIC_ACQUIRE);  // "dest" and every other name
}

}  // namespace

void zv_saas_direct_reset(void) {
    zv_saas_direct_t &d = zv_saas_direct;
    __atomic_store_n(&g_to_server, 0u, __ATOMIC_RELAXED);
    // The prefix is that of disguise mode 0 whatever the configuration's `pretend` says.
    memcpy(d.prefix, zvsd_disguise_prefix(0), sizeof d.prefix);
    d.data_ptr = d.data;
    d.capacity = ZV_SAAS_DIRECT_CAP;
}

extern "C" {

// ---------------------------------------------------------------------------------------
// Callbacks and settings

SAAS_API int saas_set_callback(saas_event_cb_t event_cb) {
    zvsd_set_callback(event_cb);
    return 1;
}

SAAS_API int saas_set_report(int level) {
    return zvsd_set_report(level);
}

SAAS_API saas_serverback_t saas_set_serverback(saas_serverback_t serverback, void *context) {
    zv_tun_divert_set_serverback(serverback, context);
    return serverback;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

SAAS_API int saas_clt_init(const char *key_text, const char *center_host, unsigned short center_port) {
    zvsd_core_t &c = zvsd_core;
    zv_saas_direct_reset();
    zv_tun_divert_reset();
    if (load_word(c.event_cb)) zv_log_host("INFO saas server start");
    zvsd_core_load_settings();

    // The library keeps pointing into the host's string until destroy.
    c.key_text = (key_text && strnlen(key_text, 8) == 8) ? key_text + 8 : nullptr;
    zvsd_core_set_center(center_host, center_port);

    if (!c.saas_adapter_name[0]) zv_strlcpy(c.saas_adapter_name, "zvsdwan", sizeof c.saas_adapter_name);
    // There is never a device key here: the center knows this library by its acceleration
    // key. Without one the requests carry no key record and the rest of the key setup is
    // left out.
    c.flags &= (uint16_t) ~(ZVSD_F_KEY_PRESENT | ZVSD_F_SAAS_KEY_PRESENT);
    memset(&c.saas_key, 0, sizeof c.saas_key);
    if (const char *digits = saas_key_digits(key_text)) {
        c.flags |= ZVSD_F_SAAS_KEY_PRESENT;
        zv_hex_decode(digits, sizeof c.saas_key.key, c.saas_key.key, 0);
        c.saas_key.type = ZVSD_SAAS_KEY_TYPE;
        // Report headers carry the device key record: its type word and zero key bytes.
        memset(c.wire.key.key, 0, sizeof c.wire.key.key);
        c.wire.key.type = ZVSD_KEY_TYPE;
        zvsd_core_keyed_setup();
    }
    zvsd_core_wire_setup();
    // The host runs no HTTP proxy service for this library.
    zvsd_proxy_channel_set_disabled(true);
    return 1;
}

SAAS_API int saas_clt_loop(void) {
    zvsd_proxy_channel_set_disabled(true);
    // No proxy-configuration listener: the tunnel core of the same host owns that port.
    return zvsd_core_run(false);
}

SAAS_API void saas_clt_stop(void) {
    zvsd_clt_stop();
}

SAAS_API void saas_clt_destory(void) {
    zvsd_core_t &c = zvsd_core;
    if (load_word(c.event_cb)) zv_log_host("INFO zvsd evn desotry");
    zvsd_core_stop_loop();
    // The session's tick died with the loop; the adapter closes here, once.
    zvsd_saas.started = 0;
    if (c.clt) zv_tun_close(&zvsd_saas.tun);
    zvsd_core_release();
}

// ---------------------------------------------------------------------------------------
// Status

SAAS_API int saas_get_login(void) {
    if (!client()) return 0;
    return __atomic_load_n(&zvsd_saas.logged_in, __ATOMIC_RELAXED) ? 1 : 0;
}

SAAS_API unsigned saas_get_address(void) {
    const zvsd_clt_t *clt = client();
    return clt ? __atomic_load_n(&clt->saas.address.addr, __ATOMIC_RELAXED) : 0;
}

SAAS_API unsigned saas_get_subset(void) {
    return saas_get_address() & htonl(k_subset_mask);
}

SAAS_API unsigned saas_get_server_address(void) {
    const zvsd_clt_t *clt = client();
    if (!clt) return 0;
    const int sock = __atomic_load_n(&clt->saas_sock, __ATOMIC_RELAXED);
    if (sock < 1) return 0;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    return peer.sin_addr.s_addr;
}

SAAS_API int saas_get_list(const char *name, char *buffer, int size, char separator) {
    const zvsd_clt_t *clt = client();
    if (!clt) return 0;
    const zv_text_t *list = list_by_name(clt, name);
    // Items of fewer than 2 characters are left out.
    long written = 0;
    for (const zv_text_t *t = list; t; t = t->next) {
        if (t->len < 2) continue;
        const long need = static_cast<long>(t->len) + 1;  // the item and its separator
        if (buffer) {
            // The item, its separator and the terminating NUL must fit.
            if (static_cast<long>(size) - written <= need) return -1;
            memcpy(buffer + written, t->text, t->len);
            buffer[written + static_cast<long>(t->len)] = separator;
            buffer[written + need] = '\0';
        }
        written += need;
        if (written > INT32_MAX) return -1;
    }
    return static_cast<int>(written);
}

SAAS_API int saas_GetIfEntry(unsigned *from_server, unsigned *to_server) {
    if (from_server) *from_server = zv_tun_divert_from_server();
    if (to_server) *to_server = __atomic_load_n(&g_to_server, __ATOMIC_RELAXED);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Direct write

SAAS_API int saas_write_direct(const unsigned char *packet, int length) {
    zv_saas_direct_t &d = zv_saas_direct;
    zvsd_clt_t *clt = client();
    if (!clt) return 0;
    if (length > static_cast<int>(d.capacity) - ZV_SAAS_DIRECT_PACKET) return length;  // dropped
    if (!packet || length <= 0) return -1;
    memcpy(d.data + ZV_SAAS_DIRECT_PACKET, packet, static_cast<size_t>(length));
    __atomic_fetch_add(&g_to_server, static_cast<uint32_t>(length), __ATOMIC_RELAXED);
    uint8_t *payload = d.data + ZV_SAAS_DIRECT_WORD;
    memcpy(payload, k_ipv4_word, sizeof k_ipv4_word);
    // The header goes into data[0..31], the prefix in front of it is already there, and a
    // cipher-4 payload rounded up to whole blocks ends in the tail room.
    const int n = zvsd_saas_forward(clt, payload, static_cast<size_t>(length) + ZV_TUN_PI_LEN);
    if (__atomic_load_n(&d.capacity, __ATOMIC_RELAXED) != ZV_SAAS_DIRECT_CAP)
        zvsd_event(ZVSD_EV_MESSAGE, "Err: memory over-write!");
    return n;
}

// ---------------------------------------------------------------------------------------
// Address sets

SAAS_API saas_ipset_t *saas_ipset_init(int buckets) {
    // The set clamps the count to 1,000 .. 1,000,000; it accepts every entry it holds.
    return zv_ipset_create(buckets > 0 ? static_cast<uint32_t>(buckets) : 0u, nullptr, nullptr);
}

SAAS_API saas_ipset_entry_t *saas_ipset_add(saas_ipset_t *set, unsigned address, int prefix_length) {
    if (!set || prefix_length < 1) return nullptr;
    return zv_ipset_add(set, address, static_cast<unsigned>(prefix_length), nullptr);
}

SAAS_API int saas_ipset_find(saas_ipset_t *set, unsigned address) {
    return set && zv_ipset_find(set, address) ? 1 : 0;
}

SAAS_API int saas_ipset_remove(saas_ipset_t *set, unsigned address) {
    if (set) zv_ipset_remove(set, address, 32, nullptr);
    return 1;
}

SAAS_API int saas_ipset_destory(saas_ipset_t *set) {
    zv_ipset_destroy(set);
    return 1;
}

}  // extern "C"
