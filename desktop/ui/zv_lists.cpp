/*
 * Implements three list controls. A search field swaps a hint button for a line edit while active
 * and paints its own rounded frame. A tree of groups and members keeps FriendNode records beside
 * item widgets, all laid out flat in one vertical layout in depth-first order, with a trailing
 * stretch. A list of applications reports the tag of the clicked item. CFriendsUI owns every node
 * and item below its root: AddNode creates them, and FreeChildren deletes them. Visibility follows
 * the expanded flags of the ancestors.
 */
#include "zv_lists.h"

#include "ui_app_list_item.h"
#include "ui_finder_item.h"
#include "ui_friend_list_item.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

// ---------------------------------------------------------------- CSearchFieldUI
CSearchFieldUI::CSearchFieldUI(QWidget *parent) : QWidget(parent), ui(new Ui::finder_item) {
    ui->setupUi(this);
    // The edit stays hidden until Activate; the event filter lets the field see the edit's focus
    // changes.
    ui->search_edit->hide();
    ui->search_edit->installEventFilter(this);
    ui->search_tip->setStyleSheet(QStringLiteral("text-align: left; border: none; background: transparent;"));
    ui->search_edit->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    connect(ui->search_tip, &QPushButton::clicked, this, &CSearchFieldUI::Activate);
    connect(ui->search_edit, &QLineEdit::returnPressed, this, [this] { emit search(Text()); });
    connect(ui->search_btn, &QToolButton::clicked, this, [this] { emit search(Text()); });
    ApplyColors();
}

CSearchFieldUI::~CSearchFieldUI() {
    delete ui;
}

QString CSearchFieldUI::Text() const {
    return ui->search_edit->text();
}

// Unknown names return false and change nothing. A colour that fails to parse keeps the old
// colour, though ApplyColors still runs. A font value that is not a number gives ZvFont(0).
bool CSearchFieldUI::ApplyAttribute(const QString &name, const QString &value) {
    auto color = [&](QColor &dst) {
        if (QColor c = ZvParseColor(value); c.isValid()) dst = c;
    };
    if (name == u"bkcolor") {
        color(m_bk);
    } else if (name == u"activebkcolor") {
        color(m_activebk);
    } else if (name == u"textcolor") {
        color(m_text);
    } else if (name == u"activetextcolor") {
        color(m_activetext);
    } else if (name == u"tipvalue") {
        m_tip = value;
        ui->search_tip->setText(value);
    } else if (name == u"font") {
        QFont f = ZvFont(value.toInt());
        ui->search_tip->setFont(f);
        ui->search_edit->setFont(f);
    } else if (name == u"normalbtn") {
        m_normalbtn = value;
    } else if (name == u"activebtn") {
        m_activebtn = value;
    } else {
        return false;
    }
    ApplyColors();
    return true;
}

void CSearchFieldUI::SetTipText(const QString &t) {
    m_tip = t;
    ui->search_tip->setText(t);
}

// The icon and the hint's palette follow m_active, while the style sheets always give the hint
// m_text and the edit m_activetext.
void CSearchFieldUI::ApplyColors() {
    QPalette p = ui->search_tip->palette();
    p.setColor(QPalette::ButtonText, m_active ? m_activetext : m_text);
    ui->search_tip->setPalette(p);
    ui->search_tip->setStyleSheet(
        QStringLiteral("text-align: left; border: none; background: transparent; color: %1;")
            .arg(m_text.name(QColor::HexArgb)));
    ui->search_edit->setStyleSheet(QStringLiteral("background: transparent; border: none; color: %1;")
                                       .arg(m_activetext.name(QColor::HexArgb)));
    ui->search_btn->setIcon(QIcon(ZvImage(m_active ? m_activebtn : m_normalbtn)));
    update();
}

void CSearchFieldUI::Activate() {
    m_active = true;
    ui->search_tip->hide();
    ui->search_edit->show();
    ui->search_edit->setFocus();
    ApplyColors();
}

