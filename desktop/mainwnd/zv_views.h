// The views the main window shows below its tabs, one at a time: the network view (groups and member
// devices with their live connection state) and the applications view (web applications published in
// the network). Both take commands as texts ("refresh", "show_node", "show_status", the node menu's
// item names) and are stopped before the window removes them.
#pragma once

#include "zv_main_services.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "InfoList.h"

class CFriendsUI;
class CSdwanAppListUI;
class QMenu;
class QTimer;
struct FriendNode;

// Opens a URL with the browser chosen in the settings (brower 1: the program in custompath gets the
// URL; otherwise the desktop's default handler).
bool ZvOpenUrlWithSetting(const ZvMainServices &s, const QString &url);
// Whether a URL from the web service may be opened: http or https with a host. Anything else (file:,
// custom schemes that start programs) is refused.
bool ZvIsWebUrl(const QString &url);
// "http://%s/" with the part of a member address before its first "/".
QString ZvMemberUrl(const QString &member_ip);

class CZvView : public QWidget {
    Q_OBJECT
public:
    // kind as the window counts views: 1 network view, 3 applications view.
    CZvView(int kind, const ZvMainServices &services, QWidget *owner);
    int Kind() const { return m_kind; }
    QString SearchText() const { return m_search; }

    // Builds the view's controls (called once, right after construction).
    virtual void Build() = 0;
    // Sent by the window once the view is in place.
    virtual void Reinit() {}
    // A command text; returns true when the view knew it.
    virtual bool Command(const QString &cmd) = 0;
    // Stops the view's timer.
    virtual void Stop() = 0;
    // Stores the search text and runs "refresh".
    void SetSearchText(const QString &text);

protected:
    const ZvMainServices &m_s;
    QPointer<QWidget> m_owner;
    QString m_search;

private:
    int m_kind;
};

class CZvNetworkView : public CZvView {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 5000;  // timer 11
    static constexpr int kRebuildEvery = 12;

    CZvNetworkView(const ZvMainServices &services, QWidget *owner);
    void Build() override;
    bool Command(const QString &cmd) override;
    void Stop() override;

    CFriendsUI *List() const { return m_list; }
    // Timer 11: states on every tick, a rebuild on the twelfth.
    void OnTimer();
    int TimerCount() const { return m_ticks; }
    bool TimerActive() const;
    void Rebuild();
    void UpdateStates();
    // The node menu for a list item (null for a group item); the caller owns it.
    QMenu *CreateNodeMenu(FriendNode *node);
    // Node state as the list shows it (-1: no such member shown).
    int ShownState(const QString &user_id) const { return m_states.value(user_id, -1); }

private:
    struct Found {
        bool ok = false;
        QString remark, addr, type;
    };
    Found FindSelected();
    void Connect();
    void Ping();
    void Perf();

    CFriendsUI *m_list = nullptr;
    QTimer *m_timer = nullptr;
    int m_ticks = 0;
    // Group items with the group's name (the item text carries the counts).
    QHash<FriendNode *, QString> m_groups;
    QHash<QString, int> m_states;
    // Last state written to the program log per member (kept across rebuilds).
    QHash<QString, int> m_logged;
};

class CZvAppView : public CZvView {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 20000;  // timer 14

    CZvAppView(const ZvMainServices &services, QWidget *owner);
    void Build() override;
    void Reinit() override;
    bool Command(const QString &cmd) override;
    void Stop() override;

    CSdwanAppListUI *List() const { return m_list; }
    // Timer 14: fetch the list again; a failed fetch keeps the shown list.
    void OnTimer();
    bool TimerActive() const;
    int AppCount() const { return m_apps.Count(); }
    // "itemclick" with an item's tag (its position in the list).
    void OpenApp(int tag);

private:
    std::string SelectedNetworkId() const;
    void Fill();

    CSdwanAppListUI *m_list = nullptr;
    QTimer *m_timer = nullptr;
    InfoList<AppEntry> m_apps;
};
