// libFuzzer: domain files (".stream_domain", ".global_accel") as the table loads them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include "zv_event_fs.h"
#include "zv_proxy_domain.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zv_proxy_domain_t *table = [] {
        zv_log_set_outputs(0, 0);
        return zv_proxy_domain_create();
    }();
    char path[] = "/tmp/zv-fuzz-domains-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    bool ok = write(fd, data, size) == (ssize_t)size;
    close(fd);
    if (ok) zv_proxy_domain_load_file(table, path);
    unlink(path);
    // Keep the one table small: start over once it holds many names.
    if (table->count > 4096) {
        zv_proxy_domain_free(table);
        table = zv_proxy_domain_create();
    }
    return 0;
}
