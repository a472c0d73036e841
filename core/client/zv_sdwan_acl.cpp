// Access decisions: user and peer-to-peer ACLs, group framework roles, the attribute ACL
// and the flow hash. See zv_sdwan_acl.h.
#include "client/zv_sdwan_acl.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"

// ---------------------------------------------------------------------------------------
// User ACL and peer-to-peer ACL

bool zvsd_acl_rule_has(const char *rule, uint32_t uid) {
    // A null text or one shorter than two characters (action plus separator) can hold no ids, so
    // it names nobody.
    if (!rule) return false;
    size_t len = strlen(rule);
    if (len < 2) return false;
    // Sixteen bytes hold the ten digits of the largest uint32_t plus the terminator, so idlen is
    // the exact decimal length of uid.
    char id[16];
    int idlen = snprintf(id, sizeof id, "%u", uid);
    // Items follow the action and separator characters; an item matches only as a whole.
    const char *p = rule + 2, *end = rule + len;
    // Using <= lets the last item, which ends at end rather than at a separator, be compared.
    // After it, p becomes end + 1 and the loop stops. For "1:12,34" and uid 34 the items are "12"
    // and "34".
    while (p <= end) {
        const char *q = p;
        while (q < end && *q != ',' && *q != ';') ++q;
        // Both length and bytes must agree, so uid 12 does not match item "123". Empty items
        // between doubled separators never match, since idlen is at least 1.
        if (q - p == idlen && memcmp(p, id, size_t(idlen)) == 0) return true;
        p = q + 1;
    }
    return false;
}

// Rules are tried in list order, so when two rules name uid, the earlier one's action wins.
int zvsd_acl_state(const zvsd_cfg_acl_t *acl, uint32_t uid) {
    if (!acl) return ZVSD_ACL_NORULE;
    for (const zv_text_t *r = acl->rules; r; r = r->next) {
        if (!zvsd_acl_rule_has(r->text, uid)) continue;
        // Reading text[0] is within bounds because zvsd_acl_rule_has already required at least two
        // characters.
        switch (r->text[0]) {
            case '1':
                return ZVSD_ACL_ALLOW;
            case '2':
                return ZVSD_ACL_FORCED;
            default:
                return ZVSD_ACL_REFUSED;
        }
    }
    return ZVSD_ACL_NORULE;
}

bool zvsd_acl_allowed(const zvsd_cfg_acl_t *acl, uint32_t uid) {
    int s = zvsd_acl_state(acl, uid);
    if (s == ZVSD_ACL_ALLOW || s == ZVSD_ACL_FORCED) return true;
    if (s == ZVSD_ACL_REFUSED) return false;
    // Only when no rule names uid does the table-wide mode decide.
    if (!acl || !acl->enabled) return true;
    // aclmode 0: the set lists the allowed peers; aclmode 1: the refused ones.
    return (acl->aclmode != 0) != zvsd_acl_has_uid(acl, uid);
}

// Allowed between this client (own) and a peer. A rule speaks only for pairs of its ids, so a
// rule that does not name this client is passed over: the configuration apply deletes such
// rules, but it re-evaluates the peers while merging a push, before that step.
namespace {
// Without a table or an own id this falls back to the one-sided check. Otherwise only a rule
// naming both uid and own may decide, and the first such rule does. When uid equals own, any rule
// naming own qualifies.
bool allowed_for(const zvsd_cfg_acl_t *acl, uint32_t own, uint32_t uid) {
    if (!acl || !own) return zvsd_acl_allowed(acl, uid);
    for (const zv_text_t *r = acl->rules; r; r = r->next)
        if (zvsd_acl_rule_has(r->text, uid) && zvsd_acl_rule_has(r->text, own))
            return r->text[0] == '1' || r->text[0] == '2';
    if (!acl->enabled) return true;
    return (acl->aclmode != 0) != zvsd_acl_has_uid(acl, uid);
}
}  // namespace

