// SaaS acceleration session.
//
// Flow: the start sequence (at loop entry and after every configuration apply that leaves
// SaaS enabled) registers the 3-second tick and opens the SaaS adapter once. The tick opens
// the SaaS socket (every fifth tick while logged out, or when there is none), sends the
// login message until its acknowledgement arrives (events 1 and 5/1, the active lists are
// filled), then keepalives whose ids feed the link statistics. More than nine keepalives
// without any valid message on the SaaS socket end the logged-in period and reconnect; a
// server logout, the expiry countdown, a configuration change and the exit end it too.
// Packets read from the SaaS adapter go out as 'h' messages; 'h' messages from the server
// are written to the adapter.
#include "client/zv_sdwan_saas.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_random.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_report.h"
#include "client/zv_sdwan_session.h"  // link statistics
#include "share/zv_hash.h"

zvsd_saas_t zvsd_saas = [] {
    zvsd_saas_t s{};
    s.tun.fd = -1;
    return s;
}();

namespace {

zvsd_saas_t &S = zvsd_saas;

constexpr uint8_t k_ipv4_word[ZV_TUN_PI_LEN] = {0, 0, 0x08, 0x00};

bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

void set_logged_in(uint8_t v) {
    __atomic_store_n(&S.logged_in, v, __ATOMIC_RELAXED);
}

// ---- active lists ------------------------------------------------------------------------------

void text_list_free(zv_text_t **head) {
    zv_text_t *t = *head;
    while (t) {
        zv_text_t *next = t->next;
        free(t);
        t = next;
    }
    *head = nullptr;
}

// Appends a copy of text (len bytes) at the end of the list; false when out of memory.
bool text_list_append(zv_text_t **head, const char *text, uint32_t len) {
    auto *t = static_cast<zv_text_t *>(malloc(sizeof(zv_text_t) + len + 1));
    if (!t) return false;
    t->len = len;
    memcpy(t->text, text, len);
    t->text[len] = 0;
    t->next = nullptr;
    t->prev = nullptr;
    zv_text_t **at = head;
    while (*at) {
        t->prev = *at;
        at = &(*at)->next;
    }
    *at = t;
    return true;
}

bool starts_with(const zv_text_t *s, const zv_text_t *prefix) {
    return prefix->len <= s->len && memcmp(s->text, prefix->text, prefix->len) == 0;
}

bool excluded(const zvsd_clt_t *clt, const zv_text_t *domain) {
    for (const zv_text_t *x = clt->saas_udomain_exclude; x; x = x->next)
        if (starts_with(domain, x)) return true;
    return false;
}

// The lists the host reads after a login: the destinations to accelerate, and the domains to
// accelerate without those an exclude entry begins. A re-login builds them afresh, so an item
// appears once however often the session logged in. Host threads walk the lists without a
// lock (they read them after the availability event): a new list is published whole, and the
// one it replaces stays readable until the next rebuild, a logged-out period later.
zv_text_t *g_retired_dest;
zv_text_t *g_retired_domain;

void fill_active_lists(const zvsd_clt_t *clt) {
    zv_text_t *dest = nullptr, *domain = nullptr;
    for (const zv_text_t *t = clt->saas_udst_ip_extend; t; t = t->next)
        if (!text_list_append(&dest, t->text, t->len)) break;
    for (const zv_text_t *t = clt->saas_udomain_extend; t; t = t->next) {
        if (excluded(clt, t)) {
            ZV_DEBUG("delete exclude domain: %s\n", t->text);
            continue;
        }
        if (!text_list_append(&domain, t->text, t->len)) break;
    }
    text_list_free(&g_retired_dest);
    text_list_free(&g_retired_domain);
    g_retired_dest = S.active_dest;
    g_retired_domain = S.active_domain;
    __atomic_store_n(&S.active_dest, dest, __ATOMIC_RELEASE);
    __atomic_store_n(&S.active_domain, domain, __ATOMIC_RELEASE);
}

// ---- socket --------------------------------------------------------------------------------------

int saas_read_cb(int fd, void *, int *, int what) {
    if (what != ZV_EV_READY) return 0;
    // A few datagrams per wake-up, as long as the socket is still the session's.
    for (int i = 0; i < ZVSD_SAAS_READ_BURST * 2; i++) {
        if (zvsd_core.clt == nullptr || zvsd_core.clt->saas_sock != fd) break;
        if (zvsd_msg_read_one(fd, ZVSD_SOCK_SAAS, zvsd_core.clt) <= 0) break;
    }
    return 0;
}

void sock_close(int fd) {
    if (fd < 0) return;
    if (!loop_alive() || !zv_ev_del(&zvsd_core.ev, fd, nullptr)) close(fd);
}

// ---- adapter -------------------------------------------------------------------------------------

int tun_read_cb(int, void *, int *, int what) {
    if (what == ZV_EV_DESTROY) {
        S.tun_node = nullptr;
        return 0;
    }
    if (what != ZV_EV_READY) return 0;
    zvsd_clt_t *clt = zvsd_core.clt;
    // The packet lands behind the header room of the SaaS send buffer, so it is framed in
    // place: header at 0, packet word at 32, packet at 36.
    uint8_t *payload = zvsd_saas_send_buf() + ZVSD_SAAS_FWD_HEAD_LEN;
    const size_t room = size_t(ZVSD_BUF_SIZE) - ZVSD_SAAS_FWD_HEAD_LEN - size_t(ZVSD_SM4_TAILROOM);
    for (int i = 0; i < ZVSD_SAAS_READ_BURST; i++) {
        int n = zv_tun_read(&S.tun, payload, room);
        if (n == ZV_TUN_GONE) {
            ZV_ERR("SAAS tunnel gone\n");
            zv_ev_stop(&zvsd_core.ev);
            zvsd_event(ZVSD_EV_ADAPTER_ABORTED, nullptr);
            break;
        }
        if (n <= 0) break;
        if (n <= ZV_TUN_PI_LEN || (payload[ZV_TUN_PI_LEN] >> 4) != 4) continue;
        memcpy(payload, k_ipv4_word, ZV_TUN_PI_LEN);
        if (clt) zvsd_saas_forward(clt, payload, static_cast<size_t>(n));
    }
    return 0;
}

int tick_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) S.tick_node = nullptr;
        return 0;
    }
    zvsd_saas_tick(zvsd_core.clt, false);
    return 0;
}

