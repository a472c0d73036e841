/*
 * Builds sample windows and control pages by name, so that single screens can be shown or captured
 * outside the normal program flow. kEntries pairs each name with a factory, and ZvWidgetPreviews
 * turns the table into ZvPreview records. ZvRunPreview either prints the names or redirects
 * settings to a temporary folder and creates the named widget. It then runs the event loop until
 * exit, or saves a PNG of the window after a short delay and exits. The control samples fill their
 * widgets through the same SetAttribute names that the forms use.
 */
#include "zv_app.h"
#include "zv_app_setting.h"
#include "zv_charts.h"
#include "zv_controls.h"
#include "zv_dialogs.h"
#include "zv_info_dialog.h"
#include "zv_lists.h"
#include "zv_logs.h"
#include "zv_setting_dialog.h"

#include "ui_MessageBoxDialog.h"
#include "ui_about_dlg2.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {
// A plain white page with a heading, hosting control samples.
QWidget *Page(const QString &heading, QWidget *content, QSize size) {
    // Each sample control sits under a heading on a white page of fixed starting size; the content
    // gets all extra height.
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("preview_page"));
    // A plain QWidget paints a style sheet background only with WA_StyledBackground set.
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("#preview_page { background: #FFFFFF; }"));
    auto *l = new QVBoxLayout(w);
    l->setContentsMargins(20, 16, 20, 20);
    l->setSpacing(12);
    auto *h = new QLabel(heading);
    h->setFont(ZvFont(3));
    l->addWidget(h);
    l->addWidget(content, 1);
    w->resize(size);
    return w;
}

QWidget *StateLabels() {
    auto *box = new QWidget;
    auto *g = new QGridLayout(box);
    g->setHorizontalSpacing(24);
    g->setVerticalSpacing(14);
    struct Row {
        const char *type, *text, *colors;
        bool enabled;
        const char *part2;
    };
    const Row rows[] = {
        {"point", "已连接", "#FFE83B3B,#FF22B05C", true, ""},
        {"point", "未连接", "#FFE83B3B,#FF22B05C", false, ""},
        {"arrow", "展开的分组", "#FF86909C,#FF2B74E8", true, ""},
        {"arrow", "收起的分组", "#FF86909C,#FF2B74E8", false, ""},
        {"finger", "指向右侧", "#FF2B74E8", true, ""},
        {"finger2", "指向左侧", "#FF2B74E8", true, ""},
        {"point", "总部网络", "#FFE83B3B,#FF22B05C,#FF86909C", true, "10.8.0.12"},
    };
    // Each row puts a caption of the type, plus " (disabled)" for disabled rows, in column 0 and
    // the label in column 1.
    int r = 0;
    for (const Row &row : rows) {
        auto *l = new CStateLabelUI;
        l->SetAttribute(QStringLiteral("type"), QString::fromUtf8(row.type));
        l->SetAttribute(QStringLiteral("statecolor"), QString::fromUtf8(row.colors));
        l->SetAttribute(QStringLiteral("statesize"), QStringLiteral("10,10"));
        // part2 is set only for rows that give one, here the address row.
        if (*row.part2) l->SetAttribute(QStringLiteral("part2"), QString::fromUtf8(row.part2));
        l->setText(QString::fromUtf8(row.text));
        l->setEnabled(row.enabled);
        auto *k = new QLabel(QStringLiteral("%1%2").arg(
            QString::fromUtf8(row.type), row.enabled ? QString() : QStringLiteral(" (disabled)")));
        k->setStyleSheet(QStringLiteral("color: #86909C;"));
        g->addWidget(k, r, 0);
        g->addWidget(l, r, 1);
        ++r;
    }
    // Stretching column 2 and the row after the last packs the grid into the top-left corner.
    g->setColumnStretch(2, 1);
    g->setRowStretch(r, 1);
    return Page(QStringLiteral("StateLabel"), box, {380, 330});
}

QWidget *SearchFields() {
    auto *box = new QWidget;
    auto *l = new QVBoxLayout(box);
    auto *a = new CSearchFieldUI;
    a->SetAttribute(QStringLiteral("tipvalue"), QStringLiteral("搜索设备名称或地址"));
    auto *b = new CSearchFieldUI;
    b->SetAttribute(QStringLiteral("tipvalue"), QStringLiteral("搜索设备名称或地址"));
    // The second field is activated so that the idle and active looks appear side by side.
    b->Activate();
    l->addWidget(a);
    l->addWidget(b);
    l->addStretch(1);
    return Page(QStringLiteral("SearchField"), box, {340, 170});
}

