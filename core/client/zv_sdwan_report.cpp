// Status reports to the report server: the tick, the report bodies, the framing and the
// one TCP connection with its queue.
#include "client/zv_sdwan_report.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_saas.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_msg.h"

// The report state starts with no socket (sock -1), so connect and drop treat it as unopened;
// every other field starts at zero: empty queue, no nodes, no ticks, nothing lost.
zvsd_report_t zvsd_report = [] {
    zvsd_report_t r{};
    r.sock = -1;
    return r;
}();

namespace {

// Every function below works on this single shared report state; there is only one report
// connection and one queue.
zvsd_report_t &R = zvsd_report;

// Traffic categories every traffic report lists; this client counts none of them.
const char *const k_categories[] = {"Unknown", "HTTP", "Download", "Transport", "Video",
                                    "Common",  "Game", "Others",   "Test"};

// The loop counts as alive only while its handle is valid and its bucket table exists; after
// teardown, registrations cannot be deleted or modified through it.
bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

// The connected state is a bit in the core's flags, not a field of the report state, so it has to
// be cleared through a 16-bit mask.
bool connected() {
    return (zvsd_core.flags & ZVSD_F_REPORT_CONNECTED) != 0;
}

void set_connected(bool on) {
    if (on)
        zvsd_core.flags |= ZVSD_F_REPORT_CONNECTED;
    else
        zvsd_core.flags &= static_cast<uint16_t>(~ZVSD_F_REPORT_CONNECTED);
}

// Frees every queued message from the head on, including one that was partly sent, and leaves an
// empty queue with a zero count.
void queue_free() {
    while (zvsd_report_msg_t *m = R.head) {
        R.head = m->next;
        free(m);
    }
    R.tail = nullptr;
    R.count = 0;
}

// Closes the socket and forgets the queue. With the loop gone (or being torn down) its
// registration no longer exists and only the descriptor is ours to close.
void drop(bool loop_gone) {
    // Exactly one of the two paths closes the descriptor: the loop's deletion while the
    // registration can still be reached through a live loop, otherwise close() directly.
    if (R.sock >= 0) {
        if (R.node && !loop_gone && loop_alive())
            zv_ev_del(&zvsd_core.ev, R.sock, R.node);  // closes it
        else
            close(R.sock);
    }
    // Cleared after either path, so later calls see no socket. The lost counter restarts too, so a
    // reset caused by too many losses begins counting afresh.
    R.sock = -1;
    R.node = nullptr;
    queue_free();
    R.lost = 0;
    set_connected(false);
}

// Truncates to a multiple of step: 1234567 with step 10 gives 1234560, and with step 5 gives
// 1234565.
int64_t round_down(int64_t v, int64_t step) {
    return v - v % step;
}

// The new array is attached to obj under name, so deleting obj frees it; the returned pointer is
// only for appending elements.
cJSON *add_array(cJSON *obj, const char *name) {
    cJSON *a = cJSON_CreateArray();
    cJSON_AddItemToObject(obj, name, a);
    return a;
}

void add_number(cJSON *array, double v) {
    cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
}

// "Total": received, sent, and both per second since the last report; the "since"
// counters are cleared.
void add_total(cJSON *obj, zvsd_traffic_t *t) {
    // The four numbers are always in this order: total received, total sent, then the "since"
    // counters divided by ZVSD_REPORT_RATE_DIVISOR.
    cJSON *a = add_array(obj, "Total");
    add_number(a, static_cast<double>(t->rx_total));
    add_number(a, static_cast<double>(t->tx_total));
    add_number(a, static_cast<double>(t->rx_since / ZVSD_REPORT_RATE_DIVISOR));
    add_number(a, static_cast<double>(t->tx_since / ZVSD_REPORT_RATE_DIVISOR));
    t->rx_since = 0;
    t->tx_since = 0;
}

void add_categories(cJSON *obj) {
    // Each category still gets a two-zero array, so every traffic or SaaS body has the same keys.
    for (const char *name : k_categories) {
        cJSON *a = add_array(obj, name);
        add_number(a, 0);
        add_number(a, 0);
    }
}

void add_link_state(zvsd_peer_t *peer, void *user) {
    // Only peers with a nonzero state appear, keyed by their uid; 12 bytes hold a 32-bit value's
    // ten decimal digits plus the terminator.
    const int state = zvsd_p2p_peer_state(peer);
    if (state == 0) return;  // not reachable
    char key[12];  // the user id in decimal
    snprintf(key, sizeof key, "%u", peer->uid);
    cJSON_AddNumberToObject(static_cast<cJSON *>(user), key, state);
}

void add_peer_traffic(zvsd_peer_t *peer, void *user) {
    // Skipped peers have their counters cleared so traffic seen while unreachable is not folded
    // into a later rate.
    if (!(peer->flags & ZVSD_PEER_REACHABLE)) {
        // nothing is reported for it: its next report starts from here
        peer->traffic.rx_since = peer->traffic.tx_since = 0;
        return;
    }
    cJSON *e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "uid", peer->uid);
    add_total(e, &peer->traffic);
    // Filled by zvsd_report_peer_quality, which always writes both values.
    uint32_t loss = 0, rtt = 0;
    zvsd_report_peer_quality(peer, &loss, &rtt);
    cJSON_AddNumberToObject(e, "loss_percent", loss);
    cJSON_AddNumberToObject(e, "rtt_average", rtt);
    cJSON_AddItemToArray(static_cast<cJSON *>(user), e);
}

