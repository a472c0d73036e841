// Fuzzes the session's handling of server messages. Each input is a state byte followed by
// 48-byte records: a record is taken as a header in host order, given a session type,
// sealed with the core's keys and fed through the receive path; every fourth record goes
// in raw instead, to exercise the receive checks. Any crash, sanitizer report or hang is a
// fault: no message may do more than change the session state.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

zvsd_clt_t *setup() {
    zv_report_level = 2;
    zvsd_msg_keys_setup();
    zvsd_session_set_handlers();
    std::string text =
        "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\n[sdwan_group]\ngroupid = 7\n"
        "[server]\nforward_hosts_ext = 127.0.0.1,127.0.0.1\nforward_ports_ext = 9,9\np2pcatd_host = "
        "127.0.0.1\n"
        "p2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    if (!zvsd_clt_config_load(buf.data(), clt)) abort();
    zvsd_core.clt = clt;
    return clt;
}

const uint8_t kTypes[] = {ZVSD_T_LOGIN,  ZVSD_T_LOGOUT,    ZVSD_T_KEEP_ACK,
                          ZVSD_T_LOGOFF, ZVSD_T_PROBE_ACK, ZVSD_T_KEEP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zvsd_clt_t *clt = setup();
    if (size < 1) return 0;
    zvsd_session_reset();
    zvsd_session.logged_in = data[0] & 1;
    zvsd_session.degraded = (data[0] >> 1) & 1;
    zvsd_session.login_seed = (data[0] >> 2) & 1 ? 0x1234 : 0;
    zvsd_session.login_hash = zv_hash32(zvsd_session.login_seed);
    for (int i = 0; i < 3; i++) zvsd_link_record(&zvsd_session.link, static_cast<uint32_t>(i), 0);
    zvsd_fwd_entry_t &e = clt->server.fwd->entry[0];
    if (e.sock < 0) e.sock = zvsd_session.probe_fd[0] = dup(0);  // only compared with the receiving socket
    zvsd_sockinfo_t si{e.sock, ZVSD_SOCK_SERVER, 0, 0};
    data++;
    size--;
    uint8_t msg[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN + 16];
    for (size_t off = 0, n = 0; off + ZVSD_MSG_HEAD_LEN <= size; off += ZVSD_MSG_HEAD_LEN, n++) {
        uint8_t *m = msg + ZVSD_PREFIX_LEN;
        memcpy(m, data + off, ZVSD_MSG_HEAD_LEN);
        if (n % 4 != 3) {
            m[0] = kTypes[m[0] % sizeof kTypes];
            m[1] = 0;
            uint16_t len = ZVSD_MSG_HEAD_LEN;
            memcpy(m + 2, &len, 2);
            if (zvsd_seal(m, ZVSD_FAM_MSG) < 0) continue;
        }
        zvsd_recv_msg(m, ZVSD_MSG_HEAD_LEN, clt, &si);
    }
    return 0;
}
