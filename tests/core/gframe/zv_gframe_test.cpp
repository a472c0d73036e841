// Group member tables built from configuration texts, the way the loader builds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_acl.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_gframe.h"
#include "share/zv_sdwan_config.h"

namespace {

std::vector<std::string> &logs() {
    static std::vector<std::string> l;
    return l;
}
void on_event(unsigned, const char *text) {
    logs().push_back(text ? text : "");
}

const char *kServer =
    "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = 9\n"
    "p2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";

// Loads a record for own id `uid` with the given group sections.
struct Record {
    zvsd_clt_t *clt = nullptr;
    bool ok = false;
    Record(uint32_t uid, const std::string &groups) {
        logs().clear();
        zvsd_set_report(0);
        zvsd_set_callback(on_event);
        std::string text = "[sdwan_global]\nenabled = 1\nuserid = " + std::to_string(uid) +
                           "\naddress = 10.8.0.2/24\n" + groups + kServer;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt = zvsd_clt_new();
        ok = zvsd_clt_config_load(buf.data(), clt);
    }
    ~Record() {
        zvsd_clt_record_free(clt);
        zvsd_set_callback(nullptr);
    }
    const zvsd_cfg_group_t *group(uint32_t id) const {
        for (const zvsd_cfg_group_t *g = clt->groups; g; g = g->next)
            if (g->groupid == id) return g;
        return nullptr;
    }
};

bool logged(const std::string &part) {
    for (auto &l : logs())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// 30 at the top; 20 and 21 below it; 10 and 11 below 20; 12 below 21; 5 below 10.
const std::string kTree =
    "[sdwan_group]\ngroupid = 4\nframework = 4\nfamily = 20:30,10@11:20,21:30,12:21,5:10\n";

TEST(GroupFrame, ParseErrorsRefuseTheText) {
    struct Case {
        const char *name;
        std::string groups;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"framework above 4", "[sdwan_group]\ngroupid = 3\nframework = 5\n",
         "parser gframe error: invalid framework in group 3"},
        {"hub group without upstream ids", "[sdwan_group]\ngroupid = 6\nframework = 3\nfamily = 1@2\n",
         "parser gframe error: need param upstream[1~4] in group 6"},
        {"hierarchical group without the own id",
         "[sdwan_group]\ngroupid = 7\nframework = 1\nfamily = 20:30\n",
         "parser gframe error: not find self userid 10 in group 7"},
        {"hub group without the own id",
         "[sdwan_group]\ngroupid = 8\nframework = 3\nupstream = 30\nfamily = 20@21\n",
         "parser gframe error: not find self userid 10 in group 8"},
    };
    for (const auto &c : cases) {
        Record r(10, c.groups);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name;
    }
    Record flat(10, "[sdwan_group]\ngroupid = 9\nframework = 0\nfamily = 20@21\n");
    EXPECT_TRUE(flat.ok) << "a flat group need not list the own id";
}

TEST(GroupFrame, FamilyBuildsMembersAndTakesTheOwnUpstream) {
    Record r(10, kTree);
    ASSERT_TRUE(r.ok);
    const zvsd_cfg_group_t *g = r.group(4);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(nullptr, g->family) << "the text is released after the parse";
    for (uint32_t id : {30u, 20u, 21u, 10u, 11u, 12u, 5u})
        EXPECT_NE(nullptr, zvsd_gframe_member(g, id)) << id;
    EXPECT_EQ(nullptr, zvsd_gframe_member(g, 99));
    EXPECT_EQ(20u, g->upstream[0]) << "the own id's upstream level becomes the group's upstream";
    const zvsd_gmember_t *m10 = zvsd_gframe_member(g, 10);
    EXPECT_TRUE(zvsd_gmember_lists(m10, 11));
    EXPECT_FALSE(zvsd_gmember_lists(m10, 20));
}

TEST(GroupFrame, IdsSkipLeadingBlanks) {
    // "5, 77" names 77, as numbers elsewhere in the text are read.
    Record r(10, "[sdwan_group]\ngroupid = 9\nframework = 0\nfamily = \"10@40, 77, \t 78@ 79\"\n");
    ASSERT_TRUE(r.ok);
    const zvsd_cfg_group_t *g = r.group(9);
    ASSERT_NE(nullptr, g);
    for (uint32_t id : {10u, 77u, 78u})
        EXPECT_NE(nullptr, zvsd_gframe_member(g, id)) << id;
    EXPECT_EQ(nullptr, zvsd_gframe_member(g, 0)) << "a blank is no id 0";
    EXPECT_TRUE(zvsd_gmember_lists(zvsd_gframe_member(g, 78), 79));
}

TEST(GroupFrame, Relation) {
    Record r(10, kTree + "[sdwan_group]\ngroupid = 5\nframework = 4\nfamily = 1:2,2:1,3:4\n");
    ASSERT_TRUE(r.ok);
    const zvsd_cfg_group_t *g = r.group(4);
    struct Case {
        uint32_t a, b;
        int r;
    };
    const Case cases[] = {
        {10, 11, 1},                                        // same upstream member
        {10, 12, -1},                                       // their upstream members share their upstream
        {10, 20, 2},                                        // b one level above a
        {20, 10, -2},                                       // b one level below a
        {10, 30, 3},  {30, 5, -4}, {5, 30, 4}, {5, 12, 0},  // different branches, not siblings
        {10, 99, 0},                                        // not a member
        {99, 10, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.r, zvsd_gframe_relation(g, c.a, c.b)) << c.a << "," << c.b;
    // A family that loops answers within its bound.
    const zvsd_cfg_group_t *loop = r.group(5);
    EXPECT_EQ(-2, zvsd_gframe_relation(loop, 1, 2));
    EXPECT_EQ(0, zvsd_gframe_relation(loop, 1, 3));
}

TEST(GroupFrame, ChoiceAndRoleBits) {
    // Own id 10 in the tree; a flat group 9 lists 10 and 40.
    Record r(10, kTree + "[sdwan_group]\ngroupid = 9\nframework = 0\nfamily = 10@40\n");
    ASSERT_TRUE(r.ok);
    struct Case {
        uint32_t v;
        int group;  // -1 none
        uint32_t roles;
        uint32_t up0;  // the peer's first upstream id afterwards
    };
    constexpr uint32_t b1 = ZVSD_ROLE_VIA_GROUP_UP, b2 = ZVSD_ROLE_GROUP_UP_P2P, b3 = ZVSD_ROLE_VIA_PEER_UP,
                       b4 = ZVSD_ROLE_PEER_UP_P2P;
    const Case cases[] = {
        {40, 9, 0, 7},                  // listed with the own id in a flat group: taken at once
        {20, 4, b1 | b2, 7},            // directly above: through the group upstream, direct allowed
        {30, 4, b1, 7},                 // two levels above
        {5, 4, b3 | b4, 0},             // directly below: own upstream ids cleared
        {11, 4, b1 | b2 | b3 | b4, 7},  // listed with the own id: taken, stale bits unchanged
        {12, -1, 0, 7},                 // another branch
    };
    for (const auto &c : cases) {
        uint32_t flags = ZVSD_ROLE_MASK | 1u;  // stale bits; bit 0 is not the module's
        uint32_t up[4] = {7, 7, 7, 7};
        const zvsd_cfg_group_t *g = zvsd_gframe_choose(r.clt, c.v, &flags, up);
        if (c.group < 0) {
            EXPECT_EQ(nullptr, g) << c.v;
            EXPECT_EQ(ZVSD_ROLE_MASK | 1u, flags) << c.v << ": bits stay when no group is found";
            continue;
        }
        ASSERT_NE(nullptr, g) << c.v;
        EXPECT_EQ(uint32_t(c.group), g->groupid) << c.v;
        EXPECT_EQ(c.roles | 1u, flags & (b1 | b2 | b3 | b4 | 1u)) << c.v;
        EXPECT_EQ(c.up0, up[0]) << c.v;
    }
}

TEST(GroupFrame, WalkCopiesTheRelatedIdsOfTheMemberBelowTheOwnId) {
    // Own id 30 at the top; peer 5 three levels below: reached through 20's related ids.
    Record r(30, kTree);
    ASSERT_TRUE(r.ok);
    uint32_t flags = 0, up[4] = {};
    const zvsd_cfg_group_t *g = zvsd_gframe_choose(r.clt, 5, &flags, up);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(uint32_t(ZVSD_ROLE_VIA_PEER_UP), flags);
    EXPECT_EQ(20u, up[0]);
}

TEST(GroupFrame, FlatGroupsServeEveryPeerThroughTheFirstGroup) {
    Record r(10,
             "[sdwan_group]\ngroupid = 1\nfamily = 10@40\nhotmodel = 1\n"
             "[sdwan_group]\ngroupid = 2\nfamily = 50\n");
    ASSERT_TRUE(r.ok);
    uint32_t flags = ZVSD_ROLE_MASK, up[4] = {};
    const zvsd_cfg_group_t *g = zvsd_gframe_choose(r.clt, 77, &flags, up);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(2u, g->groupid) << "the group opened last comes first";
    EXPECT_EQ(0u, flags);
}

}  // namespace
