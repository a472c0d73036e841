// Fuzzes the SaaS session's handling of what the acceleration server sends. Each input is a
// state byte followed by records: a length byte, a type byte and up to 255 bytes taken as a
// message in host order. Most records are given a SaaS type, sealed with the core's keys
// (data messages with the payload cipher their header names) and fed through the receive
// path on the SaaS socket; every fourth record goes in raw, to exercise the receive checks.
// The SaaS adapter is /dev/null, so delivered packets are written somewhere. Any crash,
// sanitizer report or hang is a fault: no message may do more than change the session state.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_saas.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_hash.h"
#include "share/zv_msg.h"

namespace {

zvsd_clt_t *setup() {
    zv_report_level = 2;
    zvsd_msg_keys_setup();
    zvsd_session_set_handlers();
    zvsd_saas_set_handlers();
    std::string text =
        "[saas_global]\nenabled = 1\nuserid = 2001\ngroupid = 77\nencrypt = 1\naddress = 10.3.7.9/15\n"
        "[server]\nsaas_host = 127.0.0.1\nsaas_port = 9\n"
        "[saas_udomain_extend]\nstring = a.example\nstring = b.example\n[saas_udomain_exclude]\nstring = b.\n"
        "[saas_udst_ip_extend]\nstring = 1.2.3.0/24\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    zvsd_clt_t *clt = zvsd_clt_new();
    if (!zvsd_clt_config_load(buf.data(), clt)) abort();
    zvsd_core.clt = clt;
    zvsd_saas.tun.fd = open("/dev/null", O_WRONLY);
    return clt;
}

const uint8_t kTypes[] = {ZVSD_T_SAAS_LOGIN, ZVSD_T_SAAS_LOGOUT, ZVSD_T_SAAS_KEEP_ACK,
                          ZVSD_T_SAAS_DATA,  ZVSD_T_SAAS_DATA,   ZVSD_T_SAAS_KEEP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zvsd_clt_t *clt = setup();
    if (size < 1) return 0;
    const zv_tun_t tun = zvsd_saas.tun;
    zvsd_saas_reset();
    zvsd_saas.tun = tun;
    zvsd_saas.logged_in = data[0] & 1;
    zvsd_saas.login_seed = (data[0] >> 1) & 1 ? 0x1234 : 0;
    zvsd_saas.login_hash = zv_hash32(zvsd_saas.login_seed);
    for (int i = 0; i < 3; i++) zvsd_link_record(&zvsd_saas.link, static_cast<uint32_t>(i), 0);
    zvsd_sockinfo_t si{-1, ZVSD_SOCK_SAAS, 0x0100007f, 9};
    data++;
    size--;
    // Room for the largest record sealed with cipher 4 (rounded up to whole blocks).
    uint8_t
        msg[size_t(ZVSD_PREFIX_LEN) + 255 + size_t(ZVSD_SAAS_MSG_HEAD_LEN) + size_t(ZVSD_SM4_TAILROOM) + 16];
    for (size_t off = 0, n = 0; off + 2 <= size; n++) {
        const size_t want = data[off];
        const uint8_t type = data[off + 1];
        off += 2;
        const size_t body = want < size - off ? want : size - off;
        uint8_t *m = msg + ZVSD_PREFIX_LEN;
        memset(m, 0, sizeof msg - ZVSD_PREFIX_LEN);
        memcpy(m, data + off, body);
        off += body;
        size_t len = body;
        if (n % 4 != 3) {
            m[0] = kTypes[type % sizeof kTypes];
            const zvsd_family_t fam = m[0] == ZVSD_T_SAAS_DATA ? ZVSD_FAM_SAAS_FWD : ZVSD_FAM_SAAS_MSG;
            const size_t hl = zvsd_head_len(fam);
            if (len < hl) len = hl;
            m[1] = 0;
            // The header is in host order until sealed: the length field too.
            uint16_t hlen = static_cast<uint16_t>(len);
            memcpy(m + 2, &hlen, 2);
            if (fam == ZVSD_FAM_SAAS_FWD) m[16] = static_cast<uint8_t>(type % 6);  // payload cipher 0..5
            const int sealed = zvsd_seal(m, fam);
            if (sealed < 0) continue;
            len = static_cast<size_t>(sealed);
        }
        zvsd_recv_msg(m, len, clt, &si);
    }
    return 0;
}
