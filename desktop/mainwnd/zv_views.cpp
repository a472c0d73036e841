/*
 * Implements the main window's list views. The network view rebuilds its member tree from the web
 * API client's group list, keeping only groups that contain the own member and hiding client-type
 * rows and the own member; it then sets each member's picture and the group counts from the
 * engine's node state. Its timer updates states on most ticks and rebuilds on every
 * kRebuildEvery-th. A context-menu action's object name is fed back through Command, and connect,
 * ping and speed test look the selected member up again by user id. The app view lists the
 * selected network's applications, refreshes them on its timer, and opens only http or https
 * addresses.
 */
#include "zv_views.h"

#include "CWebApi.h"
#include "zv_app_setting.h"
#include "zv_lists.h"

#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

// brower == 1 selects the custom program path from the settings; any other value leaves the
// program empty, so the desktop's default handler opens the URL. Without openUrl nothing opens and
// false is returned.
bool ZvOpenUrlWithSetting(const ZvMainServices &s, const QString &url) {
    if (!s.openUrl) return false;
    QString program;
    if (s.settings && s.settings->brower == 1) program = s.settings->custompath;
    return s.openUrl(url, program);
}

bool ZvIsWebUrl(const QString &url) {
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && (u.scheme() == u"http" || u.scheme() == u"https") && !u.host().isEmpty();
}

QString ZvMemberUrl(const QString &member_ip) {
    return QStringLiteral("http://%1/").arg(member_ip.section(u'/', 0, 0));
}

// ---------------------------------------------------------------- CZvView
CZvView::CZvView(int kind, const ZvMainServices &services, QWidget *owner)
    : m_s(services), m_owner(owner), m_kind(kind) {
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
}

// The text is stored first, and "refresh" then makes each view filter again with it: the network
// view rebuilds and the app view refills.
void CZvView::SetSearchText(const QString &text) {
    m_search = text;
    Command(QStringLiteral("refresh"));
}

// ---------------------------------------------------------------- CZvNetworkView
CZvNetworkView::CZvNetworkView(const ZvMainServices &services, QWidget *owner) : CZvView(1, services, owner) {
    setObjectName(QStringLiteral("ZvNetworkView"));
}

void CZvNetworkView::Build() {
    m_list = new CFriendsUI(this);
    m_list->setObjectName(QStringLiteral("whole_list"));
    layout()->addWidget(m_list);
    // A click selects the item and opens or closes a group item; the list does both itself.
    connect(m_list, &CFriendsUI::menu, this, [this](FriendNode *n, QPoint global) {
        QMenu *menu = CreateNodeMenu(n);
        if (!menu) return;
        QAction *a = menu->exec(global);
        QString cmd = a ? a->objectName() : QString();
        delete menu;
        if (!cmd.isEmpty()) Command(cmd);
    });
    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, &CZvNetworkView::OnTimer);
    // The timer always exists, but it starts only when runTimers is set; tests call OnTimer
    // themselves.
    if (m_s.runTimers) m_timer->start();
}

bool CZvNetworkView::TimerActive() const {
    return m_timer && m_timer->isActive();
}

void CZvNetworkView::Stop() {
    if (m_timer) m_timer->stop();
}

void CZvNetworkView::OnTimer() {
    // Ticks before the kRebuildEvery-th only refresh states; that tick rebuilds the whole list and
    // restarts the count.
    if (++m_ticks < kRebuildEvery) {
        UpdateStates();
        return;
    }
    m_ticks = 0;
    Rebuild();
}

// Returns false for any other command, leaving it unhandled.
bool CZvNetworkView::Command(const QString &cmd) {
    if (cmd == u"show_node" || cmd == u"refresh")
        Rebuild();
    else if (cmd == u"show_status")
        UpdateStates();
    else if (cmd == u"Menu_Node_Connect")
        Connect();
    else if (cmd == u"Menu_Node_Ping")
        Ping();
    else if (cmd == u"Menu_Node_Perf")
        Perf();
    else
        return false;
    return true;
}

