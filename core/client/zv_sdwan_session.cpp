// SD-WAN session with the forwarding servers.
//
// Flow: the configuration apply runs the client start sequence, which registers the
// selection tick (1 s) and the keepalive tick (3 s) and opens the virtual adapter. The
// selection tick probes every POP for three ticks and picks the best on the fourth (one POP
// is taken at once), then opens the main socket (zvsd_clt_login). The keepalive tick sends
// the login message until the acknowledgement arrives (event 1), then keepalives; each
// keepalive id is recorded in the link statistics and matched by its acknowledgement.
// Ten keepalives without any valid server message degrade the session (login messages
// again, on the next POP or interface); a poor link for 30 evaluations asks for a new
// selection. Logout (twice), a server logout and the forced logoff (event 10) end it.
#include "client/zv_sdwan_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_random.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_conntrack.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_dns.h"
#include "client/zv_edition.h"
#include "client/zv_sdwan_qsock.h"
#include "client/zv_sdwan_report.h"
#include "client/zv_sdwan_saas.h"
#include "share/zv_hash.h"

zvsd_session_t zvsd_session = [] {
    zvsd_session_t s{};
    s.tun.fd = -1;
    for (int &fd : s.probe_fd) fd = -1;
    return s;
}();

namespace {

zvsd_session_t &S = zvsd_session;

// ---- helpers -----------------------------------------------------------------------------------

zvsd_fwd_table_t *pop_table(zvsd_clt_t *clt) {
    return clt ? clt->server.fwd : nullptr;
}

bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

// Changes whenever a session socket is closed, so a read loop can tell that its descriptor
// may no longer be the socket it was reading.
uint32_t g_sock_epoch;
constexpr int ZVSD_SOCK_READS_PER_WAKE = 8;

// Removes a socket from the loop (which closes it), or just closes it once the loop is gone.
void sock_close(int fd) {
    if (fd < 0) return;
    g_sock_epoch++;
    if (!loop_alive() || !zv_ev_del(&zvsd_core.ev, fd, nullptr)) close(fd);
}

int session_read_cb(int fd, void *user, int *events, int what) {
    (void)user;
    (void)events;
    if (what != ZV_EV_READY) return 0;
    // A busy relay delivers many datagrams per wake-up: take up to ZVSD_SOCK_READS_PER_WAKE
    // of them, one receive each, as long as no handler closed or replaced session sockets
    // (the descriptor could then name another socket). The bound keeps the adapter and the
    // other sockets served. The record may have been replaced since the socket was
    // registered: every read uses the current one.
    const uint32_t epoch = g_sock_epoch;
    for (int i = 0; i < ZVSD_SOCK_READS_PER_WAKE; i++) {
        if (zvsd_msg_read_one(fd, ZVSD_SOCK_SERVER, zvsd_core.clt) <= 0) break;
        if (epoch != g_sock_epoch || !loop_alive()) break;
    }
    return 0;
}

// A connected non-blocking UDP socket to addr:port registered for reading, or -1.
constexpr int ZVSD_SERVER_SOCK_BUF = 4 << 20;

int open_server_sock(uint32_t addr_be, uint16_t port) {
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) {
        ZV_ERR("socket failure: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ZV_ERR("setsockopt SO_REUSEADDR failure: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // Every relayed packet crosses this socket: bursts must not overflow the small default
    // buffers (a drop there costs a retransmission of the tunnelled connection).
    if (zv_ev_sock_buffers(fd, ZVSD_SERVER_SOCK_BUF) != 0)
        ZV_WARN("setsockopt buffers failure: %s\n", strerror(errno));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_be;
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        ZV_ERR("connect failure: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = session_read_cb;
    if (!zv_ev_add(&zvsd_core.ev, &req)) {
        close(fd);
        return -1;
    }
    return fd;
}

const char *iface_name(const zvsd_clt_t *clt, char buf[16]) {
    buf[0] = 0;
    const zvsd_qsock_t *q = clt->qsock;
    if (q && q->mode != 0 && q->inuse && q->current < ZVSD_QSOCK_MAX)
        zv_strlcpy(buf, q->iface[q->current].name, 16);
    return buf[0] ? buf : "default";
}

uint8_t queue_count(const zvsd_clt_t *clt) {
    return clt->qsock ? clt->qsock->nopen : 0;
}

// A message header of the session in the core's send buffer.
zvsd_msg_head_t *session_head(zvsd_clt_t *clt, uint8_t type) {
    uint8_t *buf = zvsd_sdwan_send_buf();
    zvsd_msg_head_init(buf, 0, clt->sdwan.userid);
    // Login, keepalive and probe answers are matched by this seed's hash.
    zvsd_head_secure_seed(buf, ZVSD_FAM_MSG);
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(buf);
    h->type = type;
    return h;
}

}  // namespace

// ---- link statistics ---------------------------------------------------------------------------

void zvsd_link_clear(zvsd_link_stats_t *st) {
    memset(st, 0, sizeof *st);
}

void zvsd_link_record(zvsd_link_stats_t *st, uint32_t id, uint64_t now_ms) {
    st->slot_cursor = static_cast<uint8_t>((st->slot_cursor + 1) % 3);
    auto &slot = st->slot[st->slot_cursor];
    if (slot.valid) st->bucket[st->bucket_cursor % 4].sent++;  // never answered: lost
    slot.sent_ms = now_ms;
    slot.id = id;
    slot.valid = 1;
}

bool zvsd_link_match(zvsd_link_stats_t *st, uint32_t value, uint64_t now_ms) {
    for (auto &slot : st->slot) {
        if (!slot.valid) continue;
        uint32_t h = zv_hash32(slot.id);
        if (h != value && (h & 0xffffu) != value) continue;
        auto &b = st->bucket[st->bucket_cursor % 4];
        b.sent++;
        b.acked++;
        uint64_t rtt = now_ms >= slot.sent_ms ? now_ms - slot.sent_ms : 0;
        b.rtt_sum += static_cast<uint32_t>(rtt);
        slot.valid = 0;
        return true;
    }
    return false;
}

void zvsd_link_rotate(zvsd_link_stats_t *st) {
    uint64_t sent = 0, acked = 0, rtt = 0;
    for (auto &b : st->bucket) {
        if (b.acked > b.sent) b.acked = b.sent;
        sent += b.sent;
        acked += b.acked;
        rtt += b.rtt_sum;
    }
    st->loss = sent ? static_cast<uint32_t>((sent - acked) * 100 / sent) : 0;
    st->rtt = acked ? static_cast<uint32_t>(rtt / acked) : 0;
    st->bucket_cursor = static_cast<uint8_t>((st->bucket_cursor + 1) % 4);
    memset(&st->bucket[st->bucket_cursor], 0, sizeof st->bucket[0]);
}

void zvsd_link_sample(zvsd_link_stats_t *st) {
    auto &b = st->bucket[st->bucket_cursor % 4];
    uint32_t acked = b.acked < b.sent ? b.acked : b.sent;
    if (acked == 0) {
        st->loss = 100;
        st->rtt = ZVSD_NO_ANSWER_RTT;
    } else {
        st->loss = (b.sent - acked) * 100 / b.sent;
        st->rtt = b.rtt_sum / acked;
    }
    memset(&b, 0, sizeof b);
}

unsigned zvsd_pop_best(const zvsd_link_stats_t *const *stats, unsigned n) {
    unsigned best = 0;
    for (unsigned i = 1; i < n; i++)
        if (stats[i]->rtt < stats[best]->rtt && stats[i]->loss <= stats[best]->loss) best = i;
    return best;
}

// ---- state ---------------------------------------------------------------------------------------

void zvsd_session_reset(void) {
    zv_tun_t tun = S.tun;
    zv_event_node_t *keep = S.keep_node, *sel = S.select_node;
    uint8_t timers = S.timers_started;
    int probes[ZVSD_FWD_MAX];
    memcpy(probes, S.probe_fd, sizeof probes);
    memset(&S, 0, sizeof S);
    memcpy(S.probe_fd, probes, sizeof probes);
    S.tun = tun;
    S.keep_node = keep;
    S.select_node = sel;
    S.timers_started = timers;
}

namespace {
// The message layer has one keepalive hook: it serves the SaaS session's miss counter too.
void alive_hook(zvsd_clt_t *clt, const zvsd_sockinfo_t *si) {
    if (si && (si->kind & ZVSD_SOCK_SERVER)) S.keep_miss = 0;
    if (si && (si->kind & ZVSD_SOCK_SAAS)) zvsd_saas_alive(clt, si);
}
}  // namespace

void zvsd_session_set_handlers(void) {
    zvsd_msg_set_handler(ZVSD_T_LOGIN, zvsd_handle_login_ack, "handle login");
    zvsd_msg_set_handler(ZVSD_T_LOGOUT, zvsd_handle_logout, "hangle logout");
    zvsd_msg_set_handler(ZVSD_T_KEEP_ACK, zvsd_handle_keep_ack, "handle keep ack");
    zvsd_msg_set_handler(ZVSD_T_LOGOFF, zvsd_handle_logoff, "handle logoff");
    zvsd_msg_set_handler(ZVSD_T_PROBE_ACK, zvsd_handle_probe_ack, "handle keep echo ack");
    zvsd_msg_set_alive_hook(alive_hook);
}

// ---- sockets -------------------------------------------------------------------------------------

void zvsd_session_close_main(zvsd_clt_t *clt) {
    if (!clt) return;
    if (clt->qsock) zvsd_qsock_close(clt->qsock);
    int fd = clt->main_sock;
    clt->main_sock = -1;
    sock_close(fd);
}

// The probe sockets are also tracked by the session: a configuration push replaces the POP
// table, and the sockets of the table it dropped must still be closed.
void zvsd_session_close_probes(zvsd_clt_t *clt) {
    zvsd_fwd_table_t *t = pop_table(clt);
    if (t)
        for (auto &e : t->entry) e.sock = -1;
    for (int &fd : S.probe_fd) {
        sock_close(fd);
        fd = -1;
    }
}

// ---- sending -------------------------------------------------------------------------------------

int zvsd_session_send_login(zvsd_clt_t *clt, int sock) {
    if (S.login_seed == 0) {
        S.login_seed = zv_secure_seed16();
        S.login_hash = zv_hash32(S.login_seed);
    }
    zvsd_msg_head_t *h = session_head(clt, ZVSD_T_LOGIN);
    h->seed = S.login_seed;
    h->hash = S.login_hash;
    h->arg0 = queue_count(clt);
    h->arg1 = clt->sdwan.pretend;
    return zvsd_send_msg(sock, reinterpret_cast<uint8_t *>(h), 1);
}

int zvsd_session_send_keepalive(zvsd_clt_t *clt, int sock) {
    zvsd_msg_head_t *h = session_head(clt, ZVSD_T_KEEP);
    S.keep_miss++;
    zvsd_link_record(&S.link, h->hash, zv_tick_ms());
    return zvsd_send_msg(sock, reinterpret_cast<uint8_t *>(h), 1);
}

int zvsd_session_send_probe(zvsd_clt_t *clt, unsigned pop) {
    zvsd_fwd_table_t *t = pop_table(clt);
    if (!t || pop >= t->count) return -1;
    zvsd_fwd_entry_t &e = t->entry[pop];
    if (e.sock < 0) {
        uint32_t addr = zv_ev_resolve(&zvsd_core.ev, e.host);
        if (addr == 0) return -1;  // not resolved yet: the next tick tries again
        // a socket left from a replaced table goes before its slot is reused
        sock_close(S.probe_fd[pop]);
        S.probe_fd[pop] = e.sock = open_server_sock(addr, e.port);
        if (e.sock < 0) return -1;
    }
    zvsd_msg_head_t *h = session_head(clt, ZVSD_T_PROBE);
    zvsd_link_record(&e.stats, h->hash, zv_tick_ms());
    return zvsd_send_msg(e.sock, reinterpret_cast<uint8_t *>(h), 1);
}

// Queue sockets are read and closed like the main socket.
int zvsd_session_sock_read_cb(int fd, void *user, int *events, int what) {
    return session_read_cb(fd, user, events, what);
}

void zvsd_session_sock_close(int fd) {
    sock_close(fd);
}

// ---- login / logout ------------------------------------------------------------------------------

bool zvsd_clt_login(zvsd_clt_t *clt) {
    zvsd_fwd_table_t *t = pop_table(clt);
    if (!t || !(t->flags & ZVSD_FWD_SELECTED) || (t->flags & ZVSD_FWD_RESELECT) || t->selected >= t->count)
        return false;
    if (zvsd_core.event_cb) zvsd_event(ZVSD_EV_MESSAGE, "INFO zvsd login ...");
    zvsd_session_close_main(clt);
    zvsd_fwd_entry_t &e = t->entry[t->selected];
    uint32_t addr = zv_ev_resolve(&zvsd_core.ev, e.host);
    if (addr == 0) return false;
    char ifn[16];
    const uint8_t *o = reinterpret_cast<const uint8_t *>(&addr);
    ZV_INFO("create main socket with interface: %s, pop:%u.%u.%u.%u:%u\n", iface_name(clt, ifn), o[0], o[1],
            o[2], o[3], e.port);
    int fd = open_server_sock(addr, e.port);
    if (fd < 0) return false;
    clt->main_sock = fd;
    S.login_seed = 0;
    S.login_hash = 0;
    zvsd_qsock_t *q = clt->qsock;
    if (q && q->inuse > 1 && q->mode != 0) {
        q->base_port = static_cast<uint16_t>(e.port + 1);
        q->server_addr = addr;
        zvsd_qsock_open(clt, q);
    }
    return true;
}

void zvsd_clt_logout(zvsd_clt_t *clt, int send) {
    if (!clt) return;
    // Flows recorded in this session answer nothing in the next one.
    zvsd_clt_conn_clear();
    zvsd_session_close_probes(clt);
    zvsd_p2p_close_all(clt);
    if (!S.logged_in) return;
    S.logged_in = 0;
    S.degraded = 0;
    zvsd_event(ZVSD_EV_LOGOUT, nullptr);
    zvsd_peers_free_all(clt);
    zv_tun_set_state(clt->sdwan.tun_ifname, false);
    if (send && clt->main_sock >= 0) {
        zvsd_msg_head_t *h = session_head(clt, ZVSD_T_LOGOUT);
        zvsd_send_msg(clt->main_sock, reinterpret_cast<uint8_t *>(h), 2);
    }
    zvsd_report_reset();
}

void zvsd_clt_reconnect(zvsd_clt_t *clt) {
    if (!clt) return;
    zvsd_session_close_main(clt);
    zvsd_session_close_probes(clt);
    // Without a selected POP the selection tick picks one and logs in.
    zvsd_clt_login(clt);
}

void zvsd_clt_switch_path(zvsd_clt_t *clt) {
    zvsd_fwd_table_t *t = pop_table(clt);
    if (!t || !(t->flags & ZVSD_FWD_SELECTED) || (t->flags & ZVSD_FWD_RESELECT)) return;
    if (t->count > 1) {
        t->failures++;
        if (t->failures < t->count) {
            t->selected = static_cast<uint8_t>((t->selected + 1) % t->count);
            return;
        }
        t->failures = 0;
    }
    zvsd_qsock_t *q = clt->qsock;
    if (!q || q->mode == 0 || q->inuse <= 1) return;  // no other local interface
    zvsd_session_close_probes(clt);
    q->current = static_cast<uint8_t>((q->current + 1) % q->inuse);
    if (q->mode == 1) {
        zvsd_clt_logout(clt, 1);
        zvsd_p2p_sockets_recreate(clt);
    }
    char ifn[16];
    ZV_INFO("qsock change login interface: %s\n", iface_name(clt, ifn));
    t->flags |= ZVSD_FWD_RESELECT;
}

// ---- ticks ---------------------------------------------------------------------------------------

void zvsd_clt_keepalive_tick(zvsd_clt_t *clt, bool exiting) {
    S.keep_ticks++;
    const uint64_t T = S.keep_ticks;
    if (!clt) return;
    if (exiting) {
        ZV_INFO("logout by exited\n");
        zvsd_clt_logout(clt, 1);
        return;
    }
    if (!clt->sdwan.enabled) return;
    if (!S.logged_in || S.degraded) {
        if (T % ZVSD_RELOGIN_EVERY == 1 || clt->main_sock < 0) {
            S.relogin++;
            if (S.relogin % 2 == 0) zvsd_clt_switch_path(clt);
            if (!zvsd_clt_login(clt)) return;
        }
    } else {
        if (T != 1 && T % ZVSD_EVAL_EVERY == 0) {
            zvsd_link_rotate(&S.link);
            if (S.link.rtt < ZVSD_GOOD_RTT_BELOW && S.link.loss < ZVSD_GOOD_LOSS_BELOW)
                S.poor = 0;
            else
                S.poor++;
        }
        if (S.keep_miss < ZVSD_KEEP_MISS_MAX) {
            if (S.poor >= ZVSD_POOR_MAX) {
                S.poor = 0;
                if (clt->server.fwd) clt->server.fwd->flags |= ZVSD_FWD_RESELECT;
            }
        } else {
            ZV_ERR("logout by Keepalive timeout or poor forward network, but continue use p2p\n");
            S.degraded = 1;
            zvsd_clt_switch_path(clt);
            S.poor = 0;
            S.relogin = 0;
            S.keep_miss = 0;
            if (!zvsd_clt_login(clt)) return;
        }
    }
    if (clt->main_sock < 0) return;
    if (!S.logged_in || S.degraded) {
        zvsd_session_send_login(clt, clt->main_sock);
    } else {
        zvsd_session_send_keepalive(clt, clt->main_sock);
        zvsd_group_reg_send(clt);  // pending registration and route-cache blocks
    }
}

void zvsd_clt_select_tick(zvsd_clt_t *clt) {
    zvsd_fwd_table_t *t = pop_table(clt);
    if (!t || t->count == 0) return;
    if ((t->flags & ZVSD_FWD_SELECTED) && !(t->flags & ZVSD_FWD_RESELECT)) return;
    if (t->count == 1) {
        t->selected = 0;
        t->flags = static_cast<uint16_t>((t->flags | ZVSD_FWD_SELECTED) & ~ZVSD_FWD_RESELECT);
        S.select_ticks = 0;
        zvsd_clt_login(clt);
        return;
    }
    S.select_ticks++;
    if (S.select_ticks <= ZVSD_SELECT_PROBE_TICKS) {
        for (unsigned i = 0; i < t->count; i++) zvsd_session_send_probe(clt, i);
        return;
    }
    const zvsd_link_stats_t *stats[ZVSD_FWD_MAX];
    for (unsigned i = 0; i < t->count; i++) {
        zvsd_link_sample(&t->entry[i].stats);
        stats[i] = &t->entry[i].stats;
    }
    unsigned best = zvsd_pop_best(stats, t->count);
    for (unsigned i = 0; i < t->count; i++) {
        ZV_INFO("pop %u %s:%u loss %u%% rtt %u ms\n", i, t->entry[i].host ? t->entry[i].host : "",
                t->entry[i].port, t->entry[i].stats.loss, t->entry[i].stats.rtt);
        zvsd_link_clear(&t->entry[i].stats);
    }
    S.select_ticks = 0;
    t->selected = static_cast<uint8_t>(best);
    t->flags = static_cast<uint16_t>((t->flags | ZVSD_FWD_SELECTED) & ~ZVSD_FWD_RESELECT);
    zvsd_clt_login(clt);
}

void zvsd_expiry_tick(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    if (!clt) return;
    if (zvsd_expiry.sdwan_set && clt->sdwan.enabled) {
        if (zvsd_expiry.sdwan_remaining > 0) zvsd_expiry.sdwan_remaining--;
        if (zvsd_expiry.sdwan_remaining == 0) {
            ZV_INFO("SDWAN: expired logout\n");
            zvsd_expiry.sdwan_set = 0;
            zvsd_clt_logout(clt, 1);
            clt->sdwan.enabled = 0;
        }
    }
    if (zvsd_expiry.saas_set && clt->saas.enabled) {
        if (zvsd_expiry.saas_remaining > 0) zvsd_expiry.saas_remaining--;
        if (zvsd_expiry.saas_remaining == 0) {
            ZV_INFO("SAAS: expired logout\n");
            zvsd_expiry.saas_set = 0;
            clt->saas.enabled = 0;
            zvsd_saas_session_logout(clt);
        }
    }
    if (!clt->sdwan.enabled && !clt->saas.enabled) {
        ZV_INFO("Process exit: Not has usable sdwan or saas\n");
        zv_ev_stop(&zvsd_core.ev);
    }
}

// ---- handlers ------------------------------------------------------------------------------------

int zvsd_handle_login_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    if (h->uid != clt->sdwan.userid) {
        zvsd_event(ZVSD_EV_MESSAGE, "INFO handle login: recv userid invalid");
        return -1;
    }
    if (S.login_seed == 0 || h->hash != zv_hash32(S.login_hash)) {
        ZV_ERR("handle login: check crc32 failure\n");
        return -1;
    }
    if (!S.logged_in || S.degraded) zvsd_event(ZVSD_EV_LOGIN, nullptr);
    if (!S.logged_in) {
        zvsd_core.next_peer_index = ZVSD_FIRST_PEER_INDEX;
        zv_tun_set_state(clt->sdwan.tun_ifname, true);
        zvsd_group_reg_restart(clt);
    }
    S.logged_in = 1;
    S.degraded = 0;
    zvsd_core.wire.session_token = h->token;
    zvsd_report_conflict_due();
    ZV_INFO("handle login: success\n");
    return 0;
}

int zvsd_handle_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt || !S.logged_in) return -1;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    if (h->uid != clt->sdwan.userid) {
        zvsd_event(ZVSD_EV_MESSAGE, "INFO handle keep ack: recv userid invalid");
        return -1;
    }
    if (!zvsd_link_match(&S.link, h->hash, zv_tick_ms())) {
        ZV_ERR("sdwan handle keep ack: not find packet\n");
        return -1;
    }
    return 0;
}

