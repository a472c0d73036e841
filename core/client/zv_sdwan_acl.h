// Access decisions of the SD-WAN client:
//   - the user ACL and the peer-to-peer ACL (rule texts and the user-id set of a
//     zvsd_cfg_acl_t): whether a peer may be reached, and whether direct paths to it are
//     allowed, forced or refused;
//   - the group `framework` roles: which group a peer is reached through and the role
//     bits that say whether it is reached directly or through upstream members;
//   - the attribute ACL: ordered rules by location, destination, protocol, ports, weekday
//     and time of day, evaluated for every outbound packet;
//   - the flow hash that keeps every packet of one flow on one direct path.
// Everything here is a decision over plain data; the callers (peer, group and forwarding
// modules) own the records. Loop thread only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "client/zv_sdwan_conntrack.h"
#include "share/zv_sdwan_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// User ACL and peer-to-peer ACL.
//
// A rule text is one action character ('1' allow, '2' allow and force direct paths, any
// other refuse), one separator character that is not read, then user ids in decimal
// separated by ',' or ';'. A rule applies between every two of its ids.

enum { ZVSD_ACL_REFUSED = -1, ZVSD_ACL_NORULE = 0, ZVSD_ACL_ALLOW = 1, ZVSD_ACL_FORCED = 2 };
// zvsd_acl_check masks.
enum { ZVSD_ACL_CHK_P2P = 1, ZVSD_ACL_CHK_USER = 2, ZVSD_ACL_CHK_GROUP = 4, ZVSD_ACL_CHK_CONNECT = 6 };

// True when the rule text names uid as one of its whole items.
bool zvsd_acl_rule_has(const char *rule, uint32_t uid);
// The first rule that names uid decides: 1 allow, 2 forced, -1 refused; 0 without one
// (also for a missing table).
int zvsd_acl_state(const zvsd_cfg_acl_t *acl, uint32_t uid);
// Allowed by one table: a rule decides; without one a missing or disabled table allows,
// otherwise aclmode 0 allows the ids of the set and aclmode 1 refuses them.
bool zvsd_acl_allowed(const zvsd_cfg_acl_t *acl, uint32_t uid);
// Every check requested in mask must pass: ZVSD_ACL_CHK_USER the user ACL,
// ZVSD_ACL_CHK_GROUP a group was found for the peer (has_group, decided by the group
// module), ZVSD_ACL_CHK_P2P the peer-to-peer ACL.
bool zvsd_acl_check(const zvsd_clt_t *clt, uint32_t uid, unsigned mask, bool has_group);
// Deletes every rule of the table that does not name own_uid; the rest keep their order.
// Returns the number of rules deleted.
uint32_t zvsd_acl_rules_keep_own(zvsd_cfg_acl_t *acl, uint32_t own_uid);
// Both tables of the record, for the configuration apply.
void zvsd_acl_keep_own(zvsd_clt_t *clt);

// ---------------------------------------------------------------------------------------
// Group framework roles.
//
// The group module measures, for one group and the pair (own id U, peer V), what the
// choice and the role bits depend on; the relation R is that of the group's member table
// (1 same upstream member, -1 upstream members share their upstream, k+1 when V lies k
// levels above U, -(k+1) when below, 0 unrelated).

// Peer role bits (flags of the peer record; bit 0 is the reachable bit, left alone here).
enum {
    ZVSD_ROLE_VIA_GROUP_UP = 1u << 1,  // reached through the group's upstream ids
    ZVSD_ROLE_GROUP_UP_P2P = 1u << 2,  // direct paths allowed although bit 1 is set
    ZVSD_ROLE_VIA_PEER_UP = 1u << 3,   // reached through the peer's own upstream ids
    ZVSD_ROLE_PEER_UP_P2P = 1u << 4,   // direct paths allowed although bit 3 is set
    ZVSD_ROLE_HOTMODEL = 1u << 5,      // only routes inside the own tunnel network
    ZVSD_ROLE_MASK = 0x3eu,
};

typedef struct zvsd_frame_view_s {
    uint32_t groupid;   // for the log line of an unknown framework
    uint8_t framework;  // `framework` of the group
    uint8_t allow_visavis;
    uint8_t allow_global;
    int relation;     // R(U, V) in the group's member table
    bool u_lists_v;   // U is a member whose related ids include V
    bool v_member;    // V is a member of the group
    bool u_upstream;  // U is among the group's `upstream` ids
    bool v_upstream;  // V is among the group's `upstream` ids
} zvsd_frame_view_t;

// Chooses the peer's group among n groups in list order. Returns the index, or -1 when
// none qualifies. Lower priority numbers win; a group that lists V under U is taken at
// once, as is a framework-0 group that has V as a member.
int zvsd_frame_choose(const zvsd_frame_view_t *groups, size_t n);

// What the peer's own upstream ids become with the new role bits.
enum {
    ZVSD_UPSTREAM_KEEP = 0,
    ZVSD_UPSTREAM_CLEAR = 1,      // R = -2: V is directly below U
    ZVSD_UPSTREAM_FROM_WALK = 2,  // R <= -3: copy the related ids of the member, walking up
                                  // from V, whose upstream level contains U
};

// Role bits of a peer reached through the chosen group: returns the new flags (bits
// outside ZVSD_ROLE_MASK kept) and sets *upstream to one of ZVSD_UPSTREAM_*.
uint32_t zvsd_frame_roles(const zvsd_frame_view_t *g, uint8_t hotmodel, uint32_t flags, int *upstream);
// A peer gets a direct-path link only when bits 1 and 3 are clear, or bit 2 or 4 is set.
bool zvsd_roles_link_allowed(uint32_t flags);
// Next hop kind: 1 the group's upstream ids, 2 the peer's own upstream ids, 0 the peer.
int zvsd_roles_next_hop(uint32_t flags);

