// Member tables of the groups and the choice of the group a peer is reached through.
//
// A group's `family` text declares its members: for the hierarchical frameworks (1, 2, 4)
// each item "A:B" puts the ids of A below the ids of B (B is A's upstream level); for
// frameworks 0 and 3 each item is one list of related ids. The parse builds one member
// table per group (32 buckets by zv_hash32(user id)) and releases the text.
//
// The relation R(a, b) of two members of one table:
//    1  same upstream member        -1  their upstream members share their upstream
//   k+1 b lies k levels above a    -(k+1) b lies k levels below a      0 unrelated
// Walks are bounded by the member count, so a family that loops cannot hang the loop.
//
// Loop thread only (the parse runs in the configuration loader).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZVSD_GFRAME_BUCKETS = 32, ZVSD_GFRAME_MAX_MEMBERS = 65536 };

typedef struct zvsd_gmember_s {
    uint32_t uid;
    uint32_t related[4];              // the id list the member was declared with
    struct zvsd_gmember_s *level[4];  // its upstream level; level[0] is its upstream member
    struct zvsd_gmember_s *down;      // first member that has this one as upstream member
    struct zvsd_gmember_s *down_next;
    struct zvsd_gmember_s *bnext;  // bucket chain
} zvsd_gmember_t;

typedef struct zvsd_gframe_s {
    uint16_t count;  // members declared below an upstream level (as the parse counts them)
    uint32_t nmembers;
    zvsd_gmember_t *bucket[ZVSD_GFRAME_BUCKETS];
} zvsd_gframe_t;

// Builds the member tables of every group of the record from its family text, then
// releases the text. True at once when SD-WAN is disabled; false (with the log line) for
// a framework above 4, a hub group without upstream ids, or a hierarchical/hub group that
// does not list the own user id.
bool zvsd_group_parse(zvsd_clt_t *clt);
// Releases a member table (the configuration's group free calls it).
void zvsd_gframe_free(void *frame);

const zvsd_gmember_t *zvsd_gframe_member(const zvsd_cfg_group_t *g, uint32_t uid);
int zvsd_gframe_relation(const zvsd_cfg_group_t *g, uint32_t a, uint32_t b);
// True when the member lists uid among its related ids.
bool zvsd_gmember_lists(const zvsd_gmember_t *m, uint32_t uid);

// Chooses peer V's group for own id U, returns it (null: none) and sets the role bits of
// *flags and, where the framework says so, the peer's upstream ids.
const zvsd_cfg_group_t *zvsd_gframe_choose(const zvsd_clt_t *clt, uint32_t v, uint32_t *flags,
                                           uint32_t upstream[4]);

#ifdef __cplusplus
}
#endif