QWidget *LineChart() {
    auto *c = new CLineChartUI;
    c->SetAttribute(QStringLiteral("limitx"), QStringLiteral("30"));
    c->SetAttribute(QStringLiteral("ydesc"), QStringLiteral("延迟（ms）"));
    c->SetAttribute(QStringLiteral("axis"), QStringLiteral("xy"));
    c->SetAttribute(QStringLiteral("marksize"), QStringLiteral("6"));
    c->SetAttribute(QStringLiteral("linecolor"), QStringLiteral("#FF2B74E8"));
    const double v[] = {32, 35, 31, 40, 38, 36, 52, 47, 41, 39, 37, 36, 44, 61, 48, 42, 40, 38, 37, 39};
    // Twenty values go into a chart whose limitx attribute is 30.
    for (double x : v) c->AddValue(x);
    return Page(QStringLiteral("LineChart"), c, {480, 300});
}

QWidget *MovingPicture() {
    auto *box = new QWidget;
    auto *l = new QVBoxLayout(box);
    for (const char *d : {"right", "left"}) {
        auto *m = new CMovingPictureUI;
        m->SetAttribute(QStringLiteral("picture"), QStringLiteral("images\\connect_line.png"));
        m->SetAttribute(QStringLiteral("movespeed"), QStringLiteral("5,100"));
        m->SetAttribute(QStringLiteral("direct"), QString::fromUtf8(d));
        m->setFixedHeight(24);
        // Each picture is ticked three times before it is shown.
        for (int i = 0; i < 3; ++i) m->Tick();
        l->addWidget(m);
    }
    l->addStretch(1);
    return Page(QStringLiteral("MovingPicture"), box, {360, 140});
}

QWidget *NumberDash() {
    auto *box = new QWidget;
    auto *l = new QHBoxLayout(box);
    struct G {
        int flag;
        double value;
        const char *colors;
    };
    // The two dashes differ in flag, value and the list of indicator colours; min, max and the
    // other attributes are shared.
    for (G g : {G{1, 23.6, "#FF35C29A,#FF1F9A7A"}, G{2, 86.25, "#FF4A9BFF,#FF2B74E8,#FF7A5CFA"}}) {
        auto *d = new CNumberDashUI;
        d->SetAttribute(QStringLiteral("min"), QStringLiteral("0"));
        d->SetAttribute(QStringLiteral("max"), QStringLiteral("100"));
        d->SetAttribute(QStringLiteral("gridsize"), QStringLiteral("5"));
        d->SetAttribute(QStringLiteral("angle"), QStringLiteral("-1"));
        d->SetAttribute(QStringLiteral("depth"), QStringLiteral("12"));
        d->SetAttribute(QStringLiteral("indicatecolor"), QString::fromUtf8(g.colors));
        d->SetAttribute(QStringLiteral("statecolor"), QStringLiteral("#FF1F9A7A,#FF2B74E8"));
        d->SetAttribute(QStringLiteral("flag"), QString::number(g.flag));
        d->SetAttribute(QStringLiteral("part2"), QStringLiteral("Mbps"));
        d->SetValue(g.value);
        d->setMinimumSize(220, 220);
        l->addWidget(d);
    }
    return Page(QStringLiteral("NumberDash"), box, {500, 300});
}

QWidget *DoubleButtons() {
    auto *box = new QWidget;
    auto *l = new QHBoxLayout(box);
    auto *c = new CDoubleButtonUI;
    c->setText(QStringLiteral("开始测速"));
    c->setFixedSize(120, 120);
    c->SetAttribute(QStringLiteral("type"), QStringLiteral("circle"));
    auto *r = new CDoubleButtonUI;
    r->setText(QStringLiteral("再测一次"));
    r->setFixedSize(140, 48);
    r->SetAttribute(QStringLiteral("type"), QStringLiteral("rect"));
    r->SetAttribute(QStringLiteral("line2"), QStringLiteral("2"));
    r->SetAttribute(QStringLiteral("snap"), QStringLiteral("3"));
    l->addWidget(c);
    l->addSpacing(20);
    l->addWidget(r);
    l->addStretch(1);
    return Page(QStringLiteral("DoubleButton"), box, {360, 190});
}

