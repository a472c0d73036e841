// Access decisions: user and peer-to-peer ACL evaluation (rules, aclmode, own-id
// filtering), group framework choice and role bits, attribute-ACL parsing and matching
// (location, destination, protocol, ports, weekday and time window with an injected
// clock), and the flow hash.
#include "client/zv_sdwan_acl.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/zv_lookup3.h"
#include "ct_packets.h"
#include "share/zv_hash.h"

using cttest::ip;
using cttest::LogCapture;
using cttest::Pkt;

namespace {

// ---------------------------------------------------------------------------------------
// User ACL and peer-to-peer ACL

struct AclOwner {
    // Checks the access decisions with table-driven cases: each table lists inputs and the
    // expected result, and a loop compares them with the case as failure message. AclOwner and
    // Rules build the C structures for a test, own them and free them when they leave scope;
    // view() fills a group view with the fields the framework chooser reads. Attribute rules are
    // parsed for a location and evaluated against packets built by Pkt, with weekday and second
    // passed in directly or, in the client test, read through a replaced clock function that is
    // reset afterwards. The flow hash is compared with lookup3's final mix on random and fixed
    // inputs.
    zvsd_cfg_acl_t *acl = static_cast<zvsd_cfg_acl_t *>(calloc(1, sizeof(zvsd_cfg_acl_t)));
    // Builds an ACL record from rule texts, enabled flag, aclmode and uid set; the record comes
    // from calloc and zvsd_cfg_acl_free releases it in the destructor, so any client record given
    // acl must drop the pointer before the owner goes out of scope.
    AclOwner(const std::vector<const char *> &rules, uint8_t enabled = 0, uint8_t mode = 0,
             const std::vector<uint32_t> &uids = {}) {
        acl->enabled = enabled;
        acl->aclmode = mode;
        for (const char *r : rules) zv_text_append(&acl->rules, zv_text_new(r, strlen(r)));
        for (uint32_t u : uids) add_uid(u);
    }
    ~AclOwner() { zvsd_cfg_acl_free(acl); }
    // Inserts the uid twice: at the head of its hash bucket, picked by the low byte of
    // zv_hash32(uid), and at the end of the all list, whose head keeps the last entry in aprev.
    // Example: the first uid makes all point to it with aprev pointing to itself; a second is
    // linked after it and becomes all->aprev.
    void add_uid(uint32_t u) {
        auto *e = static_cast<zvsd_acl_uid_t *>(calloc(1, sizeof(zvsd_acl_uid_t)));
        e->uid = u;
        uint8_t b = zv_hash32(u) & 0xff;
        e->bnext = acl->bucket[b];
        if (e->bnext) e->bnext->bprev = e;
        acl->bucket[b] = e;
        if (!acl->all) {
            acl->all = e;
            e->aprev = e;
        } else {
            zvsd_acl_uid_t *last = acl->all->aprev;
            last->anext = e;
            e->aprev = last;
            acl->all->aprev = e;
        }
        acl->nuids++;
    }
    // Copies the rule texts in list order so whole lists can be compared with EXPECT_EQ.
    std::vector<std::string> rules() const {
        std::vector<std::string> out;
        for (const zv_text_t *t = acl->rules; t; t = t->next) out.push_back(t->text);
        return out;
    }
};

// The uid must equal a whole decimal item of the rule's list: '1:100,200' holds 100 and 200 but
// not 10 or 1000. The cases accept ';' as a separator and skip empty items, while '1:0100', '1100'
// and '1:100 ,200' do not hold 100, and '1', '1:' and an empty rule hold nothing.
TEST(AclRules, ItemsMatchAsWholeDecimalTexts) {
    struct Case {
        const char *rule;
        uint32_t uid;
        bool has;
    };
    const Case cases[] = {
        {"1:100,200", 100, true},
        {"1:100,200", 200, true},
        {"1:100,200", 10, false},
        {"1:100,200", 1000, false},
        {"1:100;200", 200, true},
        {"2 100", 100, true},
        {"1:0100", 100, false},
        {"1:100,,200", 200, true},
        {"1:", 1, false},
        {"1", 1, false},
        {"", 0, false},
        {"1100", 100, false},
        {"1:4294967295", 4294967295u, true},
        {"1:100 ,200", 100, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvsd_acl_rule_has(c.rule, c.uid), c.has) << c.rule << " / " << c.uid;
}

// zvsd_acl_state gives 1 or 2 for a naming rule with that action character, -1 for any other
// character and 0 when no rule names the uid, with the first naming rule deciding (case 5). At
// state 0 the table decides: disabled allows, aclmode 0 allows only uids in the set and aclmode 1
// refuses them. A naming rule wins over the set, as cases 3 and 11 show, and case 4 shows rules
// apply even with the table disabled.
TEST(AclRules, StateAndAllowed) {
    struct Case {
        const char *name;
        std::vector<const char *> rules;
        uint8_t enabled, mode;
        std::vector<uint32_t> set;
        uint32_t uid;
        int state;
        bool allowed;
    };
    const Case cases[] = {
        {"1 allow rule", {"1:7,9"}, 1, 0, {}, 9, 1, true},
        {"2 forced rule", {"2:7,9"}, 1, 0, {}, 9, 2, true},
        {"3 refusing rule beats the set", {"0:7,9"}, 1, 0, {9}, 9, -1, false},
        {"4 refusing character other than 0", {"x:7,9"}, 0, 0, {}, 9, -1, false},
        {"5 first naming rule decides", {"1:5,6", "0:7,9", "1:7,9"}, 1, 0, {}, 9, -1, false},
        {"6 no rule, table disabled", {"1:5,6"}, 0, 0, {}, 9, 0, true},
        {"7 no rule, aclmode 0, in set", {}, 1, 0, {9}, 9, 0, true},
        {"8 no rule, aclmode 0, not in set", {}, 1, 0, {8}, 9, 0, false},
        {"9 no rule, aclmode 1, in set", {}, 1, 1, {9}, 9, 0, false},
        {"10 no rule, aclmode 1, not in set", {}, 1, 1, {8}, 9, 0, true},
        {"11 rule allows despite aclmode 1 set", {"1:7,9"}, 1, 1, {9}, 9, 1, true},
    };
    for (const Case &c : cases) {
        AclOwner a(c.rules, c.enabled, c.mode, c.set);
        EXPECT_EQ(zvsd_acl_state(a.acl, c.uid), c.state) << c.name;
        EXPECT_EQ(zvsd_acl_allowed(a.acl, c.uid), c.allowed) << c.name;
    }
    // A missing table gives state 0 and allows every uid.
    EXPECT_EQ(zvsd_acl_state(nullptr, 9), 0);
    EXPECT_TRUE(zvsd_acl_allowed(nullptr, 9));
}

// zvsd_acl_check runs the checks named in the mask: CONNECT needs a group and a passing user ACL,
// P2P a passing peer-to-peer ACL, and both bits need both. A mask of 0 asks for nothing and
// passes, even for a uid the P2P table would refuse.
TEST(AclRules, CheckMasks) {
    // "0:10,40" does not name this client (1): it says nothing about peer 10, even though the
    // configuration apply has not deleted it here.
    AclOwner user({"0:10,40", "0:1,20"}, 1, 1, {30});
    AclOwner p2p({"2:1,10", "0:1,11"}, 1, 0, {10, 20});
    zvsd_clt_t clt{};
    clt.sdwan.userid = 1;
    clt.acl_user = user.acl;
    clt.acl_p2p = p2p.acl;
    struct Case {
        uint32_t uid;
        unsigned mask;
        bool has_group;
        bool ok;
    };
    const Case cases[] = {
        {10, ZVSD_ACL_CHK_CONNECT, true, true},    // user ACL: no rule naming 1, not in refuse set
        {10, ZVSD_ACL_CHK_CONNECT, false, false},  // no group
        {20, ZVSD_ACL_CHK_CONNECT, true, false},   // refused by a user rule
        {30, ZVSD_ACL_CHK_CONNECT, true, false},   // in the aclmode-1 set
        {10, ZVSD_ACL_CHK_P2P, false, true},       // forced rule
        {11, ZVSD_ACL_CHK_P2P, false, false},      // refusing rule
        {20, ZVSD_ACL_CHK_P2P, false, true},       // aclmode 0 set
        {40, ZVSD_ACL_CHK_P2P, false, false},      // not in the aclmode 0 set
        {40, 0, false, true},                      // nothing requested
        {20, ZVSD_ACL_CHK_CONNECT | ZVSD_ACL_CHK_P2P, true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvsd_acl_check(&clt, c.uid, c.mask, c.has_group), c.ok) << c.uid << " mask " << c.mask;
    EXPECT_EQ(zvsd_acl_state(p2p.acl, 10), ZVSD_ACL_FORCED);
    // The client record's pointers are cleared before the owners free the tables.
    clt.acl_user = clt.acl_p2p = nullptr;
}

// zvsd_acl_rules_keep_own removes each rule whose list lacks the own id, 7 here, and returns how
// many it removed: the first case drops two of four. '0:70,17' goes because neither 70 nor 17
// equals 7 as a whole item.
TEST(AclRules, KeepOwnDeletesRulesWithoutTheOwnId) {
    struct Case {
        std::vector<const char *> rules;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{"1:5,7", "1:6,8", "2:7;9", "0:70,17"}, {"1:5,7", "2:7;9"}},
        {{"1:6,8", "0:70,17"}, {}},
        {{"1:7,5"}, {"1:7,5"}},
        {{"0:70", "1:7"}, {"1:7"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        AclOwner a(c.rules);
        uint32_t before = zv_text_list_count(a.acl->rules);
        EXPECT_EQ(zvsd_acl_rules_keep_own(a.acl, 7), before - c.kept.size());
        EXPECT_EQ(a.rules(), c.kept);
        // The list stays well-formed: appending keeps order and the head's prev is the last.
        zv_text_append(&a.acl->rules, zv_text_new("1:7,99", 6));
        std::vector<std::string> want = c.kept;
        want.push_back("1:7,99");
        EXPECT_EQ(a.rules(), want);
        const zv_text_t *last = a.acl->rules;
        while (last->next) last = last->next;
        EXPECT_EQ(a.acl->rules->prev, last);
    }
    // The record form filters both tables by the own id; the rule without it has no
    // effect afterwards.
    AclOwner user({"0:7,20", "0:8,20"}, 1, 1), p2p({"2:7,20", "2:8,30"}, 1, 0);
    zvsd_clt_t clt{};
    clt.sdwan.userid = 7;
    clt.acl_user = user.acl;
    clt.acl_p2p = p2p.acl;
    // Filters both tables by the client's userid, so '2:8,30' is removed and peer 30 falls back to
    // state 0.
    zvsd_acl_keep_own(&clt);
    EXPECT_EQ(user.rules(), std::vector<std::string>{"0:7,20"});
    EXPECT_EQ(p2p.rules(), std::vector<std::string>{"2:7,20"});
    EXPECT_EQ(zvsd_acl_state(p2p.acl, 30), 0);
    clt.acl_user = clt.acl_p2p = nullptr;
}

// ---------------------------------------------------------------------------------------
// Group framework roles

zvsd_frame_view_t view(uint8_t fw, int r, bool v_member = false, bool u_lists_v = false, uint8_t visavis = 0,
                       uint8_t global = 0, bool u_up = false, bool v_up = false) {
    // Fills a group view from positional arguments; groupid is 100 plus the framework, so
    // framework 7 shows up as group 107 in the warning checked below. The remaining arguments are
    // R, whether V is a member, whether U lists V, the visavis and global permissions and whether
    // U or V is an upstream hub; everything else stays zero.
    zvsd_frame_view_t g{};
    g.groupid = 100 + fw;
    g.framework = fw;
    g.relation = r;
    g.v_member = v_member;
    g.u_lists_v = u_lists_v;
    g.allow_visavis = visavis;
    g.allow_global = global;
    g.u_upstream = u_up;
    g.v_upstream = v_up;
    return g;
}

// zvsd_frame_choose returns the index of the deciding group or -1. A group where U lists V, or
// framework 0 with V a member, is taken at once; framework 1 ranks above framework 2, which needs
// R of 2 or -2 unless visavis allows R = 1. On equal priority the first stays, except that a later
// hub group replaces it when V is a hub, and an unknown framework is skipped with a warning.
TEST(FrameRoles, GroupChoice) {
    struct Case {
        const char *name;
        std::vector<zvsd_frame_view_t> groups;
        int chosen;
    };
    const Case cases[] = {
        {"1 nothing qualifies", {view(1, 0), view(2, 3), view(4, 1)}, -1},
        {"2 U lists V: taken at once", {view(1, 2), view(2, 0, false, true)}, 1},
        {"3 framework 0 with V a member: at once", {view(1, 2), view(0, 0, true)}, 1},
        {"4 framework 0 without V behaves as 1", {view(0, -2)}, 0},
        {"5 framework 1 beats an earlier 2", {view(2, 2), view(1, 3)}, 1},
        {"6 framework 2 needs R = +-2", {view(2, 3), view(2, -2)}, 1},
        {"7 visavis with R = 1", {view(2, 1, false, false, 1)}, 0},
        {"8 R = 1 without visavis", {view(1, 1), view(2, 1)}, -1},
        {"9 equal priority keeps the first", {view(1, 2), view(1, -3)}, 0},
        {"10 framework 3 with V a member", {view(4, 0, true), view(3, 0, true)}, 1},
        {"11 later hub group without U/V hub keeps the first", {view(3, 0, true), view(3, 0, true)}, 0},
        {"12 later hub group where V is a hub replaces",
         {view(3, 0, true), view(3, 0, true, false, 0, 0, false, true)},
         1},
        {"13 hub group does not beat framework 2", {view(2, 2), view(3, 0, true, false, 0, 0, true)}, 0},
        {"14 framework 4 with allow_global and V a member", {view(4, 0, true, false, 0, 1)}, 0},
        {"15 framework 4 with allow_global, V not a member", {view(4, 0, false, false, 0, 1)}, -1},
        {"16 unknown framework is skipped", {view(7, 2), view(4, -2)}, 1},
    };
    for (const Case &c : cases) {
        LogCapture log(2);
        EXPECT_EQ(zvsd_frame_choose(c.groups.data(), c.groups.size()), c.chosen) << c.name;
        if (c.groups[0].framework == 7) {
            EXPECT_TRUE(log.has("WARN unknown framework 7 in group 107"));
        }
    }
}

// zvsd_frame_roles returns the new role bits for the chosen group and reports through its last
// argument how the upstream is to be treated. For framework 4 a negative R gives peer bits and a
// positive R group bits, R = -3 keeps only b3 and R = 5 only b1, and frameworks 0 and 1 clear bits
// 1 to 4. Other bits such as 1u pass through, and b5 is set for hotmodel when U lists V (case 14)
// and cleared otherwise (case 15).
TEST(FrameRoles, RoleBits) {
    constexpr uint32_t b1 = ZVSD_ROLE_VIA_GROUP_UP, b2 = ZVSD_ROLE_GROUP_UP_P2P, b3 = ZVSD_ROLE_VIA_PEER_UP,
                       b4 = ZVSD_ROLE_PEER_UP_P2P, b5 = ZVSD_ROLE_HOTMODEL;
    const uint32_t all = b1 | b2 | b3 | b4;
    struct Case {
        const char *name;
        zvsd_frame_view_t g;
        uint8_t hotmodel;
        uint32_t before, after;
        int upstream;
    };
    const Case cases[] = {
        {"1 fw4 R=-2", view(4, -2), 0, b1 | b2, b3 | b4, ZVSD_UPSTREAM_CLEAR},
        {"2 fw4 R=2", view(4, 2), 0, b3 | b4, b1 | b2, ZVSD_UPSTREAM_KEEP},
        {"3 fw4 R=-3", view(4, -3), 0, all, b3, ZVSD_UPSTREAM_FROM_WALK},
        {"4 fw4 R=5", view(4, 5), 0, all, b1, ZVSD_UPSTREAM_KEEP},
        {"5 fw4 R=0 allow_global", view(4, 0, true, false, 0, 1), 0, b3, b1, ZVSD_UPSTREAM_KEEP},
        {"6 fw4 R=1 visavis", view(4, 1, false, false, 1), 0, b4, b1, ZVSD_UPSTREAM_KEEP},
        {"7 fw4 R=0 neither: unchanged", view(4, 0), 0, b3 | b4, b3 | b4, ZVSD_UPSTREAM_KEEP},
        {"8 fw4 R=0 global but U lists V: unchanged", view(4, 0, true, true, 0, 1), 0, b2, b2,
         ZVSD_UPSTREAM_KEEP},
        {"9 fw3 U not a hub, V a hub", view(3, 0, true, false, 0, 0, false, true), 0, 0, b1 | b2,
         ZVSD_UPSTREAM_KEEP},
        {"10 fw3 U not a hub, V not", view(3, 0, true), 0, b2, b1, ZVSD_UPSTREAM_KEEP},
        {"11 fw3 U is a hub", view(3, 0, true, false, 0, 0, true), 0, b1 | b2 | b3, b3, ZVSD_UPSTREAM_KEEP},
        {"12 fw1 clears 1-4", view(1, 2), 0, all, 0, ZVSD_UPSTREAM_KEEP},
        {"13 fw0 clears 1-4", view(0, 0, true), 0, all | 1u, 1u, ZVSD_UPSTREAM_KEEP},
        {"14 hotmodel when U lists V", view(2, 0, false, true), 1, 0, b5, ZVSD_UPSTREAM_KEEP},
        {"15 hotmodel cleared otherwise", view(2, 2), 1, b5, 0, ZVSD_UPSTREAM_KEEP},
        {"16 reachable bit untouched", view(4, 2), 0, 1u, 1u | b1 | b2, ZVSD_UPSTREAM_KEEP},
    };
    for (const Case &c : cases) {
        int up = -1;
        EXPECT_EQ(zvsd_frame_roles(&c.g, c.hotmodel, c.before, &up), c.after) << c.name;
        EXPECT_EQ(up, c.upstream) << c.name;
    }
}

// Pairs flag sets with link permission and next hop: b1 alone gives no link and hop 1, b3 alone
// gives no link and hop 2, and adding the matching p2p bit allows the link with hop 0. b1|b3|b4
// allows the link yet still reports hop 1.
TEST(FrameRoles, LinkAndNextHop) {
    constexpr uint32_t b1 = ZVSD_ROLE_VIA_GROUP_UP, b2 = ZVSD_ROLE_GROUP_UP_P2P, b3 = ZVSD_ROLE_VIA_PEER_UP,
                       b4 = ZVSD_ROLE_PEER_UP_P2P;
    struct Case {
        uint32_t flags;
        bool link;
        int hop;
    };
    const Case cases[] = {{0, true, 0},       {b1, false, 1},      {b1 | b2, true, 0},     {b3, false, 2},
                          {b3 | b4, true, 0}, {b1 | b3, false, 1}, {b1 | b3 | b4, true, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(zvsd_roles_link_allowed(c.flags), c.link) << c.flags;
        EXPECT_EQ(zvsd_roles_next_hop(c.flags), c.hop) << c.flags;
    }
}

// ---------------------------------------------------------------------------------------
// Attribute ACL

struct Rules {
    zvsd_aclattr_rule_t *head = nullptr;
    // Parses each text for the given location and chains the returned rules in input order. A NULL
    // from the parser, as for a rule of another location, is left out, and the destructor frees
    // the chain with zvsd_aclattr_list_free.
    explicit Rules(const std::vector<const char *> &texts, const char *country = nullptr,
                   const char *province = nullptr) {
        LogCapture quiet(2);
        zvsd_aclattr_rule_t **tail = &head;
        for (const char *t : texts) {
            zvsd_aclattr_rule_t *r = zvsd_aclattr_parse(t, country, province);
            if (!r) continue;
            *tail = r;
            tail = &r->next;
        }
    }
    ~Rules() { zvsd_aclattr_list_free(&head); }
    size_t size() const {
        size_t n = 0;
        for (auto *r = head; r; r = r->next) ++n;
        return n;
    }
};

// Parses a built packet into the info the evaluator reads, skipping 4 leading bytes of
// Pkt::bytes(); a failed parse fails the calling test.
zvsd_pkt_info_t info_of(const Pkt &p) {
    auto b = p.bytes();
    zvsd_pkt_info_t info{};
    EXPECT_TRUE(zvsd_pkt_parse(b.data() + 4, b.size() - 4, &info));
    return info;
}

// Second of the day; e.g. hms(8, 30, 0) is 28800 + 1800 = 30600.
constexpr uint32_t hms(uint32_t h, uint32_t m, uint32_t s) {
    return h * 3600 + m * 60 + s;
}

// zvsd_aclattr_window turns 'HH:MM-HH:MM' into the start second and the last second of the end
// minute: '8:30-17:00' gives 30600 and 61259. A start after the end is kept as given, for windows
// over midnight. Leading spaces and a trailing carriage return are accepted; on failure both
// outputs become 0, which the preset 7 makes visible.
TEST(AclAttr, TimeWindowSyntax) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t start, end;
    };
    const Case cases[] = {
        {"00:00-23:59", true, 0, 86399},
        {"8:30-17:00", true, hms(8, 30, 0), hms(17, 0, 59)},
        {"22:00-06:00", true, hms(22, 0, 0), hms(6, 0, 59)},
        {"12:00-12:00", true, hms(12, 0, 0), hms(12, 0, 59)},
        {" 01:02-03:04\r", true, hms(1, 2, 0), hms(3, 4, 59)},
        {"", false, 0, 0},
        {"12:00", false, 0, 0},
        {"24:00-01:00", false, 0, 0},
        {"12:60-13:00", false, 0, 0},
        {"12:00-13:00x", false, 0, 0},
        {"1200-1300", false, 0, 0},
        {"-1:00-02:00", false, 0, 0},
        {"123:00-01:00", false, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t s = 7, e = 7;
        EXPECT_EQ(zvsd_aclattr_window(c.text, &s, &e), c.ok) << c.text;
        EXPECT_EQ(s, c.start) << c.text;
        EXPECT_EQ(e, c.end) << c.text;
    }
}

// The first two rule fields are country and province. 'any' matches everything, names compare
// regardless of case, and a client with no or empty location takes every rule; a client with a
// country but no province takes a province rule. A quoted country may contain ';'. A rule that is
// not taken comes back as NULL, so the list stays empty.
TEST(AclAttr, LocationDecidesWhichRulesAreTaken) {
    struct Case {
        const char *rule_loc;  // "country;province"
        const char *country;
        const char *province;
        bool taken;
    };
    const Case cases[] = {
        {"any;any", "CN", "Beijing", true},
        {"CN;any", "cn", "Beijing", true},
        {"CN;Beijing", "CN", "beijing", true},
        {"CN;Shanghai", "CN", "Beijing", false},
        {"US;any", "CN", "Beijing", false},
        {"US;Ohio", nullptr, nullptr, true},
        {"US;Ohio", "", "", true},
        {"any;Shanghai", "CN", "Beijing", false},
        {"any;Shanghai", "CN", nullptr, true},
        {"\"C;N\";any", "C;N", "x", true},
    };
    for (const Case &c : cases) {
        // Only the location varies; the rest of the rule is valid, so the location alone decides
        // whether it is taken.
        std::string text = std::string(c.rule_loc) + ";0;;10.0.0.0/8;tcp;;;;;00:00-23:59";
        Rules r({text.c_str()}, c.country, c.province);
        EXPECT_EQ(r.size(), c.taken ? 1u : 0u) << c.rule_loc << " at " << (c.country ? c.country : "(none)");
    }
}

// Evaluates a rule list against one packet at a weekday (0 is Monday, 6 Sunday, per cases 26 to
// 28) and a second of the day: 0 drops, 1 passes. After the location come action, an empty field,
// destinations, protocol, source ports, destination ports, another empty field, weekday digits and
// window. The first matching rule gives its action, a non-zero action passes, and no match passes;
// a rule without a window matches only second 0 (cases 5 and 6).
TEST(AclAttr, Matching) {
    const Pkt tcp10 = Pkt().tcp("10.1.0.2", 40000, "10.2.3.4", 443, 0x02);
    const Pkt udp10 = Pkt().udp("10.1.0.2", 5353, "10.2.3.4", 53);
    const Pkt icmp10 = Pkt().icmp("10.1.0.2", "10.2.3.4", 8, 1);
    const Pkt tcp192 = Pkt().tcp("10.1.0.2", 40000, "192.168.1.1", 443, 0x02);
    Pkt gre10 = Pkt().udp("10.1.0.2", 1, "10.2.3.4", 2);
    // Protocol 47 is named by none of tcp, udp or icmp, so only 'any' takes it (cases 11 and 12).
    gre10.proto = 47;
    const uint32_t noon = hms(12, 0, 0);
    struct Case {
        const char *name;
        std::vector<const char *> rules;
        Pkt pkt;
        int weekday;
        uint32_t second;
        int result;
    };
    const Case cases[] = {
        // The whole-day drop of TCP to 10/8 and its window-less twin.
        {"1 whole day, first second", {"any;any;0;;10.0.0.0/8;tcp;;;;;00:00-23:59"}, tcp10, 0, 0, 0},
        {"2 whole day, last second", {"any;any;0;;10.0.0.0/8;tcp;;;;;00:00-23:59"}, tcp10, 6, 86399, 0},
        {"3 other destination", {"any;any;0;;10.0.0.0/8;tcp;;;;;00:00-23:59"}, tcp192, 0, noon, 1},
        {"4 UDP not matched by tcp", {"any;any;0;;10.0.0.0/8;tcp;;;;;00:00-23:59"}, udp10, 0, noon, 1},
        {"5 no window: first second only", {"any;any;0;;10.0.0.0/8;tcp"}, tcp10, 2, 0, 0},
        {"6 no window: second 1 passes", {"any;any;0;;10.0.0.0/8;tcp"}, tcp10, 2, 1, 1},
        {"7 upper-case TCP matches nothing",
         {"any;any;0;;10.0.0.0/8;TCP;;;;;00:00-23:59"},
         tcp10,
         0,
         noon,
         1},
        // Protocol codes.
        {"8 tcp+udp takes UDP", {"any;any;0;;;tcp+udp;;;;;00:00-23:59"}, udp10, 0, noon, 0},
        {"9 tcp+udp leaves ICMP", {"any;any;0;;;tcp+udp;;;;;00:00-23:59"}, icmp10, 0, noon, 1},
        {"10 icmp", {"any;any;0;;;icmp;;;;;00:00-23:59"}, icmp10, 0, noon, 0},
        {"11 any takes other protocols", {"any;any;0;;;any;;;;;00:00-23:59"}, gre10, 0, noon, 0},
        {"12 udp leaves other protocols", {"any;any;0;;;udp;;;;;00:00-23:59"}, gre10, 0, noon, 1},
        // Ports: inclusive ends; ICMP has none.
        {"13 dport range low end", {"any;any;0;;;tcp;;443-444;;;00:00-23:59"}, tcp10, 0, noon, 0},
        {"14 dport range high end", {"any;any;0;;;tcp;;400-443;;;00:00-23:59"}, tcp10, 0, noon, 0},
        {"15 dport outside", {"any;any;0;;;tcp;;444-500,80;;;00:00-23:59"}, tcp10, 0, noon, 1},
        {"16 sport list", {"any;any;0;;;any;1,40000;;;;00:00-23:59"}, tcp10, 0, noon, 0},
        {"17 port rule leaves ICMP", {"any;any;0;;;any;;0-65535;;;00:00-23:59"}, icmp10, 0, noon, 1},
        {"18 unusable port list matches nothing", {"any;any;0;;;tcp;;http;;;00:00-23:59"}, tcp10, 0, noon, 1},
        // Destinations.
        {"19 range includes its ends",
         {"any;any;0;;10.2.3.0-10.2.3.4;any;;;;;00:00-23:59"},
         tcp10,
         0,
         noon,
         0},
        {"20 range excludes beyond", {"any;any;0;;10.2.3.5-10.2.3.9;any;;;;;00:00-23:59"}, tcp10, 0, noon, 1},
        {"21 bare address", {"any;any;0;;1.1.1.1,10.2.3.4;any;;;;;00:00-23:59"}, tcp10, 0, noon, 0},
        {"22 unusable address matches nothing",
         {"any;any;0;;10.2.3.400;any;;;;;00:00-23:59"},
         tcp10,
         0,
         noon,
         1},
        {"23 0.0.0.0/0 matches all", {"any;any;0;;0.0.0.0/0;any;;;;;00:00-23:59"}, tcp192, 0, noon, 0},
        // Weekdays: 1 Monday .. 7 Sunday.
        {"24 Saturday on Saturday", {"any;any;0;;;any;;;;6;00:00-23:59"}, tcp10, 5, noon, 0},
        {"25 Saturday on Friday", {"any;any;0;;;any;;;;6;00:00-23:59"}, tcp10, 4, noon, 1},
        {"26 Saturday on Sunday", {"any;any;0;;;any;;;;6;00:00-23:59"}, tcp10, 6, noon, 1},
        {"27 Sunday is 7", {"any;any;0;;;any;;;;17;00:00-23:59"}, tcp10, 6, noon, 0},
        {"28 Monday is 1", {"any;any;0;;;any;;;;17;00:00-23:59"}, tcp10, 0, noon, 0},
        {"29 no usable digit: never", {"any;any;0;;;any;;;;9x;00:00-23:59"}, tcp10, 0, noon, 1},
        // Window ends and the wrap over midnight.
        {"30 start inclusive", {"any;any;0;;;any;;;;;08:30-17:00"}, tcp10, 0, hms(8, 30, 0), 0},
        {"31 before start", {"any;any;0;;;any;;;;;08:30-17:00"}, tcp10, 0, hms(8, 29, 59), 1},
        {"32 end minute inclusive", {"any;any;0;;;any;;;;;08:30-17:00"}, tcp10, 0, hms(17, 0, 59), 0},
        {"33 after end", {"any;any;0;;;any;;;;;08:30-17:00"}, tcp10, 0, hms(17, 1, 0), 1},
        {"34 wrap: before start", {"any;any;0;;;any;;;;;22:00-06:00"}, tcp10, 0, hms(21, 59, 59), 1},
        {"35 wrap: at start", {"any;any;0;;;any;;;;;22:00-06:00"}, tcp10, 0, hms(22, 0, 0), 0},
        {"36 wrap: midnight", {"any;any;0;;;any;;;;;22:00-06:00"}, tcp10, 0, 0, 0},
        {"37 wrap: end minute", {"any;any;0;;;any;;;;;22:00-06:00"}, tcp10, 0, hms(6, 0, 59), 0},
        {"38 wrap: after end", {"any;any;0;;;any;;;;;22:00-06:00"}, tcp10, 0, hms(6, 1, 0), 1},
        // Order and actions.
        {"39 first match wins (pass)",
         {"any;any;1;;10.2.3.4;any;;;;;00:00-23:59", "any;any;0;;10.0.0.0/8;any;;;;;00:00-23:59"},
         tcp10,
         0,
         noon,
         1},
        {"40 first match wins (drop)",
         {"any;any;0;;10.2.3.4;any;;;;;00:00-23:59", "any;any;1;;10.0.0.0/8;any;;;;;00:00-23:59"},
         tcp10,
         0,
         noon,
         0},
        {"41 non-zero action passes", {"any;any;7;;;any;;;;;00:00-23:59"}, tcp10, 0, noon, 1},
        {"42 no rules pass", {}, tcp10, 0, noon, 1},
        {"43 rule of another location is not taken", {"US;Ohio;0;;;any;;;;;00:00-23:59"}, tcp10, 0, noon, 1},
    };
    // Every list is built for CN/Beijing, so the US rule of case 43 is dropped at parse time and
    // the packet passes.
    for (const Case &c : cases) {
        Rules r(c.rules, "CN", "Beijing");
        zvsd_pkt_info_t info = info_of(c.pkt);
        EXPECT_EQ(zvsd_aclattr_eval(r.head, &info, c.weekday, c.second), c.result) << c.name;
    }
}

// The client's list with the local time injected.
struct tm g_fake_tm;
// Clock hook that hands back whatever g_fake_tm holds, so each case sets the local time by filling
// that variable.
void fake_clock(struct tm *out) {
    *out = g_fake_tm;
}

// zvsd_acl_attr_compile parses the client's attribute rules for its country and province into a
// list the library keeps, read back through zvsd_aclattr_rules; zvsd_aclattr_check parses a raw
// packet, takes weekday and time from the installed clock and evaluates. tm_wday counts from
// Sunday as 0, while rule digits count Monday as 1, so '12345' covers Monday to Friday.
TEST(AclAttr, ClientListWithInjectedClock) {
    LogCapture log(0);
    zvsd_clt_t clt{};
    char country[] = "CN", province[] = "Beijing";
    clt.country = country;
    clt.province = province;
    // The attribute table is the same zvsd_cfg_acl_t record, so AclOwner builds it from the two
    // rule texts.
    AclOwner attr({"any;any;0;;10.0.0.0/8;tcp;;;;12345;09:00-17:59", "US;any;0;;;any;;;;;00:00-23:59"});
    clt.acl_attr = attr.acl;
    zvsd_acl_attr_compile(&clt);
    EXPECT_TRUE(log.has("INFO clear all aclattr"));
    EXPECT_TRUE(log.has("INFO current location is CN:Beijing"));
    EXPECT_TRUE(log.has("INFO add acl rule:dest 10.0.0.0/8 proto=tcp sport= dport= act=0"));
    ASSERT_NE(zvsd_aclattr_rules(), nullptr);
    EXPECT_EQ(zvsd_aclattr_rules()->next, nullptr) << "the US rule is not taken";

    // Installed after compiling and reset with nullptr once the checks are done.
    zvsd_aclattr_set_clock(fake_clock);
    auto tcp = Pkt().tcp("10.1.0.2", 40000, "10.2.3.4", 443, 0x02).bytes();
    auto udp = Pkt().udp("10.1.0.2", 40000, "10.2.3.4", 443).bytes();
    struct Case {
        int tm_wday;  // 0 Sunday
        int h, m, s;
        int tcp_result;
    };
    const Case cases[] = {
        {1, 9, 0, 0, 0},     // Monday, start of the window
        {1, 8, 59, 59, 1},   // Monday, before it
        {5, 17, 59, 59, 0},  // Friday, last second
        {5, 18, 0, 0, 1},    // Friday, after it
        {6, 12, 0, 0, 1},    // Saturday: not in the weekday mask
        {0, 12, 0, 0, 1},    // Sunday
    };
    for (const Case &c : cases) {
        g_fake_tm = {};
        g_fake_tm.tm_wday = c.tm_wday;
        g_fake_tm.tm_hour = c.h;
        g_fake_tm.tm_min = c.m;
        g_fake_tm.tm_sec = c.s;
        EXPECT_EQ(zvsd_aclattr_check(tcp.data(), tcp.size()), c.tcp_result) << c.tm_wday << " " << c.h;
        // The only rule taken covers tcp, so UDP passes at every time.
        EXPECT_EQ(zvsd_aclattr_check(udp.data(), udp.size()), 1);
    }
    // A packet that cannot be parsed is dropped while rules exist.
    const uint8_t junk[10] = {0, 0, 8, 0, 0x45};
    EXPECT_EQ(zvsd_aclattr_check(junk, sizeof junk), 0);
    zvsd_aclattr_set_clock(nullptr);

    // A new apply replaces the list; with no rules everything passes.
    clt.acl_attr = nullptr;
    zvsd_acl_attr_compile(&clt);
    EXPECT_EQ(zvsd_aclattr_rules(), nullptr);
    EXPECT_EQ(zvsd_aclattr_check(junk, sizeof junk), 1);
}

// ---------------------------------------------------------------------------------------
// Flow hash

TEST(FlowHash, FinalMixMatchesLookup3AndFlowsStayTogether) {
    // A fixed seed keeps the 1000 random triples the same on every run; each must give lookup3's
    // final c.
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
        uint32_t a = rng(), b = rng(), c = rng();
        uint32_t ra = a, rb = b, rc = c;
        zv_lookup3_final(&ra, &rb, &rc);
        ASSERT_EQ(zvsd_final_mix(a, b, c), rc) << i;
    }
    // Known value: protocol 17, 10.0.0.1 * 10.0.0.2 as stored, ports 1000 * 53.
    uint32_t s = ip("10.0.0.1"), d = ip("10.0.0.2");
    // The inputs are folded as the flow hash does: protocol into a, the product of both addresses
    // into b and the product of both ports in network order into c, each plus 0xdeadbeef, and the
    // hash is the low byte of the mixed c. As the products commute, swapping source and
    // destination leaves the hash unchanged.
    uint32_t a = 17 + 0xdeadbeefu, b = s * d + 0xdeadbeefu,
             c = uint32_t(htons(1000)) * htons(53) + 0xdeadbeefu;
    zv_lookup3_final(&a, &b, &c);
    EXPECT_EQ(zvsd_flow_hash(17, s, d, htons(1000), htons(53)), uint8_t(c));

    // Both directions of a flow share the hash; ports do not count for ICMP.
    const Pkt fwdp = Pkt().udp("10.1.0.2", 5353, "192.168.1.1", 53);
    // The reversed packet must hash the same as the forward one, which follows from the products
    // above.
    zvsd_pkt_info_t f = info_of(fwdp), r = info_of(fwdp.reversed());
    EXPECT_EQ(zvsd_flow_hash_pkt(&f), zvsd_flow_hash_pkt(&r));
    // Two ICMP packets that differ only in their last argument, 1 and 999, must hash alike, since
    // ports are not counted for ICMP.
    zvsd_pkt_info_t e1 = info_of(Pkt().icmp("10.1.0.2", "10.9.0.1", 8, 1));
    zvsd_pkt_info_t e2 = info_of(Pkt().icmp("10.1.0.2", "10.9.0.1", 8, 999));
    EXPECT_EQ(zvsd_flow_hash_pkt(&e1), zvsd_flow_hash_pkt(&e2));
    // Different flows spread over the 8-bit range.
    std::vector<int> seen(256);
    // 4096 source ports are hashed into the 256 possible values, and more than 200 distinct values
    // must appear.
    for (uint16_t p = 0; p < 4096; ++p) seen[zvsd_flow_hash(17, s, d, htons(p), htons(443))]++;
    int used = 0;
    for (int n : seen) used += n > 0;
    EXPECT_GT(used, 200);
}

}  // namespace