// Checks run user, group, then peer-to-peer, and the first failure returns false.
// ZVSD_ACL_CHK_CONNECT (6) requests the user and group checks only.
bool zvsd_acl_check(const zvsd_clt_t *clt, uint32_t uid, unsigned mask, bool has_group) {
    uint32_t own = clt ? clt->sdwan.userid : 0;
    if ((mask & ZVSD_ACL_CHK_USER) && !allowed_for(clt ? clt->acl_user : nullptr, own, uid)) return false;
    if ((mask & ZVSD_ACL_CHK_GROUP) && !has_group) return false;
    if ((mask & ZVSD_ACL_CHK_P2P) && !allowed_for(clt ? clt->acl_p2p : nullptr, own, uid)) return false;
    return true;
}

// Returns 0 and touches nothing for a null table.
uint32_t zvsd_acl_rules_keep_own(zvsd_cfg_acl_t *acl, uint32_t own_uid) {
    if (!acl) return 0;
    uint32_t removed = 0;
    // Relink the kept rules in their order into a fresh list; free the others.
    zv_text_t *r = acl->rules, *kept = nullptr;
    while (r) {
        zv_text_t *next = r->next;
        if (zvsd_acl_rule_has(r->text, own_uid)) {
            zv_text_append(&kept, r);
        } else {
            // Each rule that does not name own_uid is released here and counted. A rule naming
            // own_uid is kept whatever its action is.
            free(r);
            ++removed;
        }
        r = next;
    }
    // The head now points at the kept rules only. When every rule was removed it is null, which
    // zvsd_acl_state treats as no rule.
    acl->rules = kept;
    return removed;
}

// Both tables are filtered with the same own user id; a null table in either slot is a no-op.
void zvsd_acl_keep_own(zvsd_clt_t *clt) {
    if (!clt) return;
    zvsd_acl_rules_keep_own(clt->acl_user, clt->sdwan.userid);
    zvsd_acl_rules_keep_own(clt->acl_p2p, clt->sdwan.userid);
}

// ---------------------------------------------------------------------------------------
// Group framework roles

int zvsd_frame_choose(const zvsd_frame_view_t *groups, size_t n) {
    // best_prio starts at INT_MAX so the first qualifying group is always taken.
    int best = -1, best_prio = INT_MAX;
    for (size_t i = 0; i < n; ++i) {
        const zvsd_frame_view_t &g = groups[i];
        // A group in which U lists V ends the search even if an earlier group already qualified.
        if (g.u_lists_v) return int(i);
        const int r = g.relation;
        // The visavis allowance applies only to R == 1, members sharing the same upstream member.
        const bool visavis = g.allow_visavis && r == 1;
        unsigned fw = g.framework;
        // A framework-0 group is taken at once when V is a member. Otherwise it is ranked exactly
        // like framework 1.
        if (fw == 0) {
            if (g.v_member) return int(i);
            fw = 1;
        }
        int prio = -1;
        switch (fw) {
            case 1:
                // Framework 1 qualifies for V at least one level above or below U (|R| >= 2).
                if (r >= 2 || r <= -2 || visavis) prio = 1;
                break;
            case 2:
                // Framework 2 qualifies only for V exactly one level above or below U.
                if (r == 2 || r == -2 || visavis) prio = 2;
                break;
            case 3:
                // A hub group: the first one that has V wins unless something better is
                // chosen; a later one replaces it only when U or V is one of its hubs.
                if (g.v_member) {
                    // best_prio > 3 covers both nothing chosen yet and only a framework-4 choice
                    // so far. A hub group never displaces a framework-1 or framework-2 choice. A
                    // later framework-1 or framework-2 group still displaces the hub group.
                    if (best_prio > 3 || (best_prio == 3 && (g.u_upstream || g.v_upstream))) {
                        best = int(i);
                        best_prio = 3;
                    }
                }
                continue;
            case 4:
                // Framework 4 also accepts any group having V as a member when allow_global is
                // set, but at the weakest priority.
                if ((g.allow_global && g.v_member) || r >= 2 || r <= -2 || visavis) prio = 4;
                break;
            default:
                // A group with an unknown framework is logged and skipped; it can never be chosen.
                ZV_WARN("unknown framework %u in group %u\n", fw, unsigned(g.groupid));
                continue;
        }
        // Strict < keeps the first group among equal priorities. Example: [framework 4 qualifying,
        // framework 2 qualifying] yields index 1 with priority 2.
        if (prio > 0 && prio < best_prio) {
            best = int(i);
            best_prio = prio;
        }
    }
    return best;
}

