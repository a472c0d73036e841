// Sender checks of the receive path.
//
// The forwarding-server and center sockets are connected, so the kernel delivers only what
// their server sent; the peer sockets are bound to every address and unconnected, so anyone
// can reach them. Every message type is therefore accepted only from the origins listed in
// k_accepts below: server messages only on the session's own sockets, center messages only
// from the center, rendezvous announcements only from the rendezvous server the peer's link
// asked, direct-path keepalive answers and data only from the address of a known path.
// Connect requests and path keepalives may come from new addresses (that is how a path is
// punched); their handlers check the user ids and the path signature.
#include "client/zv_sdwan_recv.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_p2p.h"
#include "share/zv_sdwan_config.h"

namespace {

struct accept_row {
    uint8_t type;
    uint8_t from;  // ZVSD_FROM_* bits
};

// Every type a client receives, with where it may come from. Types not listed (the client's
// own requests, the report stream, invalid types) are never accepted.
constexpr accept_row k_accepts[] = {
    {ZVSD_T_LOGIN, ZVSD_FROM_SESSION},           // login acknowledgement
    {ZVSD_T_LOGOUT, ZVSD_FROM_SESSION},          // logout by the server
    {ZVSD_T_KEEP_ACK, ZVSD_FROM_SESSION},        // keepalive acknowledgement
    {ZVSD_T_ROUTE, ZVSD_FROM_SESSION},           // route broadcast
    {ZVSD_T_ROUTE_ACK, ZVSD_FROM_SESSION},       // route-cache block acknowledgement
    {ZVSD_T_GROUP_ACK, ZVSD_FROM_SESSION},       // group registration acknowledgement
    {ZVSD_T_NOTIFY, ZVSD_FROM_SESSION},          // notify request
    {ZVSD_T_LOGOFF, ZVSD_FROM_SESSION},          // forced logoff
    {ZVSD_T_PROBE_ACK, ZVSD_FROM_SERVER},        // probe answers come on the probe sockets
    {ZVSD_T_DATA, ZVSD_FROM_SESSION | ZVSD_FROM_PATH},
    {ZVSD_T_FWD_CHECK, ZVSD_FROM_SESSION},       // forward checks travel through the server only
    {ZVSD_T_FWD_CHECK_ACK, ZVSD_FROM_SESSION},
    {ZVSD_T_P2P_CAND, ZVSD_FROM_RDV},
    {ZVSD_T_P2P_CONN, ZVSD_FROM_PEER},           // punching: from a new address by nature
    {ZVSD_T_P2P_KEEP, ZVSD_FROM_PEER},           // may open a path: the handler checks it
    {ZVSD_T_P2P_KEEP_ACK, ZVSD_FROM_PATH},
    {ZVSD_T_CTR_REJECT, ZVSD_FROM_CENTER},
    {ZVSD_T_CTR_BLOCK, ZVSD_FROM_CENTER},
    {ZVSD_T_SAAS_LOGIN, ZVSD_FROM_SAAS},
    {ZVSD_T_SAAS_LOGOUT, ZVSD_FROM_SAAS},
    {ZVSD_T_SAAS_KEEP_ACK, ZVSD_FROM_SAAS},
    {ZVSD_T_SAAS_DATA, ZVSD_FROM_SAAS},
};

struct accept_table {
    uint8_t from[ZVSD_T_LIMIT];
    constexpr accept_table() : from{} {
        for (const accept_row &r : k_accepts) from[r.type] = r.from;
    }
};
constexpr accept_table k_table{};

const char *const k_drop_names[ZVSD_DROP_COUNT] = {
    "recv_drop_type", "recv_drop_socket", "recv_drop_session", "recv_drop_center", "recv_drop_path",
    "recv_drop_rendezvous",
};

struct drop_state {
    uint64_t total;
    zv_ratelog_t line;  // one log line a second at most
};
drop_state g_drops[ZVSD_DROP_COUNT];

const char *kind_name(unsigned kind) {
    if (kind & ZVSD_SOCK_CENTER) return "center";
    if (kind & ZVSD_SOCK_SERVER) return "server";
    if (kind & ZVSD_SOCK_PEER) return "peer";
    if (kind & ZVSD_SOCK_SAAS) return "saas";
    return "unknown";
}

bool drop(zvsd_recv_drop_t why, unsigned type, const zvsd_sockinfo_t *si) {
    drop_state &d = g_drops[why];
    d.total++;
    uint64_t since = 0;
    if (zv_ratelog_due(&d.line, zv_tick_ms(), &since)) {
        const uint8_t *o = reinterpret_cast<const uint8_t *>(si ? &si->addr : nullptr);
        ZV_WARN("recv msg: %s: type %u on %s socket from %u.%u.%u.%u:%u dropped (%llu since last line)\n",
                k_drop_names[why], type, si ? kind_name(si->kind) : "unknown", o ? o[0] : 0, o ? o[1] : 0,
                o ? o[2] : 0, o ? o[3] : 0, si ? si->port : 0, static_cast<unsigned long long>(since));
    }
    return false;
}

bool session_sock(const zvsd_clt_t *clt, int sock) {
    if (!clt || sock < 0) return false;
    if (sock == clt->main_sock) return true;
    if (const zvsd_qsock_t *q = clt->qsock)
        for (const auto &slot : q->slot)
            if (slot.sock == sock) return true;
    return false;
}

uint32_t peer_uid_of(const uint8_t *msg) {
    if (msg[0] == ZVSD_T_P2P_CAND) return reinterpret_cast<const zvsd_p2p_head_t *>(msg)->src_uid;
    return 0;
}

}  // namespace

