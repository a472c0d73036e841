// Direct peer-to-peer paths: peer sockets, rendezvous, candidate announcement, connect
// rounds, keepalives and the path table. See zv_sdwan_p2p.h for the flow.
#include "client/zv_sdwan_p2p.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_recv.h"
#include "client/zv_sdwan_session.h"
#include "os/zv_os.h"
#include "share/zv_hash.h"

namespace {

// Module state shared by the socket, link, path and tick code; every function here reads and
// writes this single instance, and zvsd_p2p_reset replaces it wholesale with fresh_state().
struct P2pState {
    // Slots 0..nsocks-1 are filled in order by zvsd_p2p_init. socks, ports and registered are
    // indexed alike, and an empty slot holds -1 with port 0.
    int socks[ZVSD_P2P_MAX_SOCKS];
    uint16_t ports[ZVSD_P2P_MAX_SOCKS];
    bool registered[ZVSD_P2P_MAX_SOCKS];  // held by the loop (closing goes through it)
    uint8_t nsocks;

    // Holds the last nonzero address a refresh returned; a refresh that finds no address leaves it
    // unchanged.
    uint32_t wan_addr;  // network order, 0 unknown
    uint64_t wan_ms;    // when it was taken
    bool wan_taken;
    // Advanced at every real refresh and taken modulo wan_count, so successive refreshes walk the
    // WAN interfaces in turn.
    unsigned wan_next;   // next WAN interface in turn
    unsigned wan_count;  // WAN interfaces counted at the first refresh (at least 1)

    // Advanced only by zvsd_p2p_tick, and only while at least one link exists. Rendezvous and
    // keepalive work are staggered by comparing it with each peer's user id.
    uint32_t ticks;  // P
    zvsd_p2p_link_t *links;
    uint32_t nlinks;
    zvsd_p2p_path_t **paths;  // ZVSD_P2P_PATH_BUCKETS heads, allocated on first use
    uint32_t npaths;
    zv_event_node_t *tick_node;
};

// Value-initialisation zeroes every field, but descriptor 0 is valid. Each socket slot is
// therefore set to -1, which is what sock_close and zvsd_p2p_close_all test for.
P2pState fresh_state() {
    P2pState s{};
    for (int &fd : s.socks) fd = -1;
    return s;
}

P2pState G = fresh_state();

struct Quad {
    unsigned a, b, c, d;
};
Quad quad(uint32_t addr_be) {
    const auto *o = reinterpret_cast<const uint8_t *>(&addr_be);
    return {o[0], o[1], o[2], o[3]};
}

// Big-endian 16-bit read from possibly unaligned bytes, e.g. 0x1f 0x90 gives 8080.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The loop counts as usable only when it has both a handle and its bucket array. Registration and
// removal through the loop are skipped otherwise, and descriptors are closed directly.
bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

uint32_t own_uid(const zvsd_clt_t *clt) {
    return clt->sdwan.userid;
}

// ---- sockets ----

int sock_read_cb(int fd, void *user, int *events, int what) {
    (void)events;
    // The slot index was stored in the user pointer by sock_register.
    const auto idx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(user));
    if (what == ZV_EV_DESTROY) {
        // The loop ends: the descriptor stays ours and is closed by zvsd_p2p_close_all.
        if (idx < ZVSD_P2P_MAX_SOCKS && G.socks[idx] == fd) G.registered[idx] = false;
        return 0;
    }
    if (what != ZV_EV_READY) return 0;  // idle period passed: keep waiting
    // The record may have been replaced since the socket was registered: use the current one.
    zvsd_msg_read(fd, ZVSD_SOCK_PEER, zvsd_core.clt);
    return 0;
}

// A non-blocking UDP socket with 1 MiB buffers bound to 0.0.0.0:port (0: any), or -1.
// No SO_REUSEADDR: two peer sockets must never share a port.
int bind_peer_sock(uint16_t port, uint16_t *bound) {
    // Bind failures and port-lookup failures both close the descriptor and return -1, so
    // zvsd_p2p_init simply moves on to the next port.
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) return -1;
    // The results of both setsockopt calls are not checked, so a size the system refuses still
    // leaves a usable socket.
    int bytes = ZVSD_P2P_SOCK_BUF_MIB * 1048576;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // Reads back the bound port, which is how a request for port 0 learns the port the system
    // chose; it is reported in host order.
    socklen_t sl = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &sl) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

// registered is cleared first, so a skipped or failed registration leaves the descriptor to be
// closed directly by sock_close rather than through the loop.
void sock_register(unsigned idx) {
    G.registered[idx] = false;
    if (!loop_alive()) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = G.socks[idx];
    req.events = ZV_EV_READ;
    req.cb = sock_read_cb;
    req.user = reinterpret_cast<void *>(static_cast<uintptr_t>(idx));
    // With an idle period the node is also a timer, so the loop's end is reported to us.
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = 3600;
    if (zv_ev_add(&zvsd_core.ev, &req))
        G.registered[idx] = true;
    else
        ZV_ERR("register p2p socket event failure\n");
}

// A registered descriptor belongs to the loop, and zv_ev_del closes it; otherwise it is closed
// here. Either way the slot is emptied, so later close_all passes do not count it again.
void sock_close(unsigned idx) {
    int fd = G.socks[idx];
    if (fd < 0) return;
    if (G.registered[idx] && loop_alive())
        zv_ev_del(&zvsd_core.ev, fd, nullptr);  // closes it
    else
        close(fd);
    G.socks[idx] = -1;
    G.ports[idx] = 0;
    G.registered[idx] = false;
}