// A saas_msg header of the session in the core's SaaS send buffer.
zvsd_saas_msg_head_t *saas_head(const zvsd_clt_t *clt, uint8_t type) {
    uint8_t *buf = zvsd_saas_send_buf();
    zvsd_saas_head_init(buf, clt->saas.userid);
    // Login and keepalive answers are matched by this seed's hash.
    zvsd_head_secure_seed(buf, ZVSD_FAM_SAAS_MSG);
    auto *h = reinterpret_cast<zvsd_saas_msg_head_t *>(buf);
    h->type = type;
    return h;
}

uint8_t packet_flow(const uint8_t *ip, size_t len) {
    zvsd_pkt_info_t info;
    return zvsd_pkt_parse(ip, len, &info) ? zvsd_flow_hash_pkt(&info) : 0;
}

void log_forward(const uint8_t *ip, size_t len) {
    if (zv_report_level > 0) return;  // DEBUG lines are not reported: skip the formatting
    const uint8_t proto = ip[9];
    const uint8_t *s = ip + 12, *d = ip + 16;
    const size_t ihl = size_t(ip[0] & 0x0f) * 4;
    if ((proto == 6 || proto == 17) && len >= ihl + 4) {
        const unsigned sp = unsigned(ip[ihl]) << 8 | ip[ihl + 1],
                       dp = unsigned(ip[ihl + 2]) << 8 | ip[ihl + 3];
        ZV_DEBUG("SAAS forward: proto=%u src=%u.%u.%u.%u:%u dst=%u.%u.%u.%u:%u\n", proto, s[0], s[1], s[2],
                 s[3], sp, d[0], d[1], d[2], d[3], dp);
    } else {
        ZV_DEBUG("SAAS forward: proto=%u src=%u.%u.%u.%u dst=%u.%u.%u.%u\n", proto, s[0], s[1], s[2], s[3],
                 d[0], d[1], d[2], d[3]);
    }
}

void alive(zvsd_clt_t *, const zvsd_sockinfo_t *) {
    S.miss = 0;
}

}  // namespace

// ---- state ---------------------------------------------------------------------------------------

void zvsd_saas_reset(void) {
    text_list_free(&S.active_dest);
    text_list_free(&S.active_domain);
    text_list_free(&g_retired_dest);
    text_list_free(&g_retired_domain);
    zv_tun_t tun = S.tun;
    zv_event_node_t *tick = S.tick_node, *tn = S.tun_node;
    const uint8_t started = S.started;
    memset(&S, 0, sizeof S);
    S.tun = tun;
    S.tick_node = tick;
    S.tun_node = tn;
    S.started = started;
}

