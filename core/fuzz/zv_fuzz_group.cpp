// Fuzzes the handling of registration acknowledgements, route broadcasts, notifies and
// tunnel data. An input is a list of records: one selector byte, two length bytes, then that
// many message bytes taken as a message in host order (its seed hash is made valid so that
// the handlers read the body). Peers built by one input are freed before the next. Any
// crash, sanitizer report or hang is a fault.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_forward.h"
#include "client/zv_sdwan_group.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

int no_route(void *, const zv_route_t *) {
    return 0;
}
int no_write(const uint8_t *, size_t len) {
    return static_cast<int>(len);
}

zvsd_clt_t *setup() {
    zv_report_level = 2;
    zvsd_msg_keys_setup();
    zvsd_group_set_route_fns(no_route, no_route, nullptr);
    zvsd_forward_set_writer(no_write);
    std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\n[sdwan_group]\ngroupid = 7\n"
        "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\np2pcatd_host = 127.0.0.1\n"
        "p2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    if (!zvsd_clt_config_load(buf.data(), clt)) abort();
    zvsd_core.clt = clt;
    zvsd_group_reg_build(clt);
    return clt;
}

const zvsd_msg_handler_t kHandlers[] = {
    zvsd_handle_route_bcast, zvsd_handle_group_ack, zvsd_handle_route_ack,    zvsd_handle_notify,
    zvsd_handle_fwd_data,    zvsd_handle_fwd_check, zvsd_handle_fwd_check_ack};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zvsd_clt_t *clt = setup();
    zvsd_peers_free_all(clt);
    zvsd_group_reg_restart(clt);
    zvsd_sockinfo_t si{-1, ZVSD_SOCK_SERVER, 0, 0};
    static uint8_t buf[ZVSD_PREFIX_LEN + 4096 + 64];
    size_t off = 0;
    while (off + 3 <= size) {
        unsigned sel = data[off] % (sizeof kHandlers / sizeof kHandlers[0]);
        size_t len = (size_t(data[off + 1]) << 8 | data[off + 2]) % 4096;
        off += 3;
        if (len > size - off) len = size - off;
        bool fwd = sel >= 4;
        size_t head = fwd ? ZVSD_FWD_HEAD_LEN : ZVSD_MSG_HEAD_LEN;
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        memset(m, 0, head);
        memcpy(m, data + off, len);
        off += len;
        // the receive path only hands over messages whose length field is the datagram's
        size_t mlen = len < head ? head : len;
        if (fwd) {
            auto *h = reinterpret_cast<zvsd_fwd_head_t *>(m);
            h->length = static_cast<uint16_t>(mlen);
        } else {
            auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
            h->length = static_cast<uint16_t>(mlen);
            h->hash = zv_hash32(h->seed);
        }
        kHandlers[sel](clt, m, &si);
    }
    return 0;
}