void CSearchFieldUI::Deactivate() {
    m_active = false;
    ui->search_edit->hide();
    ui->search_tip->show();
    ApplyColors();
}

// Losing focus with text still typed keeps the edit open; only an empty edit falls back to the
// hint. The event is always passed on, never consumed.
bool CSearchFieldUI::eventFilter(QObject *o, QEvent *e) {
    if (o == ui->search_edit) {
        if (e->type() == QEvent::FocusIn) {
            emit setfocus();
        } else if (e->type() == QEvent::FocusOut) {
            emit killfocus();
            if (ui->search_edit->text().isEmpty()) Deactivate();
        }
    }
    return QWidget::eventFilter(o, e);
}

void CSearchFieldUI::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel pen inside the widget, and a radius of half the
    // height gives round ends: at a height of 32 the rectangle is 31 high with radius 15.5.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(CurrentBkColor());
    p.setPen(QPen(m_active ? zvcolor::kPrimary : zvcolor::kBorder, 1));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---------------------------------------------------------------- FriendList
CFriendsListItemUI::CFriendsListItemUI(FriendNode *node, QWidget *parent)
    : QWidget(parent), m_node(node), ui(new Ui::friend_list_item) {
    ui->setupUi(this);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    ui->nickname->setFont(ZvFont(0));
    ui->description->setFont(ZvFont(6));
    ui->description->setStyleSheet(QStringLiteral("color: #86909C;"));
    ui->groupname->setFont(ZvFont(1));
    // A collapsed group greys only its arrow, not its name.
    ui->groupname->setStyleSheet(QStringLiteral("CStateLabelUI, CStateLabelUI:disabled { color: #4E5969; }"));
}

CFriendsListItemUI::~CFriendsListItemUI() {
    delete ui;
}

void CFriendsListItemUI::SetSelected(bool on) {
    m_selected = on;
    update();
}

void CFriendsListItemUI::mousePressEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) emit clicked(this);
    // Left and right buttons are reported separately; other buttons are ignored.
    if (e->button() == Qt::RightButton) emit rightClicked(this, e->globalPosition().toPoint());
}

void CFriendsListItemUI::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // The group background wins over selection and hover, so a selected group never shows the
    // selection colour. Every item gets the bottom separator line.
    if (m_node->group) {
        p.fillRect(rect(), QColor(0xF5, 0xF7, 0xFA));
    } else if (m_selected) {
        p.fillRect(rect(), QColor(0xE8, 0xF1, 0xFE));
    } else if (underMouse()) {
        p.fillRect(rect(), QColor(0xF5, 0xF8, 0xFC));
    }
    p.setPen(QColor(0xEE, 0xF1, 0xF5));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
}

CFriendsUI::CFriendsUI(QWidget *parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_box = new QWidget;
    m_box->setObjectName(QStringLiteral("friend_box"));
    m_box->setAutoFillBackground(true);
    m_box->setStyleSheet(QStringLiteral("#friend_box { background: #FFFFFF; }"));
    m_layout = new QVBoxLayout(m_box);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // The stretch is always the layout's last item, which keeps items packed at the top; inserts
    // use count() - 1 to land before it.
    m_layout->addStretch(1);
    setWidget(m_box);
}

CFriendsUI::~CFriendsUI() {
    // m_root is a member, so only its descendants are freed.
    FreeChildren(&m_root);
}

bool CFriendsUI::ApplyAttribute(const QString &name, const QString &value) {
    if (name == u"indent") {
        m_indent = qMax(0, value.toInt());
        return true;
    }
    return false;
}

void CFriendsUI::FreeChildren(FriendNode *n) {
    // Children are freed depth-first, each item widget before its node. Clearing the list
    // afterwards lets the root be reused after RemoveAll.
    for (FriendNode *c : n->children) {
        FreeChildren(c);
        delete c->item;
        delete c;
    }
    n->children.clear();
}

