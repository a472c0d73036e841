// Virtual adapter on Linux: a /dev/net/tun device in TUN mode with packet information.
//
// Flow: zv_tun_open picks the device (the slot's name, else a free persistent TUN device,
// else a new one), attaches a non-blocking descriptor, sets the link up and its MTU, and
// replaces the device's IPv4 addresses with the tunnel address, all over rtnetlink. The
// caller registers zv_tun_fd in the event loop; on readability the forwarding engine
// calls zv_tun_read into its own buffer (no copy, no allocation) and writes decrypted
// packets with zv_tun_write. Every packet carries the kernel's 4-byte packet word
// (flags, protocol) in front. Routes through the device are added and removed with
// rtnetlink on this device only.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "os/linux/zv_netlink_linux.h"
#include "os/zv_dns_os.h"
#include "os/zv_tun.h"

namespace {

const char kTunDevice[] = "/dev/net/tun";
constexpr size_t kMaxLinks = 512;

// Slots used until the caller lends its own (zv_tun_set_host).
char g_own_sdwan_slot[IFNAMSIZ];
char g_own_saas_slot[IFNAMSIZ];
zv_tun_host_t g_host = {g_own_sdwan_slot, g_own_saas_slot, IFNAMSIZ, nullptr};

int g_up_state = ZV_TUN_CLOSED;  // ZV_TUN_*
bool g_dns_installed = false;
uint32_t g_sdwan_ifindex = 0;  // device of the SD-WAN tunnel, target of route commands

char *slot_for(const char *tun_name) {
    return zv_tun_is_saas_name(tun_name) ? g_host.saas_slot : g_host.sdwan_slot;
}

// The host's modify-DNS callback as it is now (null when it has none).
zv_tun_dns_cb_t dns_cb() {
    return g_host.dns_cb ? __atomic_load_n(g_host.dns_cb, __ATOMIC_ACQUIRE) : nullptr;
}

// Attaches a descriptor to the TUN device `name` (created when it does not exist; a
// "%d" in the name lets the kernel number it). On success the actual name is in out.
int attach(const char *name, char out[IFNAMSIZ], bool log_failure) {
    int fd = open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZV_ERR("cannot open %s: %s\n", kTunDevice, strerror(errno));
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;  // with packet information: the kernel adds the packet word
    zv_strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        if (log_failure) ZV_ERR("TUNSETIFF failed on TUN device: %s (%s)\n", name, strerror(errno));
        close(fd);
        return -1;
    }
    zv_strlcpy(out, ifr.ifr_name, IFNAMSIZ);
    return fd;
}

// A persistent TUN device that no process holds has no carrier. The one listed last
// wins; if it cannot be attached (taken meanwhile) the one before it is tried.
int attach_free(char out[IFNAMSIZ]) {
    auto *links = static_cast<zv_nl_link_t *>(zv_calloc(kMaxLinks, sizeof(zv_nl_link_t)));
    int n = zv_nl_link_list(links, kMaxLinks);
    int fd = -1;
    for (int i = n - 1; i >= 0 && fd < 0; i--) {
        if (links[i].is_tun && links[i].tun_persist && !links[i].carrier)
            fd = attach(links[i].name, out, false);
    }
    free(links);
    return fd;
}

void release_blocks(zv_tun_t *tun) {
    for (uint32_t i = 0; i < tun->nblocks; i++) free(tun->blocks[i]);
    free(tun->blocks);
    tun->blocks = nullptr;
    tun->nblocks = 0;
}

// Unwinds an unfinished open: the link goes down again, the descriptor is closed (a
// device the open created disappears with it) and the record is left closed. The
// up state is put back to what it was before this open.
void open_failed(zv_tun_t *tun, int state_before) {
    if (tun->fd >= 0 && tun->ifindex) zv_nl_link_set_up(tun->ifindex, false);
    if (tun->fd >= 0) close(tun->fd);
    tun->fd = -1;
    tun->ifindex = 0;
    tun->created = 0;
    release_blocks(tun);
    g_up_state = state_before;
}

// Installs addr/prefix; an address that is there already counts as installed. The
// neighbour entries of the device are dropped afterwards.
bool install_address(uint32_t ifindex, uint32_t addr, unsigned prefix) {
    char a[16];
    zv_log_host("INFO set address  %s", zv_ip_text(addr, a));
    int rc = zv_nl_addr_add(ifindex, addr, prefix);
    if (rc < 0 && rc != -EEXIST) {
        ZV_ERR("set address %s/%u on tun failed: %s\n", a, prefix, strerror(-rc));
        return false;
    }
    zv_nl_neigh_flush(ifindex);
    return true;
}