// Builds, queues and frees one report body.
void send_body(uint8_t type, cJSON *body) {
    // A null body, meaning creation failed, is skipped. The body is freed whether or not it was
    // queued, because send copies its printed text into its own message.
    if (!body) return;
    zvsd_report_send(type, body);
    cJSON_Delete(body);
}

// Sends the SaaS state: the session's counters and link statistics.
void send_saas(const zvsd_clt_t *clt, int64_t now) {
    // Combines the SaaS user id with the SaaS session's traffic and link statistics; building the
    // body clears that traffic's "since" counters.
    send_body(ZVSD_REPORT_T_SAAS, zvsd_report_saas_json(clt->saas.userid, now, zvsd_saas_traffic(), zvsd_saas_link_stats()));
}

// Readiness of the report socket. While connecting, writability ends the connect; once
// connected it flushes the queue. Readiness without write interest can only be a hang-up or
// an error of the connection.
int sock_cb(int fd, void *, int *events, int what) {
    // Only readiness of the current report socket is handled; other events, or a descriptor that
    // is no longer R.sock, are ignored.
    if (what != ZV_EV_READY || fd != R.sock) return 0;
    if (!(*events & ZV_EV_WRITE)) {
        // SO_ERROR gives the reason for the hang-up; zero is logged as EPIPE.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ZV_DEBUG("report connection closed: %s\n", strerror(err ? err : EPIPE));
        drop(false);
        return 0;
    }
    // The first writability after a nonblocking connect: SO_ERROR of zero means the connect
    // succeeded.
    if (!connected()) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ZV_TRACE("connect report failed\n");
            drop(false);
            return 0;
        }
        set_connected(true);
    }
    // Each message keeps a sent offset so partial writes resume. For example, a 300-byte message
    // where send returns 120 sets sent to 120 and stops; the next writability sends the remaining
    // 180 bytes from offset 120.
    while (zvsd_report_msg_t *m = R.head) {
        ssize_t n = send(fd, m->data + m->sent, m->len - m->sent, MSG_NOSIGNAL);
        if (n < 0) {
            // Would-block and interrupt leave the queue for the next writability; any other error
            // drops the connection together with the queue.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            ZV_DEBUG("report send failed: %s\n", strerror(errno));
            drop(false);
            return 0;
        }
        m->sent += static_cast<uint32_t>(n);
        // When the loop ends, write interest stays set only while something remains queued, so an
        // idle connection does not wake up.
        if (m->sent < m->len) break;  // the rest goes at the next writability
        R.head = m->next;
        if (!R.head) R.tail = nullptr;
        R.count--;
        free(m);
    }
    *events = R.head ? ZV_EV_WRITE : 0;
    return 1;
}