int zvsd_handle_probe_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    if (h->uid != clt->sdwan.userid) {
        ZV_ERR("SDWAN handle keep echo ack: check userid failed\n");
        return -1;
    }
    zvsd_fwd_table_t *t = pop_table(clt);
    zvsd_fwd_entry_t *e = nullptr;
    for (unsigned i = 0; t && si && i < t->count; i++)
        if (t->entry[i].sock >= 0 && t->entry[i].sock == si->sock) e = &t->entry[i];
    if (!e) {
        ZV_ERR("SDWAN handle keep echo ack: check fd failed\n");
        return -1;
    }
    if (!zvsd_link_match(&e->stats, h->hash, zv_tick_ms())) {
        ZV_ERR("forward handle echo ack: not find packet\n");
        return -1;
    }
    return 0;
}

int zvsd_handle_logout(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    (void)si;
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "hangle logout")) return -1;
    ZV_INFO("hangle logout: success\n");
    zvsd_clt_logout(clt, 0);
    return 0;
}

int zvsd_handle_logoff(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (zvsd_handle_logout(clt, msg, si) != 0) return -1;
    zvsd_event(ZVSD_EV_FORCED_OFF, "LOGIN SERVER");
    zv_ev_stop(&zvsd_core.ev);
    return 0;
}