uint32_t slot_ifindex(const char *tun_name, const zv_tun_t *tun) {
    const char *slot = slot_for(tun_name);
    uint32_t idx = slot[0] ? if_nametoindex(slot) : 0;
    return idx ? idx : tun->ifindex;
}

}  // namespace

void zv_tun_set_host(const zv_tun_host_t *host) {
    g_host = *host;
}

bool zv_tun_is_saas_name(const char *tun_name) {
    return tun_name && strstr(tun_name, "saas");
}

int zv_tun_up_state(void) {
    return g_up_state;
}

void zv_tun_init(zv_tun_t *tun) {
    memset(tun, 0, sizeof(*tun));
    tun->fd = -1;
}

int zv_tun_fd(const zv_tun_t *tun) {
    return tun ? tun->fd : -1;
}

void zv_tun_own(zv_tun_t *tun, void *block) {
    tun->blocks = static_cast<void **>(realloc(tun->blocks, (tun->nblocks + 1) * sizeof(void *)));
    if (!tun->blocks) {
        ZV_ERR("%s\n", strerror(ENOMEM));
        exit(1);
    }
    tun->blocks[tun->nblocks++] = block;
}

bool zv_tun_open(const char *tun_name, unsigned mtu, uint32_t addr, unsigned prefix, zv_tun_t *tun) {
    if (tun->fd >= 0) return true;
    int state_before = g_up_state;
    bool saas = zv_tun_is_saas_name(tun_name);
    if (saas) prefix = 32;
    char *slot = slot_for(tun_name);
    char name[IFNAMSIZ] = "";

    if (slot[0]) {
        if (strlen(slot) >= IFNAMSIZ) {
            ZV_ERR("TUNSETIFF failed on TUN device: %s (%s)\n", slot, "name too long");
            open_failed(tun, state_before);
            return false;
        }
        bool existed = if_nametoindex(slot) != 0;
        tun->fd = attach(slot, name, true);
        tun->created = !existed;
    } else {
        tun->fd = attach_free(name);
        if (tun->fd < 0) {
            tun->fd = attach("tun%d", name, true);
            tun->created = 1;
        }
        if (tun->fd >= 0) zv_strlcpy(slot, name, g_host.slot_size);
    }
    if (tun->fd < 0) {
        open_failed(tun, state_before);
        return false;
    }
    zv_strlcpy(tun->ifname, name, sizeof(tun->ifname));

    tun->ifindex = if_nametoindex(name);
    zv_nl_link_t link;
    if (tun->ifindex == 0 || zv_nl_link_get(tun->ifindex, &link) < 0) {
        ZV_ERR("TUN device %s has no interface index\n", name);
        open_failed(tun, state_before);
        return false;
    }
    zv_strlcpy(tun->conn_name, link.alias[0] ? link.alias : link.name, sizeof(tun->conn_name));
    ZV_INFO("tun device name %s open success, index=%d\n", tun->conn_name, static_cast<int>(tun->ifindex));

    int rc = zv_nl_link_set_up(tun->ifindex, true);
    if (rc < 0) {
        ZV_ERR("The kernel rejected setting TUN device %s up: %s\n", name, strerror(-rc));
        open_failed(tun, state_before);
        return false;
    }
    g_up_state = ZV_TUN_UP;

    if (mtu) {
        rc = zv_nl_link_set_mtu(tun->ifindex, mtu);
        if (rc < 0) ZV_ERR("The kernel rejected MTU %u on TUN device %s: %s\n", mtu, name, strerror(-rc));
    }
    rc = zv_nl_link_get(tun->ifindex, &link);
    if (rc < 0) {
        ZV_ERR("The kernel rejected reading the MTU of TUN device %s: %s\n", name, strerror(-rc));
        open_failed(tun, state_before);
        return false;
    }
    ZV_INFO("TUN MTU=%u\n", link.mtu);
    tun->mtu = static_cast<uint16_t>(link.mtu);

    zv_nl_addr_flush(tun->ifindex);
    if (!saas) g_sdwan_ifindex = tun->ifindex;
    install_address(tun->ifindex, addr, prefix);
    return true;
}