void CZvNetworkView::Rebuild() {
    if (!m_list || !m_s.web) return;
    // What the user had open and selected survives the rebuild.
    QString expanded;
    // Open groups are remembered by name, as ",A,,B,", and matched below as ",name,", so groups
    // that share a name open together.
    for (auto it = m_groups.cbegin(); it != m_groups.cend(); ++it)
        if (it.key()->expanded) expanded += u',' + it.value() + u',';
    // The selected member's id is taken before RemoveAll, so the same member can be selected again
    // afterwards.
    const QString selected = m_list->SelectedMemberId();
    m_list->RemoveAll();
    m_groups.clear();
    m_states.clear();

    CWebApi &api = *m_s.web;
    {
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        const std::string own = ZvOwnMember(m_s).second.toStdString();
        auto &groups = api.GroupList();
        FriendNode *reselect = nullptr;
        for (int gi = 0; gi < groups.Count(); ++gi) {
            GroupEntry *grp = groups.At(gi);
            bool mine = false;
            // A group appears only if the own member's address is one of its members.
            for (int mi = 0; mi < grp->members.Count() && !mine; ++mi)
                mine = grp->members.At(mi)->member_ip == own;
            if (!mine) continue;
            const QString key = u',' + grp->group_name + u',';
            // Skips the search when nothing was open, since any ",name," with a non-empty name is
            // at least three characters long.
            const bool open = expanded.size() >= 3 && expanded.contains(key);
            // The header starts as "（0/total-members）", where the total still counts the hidden
            // rows. UpdateStates then rewrites it with the shown rows only: group "11" above goes
            // from "（0/4）" to "（2/3）".
            FriendNode *gnode = m_list->AddNode(
                nullptr, QStringLiteral("%1（%2/%3）").arg(grp->group_name).arg(0).arg(grp->members.Count()),
                QString(), QString(), QString(), open);
            m_groups.insert(gnode, grp->group_name);
            for (int mi = 0; mi < grp->members.Count(); ++mi) {
                MemberEntry *m = grp->members.At(mi);
                if (m->type == "client" || m->member_ip == own) continue;
                const QString ip = QString::fromStdString(m->member_ip);
                // The search is a case-sensitive substring match on the remark or the address.
                if (!m_search.isEmpty() && !m->member_remark.contains(m_search) && !ip.contains(m_search))
                    continue;
                const QString id = QString::number(m->user_id);
                FriendNode *n =
                    m_list->AddNode(gnode, m->member_remark, id, ip,
                                    m->type == "route" ? QStringLiteral("images\\ico_list_01.png")
                                                       : QStringLiteral("images\\ico_list_02.png"),
                                    false);
                // Reselects only the first row whose id matches, so a member listed in two groups
                // is reselected in the first.
                if (!reselect && !selected.isEmpty() && id == selected) reselect = n;
            }
        }
        if (reselect) m_list->Select(reselect);
    }
    // Runs after the lock's scope has ended, and takes the lock again itself.
    UpdateStates();
}

void CZvNetworkView::UpdateStates() {
    if (!m_list) return;
    static const char *const kStateNames[] = {"offline", "direct", "relayed", "online", "disconnected"};
    static const char *const pictures[] = {"", "images\\device_direct.png", "images\\device_transfer.png",
                                           "images\\device_online.png", "images\\device_disconnect.png"};
    // The group items and their members as the list holds them; the member's state is asked by its id.
    std::unique_lock<std::recursive_mutex> g;
    // A default unique_lock owns nothing, so the lock is held across the loop only when a web API
    // client exists.
    if (m_s.web) g = std::unique_lock<std::recursive_mutex>(m_s.web->Lock());
    for (auto it = m_groups.cbegin(); it != m_groups.cend(); ++it) {
        FriendNode *gnode = it.key();
        int online = 0, offline = 0;
        for (FriendNode *n : gnode->children) {
            int st = m_s.nodeStatusEx ? m_s.nodeStatusEx(n->id.toUInt()) : 0;
            // Out-of-range states count as 0, which keeps the five-entry tables in range.
            if (st < 0 || st > 4) st = 0;
            QString picture = QString::fromLatin1(pictures[st]);
            // States 1..3 show the member online; 4 (disconnected) keeps its picture but greys it.
            m_list->SetMemberState(n, picture, st >= 1 && st <= 3);
            // The picture's name stays readable on the item (the label itself only holds the pixmap).
            if (n->item)
                if (auto *logo = n->item->findChild<QLabel *>(QStringLiteral("device_status_logo")))
                    logo->setProperty("bkimage", picture);
            // A change of a member's path goes to the program log, so that "relayed since when?"
            // has an answer there.
            int before = m_logged.value(n->id, 0);
            m_logged.insert(n->id, st);
            if (before != st && m_s.log)
                m_s.log(QStringLiteral("member %1 (%2) %3 -> %4")
                            .arg(n->id, n->name, QString::fromLatin1(kStateNames[before]),
                                 QString::fromLatin1(kStateNames[st])));
            m_states.insert(n->id, st);
            // Any non-zero state counts as online here, including 4 (disconnected), whose picture
            // is nonetheless greyed.
            if (st != 0)
                ++online;
            else
                ++offline;
        }
        m_list->SetGroupText(gnode,
                             QStringLiteral("%1（%2/%3）").arg(it.value()).arg(online).arg(online + offline));
    }
}

QMenu *CZvNetworkView::CreateNodeMenu(FriendNode *node) {
    // Only member rows at level 2 get a menu. The row is selected first, so the command chosen
    // afterwards acts on it.
    if (!node || CFriendsUI::IsGroup(node) || node->level != 2) return nullptr;
    m_list->Select(node);
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("menu_node"));
    auto add = [menu](const char *name, const QString &text) {
        QAction *a = menu->addAction(text);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    add("Menu_Node_Connect", tr("访问"));
    // The ping and speed-test entries are hidden while their openers are empty; the speed test is
    // enabled only for a member the list counts as online.
    add("Menu_Node_Ping", tr("ping"))->setVisible(static_cast<bool>(m_s.openPing));
    QAction *perf = add("Menu_Node_Perf", tr("测速"));
    perf->setVisible(static_cast<bool>(m_s.openPerf));
    perf->setEnabled(CFriendsUI::IsOnline(node));
    return menu;
}