void zvsd_saas_set_handlers(void) {
    zvsd_msg_set_handler(ZVSD_T_SAAS_LOGIN, zvsd_saas_handle_login, "SAAS handle login");
    zvsd_msg_set_handler(ZVSD_T_SAAS_LOGOUT, zvsd_saas_handle_logout, "zvsd_clt_saas_handle_logout");
    zvsd_msg_set_handler(ZVSD_T_SAAS_KEEP_ACK, zvsd_saas_handle_keep_ack, "saas handle keep ack");
    zvsd_msg_set_handler(ZVSD_T_SAAS_DATA, zvsd_saas_handle_data, "saas handle data");
}

// Every valid message on the SaaS socket resets the miss counter (called by the message
// layer's keepalive hook, which the SD-WAN session owns).
void zvsd_saas_alive(zvsd_clt_t *clt, const zvsd_sockinfo_t *si) {
    alive(clt, si);
}

bool zvsd_saas_logged_in(zvsd_clt_t *clt) {
    return clt != nullptr && __atomic_load_n(&S.logged_in, __ATOMIC_RELAXED) != 0;
}

zvsd_traffic_t *zvsd_saas_traffic(void) {
    return &S.traffic;
}

const zvsd_link_stats_t *zvsd_saas_link_stats(void) {
    return &S.link;
}

// ---- socket --------------------------------------------------------------------------------------

void zvsd_saas_close(zvsd_clt_t *clt) {
    if (!clt) return;
    int fd = clt->saas_sock;
    __atomic_store_n(&clt->saas_sock, -1, __ATOMIC_RELAXED);
    sock_close(fd);
}

bool zvsd_saas_connect(zvsd_clt_t *clt) {
    if (!clt) return false;
    zvsd_saas_close(clt);
    const char *host = clt->server.saas_host;
    const uint16_t port = clt->server.saas_port;
    uint32_t addr = host ? zv_ev_resolve(&zvsd_core.ev, host) : 0;
    if (addr == 0) return false;
    ZV_DEBUG("ready connect %s:%u\n", host, port);
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) {
        ZV_ERR("%s: %s\n", "create socket failure", strerror(errno));
        return false;
    }
    if (zv_ev_sock_buffers(fd, ZVSD_SAAS_SOCK_BUF) != 0)
        ZV_WARN("setsockopt buffers failure: %s\n", strerror(errno));
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ZV_ERR("setsockopt SO_REUSEADDR failure: %s\n", strerror(errno));
        close(fd);
        return false;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        ZV_ERR("%s: %s\n", "create socket failure", strerror(errno));
        close(fd);
        return false;
    }
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = saas_read_cb;
    if (!zv_ev_add(&zvsd_core.ev, &req)) {
        close(fd);
        return false;
    }
    __atomic_store_n(&clt->saas_sock, fd, __ATOMIC_RELAXED);
    S.login_seed = 0;
    S.login_hash = 0;
    return true;
}

// ---- sending -------------------------------------------------------------------------------------

int zvsd_saas_send_login(zvsd_clt_t *clt) {
    if (S.login_seed == 0) {
        S.login_seed = zv_secure_seed16();
        S.login_hash = zv_hash32(S.login_seed);
    }
    zvsd_saas_msg_head_t *h = saas_head(clt, ZVSD_T_SAAS_LOGIN);
    h->seed = S.login_seed;
    h->hash = S.login_hash;
    h->addr = ntohl(clt->saas.address.addr);  // the header is in host order until sealed
    h->one = 1;
    h->disguise = clt->saas.pretend;
    h->areaid = clt->saas_areaid;
    h->group = clt->saas.groupid;
    h->limit_up = clt->saas.limit_saas_gp_up;
    h->limit_down = clt->saas.limit_saas_gp_down;
    return zvsd_send_saas(clt->saas_sock, reinterpret_cast<uint8_t *>(h), 1);
}

int zvsd_saas_send_keepalive(zvsd_clt_t *clt) {
    zvsd_saas_msg_head_t *h = saas_head(clt, ZVSD_T_SAAS_KEEP);
    S.miss++;
    zvsd_link_record(&S.link, h->hash, zv_tick_ms());
    return zvsd_send_saas(clt->saas_sock, reinterpret_cast<uint8_t *>(h), 1);
}