void zv_tun_close(zv_tun_t *tun) {
    ZV_INFO("tun device closed \n");
    if (tun->fd >= 0) {
        zv_nl_link_set_up(tun->ifindex, false);
        zv_tun_route_clear(tun);
        close(tun->fd);
    }
    if (tun->ifindex && tun->ifindex == g_sdwan_ifindex) g_sdwan_ifindex = 0;
    tun->fd = -1;
    tun->ifindex = 0;
    tun->created = 0;
    release_blocks(tun);
    g_up_state = ZV_TUN_CLOSED;
}

int zv_tun_read(zv_tun_t *tun, uint8_t *buf, size_t max) {
    if (tun->fd < 0) return -1;
    ssize_t n = read(tun->fd, buf, max);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
        zv_log_host("ERROR tun pending read error %d.", err);
        if (err == EBADFD) {
            // The device was removed under the descriptor: nothing more can come from it.
            zv_tun_close(tun);
            return ZV_TUN_GONE;
        }
        return -1;
    }
    if (g_up_state != ZV_TUN_UP) return 0;  // logged out: the packet is dropped
    return static_cast<int>(n);
}

int zv_tun_write(zv_tun_t *tun, const uint8_t *buf, size_t len) {
    if (tun->fd < 0) return -1;
    if (!buf || len <= ZV_TUN_PI_LEN) return 0;
    ssize_t n = write(tun->fd, buf, len);
    if (n != static_cast<ssize_t>(len)) {
        ZV_TRACE("tun write of %zu bytes failed: %s\n", len, n < 0 ? strerror(errno) : "short write");
        return -1;
    }
    return static_cast<int>(len - ZV_TUN_PI_LEN);
}

bool zv_tun_set_address(const char *tun_name, zv_tun_t *tun, uint32_t addr, unsigned prefix) {
    const auto *o = reinterpret_cast<const uint8_t *>(&addr);
    ZV_INFO("tun set ip %u.%u.%u.%u/%u \n", o[0], o[1], o[2], o[3], prefix);
    if (addr == 0) return true;
    bool saas = zv_tun_is_saas_name(tun_name);
    if (saas) prefix = 32;
    uint32_t idx = slot_ifindex(tun_name, tun);
    if (idx == 0) {
        ZV_ERR("tun set ip: no device for %s\n", tun_name ? tun_name : "");
        return false;
    }
    zv_nl_addr_flush(idx);
    if (!saas && tun->fd >= 0) zv_tun_route_clear(tun);
    return install_address(idx, addr, prefix);
}

void zv_tun_set_state(const char *tun_name, bool up) {
    ZV_INFO("set tun %s status to %d\n", tun_name ? tun_name : "", up ? 1 : 0);
    if (!zv_tun_is_saas_name(tun_name)) g_up_state = up ? ZV_TUN_UP : ZV_TUN_DOWN;
}

bool zv_tun_set_mtu(const char *tun_name, zv_tun_t *tun, unsigned mtu) {
    if (tun->fd < 0 || mtu == 0) return false;
    int rc = zv_nl_link_set_mtu(tun->ifindex, mtu);
    zv_nl_link_t link;
    if (zv_nl_link_get(tun->ifindex, &link) == 0) tun->mtu = static_cast<uint16_t>(link.mtu);
    if (rc < 0) {
        ZV_ERR("The kernel rejected MTU %u on TUN device %s: %s\n", mtu, tun->ifname, strerror(-rc));
        return false;
    }
    ZV_INFO("tun %s mtu set to %u\n", tun_name ? tun_name : "", static_cast<unsigned>(tun->mtu));
    return true;
}

// --- routes -------------------------------------------------------------------------

void zv_tun_route_text_add(char *buf, size_t size, const zv_route_t *r, int ifindex) {
    char d[16], m[16], g[16];
    snprintf(buf, size, "ADD %s MASK %s  %s metric %u if %d", zv_ip_text(r->dst, d),
             zv_ip_text(zv_netmask(r->prefix), m), zv_ip_text(r->gateway, g), r->metric, ifindex);
}

void zv_tun_route_text_del(char *buf, size_t size, const zv_route_t *r, int ifindex) {
    char d[16], m[16];
    snprintf(buf, size, "DELETE %s mask %s IF %d", zv_ip_text(r->dst, d), zv_ip_text(zv_netmask(r->prefix), m),
             ifindex);
}

