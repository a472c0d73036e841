// Divert adapter layer: the adapter interface of os/zv_tun.h for the acceleration library,
// which has no operating-system device at all. Its host diverts the packets itself and hands
// them in with saas_write_direct; what the sessions write to an adapter (the acceleration
// server's packets, and in an SD-WAN configuration the packets from peers and the local DNS
// answers) goes to the host's serverback callback.
//
// Open succeeds for a record that is already open or for a tunnel name containing "saas"
// (the acceleration session opens its adapter as ZVSD_SAAS_TUN_NAME), and refuses every
// other name. A record never gets a descriptor, so nothing is registered with the loop and
// reads find nothing. Addresses, state and MTU are only logged; routes and DNS have no
// effect (no adapter carries them, and no leak filter is installed).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "os/zv_tun.h"
#include "saas/zv_tun_divert.h"

namespace {

zv_tun_divert_serverback_t g_serverback;  // any host thread writes, the loop thread reads
void *g_serverback_ctx;
uint32_t g_from_server;  // loop thread adds, any host thread reads

zv_tun_divert_serverback_t serverback() {
    return __atomic_load_n(&g_serverback, __ATOMIC_ACQUIRE);
}

void release_blocks(zv_tun_t *tun) {
    for (uint32_t i = 0; i < tun->nblocks; i++) free(tun->blocks[i]);
    free(tun->blocks);
    tun->blocks = nullptr;
    tun->nblocks = 0;
}

}  // namespace

void zv_tun_divert_set_serverback(zv_tun_divert_serverback_t cb, void *context) {
    __atomic_store_n(&g_serverback, static_cast<zv_tun_divert_serverback_t>(nullptr), __ATOMIC_RELEASE);
    __atomic_store_n(&g_serverback_ctx, context, __ATOMIC_RELEASE);
    __atomic_store_n(&g_serverback, cb, __ATOMIC_RELEASE);
}

uint32_t zv_tun_divert_from_server(void) {
    return __atomic_load_n(&g_from_server, __ATOMIC_RELAXED);
}

void zv_tun_divert_reset(void) {
    __atomic_store_n(&g_from_server, 0u, __ATOMIC_RELAXED);
}

// The adapter names are not needed: no device is looked up.
void zv_tun_set_host(const zv_tun_host_t *) {}

bool zv_tun_is_saas_name(const char *tun_name) {
    return tun_name && strstr(tun_name, "saas");
}

// No device, so no up state is kept either.
int zv_tun_up_state(void) {
    return ZV_TUN_CLOSED;
}

void zv_tun_init(zv_tun_t *tun) {
    memset(tun, 0, sizeof(*tun));
    tun->fd = -1;
}

int zv_tun_fd(const zv_tun_t *tun) {
    return tun ? tun->fd : -1;
}

void zv_tun_own(zv_tun_t *tun, void *block) {
    auto **grown = static_cast<void **>(realloc(tun->blocks, (tun->nblocks + 1) * sizeof(void *)));
    if (!grown) {
        ZV_ERR("%s\n", strerror(ENOMEM));
        exit(1);
    }
    tun->blocks = grown;
    tun->blocks[tun->nblocks++] = block;
}

bool zv_tun_open(const char *tun_name, unsigned, uint32_t, unsigned, zv_tun_t *tun) {
    return tun->fd >= 0 || zv_tun_is_saas_name(tun_name);
}

void zv_tun_close(zv_tun_t *tun) {
    ZV_INFO("tun device closed \n");
    tun->fd = -1;
    tun->ifindex = 0;
    tun->created = 0;
    release_blocks(tun);
}

int zv_tun_read(zv_tun_t *, uint8_t *, size_t) {
    return 0;
}

// Every packet the sessions write is counted with its packet word and handed to the host
// without it. A buffer that holds no more than the word carries no packet.
int zv_tun_write(zv_tun_t *, const uint8_t *buf, size_t len) {
    if (!buf || len <= ZV_TUN_PI_LEN || len > INT32_MAX) return 0;
    __atomic_fetch_add(&g_from_server, static_cast<uint32_t>(len), __ATOMIC_RELAXED);
    if (zv_tun_divert_serverback_t cb = serverback())
        cb(__atomic_load_n(&g_serverback_ctx, __ATOMIC_ACQUIRE), buf + ZV_TUN_PI_LEN,
           static_cast<int>(len - ZV_TUN_PI_LEN));
    return static_cast<int>(len);
}

bool zv_tun_set_address(const char *, zv_tun_t *, uint32_t addr, unsigned prefix) {
    const auto *o = reinterpret_cast<const uint8_t *>(&addr);
    ZV_INFO("tun set ip %u.%u.%u.%u/%u \n", o[0], o[1], o[2], o[3], prefix);
    return true;
}

void zv_tun_set_state(const char *tun_name, bool up) {
    ZV_INFO("set tun %s status to %d\n", tun_name ? tun_name : "", up ? 1 : 0);
}

bool zv_tun_set_mtu(const char *, zv_tun_t *, unsigned) {
    ZV_INFO("tun device not support set mtu\n");
    return false;
}

// --- routes: no adapter carries them --------------------------------------------------

void zv_tun_route_text_add(char *buf, size_t size, const zv_route_t *r, int ifindex) {
    char d[16], m[16], g[16];
    snprintf(buf, size, "ADD %s MASK %s  %s metric %u if %d", zv_ip_text(r->dst, d),
             zv_ip_text(zv_netmask(r->prefix), m), zv_ip_text(r->gateway, g), r->metric, ifindex);
}

void zv_tun_route_text_del(char *buf, size_t size, const zv_route_t *r, int ifindex) {
    char d[16], m[16];
    snprintf(buf, size, "DELETE %s mask %s IF %d", zv_ip_text(r->dst, d),
             zv_ip_text(zv_netmask(r->prefix), m), ifindex);
}

int zv_tun_route_add(const zv_route_t *) {
    return 0;
}

int zv_tun_route_del(const zv_route_t *) {
    return 0;
}

void zv_tun_route_clear(zv_tun_t *) {}

// --- DNS: the host's own resolver stays in charge ---------------------------------------

bool zv_tun_dns_install(const zv_tun_dns_cfg_t *, const zv_tun_t *) {
    return true;
}

void zv_tun_dns_remove(const char *) {}

bool zv_tun_dns_installed(void) {
    return false;
}