QWidget *FriendListSample() {
    auto *f = new CFriendsUI;
    // The first group is created expanded, so its members are visible; the second is collapsed, so
    // its two members are added hidden.
    FriendNode *g1 =
        f->AddNode(nullptr, QStringLiteral("总部（3/4）"), QString(), QString(), QString(), true);
    struct M {
        const char *name, *addr, *icon, *state;
        bool online;
    };
    const M members[] = {
        {"上海办公室路由器", "10.8.0.2", "images\\ico_list_01.png", "images\\device_direct.png", true},
        {"财务部电脑", "10.8.0.15/32", "images\\ico_list_02.png", "images\\device_transfer.png", true},
        {"仓库网关", "10.8.0.21", "images\\ico_list_01.png", "images\\device_online.png", true},
        {"研发测试机", "", "images\\ico_list_02.png", "images\\device_disconnect.png", false},
    };
    // Members of the first group get ids 100 to 103 in table order.
    int id = 100;
    for (const M &m : members) {
        FriendNode *n = f->AddNode(g1, QString::fromUtf8(m.name), QString::number(id++),
                                   QString::fromUtf8(m.addr), QString::fromUtf8(m.icon), false);
        // The last member is passed online = false, so its name stays disabled.
        f->SetMemberState(n, QString::fromUtf8(m.state), m.online);
    }
    FriendNode *g2 =
        f->AddNode(nullptr, QStringLiteral("分支机构（0/2）"), QString(), QString(), QString(), false);
    // The members of the second group never get SetMemberState, so they keep the disabled name and
    // the offline picture set by AddNode.
    f->AddNode(g2, QStringLiteral("杭州门店"), QStringLiteral("200"), QStringLiteral("10.9.0.2"),
               QStringLiteral("images\\ico_list_01.png"), false);
    f->AddNode(g2, QStringLiteral("广州门店"), QStringLiteral("201"), QStringLiteral("10.9.0.3"),
               QStringLiteral("images\\ico_list_01.png"), false);
    // The second member of the first group starts selected.
    f->Select(g1->children[1]);
    return Page(QStringLiteral("FriendList"), f, {350, 420});
}

QWidget *AppListSample() {
    auto *a = new CSdwanAppListUI;
    int tag = 0;
    // Tags run 0 to 3 in list order, and an empty icon name makes AddApp use its default picture.
    for (const char *n : {"办公 OA 系统", "财务报表", "监控中心", "内部知识库"})
        a->AddApp(QString::fromUtf8(n), QString(), tag++);
    return Page(QStringLiteral("SdwanAppList"), a, {350, 300});
}

QWidget *FastChartSample() {
    auto *c = new FastChart;
    c->SetAxes(QStringLiteral("秒"), QStringLiteral("KB/s"), 60, 400);
    int up = c->AddSeries(QStringLiteral("上传"), QColor(0x35, 0xC2, 0x9A), true);
    int down = c->AddSeries(QStringLiteral("下载"), QColor(0x2B, 0x74, 0xE8), true);
    for (int i = 0; i <= 60; ++i) {
        // The curves combine a sine with small sawtooth steps. At i = 0 upload is 40 + 0 + 0 = 40,
        // and download is 180 + 90 * sin(1) + 0, about 255.7.
        c->AddPoint(up, i, 40 + 30 * std::sin(i / 5.0) + (i % 7) * 3);
        c->AddPoint(down, i, 180 + 90 * std::sin(i / 8.0 + 1) + (i % 5) * 8);
    }
    return Page(QStringLiteral("FastChart"), c, {520, 320});
}

// Entries are added only while the tunnel log is empty, so opening the preview again does not
// duplicate them. The long line is there to show AddEntry's 68-character cutting.
void SampleLogs() {
    CEngineLogList &t = ZvTunnelLog();
    if (t.Count() > 0) return;
    t.Add("INFO", QStringLiteral("zarvocore start, config request to center 8001"));
    t.Add("INFO", QStringLiteral("config received, 3 groups, 12 members"));
    t.Add("INFO", QStringLiteral("adapter tun0 up, address 10.8.0.12/16, mtu 1400"));
    t.Add("WARN", QStringLiteral("server 203.0.113.7 probe loss 12%, switching"));
    t.Add("INFO", QStringLiteral("login to forwarding server ok, session 0x5a3c"));
    t.Add("ERR", QStringLiteral("p2p to peer 1042 failed: no answer from rendezvous"));
    t.Add("INFO",
          QStringLiteral("direct path to peer 1043 established, rtt 18 ms, loss 0% -- this line is long "
                         "enough to be cut into pieces of sixty-eight characters each"));
    // Twelve keepalive lines with rtt cycling through 20 to 24 ms give the list enough entries to
    // scroll.
    for (int i = 0; i < 12; ++i)
        t.Add("INFO", QStringLiteral("keepalive %1 ok, rtt %2 ms").arg(i).arg(20 + i % 5));
    ZvAccelLog().Add("INFO", QStringLiteral("saas line 香港 01 connected"));
}

struct Entry {
    const char *name;
    QWidget *(*make)();
};

