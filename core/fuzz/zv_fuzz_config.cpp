// Fuzzes the configuration text: the lenient loader (parser, binder, every section handler,
// server merge, validation), the strict parser, and the configuration apply, whose running
// record survives between inputs so that later inputs are merged into earlier ones.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_gframe.h"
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
    if (zvsd_clt_config_load(text.data(), clt)) {
        // Group choice and member relations for ids taken from the input: walks over
        // member tables that loop or are deep must stay bounded.
        for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
            uint32_t v;
            memcpy(&v, data + i, 4);
            v %= 64;
            uint32_t flags = 0, up[4] = {};
            zvsd_gframe_choose(clt, v, &flags, up);
            for (const zvsd_cfg_group_t *g = clt->groups; g; g = g->next)
                zvsd_gframe_relation(g, clt->sdwan.userid, v);
        }
    }
    zvsd_clt_record_free(clt);

    text = buf;
    clt = zvsd_clt_new();
    zv_config_parse(text.data(), zvsd_clt_sections, clt, false);
    zvsd_clt_record_free(clt);

    text = buf;
    zvsd_clt_config_apply(text.data());
    return 0;
}