CZvNetworkView::Found CZvNetworkView::FindSelected() {
    Found f;
    if (!m_list || !m_s.web) return f;
    // The first pass uses the current selection. If it has no id or matches no member, the list is
    // rebuilt (restoring the selection by id) and the search runs once more. The lock is taken
    // after Rebuild, inside each pass.
    for (int pass = 0; pass < 2 && !f.ok; ++pass) {
        if (pass == 1) Rebuild();
        const QString id = m_list->SelectedMemberId();
        if (id.isEmpty()) continue;
        CWebApi &api = *m_s.web;
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        auto &groups = api.GroupList();
        for (int gi = 0; gi < groups.Count() && !f.ok; ++gi) {
            auto &members = groups.At(gi)->members;
            for (int mi = 0; mi < members.Count(); ++mi) {
                MemberEntry *m = members.At(mi);
                if (QString::number(m->user_id) != id) continue;
                f.ok = true;
                f.remark = m->member_remark;
                f.addr = QString::fromStdString(m->member_ip);
                f.type = QString::fromStdString(m->type);
                // Leaves only this group's member loop; the outer loops stop because f.ok is set.
                break;
            }
        }
    }
    return f;
}

void CZvNetworkView::Connect() {
    Found f = FindSelected();
    if (f.ok) ZvOpenUrlWithSetting(m_s, ZvMemberUrl(f.addr));
}

void CZvNetworkView::Ping() {
    Found f = FindSelected();
    if (!f.ok || !m_s.openPing) return;
    // The prefix length is stripped from the address; the list is rebuilt once the ping window
    // returns.
    m_s.openPing(m_owner, f.remark, f.addr.section(u'/', 0, 0));
    Rebuild();
}

void CZvNetworkView::Perf() {
    Found f = FindSelected();
    if (!f.ok) return;
    // Router entries are refused with a message and get no speed test.
    if (f.type == u"route") {
        if (m_s.messageBox) m_s.messageBox(m_owner, tr("该设备不支持测速!"), tr("提示"), 0);
        return;
    }
    if (m_s.openPerf) m_s.openPerf(m_owner, f.remark, f.addr.section(u'/', 0, 0));
}

// ---------------------------------------------------------------- CZvAppView
CZvAppView::CZvAppView(const ZvMainServices &services, QWidget *owner) : CZvView(3, services, owner) {
    setObjectName(QStringLiteral("ZvAppView"));
}

void CZvAppView::Build() {
    m_list = new CSdwanAppListUI(this);
    m_list->setObjectName(QStringLiteral("app_list"));
    layout()->addWidget(m_list);
    connect(m_list, &CSdwanAppListUI::itemclick, this, &CZvAppView::OpenApp);
    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, &CZvAppView::OnTimer);
}

std::string CZvAppView::SelectedNetworkId() const {
    if (!m_s.web) return {};
    std::lock_guard<std::recursive_mutex> g(m_s.web->Lock());
    SdwanEntry *net = m_s.web->SdwanList().Selected();
    return net ? net->sdwan_id : std::string();
}

// The list is cleared and fetched again for the selected network; whatever the fetch leaves is
// shown. The timer starts only here, not in Build.
void CZvAppView::Reinit() {
    if (m_s.web) {
        m_apps.Clear();
        m_s.web->GetNetAppList(&m_apps, SelectedNetworkId());
    }
    Fill();
    if (m_s.runTimers && m_timer) m_timer->start();
}

bool CZvAppView::TimerActive() const {
    return m_timer && m_timer->isActive();
}

void CZvAppView::Stop() {
    if (m_timer) m_timer->stop();
}

void CZvAppView::OnTimer() {
    if (!m_s.web) return;
    InfoList<AppEntry> fresh;
    // Fetches into a separate list, so a failed request leaves the shown list as it was.
    if (!m_s.web->GetNetAppList(&fresh, SelectedNetworkId())) return;  // keep what is shown
    m_apps = std::move(fresh);
    Fill();
}

void CZvAppView::Fill() {
    if (!m_list) return;
    m_list->Clear();
    for (int i = 0; i < m_apps.Count(); ++i) {
        const AppEntry *a = m_apps.At(i);
        // The tag is the index into m_apps, so a click still finds the right entry while a search
        // hides other rows.
        if (m_search.isEmpty() || a->name.contains(m_search)) m_list->AddApp(a->name, QString(), i);
    }
}

bool CZvAppView::Command(const QString &cmd) {
    // A refresh refills from the stored list and makes no web request.
    if (cmd != u"refresh") return false;
    Fill();
    return true;
}

void CZvAppView::OpenApp(int tag) {
    const AppEntry *a = m_apps.At(tag);
    // When At gives no entry for the tag, nothing opens.
    if (!a) return;
    if (!ZvIsWebUrl(a->url)) {
        // Refused addresses are logged, cut to 200 characters.
        if (m_s.log) m_s.log(QStringLiteral("application url refused: %1").arg(a->url.left(200)));
        return;
    }
    ZvOpenUrlWithSetting(m_s, a->url);
}