// ---- client start sequence and lifecycle seams ---------------------------------------------------

namespace {

int keep_tick_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) S.keep_node = nullptr;
        return 0;
    }
    zvsd_clt_keepalive_tick(zvsd_core.clt, false);
    return 0;
}

int select_tick_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) S.select_node = nullptr;
        return 0;
    }
    zvsd_clt_select_tick(zvsd_core.clt);
    return 0;
}

int conn_tick_cb(int, void *, int *, int what) {
    if (what & ZV_EV_EXPIRED) zvsd_clt_conn_tick();
    return 0;
}

zv_event_node_t *add_tick(unsigned period, zv_ev_cb_t cb) {
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = period;
    return zv_ev_add(&zvsd_core.ev, &req);
}

}  // namespace

// Replaces the lifecycle seam: the session's part of the client start sequence.
void zvsd_clt_start(void) {
    zvsd_session_set_handlers();
    zvsd_clt_t *clt = zvsd_core.clt;
    if (!clt || !clt->sdwan.enabled) return;
    // Timers and the adapter belong to a running loop: an apply outside it starts nothing.
    if (!loop_alive()) return;
    // WAN address cache, peer sockets, rendezvous name and the peer tick (registered once).
    zvsd_p2p_start(clt);
    zvsd_report_resolve(clt);
    // The local DNS service, rebuilt from the domain records of this configuration.
    zvsd_clt_dns_setup(clt);
    if (zvsd_core.flags & ZVSD_F_TIMERS_STARTED) return;
    // The address sweep and the forward checks start at login.
    S.keep_node = add_tick(ZVSD_KEEP_PERIOD_SEC, keep_tick_cb);
    // Connection-tracking expiry, 1 s; the loop frees the node when it ends.
    zvsd_clt_conn_init();
    const zv_event_node_t *conn_node = add_tick(1, conn_tick_cb);
    S.select_node = add_tick(ZVSD_SELECT_PERIOD_SEC, select_tick_cb);
    if (!S.keep_node || !conn_node || !S.select_node) ZV_ERR("create session timer failure\n");
    const zvsd_cfg_global_t &g = clt->sdwan;
    if (!zv_tun_open(g.tun_ifname, g.tun_ifmtu, g.address.addr, g.address.prefix, &S.tun)) {
        ZV_ERR("Init tunnel error\n");
        exit(1);
    }
    zvsd_core.flags |= ZVSD_F_TIMERS_STARTED;
    S.timers_started = 1;
}