// Yields the current interface name only when the session's socket set is in mode 1 with an
// in-range current index, else "default". It serves only the log line, and buf must hold 16 bytes.
const char *iface_name(const zvsd_clt_t *clt, char buf[16]) {
    buf[0] = 0;
    const zvsd_qsock_t *q = clt ? clt->qsock : nullptr;
    if (q && q->mode == 1 && q->current < ZVSD_QSOCK_MAX) zv_strlcpy(buf, q->iface[q->current].name, 16);
    return buf[0] ? buf : "default";
}

// True when any link holds at least one path. The rendezvous burst uses it to decide whether a
// send failure may tear down all sockets.
bool any_path_connected() {
    for (zvsd_p2p_link_t *l = G.links; l; l = l->next)
        if (l->nconn) return true;
    return false;
}

// ---- paths ----

zvsd_p2p_path_t **path_table() {
    // Allocated lazily on first use and freed only by zvsd_p2p_reset; zvsd_p2p_path_get avoids
    // allocating it for pure lookups.
    if (!G.paths)
        G.paths =
            static_cast<zvsd_p2p_path_t **>(zv_calloc(ZVSD_P2P_PATH_BUCKETS, sizeof(zvsd_p2p_path_t *)));
    return G.paths;
}

// Puts a fresh path into the first free slot of the link; -1 (path freed) when all are taken.
int path_attach(zvsd_p2p_link_t *link, zvsd_p2p_path_t *path) {
    // nconn rises with each slot filled. When every slot is taken, the path never got a link
    // pointer, so zvsd_p2p_path_free only unhooks it from its hash bucket.
    for (int q = 0; q < ZVSD_P2P_MAX_PATHS; q++) {
        if (link->paths[q]) continue;
        link->paths[q] = path;
        path->link = link;
        link->nconn++;
        return q;
    }
    zvsd_p2p_path_free(path);
    return -1;
}

// Moves the remaining paths to the lowest slots, keeping their order.
void paths_compact(zvsd_p2p_link_t *link) {
    // Example: slots [A, -, B, -] become [A, B, -, -]. Clearing slot q before writing slot to
    // keeps a path in place when to equals q.
    int to = 0;
    for (int q = 0; q < ZVSD_P2P_MAX_PATHS; q++) {
        zvsd_p2p_path_t *p = link->paths[q];
        if (!p) continue;
        link->paths[q] = nullptr;
        link->paths[to++] = p;
    }
}

// The candidate copy belongs to the link; after this, cand_has and connect rounds see no
// candidates.
void cand_forget(zvsd_p2p_link_t *link) {
    free(link->cand);
    link->cand = nullptr;
    link->cand_len = 0;
}

// ---- messages ----

// 'B' from sock to addr:port (signature 0 in replies).
int send_conn(const zvsd_clt_t *clt, uint32_t peer_uid, int sock, uint32_t addr, uint16_t port,
              uint32_t sig) {
    uint8_t *b = zvsd_sdwan_send_buf();
    zvsd_p2p_head_init(b, own_uid(clt), peer_uid);
    auto *h = reinterpret_cast<zvsd_p2p_head_t *>(b);
    h->type = ZVSD_T_P2P_CONN;
    // The disguise byte comes from the client's pretend setting, as in the rendezvous request.
    h->disguise = clt->sdwan.pretend;
    h->signature = sig;
    return zvsd_send_peer(sock, addr, port, b, 1);
}

// 'E' answering the keepalive whose hash was probe.
int send_keep_ack(const zvsd_clt_t *clt, const zvsd_p2p_path_t *path, uint32_t probe) {
    // The acknowledgement does not echo the probe's hash raw: it carries zv_hash32 of it, and that
    // is what the keepalive sender matches against its recorded probes.
    uint8_t *b = zvsd_sdwan_send_buf();
    zvsd_msg_head_init(b, 0, own_uid(clt));
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(b);
    h->type = ZVSD_T_P2P_KEEP_ACK;
    h->hash = zv_hash32(probe);
    return zvsd_send_peer(path->sock, path->addr, path->port, b, 1);
}

// The sender of a message that came in on a peer socket: its peer record's link, or null.
zvsd_p2p_link_t *sender_link(uint32_t uid, zvsd_peer_t **peer) {
    *peer = zvsd_peer_find(uid);
    // *peer is set even when the record has no link. Callers go on to use the peer only after
    // getting a non-null link.
    return *peer ? (*peer)->link : nullptr;
}

bool from_peer_sock(const zvsd_sockinfo_t *si) {
    // Requires socket info, the peer-socket kind bit and a valid descriptor. Messages from any
    // other socket are refused by every handler that opens or touches paths.
    return si && (si->kind & ZVSD_SOCK_PEER) && si->sock >= 0;
}

// True when addr:port is one of the candidates the rendezvous server announced for the
// link: an answer without a signature may only open a path to where we sent requests.
bool cand_has(const zvsd_p2p_link_t *link, uint32_t addr, uint16_t port) {
    // Each entry is ZVSD_CAND_ENTRY bytes: the address in network order at offset 0, compared raw,
    // then a big-endian port. A trailing partial entry is never read.
    if (!link->cand) return false;
    for (unsigned off = 0; off + ZVSD_CAND_ENTRY <= link->cand_len; off += ZVSD_CAND_ENTRY) {
        uint32_t a;
        memcpy(&a, link->cand + off, 4);
        if (a == addr && be16(link->cand + off + 4) == port) return true;
    }
    return false;
}

// The link reached its expected paths: connected, candidates no longer needed.
void check_complete(zvsd_p2p_link_t *link) {
    // Equality suffices because both handlers refuse to attach once nconn has reached nexpect, so
    // each attach raises nconn by exactly one.
    if (link->nconn == link->nexpect) {
        link->state = ZVSD_LINK_CONNECTED;
        cand_forget(link);
    }
}