uint32_t zvsd_frame_roles(const zvsd_frame_view_t *g, uint8_t hotmodel, uint32_t flags, int *upstream) {
    constexpr uint32_t b1 = ZVSD_ROLE_VIA_GROUP_UP, b2 = ZVSD_ROLE_GROUP_UP_P2P, b3 = ZVSD_ROLE_VIA_PEER_UP,
                       b4 = ZVSD_ROLE_PEER_UP_P2P;
    int up = ZVSD_UPSTREAM_KEEP;
    // The hotmodel bit is recomputed on every call, so it is dropped when U no longer lists V.
    flags &= ~uint32_t(ZVSD_ROLE_HOTMODEL);
    if (g->u_lists_v && hotmodel) flags |= ZVSD_ROLE_HOTMODEL;
    const int r = g->relation;
    if (g->framework == 4) {
        // R = -2 sets bits 3 and 4, which gives next hop 0, direct. R = 2 sets bits 1 and 2, also
        // direct. R <= -3 sets only bit 3, next hop 2. R >= 3 sets only bit 1, next hop 1. For R
        // in -1..1 without the global or visavis case, the previous role bits stay as they were.
        if (r == -2) {
            up = ZVSD_UPSTREAM_CLEAR;
            flags = (flags & ~(b1 | b2)) | b3 | b4;
        } else if (r == 2) {
            flags = (flags & ~(b3 | b4)) | b1 | b2;
        } else if (r <= -3) {
            up = ZVSD_UPSTREAM_FROM_WALK;
            flags = (flags & ~(b1 | b2 | b4)) | b3;
        } else if (r >= 3) {
            flags = (flags & ~(b2 | b3 | b4)) | b1;
        } else if ((g->allow_global && !g->u_lists_v) || (g->allow_visavis && r == 1)) {
            flags = (flags & ~(b2 | b3 | b4)) | b1;
        }
    } else if (g->framework == 3) {
        // When U is not a hub, the peer is reached through the group's hubs, and direct paths are
        // allowed only if V is a hub. When U is a hub, bits 1 and 2 are cleared and bits 3 and 4
        // are left unchanged.
        if (!g->u_upstream)
            flags = (flags & ~b2) | b1 | (g->v_upstream ? b2 : 0);
        else
            flags &= ~(b1 | b2);
    } else {
        // Frameworks other than 3 and 4, including 0, 1 and 2, clear all four routing bits.
        flags &= ~(b1 | b2 | b3 | b4);
    }
    // upstream may be null when the caller needs only the flags.
    if (upstream) *upstream = up;
    return flags;
}

bool zvsd_roles_link_allowed(uint32_t f) {
    return (!(f & ZVSD_ROLE_VIA_GROUP_UP) && !(f & ZVSD_ROLE_VIA_PEER_UP)) || (f & ZVSD_ROLE_GROUP_UP_P2P) ||
           (f & ZVSD_ROLE_PEER_UP_P2P);
}

// The group's upstream is checked before the peer's own, so with bits 1 and 3 both set and no
// permission bit, the answer is 1.
int zvsd_roles_next_hop(uint32_t f) {
    if ((f & ZVSD_ROLE_VIA_GROUP_UP) && !(f & ZVSD_ROLE_GROUP_UP_P2P)) return 1;
    if ((f & ZVSD_ROLE_VIA_PEER_UP) && !(f & ZVSD_ROLE_PEER_UP_P2P)) return 2;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Attribute ACL: parsing

namespace {

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// out starts with one empty field, so empty text yields one empty field. A quote toggles the
// quoted state, so an unbalanced quote keeps the rest of the text in one field. Example:
// `CN;"a;b";1` gives CN, a;b and 1.
std::vector<std::string> split_fields(const char *text) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (const char *p = text; *p; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ';' && !quoted)
            out.emplace_back();
        else
            out.back() += *p;
    }
    for (auto &f : out) f = trim(f);
    return out;
}