int tick_cb(int, void *, int *, int what) {
    // The tick node is forgotten because the loop no longer holds it, and drop(true) closes the
    // descriptor directly instead of going through the loop.
    if (what == ZV_EV_DESTROY) {
        // the loop is going: its registrations are gone, the socket and queue go with it
        R.tick_node = nullptr;
        drop(true);
        return 0;
    }
    zvsd_report_tick();
    return 0;
}

// Sets the write interest of the registration.
bool want_write() {
    // With no live registration there is nothing to arm; the caller treats false as a reason to
    // reset.
    if (R.sock < 0 || !R.node || !loop_alive()) return false;
    // Already armed: no modify call is needed.
    if (R.node->events & ZV_EV_WRITE) return true;
    R.node->events |= ZV_EV_WRITE;
    return zv_ev_mod(&zvsd_core.ev, R.node);
}

}  // namespace

// ---- tick --------------------------------------------------------------------------------------

unsigned zvsd_report_mask(uint64_t c, bool sdwan_logged_in, bool saas_logged_in, bool conflict_due,
                          bool saving_mode) {
    // For example, with SD-WAN logged in and saving mode off, tick 3 gives links only and tick 4
    // gives links plus traffic; a SaaS login adds SaaS on even ticks. A pending conflict is
    // included on every tick.
    const bool even = c % 2 == 0;
    unsigned mask = 0;
    if (sdwan_logged_in) {
        mask |= ZVSD_REPORT_M_LINKS;
        if (!saving_mode && even) mask |= ZVSD_REPORT_M_TRAFFIC;
    }
    if (saas_logged_in && even) mask |= ZVSD_REPORT_M_SAAS;
    if (conflict_due) mask |= ZVSD_REPORT_M_CONFLICT;
    return mask;
}

// The timer has no descriptor and fires every ZVSD_REPORT_PERIOD_SEC. It asks for the destroy
// callback so the socket and queue are released with the loop. Ticks restart from zero, which
// resets the even/odd cadence.
void zvsd_report_tick_start(void) {
    R.ticks = 0;
    zv_event_req_t req{};
    req.fd = -1;
    req.cb = tick_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = ZVSD_REPORT_PERIOD_SEC;
    R.tick_node = zv_ev_add(&zvsd_core.ev, &req);
    if (!R.tick_node) ZV_ERR("create report timer failure\n");
}

void zvsd_report_tick(void) {
    R.ticks++;
    const zvsd_clt_t *clt = zvsd_core.clt;
    // The tick count still advances when no report host is configured.
    if (!clt || !clt->server.report_host || !clt->server.report_host[0]) return;
    const bool sdwan = zvsd_session.logged_in != 0;
    const bool saas = zvsd_saas_logged_in(const_cast<zvsd_clt_t *>(clt));
    // Without a login or a pending conflict, the tick does not even connect.
    if (!sdwan && !saas && !R.conflict_due) return;
    const unsigned mask = zvsd_report_mask(R.ticks, sdwan, saas, R.conflict_due, clt->sdwan.saving_mode != 0);
    if (!mask) return;
    // After more than ZVSD_REPORT_LOST_MAX bodies were refused by a full queue, the connection
    // that let the queue fill is replaced by a fresh one.
    if (R.lost > ZVSD_REPORT_LOST_MAX) zvsd_report_reset();
    if (zvsd_report_connect(clt) < 0) return;
    // While a connect is in progress, this tick's bodies are not built, so the "since" counters
    // keep growing until a later report.
    if (!connected()) {
        ZV_TRACE("not reportable!\n");
        return;
    }
    const int64_t now = static_cast<int64_t>(zv_wall_sec());
    if (mask & ZVSD_REPORT_M_SAAS) send_saas(clt, now);
    if (mask & ZVSD_REPORT_M_LINKS) send_body(ZVSD_REPORT_T_LINKS, zvsd_report_links_json(clt, now));
    if (mask & ZVSD_REPORT_M_TRAFFIC) send_body(ZVSD_REPORT_T_TRAFFIC, zvsd_report_traffic_json(clt, now));
    // The conflict flag clears only when the body was queued, so a full queue means another try on
    // the next tick.
    if (mask & ZVSD_REPORT_M_CONFLICT) {
        cJSON *body = zvsd_report_conflict_json(clt, now);
        if (body && zvsd_report_send(ZVSD_REPORT_T_CONFLICT, body)) R.conflict_due = 0;
        cJSON_Delete(body);
    }
}