void log_acl_state(const zvsd_clt_t *clt, const zvsd_p2p_link_t *link, uint32_t suid, uint32_t duid) {
    if (link->forced)
        ZV_INFO("current state forced direct connection suid(%u) -> duid(%u)\n", suid, duid);
    else if (zvsd_acl_check(clt, link->peer_uid, ZVSD_ACL_CHK_P2P, true))
        ZV_INFO("current state allows direct connection suid(%u) -> duid(%u)\n", suid, duid);
    else
        ZV_INFO("current state transit suid(%u) -> duid(%u)\n", suid, duid);
}

// Keepalive work of a connected link at tick P.
void keep_tick(zvsd_clt_t *clt, zvsd_p2p_link_t *link, uint32_t P) {
    // Path statistics rotate on every tick except tick 1 and multiples of 9. For example, ticks 2
    // to 8 rotate and tick 9 does not.
    if (P != 1 && P % 9 != 0)
        for (zvsd_p2p_path_t *p : link->paths)
            if (p) zvsd_link_rotate(&p->stats);
    // Each link does keepalive work only on ticks where P % ZVSD_P2P_KEEP_EVERY equals its peer
    // uid % ZVSD_P2P_KEEP_EVERY. Keepalives of different peers are thereby spread over the period.
    if (P % ZVSD_P2P_KEEP_EVERY != link->peer_uid % ZVSD_P2P_KEEP_EVERY) return;
    bool removed = false;
    for (int q = 0; q < ZVSD_P2P_MAX_PATHS; q++) {
        zvsd_p2p_path_t *p = link->paths[q];
        if (!p) continue;
        // miss counts keepalives sent since the last sign of life. zvsd_p2p_keepalive raises it,
        // while a keepalive or acknowledgement from the peer resets it to 0.
        if (p->miss < ZVSD_P2P_KEEP_MISS_MAX) {
            zvsd_p2p_keepalive(clt, p);
            continue;
        }
        Quad a = quad(p->addr);
        ZV_INFO("p2p disconnect by keepalive timeout, userid = %u remote_address = %u.%u.%u.%u:%u\n",
                link->peer_uid, a.a, a.b, a.c, a.d, p->port);
        // Freeing clears the slot and lowers nconn. When the last path goes, the link returns to
        // IDLE and the rendezvous schedule picks it up again.
        zvsd_p2p_path_free(p);
        removed = true;
    }
    // Compaction waits until after the loop, so the slot scan is not disturbed by paths moving
    // under it.
    if (removed) {
        paths_compact(link);
        ZV_INFO("p2p queue tidying conn_count = %u, userid = %u\n", link->nconn, link->peer_uid);
    }
}

// Runs as a period-1 timer, driving the whole tick and then a status publish on each expiry.
int tick_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        // Forgetting the node lets zvsd_p2p_start add a new timer later and keeps zvsd_p2p_reset
        // from deleting a node the loop already dropped.
        if (what == ZV_EV_DESTROY) G.tick_node = nullptr;
        return 0;
    }
    zvsd_p2p_tick(zvsd_core.clt);
    zvsd_p2p_status_publish();
    return 0;
}

void status_publish_one(zvsd_peer_t *p, void *) {
    zvsd_p2p_status_put(p->uid, zvsd_p2p_peer_state(p));
}

}  // namespace

// ---- links -------------------------------------------------------------------------------------

zvsd_p2p_link_t *zvsd_p2p_link_new(uint32_t peer_uid) {
    // New links go to the head of the list in IDLE. The caller attaches the link to its peer
    // record, and the next ticks start rendezvous for it.
    auto *l = static_cast<zvsd_p2p_link_t *>(zv_calloc(1, sizeof(zvsd_p2p_link_t)));
    l->peer_uid = peer_uid;
    l->state = ZVSD_LINK_IDLE;
    l->next = G.links;
    if (l->next) l->next->prev = l;
    G.links = l;
    G.nlinks++;
    return l;
}

// Paths are freed first, clearing their slots, then the candidates, then the link is unhooked. Any
// peer record pointing at it must be cleared by the caller, as zvsd_p2p_reset does.
void zvsd_p2p_link_free(zvsd_p2p_link_t *link) {
    if (!link) return;
    zvsd_p2p_link_drop_paths(link);
    cand_forget(link);
    if (link->prev)
        link->prev->next = link->next;
    else
        G.links = link->next;
    if (link->next) link->next->prev = link->prev;
    G.nlinks--;
    free(link);
}

void zvsd_p2p_link_refresh(const zvsd_clt_t *clt, zvsd_p2p_link_t *link) {
    if (!link) return;
    // forced is recomputed from the P2P access list, and stays 0 when there is no client.
    link->forced = clt && zvsd_acl_state(clt->acl_p2p, link->peer_uid) == ZVSD_ACL_FORCED ? 1 : 0;
}

// Clearing samelan_limit lets the tick handle the link again. samelan_count is kept, so the next
// same-LAN announcement finds the count at its maximum and sets the limit once more.
void zvsd_p2p_link_thaw(zvsd_p2p_link_t *link) {
    if (!link) return;
    link->samelan = 0;
    link->samelan_limit = 0;
}

// Each zvsd_p2p_path_free clears its own slot during the scan. If any path existed, nconn ends at
// 0 and the link is IDLE; otherwise the state is left unchanged.
void zvsd_p2p_link_drop_paths(zvsd_p2p_link_t *link) {
    if (!link) return;
    for (zvsd_p2p_path_t *p : link->paths)
        if (p) zvsd_p2p_path_free(p);
}

zvsd_p2p_link_t *zvsd_p2p_links(void) {
    return G.links;
}

uint32_t zvsd_p2p_link_count(void) {
    return G.nlinks;
}

