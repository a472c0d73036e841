// Configuration apply and reload.
//
// Flow: the text is loaded into a fresh record. The first text becomes the running record
// (published with release ordering: host threads read it without a lock). Later texts are
// merged: each step compares one group of fields, "swaps" changed values into the running
// record (the fresh record keeps the old ones and is released at the end) and raises the
// change flags that decide which sessions restart. The common steps then run on the
// running record for the first text and after every merge, in their fixed order.
#include "client/zv_sdwan_apply.h"

#include <string.h>

#include <utility>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_dns.h"
#include "client/zv_sdwan_saas.h"
#include "client/zv_sdwan_qos.h"
#include "client/zv_sdwan_report.h"
#include "client/zv_sdwan_qsock.h"
#include "share/zv_msg.h"

zvsd_expiry_t zvsd_expiry;

namespace {

zvsd_apply_flags_t g_flags;

template <typename T>
void swap_field(T &a, T &b) {
    std::swap(a, b);
}

// Host rule: both set and different -> swap and report a change; only one set -> swap
// without reporting.
bool host_rule(char *&run, char *&fresh) {
    if (run && fresh) {
        if (strcmp(run, fresh) == 0) return false;
        std::swap(run, fresh);
        return true;
    }
    if (run || fresh) std::swap(run, fresh);
    return false;
}

bool p2p_close(zvsd_clt_t *clt) {
    return zvsd_p2p_close_all(clt) > 0;
}

void sdwan_logout(zvsd_clt_t *clt) {
    zvsd_clt_logout(clt, 1);
}

void saas_logout(zvsd_clt_t *clt) {
    zvsd_saas_session_logout(clt);
}

// Step 20: forward-server tables.
void merge_fwd_tables(zvsd_clt_t *run, zvsd_clt_t *fresh, zvsd_apply_flags_t *f) {
    zvsd_fwd_table_t *&rt = run->server.fwd;
    zvsd_fwd_table_t *&nt = fresh->server.fwd;
    bool run_has = rt && rt->count;
    bool new_has = nt && nt->count;
    if (!run_has && !new_has) {
        f->server_reconnect = 1;
        return;
    }
    if (!f->server_reconnect) {
        f->server_reconnect = 1;
        if (rt && (rt->flags & ZVSD_FWD_SELECTED) && rt->selected < rt->count && nt) {
            const zvsd_fwd_entry_t &cur = rt->entry[rt->selected];
            for (uint8_t j = 0; j < nt->count; ++j) {
                const zvsd_fwd_entry_t &e = nt->entry[j];
                if (cur.host && e.host && strcmp(cur.host, e.host) == 0 && cur.port == e.port) {
                    nt->flags |= ZVSD_FWD_SELECTED;
                    nt->selected = j;
                    f->server_reconnect = 0;
                    break;
                }
            }
        }
    }
    std::swap(rt, nt);
}

void merge(zvsd_clt_t *run, zvsd_clt_t *fresh, zvsd_apply_flags_t *f) {
    zvsd_cfg_global_t &rs = run->saas, &ns = fresh->saas;
    zvsd_cfg_global_t &rg = run->sdwan, &ng = fresh->sdwan;

    // 1. center time
    swap_field(run->center_time, fresh->center_time);
    // 2. HTTP proxy configuration changed: send it to the proxy service
    bool proxy_off = zvsd_proxy_channel_disabled();
    if (!proxy_off && run->httpproxy && fresh->httpproxy) {
        const char *a = run->httpproxy->hash ? run->httpproxy->hash : "";
        const char *b = fresh->httpproxy->hash ? fresh->httpproxy->hash : "";
        if (strcmp(a, b) != 0) zvsd_proxy_config_push(fresh->httpproxy);
    }
    // 3. first DNS forwarder changed: take the adapter DNS away (common step 12 restores it)
    if (run->dnsfwd && fresh->dnsfwd && strcmp(run->dnsfwd->server, fresh->dnsfwd->server) != 0) {
        zvsd_tun_dns_remove(run);
    }
    // 4. SaaS user id
    if (rs.userid != ns.userid) {
        saas_logout(run);
        rs.userid = ns.userid;
    }
    // 5. SaaS address
    if (rs.address.addr != ns.address.addr || rs.address.prefix != ns.address.prefix) {
        rs.address = ns.address;
        f->saas_restart = 1;
    }
    // 6. SaaS network interface switched
    if (rs.enabled && run->saas_ifname && fresh->saas_ifname &&
        strcmp(run->saas_ifname, fresh->saas_ifname) != 0) {
        ZV_INFO("user switching network interface old: %s new: %s\n", run->saas_ifname, fresh->saas_ifname);
        f->saas_restart = 1;
    }
    // 7. SaaS server
    if (host_rule(run->server.saas_host, fresh->server.saas_host)) f->saas_restart = 1;
    if (run->server.saas_port != fresh->server.saas_port) {
        swap_field(run->server.saas_port, fresh->server.saas_port);
        f->saas_restart = 1;
    }
    // 8. SaaS session parameters
#define ZV_SWAP_FLAG(a, b, flag) \
    do {                         \
        if ((a) != (b)) {        \
            std::swap(a, b);     \
            f->flag = 1;         \
        }                        \
    } while (0)
    ZV_SWAP_FLAG(rs.encrypt, ns.encrypt, saas_restart);
    ZV_SWAP_FLAG(rs.enabled, ns.enabled, saas_restart);
    ZV_SWAP_FLAG(rs.pretend, ns.pretend, saas_restart);
    ZV_SWAP_FLAG(rs.limit_saas_gp_up, ns.limit_saas_gp_up, saas_restart);
    ZV_SWAP_FLAG(rs.limit_saas_gp_down, ns.limit_saas_gp_down, saas_restart);
    ZV_SWAP_FLAG(rs.limit_fwd_up, ns.limit_fwd_up, saas_restart);
    ZV_SWAP_FLAG(rs.limit_fwd_down, ns.limit_fwd_down, saas_restart);
    // 9. SaaS interface name
    if (host_rule(run->saas_ifname, fresh->saas_ifname)) f->saas_restart = 1;
    // 10. SaaS values without a restart
    swap_field(run->saas_areaid, fresh->saas_areaid);
    swap_field(run->client_fast, fresh->client_fast);
    swap_field(run->client_flow, fresh->client_flow);
    swap_field(run->saas_udomain_extend, fresh->saas_udomain_extend);
    swap_field(run->saas_udomain_exclude, fresh->saas_udomain_exclude);
    swap_field(run->saas_usrc_ip, fresh->saas_usrc_ip);
    swap_field(run->saas_usrc_mac, fresh->saas_usrc_mac);
    swap_field(run->saas_udst_ip_extend, fresh->saas_udst_ip_extend);
    swap_field(run->saas_udst_ip_exclude, fresh->saas_udst_ip_exclude);
    // (the active lists the SaaS session derives from them are rebuilt at its next login)
    swap_field(rs.expires, ns.expires);
    // 11. SD-WAN user id
    if (rg.userid != ng.userid) {
        ZV_INFO("logout by userid change\n");
        sdwan_logout(run);
        rg.userid = ng.userid;
    }
    // 12. peer-to-peer port and host
    if (rg.p2p_port != ng.p2p_port) {
        p2p_close(run);
        rg.p2p_port = ng.p2p_port;
        f->sdwan_restart = 1;
    }
    if (rg.p2p_host != ng.p2p_host) {
        p2p_close(run);
        rg.p2p_host = ng.p2p_host;
        f->sdwan_restart = 1;
    }
    if (p2p_close(run)) f->sdwan_restart = 1;
    // 13. MTU
    if (rg.tun_ifmtu != ng.tun_ifmtu) {
        rg.tun_ifmtu = ng.tun_ifmtu;
        zvsd_tun_set_mtu(run, rg.tun_ifmtu);
    }
    // 14. tunnel address
    if (rg.address.addr != ng.address.addr || rg.address.prefix != ng.address.prefix) {
        rg.address = ng.address;
        p2p_close(run);
        zvsd_tun_set_address(run, rg.address.addr, rg.address.prefix);
        f->sdwan_restart = 1;
    }
    // 15. interface set
    if (!zvsd_qsock_equal(run->qsock, fresh->qsock)) {
        swap_field(run->qsock, fresh->qsock);
        // the replaced set goes with the fresh record: its queue sockets close now
        zvsd_qsock_destroy(fresh->qsock);
        f->qsock_changed = 1;
        f->server_reconnect = 1;
        f->sdwan_restart = 1;
    }
    // 16. values without a restart
    swap_field(run->httpproxy, fresh->httpproxy);
    swap_field(run->groups, fresh->groups);
    swap_field(run->dns_enabled, fresh->dns_enabled);
    swap_field(run->dnsfwd, fresh->dnsfwd);
    swap_field(run->domains, fresh->domains);
    swap_field(run->subnet_extend, fresh->subnet_extend);
    swap_field(run->subnet_exclude, fresh->subnet_exclude);
    swap_field(run->viface, fresh->viface);
    swap_field(run->netmap, fresh->netmap);
    swap_field(run->acl_p2p, fresh->acl_p2p);
    swap_field(run->acl_user, fresh->acl_user);
    swap_field(run->acl_attr, fresh->acl_attr);
    swap_field(run->acl_tap, fresh->acl_tap);
    swap_field(run->country, fresh->country);
    swap_field(run->province, fresh->province);
    // TODO(group module): its framework flags are swapped here once the module keeps them.
    swap_field(rg.learn_route, ng.learn_route);
    swap_field(rg.hotmodel, ng.hotmodel);
    swap_field(rg.autonat, ng.autonat);
    swap_field(rg.expires, ng.expires);
    swap_field(rg.limit_fwd_up, ng.limit_fwd_up);
    swap_field(rg.limit_fwd_down, ng.limit_fwd_down);
    swap_field(rg.limit_p2p_up, ng.limit_p2p_up);
    swap_field(rg.limit_p2p_down, ng.limit_p2p_down);
    swap_field(rg.limit_total_up, ng.limit_total_up);
    swap_field(rg.limit_total_down, ng.limit_total_down);
    swap_field(rg.saving_mode, ng.saving_mode);
    // 17. SD-WAN session parameters
    ZV_SWAP_FLAG(rg.encrypt, ng.encrypt, sdwan_restart);
    ZV_SWAP_FLAG(rg.enabled, ng.enabled, sdwan_restart);
    ZV_SWAP_FLAG(rg.pretend, ng.pretend, sdwan_restart);
    // 18. rendezvous server
    if (run->server.p2pcatd_port != fresh->server.p2pcatd_port)
        swap_field(run->server.p2pcatd_port, fresh->server.p2pcatd_port);
    host_rule(run->server.p2pcatd_host, fresh->server.p2pcatd_host);
    // 19. report server
    ZV_SWAP_FLAG(run->server.report_port, fresh->server.report_port, report_reconnect);
    if (host_rule(run->server.report_host, fresh->server.report_host)) f->report_reconnect = 1;
#undef ZV_SWAP_FLAG
    // 20. forward servers
    merge_fwd_tables(run, fresh, f);
    // 21. peers
    zvsd_peers_reevaluate(run);
}

// Common steps 1 to 13, for the first text and after a merge. False when a rate limiter
// with a non-zero limit could not be created.
bool common_steps(zvsd_clt_t *clt, bool first, zvsd_apply_flags_t *f) {
    // 1. ACLs, limiters, network map
    if (clt->sdwan.enabled) {
        zvsd_acl_keep_own(clt);
        zvsd_acl_attr_compile(clt);
        zvsd_peers_acl_recheck(clt);
        if (!zvsd_qos_configure(ZVSD_QOS_FWD, clt->sdwan.limit_fwd_up >> 3)) return false;
        if (!zvsd_qos_configure(ZVSD_QOS_PEER, clt->sdwan.limit_p2p_up >> 3)) return false;
        for (const zv_netmap_t *m = clt->netmap; m; m = m->next)
            zv_subnet_append(&clt->subnet_exclude, zv_subnet_new(m->net1, m->prefix));
    } else {
        zvsd_qos_configure(ZVSD_QOS_FWD, 0);
        zvsd_qos_configure(ZVSD_QOS_PEER, 0);
    }
    // 2. expiry
    zvsd_expiry.sdwan_set = clt->sdwan.enabled && clt->sdwan.expires != 0;
    if (zvsd_expiry.sdwan_set) {
        uint32_t e = clt->sdwan.expires, now = clt->center_time;
        zvsd_expiry.sdwan_remaining = now < e ? e - now : 0;
        ZV_INFO("SDWAN: calc timeout = %u\n", zvsd_expiry.sdwan_remaining);
    }
    zvsd_expiry.saas_set = clt->saas.enabled && clt->saas.expires != 0;
    if (zvsd_expiry.saas_set) {
        uint32_t e = clt->saas.expires, now = clt->center_time;
        zvsd_expiry.saas_remaining = now < e ? e - now : 0;
        ZV_INFO("SAAS: calc timeout = %u\n", zvsd_expiry.saas_remaining);
    }
    // 3. group registration and own route cache
    f->groups_changed = zvsd_group_reg_build(clt);
    zvsd_rtable_own_rebuild(clt);
    // 4. disguise prefixes in front of the send buffers
    zvsd_disguise_write(zvsd_core.sdwan_send_room, clt->sdwan.pretend);
    zvsd_disguise_write(zvsd_core.saas_send_room, clt->saas.pretend);
    // 5. SaaS still logged in: tell the host again
    if (clt->saas.enabled && !f->saas_restart && zvsd_saas_logged_in(clt))
        zvsd_event(ZVSD_EV_SAAS_STATE, reinterpret_cast<const char *>(static_cast<uintptr_t>(1)));
    // 6. interface set
    if (first || f->qsock_changed) {
        ZV_INFO("QSOCK: first or fixed initializer.\n");
        if (clt->qsock) zvsd_qsock_init(clt->qsock);
    }
    // 7. SD-WAN logout
    if (f->groups_changed || f->sdwan_restart || !clt->sdwan.enabled) {
        ZV_INFO("logout by config change\n");
        sdwan_logout(clt);
    }
    // 8. SaaS logout
    if (f->saas_restart || !clt->saas.enabled) {
        saas_logout(clt);
        zvsd_saas_close(clt);
    }
    // 9. forward-server reconnect
    if (f->server_reconnect) {
        ZV_INFO("connect server by config change\n");
        zvsd_clt_reconnect(clt);
    }
    // 10. report reconnect
    if (f->report_reconnect) zvsd_report_reset();
    // 11. services
    if (zvsd_qos_any() && !(zvsd_core.flags & ZVSD_F_DRAIN_TIMER)) zvsd_qos_drain_start();
    if (clt->sdwan.enabled) zvsd_clt_start();
    if (clt->saas.enabled) zvsd_saas_start();
    // 12. DNS filtering of the virtual adapter
    zvsd_tun_dns_install(clt);
    // 13. HTTP proxy service
    bool proxy_off = zvsd_proxy_channel_disabled();
    if (!proxy_off) {
        bool on = clt->httpproxy && clt->httpproxy->enabled != 0;
        ZV_INFO(on ? "enable http proxy service\n" : "disable http proxy service\n");
        zvsd_proxy_service_enable(on);
    }
    return true;
}

}  // namespace

