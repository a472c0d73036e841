// Packet forwarding between the SD-WAN adapter and the tunnel; see zv_sdwan_forward.h.
#include "client/zv_sdwan_forward.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_conntrack.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_dns.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_qos.h"
#include "client/zv_sdwan_qsock.h"
#include "client/zv_sdwan_session.h"
#include "os/zv_tun.h"
#include "share/zv_hash.h"

namespace {

zvsd_traffic_t g_traffic{};
zv_event_node_t *g_tun_node = nullptr;
int g_tun_fd = -1;
zvsd_tun_writer_t g_writer = nullptr;
zv_event_node_t *g_check_node = nullptr;
uint32_t g_check_ticks = 0;

int check_tick_cb(int, void *, int *, int what) {
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) g_check_node = nullptr;
        return 0;
    }
    zvsd_clt_fwdcheck_tick(zvsd_core.clt);
    return 0;
}

struct CheckTick {
    zvsd_clt_t *clt;
    uint32_t n;
};

void check_peer(zvsd_peer_t *p, void *user) {
    auto *t = static_cast<CheckTick *>(user);
    if (!(p->flags & ZVSD_PEER_REACHABLE)) return;
    if (t->n != 1 && t->n % 30 == 1) zvsd_link_rotate(&p->fwd_stats);
    if (t->n % 10 != p->uid % 10) return;
    if (p->rt && p->rt->tag == ZVSD_WIN_CLIENT_TAG) {
        ZV_DEBUG("send check failed!\n");
        return;
    }
    if (p->link && p->link->nconn) return;  // a direct path is up: no check through the server
    zvsd_fwd_check_send(t->clt, p);
}

// Offsets into the IPv4 packet (after the packet word).
constexpr size_t IP_OFF_LEN = 2, IP_OFF_PROTO = 9, IP_OFF_SRC = 12, IP_OFF_DST = 16, IP_MIN = 20;
constexpr size_t PI_LEN = ZV_TUN_PI_LEN, HEAD_LEN = ZVSD_FWD_HEAD_LEN;

uint32_t ip_word(const uint8_t *ip, unsigned off) {
    uint32_t v;
    memcpy(&v, ip + off, 4);
    return v;
}

bool is_desktop(const zvsd_peer_t *p) {
    return p->rt && p->rt->tag == ZVSD_WIN_CLIENT_TAG;
}

// Data that came in on a peer socket must belong to a direct path, and proves it alive.
int p2p_path_alive(const zvsd_sockinfo_t *si) {
    if (!si || !(si->kind & ZVSD_SOCK_PEER)) return 0;
    zvsd_p2p_path_t *path = zvsd_p2p_path_get(si->sock, si->addr, si->port, false);
    if (!path) {
        const auto *o = reinterpret_cast<const uint8_t *>(&si->addr);
        ZV_ERR("p2p forward: not found p2p queue from %u.%u.%u.%u:%u\n", o[0], o[1], o[2], o[3], si->port);
        return -1;
    }
    path->miss = 0;
    return 0;
}

int tun_write(const uint8_t *buf, size_t len) {
    if (g_writer) return g_writer(buf, len);
    return zv_tun_write(&zvsd_session.tun, buf, len);
}

}  // namespace

// The loop that held the registrations is going away with the core.
void zvsd_forward_reset(void) {
    g_tun_node = nullptr;
    g_tun_fd = -1;
    g_check_node = nullptr;
    g_check_ticks = 0;
}

void zvsd_clt_fwdcheck_tick(zvsd_clt_t *clt) {
    if (!clt || !zvsd_session.logged_in) return;
    CheckTick t{clt, ++g_check_ticks};
    zvsd_peer_foreach(check_peer, &t);
}

uint32_t zvsd_fwdcheck_ticks(void) {
    return g_check_ticks;
}

zvsd_traffic_t *zvsd_clt_traffic(void) {
    return &g_traffic;
}

void zvsd_forward_set_writer(zvsd_tun_writer_t fn) {
    g_writer = fn;
}