// ---- paths -------------------------------------------------------------------------------------

uint32_t zvsd_p2p_path_bucket(int sock, uint32_t addr, uint16_t port) {
    // The port enters in network order, as it travels.
    return zvsd_final_mix(static_cast<uint32_t>(sock) + 0xdeadbeefu, addr + 0xdeadbeefu,
                          static_cast<uint32_t>(htons(port)) + 0xdeadbeefu) %
           ZVSD_P2P_PATH_BUCKETS;
}

// Paths are keyed by local socket, remote address and remote port, so the same remote reached
// through two local sockets forms two paths. A new path has no link until path_attach.
zvsd_p2p_path_t *zvsd_p2p_path_get(int sock, uint32_t addr, uint16_t port, bool create) {
    if (!G.paths && !create) return nullptr;
    zvsd_p2p_path_t **t = path_table();
    uint32_t b = zvsd_p2p_path_bucket(sock, addr, port);
    for (zvsd_p2p_path_t *p = t[b]; p; p = p->bnext)
        if (p->sock == sock && p->addr == addr && p->port == port) return p;
    if (!create) return nullptr;
    auto *p = static_cast<zvsd_p2p_path_t *>(zv_calloc(1, sizeof(zvsd_p2p_path_t)));
    p->sock = sock;
    p->addr = addr;
    p->port = port;
    p->bnext = t[b];
    if (p->bnext) p->bnext->bprev = p;
    t[b] = p;
    G.npaths++;
    return p;
}

// Every slot holding the path is cleared, and the link drops to IDLE with its last path. A path
// without bprev heads its bucket, so the bucket is found again from its key.
void zvsd_p2p_path_free(zvsd_p2p_path_t *path) {
    if (!path) return;
    if (zvsd_p2p_link_t *l = path->link) {
        for (auto &slot : l->paths)
            if (slot == path) {
                slot = nullptr;
                l->nconn--;
            }
        if (l->nconn == 0) l->state = ZVSD_LINK_IDLE;
    }
    if (path->bprev)
        path->bprev->bnext = path->bnext;
    else if (G.paths)
        G.paths[zvsd_p2p_path_bucket(path->sock, path->addr, path->port)] = path->bnext;
    if (path->bnext) path->bnext->bprev = path->bprev;
    G.npaths--;
    free(path);
}

uint32_t zvsd_p2p_path_count(void) {
    return G.npaths;
}

// ---- sockets -----------------------------------------------------------------------------------

void zvsd_p2p_init(zvsd_clt_t *clt) {
    // Runs at most once while no sockets exist. When a P2P access list is configured, sockets are
    // only made once some link exists.
    if (!clt || G.nsocks != 0) return;
    if (clt->acl_p2p && !G.links) return;
    char ifn[16];
    const char *name = iface_name(clt, ifn);
    // With port p, attempts try p, p+1, p+3, p+6, and so on. A failed bind still advances the
    // sequence, because the step depends on the attempt number and not on successes.
    const uint16_t first = clt->sdwan.p2p_port;
    uint32_t port = first;
    for (unsigned attempt = 0; attempt < ZVSD_P2P_PORT_TRIES && G.nsocks < ZVSD_P2P_MAX_SOCKS; attempt++) {
        // p, p+1, p+3, p+6, ...; without a configured port every socket takes any free one.
        if (first != 0) {
            port += attempt;
            // Passing 65535 ends the attempts early.
            if (port > 65535) break;
        }
        uint16_t bound = 0;
        int fd = bind_peer_sock(static_cast<uint16_t>(port), &bound);
        if (fd < 0) continue;
        ZV_INFO("P2P socket create with: %s\n", name);
        unsigned idx = G.nsocks++;
        G.socks[idx] = fd;
        G.ports[idx] = bound;
        sock_register(idx);
    }
    // All or nothing: with fewer than ZVSD_P2P_MAX_SOCKS sockets every one is closed and nsocks
    // returns to 0. zvsd_p2p_tick calls init again on each tick.
    if (G.nsocks < ZVSD_P2P_MAX_SOCKS) {
        ZV_ERR("p2p init failed\n");
        zvsd_p2p_close_all(clt);
    }
}

// Returns how many descriptors were open; the client argument is not used.
int zvsd_p2p_close_all(zvsd_clt_t *clt) {
    (void)clt;
    int n = 0;
    for (unsigned i = 0; i < ZVSD_P2P_MAX_SOCKS; i++)
        if (G.socks[i] >= 0) {
            sock_close(i);
            n++;
        }
    G.nsocks = 0;
    return n;
}

void zvsd_p2p_sockets_recreate(zvsd_clt_t *clt) {
    zvsd_p2p_close_all(clt);
    zvsd_p2p_init(clt);
}

int zvsd_p2p_sock_count(void) {
    return G.nsocks;
}

// Out-of-range indexes give -1 here and port 0 below, matching an empty slot.
int zvsd_p2p_sock(unsigned idx) {
    return idx < ZVSD_P2P_MAX_SOCKS ? G.socks[idx] : -1;
}

uint16_t zvsd_p2p_sock_port(unsigned idx) {
    return idx < ZVSD_P2P_MAX_SOCKS ? G.ports[idx] : 0;
}

