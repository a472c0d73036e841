// Member tables of the groups and the group choice for a peer.
#include "client/zv_sdwan_gframe.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "share/zv_hash.h"

namespace {

// The group's `members` pointer holds its frame; a null group gives null, which `find` also
// accepts.
zvsd_gframe_t *frame_of(const zvsd_cfg_group_t *g) {
    return g ? static_cast<zvsd_gframe_t *>(g->members) : nullptr;
}

zvsd_gmember_t *find(const zvsd_gframe_t *f, uint32_t uid) {
    if (!f) return nullptr;
    // Lookup hashes the id into one bucket chain and compares ids along it, so a null frame or an
    // unknown id gives null.
    for (zvsd_gmember_t *m = f->bucket[zv_hash32(uid) % ZVSD_GFRAME_BUCKETS]; m; m = m->bnext)
        if (m->uid == uid) return m;
    return nullptr;
}

// Finds or adds a member; null once the table holds its maximum.
zvsd_gmember_t *get(zvsd_gframe_t *f, uint32_t uid) {
    if (zvsd_gmember_t *m = find(f, uid)) return m;
    // Once the table is full, no new member is made; every caller then stops parsing the whole
    // family text, so later items are ignored.
    if (f->nmembers >= ZVSD_GFRAME_MAX_MEMBERS) return nullptr;
    // The zeroed allocation leaves `related` all zero and every `level` slot null, which
    // parse_family relies on when it tests `related[0]`.
    auto *m = static_cast<zvsd_gmember_t *>(zv_calloc(1, sizeof(zvsd_gmember_t)));
    m->uid = uid;
    uint32_t b = zv_hash32(uid) % ZVSD_GFRAME_BUCKETS;
    // New members go to the head of their bucket chain.
    m->bnext = f->bucket[b];
    f->bucket[b] = m;
    f->nmembers++;
    return m;
}

// Up to four decimal ids joined by '@'; missing ones are 0. Leading blanks of an id are
// skipped (as numbers elsewhere in the text are read; "5, 77" names 77); any other
// character ends an id.
void parse_ids(const char *s, const char *end, uint32_t out[4]) {
    // Zeroing first is what makes missing ids read as 0.
    memset(out, 0, 4 * sizeof(uint32_t));
    int n = 0;
    while (s < end && n < 4) {
        while (s < end && (*s == ' ' || *s == '\t')) s++;
        uint64_t v = 0;
        bool digits = false;
        while (s < end && *s >= '0' && *s <= '9') {
            v = v * 10 + uint64_t(*s - '0');
            // Values saturate instead of wrapping: "99999999999" yields 4294967295.
            if (v > 0xffffffffu) v = 0xffffffffu;
            digits = true;
            s++;
        }
        // A segment with no digits takes no slot: "@5" yields {5,0,0,0}, and "12x3@4" yields
        // {12,4,0,0} because the characters after the first non-digit are skipped up to '@'.
        if (digits) out[n++] = uint32_t(v);
        while (s < end && *s != '@') s++;  // skip to the next separator
        if (s < end) s++;
    }
}

void add_down(zvsd_gmember_t *up, zvsd_gmember_t *m) {
    // Each member appears at most once in an upstream member's `down` list, even when several
    // items link the same pair.
    for (zvsd_gmember_t *d = up->down; d; d = d->down_next)
        if (d == m) return;
    m->down_next = up->down;
    up->down = m;
}

void parse_family(zvsd_cfg_group_t *g, zvsd_gframe_t *f, uint32_t own) {
    const char *s = g->family ? g->family : "";
    // In frameworks 1, 2 and 4 an item reads "a@a2:b@b2": the ids left of ':' each take the ids on
    // the right as their upstream level. Every other framework only groups ids as related.
    bool layered = g->framework == 1 || g->framework == 2 || g->framework == 4;
    while (*s) {
        const char *e = strchr(s, ',');
        if (!e) e = s + strlen(s);
        if (layered) {
            const char *colon = static_cast<const char *>(memchr(s, ':', size_t(e - s)));
            uint32_t a_ids[4], b_ids[4];
            parse_ids(s, colon ? colon : e, a_ids);
            if (colon)
                parse_ids(colon + 1, e, b_ids);
            else
                memset(b_ids, 0, sizeof b_ids);
            for (uint32_t a : a_ids) {
                if (!a) continue;
                // The member's own item also sets the group's upstream list, with the ids right of
                // ':' or all zero.
                if (a == own) memcpy(g->upstream, b_ids, sizeof b_ids);
                zvsd_gmember_t *am = get(f, a);
                if (!am) return;
                memcpy(am->related, a_ids, sizeof a_ids);
                int slot = 0;
                for (uint32_t b : b_ids) {
                    // The upstream list ends at its first zero id or at a self reference, so
                    // "5:7@5@9" links 5 only to 7.
                    if (b == 0 || b == a) break;
                    zvsd_gmember_t *bm = get(f, b);
                    if (!bm) return;
                    // A member's own item (left of ':') names its related ids; an
                    // upstream list names them only for members without such an item.
                    if (!bm->related[0]) memcpy(bm->related, b_ids, sizeof b_ids);
                    // `level` slots fill in the order of the upstream ids, so `level[0]` is the
                    // first one and is the step that walk_up follows.
                    am->level[slot++] = bm;
                    add_down(bm, am);
                    // `count` counts links, not members; it bounds the upward walks below so that
                    // a cycle cannot loop forever.
                    f->count++;
                }
            }
        } else {
            uint32_t ids[4];
            parse_ids(s, e, ids);
            for (uint32_t id : ids) {
                if (!id) continue;
                zvsd_gmember_t *m = get(f, id);
                if (!m) return;
                memcpy(m->related, ids, sizeof ids);
            }
        }
        // This steps past the comma; at the text's end it stays on the terminator, and the loop
        // stops.
        s = *e ? e + 1 : e;
    }
}

bool in_level(const zvsd_gmember_t *m, const zvsd_gmember_t *x) {
    for (const zvsd_gmember_t *l : m->level)
        if (l == x) return true;
    return false;
}

// Levels above `from` (level k = the upstream level of level k-1's first member) until x is
// found: k, or 0 when not found within limit levels.
int walk_up(const zvsd_gmember_t *from, const zvsd_gmember_t *x, uint32_t limit) {
    const zvsd_gmember_t *m = from;
    for (uint32_t k = 1; m && k <= limit; k++) {
        // `k` is the number of levels climbed: x found in `from`'s own upstream level gives 1.
        if (in_level(m, x)) return int(k);
        m = m->level[0];
    }
    return 0;
}

bool among(const uint32_t ids[4], uint32_t uid) {
    for (int i = 0; i < 4; i++)
        if (ids[i] == uid && uid) return true;
    return false;
}

}  // namespace