void zvsd_report_reset(void) {
    drop(false);
}

void zvsd_report_conflict_due(void) {
    R.conflict_due = 1;
}

// Uses the same resolver call as connect, which gives up while it returns 0 for the host.
void zvsd_report_resolve(const zvsd_clt_t *clt) {
    if (clt && clt->server.report_host && clt->server.report_host[0])
        zv_ev_resolve(&zvsd_core.ev, clt->server.report_host);
}

// ---- connection --------------------------------------------------------------------------------

int zvsd_report_connect(const zvsd_clt_t *clt) {
    if (!clt || !clt->server.report_host) return -1;
    // An address of 0 means the host is not resolved; connect fails, and the next tick tries
    // again.
    const uint32_t addr = zv_ev_resolve(&zvsd_core.ev, clt->server.report_host);
    if (addr == 0) return -1;
    // An existing socket, whether connected or still connecting, is kept.
    if (R.sock >= 0) return 0;
    // R.sock is already negative here; the reset clears the queue, the lost count and the
    // connected bit before the new socket starts.
    zvsd_report_reset();
    ZV_TRACE("connecting report server ...\n");
    int fd = zv_ev_create_sock(nullptr, SOCK_STREAM | ZV_SOCK_NONBLOCK, ZVSD_REPORT_SOCK_BUF_MIB, 0);
    if (fd < 0) {
        ZV_ERR("%s: %s\n", "zv_ev_create_sock failed:", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        ZV_ERR("setsockopt keepalive failure %d\n", errno);
        close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(clt->server.report_port);
    bool now_connected = false;
    // A nonblocking connect either succeeds at once or reports that it is in progress; any other
    // error closes the new descriptor.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
        now_connected = true;
    } else if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINPROGRESS && errno != EBADF) {
        ZV_ERR("connect failed: %d\n", errno);
        close(fd);
        return -1;
    }
    // Connected at once: no interest until something is queued. Connecting: writability
    // tells the outcome.
    zv_event_req_t req{};
    req.fd = fd;
    req.events = now_connected ? 0 : ZV_EV_WRITE;
    req.cb = sock_cb;
    R.node = zv_ev_add(&zvsd_core.ev, &req);
    // The descriptor is not yet stored in R.sock, so it has to be closed here.
    if (!R.node) {
        ZV_ERR("report socket registration failed\n");
        close(fd);
        return -1;
    }
    R.sock = fd;
    if (now_connected) set_connected(true);
    return 0;
}