bool zvsd_qsock_equal(const zvsd_qsock_t *a, const zvsd_qsock_t *b) {
    if (!a || !b) return a == b;
    return a->mode == b->mode && a->count == b->count && memcmp(a->iface, b->iface, sizeof a->iface) == 0;
}

const zvsd_apply_flags_t *zvsd_apply_last_flags(void) {
    return &g_flags;
}

bool zvsd_clt_config_apply(char *text) {
    zvsd_clt_t *fresh = zvsd_clt_new();
    if (!zvsd_clt_config_load(text, fresh)) {
        ZV_ERR("parser config failed for center sync config\n");
        zvsd_clt_record_free(fresh);
        return false;
    }
    zvsd_apply_flags_t f{};
    f.applied = g_flags.applied;
    zvsd_clt_t *run = zvsd_core.clt;
    if (!run) {
        f.first = 1;
        run = fresh;
        __atomic_store_n(&zvsd_core.clt, fresh, __ATOMIC_RELEASE);
    } else {
        merge(run, fresh, &f);
        zvsd_clt_record_free(fresh);
        zvsd_event(ZVSD_EV_CONFIG_APPLIED, nullptr);
    }
    bool ok = common_steps(run, f.first, &f);
    f.applied++;
    g_flags = f;
    ZV_INFO(
        "config applied: first %d, sdwan restart %d, saas restart %d, server reconnect %d, "
        "report reconnect %d, interface set changed %d\n",
        f.first, f.sdwan_restart, f.saas_restart, f.server_reconnect, f.report_reconnect, f.qsock_changed);
    return ok;
}

// Replaces the empty seam of the lifecycle: releases the running client record.
void zvsd_clt_free(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    if (!clt) return;
    __atomic_store_n(&zvsd_core.clt, static_cast<zvsd_clt_t *>(nullptr), __ATOMIC_RELEASE);
    zvsd_clt_record_free(clt);
}