// Using <= processes the item after the last separator, and empty or blank items are dropped.
// Example: "80, ,443" gives 80 and 443.
std::vector<std::string> split_items(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t q = s.find(sep, start);
        if (q == std::string::npos) q = s.size();
        std::string item = trim(s.substr(start, q - start));
        if (!item.empty()) out.push_back(item);
        start = q + 1;
    }
    return out;
}

// Decimal number of at most max_digits digits covering the whole text.
bool parse_uint(const std::string &s, unsigned max_digits, unsigned long max_value, unsigned long *out) {
    // The digit limit keeps v from overflowing before the range test and rejects over-long
    // zero-padded text. An empty string fails.
    if (s.empty() || s.size() > max_digits) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > max_value) return false;
    *out = v;
    return true;
}

// Dotted quad (four groups of 1 to 3 digits, each <= 255); host order.
bool parse_ipv4(const std::string &s, uint32_t *host) {
    uint32_t v = 0;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = i < 3 ? s.find('.', pos) : s.size();
        if (dot == std::string::npos) return false;
        unsigned long g;
        if (!parse_uint(s.substr(pos, dot - pos), 3, 255, &g)) return false;
        v = (v << 8) | uint32_t(g);
        pos = dot + 1;
    }
    *host = v;
    return true;
}

// A rule field of "any" or an unconfigured location always takes the rule. Otherwise the
// comparison ignores case, so an empty rule field does not take a configured location.
bool location_takes(const std::string &rule, const char *configured) {
    return rule == "any" || !configured || !*configured || strcasecmp(rule.c_str(), configured) == 0;
}

// Comparison is exact and case-sensitive. Other text, including an empty field, gives
// ZVSD_AA_PROTO_BAD.
uint8_t proto_code(const std::string &s) {
    if (s == "any") return ZVSD_AA_PROTO_ANY;
    if (s == "tcp") return ZVSD_AA_PROTO_TCP;
    if (s == "udp") return ZVSD_AA_PROTO_UDP;
    if (s == "tcp+udp") return ZVSD_AA_PROTO_TCPUDP;
    if (s == "icmp") return ZVSD_AA_PROTO_ICMP;
    return ZVSD_AA_PROTO_BAD;
}

// Destination list: addresses, address/prefix, first-last ranges. A present list whose
// items are all unusable yields an empty set that matches nothing, never "any".
void parse_dest(const std::string &field, zvsd_aclattr_rule_t *rule) {
    // The set is created before parsing, so dest is non-null even when every item fails.
    rule->dest = zv_ipset_create(ZV_IPSET_MIN_BUCKETS, nullptr, nullptr);
    for (const std::string &item : split_items(field, ',')) {
        uint32_t a, b;
        size_t dash = item.find('-'), slash = item.find('/');
        bool ok = false;
        if (dash != std::string::npos) {
            ok = parse_ipv4(trim(item.substr(0, dash)), &a) && parse_ipv4(trim(item.substr(dash + 1)), &b) &&
                 a <= b;
            if (ok) {
                if (a == 0 && b == 0xffffffffu)
                    rule->dest_all = 1;
                else
                    zv_ipset_add_range(a, b, rule->dest);
            }
        } else if (slash != std::string::npos) {
            unsigned long p;
            ok = parse_ipv4(item.substr(0, slash), &a) && parse_uint(item.substr(slash + 1), 2, 32, &p);
            if (ok) {
                if (p == 0)
                    rule->dest_all = 1;
                else
                    zv_ipset_add(rule->dest, htonl(a), unsigned(p), rule);
            }
        } else {
            // A bare address is stored as a /32 entry.
            ok = parse_ipv4(item, &a);
            if (ok) zv_ipset_add(rule->dest, htonl(a), 32, rule);
        }
        if (!ok) ZV_WARN("aclattr: cannot parse destination `%s`\n", item.c_str());
    }
}