// Within ZVSD_P2P_WAN_PERIOD_SEC of the last refresh the cached address is returned unless force
// is set. Each real refresh asks the next interface, e.g. with two interfaces 0, 1, 0, ...
uint32_t zvsd_p2p_wan_refresh(bool force) {
    const uint64_t now = zv_tick_ms();
    if (!force && G.wan_taken && now - G.wan_ms < uint64_t(ZVSD_P2P_WAN_PERIOD_SEC) * 1000) return G.wan_addr;
    // The interface count is taken once. A count of 0 is treated as 1, so the modulo below is
    // always defined.
    if (G.wan_count == 0) {
        G.wan_count = zv_os_wan_count();
        if (G.wan_count == 0) G.wan_count = 1;
    }
    const unsigned idx = G.wan_next++ % G.wan_count;
    G.wan_ms = now;
    G.wan_taken = true;
    uint32_t a = zv_os_wan_addr(idx);
    if (a != 0) {
        G.wan_addr = a;
        Quad q = quad(a);
        ZV_INFO("current wan%u ip address: %u.%u.%u.%u\n", idx, q.a, q.b, q.c, q.d);
    } else {
        ZV_ERR("current wan%u ip address is empty\n", idx);
    }
    return G.wan_addr;
}

// Order: handlers first, so replies can be handled; then the WAN address, which the rendezvous
// burst sends; then the sockets, and a resolve request for the rendezvous host.
void zvsd_p2p_start(zvsd_clt_t *clt) {
    if (!clt) return;
    zvsd_p2p_set_handlers();
    zvsd_p2p_wan_refresh(false);
    zvsd_p2p_init(clt);
    if (clt->server.p2pcatd_host) zv_ev_resolve(&zvsd_core.ev, clt->server.p2pcatd_host);
    // The timer is added once; an existing node or a loop that is not alive stops here.
    if (G.tick_node || !loop_alive()) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = tick_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = 1;
    G.tick_node = zv_ev_add(&zvsd_core.ev, &req);
    if (!G.tick_node) ZV_ERR("create p2p timer failure\n");
}

// ---- rendezvous and connect ------------------------------------------------------------------

int zvsd_p2p_rdv_burst(zvsd_clt_t *clt, zvsd_p2p_link_t *link, uint32_t addr) {
    // rdv_addr is recorded even if nothing is sent, because only this address may later announce
    // candidates for the link. attempts shifts the destination ports of the next burst.
    if (!clt || !link) return 0;
    link->rdv_addr = addr;
    link->attempts++;
    const uint32_t pub = clt->sdwan.p2p_host;
    uint32_t wan = 0;
    // Without a configured public host, the WAN address is sent and the public flag stays clear.
    if (pub == 0) {
        wan = zvsd_p2p_wan_refresh(false);
        Quad q = quad(wan);
        ZV_INFO("p2p queue tidying to connect userid = %u localhost lan address %u.%u.%u.%u\n",
                link->peer_uid, q.a, q.b, q.c, q.d);
    }
    const unsigned n = G.nsocks;
    if (n == 0) return 0;
    // The random offset picks the starting socket. For example, with n=3 and r%n=2, messages go
    // out on sockets 2, 0, 1.
    const uint32_t r = zv_rand32();
    int sent = 0;
    for (unsigned i = 0; i < ZVSD_P2P_BURST; i++) {
        // The destination steps through ZVSD_P2P_RDV_PORTS ports above the base port, by message
        // index plus attempt count, wrapping around, so successive bursts start at different
        // ports.
        const auto dport =
            static_cast<uint16_t>(clt->server.p2pcatd_port + (link->attempts + i) % ZVSD_P2P_RDV_PORTS);
        const unsigned idx = (r % n + i) % n;
        uint8_t *b = zvsd_sdwan_send_buf();
        zvsd_p2p_head_init(b, own_uid(clt), link->peer_uid);
        auto *h = reinterpret_cast<zvsd_p2p_head_t *>(b);
        h->type = ZVSD_T_RDV_REQ;
        h->reserved20 = ZVSD_RDV_KIND_CLIENT;
        b[ZVSD_RDV_OFF_PRETEND] = clt->sdwan.pretend;
        b[ZVSD_RDV_OFF_INDEX] = static_cast<uint8_t>(i);
        b[ZVSD_RDV_OFF_SOCK] = static_cast<uint8_t>(idx);
        b[ZVSD_RDV_OFF_FLAGS] = pub != 0 ? ZVSD_RDV_F_PUBLIC : 0;
        // ntohl on a network-order address followed by memcpy puts the address into the message in
        // host byte order.
        const uint32_t host_order = ntohl(pub != 0 ? pub : wan);
        memcpy(b + ZVSD_RDV_OFF_ADDR, &host_order, 4);
        // Tells the rendezvous server which local port this message left from.
        h->reserved34 = G.ports[idx];
        int rc = zvsd_send_peer(G.socks[idx], addr, dport, b, 1);
        if (rc >= 0) {
            sent++;
            continue;
        }
        // A hard send failure with no direct path in use: the sockets are made anew by
        // the next tick.
        if (!any_path_connected()) {
            zvsd_p2p_close_all(clt);
            break;
        }
    }
    return sent;
}

