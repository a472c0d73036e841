// Custom controls and dialog windows of the desktop client, driven by their object names.
#include "ui_MessageBoxDialog.h"
#include "ui_SettingsDialog2.h"
#include "ui_about_dlg2.h"
#include "ui_friend_list_item.h"
#include "ui_info_dlg2.h"
#include "ui_wait_dlg.h"
#include "zv_app_setting.h"
#include "zv_charts.h"
#include "zv_controls.h"
#include "zv_dialogs.h"
#include "zv_events.h"
#include "zv_info_dialog.h"
#include "zv_lists.h"
#include "zv_logs.h"
#include "zv_setting_dialog.h"
#include "zv_ui_common.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {
// The size a form was designed with: its geometry on a bare dialog.
template <class Form>
QSize FormSize() {
    // The dialog is never shown, so its layout is never activated, and size() returns what setupUi
    // resized it to from the form.
    QDialog d;
    Form f;
    f.setupUi(&d);
    return d.size();
}

// Visible controls that got less room than they need (a window too small for its content squeezes them).
QStringList Squeezed(QWidget *top) {
    QStringList out;
    // Every descendant is checked, not only direct children. Controls hidden relative to top,
    // unnamed ones and Qt's own "qt_"-prefixed helpers are skipped, so only controls from the
    // forms get reported.
    for (QWidget *w : top->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(top) || w->objectName().isEmpty() ||
            w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // A control capped by its own maximum size is as small as it was designed to be.
        const QSize need = w->minimumSizeHint().boundedTo(w->maximumSize());
        // Falling short in either dimension counts. For example, a label given 100x18 whose capped
        // hint is 120x18 is reported as "name 100x18 < 120x18".
        if (w->height() < need.height() || w->width() < need.width())
            out << QStringLiteral("%1 %2x%3 < %4x%5")
                       .arg(w->objectName())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(need.width())
                       .arg(need.height());
    }
    // An empty list means nothing was squeezed; callers join the entries into their failure
    // message.
    return out;
}

// Clicks a button of the next modal dialog once it is up.
void ClickInNextModal(const char *button) {
    // The name is copied into a QByteArray that the lambda owns, because the caller's pointer need
    // not outlive this call.
    QByteArray name(button);
    // A zero-delay timer runs only once control returns to an event loop, here the modal dialog's
    // own loop. That is why this must be armed before the blocking call that opens the dialog.
    QTimer::singleShot(0, [name] {
        // QTRY_VERIFY keeps processing events while it polls, so it waits until the modal widget
        // actually exists before looking for the button.
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        // The button is found by object name anywhere inside the modal widget, not only among its
        // direct children.
        auto *b = QApplication::activeModalWidget()->findChild<QAbstractButton *>(QString::fromLatin1(name));
        QVERIFY(b);
        b->click();
    });
}

// Collects the ZvWindowMessage events of three message ids in arrival order. Tests either install
// it through ZvMainWindowRef or post to it directly.
class Receiver : public QObject {
public:
    // Each entry is (Message, WParam, LParam) of one received event.
    QList<std::tuple<int, qint64, qint64>> got;
    bool event(QEvent *e) override {
        // Each message id has its own event type via ZvWindowMessage::TypeOf, so the event type
        // alone shows which id arrived. All other types fall through to QObject.
        for (int m : {kZvMsgTray, kZvMsgEngineStatus, kZvMsgProgramCommand})
            if (e->type() == ZvWindowMessage::TypeOf(m)) {
                // The static_cast is valid only because the type check above matched a
                // ZvWindowMessage type.
                auto *w = static_cast<ZvWindowMessage *>(e);
                got.append({w->Message(), w->WParam(), w->LParam()});
                // Returning true marks the event handled, so it is not passed on.
                return true;
            }
        // Events of any other type get QObject's default handling.
        return QObject::event(e);
    }
};
}  // namespace

// QtTest runs each private slot as one test case, in declaration order, after initTestCase. A
// *_data slot feeds rows to the slot of the same name.
class TestDesktopUi : public QObject {
    Q_OBJECT

private slots:
    // Deleting the registry file before loading the global settings makes the loaded values
    // defaults rather than leftovers of an earlier run.
    void initTestCase() {
        QFile::remove(CRegFile().FileName());
        ZvSetting().Load();
    }