// Port list: ports and low-high ranges. As for destinations, a present list with no
// usable item matches nothing.
zvsd_port_range_t *parse_ports(const std::string &field, uint16_t *count) {
    std::vector<std::string> items = split_items(field, ',');
    // The one spare entry keeps the allocation non-empty when no item is present, so the list
    // pointer is non-null with a count of 0.
    auto *ranges = static_cast<zvsd_port_range_t *>(zv_calloc(items.size() + 1, sizeof(zvsd_port_range_t)));
    uint16_t n = 0;
    for (const std::string &item : items) {
        unsigned long lo, hi;
        size_t dash = item.find('-');
        bool ok;
        if (dash != std::string::npos)
            ok = parse_uint(trim(item.substr(0, dash)), 5, 65535, &lo) &&
                 parse_uint(trim(item.substr(dash + 1)), 5, 65535, &hi) && lo <= hi;
        else
            ok = parse_uint(item, 5, 65535, &lo) && (hi = lo, true);
        // The cap keeps n within the uint16_t count.
        if (!ok || n == UINT16_MAX) {
            ZV_WARN("aclattr: cannot parse port `%s`\n", item.c_str());
            continue;
        }
        ranges[n].low = uint16_t(lo);
        ranges[n].high = uint16_t(hi);
        ++n;
    }
    *count = n;
    return ranges;
}

}  // namespace

// Both outputs are zeroed first, so every failure leaves the window [0, 0]. Whitespace is trimmed
// only at the ends of the whole text.
bool zvsd_aclattr_window(const char *text, uint32_t *start, uint32_t *end) {
    *start = *end = 0;
    if (!text) return false;
    std::string s = trim(text);
    size_t dash = s.find('-');
    if (dash == std::string::npos) return false;
    uint32_t v[2];
    std::string half[2] = {s.substr(0, dash), s.substr(dash + 1)};
    for (int i = 0; i < 2; ++i) {
        size_t colon = half[i].find(':');
        unsigned long h, m;
        if (colon == std::string::npos || !parse_uint(half[i].substr(0, colon), 2, 23, &h) ||
            !parse_uint(half[i].substr(colon + 1), 2, 59, &m))
            return false;
        // Example: "08:30-17:45" gives start 30600 and end 63900 + 59 = 63959, so the last minute
        // counts in full. One-digit hours and minutes are accepted.
        v[i] = uint32_t(h * 3600 + m * 60);
    }
    *start = v[0];
    *end = v[1] + 59;
    return true;
}

zvsd_aclattr_rule_t *zvsd_aclattr_parse(const char *text, const char *country, const char *province) {
    if (!text) return nullptr;
    std::vector<std::string> f = split_fields(text);
    // Padding to eleven fields lets missing trailing fields read as empty strings. Fields 4 and 9
    // are not read.
    f.resize(std::max<size_t>(f.size(), 11));
    if (!location_takes(f[0], country) || !location_takes(f[1], province)) return nullptr;

    auto *rule = static_cast<zvsd_aclattr_rule_t *>(zv_calloc(1, sizeof(zvsd_aclattr_rule_t)));
    unsigned long action = 0;
    // Valid text of up to 255 is taken as is. Anything else falls back to strtoul keeping the low
    // byte: "256" gives 0 (drop) and "abc" gives 0. An empty field stays 0.
    if (!parse_uint(f[2], 3, 255, &action) && !f[2].empty())
        action = strtoul(f[2].c_str(), nullptr, 10) & 0xff;
    rule->action = uint8_t(action);
    // An empty destination field leaves dest null, meaning any destination.
    if (!f[4].empty()) parse_dest(f[4], rule);
    rule->proto = proto_code(f[5]);
    // An empty port field leaves the list null, meaning any port.
    if (!f[6].empty()) rule->sports = parse_ports(f[6], &rule->nsports);
    if (!f[7].empty()) rule->dports = parse_ports(f[7], &rule->ndports);
    // Digits 1..7 set bits 0..6, so "135" gives 0x15 (Monday, Wednesday, Friday). Other characters
    // are ignored, so a field without such digits yields 0 and the rule never matches.
    if (f[9].empty()) {
        rule->weekdays = 0x7f;
    } else {
        for (char c : f[9])
            if (c >= '1' && c <= '7') rule->weekdays |= uint8_t(1u << (c - '1'));
    }
    // The result is not checked; a malformed or empty window stays [0, 0] as set by
    // zvsd_aclattr_window.
    zvsd_aclattr_window(f[10].c_str(), &rule->start, &rule->end);
    ZV_INFO("add acl rule:dest %s proto=%s sport=%s dport=%s act=%s\n", f[4].c_str(), f[5].c_str(),
            f[6].c_str(), f[7].c_str(), f[2].c_str());
    return rule;
}