// Phase 0 comes from a new announcement; other phases come from the tick, which passes the link
// state. Phase 1 moves to PHASE2 with its own TTL, and any other nonzero phase sends with the
// default TTL.
void zvsd_p2p_connect_round(zvsd_clt_t *clt, zvsd_p2p_link_t *link, int phase) {
    if (!clt || !link || link->cand_len == 0 || !link->cand) return;
    // A connected link has nothing left to try (an announcement, phase 0, starts over).
    if (phase != 0 && link->state == ZVSD_LINK_CONNECTED) {
        cand_forget(link);
        return;
    }
    int ttl = 0;
    if (phase == 0) {
        zvsd_p2p_link_drop_paths(link);
        link->state = ZVSD_LINK_PHASE1;
        link->rounds = 0;
        ttl = ZVSD_P2P_TTL_PHASE0;
    } else if (phase == 1) {
        link->state = ZVSD_LINK_PHASE2;
        ttl = ZVSD_P2P_TTL_PHASE1;
    }
    // After ZVSD_P2P_ROUNDS rounds since phase 0 reset the counter, the link settles. It is
    // CONNECTED if any path came up, otherwise IDLE, and the candidates are dropped.
    if (link->rounds >= ZVSD_P2P_ROUNDS) {
        link->state = link->nconn ? ZVSD_LINK_CONNECTED : ZVSD_LINK_IDLE;
        cand_forget(link);
        return;
    }
    link->rounds++;
    for (int q = 0; q < ZVSD_P2P_MAX_PATHS; q++) {
        // The announcement names, per path queue, which local socket index to send from.
        const unsigned idx = link->socks[q];
        // The last socket is never used to connect from.
        if (G.nsocks == 0 || idx >= static_cast<unsigned>(G.nsocks - 1)) continue;
        const int fd = G.socks[idx];
        int old_ttl = 0;
        socklen_t ol = sizeof old_ttl;
        bool ttl_set = false;
        // TTL is changed only for phase 0 and phase 1 rounds, and only when the old value could be
        // read, so it can be put back after this socket's sends.
        if (ttl != 0 && getsockopt(fd, IPPROTO_IP, IP_TTL, &old_ttl, &ol) == 0)
            ttl_set = setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
        for (unsigned off = 0; off + ZVSD_CAND_ENTRY <= link->cand_len; off += ZVSD_CAND_ENTRY) {
            uint32_t addr;
            memcpy(&addr, link->cand + off, 4);
            const uint16_t port = be16(link->cand + off + 4);
            // Every candidate receives a request carrying the link's signature from each chosen
            // socket; send results are not checked.
            send_conn(clt, link->peer_uid, fd, addr, port, link->signature);
            Quad a = quad(addr);
            ZV_DEBUG("P2PCAT: queue(%d), connect request to %u.%u.%u.%u:%u\n", q, a.a, a.b, a.c, a.d, port);
        }
        if (ttl_set) setsockopt(fd, IPPROTO_IP, IP_TTL, &old_ttl, sizeof old_ttl);
    }
}

// miss is raised before sending, and the hash with the send time is recorded so that the
// acknowledgement can be matched.
int zvsd_p2p_keepalive(zvsd_clt_t *clt, zvsd_p2p_path_t *path) {
    if (!clt || !path || !path->link) return -1;
    uint8_t *b = zvsd_sdwan_send_buf();
    zvsd_msg_head_init(b, 0, own_uid(clt));
    auto *h = reinterpret_cast<zvsd_msg_head_t *>(b);
    h->type = ZVSD_T_P2P_KEEP;
    zvsd_head_secure_seed(b, ZVSD_FAM_MSG);  // the acknowledgement is matched by this hash
    memcpy(b + ZVSD_P2P_OFF_SIGNATURE, &path->link->signature, 4);
    path->miss++;
    zvsd_link_record(&path->stats, h->hash, zv_tick_ms());
    return zvsd_send_peer(path->sock, path->addr, path->port, b, 1);
}

// ---- tick --------------------------------------------------------------------------------------

void zvsd_p2p_tick(zvsd_clt_t *clt) {
    // Without links nothing happens, and P does not advance.
    if (!clt || !G.links) return;
    const uint32_t P = ++G.ticks;
    // Retries socket creation; this does nothing while sockets exist.
    zvsd_p2p_init(clt);
    const char *host = clt->server.p2pcatd_host;
    // rdv is 0 when no host is set or it has not resolved, and then idle links wait.
    const uint32_t rdv = host ? zv_ev_resolve(&zvsd_core.ev, host) : 0;
    for (zvsd_p2p_link_t *l = G.links; l; l = l->next) {
        // Links stopped by the same-LAN limit are skipped until zvsd_p2p_link_thaw.
        if (l->samelan_limit) continue;
        switch (l->state) {
            case ZVSD_LINK_IDLE:
                // Idle links are staggered by user id modulo ZVSD_P2P_RDV_EVERY, the same way
                // keepalives are.
                if (rdv != 0 && P % ZVSD_P2P_RDV_EVERY == l->peer_uid % ZVSD_P2P_RDV_EVERY)
                    zvsd_p2p_rdv_burst(clt, l, rdv);
                break;
            case ZVSD_LINK_PHASE1:
            case ZVSD_LINK_PHASE2:
                zvsd_p2p_connect_round(clt, l, l->state);
                break;
            case ZVSD_LINK_CONNECTED:
                keep_tick(clt, l, P);
                break;
            default:
                break;
        }
    }
}

uint32_t zvsd_p2p_ticks(void) {
    return G.ticks;
}

// ---- handlers ----------------------------------------------------------------------------------

bool zvsd_p2p_rdv_sender(uint32_t peer_uid, uint32_t addr) {
    zvsd_peer_t *peer = nullptr;
    const zvsd_p2p_link_t *link = sender_link(peer_uid, &peer);
    return link != nullptr && link->rdv_addr != 0 && link->rdv_addr == addr;
}

