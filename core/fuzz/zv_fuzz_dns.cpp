// libFuzzer target: the DNS reply parser. The first byte picks one of a few host names
// the reply is checked against; the rest is the reply.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/zv_dns.h"
#include "base/zv_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const names[] = {"svc.example.org", "a.b.c", "x", "www.zarvo.net"};
    if (size < 1) return 0;
    zv_report_level = 1;  // parser messages are DEBUG lines: keep the output quiet
    zv_dns_entry_t e{};
    e.name = (char *)names[data[0] % 4];
    e.sock = -1;
    e.rr = 5;
    // an exact-size copy so that any read past the end is caught
    uint8_t *msg = (uint8_t *)malloc(size - 1 ? size - 1 : 1);
    for (size_t i = 1; i < size; i++) msg[i - 1] = data[i];
    bool ok = zv_dns_parse(msg, size - 1, &e);
    if (ok && (e.count == 0 || e.count > ZV_DNS_MAX_ADDRS)) abort();
    if (!ok && e.count > ZV_DNS_MAX_ADDRS) abort();
    free(msg);
    return 0;
}