int zvsd_saas_send_logout(zvsd_clt_t *clt) {
    zvsd_saas_msg_head_t *h = saas_head(clt, ZVSD_T_SAAS_LOGOUT);
    return zvsd_send_saas(clt->saas_sock, reinterpret_cast<uint8_t *>(h), 2);
}

int zvsd_saas_forward(zvsd_clt_t *clt, uint8_t *payload, size_t len) {
    const int sock = clt ? __atomic_load_n(&clt->saas_sock, __ATOMIC_RELAXED) : -1;
    if (sock < 0 || !payload) return -1;
    const size_t iplen = len > ZV_TUN_PI_LEN ? len - ZV_TUN_PI_LEN : 0;
    const uint8_t *ip = payload + ZV_TUN_PI_LEN;
    if (iplen < 20 || (ip[0] >> 4) != 4) return -1;
    uint8_t *msg = payload - ZVSD_SAAS_FWD_HEAD_LEN;
    zvsd_saas_fwd_head_init(msg, clt->saas.userid, clt->saas.groupid, clt->saas.encrypt, len);
    reinterpret_cast<zvsd_saas_fwd_head_t *>(msg)->flow = packet_flow(ip, iplen);
    log_forward(ip, iplen);
    const int n = zvsd_send_saas(sock, msg, 1);
    if (n > 0) {
        // The host's divert thread sends through here too: the counters are shared words.
        __atomic_fetch_add(&S.traffic.tx_total, uint64_t(n), __ATOMIC_RELAXED);
        __atomic_fetch_add(&S.traffic.tx_since, uint64_t(n), __ATOMIC_RELAXED);
    }
    return n;
}

// ---- login / logout ------------------------------------------------------------------------------

void zvsd_saas_session_logout_send(zvsd_clt_t *clt, int send) {
    if (!clt || !S.logged_in) return;
    ZV_INFO("SAAS local logout\n");
    set_logged_in(0);
    S.lists_filled = 0;
    zvsd_event(ZVSD_EV_LOGOUT, nullptr);
    zvsd_event(ZVSD_EV_SAAS_STATE, reinterpret_cast<const char *>(static_cast<uintptr_t>(2)));
    zv_tun_set_state(ZVSD_SAAS_TUN_NAME, false);
    if (send && clt->saas_sock >= 0) zvsd_saas_send_logout(clt);
    zvsd_report_reset();
}

void zvsd_saas_session_logout(zvsd_clt_t *clt) {
    zvsd_saas_session_logout_send(clt, 1);
}

// ---- tick ----------------------------------------------------------------------------------------

void zvsd_saas_tick(zvsd_clt_t *clt, bool exiting) {
    S.ticks++;
    const uint64_t s = S.ticks;
    if (!clt) return;
    if (exiting) {
        zvsd_saas_session_logout_send(clt, 1);
        return;
    }
    if (!clt->saas.enabled) return;
    if (!S.logged_in) {
        if (s % ZVSD_SAAS_RECONNECT_EVERY == 1 || clt->saas_sock < 0) {
            if (!zvsd_saas_connect(clt)) return;
        }
    } else if (S.miss > ZVSD_SAAS_MISS_MAX) {
        zvsd_saas_session_logout_send(clt, 1);
        S.miss = 0;
        if (!zvsd_saas_connect(clt)) return;
    }
    if (clt->saas_sock < 0) return;
    if (S.logged_in) {
        if (s != 1 && s % ZVSD_SAAS_ROTATE_EVERY == 0) zvsd_link_rotate(&S.link);
        zvsd_saas_send_keepalive(clt);
    } else {
        zvsd_saas_send_login(clt);
    }
}

// ---- handlers ------------------------------------------------------------------------------------

int zvsd_saas_handle_login(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *) {
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_saas_msg_head_t *>(msg);
    if (h->uid != clt->saas.userid) return -1;
    if (S.login_seed == 0 || h->hash != zv_hash32(S.login_hash)) {
        ZV_ERR("SAAS handle login: check crc32 failure\n");
        return -1;
    }
    if (!S.logged_in) {
        set_logged_in(1);
        S.miss = 0;
        zvsd_event(ZVSD_EV_LOGIN, nullptr);
        zv_tun_set_state(ZVSD_SAAS_TUN_NAME, true);
        if (!S.lists_filled) {
            fill_active_lists(clt);
            S.lists_filled = 1;
        }
        zvsd_event(ZVSD_EV_SAAS_STATE, reinterpret_cast<const char *>(static_cast<uintptr_t>(1)));
    }
    ZV_INFO("SAAS handle login: success\n");
    return 0;
}