int zvsd_handle_p2p_cand(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_P2P, "zvsd_clt_handle_p2pcat")) return -1;
    const auto *h = reinterpret_cast<const zvsd_p2p_head_t *>(msg);
    if (h->dst_uid != own_uid(clt)) {
        ZV_ERR("handle p2pcat: recv userid invalid\n");
        return -1;
    }
    const int len = h->length;
    // The list length is read only when the message reaches that field, else 0. The total must
    // equal header plus fixed body plus list length, and the list must hold whole entries.
    const int clen = len >= ZVSD_CAND_OFF_LEN + 2 ? be16(msg + ZVSD_CAND_OFF_LEN) : 0;
    if (clen == 0 || clen % ZVSD_CAND_ENTRY != 0 ||
        len != int(ZVSD_P2P_HEAD_LEN) + int(ZVSD_CAND_BODY) + clen) {
        ZV_ERR("handle p2pcat: invalid p2pcat data ipport_len=%d p2pcat_len=%d notify_len=%d\n", clen,
               len - ZVSD_P2P_HEAD_LEN, static_cast<int>(ZVSD_CAND_BODY));
        return -1;
    }
    zvsd_peer_t *peer = nullptr;
    zvsd_p2p_link_t *link = sender_link(h->src_uid, &peer);
    // Only the rendezvous server this link asked may announce candidates.
    if (!link || !from_peer_sock(si) || link->rdv_addr == 0 || si->addr != link->rdv_addr) return -1;
    // A repeat of the current signature is a retransmission and changes nothing.
    if (h->signature == link->signature) return 0;  // already handled
    // Same LAN counts only with the same-LAN flag set and the not-same-LAN flag clear. Once
    // samelan_count reaches ZVSD_P2P_SAMELAN_MAX, the next such announcement sets the limit and
    // drops the paths.
    if ((h->flags & ZVSD_P2P_F_SAME_LAN) && !(h->flags & ZVSD_P2P_F_NOT_SAME_LAN)) {
        link->samelan = 1;
        if (link->samelan_count >= ZVSD_P2P_SAMELAN_MAX) {
            ZV_INFO("handle p2pcat: samelan p2pcat exceed the limit, suid(%u) -> duid(%u)\n", h->src_uid,
                    h->dst_uid);
            link->samelan_limit = 1;
            zvsd_p2p_link_drop_paths(link);
            return 0;
        }
        link->samelan_count++;
        ZV_INFO("handle p2pcat: is same lan p2pcat, suid(%u) -> duid(%u)\n", h->src_uid, h->dst_uid);
    }
    if (!(h->flags & ZVSD_P2P_F_NO_ACL)) log_acl_state(clt, link, h->src_uid, h->dst_uid);
    const uint8_t *cand = msg + ZVSD_CAND_OFF_LIST;
    // An identical list returns before the copy, keeping the current signature, expected count and
    // rounds.
    if (link->cand && link->cand_len == clen && memcmp(link->cand, cand, static_cast<size_t>(clen)) == 0)
        return 0;
    ZV_DEBUG("receive p2p signature = 0x%08x\n", h->signature);
    // The copy belongs to the link until cand_forget or the next announcement replaces it.
    uint8_t *copy = static_cast<uint8_t *>(zv_calloc(1, static_cast<size_t>(clen)));
    memcpy(copy, cand, static_cast<size_t>(clen));
    cand_forget(link);
    link->cand = copy;
    link->cand_len = static_cast<uint16_t>(clen);
    link->signature = h->signature;
    link->nexpect = msg[ZVSD_CAND_OFF_EXPECT];
    memcpy(link->socks, msg + ZVSD_CAND_OFF_SOCKS, ZVSD_P2P_MAX_PATHS);
    // Phase 0 drops existing paths and restarts the round count with the new candidates.
    zvsd_p2p_connect_round(clt, link, 0);
    return 0;
}

int zvsd_handle_p2p_conn(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_P2P, "zvsd_clt_handle_p2pconn")) return -1;
    const auto *h = reinterpret_cast<const zvsd_p2p_head_t *>(msg);
    if (h->dst_uid != own_uid(clt)) {
        ZV_ERR("handle p2pcat: recv userid invalid\n");
        return -1;
    }
    zvsd_peer_t *peer = nullptr;
    zvsd_p2p_link_t *link = sender_link(h->src_uid, &peer);
    if (!link || !from_peer_sock(si)) return -1;
    // Signature 0 marks a reply; any other value must equal the signature of the link's latest
    // announcement.
    if (h->signature != 0 && h->signature != link->signature) {
        ZV_ERR("P2PCAT: check p2p signature err, signature 0x%08x != 0x%08x\n", h->signature,
               link->signature);
        return -1;
    }
    Quad a = quad(si->addr);
    // Our reply goes back on the socket and address the request came from, with signature 0. The
    // other side therefore accepts it only from one of its own candidates.
    if (peer->uid < own_uid(clt)) {
        // The side with the higher user id answers; the other one opens the path.
        send_conn(clt, peer->uid, si->sock, si->addr, si->port, 0);
        ZV_DEBUG("P2PCAT: fd(%d), reply connect request to %u.%u.%u.%u:%u\n", si->sock, a.a, a.b, a.c, a.d,
                 si->port);
        return 0;
    }
    // A link already at its expected paths, or an already-known path, takes nothing more.
    if (link->nconn >= link->nexpect || zvsd_p2p_path_get(si->sock, si->addr, si->port, false)) return 0;
    // A reply carries no signature: it opens a path only from a candidate we asked.
    if (h->signature == 0 && !cand_has(link, si->addr, si->port))
        return zvsd_recv_refuse(ZVSD_DROP_PATH, msg, si);
    zvsd_p2p_path_t *path = zvsd_p2p_path_get(si->sock, si->addr, si->port, true);
    const int slot = path_attach(link, path);
    // A negative slot means every slot was taken and the path is already freed.
    if (slot < 0) return 0;
    check_complete(link);
    // An immediate keepalive starts the miss count and round-trip samples on the new path.
    zvsd_p2p_keepalive(clt, path);
    ZV_INFO("P2PCAT: queue(%d), fd(%d), connect success to %u.%u.%u.%u:%u\n", slot, si->sock, a.a, a.b, a.c,
            a.d, si->port);
    return 0;
}