bool zvsd_report_send(uint8_t type, const cJSON *json) {
    // A full queue counts the body as lost instead of queuing it; the tick replaces the connection
    // after ZVSD_REPORT_LOST_MAX losses.
    if (R.count >= ZVSD_REPORT_QUEUE_MAX) {
        R.lost++;
        return false;
    }
    char *text = cJSON_PrintUnformatted(json);
    if (!text) return false;
    ZV_TRACE("state json:\n%s\n", text);
    const size_t tlen = strlen(text);
    // The length covers the header plus the JSON text without its terminator; a 200-byte text
    // gives ZVSD_REPORT_HEAD_LEN + 200.
    const size_t len = ZVSD_REPORT_HEAD_LEN + tlen;
    auto *m = static_cast<zvsd_report_msg_t *>(zv_malloc(sizeof(zvsd_report_msg_t) + len));
    m->next = nullptr;
    m->sent = 0;
    zvsd_report_head_init(m->data);
    auto *h = reinterpret_cast<zvsd_report_head_t *>(m->data);
    h->type = type;
    h->length = static_cast<uint32_t>(len);
    memcpy(m->data + ZVSD_REPORT_HEAD_LEN, text, tlen);
    cJSON_free(text);
    // Sealing must report exactly the framed length; any other result discards the message.
    const int sealed = zvsd_report_seal(m->data);
    if (sealed < 0 || static_cast<size_t>(sealed) != len) {
        ZV_ERR("report seal failed: %zu bytes\n", len);
        free(m);
        return false;
    }
    m->len = static_cast<uint32_t>(len);
    // Messages are appended at the tail, so bodies go out in the order they were queued.
    if (R.tail)
        R.tail->next = m;
    else
        R.head = m;
    R.tail = m;
    R.count++;
    // If write interest cannot be armed, the connection is reset, which also frees the queue
    // including this message.
    if (!want_write()) {
        zvsd_report_reset();
        return false;
    }
    return true;
}

// ---- bodies ------------------------------------------------------------------------------------

void zvsd_report_peer_quality(const zvsd_peer_t *peer, uint32_t *loss, uint32_t *rtt) {
    const zvsd_p2p_link_t *l = peer->link;
    const zvsd_p2p_path_t *last = nullptr;
    // Path statistics are used only while the link has connections; otherwise the forwarding
    // statistics apply.
    if (l && l->nconn > 0)
        for (const zvsd_p2p_path_t *p : l->paths)
            if (p) last = p;  // the paths are rotated in slot order: the last one counts
    const zvsd_link_stats_t &st = last ? last->stats : peer->fwd_stats;
    *loss = st.loss;
    *rtt = st.rtt;
}

cJSON *zvsd_report_links_json(const zvsd_clt_t *clt, int64_t wall_sec) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "uid", clt->sdwan.userid);
    // Link reports round the time to 5 seconds, traffic and SaaS reports to 10: a wall time of
    // 1007 gives 1005 and 1000.
    cJSON_AddNumberToObject(root, "ts", static_cast<double>(round_down(wall_sec, 5)));
    cJSON_AddNumberToObject(root, "type", ZVSD_REPORT_LINKS_KIND);
    cJSON *links = cJSON_AddObjectToObject(root, "peer_link");
    if (links) zvsd_peer_foreach(add_link_state, links);
    return root;
}

cJSON *zvsd_report_traffic_json(const zvsd_clt_t *clt, int64_t wall_sec) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "uid", clt->sdwan.userid);
    cJSON_AddNumberToObject(root, "ts", static_cast<double>(round_down(wall_sec, 10)));
    // Building this body clears the client's own "since" counters.
    add_total(root, zvsd_clt_traffic());
    add_categories(root);
    cJSON *peers = add_array(root, "peer");
    if (peers) zvsd_peer_foreach(add_peer_traffic, peers);
    return root;
}

cJSON *zvsd_report_saas_json(uint32_t saas_uid, int64_t wall_sec, zvsd_traffic_t *traffic,
                             const zvsd_link_stats_t *stats) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "uid", saas_uid);
    cJSON_AddNumberToObject(root, "ts", static_cast<double>(round_down(wall_sec, 10)));
    cJSON_AddNumberToObject(root, "state", 1);
    add_total(root, traffic);
    add_categories(root);
    // stats must not be null, because it is read without a check.
    cJSON_AddNumberToObject(root, "loss_percent", stats->loss);
    cJSON_AddNumberToObject(root, "rtt_average", stats->rtt);
    return root;
}

cJSON *zvsd_report_conflict_json(const zvsd_clt_t *clt, int64_t wall_sec) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "uid", clt->sdwan.userid);
    // Unlike the other bodies, the conflict timestamp is not rounded.
    cJSON_AddNumberToObject(root, "ts", static_cast<double>(wall_sec));
    add_array(root, "conflict");  // no conflicting subnets are recorded
    return root;
}