    // Each row gives input text and the expected ARGB value.
    void colorParsing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("argb");  // 0 = invalid
        // Accepted forms, per these rows: '#' with 8 hex digits, 8 bare hex digits, '0x' with 8
        // digits, and '#' with 6 digits, which gets full alpha FF.
        QTest::newRow("1 hash argb") << "#FF112233" << 0xFF112233u;
        QTest::newRow("2 bare argb") << "80112233" << 0x80112233u;
        QTest::newRow("3 0x argb") << "0xFFABCDEF" << 0xFFABCDEFu;
        QTest::newRow("4 rgb") << "#112233" << 0xFF112233u;
        // A non-hex digit, empty text and a 5-digit value must all give an invalid colour.
        QTest::newRow("5 garbage") << "#GG112233" << 0u;
        QTest::newRow("6 empty") << "" << 0u;
        QTest::newRow("7 wrong length") << "#12345" << 0u;
    }
    // Zero cannot be checked through rgba(), because a valid transparent black also has rgba 0.
    // Hence the validity check for those rows.
    void colorParsing() {
        QFETCH(QString, text);
        QFETCH(uint, argb);
        QColor c = ZvParseColor(text);
        if (argb == 0)
            QVERIFY(!c.isValid());
        else
            QCOMPARE(c.rgba(), argb);
    }

    void stateLabelAttributes() {
        CStateLabelUI l;
        // One colour serves both states.
        l.SetAttribute("statecolor", "#FFFF0000");
        // With a single colour, the disabled and enabled colours are the same.
        QCOMPARE(l.DisabledColor().rgba(), 0xFFFF0000u);
        QCOMPARE(l.EnabledColor().rgba(), 0xFFFF0000u);
        // Disabled, enabled and second-text colours, any separator.
        l.SetAttribute("statecolor", "#FFFF0000|#FF00FF00|#FF0000FF");
        // MarkColor follows the enabled state. Enabled picks the second colour (00FF00); after
        // setEnabled(false) it picks the first (FF0000).
        QCOMPARE(l.MarkColor().rgba(), 0xFF00FF00u);
        l.setEnabled(false);
        QCOMPARE(l.MarkColor().rgba(), 0xFFFF0000u);
        // The third entry is the colour of the second text, whatever the separator was.
        QCOMPARE(l.Part2Color().rgba(), 0xFF0000FFu);
        // A third colour of 0 means "main colour".
        l.SetAttribute("statecolor", "#FFFF0000,#FF00FF00,0");
        QCOMPARE(l.Part2Color(), l.palette().color(QPalette::WindowText));

        // Each type name maps to a MarkType. An unknown name resets the type to kNone instead of
        // keeping the previous finger2.
        const struct {
            const char *type;
            CStateLabelUI::MarkType want;
        } types[] = {{"point", CStateLabelUI::kPoint},
                     {"arrow", CStateLabelUI::kArrow},
                     {"finger", CStateLabelUI::kFinger},
                     {"finger2", CStateLabelUI::kFinger2},
                     {"bogus", CStateLabelUI::kNone}};
        for (auto t : types) {
            l.SetAttribute("type", t.type);
            QCOMPARE(l.Type(), t.want);
        }
        // statesize is "width,height", so "12,6" gives a 12x6 mark.
        l.SetAttribute("statesize", "12,6");
        QCOMPARE(l.MarkSize(), QSize(12, 6));
        l.SetAttribute("statesize", "oops");  // bad input keeps the size
        QCOMPARE(l.MarkSize(), QSize(12, 6));
        // part2 sets the second text, and part2margin an integer margin read back through
        // Part2Margin.
        l.SetAttribute("part2", "10.8.0.1");
        l.SetAttribute("part2margin", "9");
        QCOMPARE(l.Part2(), QStringLiteral("10.8.0.1"));
        QCOMPARE(l.Part2Margin(), 9);
        // Unknown attributes reach the widget as properties.
        l.SetAttribute("text", "hello");
        QCOMPARE(l.text(), QStringLiteral("hello"));
        // Attributes set by a form arrive as dynamic properties.
        l.setProperty("type", QStringLiteral("point"));
        QCOMPARE(l.Type(), CStateLabelUI::kPoint);
    }

    void stateLabelMarkPosition() {
        CStateLabelUI l;
        l.resize(200, 40);
        l.SetAttribute("type", "point");
        l.SetAttribute("statesize", "8,8");
        l.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // An 8-pixel mark vertically centred in a 40-pixel label starts at (40-8)/2 = 16. Left
        // alignment puts it at x 0.
        QCOMPARE(l.MarkRect(), QRect(0, 16, 8, 8));
        l.setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        // With bottom alignment the mark's last row is the label's last row. QRect::bottom is
        // top+height-1, so that is 39 for height 40.
        QCOMPARE(l.MarkRect().bottom(), 39);
        l.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // With top alignment the mark is only required to sit above the centred position.
        QVERIFY(l.MarkRect().top() < 16);
    }

    void movingPicture() {
        CMovingPictureUI m;
        QPixmap pm(200, 20);
        pm.fill(Qt::red);
        m.SetPixmap(pm);  // visible part: 100 pixels
        m.SetAttribute("direct", "left");
        // movespeed is "step,interval": a step of 1 and an interval of 100, as read back below.
        m.SetAttribute("movespeed", "1,100");
        QCOMPARE(m.Step(), 1);
        QCOMPARE(m.Interval(), 100);
        // Showing the widget starts its timer for these values.
        m.show();
        QVERIFY(m.TimerActive());
        // One percent of the visible part per tick, starting over after 100 ticks.
        for (int i = 1; i < 100; ++i) {
            // With step 1, tick i leaves the offset at i, one percent of the 100-pixel visible
            // part per tick.
            m.Tick();
            QCOMPARE(m.Offset(), i);
        }
        // Tick 100 wraps: the counter and the offset both return to 0.
        m.Tick();
        QCOMPARE(m.Counter(), 0);
        QCOMPARE(m.Offset(), 0);
        // "right" counts from the far end.
        m.SetAttribute("direct", "right");
        // Switching to right puts the offset at the visible width, 100. Each tick then moves it
        // down by the step, giving 99.
        QCOMPARE(m.Offset(), 100);
        m.Tick();
        QCOMPARE(m.Offset(), 99);
        // SourceRect is the 100x20 window into the 200x20 pixmap, starting at the current offset.
        QCOMPARE(m.SourceRect(), QRect(99, 0, 100, 20));
        // The real timer drives it.
        int c = m.Counter();
        QTRY_VERIFY(m.Counter() != c);
        // Step or interval 0: no timer, the picture stays.
        m.SetAttribute("movespeed", "0,100");
        QVERIFY(!m.TimerActive());
        m.SetAttribute("movespeed", "10,0");
        QVERIFY(!m.TimerActive());
        // Default speed and direction.
        CMovingPictureUI d;
        // With no attributes set, the defaults are step 10, a 1000 ms interval and the right
        // direction.
        QCOMPARE(d.Step(), 10);
        QCOMPARE(d.Interval(), 1000);
        QCOMPARE(d.Direct(), CMovingPictureUI::kRight);
    }

    void numberDash() {
        CNumberDashUI d;
        const struct {
            const char *angle;
            int want;
        } angles[] = {{"-5", 270}, {"400", 360}, {"180", 180}, {"360", 360}};
        for (auto a : angles) {
            d.SetAttribute("angle", a.angle);
            QCOMPARE(d.Angle(), a.want);
        }
        d.SetAttribute("angle", "200");
        d.SetAttribute("min", "0");
        d.SetAttribute("max", "50");
        // FilledSweep is the value's share of min..max times the arc. 25 within 0..50 on a
        // 200-degree arc is 0.5 × 200 = 100.
        d.SetValue(25);
        QCOMPARE(d.FilledSweep(), 100.0);
        d.SetValue(80);  // clamped to the arc
        QCOMPARE(d.FilledSweep(), 200.0);
        // A value below min fills nothing, just as one above max fills the whole arc.
        d.SetValue(-1);
        QCOMPARE(d.FilledSweep(), 0.0);
        // Four colours are given and only three are kept.
        d.SetAttribute("indicatecolor", "#FF000001,#FF000002,#FF000003,#FF000004");
        QCOMPARE(d.IndicateColors().size(), 3);
        d.SetAttribute("statecolor", "#FF00AA00,#FF0000AA");
        // flag picks a state colour counting from 1: flag 2 gives the second colour (0000AA), flag
        // 1 the first (00AA00).
        d.SetAttribute("flag", "2");
        QCOMPARE(d.ValueColor().rgba(), 0xFF0000AAu);
        d.SetAttribute("flag", "1");
        QCOMPARE(d.ValueColor().rgba(), 0xFF00AA00u);
        // The value attribute is parsed as a decimal number.
        d.SetAttribute("value", "12.5");
        QCOMPARE(d.Value(), 12.5);
        d.resize(200, 200);
        QVERIFY(!d.grab().isNull());  // drawing with every attribute set does not fail

        // FormatValue keeps four significant digits: three decimals below 10, two below 100, one
        // below 1000. 1234.5 is shown divided by 1000 with an M suffix, and 0 prints as 0.000.
        const struct {
            double v;
            const char *text;
        } formats[] = {
            {1.23456, "1.235"}, {12.3456, "12.35"}, {123.456, "123.5"}, {1234.5, "1.234M"}, {0, "0.000"}};
        for (auto f : formats) QCOMPARE(CNumberDashUI::FormatValue(f.v), QString::fromLatin1(f.text));
    }

    void doubleButton() {
        CDoubleButtonUI b;
        // The shape switches between rect and circle through the same type attribute.
        b.SetAttribute("type", "rect");
        QCOMPARE(b.ShapeType(), CDoubleButtonUI::kRect);
        b.SetAttribute("type", "circle");
        QCOMPARE(b.ShapeType(), CDoubleButtonUI::kCircle);
        // color1 becomes the outer colour and color2 the inner one. line1, line2 and snap are read
        // back as integers.
        b.SetAttribute("color1", "#FF010203");
        b.SetAttribute("color2", "#FF040506");
        b.SetAttribute("line1", "3");
        b.SetAttribute("line2", "5");
        b.SetAttribute("snap", "4");
        QCOMPARE(b.OuterColor().rgba(), 0xFF010203u);
        QCOMPARE(b.InnerColor().rgba(), 0xFF040506u);
        QCOMPARE(b.Line1(), 3);
        QCOMPARE(b.Line2(), 5);
        QCOMPARE(b.Snap(), 4);
        QSignalSpy clicked(&b, &QAbstractButton::clicked);
        b.resize(100, 100);
        // QTest::mouseClick without a position clicks the centre of the 100x100 button, which must
        // emit clicked exactly once.
        QTest::mouseClick(&b, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
    }

    void searchField() {
        // The host holds the search field plus a second edit that exists only to take focus away
        // from the field.
        QWidget host;
        auto *s = new CSearchFieldUI(&host);
        auto *other = new QLineEdit(&host);
        // Moving the second edit down keeps the two from overlapping at the origin.
        other->move(0, 50);
        s->SetAttribute("tipvalue", "搜索");
        s->SetAttribute("bkcolor", "#FF101010");
        s->SetAttribute("activebkcolor", "#FF202020");
        host.show();
        // Focus changes are only delivered to an active window, so the test waits for activation.
        QVERIFY(QTest::qWaitForWindowActive(&host));
        // The field's parts are found by object name: a hint button, the edit and a search button.
        auto *tip = s->findChild<QPushButton *>("search_tip");
        auto *edit = s->findChild<QLineEdit *>("search_edit");
        auto *btn = s->findChild<QToolButton *>("search_btn");
        QVERIFY(tip && edit && btn);
        QCOMPARE(tip->text(), QStringLiteral("搜索"));
        // Before any click, the field is inactive and painted with bkcolor.
        QVERIFY(!s->IsActive());
        QCOMPARE(s->CurrentBkColor().rgba(), 0xFF101010u);

        QSignalSpy searched(s, &CSearchFieldUI::search);
        QSignalSpy focused(s, &CSearchFieldUI::setfocus);
        QSignalSpy left(s, &CSearchFieldUI::killfocus);
        // Clicking the hint activates the field. The edit is shown and focused, the active
        // background is used, and setfocus is emitted once.
        QTest::mouseClick(tip, Qt::LeftButton);
        QVERIFY(s->IsActive());
        QVERIFY(edit->isVisible());
        // Focus arrives through events, so both the focus check and the signal count are polled.
        QTRY_VERIFY(edit->hasFocus());
        QCOMPARE(s->CurrentBkColor().rgba(), 0xFF202020u);
        QTRY_COMPARE(focused.count(), 1);
        QTest::keyClicks(edit, "10.8");
        // Return emits search carrying the edit's text.
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(searched.count(), 1);
        QCOMPARE(searched.at(0).at(0).toString(), QStringLiteral("10.8"));
        // The search button emits search a second time, without Return.
        QTest::mouseClick(btn, Qt::LeftButton);
        QCOMPARE(searched.count(), 2);
        // Leaving with text keeps the edit; leaving empty goes back to the hint.
        other->setFocus();
        QTRY_COMPARE(left.count(), 1);
        QVERIFY(s->IsActive());
        // The field is activated again and emptied, so that losing focus this time returns it to
        // the hint.
        s->Activate();
        edit->clear();
        QTRY_VERIFY(edit->hasFocus());
        other->setFocus();
        QTRY_VERIFY(!s->IsActive());
        QVERIFY(tip->isVisible());
    }

    void lineChart() {
        CLineChartUI c;
        c.SetAttribute("limitx", "5");
        for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) c.AddValue(v);
        // Seven values against a limit of five drop the oldest two, leaving 3 to 7.
        QCOMPARE(c.Values(), (QList<double>{3, 4, 5, 6, 7}));
        QCOMPARE(c.Line()->count(), 5);
        // Points are re-indexed from x 0 after the drop, so the first point is (0, 3).
        QCOMPARE(c.Line()->at(0), QPointF(0, 3));
        QVERIFY(c.YMax() >= 7);
        // A value of 130 raises the Y scale to at least 130.
        c.AddValue(130);
        QVERIFY(c.YMax() >= 130);
        for (int i = 0; i < 5; ++i) c.AddValue(1);  // the big value scrolled out: the scale follows
        QVERIFY(c.YMax() < 130);
        // axis "y" shows only the Y axis.
        c.SetAttribute("axis", "y");
        QVERIFY(!c.XAxisVisible());
        QVERIFY(c.YAxisVisible());
        c.SetAttribute("ydesc", "延迟（ms）");
        QCOMPARE(c.AxisY()->titleText(), QStringLiteral("延迟（ms）"));
        // A mark size of 0 hides the point marks.
        c.SetAttribute("marksize", "0");
        QVERIFY(!c.Marks()->isVisible());
        // Lowering the limit trims the values already held, right away.
        c.SetAttribute("limitx", "2");
        QCOMPARE(c.Values().size(), 2);
    }

    void friendList() {
        CFriendsUI f;
        f.resize(330, 500);
        f.SetAttribute("indent", "10");
        // As the checks below use them, the arguments are: parent (null for a group), name, member
        // id, description, icon, and whether a group starts expanded.
        FriendNode *g1 = f.AddNode(nullptr, "g1", "", "", "", true);
        FriendNode *g2 = f.AddNode(nullptr, "g2", "", "", "", false);
        FriendNode *a = f.AddNode(g1, "a", "1", "10.0.0.1", "images\\ico_list_01.png", false);
        FriendNode *b = f.AddNode(g2, "b", "2", "", "", false);
        // Added to the first group after the second existed: still right after g1's last member.
        FriendNode *c = f.AddNode(g1, "c", "3", "10.0.0.3/24", "images\\ico_list_02.png", false);
        QList<CFriendsListItemUI *> items = f.Items();
        QStringList order;
        for (auto *it : items) order << it->Node()->name;
        // Items are ordered by group, and each member sits right after its own group's earlier
        // members.
        QCOMPARE(order, (QStringList{"g1", "a", "c", "g2", "b"}));
        // Groups are level 1 and members level 2.
        QCOMPARE(g1->level, 1);
        QCOMPARE(a->level, 2);
        QVERIFY(CFriendsUI::IsGroup(g1));
        QVERIFY(!CFriendsUI::IsGroup(a));
        // Group rows are 26 pixels high and member rows 60.
        QCOMPARE(g1->item->height(), 26);
        QCOMPARE(a->item->height(), 60);
        // A member's left margin exceeds its group's by the indent attribute, 10.
        QCOMPARE(a->item->layout()->contentsMargins().left() - g1->item->layout()->contentsMargins().left(),
                 10);
        auto *fa = a->item->Form();
        auto *fb = b->item->Form();
        // A member's form hides the group part and shows the icon part when it has an icon.
        QVERIFY(fa->group_container->isHidden());
        QVERIFY(!fa->logo_container->isHidden());
        QVERIFY(fb->logo_container->isHidden());  // no icon
        QVERIFY(fb->description->isHidden());     // no description
        QVERIFY(!fa->nickname->isEnabled());      // offline until a state arrives
        // An enabled group name marks an expanded group: g1 started expanded, g2 collapsed.
        QVERIFY(g1->item->Form()->groupname->isEnabled());
        QVERIFY(!g2->item->Form()->groupname->isEnabled());
        QVERIFY(f.AddNode(a, "x", "9", "", "", false) == nullptr);  // members have no children

        f.show();
        // Visibility checks need the list to be exposed first.
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QVERIFY(CFriendsUI::IsShown(a));
        QVERIFY(!CFriendsUI::IsShown(b));  // g2 collapsed
        QSignalSpy clicks(&f, &CFriendsUI::itemclick);
        QSignalSpy menus(&f, &CFriendsUI::menu);
        QSignalSpy selects(&f, &CFriendsUI::itemselect);
        // Clicking a group emits itemclick and toggles it. Here g1 collapses, its members are
        // hidden and its name is disabled.
        QTest::mouseClick(g1->item, Qt::LeftButton);
        QCOMPARE(clicks.count(), 1);
        QVERIFY(!g1->expanded);
        QVERIFY(!CFriendsUI::IsShown(a) && !CFriendsUI::IsShown(c));
        QVERIFY(!g1->item->Form()->groupname->isEnabled());
        QTest::mouseClick(g1->item, Qt::LeftButton);
        // A second click expands g1 again. Clicking g2 expands it and shows b.
        QVERIFY(CFriendsUI::IsShown(a) && CFriendsUI::IsShown(c));
        QTest::mouseClick(g2->item, Qt::LeftButton);
        QVERIFY(CFriendsUI::IsShown(b));

        // Clicking a member selects it, and SelectedMemberId returns the id it was added with.
        QTest::mouseClick(c->item, Qt::LeftButton);
        QCOMPARE(f.SelectedMemberId(), QStringLiteral("3"));
        QVERIFY(selects.count() >= 1);
        // A right click emits menu with the clicked node as the first argument.
        QTest::mouseClick(a->item, Qt::RightButton);
        QCOMPARE(menus.count(), 1);
        QCOMPARE(menus.at(0).at(0).value<FriendNode *>(), a);
        // Selecting a group leaves no member id.
        QTest::mouseClick(g1->item, Qt::LeftButton);
        QCOMPARE(f.SelectedMemberId(), QString());  // a group is selected

        // SetMemberState takes the node, a device icon and the online flag. Online enables the
        // nickname.
        f.SetMemberState(a, "images\\device_direct.png", true);
        QVERIFY(CFriendsUI::IsOnline(a));
        QVERIFY(fa->nickname->isEnabled());
        // Going offline with an empty icon hides the device status logo.
        f.SetMemberState(a, "", false);
        QVERIFY(!CFriendsUI::IsOnline(a));
        QVERIFY(fa->device_status_logo->isHidden());
        // SetGroupText replaces the group label with the given text as is.
        f.SetGroupText(g1, "g1（1/2）");
        QCOMPARE(g1->item->Form()->groupname->text(), QStringLiteral("g1（1/2）"));

        // RemoveAll drops every item and the selection with them.
        f.RemoveAll();
        QVERIFY(f.Items().isEmpty());
        QVERIFY(f.Selected() == nullptr);
    }

    void appList() {
        CSdwanAppListUI l;
        // The third argument is what itemclick reports for that row, as the checks below show.
        l.AddApp("OA", "", 0);
        l.AddApp("CRM", "", 1);
        QCOMPARE(l.Count(), 2);
        QSignalSpy clicks(&l, &CSdwanAppListUI::itemclick);
        // Both the name button and the visit button of a row emit itemclick. Row 1 reports 1 and
        // row 0 reports 0.
        l.ItemAt(1)->findChild<QPushButton *>("app_name")->click();
        l.ItemAt(0)->findChild<QPushButton *>("visit")->click();
        QCOMPARE(clicks.count(), 2);
        QCOMPARE(clicks.at(0).at(0).toInt(), 1);
        QCOMPARE(clicks.at(1).at(0).toInt(), 0);
        // Clear removes every row.
        l.Clear();
        QCOMPARE(l.Count(), 0);
    }

    void fastChart() {
        FastChart c;
        // Per the checks below, 10 is the x span kept in view and 100 an initial Y maximum.
        c.SetAxes("s", "KB/s", 10, 100);
        int s = c.AddSeries("up", Qt::green, true);
        QCOMPARE(c.SeriesCount(), 1);
        // 31 points at x 0..30. Only those within one span of the newest x remain: 20..30 is 11
        // points.
        for (int i = 0; i <= 30; ++i) c.AddPoint(s, i, i * 10);
        QVERIFY(c.PointCount(s) <= 11);  // one span of points
        // The x axis ends at the newest x, 30. The Y axis grows to reach the largest y, 300.
        QCOMPARE(c.AxisX()->max(), 30.0);
        QVERIFY(c.AxisY()->max() >= 300);
        // AddSeries handed out index s. A point for an index never added is dropped.
        c.AddPoint(7, 1, 1);  // unknown series: ignored
        // ClearPoints empties the series but keeps it.
        c.ClearPoints();
        QCOMPARE(c.PointCount(s), 0);
    }

    void messageBoxResults() {
        const struct {
            int mode;
            const char *button;
            int want;
        } cases[] = {{0, "okbtn", kMsgOk},
                     {1, "okbtn", kMsgOk},
                     {1, "cancelbtn", kMsgCancel},
                     {1, "closebtn", kMsgClose},
                     {0, "closebtn", kMsgClose}};
        for (auto c : cases) {
            // The click is armed before ZvMessageBox blocks in its own modal loop.
            ClickInNextModal(c.button);
            QCOMPARE(ZvMessageBox(nullptr, "text", "caption", c.mode), c.want);
        }
        CMessageDialog d(nullptr, "您已经是最新版本", "提示", 0);
        // Mode 0 hides the cancel button.
        QVERIFY(d.Form()->cancelbtn->isHidden());
        QCOMPARE(d.Form()->caption->text(), QStringLiteral("提示"));
        QCOMPARE(d.Form()->text->text(), QStringLiteral("您已经是最新版本"));
        // Short text keeps the minimum width of 280.
        QCOMPARE(d.width(), 280);
    }

    void messageBoxWidth() {
        // The rows fit a width of text + both extra arguments + 15, never below 280. So 266+15 =
        // 281 and 400+5+20+15 = 440.
        QCOMPARE(CMessageDialog::FitWidth(100, 0, 0), 280);
        QCOMPARE(CMessageDialog::FitWidth(265, 0, 0), 280);
        QCOMPARE(CMessageDialog::FitWidth(266, 0, 0), 281);
        QCOMPARE(CMessageDialog::FitWidth(400, 5, 20), 440);
        QString longText(60, QChar(0x6587));  // 60 CJK characters
        // Mode 1 with 60 wide characters needs more than the minimum width.
        CMessageDialog d(nullptr, longText, "提示", 1);
        QVERIFY(d.width() > 280);
        // the whole text fits on its line
        QVERIFY(d.Form()->text->sizeHint().width() <= d.width());
    }

    void dialogCloseOnce() {
        CAboutDialog d;
        QSignalSpy finished(&d, &QDialog::finished);
        // ShowModeless shows the dialog without blocking, so CloseOnce can be called right after.
        d.ShowModeless(nullptr);
        // A second CloseOnce must not finish the dialog again. finished fires once, with result 1.
        d.CloseOnce();
        d.CloseOnce();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 1);
        QCOMPARE(d.result(), 1);
    }

    void dialogModalAutoDelete() {
        // QPointer becomes null when the dialog deletes itself, which lets the test observe the
        // auto-delete.
        QPointer<CAboutDialog> d = new CAboutDialog;
        // The click has to happen inside DoModal's loop. So it is queued first and waits until the
        // dialog is visible.
        QTimer::singleShot(0, [d] {
            QTRY_VERIFY(d && d->isVisible());
            d->findChild<QAbstractButton *>("closebtn")->click();
        });
        // DoModal returns the result set by the close button, 1.
        QCOMPARE(d->DoModal(nullptr), 1);
        // Deletion happens after DoModal returns, so the null pointer is polled.
        QTRY_VERIFY(d.isNull());
        // without auto-delete the object stays
        CWaitDlg w;
        QVERIFY(!w.AutoDelete());
    }

    void dialogCaptionDrag() {
        CAboutDialog d;
        d.ShowModeless(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The caption spans rows 0 to 43, so it is 44 pixels high.
        QRect cap = d.CaptionRect();
        QCOMPARE(cap.top(), 0);
        QCOMPARE(cap.bottom(), 43);
        QPoint empty(d.width() / 2, 20);
        // The close button's geometry is relative to title_bar. Adding title_bar's position maps
        // its centre into dialog coordinates.
        QPoint close = d.findChild<QWidget *>("closebtn")->geometry().center() +
                       d.findChild<QWidget *>("title_bar")->pos();
        // Empty title area counts as caption, but a button on it and any point below the caption
        // do not.
        QVERIFY(d.IsCaptionHit(empty));
        QVERIFY(!d.IsCaptionHit(close));
        QVERIFY(!d.IsCaptionHit(QPoint(d.width() / 2, 100)));  // below the caption

        // Press on the empty title area and move: the window follows.
        QPoint start = d.pos();
        // Mouse events are sent straight to the dialog with matching global positions, without
        // going through the window system.
        auto send = [&](QEvent::Type t, QPoint local, Qt::MouseButtons buttons) {
            QPointF global = d.mapToGlobal(local);
            QMouseEvent e(t, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(&d, &e);
        };
        // Press, move by (30, 25), release: the dialog is expected to move by the same offset.
        send(QEvent::MouseButtonPress, empty, Qt::LeftButton);
        send(QEvent::MouseMove, empty + QPoint(30, 25), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, empty + QPoint(30, 25), Qt::NoButton);
        // Moving the window can take effect asynchronously, so the position is polled.
        QTRY_COMPARE(d.pos(), start + QPoint(30, 25));
    }

    void aboutVersion() {
        // The text is major.minor.build, then " -" and the fourth value in lowercase hexadecimal.
        QCOMPARE(CAboutDialog::VersionText(2, 5, 7, 0x1a2b), QStringLiteral("2.5.7 -1a2b"));
        // The core version is the one handed in (the engine service's), not a value of the settings.
        CAboutDialog d(0x2050a01u);
        d.ShowModeless(nullptr);
        const CAppSetting &s = ZvSetting();
        QCOMPARE(d.Form()->verno->text(),
                 QStringLiteral("%1.%2.%3 -2050a01").arg(s.Major()).arg(s.Minor()).arg(s.Build()));
        QCOMPARE(d.Form()->title->text(), QStringLiteral("关 于"));
    }

    void updateButtonsOnlyWithACheck() {
        // about and settings: without a check the button is not offered; with one it runs the check.
        int checks = 0;
        // The check reports how often it ran, and its result -1 leads to the message box clicked
        // below.
        ZvUpdateCheckFn check = [&checks](QWidget *) {
            ++checks;
            return -1;  // failed: one message box
        };
        CAppSetting s;
        // A separate CAppSetting feeds the settings dialog, so the global settings are not
        // touched.
        s.Load(0);
        const struct {
            const char *name;
            std::function<CBaseDialog *(ZvUpdateCheckFn)> make;
        } dialogs[] = {
            {"about", [](ZvUpdateCheckFn c) { return new CAboutDialog(0, std::move(c)); }},
            {"settings", [&s](ZvUpdateCheckFn c) { return new CSettingDialog(s, std::move(c)); }},
        };
        for (const auto &dl : dialogs) {
            for (bool with_check : {false, true}) {
                // An empty ZvUpdateCheckFn means no check is offered.
                std::unique_ptr<CBaseDialog> d(dl.make(with_check ? check : ZvUpdateCheckFn()));
                d->ShowModeless(nullptr);
                auto *btn = d->findChild<QPushButton *>("updatebtn");
                // QVERIFY2 names the dialog when the button is missing.
                QVERIFY2(btn, dl.name);
                QCOMPARE(btn->text(), QStringLiteral("检查更新"));
                QVERIFY2(btn->isVisible() == with_check, dl.name);
                if (!with_check) continue;
                // The failure message box is modal and would block the click, so its OK click is
                // armed first.
                ClickInNextModal("okbtn");
                const int before = checks;
                btn->click();
                QCOMPARE(checks, before + 1);
                QVERIFY(d->isVisible());  // a failed check leaves the window open
            }
        }
    }

    void updateCheckFlow() {
        Receiver main;
        // ZvRunUpdateCheck posts its result to the window found through ZvMainWindowRef. It is
        // reset at the end so later cases see none.
        ZvMainWindowRef() = &main;
        // newer version, user agrees: 4024 / 1028 / 4 to the main window
        ZvUpdateCheckFn newer = [](QWidget *) { return 1; };
        ClickInNextModal("okbtn");
        // ZvRunUpdateCheck returns true when the user confirms.
        QVERIFY(ZvRunUpdateCheck(nullptr, newer));
        // The message is posted, not sent, so it arrives only once events are processed.
        QTRY_COMPARE(main.got.size(), 1);
        QCOMPARE(main.got[0], std::make_tuple(4024, qint64(1028), qint64(4)));
        // user declines
        ClickInNextModal("cancelbtn");
        // Declining returns false. The count checked later shows nothing more was posted.
        QVERIFY(!ZvRunUpdateCheck(nullptr, newer));
        // already newest: one box with okbtn only
        QTimer::singleShot(0, [] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *w = QApplication::activeModalWidget();
            QCOMPARE(w->findChild<QLabel *>("text")->text(), QStringLiteral("您已经是最新版本"));
            QVERIFY(w->findChild<QWidget *>("cancelbtn")->isHidden());
            w->findChild<QAbstractButton *>("okbtn")->click();
        });
        // A check returning 0 shows only the information box, returns false and posts nothing.
        QVERIFY(!ZvRunUpdateCheck(nullptr, [](QWidget *) { return 0; }));
        QCOMPARE(main.got.size(), 1);
        // no check: nothing happens
        QVERIFY(!ZvRunUpdateCheck(nullptr, ZvUpdateCheckFn()));
        ZvMainWindowRef() = nullptr;
    }

    void waitDialog() {
        std::atomic<bool> ran{false};
        // Run shows the wait window while the function runs and returns the function's result, 42.
        int r = CWaitDlg::Run(nullptr, "正在检查更新", [&] {
            ran = true;
            return 42;
        });
        QVERIFY(ran);
        QCOMPARE(r, 42);
        CWaitDlg d;
        d.SetText("abc");
        // SetText writes into the label named "text".
        QCOMPARE(d.findChild<QLabel *>("text")->text(), QStringLiteral("abc"));
        // The wait window's size is 370x115.
        QCOMPARE(d.size(), QSize(370, 115));
    }

    void settingsDialog() {
        // Both the registry file and the autostart file are removed, so any later existence shows
        // a write by the dialog.
        QFile::remove(CRegFile().FileName());
        QFile::remove(CAppSetting::AutostartFile());
        CAppSetting s;
        s.Load(0);
        s.autostart = 1;  // stored as on, but opening the window must not rewrite the entry
        s.exePath = "/opt/zarvo/zarvowan";
        CSettingDialog d(s);
        d.ShowModeless(nullptr);
        auto *f = d.Form();
        QVERIFY(f->SettingAuto->isChecked());
        QVERIFY(f->SettingTray1->isChecked());
        // Opening the dialog shows the stored state without creating the autostart file.
        QVERIFY(!QFile::exists(CAppSetting::AutostartFile()));
        QCOMPARE(f->SettingAuto->text(), QStringLiteral("开机时自动启动"));
        QCOMPARE(f->SettingAutoLogin->text(), QStringLiteral("7天免登录"));
        QCOMPARE(f->SettingTray1->text(), QStringLiteral("最小化到系统托盘，不退出程序"));
        QCOMPARE(f->setting_brower->count(), 2);
        QCOMPARE(f->setting_brower->itemText(1), QStringLiteral("自定义浏览器"));
        QVERIFY(f->find_container->isHidden());

        // Toggling writes through at once, to both the settings object and the registry.
        // ReadNumber's default of 9 keeps a missing key from passing as 0.
        f->SettingAuto->setChecked(false);
        QCOMPARE(s.autostart, 0u);
        QCOMPARE(CRegFile().ReadNumber("autostart", 9), 0u);
        // Turning autostart off keeps the file, disabled, rather than deleting it.
        QVERIFY(QFile::exists(CAppSetting::AutostartFile()));  // kept, disabled
        // Turning it back on writes an Exec line with the quoted program path from exePath.
        f->SettingAuto->setChecked(true);
        QFile af(CAppSetting::AutostartFile());
        QVERIFY(af.open(QIODevice::ReadOnly));
        QVERIFY(af.readAll().contains("Exec=\"/opt/zarvo/zarvowan\""));

        f->SettingAutoLogin->setChecked(true);
        f->SettingAutoMin->setChecked(true);
        QCOMPARE(CRegFile().ReadNumber("autologin", 9), 1u);
        QCOMPARE(CRegFile().ReadNumber("automin", 9), 1u);
        // Tray2 is the alternative to Tray1, and choosing it stores tray 0.
        f->SettingTray2->setChecked(true);
        QCOMPARE(s.tray, 0u);
        QCOMPARE(CRegFile().ReadNumber("tray", 9), 0u);

        // setCurrentIndex does not emit activated, which QComboBox emits only for user choices, so
        // the signal is emitted by hand.
        f->setting_brower->setCurrentIndex(1);
        emit f->setting_brower->activated(1);
        QCOMPARE(s.brower, 1u);
        // Choosing the custom browser (index 1) shows the path row.
        QVERIFY(!f->find_container->isHidden());
        // SetChooser replaces how a path is picked when search_tip is clicked. The chosen path is
        // stored, saved and shown on the button.
        CSettingDialog::SetChooser([](QWidget *) { return QStringLiteral("/usr/bin/chromium"); });
        f->search_tip->click();
        QCOMPARE(s.custompath, QStringLiteral("/usr/bin/chromium"));
        QCOMPARE(CRegFile().ReadText("custompath"), QStringLiteral("/usr/bin/chromium"));
        QCOMPARE(f->search_tip->text(), QStringLiteral("/usr/bin/chromium"));
        CSettingDialog::SetChooser([](QWidget *) { return QString(); });  // cancelled: nothing changes
        f->search_tip->click();
        QCOMPARE(s.custompath, QStringLiteral("/usr/bin/chromium"));
        // The chooser is reset so that later cases do not inherit it.
        CSettingDialog::SetChooser(nullptr);
    }

    void settingsServerAddress_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("taken");
        // Accepted: http and https, with or without a port, and an empty field for the default
        // server. Rejected: no scheme, a file URL and credentials in the address.
        QTest::newRow("https") << "https://api.example.com/" << true;
        QTest::newRow("http with port") << "http://192.0.2.10:8080" << true;
        QTest::newRow("emptied: default server") << "" << true;
        QTest::newRow("no scheme") << "api.example.com" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("credentials") << "https://a:b@api.example.com" << false;
    }
    void settingsServerAddress() {
        QFETCH(QString, typed);
        QFETCH(bool, taken);
        // Each row starts from a fresh registry, seeded with the same old address.
        QFile::remove(CRegFile().FileName());
        CAppSetting s;
        s.Load(0);
        QVERIFY(s.SaveWebHost("https://old.example.com"));
        QStringList applied;
        // The sink records every address applied, so the test can tell whether a change reached
        // the web API.
        s.SetWebHostSink([&applied](const QString &h) { applied << h; });
        CSettingDialog d(s);
        d.ShowModeless(nullptr);
        auto *f = d.Form();
        QCOMPARE(f->section_webhost->text(), QStringLiteral("服务器地址"));
        QCOMPARE(f->webhost->text(), QStringLiteral("https://old.example.com"));
        QVERIFY(f->webhost_tips->text().isEmpty());

        f->webhost->setText(typed);
        // setText does not emit editingFinished, so the signal is emitted by hand.
        emit f->webhost->editingFinished();
        QString want = typed;
        while (want.endsWith(u'/')) want.chop(1);
        if (taken) {
            QCOMPARE(s.webhost, want);
            QCOMPARE(CRegFile().ReadText("webhost"), want);
            QCOMPARE(applied, QStringList{want});  // applied to the web API at once
            QVERIFY(f->webhost_tips->text().isEmpty());
        } else {
            // A rejected address leaves the stored value, the registry and the sink untouched, and
            // shows a complaint.
            QCOMPARE(s.webhost, QStringLiteral("https://old.example.com"));
            QCOMPARE(CRegFile().ReadText("webhost"), QStringLiteral("https://old.example.com"));
            QVERIFY(applied.isEmpty());
            QVERIFY(!f->webhost_tips->text().isEmpty());
            QVERIFY(f->webhost_tips->isVisible());
            // Typing again clears the complaint.
            QTest::keyClick(f->webhost, Qt::Key_A);
            QVERIFY(f->webhost_tips->text().isEmpty());
        }
        // DesignedSize is compared so that the complaint row is known to fit without resizing the
        // window.
        QCOMPARE(d.size(), d.DesignedSize());  // the complaint does not change the window's size
    }

    void logWindow() {
        CEngineLogList tunnel, accel;
        tunnel.AddPrepared(QString(150, 'a'));
        tunnel.AddPrepared("12:00:00 WARN slow");
        tunnel.AddPrepared("12:00:01 ERR broken WARN");
        accel.AddPrepared("acc line");
        // The dialog shows the tunnel list first: the my_sdwan tab is checked. With false, my_saas
        // is hidden.
        CInfoDialog d(tunnel, accel, false);
        d.ShowModeless(nullptr);
        QListWidget *list = d.Form()->info_list;
        QVERIFY(d.Form()->my_saas->isHidden());
        QVERIFY(d.Form()->my_sdwan->isChecked());
        // The refresh timer runs while the window is shown.
        QVERIFY(d.TimerActive());
        // 150 characters: 68 + 68 + 14
        QCOMPARE(list->count(), 5);
        QCOMPARE(list->item(0)->text().size(), 68);
        QCOMPARE(list->item(1)->text().size(), 68);
        QCOMPARE(list->item(2)->text().size(), 14);
        // Plain lines are black, WARN lines orange and ERR lines red.
        QCOMPARE(list->item(0)->foreground().color().rgba(), 0xFF000000u);
        QCOMPARE(list->item(3)->foreground().color().rgba(), 0xFFFF7F24u);
        QCOMPARE(list->item(4)->foreground().color().rgba(), 0xFFFF0000u);  // ERR wins over WARN

        // live updates through timer 2019
        tunnel.AddPrepared("new line");
        // The new entry appears without a manual call once the timer fires.
        QTRY_COMPARE(list->count(), 6);
        QCOMPARE(list->item(5)->text(), QStringLiteral("new line"));
        // A tick with nothing new adds nothing, so the dialog keeps track of what it has already
        // shown.
        d.OnTimer();
        QCOMPARE(list->count(), 6);  // nothing new, nothing repeated

        // tab switch
        d.ShowList(2);
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->text(), QStringLiteral("acc line"));
        d.ShowList(1);

        // copy
        list->setCurrentRow(5);
        // kCopyOne copies the selected row.
        d.RunMenuCommand(CInfoDialog::kCopyOne);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("new line"));
        d.RunMenuCommand(CInfoDialog::kCopyAll);
        // Copying all six rows gives six newlines, one per row.
        QCOMPARE(QGuiApplication::clipboard()->text().count(u'\n'), 6);

        // more than 500 lines: the oldest 200 go
        list->clear();
        for (int i = 0; i < 501; ++i) d.AddEntry(QString::number(i));
        QCOMPARE(list->count(), 501);
        // The 502nd entry pushes the count past 500. The oldest 200 go: 502 − 200 = 302 remain,
        // starting at "200".
        d.AddEntry("next");
        QCOMPARE(list->count(), 302);
        QCOMPARE(list->item(0)->text(), QStringLiteral("200"));

        // closing stops the timer and clears the list
        d.Form()->hidebtn->click();
        // Closing stops the timer and empties the list.
        QVERIFY(!d.TimerActive());
        QCOMPARE(list->count(), 0);
    }

    void logWindowFallsBehind() {
        // More than a ring of new entries within one tick: the window resumes at the oldest kept one.
        CEngineLogList tunnel, accel;
        CInfoDialog d(tunnel, accel, true);
        d.ShowModeless(nullptr);
        // 3000 entries arrive before a single tick.
        for (int i = 0; i < 3000; ++i) tunnel.AddPrepared(QString::number(i));
        d.OnTimer();
        QListWidget *list = d.Form()->info_list;
        // At most 1023 rows come back, and the newest entry, 2999, is last.
        QVERIFY(list->count() <= 1023);
        QCOMPARE(list->item(list->count() - 1)->text(), QStringLiteral("2999"));
    }

    void postedMessages() {
        Receiver r;
        // The post comes from another thread. It must arrive at the receiver through the event
        // loop of the thread the receiver lives in.
        std::thread t([&r] { ZvPostMessage(&r, kZvMsgEngineStatus, 7, -1); });
        t.join();
        // Delivery needs event processing, hence the poll.
        QTRY_COMPARE(r.got.size(), 1);
        QCOMPARE(r.got[0], std::make_tuple(3024, qint64(7), qint64(-1)));
        // A null target is dropped without delivering anything.
        ZvPostMessage(nullptr, kZvMsgTray);  // no target: dropped
    }

    void dialogsOpenAtTheirDesignedSize() {
        // With the program's look (fonts and style sheet), every dialog opened the way the program opens
        // it (DoModal, or the wait window's Run) has the size its form was designed with, and the log
        // window shows its 68-character lines whole at that size.
        const QFont old_font = QApplication::font();
        ZvApplyStyle(*qApp);
        CEngineLogList tunnel, accel;
        const QString line68 =
            QStringLiteral("14 09:12:44 INFO(zvsd_peer.c:1042): direct path to 198.51.100.23:4500 up");
        // kPieceChars is the length of one list row, 68 characters.
        QCOMPARE(line68.left(CInfoDialog::kPieceChars).size(), 68);
        // Each 136-character entry becomes two 68-character rows. Thirty of them give 60 rows,
        // which the list check below relies on.
        for (int i = 0; i < 30; ++i) tunnel.AddPrepared(line68 + line68);
        // Rows of 'W' and of 'm' are added as wide letters, to check that a 68-character row fits.
        tunnel.AddPrepared(QString(68, u'W'));
        tunnel.AddPrepared(QString(68, u'm'));
        CAppSetting s;
        s.Load(0);
        s.brower = 1;  // the browser path row is shown too
        s.custompath = QStringLiteral("/usr/bin/firefox");

        // Every row the windows can show is shown: update buttons offered, the settings' complaint about
        // a bad server address.
        const ZvUpdateCheckFn check = [](QWidget *) { return 0; };
        struct Case {
            const char *name;
            QSize designed;
            std::function<CBaseDialog *()> make;
            std::function<void(CBaseDialog *)> fill;
        };
        // The designed size is read from the bare form before any dialog is shown.
        const Case cases[] = {
            {"about", FormSize<Ui::about_dlg2>(), [&] { return new CAboutDialog(0x2050a01u, check); }, {}},
            {"settings", FormSize<Ui::SettingsDialog2>(), [&] { return new CSettingDialog(s, check); },
             [](CBaseDialog *d) {
                 auto *f = static_cast<CSettingDialog *>(d)->Form();
                 f->webhost->setText(QStringLiteral("example.com"));
                 emit f->webhost->editingFinished();
                 QVERIFY(f->webhost_tips->isVisible());
             }},
            {"log", FormSize<Ui::info_dlg2>(), [&] { return new CInfoDialog(tunnel, accel, true); }, {}},
        };
        for (const Case &c : cases) {
            // QPointer guards against the dialog deleting itself once DoModal ends.
            QPointer<CBaseDialog> d = c.make();
            QSize seen;
            QStringList elided, squeezed;
            // This runs inside DoModal's loop. It measures the open dialog, then closes it so that
            // DoModal returns 1.
            QTimer::singleShot(0, [&] {
                QTRY_VERIFY(d && d->isVisible());
                if (c.fill) c.fill(d);
                QTest::qWait(50);  // layouts settle
                seen = d->size();
                squeezed = Squeezed(d);
                if (auto *list = d->findChild<QListWidget *>("info_list")) {
                    const QFontMetrics fm(list->font());
                    for (int i = 0; i < list->count(); ++i) {
                        // The item's text, its padding (4 px each side) and the view's text margins.
                        const QRect r = list->visualItemRect(list->item(i));
                        // A row counts as cut off when its text width plus 8 and 6 pixels exceeds
                        // the item rectangle. For example, a 400-pixel text needs a 414-pixel-wide
                        // rectangle.
                        if (fm.horizontalAdvance(list->item(i)->text()) + 8 + 6 > r.width())
                            elided << list->item(i)->text();
                    }
                    // The list must really have been filled, so that the width check means
                    // something.
                    QVERIFY(list->count() >= 60);
                }
                d->CloseOnce();
            });
            QCOMPARE(d->DoModal(nullptr), 1);
            QVERIFY2(seen == c.designed, qPrintable(QStringLiteral("%1: %2x%3, designed %4x%5")
                                                        .arg(c.name)
                                                        .arg(seen.width())
                                                        .arg(seen.height())
                                                        .arg(c.designed.width())
                                                        .arg(c.designed.height())));
            QVERIFY2(elided.isEmpty(), qPrintable(elided.join(u'\n')));
            QVERIFY2(squeezed.isEmpty(),
                     qPrintable(QStringLiteral("%1: %2").arg(c.name, squeezed.join(u'\n'))));
        }

        // The wait window through its own runner.
        std::atomic<bool> measured{false};
        QSize wait_seen;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            wait_seen = QApplication::activeModalWidget()->size();
            measured = true;
        });
        // The function keeps the window up for at most 500 × 10 ms = 5 s while waiting for the
        // measurement.
        CWaitDlg::Run(nullptr, QStringLiteral("正在检查更新，请稍候…"), [&measured] {
            for (int i = 0; i < 500 && !measured; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 0;
        });
        // The wait window must also open at its form's size.
        QCOMPARE(wait_seen, FormSize<Ui::wait_dlg>());

        // Clearing the style sheet and restoring the font undoes ZvApplyStyle.
        qApp->setStyleSheet(QString());
        QApplication::setFont(old_font);
    }

    void imagesAreDrawn() {
        // Every name ZvImageNames lists must give a non-null image; the failure message names the
        // image.
        for (const QString &n : ZvImageNames()) QVERIFY2(!ZvImage(n).isNull(), qPrintable(n));
        // An unknown name gives a null image.
        QVERIFY(ZvImage("images\\missing.png").isNull());
    }
};

// QTEST_MAIN creates the QApplication and runs every case. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestDesktopUi)
#include "test_desktop_ui.moc"
