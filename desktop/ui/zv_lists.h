// List controls: the search field, the tree list of groups and member devices (FriendList) and the
// list of web applications (SdwanAppList). Their item layouts are forms (finder_item,
// friend_list_item, app_list_item) whose control names are the ones the windows look for.
#pragma once

#include "zv_controls.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace Ui {
class finder_item;
class friend_list_item;
class app_list_item;
}  // namespace Ui

// A search box: shows a hint button until clicked, then an edit; Return or the button sends "search".
class CSearchFieldUI : public QWidget {
    Q_OBJECT
    ZV_ATTRIBUTES(QWidget)
public:
    explicit CSearchFieldUI(QWidget *parent = nullptr);
    ~CSearchFieldUI() override;
    bool IsActive() const { return m_active; }
    QString Text() const;
    QString TipValue() const { return m_tip; }
    QColor CurrentBkColor() const { return m_active ? m_activebk : m_bk; }
    // Shows a text on the hint button (the settings window shows the browser path there).
    void SetTipText(const QString &t);
    void Activate();
    void Deactivate();
    QSize sizeHint() const override { return {240, 32}; }

signals:
    void search(const QString &text);
    void setfocus();
    void killfocus();

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *o, QEvent *e) override;

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    void ApplyColors();
    Ui::finder_item *ui;
    bool m_active = false;
    QString m_tip;
    QColor m_bk{0xF2, 0xF4, 0xF7}, m_activebk{Qt::white};
    QColor m_text{zvcolor::kTextMuted}, m_activetext{zvcolor::kText};
    QString m_normalbtn{QStringLiteral("images\\search.png")},
        m_activebtn{QStringLiteral("images\\search_active.png")};
};

class CFriendsListItemUI;

// One node of the FriendList tree: level 0 is the invisible root, 1 a group, 2 a member.
struct FriendNode {
    int level = 0;
    bool expanded = false;
    bool group = false;
    bool online = false;
    FriendNode *parent = nullptr;
    QList<FriendNode *> children;
    CFriendsListItemUI *item = nullptr;
    QString id, name, description, icon;
};

class CFriendsListItemUI : public QWidget {
    Q_OBJECT
public:
    CFriendsListItemUI(FriendNode *node, QWidget *parent);
    ~CFriendsListItemUI() override;
    FriendNode *Node() const { return m_node; }
    Ui::friend_list_item *Form() const { return ui; }
    void SetSelected(bool on);
    bool IsSelected() const { return m_selected; }

signals:
    void clicked(CFriendsListItemUI *item);
    void rightClicked(CFriendsListItemUI *item, QPoint global);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    FriendNode *m_node;
    Ui::friend_list_item *ui;
    bool m_selected = false;
};

class CFriendsUI : public QScrollArea {
    Q_OBJECT
    ZV_ATTRIBUTES(QScrollArea)
public:
    static constexpr int kGroupHeight = 26;
    static constexpr int kMemberHeight = 60;

    explicit CFriendsUI(QWidget *parent = nullptr);
    ~CFriendsUI() override;

    FriendNode *Root() { return &m_root; }
    // Adds a node below parent (the root when null): a group at level 1, a member at level 2.
    FriendNode *AddNode(FriendNode *parent, const QString &name, const QString &id,
                        const QString &description, const QString &icon, bool expanded);
    void RemoveAll();
    void SetExpanded(FriendNode *node, bool expanded);
    void Toggle(FriendNode *node) { SetExpanded(node, !node->expanded); }
    void Select(FriendNode *node);
    FriendNode *Selected() const { return m_selected; }
    // Id of the selected member; empty when nothing or a group is selected.
    QString SelectedMemberId() const;
    static bool IsGroup(const FriendNode *n) { return n && n->group; }
    static bool IsOnline(const FriendNode *n) { return n && n->online; }
    void SetGroupText(FriendNode *group, const QString &text);
    // State picture of a member (empty hides it) and whether it is shown online.
    void SetMemberState(FriendNode *member, const QString &picture, bool online);
    // Items in display order; an item of a collapsed group stays in the list but is hidden.
    QList<CFriendsListItemUI *> Items() const;
    static bool IsShown(const FriendNode *n) { return n && n->item && !n->item->isHidden(); }
    int Indent() const { return m_indent; }

signals:
    void itemclick(FriendNode *node);
    void itemselect(FriendNode *node);
    void menu(FriendNode *node, QPoint global);

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    void FreeChildren(FriendNode *n);
    void UpdateVisibility(FriendNode *n, bool shown);
    FriendNode *LastDescendant(FriendNode *n);
    FriendNode m_root;
    FriendNode *m_selected = nullptr;
    QWidget *m_box;
    QVBoxLayout *m_layout;
    int m_indent = 8;
};

class CSdwanAppListUI : public QScrollArea {
    Q_OBJECT
public:
    explicit CSdwanAppListUI(QWidget *parent = nullptr);
    void AddApp(const QString &name, const QString &icon, int tag);
    void Clear();
    int Count() const { return static_cast<int>(m_items.size()); }
    QWidget *ItemAt(int i) const { return m_items.value(i); }
    void ClearSelection() {}

signals:
    // A click on an item's name or its visit button, with the item's tag.
    void itemclick(int tag);

private:
    QWidget *m_box;
    QVBoxLayout *m_layout;
    QList<QWidget *> m_items;
};