// ---------------------------------------------------------------------------------------
// Attribute ACL.

enum {
    ZVSD_AA_PROTO_ANY = 0,
    ZVSD_AA_PROTO_TCP = 1,
    ZVSD_AA_PROTO_UDP = 2,
    ZVSD_AA_PROTO_TCPUDP = 3,
    ZVSD_AA_PROTO_ICMP = 4,
    ZVSD_AA_PROTO_BAD = 100,  // unrecognised text: matches nothing
};

typedef struct zvsd_port_range_s {
    uint16_t low;  // host order, inclusive
    uint16_t high;
} zvsd_port_range_t;

struct zv_ipset_s;

typedef struct zvsd_aclattr_rule_s {
    uint8_t action;             // 0 drop, anything else pass
    uint8_t proto;              // ZVSD_AA_PROTO_*
    uint8_t weekdays;           // bit 0 Monday .. bit 6 Sunday
    uint8_t dest_all;           // the destination list holds 0.0.0.0/0
    struct zv_ipset_s *dest;    // null = any destination
    zvsd_port_range_t *sports;  // null = any (nsports == 0 with a list = none)
    zvsd_port_range_t *dports;
    uint16_t nsports;
    uint16_t ndports;
    uint32_t start;  // second of day, inclusive
    uint32_t end;    // second of day, inclusive; end < start wraps over midnight
    struct zvsd_aclattr_rule_s *next;
} zvsd_aclattr_rule_t;

// Splits a rule text into its ';'-separated fields (a ';' inside double quotes does not
// separate; the quotes themselves are dropped) and decides whether the rule applies at
// the configured location (country / province may be null or empty: not configured).
// Returns the new rule, or null when the location does not take it. Fields: 1 country,
// 2 province, 3 action, 5 destination, 6 protocol, 7 source ports, 8 destination ports,
// 10 weekdays, 11 time window H1:M1-H2:M2.
zvsd_aclattr_rule_t *zvsd_aclattr_parse(const char *text, const char *country, const char *province);
void zvsd_aclattr_rule_free(zvsd_aclattr_rule_t *rule);
void zvsd_aclattr_list_free(zvsd_aclattr_rule_t **head);

// Time window from "H1:M1-H2:M2": [H1*3600+M1*60, H2*3600+M2*60+59]; false (window
// [0, 0]) when the text is absent or malformed.
bool zvsd_aclattr_window(const char *text, uint32_t *start, uint32_t *end);

// Evaluates the rules for one parsed packet at the given local time (weekday 0 = Monday
// .. 6 = Sunday, second of the day). The first matching rule's action decides: 0 drop,
// 1 pass; no match passes.
int zvsd_aclattr_eval(const zvsd_aclattr_rule_t *rules, const zvsd_pkt_info_t *pkt, int weekday,
                      uint32_t second_of_day);

// The client's rule list, rebuilt at every configuration apply.
void zvsd_aclattr_clear(void);
void zvsd_aclattr_load(const zvsd_clt_t *clt);
void zvsd_acl_attr_compile(zvsd_clt_t *clt);  // clear + load, for the configuration apply
const zvsd_aclattr_rule_t *zvsd_aclattr_rules(void);
// Check for an outbound packet with its packet-information word: 1 pass, 0 drop. A
// packet that cannot be parsed is dropped when rules exist.
int zvsd_aclattr_check(const uint8_t *pkt, size_t len);
// Local-time source (tests inject one; null restores the system clock).
typedef void (*zvsd_localtime_fn)(struct tm *out);
void zvsd_aclattr_set_clock(zvsd_localtime_fn fn);

// ---------------------------------------------------------------------------------------
// Flow hash.

// lookup3's final mix (identical to final() of Bob Jenkins' lookup3.c), result in c.
static inline uint32_t zvsd_rot32(uint32_t x, unsigned k) {
    return (x << k) | (x >> (32u - k));
}
static inline uint32_t zvsd_final_mix(uint32_t a, uint32_t b, uint32_t c) {
    c ^= b;
    c -= zvsd_rot32(b, 14);
    a ^= c;
    a -= zvsd_rot32(c, 11);
    b ^= a;
    b -= zvsd_rot32(a, 25);
    c ^= b;
    c -= zvsd_rot32(b, 16);
    a ^= c;
    a -= zvsd_rot32(c, 4);
    b ^= a;
    b -= zvsd_rot32(a, 14);
    c ^= b;
    c -= zvsd_rot32(b, 24);
    return c;
}

// Low 8 bits of the final mix over a = protocol, b = saddr * daddr (addresses as stored),
// c = sport * dport for TCP and UDP (else 0), each first increased by 0xdeadbeef.
static inline uint8_t zvsd_flow_hash(uint8_t proto, uint32_t saddr, uint32_t daddr, uint16_t sport,
                                     uint16_t dport) {
    uint32_t a = proto, b = saddr * daddr, c = 0;
    if (proto == ZVSD_IPPROTO_TCP || proto == ZVSD_IPPROTO_UDP) c = (uint32_t)sport * (uint32_t)dport;
    return (uint8_t)(zvsd_final_mix(a + 0xdeadbeefu, b + 0xdeadbeefu, c + 0xdeadbeefu) & 0xff);
}
// The same for a parsed packet (ports as stored in the packet).
uint8_t zvsd_flow_hash_pkt(const zvsd_pkt_info_t *pkt);

#ifdef __cplusplus
}
#endif