int zvsd_handle_p2p_keep(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!clt || !zvsd_msg_hash_ok(msg, ZVSD_FAM_MSG, "zvsd_clt_handle_p2pkeep")) return -1;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    zvsd_peer_t *peer = nullptr;
    zvsd_p2p_link_t *link = sender_link(h->uid, &peer);
    if (!link || !from_peer_sock(si)) return -1;
    const uint32_t probe = h->hash;
    uint32_t sig;
    memcpy(&sig, msg + ZVSD_P2P_OFF_SIGNATURE, 4);
    zvsd_p2p_path_t *path = zvsd_p2p_path_get(si->sock, si->addr, si->port, false);
    if (path) {
        if (path->link != link) return -1;  // the address belongs to another peer's path
        // A keepalive from the peer proves the path alive, so miss resets and an acknowledgement
        // goes back.
        path->miss = 0;
        send_keep_ack(clt, path, probe);
        return 0;
    }
    // Only the side with the higher user id opens a path on a keepalive.
    if (peer->uid >= own_uid(clt) || link->nconn >= link->nexpect) return 0;
    if (sig != 0 && sig != link->signature) {
        ZV_ERR("P2PCAT: check p2p signature err, signature 0x%08x != 0x%08x\n", sig, link->signature);
        return -1;
    }
    // Without the link's signature only a candidate we asked may open a path.
    if (sig == 0 && !cand_has(link, si->addr, si->port)) return zvsd_recv_refuse(ZVSD_DROP_PATH, msg, si);
    // The path is opened from the keepalive: first its acknowledgement, then our own keepalive, so
    // both sides time the path.
    path = zvsd_p2p_path_get(si->sock, si->addr, si->port, true);
    const int slot = path_attach(link, path);
    if (slot < 0) return 0;
    check_complete(link);
    send_keep_ack(clt, path, probe);
    zvsd_p2p_keepalive(clt, path);
    Quad a = quad(si->addr);
    ZV_INFO("P2PCAT: queue(%d), fd(%d), userid = %u connect success to %u.%u.%u.%u:%u\n", slot, si->sock,
            peer->uid, a.a, a.b, a.c, a.d, si->port);
    return 0;
}

int zvsd_handle_p2p_keep_ack(zvsd_clt_t *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    // The path's miss count resets as soon as socket and address match the link, before the hash
    // is matched against the recorded keepalives.
    if (!clt) return -1;
    const auto *h = reinterpret_cast<const zvsd_msg_head_t *>(msg);
    zvsd_peer_t *peer = nullptr;
    zvsd_p2p_link_t *link = sender_link(h->uid, &peer);
    if (!link || !from_peer_sock(si)) return -1;
    zvsd_p2p_path_t *path = zvsd_p2p_path_get(si->sock, si->addr, si->port, false);
    if (!path || path->link != link) return -1;
    path->miss = 0;
    if (!zvsd_link_match(&path->stats, h->hash, zv_tick_ms())) {
        ZV_ERR("p2p handle keep ack: not find packet\n");
        return -1;
    }
    return 0;
}

// Registers the four peer-socket types; zvsd_p2p_start calls it before any socket exists.
void zvsd_p2p_set_handlers(void) {
    zvsd_msg_set_handler(ZVSD_T_P2P_CAND, zvsd_handle_p2p_cand, "zvsd_clt_handle_p2pcat");
    zvsd_msg_set_handler(ZVSD_T_P2P_CONN, zvsd_handle_p2p_conn, "zvsd_clt_handle_p2pconn");
    zvsd_msg_set_handler(ZVSD_T_P2P_KEEP, zvsd_handle_p2p_keep, "zvsd_clt_handle_p2pkeep");
    zvsd_msg_set_handler(ZVSD_T_P2P_KEEP_ACK, zvsd_handle_p2p_keep_ack, "zvsd_clt_handle_p2pkeep_ack");
}

// ---- node status -------------------------------------------------------------------------------

int zvsd_p2p_peer_state(const zvsd_peer_t *peer) {
    // Results: 0 unreachable or unknown; 2 reachable without link or path; 1 a direct path; 3
    // forced and connected; 4 forced but not connected.
    if (!peer || !(peer->flags & ZVSD_PEER_REACHABLE)) return 0;
    const zvsd_p2p_link_t *l = peer->link;
    if (!l) return 2;
    if (l->forced) return l->nconn > 0 && l->state == ZVSD_LINK_CONNECTED ? 3 : 4;
    return l->nconn > 0 ? 1 : 2;
}

// Each status round is framed by begin and end around one entry per peer record.
void zvsd_p2p_status_publish(void) {
    zvsd_p2p_status_begin();
    zvsd_peer_foreach(status_publish_one, nullptr);
    zvsd_p2p_status_end();
}

// ---- teardown ----------------------------------------------------------------------------------

void zvsd_p2p_reset(void) {
    // The timer goes first so no tick runs against half-freed state; sockets are then closed
    // without a client.
    if (G.tick_node && loop_alive()) zv_ev_del(&zvsd_core.ev, -1, G.tick_node);
    zvsd_p2p_close_all(nullptr);
    // Freeing a link also frees its paths and unhooks the link, so the loop always takes the new
    // head.
    while (zvsd_p2p_link_t *l = G.links) {
        // a peer record still holding the link forgets it
        zvsd_peer_t *p = zvsd_peer_find(l->peer_uid);
        if (p && p->link == l) p->link = nullptr;
        zvsd_p2p_link_free(l);
    }
    if (G.paths) {
        for (unsigned b = 0; b < ZVSD_P2P_PATH_BUCKETS; b++)
            while (G.paths[b]) zvsd_p2p_path_free(G.paths[b]);
        free(G.paths);
    }
    G = fresh_state();
    // An empty begin/end pair publishes a status with no peers.
    zvsd_p2p_status_begin();
    zvsd_p2p_status_end();
}