void CFriendsUI::RemoveAll() {
    // The selection is cleared first, so Selected never returns a freed node.
    m_selected = nullptr;
    FreeChildren(&m_root);
}

FriendNode *CFriendsUI::LastDescendant(FriendNode *n) {
    while (!n->children.isEmpty()) n = n->children.last();
    return n;
}

FriendNode *CFriendsUI::AddNode(FriendNode *parent, const QString &name, const QString &id,
                                const QString &description, const QString &icon, bool expanded) {
    if (!parent) parent = &m_root;
    // Members are level 2, so a member as parent gets nullptr and nothing is created.
    if (parent->level >= 2) return nullptr;  // members have no children
    // The new item goes right after the parent's last descendant.
    FriendNode *after = LastDescendant(parent);
    // With layout [A, m1, m2, stretch], adding to A gives after = m2 and index 3, just before the
    // stretch. Adding to A when group B follows, as in [A, m1, m2, B, stretch], still gives 3,
    // which lands before B. An empty tree uses the stretch position.
    int index = after == &m_root ? m_layout->count() - 1 : m_layout->indexOf(after->item) + 1;

    auto *n = new FriendNode;
    n->level = parent->level + 1;
    // Group-ness depends only on depth: every child of the root is a group.
    n->group = n->level == 1;
    n->expanded = expanded;
    n->parent = parent;
    n->id = id;
    n->name = name;
    n->description = description;
    n->icon = icon;
    parent->children << n;

    auto *item = new CFriendsListItemUI(n, m_box);
    n->item = item;
    auto *f = item->Form();
    // Indentation grows with depth; with the default indent of 8, a member gets a left margin of
    // 12 + 2 * 8 = 28.
    item->layout()->setContentsMargins(12 + n->level * m_indent, 0, 14, 0);
    if (n->group) {
        item->setFixedHeight(kGroupHeight);
        f->logo_container->hide();
        f->name_container->hide();
        f->device_status_logo->hide();
        f->groupname->setText(name);
        // The group name's enabled state carries the expanded state into the label's look.
        f->groupname->setEnabled(expanded);
    } else {
        item->setFixedHeight(kMemberHeight);
        f->group_container->hide();
        f->nickname->setText(name);
        // Members start disabled, which shows them offline, until SetMemberState reports
        // otherwise.
        f->nickname->setEnabled(false);
        f->description->setText(description);
        f->description->setVisible(!description.isEmpty());
        QPixmap pm = ZvImage(icon);
        f->logo->setPixmap(pm);
        // The logo is hidden both for an empty icon name and for an image that fails to load.
        f->logo_container->setVisible(!icon.isEmpty() && !pm.isNull());
        f->device_status_logo->setPixmap(ZvImage(QStringLiteral("images\\device_offline.png")));
    }
    connect(item, &CFriendsListItemUI::clicked, this, [this](CFriendsListItemUI *it) {
        FriendNode *node = it->Node();
        // Selecting before itemclick lets handlers read the new selection. Clicking a group also
        // toggles it.
        Select(node);
        emit itemclick(node);
        if (node->group) Toggle(node);
    });
    connect(item, &CFriendsListItemUI::rightClicked, this, [this](CFriendsListItemUI *it, QPoint g) {
        Select(it->Node());
        emit menu(it->Node(), g);
    });
    m_layout->insertWidget(index, item);
    bool shown = true;
    // A node is visible only if every ancestor below the root is expanded. For a group the loop
    // does not run, so groups are always shown.
    for (FriendNode *p = parent; p != &m_root; p = p->parent) shown = shown && p->expanded;
    item->setVisible(shown);
    return n;
}

void CFriendsUI::UpdateVisibility(FriendNode *n, bool shown) {
    for (FriendNode *c : n->children) {
        c->item->setVisible(shown);
        // Grandchildren also need their own parent expanded, so re-expanding a group keeps a
        // collapsed subgroup's children hidden.
        UpdateVisibility(c, shown && c->expanded);
    }
}