const Entry kEntries[] = {
    {"settings",
     [] {
         auto *d = new CSettingDialog(ZvSetting());
         ZvSetting().custompath = QStringLiteral("/usr/bin/firefox");
         ZvSetting().brower = 1;
         return static_cast<QWidget *>(d);
     }},
    {"log",
     [] {
         SampleLogs();
         // has_saas is true, so the second tab button is visible.
         return static_cast<QWidget *>(new CInfoDialog(ZvTunnelLog(), ZvAccelLog(), true));
     }},
    {"messagebox",
     [] {
         return static_cast<QWidget *>(
             new CMessageDialog(nullptr, QStringLiteral("您已经是最新版本"), QStringLiteral("提示"), 0));
     }},
    {"messagebox_ask",
     [] {
         return static_cast<QWidget *>(new CMessageDialog(nullptr, QStringLiteral("发现最新版本，是否升级"),
                                                          QStringLiteral("升级提醒"), 1));
     }},
    {"messagebox_long",
     [] {
         return static_cast<QWidget *>(
             new CMessageDialog(nullptr, QStringLiteral("当前系统时间不准确，需要更正。是否现在校准？"),
                                QStringLiteral("错误"), 1));
     }},
    {"about",
     [] {
         CAppSetting &s = ZvSetting();
         // The support line and website are filled only when the loaded settings leave them empty.
         if (s.supportLine.isEmpty()) s.supportLine = QStringLiteral("技术支持：support@example.com");
         if (s.webSite.isEmpty()) s.webSite = QStringLiteral("https://www.example.com");
         // A core version as the engine service reports it, so that the label shows its full form.
         return static_cast<QWidget *>(new CAboutDialog(0x2050A01u));
     }},
    {"wait",
     [] {
         auto *d = new CWaitDlg;
         d->SetText(QStringLiteral("正在检查更新，请稍候…"));
         return static_cast<QWidget *>(d);
     }},
    {"statelabel", StateLabels},
    {"searchfield", SearchFields},
    {"linechart", LineChart},
    {"movingpicture", MovingPicture},
    {"numberdash", NumberDash},
    {"doublebutton", DoubleButtons},
    {"friendlist", FriendListSample},
    {"applist", AppListSample},
    {"fastchart", FastChartSample},
};
}  // namespace

QList<ZvPreview> ZvWidgetPreviews() {
    QList<ZvPreview> out;
    // Names are converted from UTF-8 in table order, which is also the order that list printing
    // follows.
    for (const Entry &e : kEntries) out.append({QString::fromUtf8(e.name), e.make});
    return out;
}

QStringList ZvPreviewNames(const QList<ZvPreview> &previews) {
    QStringList out;
    for (const ZvPreview &p : previews) out << p.name;
    return out;
}

QWidget *ZvCreatePreview(const QList<ZvPreview> &previews, const QString &name) {
    // The first entry whose name matches and that has a factory wins. The caller owns the new
    // widget; no match returns nullptr.
    for (const ZvPreview &p : previews)
        if (p.name == name && p.make) return p.make();
    return nullptr;
}

int ZvRunPreview(QApplication &app, const QList<ZvPreview> &previews, const QString &name,
                 const QString &screenshot) {
    // An empty name behaves like "list": names go to stdout and the return code is 0.
    if (name == u"list" || name.isEmpty()) {
        for (const QString &n : ZvPreviewNames(previews)) printf("%s\n", n.toUtf8().constData());
        return 0;
    }
    // Sample windows work on settings of their own, never on the user's.
    static QTemporaryDir scratch;
    // The static QTemporaryDir lives until the program ends, and every later INI-format user-scope
    // QSettings resolves into it. Load then reads from there, before any factory touches
    // ZvSetting.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch.path());
    ZvSetting().Load();
    QWidget *w = ZvCreatePreview(previews, name);
    if (!w) {
        // An unknown name returns 2, apart from 1 for a failed save and 0 for the list.
        fprintf(stderr, "zarvowan: unknown preview '%s' (see --preview list)\n", name.toUtf8().constData());
        return 2;
    }
    // Dialogs open through the preparation the program's DoModal runs (designed size, position);
    // only the modal loop is left out.
    if (auto *d = qobject_cast<CBaseDialog *>(w))
        d->ShowModeless(nullptr);
    else
        w->show();
    // Without a screenshot path the window stays until the application exits, and the loop's
    // result is returned.
    if (screenshot.isEmpty()) {
        int rc = app.exec();
        delete w;
        return rc;
    }
    // Give layouts, charts and the first timer ticks a moment, then render the window.
    int rc = 0;
    bool done = false;
    // The lambda captures rc and done by reference, which holds because this function waits in
    // exec or has already seen the lambda run. A failed PNG save turns the exit code into 1.
    QTimer::singleShot(600, &app, [&] {
        QPixmap pm = w->grab();
        if (!pm.save(screenshot, "PNG")) {
            fprintf(stderr, "zarvowan: cannot write %s\n", screenshot.toUtf8().constData());
            rc = 1;
        }
        done = true;
        // exit, not quit: quit asks the windows to close first, and a main window that hides to the
        // tray refuses.
        QCoreApplication::exit(rc);
    });
    // A window that runs a loop of its own while it is shown may have been rendered already; a quit
    // before the main loop runs would be lost.
    if (!done) app.exec();
    // The widget is deleted after its event loop has ended, in both exit paths.
    delete w;
    return rc;
}
