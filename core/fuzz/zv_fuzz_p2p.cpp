// Fuzzes the direct-path messages through the receive path: candidate announcements ('A'),
// connect requests ('B'), keepalives ('C') and their acknowledgements ('E'), sealed as a
// sender would and handed to zvsd_recv_msg as if read from a peer socket, with p2p ticks
// in between. An input is a list of records: one control byte, two length bytes, then that
// many message bytes. Control bits 0-2 choose the record (0 'A', 1 'B', 2 'C', 3 'E', 4 a
// tick, 5 raw bytes to the receive path unsealed), bit 3 puts valid user ids in (source one
// of the two peers by bit 4, destination this client), bit 5 makes the sender the
// rendezvous server's address, bit 6 makes an announcement's candidate length agree with its
// size. Everything the module answers goes to loopback: candidate and sender addresses are
// forced into 127.0.0.0/8. Peer records and paths built by one input are freed before the
// next. Any crash, sanitizer report or hang is a fault.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_group.h"
#include "client/zv_sdwan_p2p.h"
#include "client/zv_sdwan_recv.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

constexpr uint32_t kOwn = 2000;
constexpr uint32_t kPeers[2] = {1000, 3001};
constexpr size_t kMaxMsg = 2048;

int no_route(void *, const zv_route_t *) {
    return 0;
}

zvsd_clt_t *setup() {
    zv_report_level = 2;
    zvsd_msg_keys_setup();
    zvsd_group_set_route_fns(no_route, no_route, nullptr);
    std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 2000\naddress = 10.8.0.2/24\n[sdwan_group]\ngroupid = 7\n"
        "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\np2pcatd_host = 127.0.0.1\n"
        "p2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    if (!zvsd_clt_config_load(buf.data(), clt)) abort();
    zvsd_core.clt = clt;
    zvsd_p2p_set_handlers();
    zvsd_recv_gate_install();  // the sender checks run in front of every handler
    return clt;
}

// The family header length of a type as a sender builds it.
size_t head_len(uint8_t type) {
    return zvsd_head_len(zvsd_family_send(type));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zvsd_clt_t *clt = setup();
    zvsd_peers_free_all(clt);
    for (uint32_t uid : kPeers) {
        zvsd_peer_t *p = zvsd_peer_get(clt, uid);
        if (p && p->link) p->link->rdv_addr = htonl(INADDR_LOOPBACK);
    }
    zvsd_p2p_init(clt);
    static uint8_t room[ZVSD_PREFIX_LEN + kMaxMsg + 64];
    uint8_t *m = room + ZVSD_PREFIX_LEN;
    size_t off = 0;
    while (off + 3 <= size) {
        const uint8_t ctl = data[off];
        size_t len = (size_t(data[off + 1]) << 8 | data[off + 2]) % kMaxMsg;
        off += 3;
        if (len > size - off) len = size - off;
        const uint8_t *body = data + off;
        off += len;
        const unsigned kind = ctl & 7;
        zvsd_sockinfo_t si{zvsd_p2p_sock(0), ZVSD_SOCK_PEER,
                           (ctl & 0x20) ? htonl(INADDR_LOOPBACK) : htonl(0x7f000002u),
                           static_cast<uint16_t>(40000 + (ctl >> 6))};
        if (kind == 4) {
            zvsd_p2p_tick(clt);
            continue;
        }
        if (kind == 5) {
            memcpy(m, body, len);
            zvsd_recv_msg(m, len, clt, &si);
            continue;
        }
        if (kind > 5) continue;
        static const uint8_t kTypes[4] = {ZVSD_T_P2P_CAND, ZVSD_T_P2P_CONN, ZVSD_T_P2P_KEEP,
                                          ZVSD_T_P2P_KEEP_ACK};
        const uint8_t type = kTypes[kind];
        const size_t head = head_len(type);
        const size_t mlen = len < head ? head : len;
        memset(m, 0, mlen);
        memcpy(m, body, len);
        m[0] = type;
        m[1] = 0;
        const uint32_t src = kPeers[(ctl >> 4) & 1];
        if (type == ZVSD_T_P2P_CAND || type == ZVSD_T_P2P_CONN) {
            auto *h = reinterpret_cast<zvsd_p2p_head_t *>(m);
            h->length = static_cast<uint16_t>(mlen);
            h->hash = zv_hash32(h->seed);
            if (ctl & 0x08) {
                h->src_uid = src;
                h->dst_uid = kOwn;
            }
            if (type == ZVSD_T_P2P_CAND && mlen >= ZVSD_CAND_OFF_LIST) {
                size_t clen = mlen - ZVSD_CAND_OFF_LIST;
                if (ctl & 0x40) {
                    m[ZVSD_CAND_OFF_LEN] = static_cast<uint8_t>(clen >> 8);
                    m[ZVSD_CAND_OFF_LEN + 1] = static_cast<uint8_t>(clen);
                }
                // connect requests go to the candidates: keep them on loopback
                for (size_t e = 0; e + ZVSD_CAND_ENTRY <= clen; e += ZVSD_CAND_ENTRY)
                    m[ZVSD_CAND_OFF_LIST + e] = 127;
            }
        } else {
            auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
            h->length = static_cast<uint16_t>(mlen);
            if (type == ZVSD_T_P2P_KEEP) h->hash = zv_hash32(h->seed);
            if (ctl & 0x08) h->uid = src;
        }
        const int n = zvsd_seal(m, zvsd_family_send(type));
        if (n > 0) zvsd_recv_msg(m, static_cast<size_t>(n), clt, &si);
    }
    return 0;
}