void zvsd_aclattr_rule_free(zvsd_aclattr_rule_t *rule) {
    if (!rule) return;
    zv_ipset_destroy(rule->dest);
    free(rule->sports);
    free(rule->dports);
    free(rule);
}

// The head is reset to null, so the list can be reloaded or freed again.
void zvsd_aclattr_list_free(zvsd_aclattr_rule_t **head) {
    zvsd_aclattr_rule_t *r = *head;
    while (r) {
        zvsd_aclattr_rule_t *n = r->next;
        zvsd_aclattr_rule_free(r);
        r = n;
    }
    *head = nullptr;
}

// ---------------------------------------------------------------------------------------
// Attribute ACL: matching

namespace {

bool in_ranges(const zvsd_port_range_t *r, uint16_t n, uint16_t port) {
    for (uint16_t i = 0; i < n; ++i)
        if (port >= r[i].low && port <= r[i].high) return true;
    return false;
}

// ZVSD_AA_PROTO_BAD never matches, and protocols other than ICMP, TCP and UDP match only
// ZVSD_AA_PROTO_ANY.
bool proto_matches(uint8_t code, uint8_t proto) {
    if (code == ZVSD_AA_PROTO_ANY) return true;
    switch (proto) {
        case ZVSD_IPPROTO_ICMP:
            return code == ZVSD_AA_PROTO_ICMP;
        case ZVSD_IPPROTO_TCP:
            return code == ZVSD_AA_PROTO_TCP || code == ZVSD_AA_PROTO_TCPUDP;
        case ZVSD_IPPROTO_UDP:
            return code == ZVSD_AA_PROTO_UDP || code == ZVSD_AA_PROTO_TCPUDP;
        default:
            return false;
    }
}

}  // namespace

int zvsd_aclattr_eval(const zvsd_aclattr_rule_t *rules, const zvsd_pkt_info_t *pkt, int weekday,
                      uint32_t second_of_day) {
    // Ports exist only for TCP and UDP; a rule with port ranges matches nothing else.
    const bool has_ports = pkt->has_l4 && (pkt->proto == ZVSD_IPPROTO_TCP || pkt->proto == ZVSD_IPPROTO_UDP);
    // The ports are converted to host order to compare with the parsed ranges. They are used only
    // when has_ports holds.
    const uint16_t sport = ntohs(pkt->word1), dport = ntohs(pkt->word2);
    for (const zvsd_aclattr_rule_t *r = rules; r; r = r->next) {
        if (!proto_matches(r->proto, pkt->proto)) continue;
        // A null set or dest_all matches any destination. Otherwise daddr is looked up as stored
        // in the packet.
        if (r->dest && !r->dest_all && !zv_ipset_find(r->dest, pkt->daddr)) continue;
        if (r->sports && !(has_ports && in_ranges(r->sports, r->nsports, sport))) continue;
        if (r->dports && !(has_ports && in_ranges(r->dports, r->ndports, dport))) continue;
        // A weekday outside 0..6 matches no rule.
        if (weekday < 0 || weekday > 6 || !(r->weekdays & (1u << weekday))) continue;
        // Example: a window from 22:00 to 06:00 gives start 79200 and end 21659. With start > end,
        // seconds >= 79200 or <= 21659 match.
        bool in_window = r->start <= r->end ? (second_of_day >= r->start && second_of_day <= r->end)
                                            : (second_of_day >= r->start || second_of_day <= r->end);
        if (!in_window) continue;
        return r->action ? 1 : 0;
    }
    // An empty list or a packet matched by no rule passes.
    return 1;
}

// ---------------------------------------------------------------------------------------
// The client's rule list

