// libFuzzer: DNS replies as the own DNS client receives them.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include "zv_proxy_dns.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct in_addr out[ZV_DNS_MAX_ADDRS];
    // The first two bytes are the identifier of the query the reply must match.
    uint16_t id = size >= 2 ? (uint16_t)((data[0] << 8) | data[1]) : 0;
    int n = zv_dns_parse_reply(data, size, id, out, ZV_DNS_MAX_ADDRS);
    if (n > ZV_DNS_MAX_ADDRS) abort();
    return 0;
}