int zvsd_saas_handle_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *) {
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_saas_msg_head_t *>(msg);
    if (h->uid != clt->saas.userid) return -1;
    if (!zvsd_link_match(&S.link, h->hash, zv_tick_ms())) {
        ZV_ERR("saas handle keep ack: not find packet\n");
        return -1;
    }
    return 0;
}

int zvsd_saas_handle_logout(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_SAAS_MSG, "zvsd_clt_saas_handle_logout")) return -1;
    zvsd_saas_session_logout_send(clt, 0);
    ZV_INFO("SAAS handle logout\n");
    return 0;
}

int zvsd_saas_handle_data(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *) {
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_saas_fwd_head_t *>(msg);
    if (h->uid != clt->saas.userid) return -1;
    // The payload is the packet word and one IPv4 packet; a cipher-4 sender pads it to whole
    // blocks, so the packet's own length decides what reaches the adapter.
    uint8_t *payload = msg + ZVSD_SAAS_FWD_HEAD_LEN;
    const size_t plen = h->length > ZVSD_SAAS_FWD_HEAD_LEN ? size_t(h->length) - ZVSD_SAAS_FWD_HEAD_LEN : 0;
    if (plen < ZV_TUN_PI_LEN + 20) return -1;
    const uint8_t *ip = payload + ZV_TUN_PI_LEN;
    const size_t total = size_t(ip[2]) << 8 | ip[3];
    if ((ip[0] >> 4) != 4 || (ip[0] & 0x0f) < 5 || total < size_t(ip[0] & 0x0f) * 4 ||
        total > plen - ZV_TUN_PI_LEN) {
        ZV_DEBUG("saas handle data: bad ipv4 packet\n");
        return -1;
    }
    memcpy(payload, k_ipv4_word, ZV_TUN_PI_LEN);
    const size_t n = ZV_TUN_PI_LEN + total;
    if (zv_tun_write(&S.tun, payload, n) < 0) return -1;
    zvsd_traffic_rx(&S.traffic, n);
    return 0;
}

// ---- start sequence and lifecycle ----------------------------------------------------------------

// Replaces the lifecycle seam: the SaaS start sequence.
void zvsd_saas_start(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    if (!clt) return;
    zvsd_saas_set_handlers();
    if (clt->server.saas_host && loop_alive()) zv_ev_resolve(&zvsd_core.ev, clt->server.saas_host);
    if (S.started || !clt->saas.enabled || !loop_alive()) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = tick_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = ZVSD_SAAS_TICK_SEC;
    S.tick_node = zv_ev_add(&zvsd_core.ev, &req);
    if (!S.tick_node) ZV_ERR("create saas timer failure\n");
    const zv_ipmask_t &a = clt->saas.address;
    const uint8_t *o = reinterpret_cast<const uint8_t *>(&a.addr);
    ZV_INFO("tun init src ip addr: %u unpack: %u.%u.%u.%u mask: %u\n", a.addr, o[0], o[1], o[2], o[3],
            a.prefix);
    if (!zv_tun_open(ZVSD_SAAS_TUN_NAME, ZVSD_SAAS_MTU, a.addr, a.prefix, &S.tun)) {
        ZV_INFO("SAAS Init tunnel error");
        exit(1);
    }
    // The divert layer of the acceleration library has no descriptor: packets come in
    // through its host instead.
    const int fd = zv_tun_fd(&S.tun);
    if (fd >= 0) {
        memset(&req, 0, sizeof req);
        req.fd = fd;
        req.events = ZV_EV_READ;
        req.cb = tun_read_cb;
        req.cb_flags = ZV_EV_CB_DESTROY;
        req.period = 60;  // idle period: the node also hears the loop's end
        S.tun_node = zv_ev_add(&zvsd_core.ev, &req);
        if (!S.tun_node) ZV_ERR("register saas tunnel read event failure\n");
        tun_read_cb(fd, nullptr, nullptr, ZV_EV_READY);
    }
    S.started = 1;
}

// Replaces the lifecycle seam: at exit the logout message goes out, the socket and the
// adapter close, and the state starts afresh for another run in this process.
void zvsd_saas_logout(void) {
    zvsd_clt_t *clt = zvsd_core.clt;
    if (clt) {
        zvsd_saas_session_logout_send(clt, 1);
        zvsd_saas_close(clt);
    }
    if (S.tun.fd >= 0 || S.started) zv_tun_close(&S.tun);
    S.tick_node = S.tun_node = nullptr;
    S.started = 0;
    zvsd_saas_reset();
}