extern "C" unsigned zvsd_recv_accepts(unsigned type) {
    return type < ZVSD_T_LIMIT ? k_table.from[type] : 0;
}

extern "C" bool zvsd_recv_gate(zvsd_clt_t *clt, const uint8_t *msg, const zvsd_sockinfo_t *si) {
    const unsigned type = msg[0];
    const unsigned accepts = zvsd_recv_accepts(type);
    if (accepts == 0) return drop(ZVSD_DROP_TYPE, type, si);
    const unsigned kind = si ? si->kind : 0;
    if (kind & ZVSD_SOCK_CENTER) {
        if (!(accepts & ZVSD_FROM_CENTER)) return drop(ZVSD_DROP_SOCKET, type, si);
        if (si->addr != zvsd_core.center_addr || si->port != zvsd_core.center_port)
            return drop(ZVSD_DROP_CENTER, type, si);
        return true;
    }
    if (kind & ZVSD_SOCK_SERVER) {
        if (!(accepts & (ZVSD_FROM_SESSION | ZVSD_FROM_SERVER))) return drop(ZVSD_DROP_SOCKET, type, si);
        if ((accepts & ZVSD_FROM_SERVER) || session_sock(clt, si->sock)) return true;
        return drop(ZVSD_DROP_SESSION, type, si);
    }
    if (kind & ZVSD_SOCK_PEER) {
        if (!(accepts & (ZVSD_FROM_PEER | ZVSD_FROM_PATH | ZVSD_FROM_RDV)))
            return drop(ZVSD_DROP_SOCKET, type, si);
        if (accepts & ZVSD_FROM_PEER) return true;
        if ((accepts & ZVSD_FROM_PATH) && zvsd_p2p_path_get(si->sock, si->addr, si->port, false) != nullptr)
            return true;
        if (accepts & ZVSD_FROM_RDV) {
            if (zvsd_p2p_rdv_sender(peer_uid_of(msg), si->addr)) return true;
            return drop(ZVSD_DROP_RENDEZVOUS, type, si);
        }
        return drop(ZVSD_DROP_PATH, type, si);
    }
    if (kind & ZVSD_SOCK_SAAS) {
        if (accepts & ZVSD_FROM_SAAS) return true;
        return drop(ZVSD_DROP_SOCKET, type, si);
    }
    return drop(ZVSD_DROP_SOCKET, type, si);
}

extern "C" void zvsd_recv_gate_install(void) {
    zvsd_msg_set_gate(zvsd_recv_gate);
}

extern "C" int zvsd_recv_refuse(zvsd_recv_drop_t reason, const uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (reason < 0 || reason >= ZVSD_DROP_COUNT) reason = ZVSD_DROP_PATH;
    drop(reason, msg ? msg[0] : 0, si);
    return -1;
}

extern "C" uint64_t zvsd_recv_drop_count(zvsd_recv_drop_t reason) {
    return reason >= 0 && reason < ZVSD_DROP_COUNT ? g_drops[reason].total : 0;
}

extern "C" const char *zvsd_recv_drop_name(zvsd_recv_drop_t reason) {
    return reason >= 0 && reason < ZVSD_DROP_COUNT ? k_drop_names[reason] : "";
}

extern "C" void zvsd_recv_drops_reset(void) {
    for (auto &d : g_drops) d = drop_state{};
}