int zv_tun_route_add(const zv_route_t *r) {
    char text[128];
    zv_tun_route_text_add(text, sizeof(text), r, static_cast<int>(g_sdwan_ifindex));
    zv_log_host("route %s", text);
    if (g_sdwan_ifindex == 0) {
        ZV_ERR("route %s failed: the tunnel is not open\n", text);
        return -1;
    }
    uint32_t dst = r->dst & zv_netmask(r->prefix);
    int rc = zv_nl_route_add(g_sdwan_ifindex, dst, r->prefix, r->gateway, r->metric);
    // A gateway the kernel will not take (e.g. the tunnel's own address) is not needed on
    // a point-to-point device: route through the device itself.
    if (rc == -EINVAL && r->gateway) rc = zv_nl_route_add(g_sdwan_ifindex, dst, r->prefix, 0, r->metric);
    if (rc < 0 && rc != -EEXIST) {
        ZV_ERR("route %s failed: %s\n", text, strerror(-rc));
        return -1;
    }
    return 0;
}

int zv_tun_route_del(const zv_route_t *r) {
    char text[128];
    zv_tun_route_text_del(text, sizeof(text), r, static_cast<int>(g_sdwan_ifindex));
    zv_log_host("route %s", text);
    if (g_sdwan_ifindex == 0) return 0;  // no tunnel, no routes through it
    int rc = zv_nl_route_del(g_sdwan_ifindex, r->dst & zv_netmask(r->prefix), r->prefix);
    if (rc < 0 && rc != -ESRCH) {
        ZV_ERR("route %s failed: %s\n", text, strerror(-rc));
        return -1;
    }
    return 0;
}

void zv_tun_route_clear(zv_tun_t *tun) {
    zv_log_host("INFO clear route on tun.");
    char text[64];
    snprintf(text, sizeof(text), "-4 delete * if %d", static_cast<int>(tun->ifindex));
    zv_log_host("route %s", text);
    if (tun->ifindex == 0) return;
    int rc = zv_nl_route_flush(tun->ifindex);
    if (rc < 0) ZV_ERR("route %s failed: %s\n", text, strerror(-rc));
}

// --- DNS ----------------------------------------------------------------------------

namespace {
// Every step of the filter goes to the host's log.
void filter_report(int code, const char *text) {
    zv_log_host("msg_code: %d msg_string: %s", code, text);
}
}  // namespace

bool zv_tun_dns_installed(void) {
    return g_dns_installed;
}

bool zv_tun_dns_install(const zv_tun_dns_cfg_t *cfg, const zv_tun_t *tun) {
    if (!cfg->enabled) {
        zv_tun_dns_remove(cfg->tun_name);
        ZV_INFO("dns forwarding service is not enabled\n");
        return true;
    }
    if (g_dns_installed) return true;
    zv_tun_dns_cb_t cb = dns_cb();
    if (!tun || tun->fd < 0 || !cb) return false;

    // The adapter's DNS server: the first forwarder when it lies in the virtual network,
    // else the virtual network's own address.
    uint32_t mask = zv_netmask(cfg->prefix);
    uint32_t net = cfg->addr & mask;
    char net_text[16];
    zv_ip_text(net, net_text);
    char server[128];
    zv_strlcpy(server, net_text, sizeof(server));
    in_addr fwd{};
    if (cfg->forwarder && inet_pton(AF_INET, cfg->forwarder, &fwd) == 1 && (fwd.s_addr & mask) == net)
        zv_strlcpy(server, cfg->forwarder, sizeof(server));

    if (!cb(slot_for(cfg->tun_name), server, "", 1)) {
        ZV_ERR("install dns server to filter gateway failed addresses = %s\n", net_text);
        return false;
    }
    ZV_INFO("install dns server to filter gateway addresses = %s\n", server);
    // A table of ours that a dead process left (one that could not be owned) goes first.
    static bool stale_cleared = false;
    if (!stale_cleared) zv_dnsfilter_clear_stale(filter_report);
    stale_cleared = true;
    if (!zv_dnsfilter_install(tun->ifindex, filter_report)) {
        ZV_ERR("install nftables filtering failed\n");
        zv_dnsfilter_remove(filter_report);
        // The adapter's DNS stays as the host set it: without the filter names still
        // resolve through the adapter, they only may leak.
        return false;
    }
    ZV_INFO("install nftables filtering complete\n");
    g_dns_installed = true;
    return true;
}

void zv_tun_dns_remove(const char *tun_name) {
    zv_tun_dns_cb_t cb = dns_cb();
    const char *adapter = slot_for(tun_name);
    if (g_dns_installed) {
        if (cb) cb(adapter, nullptr, nullptr, 0);
        zv_dnsfilter_remove(filter_report);
        g_dns_installed = false;
    }
    if (cb) cb(adapter, nullptr, nullptr, 0);
}
