// libFuzzer: DNS replies and domain-file lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>

extern "C" {
#include "zv_event_fs.h"
#include "zv_proxy_dns.h"
#include "zv_proxy_domain.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        zv_log_set_outputs(0, 0);
        return true;
    }();
    (void)once;
    struct in_addr out[ZV_DNS_MAX_ADDRS];
    uint16_t id = size >= 2 ? (uint16_t)((data[0] << 8) | data[1]) : 0;
    int n = zv_dns_parse_reply(data, size, id, out, ZV_DNS_MAX_ADDRS);
    if (n > ZV_DNS_MAX_ADDRS) abort();

    // The same bytes as a domain file.
    char path[] = "/tmp/zv-fuzz-domains-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    zv_proxy_domain_t *t = zv_proxy_domain_create();
    zv_proxy_domain_load_file(t, path);
    zv_proxy_domain_free(t);
    unlink(path);
    return 0;
}
