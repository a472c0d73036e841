// libFuzzer: the proxy JSON configuration parser and the routes it builds.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include "zv_event_fs.h"
#include "zv_proxy_domain.h"
#include "zv_settings.h"
#include "zv_tcp_config.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        zv_log_set_outputs(0, 0);
        snprintf(g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir), "%s", "/nonexistent/zv-fuzz");
        return true;
    }();
    (void)once;
    zv_tcp_config_t *h = zv_tcp_config_create(nullptr);
    if (zv_tcp_server_cfg_parser(h, false, reinterpret_cast<const char *>(data), size)) {
        zv_proxy_config_t *c = h->config;
        (void)zv_config_buffer_size(c->up_buffer);
        // Look every possible suffix of a fixed host up in what was built.
        static const char host[] = "a.b.example.com";
        (void)zv_proxy_domain_lookup_host(c->domains, host, sizeof(host) - 1);
    }
    zv_tcp_config_free(h);
    return 0;
}
