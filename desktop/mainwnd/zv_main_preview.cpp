// Screenshot previews of the main window and its menus with sample data: a network with two groups,
// member devices in every connection state, nothing started (no engines, no timers, no web requests:
// the sample web API client has no host).
#include "zv_main_preview.h"

#include "CMainFrame.h"
#include "CWebApi.h"
#include "zv_lists.h"
#include "zv_views.h"

#include <QMap>
#include <QMenu>

#include <mutex>

namespace {
// A sample member row: address (it may carry a prefix length, as "/24" shows), remark, type text,
// user id and a state column. The loop below does not copy the state into the entries; the states
// the view shows come from the map in SampleServices, keyed by user id.
struct SampleMember {
    const char *ip, *remark, *type;
    int user_id, state;
};
struct SampleGroup {
    const char *id, *name;
    QList<SampleMember> members;
};

// The own member's address appears in both groups, so both groups pass the network view's test
// that the own member belongs to the group. The view then leaves these rows out of the list.
const char *const kOwnIp = "10.201.0.12";

// Built on the first call and kept for the rest of the process, since the pointer is never
// deleted. Every preview shares this client and its lists; C++ makes the initialisation of the
// function-local static run once, even under concurrent calls.
CWebApi &SampleWeb() {
    static CWebApi *web = [] {
        auto *w = new CWebApi;  // no host: every request fails at once, quietly
        w->SetLogger([](const std::string &) {});
        // The lists are filled under the client's own recursive lock, the same lock every reader
        // of them takes.
        std::lock_guard<std::recursive_mutex> g(w->Lock());
        SdwanEntry *n = w->SdwanList().Add();
        n->sdwan_id = "1001";
        n->sdwan_name = QStringLiteral("总部网络");
        n->product_name = QStringLiteral("SD-WAN 企业版");
        n->port = 8001;
        SdwanEntry *n2 = w->SdwanList().Add();
        n2->pos = 1;
        n2->sdwan_id = "1002";
        n2->sdwan_name = QStringLiteral("门店网络");
        n2->product_name = QStringLiteral("SD-WAN 标准版");
        w->SdwanList().Select(0);
        // Group "11" holds, besides the own member, a router in state 1 and PCs in states 3 and 0;
        // group "12" holds states 2 and 4. With the own member left out, the view shows "（2/3）"
        // and "（2/2）" as online/total.
        const QList<SampleGroup> groups = {
            {"11",
             "北京办公室",
             {{"10.201.0.1", "北京路由器", "route", 5001, 1},
              {kOwnIp, "研发部笔记本", "client", 5012, 3},
              {"10.201.0.20", "设计部工作站", "pc", 5020, 3},
              {"10.201.0.21", "会议室电脑", "pc", 5021, 0}}},
            {"12",
             "上海分部",
             {{"10.201.1.1/24", "上海路由器", "route", 5101, 2},
              {"10.201.1.30", "财务电脑", "pc", 5130, 4},
              {kOwnIp, "研发部笔记本", "client", 5012, 3}}},
        };
        for (const SampleGroup &sg : groups) {
            GroupEntry *ge = w->GroupList().Add();
            ge->group_id = sg.id;
            ge->group_name = QString::fromUtf8(sg.name);
            for (const SampleMember &sm : sg.members) {
                MemberEntry *me = ge->members.Add();
                me->member_ip = sm.ip;
                me->member_remark = QString::fromUtf8(sm.remark);
                me->type = sm.type;
                me->user_id = sm.user_id;
            }
        }
        return w;
    }();
    return *web;
}

ZvMainServices SampleServices() {
    // Keyed by user id, as nodeStatusEx receives it; an id not in the map, such as the own
    // member's 5012, reports 0.
    static const QMap<unsigned, int> states = {{5001, 1}, {5020, 3}, {5021, 0}, {5101, 2}, {5130, 4}};
    ZvMainServices s;
    s.web = &SampleWeb();
    // Fixed remark and address, so ZvOwnMember returns these without reading the web API client.
    s.ownMember = [] {
        return std::pair<QString, QString>(QStringLiteral("研发部笔记本"), QString::fromLatin1(kOwnIp));
    };
    s.sdLogin = [] { return 1; };
    s.nodeStatusEx = [](unsigned id) { return states.value(id, 0); };
    // Only ok is set, so the window opens as though a usable virtual adapter had been found; every
    // other field keeps its default.
    s.chooseAdapters = [] {
        ZvAdapterChoice c;
        c.ok = true;
        return c;
    };
    // The optional windows are "present" so that the menus show every entry.
    s.openTraffic = [](QWidget *) {};
    s.openPing = [](QWidget *, const QString &, const QString &) {};
    s.openPerf = [](QWidget *, const QString &, const QString &) {};
    // Every message box answers 1 (OK) without showing anything.
    s.messageBox = [](QWidget *, const QString &, const QString &, int) { return 1; };
    // The clock stays at 0, and runTimers false keeps the window and its views from starting their
    // QTimers.
    s.nowMs = [] { return int64_t(0); };
    s.runTimers = false;
    return s;
}
}  // namespace

// Open builds the window; every group of the network view is then expanded, so member rows appear
// in the screenshot.
QWidget *ZvCreateMainWindowPreview(const QString &what) {
    auto *w = new CMainFrame(SampleServices());
    w->Open();
    auto *view = qobject_cast<CZvNetworkView *>(w->CurrentView());
    if (view && view->List()) {
        for (FriendNode *g : view->List()->Root()->children) view->List()->SetExpanded(g, true);
    }
    if (what == u"main_menu") return w->CreateMainMenu();
    if (what == u"tray_menu") return w->TrayMenu();
    if (what == u"node_menu") {
        // Picks the first member, in list order, that the list counts as online. With no such
        // member, CreateNodeMenu(nullptr) returns nullptr, and so does the preview.
        FriendNode *member = nullptr;
        if (view && view->List())
            for (FriendNode *g : view->List()->Root()->children)
                for (FriendNode *m : g->children)
                    if (!member && CFriendsUI::IsOnline(m)) member = m;
        if (QMenu *menu = view ? view->CreateNodeMenu(member) : nullptr) return menu;
        return nullptr;
    }
    return w;
}