void zvsd_forward_start(zvsd_clt_t *clt) {
    (void)clt;
    zvsd_msg_set_handler(ZVSD_T_DATA, zvsd_handle_fwd_data, "zvsd_clt_handle_forward");
    zvsd_msg_set_handler(ZVSD_T_FWD_CHECK, zvsd_handle_fwd_check, "zvsd_clt_handle_forward_keep");
    zvsd_msg_set_handler(ZVSD_T_FWD_CHECK_ACK, zvsd_handle_fwd_check_ack, "zvsd_clt_handle_forward_keep_ack");
    if (zvsd_core.ev.handle < 0 || !zvsd_core.ev.buckets) return;
    if (!g_check_node) {
        zv_event_req_t treq;
        memset(&treq, 0, sizeof treq);
        treq.fd = -1;
        treq.cb = check_tick_cb;
        treq.cb_flags = ZV_EV_CB_DESTROY;
        treq.period = 1;
        g_check_node = zv_ev_add(&zvsd_core.ev, &treq);
        g_check_ticks = 0;
    }
    int fd = zv_tun_fd(&zvsd_session.tun);
    if (fd < 0 || (g_tun_node && g_tun_fd == fd)) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = zvsd_tun_read_cb;
    // With an (idle) period the node is also a timer, so the loop's end is reported to the
    // callback and a later loop registers the adapter again.
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = ZVSD_TUN_IDLE_SEC;
    g_tun_node = zv_ev_add(&zvsd_core.ev, &req);
    if (!g_tun_node) {
        ZV_ERR("register tunnel read event failure\n");
        return;
    }
    g_tun_fd = fd;
}

int zvsd_tun_read_cb(int fd, void *user, int *events, int what) {
    (void)fd;
    (void)user;
    (void)events;
    if (what == ZV_EV_DESTROY) {
        g_tun_node = nullptr;
        g_tun_fd = -1;
        return 0;
    }
    if (what != ZV_EV_READY) return 0;  // idle period passed: keep waiting
    zvsd_clt_t *clt = zvsd_core.clt;
    uint8_t *pkt = zvsd_sdwan_send_buf() + ZVSD_FWD_HEAD_LEN;
    const size_t room = size_t(ZVSD_BUF_SIZE) - HEAD_LEN - size_t(ZVSD_SM4_TAILROOM);
    for (int i = 0; i < ZVSD_TUN_READS_PER_WAKE; i++) {
        int n = zv_tun_read(&zvsd_session.tun, pkt, room);
        if (n == ZV_TUN_GONE) {
            // The adapter vanished (the adapter layer closed it): nothing can run without
            // it, so the loop ends and the host is told.
            zv_ev_stop(&zvsd_core.ev);
            zvsd_event(ZVSD_EV_ADAPTER_ABORTED, nullptr);
            break;
        }
        if (n <= 0) break;
        if (n <= ZV_TUN_PI_LEN || (pkt[ZV_TUN_PI_LEN] >> 4) != 4) continue;
        pkt[0] = 0;
        pkt[1] = 0;
        pkt[2] = 0x08;
        pkt[3] = 0x00;
        if (clt) zvsd_clt_forward_out(nullptr, pkt, static_cast<size_t>(n), clt);
    }
    return 0;
}

