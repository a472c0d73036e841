// Fuzzes the receive path of the wire protocol: zvsd_recv_msg validates the datagram
// (type, lengths, version, checksum), deciphers it in place with the family's ciphers and
// dispatches it. A handler is registered for every type so that dispatch and the handler's
// hash check run too. Each input also runs with its checks repaired (to reach deciphering
// with arbitrary contents) and through a server-side check with a chosen family. The
// sender checks run in front of the handlers, with the socket kind taken from the input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_recv.h"
#include "share/zv_msg.h"

namespace {

int fuzz_handler(struct zvsd_clt_s *, uint8_t *msg, const zvsd_sockinfo_t *) {
    const zvsd_family_t fam = zvsd_family_recv(msg[0]);
    // Touch the whole message as the handlers do: the length field was checked.
    volatile uint8_t sink = 0;
    const uint32_t len = zvsd_msg_length(msg, fam);
    for (uint32_t i = 0; i < len; i++) sink = static_cast<uint8_t>(sink ^ msg[i]);
    return zvsd_msg_hash_ok(msg, fam, "fuzz_handler") ? 0 : -1;
}

bool setup() {
    zv_report_level = 2;  // keep DEBUG and INFO lines quiet; WARN lines still print
    zvsd_msg_keys_setup();
    for (unsigned t = 0; t < ZVSD_T_LIMIT; t++) zvsd_msg_set_handler(t, fuzz_handler, "fuzz_handler");
    zvsd_recv_gate_install();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    // An exact-size heap copy, so reads past the datagram are caught; the SM4 tail rule and
    // deciphering work in place on it.
    std::vector<uint8_t> buf(data, data + size);
    static const unsigned kKinds[4] = {ZVSD_SOCK_SERVER, ZVSD_SOCK_PEER, ZVSD_SOCK_CENTER, ZVSD_SOCK_SAAS};
    zvsd_sockinfo_t si{3, kKinds[size > 0 ? data[size - 1] & 3 : 0], 0x0100007f, 4000};
    zvsd_recv_msg(buf.data(), buf.size(), nullptr, &si);

    // The same bytes made to pass the checks (length field, version and checksum repaired),
    // so that deciphering and dispatch see arbitrary contents, lengths and cipher bytes.
    if (size > 0 && data[0] < ZVSD_T_LIMIT) {
        const zvsd_family_t fam = zvsd_family_recv(data[0]);
        const size_t hl = zvsd_head_len(fam);
        if (size >= hl && size <= 65535) {
            std::vector<uint8_t> fixed(data, data + size);
            fixed[1] = 0;
            fixed[2] = static_cast<uint8_t>(size >> 8);
            fixed[3] = static_cast<uint8_t>(size);
            const uint16_t ck = zv_cksum_skip(fixed.data(), hl, 4);
            fixed[4] = static_cast<uint8_t>(ck >> 8);
            fixed[5] = static_cast<uint8_t>(ck);
            zvsd_recv_msg(fixed.data(), fixed.size(), nullptr, &si);
        }
    }

    // A server's reading: the family named by the first byte of the input, the message after it.
    if (size > 0) {
        std::vector<uint8_t> again(data + 1, data + size);
        const auto fam = static_cast<zvsd_family_t>(data[0] % ZVSD_FAM_COUNT);
        if (zvsd_msg_check_as(again.data(), again.size(), fam) != ZVSD_FAM_INVALID)
            zvsd_open(again.data(), again.size(), fam);
    }
    return 0;
}
