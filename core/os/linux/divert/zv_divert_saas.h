// The acceleration library of this process as the diversion sees it: the table a host that runs
// both (the command-line host, the engine service) hands to zv_divert_create. The diversion
// reaches the acceleration library only through this table.
#pragma once

#include "zarvosaas.h"
#include "zv_divert.h"

namespace zv_divert_saas {
inline void *ipset_init(int buckets) {
    return saas_ipset_init(buckets);
}
inline void *ipset_add(void *set, uint32_t addr_be, int prefix) {
    return saas_ipset_add(static_cast<saas_ipset_t *>(set), addr_be, prefix);
}
inline int ipset_find(void *set, uint32_t addr_be) {
    return saas_ipset_find(static_cast<saas_ipset_t *>(set), addr_be);
}
inline int ipset_destory(void *set) {
    return saas_ipset_destory(static_cast<saas_ipset_t *>(set));
}
inline int set_serverback(void (*cb)(void *ctx, const unsigned char *pkt, int len), void *ctx) {
    saas_set_serverback(cb, ctx);
    return 0;
}
}  // namespace zv_divert_saas

inline const zv_saas_api_t *zv_divert_saas_api() {
    static const zv_saas_api_t api = {zv_divert_saas::ipset_init,
                                      zv_divert_saas::ipset_add,
                                      zv_divert_saas::ipset_find,
                                      zv_divert_saas::ipset_destory,
                                      saas_get_address,
                                      saas_get_server_address,
                                      saas_get_list,
                                      saas_write_direct,
                                      zv_divert_saas::set_serverback};
    return &api;
}
