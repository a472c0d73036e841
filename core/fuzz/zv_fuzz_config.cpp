// Fuzzes the configuration text: the lenient loader (parser, binder, every section handler,
// server merge, validation), the strict parser, and the configuration apply, whose running
// record survives between inputs so that later inputs are merged into earlier ones.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "share/zv_sdwan_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        zv_report_level = 3;  // DEBUG and INFO off; the WARN lines of bad lines still print
        return true;
    }();
    (void)quiet;
    if (size > (2u << 20)) return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back(0);

    std::vector<char> text = buf;
    zvsd_clt_t *clt = zvsd_clt_new();
    zvsd_clt_config_load(text.data(), clt);
    zvsd_clt_record_free(clt);

    text = buf;
    clt = zvsd_clt_new();
    zv_config_parse(text.data(), zvsd_clt_sections, clt, false);
    zvsd_clt_record_free(clt);

    text = buf;
    zvsd_clt_config_apply(text.data());
    return 0;
}
