// Upload rate limiting of the client: the two limiters of the core record, the message
// layer's send limiters that feed them, and the drain timer.
#include "client/zv_sdwan_qos.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_msg.h"

namespace {

const char *const kName[2] = {"fwd", "p2p"};

// While a sender's datagram is in the limiter, and the result of its send when it went at
// once (loop thread only).
bool g_sending_now = false;
int g_now_result = 0;
// Counters as of the last log line, per limiter.
zv_qos_stats_t g_logged[2];
unsigned g_ticks = 0;
// Drain ticks between two counter lines (when something was delayed, drained or dropped).
constexpr unsigned kLogTicks = 10;

zv_qos_t **slot_of(int which) {
    if (which == ZVSD_QOS_FWD) return &zvsd_core.qos_fwd;
    if (which == ZVSD_QOS_PEER) return &zvsd_core.qos_peer;
    return nullptr;
}

// One datagram: plain send on a connected socket, sendto with an address.
int dgram_send(const zv_qos_dgram_t *d) {
    ssize_t r;
    if (d->addr != 0 || d->port != 0) {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = d->addr;
        to.sin_port = htons(d->port);
        r = sendto(d->sock, d->data, d->len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&to),
                   sizeof to);
    } else {
        r = send(d->sock, d->data, d->len, MSG_NOSIGNAL);
    }
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return static_cast<int>(r);
}

// The send function the limiter keeps with every datagram. Called from zvsd_qos_*'s own
// send it goes at once and its result is handed back to the sender; called from a drain,
// the socket may have been closed since and its number handed to another socket, so a
// delayed datagram only goes out on a datagram socket, never into a stream.
int qos_dgram_send(const zv_qos_dgram_t *d) {
    if (g_sending_now) {
        g_now_result = dgram_send(d);
        return g_now_result;
    }
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(d->sock, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) return -1;
    return dgram_send(d);
}

int limited(zv_qos_t *q, int sock, uint32_t addr_be, uint16_t port, const uint8_t *data, size_t len) {
    zv_qos_dgram_t d;
    d.sock = sock;
    d.addr = addr_be;
    d.port = port;
    d.len = static_cast<uint32_t>(len);
    d.data = data;
    if (!q || len > UINT32_MAX) return dgram_send(&d);
    g_now_result = 0;
    g_sending_now = true;
    const int r = zv_qos_send(q, qos_dgram_send, &d);
    g_sending_now = false;
    if (r == 0) return g_now_result;
    return r == 1 ? static_cast<int>(len) : 0;  // queued: reported as sent; dropped: nothing
}

int server_limiter(int sock, uint32_t addr_be, uint16_t port, const uint8_t *data, size_t len) {
    return limited(zvsd_core.qos_fwd, sock, addr_be, port, data, len);
}

int peer_limiter(int sock, uint32_t addr_be, uint16_t port, const uint8_t *data, size_t len) {
    return limited(zvsd_core.qos_peer, sock, addr_be, port, data, len);
}

// The message layer routes through a limiter only while it exists.
void install_limiters() {
    zvsd_msg_set_limiters(zvsd_core.qos_fwd ? server_limiter : nullptr,
                          zvsd_core.qos_peer ? peer_limiter : nullptr);
}

void log_counters(int which, const zv_qos_t *q) {
    zv_qos_stats_t &l = g_logged[which];
    const zv_qos_stats_t &s = q->stats;
    if (s.queued == l.queued && s.drained == l.drained && s.dropped == l.dropped) return;
    ZV_INFO("qos %s: passed %llu queued %llu drained %llu dropped %llu waiting %u\n", kName[which],
            static_cast<unsigned long long>(s.passed), static_cast<unsigned long long>(s.queued),
            static_cast<unsigned long long>(s.drained), static_cast<unsigned long long>(s.dropped),
            zv_qos_queued(q));
    l = s;
}

int drain_cb(int fd, void *user, int *events, int what) {
    (void)fd;
    (void)user;
    (void)events;
    if (what == ZV_EV_DESTROY) {
        zvsd_core.flags &= static_cast<uint16_t>(~ZVSD_F_DRAIN_TIMER);
        return 0;
    }
    if (!zvsd_qos_any()) {
        // Nothing left to drain: the timer goes and a later limiter registers it again.
        zvsd_core.flags &= static_cast<uint16_t>(~ZVSD_F_DRAIN_TIMER);
        return -1;
    }
    zvsd_qos_drain_now();
    if (++g_ticks >= kLogTicks) {
        g_ticks = 0;
        if (zvsd_core.qos_fwd) log_counters(ZVSD_QOS_FWD, zvsd_core.qos_fwd);
        if (zvsd_core.qos_peer) log_counters(ZVSD_QOS_PEER, zvsd_core.qos_peer);
    }
    return 0;
}

}  // namespace

extern "C" int zvsd_qos_send_msg(int sock, uint8_t *msg) {
    return zvsd_send_msg(sock, msg, 1);
}

extern "C" int zvsd_qos_send_peer(int sock, uint32_t addr_be, uint16_t port, uint8_t *msg) {
    return zvsd_send_peer(sock, addr_be, port, msg, 1);
}

extern "C" bool zvsd_qos_configure(int which, uint32_t bytes_per_sec) {
    zv_qos_t **slot = slot_of(which);
    if (!slot) return false;
    const uint32_t before = *slot ? (*slot)->rate : 0;
    *slot = zv_qos_update(*slot, bytes_per_sec, true);
    if (!*slot) g_logged[which] = zv_qos_stats_t{};
    install_limiters();
    const uint32_t after = *slot ? (*slot)->rate : 0;
    if (after != before) {
        if (*slot)
            ZV_INFO("qos %s: upload limit %u bytes/s, %u bytes/ms, %u slots\n", kName[which], bytes_per_sec,
                    after, (*slot)->ring ? (*slot)->ring->nslots : 0u);
        else
            ZV_INFO("qos %s: upload limit removed\n", kName[which]);
    }
    return bytes_per_sec == 0 || *slot != nullptr;
}

extern "C" bool zvsd_qos_any(void) {
    return zvsd_core.qos_fwd != nullptr || zvsd_core.qos_peer != nullptr;
}

extern "C" void zvsd_qos_drain_start(void) {
    zvsd_core_t &c = zvsd_core;
    if (c.flags & ZVSD_F_DRAIN_TIMER) return;
    if (!zvsd_qos_any() || c.ev.handle < 0) return;  // the loop entry registers it once it runs
    if (!zv_ev_add_timer(&c.ev, ZVSD_QOS_DRAIN_DUE_MS, ZVSD_QOS_DRAIN_MS, drain_cb, nullptr)) {
        ZV_ERR("qos: drain timer not registered\n");
        return;
    }
    c.flags |= ZVSD_F_DRAIN_TIMER;
}

extern "C" void zvsd_qos_drain_now(void) {
    zv_qos_drain(zvsd_core.qos_fwd);
    zv_qos_drain(zvsd_core.qos_peer);
}

extern "C" void zvsd_qos_free(void) {
    zv_qos_free(zvsd_core.qos_fwd);
    zv_qos_free(zvsd_core.qos_peer);
    zvsd_core.qos_fwd = zvsd_core.qos_peer = nullptr;
    g_logged[0] = g_logged[1] = zv_qos_stats_t{};
    install_limiters();
}

extern "C" const zv_qos_stats_t *zvsd_qos_stats(int which) {
    zv_qos_t **slot = slot_of(which);
    return slot && *slot ? &(*slot)->stats : nullptr;
}