int zvsd_clt_forward_out(zvsd_peer_t *relay, uint8_t *pkt, size_t len, zvsd_clt_t *clt) {
    if (!clt || !pkt || len < PI_LEN + IP_MIN) return -1;
    const uint8_t *ip = pkt + ZV_TUN_PI_LEN;
    uint32_t saddr = ip_word(ip, IP_OFF_SRC), daddr = ip_word(ip, IP_OFF_DST);
    // DNS queries of the host itself (not those relayed for another member) are the DNS
    // service's.
    if (!relay && zvsd_clt_dns_is_query(clt, pkt, len) && zvsd_clt_dns_handle(&zvsd_session.tun, clt, pkt, len) == 0)
        return 0;
    zvsd_peer_t *peer = nullptr;
    if (relay) {
        peer = zvsd_peer_next_hop(clt, zvsd_peer_find(relay->uid));
    } else {
        zvsd_addr_entry_t *e = zvsd_addr_resolve(daddr);
        peer = e ? e->peer : nullptr;
    }
    if (!peer || !(peer->flags & ZVSD_PEER_REACHABLE)) return -1;
    if (zvsd_aclattr_check(pkt, len) == 0) {
        ZV_DEBUG("********drop pack for aclattr!\n");
        return -1;
    }
    if (!zvsd_clt_send_check(pkt, len)) {
        ZV_DEBUG("send check failed!\n");
        return -1;
    }
    zvsd_pkt_info_t info;
    uint8_t flow = 0;
    if (zvsd_pkt_parse(ip, len - ZV_TUN_PI_LEN, &info)) flow = zvsd_flow_hash_pkt(&info);
    uint8_t *msg = pkt - ZVSD_FWD_HEAD_LEN;
    zvsd_fwd_head_init(msg, ZVSD_T_DATA, clt->sdwan.userid, peer->uid, clt->sdwan.encrypt, len);
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(msg);
    h->guid = peer->guid;
    h->pop = peer->pop;
    h->flow = flow;
    if (relay) {
        h->flags |= ZVSD_FWD_F_RELAY;
        h->final_uid = relay->uid;
    }
    int sent;
    const zvsd_p2p_link_t *lk = peer->link;
    if (lk && (lk->nconn > 0 || lk->forced)) {
        // Direct path, chosen by the flow hash so that a flow keeps its path; a forced link
        // never falls back to the server.
        if (lk->nconn == 0) {
            if (zv_report_level < 1) {
                char s[16], d[16];
                ZV_DEBUG("p2p pkgs drop as disconnect with force p2p: (%u)->(%u),%s -> %s\n",
                         clt->sdwan.userid, peer->uid, zv_ip_text(saddr, s), zv_ip_text(daddr, d));
            }
            return 0;
        }
        const unsigned q = flow % lk->nconn;
        const zvsd_p2p_path_t *path = lk->paths[q];
        if (!path) return -1;
        if (zv_report_level < 1) {
            char s[16], d[16];
            ZV_DEBUG("p2p forward queue %u: src(%u) -> dst(%u), %s -> %s\n", q, clt->sdwan.userid, peer->uid,
                     zv_ip_text(saddr, s), zv_ip_text(daddr, d));
        }
        sent = zvsd_qos_send_peer(path->sock, path->addr, path->port, msg);
    } else {
        // Through the server: on a queue socket when the interface set has them (the flow
        // keeps its queue), else on the main socket.
        int fwd_sock = clt->main_sock;
        unsigned lq = 0, rq = 0;
        const int qs = zvsd_qsock_out(clt->qsock, pkt, len, flow, &h->queues, &lq, &rq);
        if (qs >= 0) {
            fwd_sock = qs;
            if (zv_report_level < 1) {
                char s[16], d[16];
                ZV_DEBUG("forward qsock: %u-%u src(%u) -> dst(%u), %s -> %s\n", lq, rq, clt->sdwan.userid,
                         peer->uid, zv_ip_text(saddr, s), zv_ip_text(daddr, d));
            }
        } else if (zv_report_level > 2) {
            char s[16], d[16];
            ZV_TRACE("forward: src(%u) -> dst(%u), %s -> %s\n", clt->sdwan.userid, peer->uid,
                     zv_ip_text(saddr, s), zv_ip_text(daddr, d));
        }
        sent = zvsd_qos_send_msg(fwd_sock, msg);
    }
    if (sent > 0) {
        zvsd_traffic_tx(&peer->traffic, static_cast<uint64_t>(sent));
        zvsd_traffic_tx(&g_traffic, static_cast<uint64_t>(sent));
    }
    return sent;
}