// Replaces the lifecycle seam: the logout message at exit, then the session's sockets close.
void zvsd_sdwan_logout(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    if (!clt) return;
    zvsd_clt_logout(clt, 1);
    zvsd_session_close_main(clt);
    zvsd_session_close_probes(clt);
    S.keep_node = S.select_node = nullptr;
    S.timers_started = 0;
    // A host may run the core again in this process: the next run starts afresh.
    zvsd_session_reset();
}

// Also read by the status functions from host threads: single bytes, loaded atomically.
int zvsd_session_login_state(void) {
    return __atomic_load_n(&S.logged_in, __ATOMIC_RELAXED) && !__atomic_load_n(&S.degraded, __ATOMIC_RELAXED)
               ? 1
               : 0;
}

void zvsd_tun_restore_and_close(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    const char *name = clt ? clt->sdwan.tun_ifname : nullptr;
    if (zv_tun_dns_installed()) zv_tun_dns_remove(name);
    zvsd_clt_dns_shutdown();
    if (S.tun.fd >= 0) zv_tun_close(&S.tun);
}

int zvsd_tun_ifindex(void) {
    return S.tun.fd >= 0 ? static_cast<int>(S.tun.ifindex) : 0;
}

// Adapter changes requested by the configuration apply.
// The acceleration library's adapter has no descriptor: its layer only logs the change.
static bool tun_present() {
    return S.tun.fd >= 0 || zvsd_saas_edition;
}

void zvsd_tun_set_mtu(zvsd_clt_t *clt, uint16_t mtu) {
    if (tun_present()) zv_tun_set_mtu(clt ? clt->sdwan.tun_ifname : nullptr, &S.tun, mtu);
}

void zvsd_tun_set_address(zvsd_clt_t *clt, uint32_t addr, uint32_t prefix) {
    if (tun_present()) zv_tun_set_address(clt ? clt->sdwan.tun_ifname : nullptr, &S.tun, addr, prefix);
}
