// libFuzzer target: the client side of the DNS service on packets read from the adapter.
// Each input is an IPv4 packet (the packet word is put in front); what the test picks as a
// DNS query is handled: bound names and reverse lookups are answered into a descriptor that
// discards them, and everything else is left to the tunnel (the forwarder lies inside the
// network, so nothing leaves the process). The service lives across inputs.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_dns.h"
#include "client/zv_sdwan_session.h"

namespace {

zvsd_clt_t *setup() {
    zv_report_level = 3;  // the fuzzer's inputs would flood the log otherwise
    static char text[] =
        "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.66.0.2/24\n[sdwan_group]\ngroupid = 7\n"
        "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\np2pcatd_host = 127.0.0.1\n"
        "p2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n"
        "[sdwan_forward_config]\nenabled = 1\n[sdwan_forward_dns]\naddress = 10.66.0.9@53\n"
        "[sdwan_domain]\nrecord = corp.zv@peer.corp.zv@10.66.0.3,10.66.0.4@\n"
        "record = c.corp.zv@h.c.corp.zv@10.66.0.5@\n";
    zvsd_clt_t *clt = zvsd_clt_new();
    if (!zvsd_clt_config_load(text, clt)) abort();
    zvsd_clt_dns_setup(clt);
    zvsd_session.tun.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return clt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zvsd_clt_t *clt = setup();
    if (size > 4096) return 0;
    // An exact-size copy with the packet word in front: a read past the end is caught.
    std::vector<uint8_t> pkt(size + 4);
    pkt[2] = 0x08;
    if (size) memcpy(pkt.data() + 4, data, size);
    if (zvsd_clt_dns_is_query(clt, pkt.data(), pkt.size())) {
        int r = zvsd_clt_dns_handle(&zvsd_session.tun, clt, pkt.data(), pkt.size());
        if (r != 0 && r != 1) abort();
    }
    return 0;
}