void CFriendsUI::SetExpanded(FriendNode *node, bool expanded) {
    if (!node || !node->group) return;
    node->expanded = expanded;
    node->item->Form()->groupname->setEnabled(expanded);
    // Expanding a group whose own item is hidden still leaves its children hidden.
    UpdateVisibility(node, expanded && IsShown(node));
}

void CFriendsUI::Select(FriendNode *node) {
    // Re-selecting the current node returns early, without a second itemselect.
    if (m_selected == node) return;
    if (m_selected && m_selected->item) m_selected->item->SetSelected(false);
    m_selected = node;
    if (node && node->item) node->item->SetSelected(true);
    emit itemselect(node);
}

QString CFriendsUI::SelectedMemberId() const {
    // A group or no selection yields an empty QString.
    return m_selected && !m_selected->group ? m_selected->id : QString();
}

void CFriendsUI::SetGroupText(FriendNode *group, const QString &text) {
    if (!group || !group->group) return;
    group->name = text;
    group->item->Form()->groupname->setText(text);
}

void CFriendsUI::SetMemberState(FriendNode *member, const QString &picture, bool online) {
    if (!member || member->group) return;
    member->online = online;
    auto *f = member->item->Form();
    f->nickname->setEnabled(online);
    // An empty picture hides the status icon while still storing the online state.
    f->device_status_logo->setVisible(!picture.isEmpty());
    f->device_status_logo->setPixmap(ZvImage(picture));
    f->device_status_logo->setEnabled(online);
}

QList<CFriendsListItemUI *> CFriendsUI::Items() const {
    QList<CFriendsListItemUI *> out;
    for (int i = 0; i < m_layout->count(); ++i)
        if (auto *w = qobject_cast<CFriendsListItemUI *>(m_layout->itemAt(i)->widget())) out << w;
    return out;
}

// ---------------------------------------------------------------- SdwanAppList
CSdwanAppListUI::CSdwanAppListUI(QWidget *parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_box = new QWidget;
    m_box->setObjectName(QStringLiteral("app_box"));
    m_box->setStyleSheet(QStringLiteral("#app_box { background: #FFFFFF; }"));
    m_layout = new QVBoxLayout(m_box);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addStretch(1);
    setWidget(m_box);
}

void CSdwanAppListUI::AddApp(const QString &name, const QString &icon, int tag) {
    auto *w = new QWidget(m_box);
    auto *f = new Ui::app_list_item;
    f->setupUi(w);
    // The tag is kept both as a widget property and in the click lambdas, so both buttons report
    // the same value.
    w->setFixedHeight(56);
    w->setProperty("tag", tag);
    f->logo->setPixmap(ZvImage(icon.isEmpty() ? QStringLiteral("images\\app.png") : icon, QSize(36, 36)));
    f->app_name->setText(name);
    f->app_name->setStyleSheet(
        QStringLiteral("text-align: left; border: none; background: transparent; padding: 0;"));
    f->visit->setObjectName(QStringLiteral("visit"));
    connect(f->app_name, &QPushButton::clicked, this, [this, tag] { emit itemclick(tag); });
    connect(f->visit, &QPushButton::clicked, this, [this, tag] { emit itemclick(tag); });
    // The form's widgets are children of w, so deleting the form record leaves them alive and
    // owned by w.
    delete f;  // the widgets belong to w; the form record is only needed for setup
    // Inserting at count() - 1 keeps the stretch last, so items appear in the order added.
    m_layout->insertWidget(m_layout->count() - 1, w);
    m_items << w;
}

void CSdwanAppListUI::Clear() {
    // Only the item widgets are deleted; Qt takes a deleted widget out of its layout, so the
    // stretch remains for later AddApp calls.
    qDeleteAll(m_items);
    m_items.clear();
}