int zvsd_handle_fwd_data(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt) return -1;
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(msg);
    zvsd_peer_t *peer = zvsd_peer_find(h->src_uid);
    if (!peer) {
        ZV_ERR("can't handle forward userid: %u\n", h->src_uid);
        return -1;
    }
    if (h->flags & ZVSD_FWD_F_NO_PAYLOAD) return p2p_path_alive(si);
    uint8_t *pkt = msg + ZVSD_FWD_HEAD_LEN;
    size_t plen = h->length > ZVSD_FWD_HEAD_LEN ? h->length - ZVSD_FWD_HEAD_LEN : 0;
    if (plen < PI_LEN + IP_MIN) return -1;
    // A block cipher pads the payload: the IPv4 total length says how much is the packet.
    size_t iplen = (static_cast<size_t>(pkt[PI_LEN + IP_OFF_LEN]) << 8) | pkt[PI_LEN + IP_OFF_LEN + 1];
    if (iplen < IP_MIN || iplen + PI_LEN > plen) return -1;
    plen = iplen + PI_LEN;
    uint32_t tag = peer->rt ? peer->rt->tag : 0;
    if (!zvsd_clt_forward_check(pkt, plen, tag)) {
        ZV_DEBUG("zvsd_clt_forward_check failed\n");
        return -1;
    }
    const uint8_t *ip = pkt + ZV_TUN_PI_LEN;
    zvsd_addr_learn(ip_word(ip, IP_OFF_SRC), peer);
    // the queue the peer sent this flow from: answers go back to it
    zvsd_qsock_in(clt->qsock, pkt, plen, h->queues);
    zvsd_peer_t *relay = nullptr;
    if ((h->flags & ZVSD_FWD_F_RELAY) && h->final_uid && h->final_uid != h->dst_uid) {
        relay = zvsd_peer_find(h->final_uid);
        if (!relay) return -1;
    }
    if (p2p_path_alive(si) != 0) return -1;
    size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (ip[IP_OFF_PROTO] == ZVSD_IPPROTO_ICMP && iplen >= ihl + 2 && ip[ihl] == 5 && ip[ihl + 1] == 1)
        return 0;  // host redirects never reach the adapter
    int n;
    if (relay)
        n = zvsd_clt_forward_out(relay, pkt, plen, clt);
    else
        n = tun_write(pkt, plen);
    if (n > 0) {
        zvsd_traffic_rx(&peer->traffic, static_cast<uint64_t>(n));
        zvsd_traffic_rx(&g_traffic, static_cast<uint64_t>(n));
    }
    return n < 0 ? -1 : 0;
}

int zvsd_fwd_check_send(zvsd_clt_t *clt, zvsd_peer_t *peer) {
    if (!clt || !peer) return -1;
    uint8_t *msg = zvsd_sdwan_send_buf();
    zvsd_fwd_head_init(msg, ZVSD_T_FWD_CHECK, clt->sdwan.userid, peer->uid, clt->sdwan.encrypt, 0);
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(msg);
    h->guid = peer->guid;
    h->pop = peer->pop;
    h->flow = static_cast<uint8_t>(zv_rand32());
    zvsd_head_secure_seed(msg, ZVSD_FAM_FWD);  // the answer is matched by this seed
    zvsd_link_record(&peer->fwd_stats, h->seed, zv_tick_ms());
    return zvsd_send_msg(clt->main_sock, msg, 1);
}

// Sender of a forward check or its answer: -1 for an unknown peer, 0 to drop it quietly
// (desktop clients take no part in forward checks), 1 with *peer set to go on.
static int fwd_check_sender(const zvsd_fwd_head_t *h, zvsd_peer_t **peer) {
    *peer = zvsd_peer_find(h->src_uid);
    if (!*peer) {
        ZV_ERR("can't handle forward userid: %u\n", h->src_uid);
        return -1;
    }
    if (is_desktop(*peer)) {
        ZV_DEBUG("drop pkg for this is from win client!\n");
        return 0;
    }
    return 1;
}

int zvsd_handle_fwd_check(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt) return -1;
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(msg);
    zvsd_peer_t *peer = nullptr;
    if (int r = fwd_check_sender(h, &peer); r <= 0) return r;
    if (peer->link && peer->link->nconn) return 0;  // a direct path is up: no answer through the server
    const uint16_t seed = static_cast<uint16_t>(zv_hash32(h->seed) & 0xffffu);
    // Built in the send buffer: its headroom holds this member's own disguise prefix.
    uint8_t *out = zvsd_sdwan_send_buf();
    zvsd_fwd_head_init(out, ZVSD_T_FWD_CHECK_ACK, clt->sdwan.userid, peer->uid, clt->sdwan.encrypt, 0);
    auto *r = reinterpret_cast<zvsd_fwd_head_t *>(out);
    r->seed = seed;
    r->guid = peer->guid;
    r->pop = peer->pop;
    r->flow = static_cast<uint8_t>(zv_rand32());
    return zvsd_send_msg(clt->main_sock, out, 1) < 0 ? -1 : 0;
}

int zvsd_handle_fwd_check_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt) return -1;
    auto *h = reinterpret_cast<zvsd_fwd_head_t *>(msg);
    zvsd_peer_t *peer = nullptr;
    if (int r = fwd_check_sender(h, &peer); r <= 0) return r;
    if (!zvsd_link_match(&peer->fwd_stats, h->seed, zv_tick_ms())) {
        ZV_ERR("forward handle keep ack: not find packet\n");
        return -1;
    }
    return 0;
}