namespace {

// Head of the rules owned here, built by zvsd_aclattr_load and freed by zvsd_aclattr_clear.
zvsd_aclattr_rule_t *g_rules;
zvsd_localtime_fn g_clock;
// Local time of the system clock, cached per wall-clock second.
time_t g_cached_sec = -1;
int g_cached_weekday;
uint32_t g_cached_second;

void now_local(int *weekday, uint32_t *second) {
    struct tm tm;
    // An injected clock is read on every call and is never cached.
    if (g_clock) {
        g_clock(&tm);
    } else {
        time_t now = time(nullptr);
        // Within the same wall-clock second the cached result avoids another localtime_r.
        if (now == g_cached_sec) {
            *weekday = g_cached_weekday;
            *second = g_cached_second;
            return;
        }
        localtime_r(&now, &tm);
        g_cached_sec = now;
    }
    *weekday = (tm.tm_wday + 6) % 7;  // tm_wday counts from Sunday
    uint32_t s = uint32_t(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    *second = s > 86399 ? 86399 : s;  // leap second
    // Only system-clock results are cached, so an injected clock never fills the cache.
    if (!g_clock) {
        g_cached_weekday = *weekday;
        g_cached_second = *second;
    }
}

}  // namespace

void zvsd_aclattr_clear(void) {
    ZV_INFO("clear all aclattr\n");
    zvsd_aclattr_list_free(&g_rules);
}

void zvsd_aclattr_load(const zvsd_clt_t *clt) {
    if (!clt) return;
    // Empty strings are used only for the log line; the parser receives the raw, possibly null,
    // fields, which location_takes treats as unconfigured.
    const char *country = clt->country ? clt->country : "";
    const char *province = clt->province ? clt->province : "";
    ZV_INFO("current location is %s:%s", country, province);
    if (!clt->acl_attr) return;
    // Rules are appended after the existing list, so a load without a prior clear accumulates
    // rules.
    zvsd_aclattr_rule_t **tail = &g_rules;
    while (*tail) tail = &(*tail)->next;
    for (const zv_text_t *t = clt->acl_attr->rules; t; t = t->next) {
        zvsd_aclattr_rule_t *r = zvsd_aclattr_parse(t->text, clt->country, clt->province);
        // Rules for other locations are skipped, and the rest keep their configured order.
        if (!r) continue;
        *tail = r;
        tail = &r->next;
    }
}

void zvsd_acl_attr_compile(zvsd_clt_t *clt) {
    zvsd_aclattr_clear();
    zvsd_aclattr_load(clt);
}

const zvsd_aclattr_rule_t *zvsd_aclattr_rules(void) {
    return g_rules;
}

int zvsd_aclattr_check(const uint8_t *pkt, size_t len) {
    // With no rules every packet passes without being parsed.
    if (!g_rules) return 1;
    zvsd_pkt_info_t info;
    // The IP packet starts ZVSD_PKT_ROOM bytes in. A shorter buffer or a parse failure is dropped
    // (0).
    if (!pkt || len < ZVSD_PKT_ROOM || !zvsd_pkt_parse(pkt + ZVSD_PKT_ROOM, len - ZVSD_PKT_ROOM, &info))
        return 0;
    int weekday;
    uint32_t second;
    now_local(&weekday, &second);
    return zvsd_aclattr_eval(g_rules, &info, weekday, second);
}

void zvsd_aclattr_set_clock(zvsd_localtime_fn fn) {
    g_clock = fn;
    // Resetting the cache forces a fresh system-clock read once the injected clock is removed.
    g_cached_sec = -1;
}

// ---------------------------------------------------------------------------------------
// Flow hash

uint8_t zvsd_flow_hash_pkt(const zvsd_pkt_info_t *pkt) {
    // Without an L4 header the ports are 0; zvsd_flow_hash also zeroes them for protocols other
    // than TCP and UDP.
    return zvsd_flow_hash(pkt->proto, pkt->saddr, pkt->daddr, pkt->has_l4 ? pkt->word1 : 0,
                          pkt->has_l4 ? pkt->word2 : 0);
}