extern "C" {

bool zvsd_group_parse(zvsd_clt_t *clt) {
    // With SD-WAN off there is nothing to parse, which counts as success. On an error the groups
    // handled before it keep their new frames.
    if (!clt || !clt->sdwan.enabled) return true;
    const uint32_t own = clt->sdwan.userid;
    for (zvsd_cfg_group_t *g = clt->groups; g; g = g->next) {
        if (g->framework > 4) {
            ZV_ERR("parser gframe error: invalid framework in group %u\n", g->groupid);
            return false;
        }
        // Any previous frame is released first, so parsing again replaces the table instead of
        // merging into it.
        zvsd_gframe_free(g->members);
        auto *f = static_cast<zvsd_gframe_t *>(zv_calloc(1, sizeof(zvsd_gframe_t)));
        g->members = f;
        // Framework 3 takes its members from the configured upstream ids, which need at least one
        // nonzero entry; the family items are then added to them.
        if (g->framework == 3) {
            bool any = false;
            for (uint32_t up : g->upstream)
                if (up) {
                    get(f, up);
                    any = true;
                }
            if (!any) {
                ZV_ERR("parser gframe error: need param upstream[1~4] in group %u\n", g->groupid);
                return false;
            }
        }
        parse_family(g, f, own);
        // Frameworks 1–3 must list this client itself; frameworks 0 and 4 may omit it.
        if ((g->framework == 1 || g->framework == 2 || g->framework == 3) && !find(f, own)) {
            ZV_ERR("parser gframe error: not find self userid %u in group %u\n", own, g->groupid);
            return false;
        }
        // The family text is freed once parsed, so a later parse of the same group sees an empty
        // family.
        free(g->family);
        g->family = nullptr;
    }
    return true;
}


void zvsd_gframe_free(void *frame) {
    auto *f = static_cast<zvsd_gframe_t *>(frame);
    if (!f) return;
    for (auto *&head : f->bucket)
        while (head) {
            zvsd_gmember_t *n = head->bnext;
            free(head);
            head = n;
        }
    free(f);
}

const zvsd_gmember_t *zvsd_gframe_member(const zvsd_cfg_group_t *g, uint32_t uid) {
    return find(frame_of(g), uid);
}

bool zvsd_gmember_lists(const zvsd_gmember_t *m, uint32_t uid) {
    return m && among(m->related, uid);
}

int zvsd_gframe_relation(const zvsd_cfg_group_t *g, uint32_t a, uint32_t b) {
    const zvsd_gframe_t *f = frame_of(g);
    const zvsd_gmember_t *ma = find(f, a), *mb = find(f, b);
    if (!ma || !mb) return 0;
    // A result of 1 means both have the same first upstream, and -1 means those upstreams share
    // their own first upstream. -(k+1) means a lies k levels above b, and k+1 means b lies k
    // levels above a. For example, a in b's direct upstream level gives -2.
    const zvsd_gmember_t *ua = ma->level[0], *ub = mb->level[0];
    if (ua && ua == ub) return 1;
    if (ua && ub && ua->level[0] && ua->level[0] == ub->level[0]) return -1;
    const uint32_t limit = uint32_t(f->count) + 1;
    if (int k = walk_up(mb, ma, limit)) return -(k + 1);
    if (int k = walk_up(ma, mb, limit)) return k + 1;
    return 0;
}

const zvsd_cfg_group_t *zvsd_gframe_choose(const zvsd_clt_t *clt, uint32_t v, uint32_t *flags,
                                           uint32_t upstream[4]) {
    if (!clt || !clt->groups) return nullptr;
    const uint32_t u = clt->sdwan.userid;
    bool layered = false;
    size_t n = 0;
    for (const zvsd_cfg_group_t *g = clt->groups; g; g = g->next) {
        n++;
        if (g->framework >= 1 && g->framework <= 4) layered = true;  // hub or hierarchical
    }
    // The views and their groups share an index, so the picked index selects both.
    std::vector<zvsd_frame_view_t> views(n);
    std::vector<const zvsd_cfg_group_t *> groups(n);
    size_t i = 0;
    for (const zvsd_cfg_group_t *g = clt->groups; g; g = g->next, i++) {
        const zvsd_gmember_t *mu = zvsd_gframe_member(g, u);
        zvsd_frame_view_t &w = views[i];
        w.groupid = g->groupid;
        w.framework = g->framework;
        w.allow_visavis = g->allow_visavis;
        w.allow_global = g->allow_global;
        w.relation = zvsd_gframe_relation(g, u, v);
        w.u_lists_v = zvsd_gmember_lists(mu, v);
        w.v_member = zvsd_gframe_member(g, v) != nullptr;
        w.u_upstream = among(g->upstream, u);
        w.v_upstream = among(g->upstream, v);
        groups[i] = g;
    }
    // Only flat groups and no virtual interfaces: the first group serves every peer.
    int pick = (!layered && !clt->viface) ? 0 : zvsd_frame_choose(views.data(), n);
    if (pick < 0) return nullptr;
    int up = ZVSD_UPSTREAM_KEEP;
    *flags = zvsd_frame_roles(&views[size_t(pick)], clt->sdwan.hotmodel, *flags, &up);
    const zvsd_cfg_group_t *g = groups[size_t(pick)];
    if (up == ZVSD_UPSTREAM_CLEAR) {
        memset(upstream, 0, 4 * sizeof(uint32_t));
    } else if (up == ZVSD_UPSTREAM_FROM_WALK) {
        const zvsd_gframe_t *f = frame_of(g);
        const zvsd_gmember_t *mu = find(f, u);
        const zvsd_gmember_t *m = find(f, v);
        // The walk climbs from v along `level[0]` until a level contains this client, then copies
        // that member's related ids. It stops after count+1 steps or at a member with no upstream,
        // leaving the array unchanged.
        for (uint32_t k = 0; m && k <= uint32_t(f->count); k++) {
            if (in_level(m, mu)) {
                memcpy(upstream, m->related, 4 * sizeof(uint32_t));
                break;
            }
            m = m->level[0];
        }
    }
    return g;
}

}  // extern "C"

// The configuration loader (a lower layer) reaches the parse and the release through this
// registration, made when this module is part of the program.
namespace {
bool frame_parse(zvsd_clt_t *clt) {
    return zvsd_group_parse(clt);
}
const zvsd_group_frame_ops_t k_frame_ops = {frame_parse, zvsd_gframe_free};
// The registration runs during static initialisation, before any configuration is loaded that
// needs it.
[[maybe_unused]] const bool g_frame_registered = (zvsd_config_set_group_frame(&k_frame_ops), true);
}  // namespace
