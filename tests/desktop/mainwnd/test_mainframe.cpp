// The main window driven by its controls' object names (offscreen platform), with a fake engine, a test
// clock and recorded openers through ZvMainServices, and the lab web service for the web API.
#include <cstring>

#include "../webapi/lab_web_fixture.h"
#include "CMainFrame.h"
#include "CMainTimerThread.h"
#include "CWebApi.h"
#include "zv_app_setting.h"
#include "zv_controls.h"
#include "zv_events.h"
#include "zv_lists.h"
#include "zv_main_preview.h"
#include "zv_main_services.h"
#include "zv_views.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>
#include <mutex>

namespace {
// The lab answers a code request for this number with an SMS code that SignIn reads back, so both
// initTestCase and the re-sign-in in init use it.
const char *kTel = "13800000001";  // two networks: 1001 (groups 11, 12) and 1002
// The client identifier sent with every request; informationRefreshTokenErrors signs the same
// number in with a different identifier to end this client's session.
const char *kImei = "0000aabbccddeeff00112233445566778899";
// The address the lab gives this device: the window shows it in "my_addr", and in group data it
// marks the own member, which rebuilds hide and which decides whether a group is shown at all.
const QString kOwnIp = QStringLiteral("10.201.0.12");

// An engine thread that does nothing: the window starts and stops it like the real ones.
class FakeThread : public CBaseThread {
public:
    // Calls the base class's Stop with true before destruction, because the window owns these
    // threads even though the fake startThread never runs them.
    ~FakeThread() override { Stop(true); }

protected:
    // Returns at once, so a started FakeThread has no work of its own.
    void Run() override {}
};

// One recorded call of the messageBox service; operator== lets QCOMPARE compare whole QList<Msg>
// values against the expected messages.
struct Msg {
    QString text, caption;
    bool operator==(const Msg &o) const { return text == o.text && caption == o.caption; }
};
}  // namespace

// Each fake service in Services() writes into the fields below, so a case can check what the
// window asked for without any real engine, opener or dialog.
class TestMainFrame : public QObject {
    Q_OBJECT
    LabWeb m_lab;
    // The client handed to the window as s.web; some cases swap in an OfflineWeb client and move
    // the signed-in one back when they finish.
    std::unique_ptr<CWebApi> m_web;
    // The token from the last lab sign-in; init puts it back on m_web, and a case that invalidates
    // it clears this so the next init signs in again.
    QString m_token;
    CAppSetting m_settings;

    // What the fake services saw.
    int m_login = 1;
    // The connection state per member id that nodeStatusEx returns; an id with no entry reads as
    // 0.
    std::map<unsigned, int> m_states;
    // The test clock behind both nowMs services; init resets it to this value, and cases move it
    // forward by hand to cross time limits.
    int64_t m_now = 1000000;
    // Whether trayAvailable reports a system tray; it decides whether the window creates a tray
    // icon.
    bool m_trayOk = false;
    // Returned by chooseAdapters; init makes it usable with virtual adapter 7 and main adapter 2,
    // the numbers the thread argument checks expect.
    ZvAdapterChoice m_choice;
    // Every thread passed to startThread, in call order; opening checks the order tunnel, timer,
    // sampler, and the restart test counts new entries.
    QList<CBaseThread *> m_started;
    // Parallel to m_started: the ev flag of each startThread call.
    QList<bool> m_startedWithEvent;
    // The {vif, accel} pair the window passed to trafficSampler.
    QList<int> m_samplerArgs;
    // The {vif, accel} pair the window passed to timerServices.
    QList<int> m_timerArgs;
    // m_log holds the window's log lines, m_webLog the client's request log, m_opened the opener
    // calls as "name@owner", and m_divert the diversion calls in order.
    QStringList m_log, m_webLog, m_opened, m_divert;
    // Every message box the window showed, in order.
    QList<Msg> m_msgs;
    // m_urls holds {url, program} per openUrl call; m_diag holds {kind, remark, address} per ping
    // or speed-test opener call.
    QList<QStringList> m_urls, m_diag;
    // Whether Services() fills openPing/openPerf and openTraffic; without them the window hides
    // the matching menu entries.
    bool m_withDiag = false, m_withTraffic = false;
    // Run by every recorded opener after it records its name, so a case can change the group data
    // while a window is "open".
    std::function<void()> m_onOpen;
    int m_answer = 1;  // the message box's answer

    // Finds a child widget by object name and stops the whole run with qFatal when it is missing,
    // so a renamed control fails loudly instead of crashing on a null pointer.
    template <class T>
    static T *Child(QWidget *w, const char *name) {
        T *c = w->findChild<T *>(QString::fromUtf8(name));
        if (!c) qFatal("no control %s", name);
        return c;
    }

    // Builds a client for the lab's URL and certificate; its logger copies each request log line
    // into m_webLog, where cases count "groupList" lines to see whether group data was fetched.
    std::unique_ptr<CWebApi> NewWeb() {
        auto w = std::make_unique<CWebApi>();
        w->SetHost(m_lab.Url());
        w->SetCaFile(ZV_LAB_CERT);
        w->SetClientInfo("6.0.0", kImei);
        w->SetLogger([this](const std::string &l) { m_webLog << QString::fromStdString(l); });
        return w;
    }
    // Requests a code, reads it from the lab and logs in, then fetches the network list, selects
    // network 0 and fetches its groups; any failing step returns false, and a zero result from
    // GetGroupList(0) counts as a failure.
    bool SignIn(CWebApi &api, const char *tel) {
        if (!api.RequestTelCode(tel)) return false;
        std::string code = m_lab.SmsCode(tel);
        if (code.empty() || !api.LoginByTel(tel, code) || !api.GetSdwanList()) return false;
        api.SdwanList().Select(0);
        return api.GetGroupList(0) != 0;
    }

    // Builds a fresh service set for each window; every callback captures this, so the window's
    // calls land in the fields above, and the optional openers are set only when m_withTraffic or
    // m_withDiag ask for them.
    ZvMainServices Services() {
        ZvMainServices s;
        s.web = m_web.get();
        s.settings = &m_settings;
        s.sdLogin = [this] { return m_login; };
        // Looks the member id up in m_states and answers 0 for an unknown id, which the window
        // shows as the unknown state without a picture.
        s.nodeStatusEx = [this](unsigned id) {
            auto it = m_states.find(id);
            return it == m_states.end() ? 0 : it->second;
        };
        // Both engine factories ignore their arguments and return a FakeThread, so TunnelThread()
        // and AccelThread() are non-null only when the window asked for that engine.
        s.tunnelThread = [](QObject *, int) -> std::unique_ptr<CBaseThread> {
            return std::make_unique<FakeThread>();
        };
        s.accelThread = [](QObject *) -> std::unique_ptr<CBaseThread> {
            return std::make_unique<FakeThread>();
        };
        // The threads are recorded, not run: the test drives the timer thread's countdowns itself.
        s.startThread = [this](CBaseThread &t, bool ev) {
            m_started << &t;
            m_startedWithEvent << ev;
            return true;
        };
        // Records the adapter pair and hands the timer thread only the test clock.
        s.timerServices = [this](int vif, int accel) {
            m_timerArgs = {vif, accel};
            ZvTimerServices ts;
            ts.nowMs = [this] { return m_now; };
            return ts;
        };
        // Records the adapter pair; the returned FakeThread becomes SamplerThread().
        s.trafficSampler = [this](int vif, int accel) -> std::unique_ptr<CBaseThread> {
            m_samplerArgs = {vif, accel};
            return std::make_unique<FakeThread>();
        };
        // Returns a copy of m_choice as it is at call time, so a case can change it before
        // constructing the window.
        s.chooseAdapters = [this] { return m_choice; };
        // Records only the interface index (the second argument is dropped) and reports 1.
        s.divertStart = [this](unsigned ifindex, uint32_t) {
            m_divert << QStringLiteral("start %1").arg(ifindex);
            return 1;
        };
        // Records each activation change, so ordering checks can see "active 0" before "stop".
        s.divertSetActive = [this](int a) { m_divert << QStringLiteral("active %1").arg(a); };
        s.divertStop = [this] { m_divert << QStringLiteral("stop"); };
        // Makes one recording opener per name: it appends "name@main" when the owner widget is a
        // CMainFrame ("@?" otherwise), then runs m_onOpen if set.
        auto opener = [this](const char *name) {
            return [this, name](QWidget *owner) {
                m_opened << QString::fromLatin1(name) + (qobject_cast<CMainFrame *>(owner) ? "@main" : "@?");
                if (m_onOpen) m_onOpen();
            };
        };
        s.openSettings = opener("settings");
        s.openLog = opener("log");
        s.openAbout = opener("about");
        // Without openTraffic the main menu's traffic entry is hidden, as
        // diagnosticsHiddenWithoutTheirWindows checks.
        if (m_withTraffic) s.openTraffic = opener("traffic");
        // The ping and speed-test openers record the member's remark and address; without them the
        // node menu hides both entries.
        if (m_withDiag) {
            s.openPing = [this](QWidget *, const QString &r, const QString &a) {
                m_diag << QStringList{"ping", r, a};
            };
            s.openPerf = [this](QWidget *, const QString &r, const QString &a) {
                m_diag << QStringList{"perf", r, a};
            };
        }
        // Records the URL with the browser program (empty when no custom browser is set) and
        // reports success.
        s.openUrl = [this](const QString &url, const QString &program) {
            m_urls << QStringList{url, program};
            return true;
        };
        // Records the text and caption and returns m_answer, which updateMessages varies to act as
        // OK (1), cancel (2) or closing the box (8).
        s.messageBox = [this](QWidget *, const QString &text, const QString &caption, int) {
            m_msgs << Msg{text, caption};
            return m_answer;
        };
        s.log = [this](const QString &l) { m_log << l; };
        s.nowMs = [this] { return m_now; };
        s.trayAvailable = [this] { return m_trayOk; };
        // The cases call OnTimer on the window and views themselves, so no real timers run.
        s.runTimers = false;
        return s;
    }

    // A web API client without a host, filled by hand (no request can succeed).
    static std::unique_ptr<CWebApi> OfflineWeb(int networks, bool line) {
        auto w = std::make_unique<CWebApi>();
        w->SetLogger([](const std::string &) {});
        for (int i = 0; i < networks; ++i) {
            SdwanEntry *n = w->SdwanList().Add();
            n->sdwan_id = std::to_string(2001 + i);
            n->sdwan_name = QStringLiteral("网络%1").arg(i);
            n->product_name = QStringLiteral("标准版");
        }
        w->SdwanList().Select(networks ? 0 : -1);
        if (line) {
            OsEntry *o = w->OsList().Add();
            o->os_id = "501";
            w->OsList().Select(0);
        }
        return w;
    }

    // Replaces the groups with g1 (holding the own address) and g2 (not holding it).
    struct M {
        // One member: address (possibly with a prefix like "/24"), remark, device type ("pc",
        // "route" or "client") and user id, which the list uses as the node id.
        const char *ip, *remark, *type;
        int id;
    };
    // Holds the client's recursive lock because the window reads the same lists; an empty list
    // adds no group, so by default only the first group ("甲组") exists and a second one is named
    // "乙组".
    void SetGroups(const QList<M> &g1, const QList<M> &g2 = {}) {
        std::lock_guard<std::recursive_mutex> g(m_web->Lock());
        m_web->GroupList().Clear();
        int n = 0;
        for (const QList<M> &members : {g1, g2}) {
            if (members.isEmpty()) continue;
            GroupEntry *ge = m_web->GroupList().Add();
            // n counts the groups added so far, so only the second non-empty list gets the second
            // name.
            ge->group_name = n++ ? QStringLiteral("乙组") : QStringLiteral("甲组");
            for (const M &m : members) {
                MemberEntry *me = ge->members.Add();
                me->member_ip = m.ip;
                me->member_remark = QString::fromUtf8(m.remark);
                me->type = m.type;
                me->user_id = m.id;
            }
        }
    }

    // Null when the current view is not the network view, e.g. after switching to the application
    // view.
    static CZvNetworkView *NetView(CMainFrame &w) { return qobject_cast<CZvNetworkView *>(w.CurrentView()); }
    // Walks groups and then their members, matching the node id (the member's user id as text);
    // returns null when no shown member has it, including members hidden by a search or rebuild
    // rule.
    static FriendNode *Member(CMainFrame &w, const QString &id) {
        for (FriendNode *g : NetView(w)->List()->Root()->children)
            for (FriendNode *m : g->children)
                if (m->id == id) return m;
        return nullptr;
    }
    // Flattens the tree into group texts, each followed by its member names, so one QCOMPARE
    // checks both order and content.
    static QStringList Shown(CMainFrame &w) {
        QStringList out;
        for (FriendNode *g : NetView(w)->List()->Root()->children) {
            out << g->name;
            for (FriendNode *m : g->children) out << m->name;
        }
        return out;
    }
    // Runs five rounds of event processing, so messages posted with ZvPostMessage and any work
    // they queue in turn are handled before the checks.
    static void Pump() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Keeps only the "close thread" log lines, whose order endings compares with the expected stop
    // sequence.
    QStringList CloseLines() const {
        QStringList out;
        for (const QString &l : m_log)
            if (l.startsWith(u"close thread")) out << l;
        return out;
    }

private slots:
    // One lab server and one sign-in serve the whole run; init reuses the token and signs in again
    // only when a case has invalidated it.
    void initTestCase() {
        QVERIFY(m_lab.Start());
        m_web = NewWeb();
        QVERIFY(SignIn(*m_web, kTel));
        m_token = m_web->Token();
    }

    // Resets every recorded field and setting so no case sees another's data, and makes sure m_web
    // is signed in with the groups the lab serves.
    void init() {
        m_login = 1;
        m_states.clear();
        m_now = 1000000;
        m_trayOk = false;
        m_choice = ZvAdapterChoice{};
        m_choice.ok = true;
        m_choice.vifIndex = 7;
        m_choice.mainIndex = 2;
        m_started.clear();
        m_startedWithEvent.clear();
        m_timerArgs.clear();
        m_log.clear();
        m_webLog.clear();
        m_opened.clear();
        m_divert.clear();
        m_msgs.clear();
        m_urls.clear();
        m_diag.clear();
        // Diagnostics and traffic openers are off unless a case turns them on.
        m_withDiag = m_withTraffic = false;
        m_onOpen = nullptr;
        m_answer = 1;
        // Automatic update, minimising at start and the custom browser are off; the tray setting
        // is on, so the close button hides to a tray when one is available.
        m_settings.autoupdate = 0;
        m_settings.tray = 1;
        m_settings.automin = 0;
        m_settings.brower = 0;
        m_settings.custompath.clear();
        m_settings.token = QStringLiteral("stored-token");
        // Every case starts signed in to network 1001 with its groups as the lab has them.
        if (!m_web || m_web->Host().empty()) m_web = NewWeb();
        m_web->SetToken(m_token);
        {
            std::lock_guard<std::recursive_mutex> g(m_web->Lock());
            // A failed network fetch means the stored token no longer works, so it is cleared to
            // force a new sign-in below.
            if (m_web->SdwanList().Count() == 0 && !m_web->GetSdwanList()) m_token.clear();
            m_web->SdwanList().Select(0);
        }
        // Also re-signs in when the group fetch fails, e.g. after a case signed the account in
        // elsewhere.
        if (m_token.isEmpty() || !m_web->GetGroupList(0)) {
            m_web = NewWeb();
            QVERIFY(SignIn(*m_web, kTel));
            m_token = m_web->Token();
        }
    }

    // Opens against the lab data and checks the visible texts, the placement, which threads start
    // and in what order, and how the sign-in point follows engine statuses.
    void openingShowsOwnDataAndStartsWorkers() {
        // Gives id 5001 state 1 before the window opens; all other ids read as 0.
        m_states = {{5001, 1}};
        CMainFrame w(Services());
        QVERIFY(w.Open());
        QCOMPARE(w.windowTitle(), QStringLiteral("zarvo SD-WAN"));
        QCOMPARE(w.size(), QSize(350, 640));
        // Opening registers the window as the one ZvMainWindowRef points to.
        QCOMPARE(ZvMainWindowRef().data(), &w);
        for (const char *name : {"MainWndTitle", "Lbl_Main_Title", "Menu_Main_More", "minbtn", "closebtn"})
            QVERIFY2(w.findChild<QWidget *>(QString::fromLatin1(name)), name);
        auto *name = Child<CStateLabelUI>(&w, "my_name");
        QCOMPARE(name->text(), QStringLiteral("研发部笔记本"));
        QVERIFY(name->isEnabled());
        QCOMPARE(name->Type(), CStateLabelUI::kPoint);
        QCOMPARE(Child<QLabel>(&w, "my_addr")->text(), kOwnIp);
        QCOMPARE(Child<QLabel>(&w, "status_bar")->text(),
                 QStringLiteral("组网名称: 总部网络(SD-WAN 企业版)"));
        QCOMPARE(Child<QPushButton>(&w, "my_sdwan")->text(), QStringLiteral("异地组网"));
        QCOMPARE(Child<QPushButton>(&w, "groupbtn")->text(), QStringLiteral("组网应用"));
        QVERIFY(Child<QPushButton>(&w, "my_sdwan")->isChecked());
        QVERIFY(w.findChild<CSearchFieldUI *>(QStringLiteral("find_container")));
        QCOMPARE(w.ViewKind(), 1);
        QVERIFY(Child<QWidget>(&w, "ZVMain")->findChild<CFriendsUI *>(QStringLiteral("whole_list")));

        // Placement: centre at three quarters of the work area's width, vertically centred.
        const QRect area = w.screen()->availableGeometry();
        // For a 1920×1040 area at the origin the centre lands at 1440, so x is 1440 − 175 = 1265
        // for the 350 pixel wide window.
        QCOMPARE(w.x() + w.width() / 2, area.left() + area.width() * 3 / 4);
        // For that area y is (1040 − 640) / 2 = 200; qMax keeps the top edge inside the area when
        // the window is taller than it.
        QCOMPARE(w.y(), qMax(area.top(), area.top() + (area.height() - w.height()) / 2));

        // The tunnel engine on the chosen adapter, no acceleration (no line), the timer thread with its
        // stop event and the diversion adapter 0.
        QVERIFY(w.TunnelThread());
        QVERIFY(!w.AccelThread());
        QVERIFY(w.TimerThread());
        // Then the traffic sampler on the same adapters, with its stop event.
        QCOMPARE(m_started, (QList<CBaseThread *>{w.TunnelThread(), w.TimerThread(), w.SamplerThread()}));
        QCOMPARE(m_startedWithEvent, (QList<bool>{false, true, true}));
        // The second argument is 0 because there is no acceleration line; 7 is the virtual adapter
        // from m_choice.
        QCOMPARE(m_timerArgs, (QList<int>{7, 0}));
        QCOMPARE(m_samplerArgs, (QList<int>{7, 0}));
        // The chosen virtual adapter is also stored on the web client.
        QCOMPARE(m_web->vifIndex, 7);
        QVERIFY(m_divert.isEmpty());

        // The sign-in point follows the engine on status 1/2.
        m_login = 0;
        // The point is disabled when sdLogin reports 0 on status 2 and enabled again when it
        // reports 1 on status 1, so it reads sdLogin at each status.
        w.OnEngineStatus(2, 0);
        QVERIFY(!name->isEnabled());
        m_login = 1;
        w.OnEngineStatus(1, 0);
        QVERIFY(name->isEnabled());
    }

    // Covers an unusable adapter choice and a client that has a line but no network.
    void openingVariants() {
        // No usable virtual adapter: the message, and the program ends without a window.
        {
            m_choice.ok = false;
            CMainFrame w(Services());
            QVERIFY(!w.Open());
            QCOMPARE(m_msgs, (QList<Msg>{{QStringLiteral("没有可用的网卡"), QStringLiteral("提示")}}));
            // Exit flag 1 marks ending the program rather than returning to sign-in (code 8
            // elsewhere).
            QCOMPARE(w.ExitFlag(), 1);
            QVERIFY(m_started.isEmpty());
            // With the choice still unusable, the run helper fails to open too and reports that
            // the program ends.
            QVERIFY(ZvRunMainWindow(Services()));
        }
        // An acceleration line only: no network tab, no tunnel engine, the line's engine and diversion.
        {
            // Called by hand because the first block changed m_choice and the recorded lists.
            init();
            // The signed-in client is moved back at the end of the block so later cases keep using
            // it.
            auto saved = std::move(m_web);
            m_web = OfflineWeb(0, true);
            CMainFrame w(Services());
            QVERIFY(w.Open());
            QVERIFY(Child<QPushButton>(&w, "my_sdwan")->isHidden());
            QVERIFY(!w.TunnelThread());
            QVERIFY(w.AccelThread());
            // The diversion starts once the acceleration engine reports itself up.
            QVERIFY(m_divert.isEmpty());
            // Status 5 with 2 starts the diversion on interface 2 (m_choice.mainIndex) and sets it
            // inactive.
            w.OnEngineStatus(5, 2);
            QCOMPARE(m_divert, (QStringList{"start 2", "active 0"}));
            // The timer thread gets the virtual adapter 7 and, with a line, the acceleration index
            // 2.
            QCOMPARE(m_timerArgs, (QList<int>{7, 2}));
            // With no tunnel the web client's virtual adapter stays 0.
            QCOMPARE(m_web->vifIndex, 0);
            m_web = std::move(saved);
        }
    }

    // Per member state: the picture path, whether the picture is shown, whether logo and nickname
    // are enabled, and whether the group text counts the member as online.
    void statePicturesAndGroupTexts_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<bool>("pictureShown");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("counted");
        // State 0 shows no picture and is neither enabled nor counted.
        QTest::newRow("0 unknown") << 0 << "" << false << false << false;
        QTest::newRow("1 direct") << 1 << "images\\device_direct.png" << true << true << true;
        QTest::newRow("2 relayed") << 2 << "images\\device_transfer.png" << true << true << true;
        QTest::newRow("3 online") << 3 << "images\\device_online.png" << true << true << true;
        // Disconnected shows its picture and is counted, but logo and nickname are disabled.
        QTest::newRow("4 disconnected") << 4 << "images\\device_disconnect.png" << true << false << true;
    }
    // Varies member 2's state while member 3 stays online, then checks the timer's split between
    // state updates and a full rebuild.
    void statePicturesAndGroupTexts() {
        QFETCH(int, state);
        QFETCH(QString, picture);
        QFETCH(bool, pictureShown);
        QFETCH(bool, enabled);
        QFETCH(bool, counted);
        CMainFrame w(Services());
        QVERIFY(w.Open());
        SetGroups(
            {{"10.201.0.12", "本机", "pc", 1}, {"10.201.0.2", "甲", "pc", 2}, {"10.201.0.3", "乙", "pc", 3}});
        // The own member 1 never shows, so the group text's total is 2 (members 2 and 3).
        m_states = {{2, state}, {3, 3}};
        NetView(w)->Command(QStringLiteral("refresh"));
        FriendNode *n = Member(w, QStringLiteral("2"));
        QVERIFY(n);
        auto *logo = n->item->findChild<QLabel *>(QStringLiteral("device_status_logo"));
        auto *nick = n->item->findChild<QLabel *>(QStringLiteral("nickname"));
        QCOMPARE(logo->property("bkimage").toString(), picture);
        QCOMPARE(!logo->isHidden(), pictureShown);
        QCOMPARE(logo->isEnabled(), enabled);
        QCOMPARE(nick->isEnabled(), enabled);
        QCOMPARE(NetView(w)->ShownState(QStringLiteral("2")), state);
        // Group text: online (non-zero states) over all shown members, fullwidth parentheses.
        FriendNode *grp = NetView(w)->List()->Root()->children.value(0);
        // With member 3 always online the text reads "甲组（2/2）" when member 2 counts and "甲组（1/2）"
        // when its state is 0.
        QCOMPARE(grp->name, QStringLiteral("甲组（%1/2）").arg(counted ? 2 : 1));

        // The timer: states on ticks 1..11, a rebuild on the 12th (a new member appears only then).
        SetGroups({{"10.201.0.12", "本机", "pc", 1},
                   {"10.201.0.2", "甲", "pc", 2},
                   {"10.201.0.3", "乙", "pc", 3},
                   {"10.201.0.4", "丙", "pc", 4}});
        m_states[2] = 3;
        // Eleven ticks update member 2's shown state to 3 but add no node for the new member 4.
        for (int i = 0; i < 11; ++i) NetView(w)->OnTimer();
        QCOMPARE(NetView(w)->ShownState(QStringLiteral("2")), 3);
        QVERIFY(!Member(w, QStringLiteral("4")));
        // The twelfth tick rebuilds the list, so member 4 appears and the view's tick count
        // restarts at 0.
        NetView(w)->OnTimer();
        QVERIFY(Member(w, QStringLiteral("4")));
        QCOMPARE(NetView(w)->TimerCount(), 0);
    }

    // Search texts against the shown tree: the first entry is the group text, the rest are member
    // remarks.
    void rebuildRules_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        // The group text counts the shown members (all offline here).
        QTest::newRow("no search") << "" << QStringList{"甲组（0/3）", "路由器", "工作站", "别名/24"};
        QTest::newRow("remark") << "路由" << QStringList{"甲组（0/1）", "路由器"};
        QTest::newRow("address") << "10.201.0.3" << QStringList{"甲组（0/1）", "工作站"};
        // "/24" matches only the member whose address carries that prefix.
        QTest::newRow("address with prefix") << "/24" << QStringList{"甲组（0/1）", "别名/24"};
        // The group line stays even when no member matches, counting 0 of 0.
        QTest::newRow("no match") << "nothing" << QStringList{"甲组（0/0）"};
    }
    // The second group does not hold the own address, so it never appears in any row.
    void rebuildRules() {
        QFETCH(QString, search);
        QFETCH(QStringList, shown);
        CMainFrame w(Services());
        QVERIFY(w.Open());
        // The own device and "client" members never show; a group without the own address neither.
        SetGroups({{"10.201.0.12", "本机", "pc", 1},
                   {"10.201.0.2", "路由器", "route", 2},
                   {"10.201.0.3", "工作站", "pc", 3},
                   {"10.201.0.9", "笔记本", "client", 9},
                   {"10.201.0.40/24", "别名/24", "pc", 4}},
                  {{"10.201.9.1", "外组", "route", 20}});
        // Setting the search text rebuilds the list at once, without a refresh command.
        w.CurrentView()->SetSearchText(search);
        QCOMPARE(Shown(w), shown);
        if (FriendNode *r = Member(w, QStringLiteral("2"))) {
            // A "route" member gets the first icon and a "pc" member the second; the description
            // is the bare address.
            QCOMPARE(r->icon, QStringLiteral("images\\ico_list_01.png"));
            QCOMPARE(r->description, QStringLiteral("10.201.0.2"));
        }
        if (FriendNode *p = Member(w, QStringLiteral("3")))
            QCOMPARE(p->icon, QStringLiteral("images\\ico_list_02.png"));
    }

    // Two groups both holding the own address, one of them opened and a member selected, then a
    // refresh that must keep both.
    void rebuildKeepsExpansionAndSelection() {
        CMainFrame w(Services());
        QVERIFY(w.Open());
        SetGroups({{"10.201.0.12", "本机", "pc", 1}, {"10.201.0.2", "路由器", "route", 2}});
        {  // a second group holding the own address as well
            std::lock_guard<std::recursive_mutex> g(m_web->Lock());
            GroupEntry *ge = m_web->GroupList().Add();
            ge->group_name =
                QStringLiteral("甲");  // a name inside the first one's (",甲组," does not hold ",甲,")
            for (auto [ip, id] : {std::pair<const char *, int>{"10.201.0.12", 1}, {"10.201.0.5", 5}}) {
                MemberEntry *me = ge->members.Add();
                me->member_ip = ip;
                me->type = "pc";
                me->user_id = id;
            }
        }
        // The view is fetched once and reused; the window keeps the same view across refreshes.
        auto *view = NetView(w);
        view->Command(QStringLiteral("refresh"));
        auto groups = view->List()->Root()->children;
        QCOMPARE(groups.size(), 2);
        QVERIFY(!groups[0]->expanded && !groups[1]->expanded);  // nothing remembered: all collapsed
        // A click on a group item opens it (a second click closes it); a click on a member selects it.
        QTest::mouseClick(groups[0]->item, Qt::LeftButton);
        QVERIFY(groups[0]->expanded);
        QTest::mouseClick(groups[1]->item, Qt::LeftButton);
        QTest::mouseClick(groups[1]->item, Qt::LeftButton);
        QVERIFY(!groups[1]->expanded);
        QTest::mouseClick(Member(w, QStringLiteral("2"))->item, Qt::LeftButton);
        QCOMPARE(view->List()->SelectedMemberId(), QStringLiteral("2"));
        // The refresh builds new nodes, so the tree is read again; the first group is still open,
        // the second still closed even though its name lies inside the first's, and member 2 is
        // still selected.
        view->Command(QStringLiteral("refresh"));
        groups = view->List()->Root()->children;
        QVERIFY(groups[0]->expanded);
        QVERIFY(!groups[1]->expanded);
        QCOMPARE(view->List()->SelectedMemberId(), QStringLiteral("2"));
    }

    // Checks the node menu's entries and enabled states, then drives its commands through the
    // window for a member with a prefix, a router and a member that no longer exists.
    void nodeMenuAndCommands() {
        m_withDiag = true;
        CMainFrame w(Services());
        QVERIFY(w.Open());
        SetGroups({{"10.201.0.12", "本机", "pc", 1},
                   {"10.201.0.2", "路由器", "route", 2},
                   {"10.201.0.30/24", "工作站", "pc", 3}});
        // Member 2 is online with state 1, member 3 offline with state 0.
        m_states = {{2, 1}, {3, 0}};
        auto *view = NetView(w);
        view->Command(QStringLiteral("refresh"));

        // A group node gets no menu (null), so only member nodes offer actions.
        QVERIFY(!view->CreateNodeMenu(view->List()->Root()->children.value(0)));  // group item: no menu
        std::unique_ptr<QMenu> menu(view->CreateNodeMenu(Member(w, QStringLiteral("2"))));
        QVERIFY(menu);
        QStringList names, texts;
        for (QAction *a : menu->actions()) {
            names << a->objectName();
            texts << a->text();
        }
        QCOMPARE(names, (QStringList{"Menu_Node_Connect", "Menu_Node_Ping", "Menu_Node_Perf"}));
        QCOMPARE(texts, (QStringList{"访问", "ping", "测速"}));
        // The third entry, the speed test, is enabled only for a member with a non-zero state.
        QVERIFY(menu->actions()[2]->isEnabled());  // online member
        menu.reset(view->CreateNodeMenu(Member(w, QStringLiteral("3"))));
        QVERIFY(!menu->actions()[2]->isEnabled());  // offline member: no speed test

        // The member with a prefix: visited, pinged and tested at the address alone.
        view->List()->Select(Member(w, QStringLiteral("3")));
        // The first visit uses the default browser (empty program); after brower is set to 1 the
        // second passes custompath; both URLs use the address without "/24".
        w.Command(QStringLiteral("Menu_Node_Connect"));
        m_settings.brower = 1;
        m_settings.custompath = QStringLiteral("/opt/browser/bin/browser");
        w.Command(QStringLiteral("Menu_Node_Connect"));
        QCOMPARE(m_urls, (QList<QStringList>{{"http://10.201.0.30/", ""},
                                             {"http://10.201.0.30/", "/opt/browser/bin/browser"}}));
        // Ping and speed test get the remark and the bare address.
        w.Command(QStringLiteral("Menu_Node_Ping"));
        w.Command(QStringLiteral("Menu_Node_Perf"));
        QCOMPARE(m_diag,
                 (QList<QStringList>{{"ping", "工作站", "10.201.0.30"}, {"perf", "工作站", "10.201.0.30"}}));
        QVERIFY(m_msgs.isEmpty());

        // A router cannot be speed tested.
        view->List()->Select(Member(w, QStringLiteral("2")));
        w.Command(QStringLiteral("Menu_Node_Perf"));
        QCOMPARE(m_msgs, (QList<Msg>{{QStringLiteral("该设备不支持测速!"), QStringLiteral("提示")}}));
        QCOMPARE(m_diag.size(), 2);

        // A selected member that disappeared: nothing is opened.
        view->List()->Select(Member(w, QStringLiteral("3")));
        SetGroups({{"10.201.0.12", "本机", "pc", 1}});
        w.Command(QStringLiteral("Menu_Node_Connect"));
        QCOMPARE(m_urls.size(), 2);
    }

    // Without ping, speed-test and traffic openers their entries are hidden and their commands do
    // nothing, not even show a message.
    void diagnosticsHiddenWithoutTheirWindows() {
        CMainFrame w(Services());
        QVERIFY(w.Open());
        SetGroups({{"10.201.0.12", "本机", "pc", 1}, {"10.201.0.2", "工作站", "pc", 2}});
        m_states = {{2, 3}};
        NetView(w)->Command(QStringLiteral("refresh"));
        std::unique_ptr<QMenu> node(NetView(w)->CreateNodeMenu(Member(w, QStringLiteral("2"))));
        // Only the visit entry stays visible in the node menu.
        QVERIFY(node->actions()[0]->isVisible());
        QVERIFY(!node->actions()[1]->isVisible());
        QVERIFY(!node->actions()[2]->isVisible());
        std::unique_ptr<QMenu> main(w.CreateMainMenu());
        // The traffic entry exists in the main menu but is hidden.
        QVERIFY(!main->findChild<QAction *>(QStringLiteral("Menu_Main_Traffic"))->isVisible());
        NetView(w)->List()->Select(Member(w, QStringLiteral("2")));
        w.Command(QStringLiteral("Menu_Node_Perf"));
        w.Command(QStringLiteral("Menu_Node_Ping"));
        QVERIFY(m_diag.isEmpty() && m_msgs.isEmpty());
    }

    // The switch entry's text depends on how many networks the client holds.
    void mainMenuEntries_data() {
        QTest::addColumn<int>("networks");
        QTest::addColumn<QString>("switchText");
        QTest::newRow("two networks") << 2 << "切换网络";
        QTest::newRow("one network") << 1 << "重启网络";
    }
    // Checks that all seven main menu entries are visible and in this order, with the switch text
    // from the data row.
    void mainMenuEntries() {
        QFETCH(int, networks);
        QFETCH(QString, switchText);
        m_withTraffic = true;
        // An offline client with the row's network count and no line replaces the signed-in one.
        auto saved = std::move(m_web);
        m_web = OfflineWeb(networks, false);
        {
            CMainFrame w(Services());
            QVERIFY(w.Open());
            std::unique_ptr<QMenu> menu(w.CreateMainMenu());
            QStringList names, texts;
            for (QAction *a : menu->actions()) {
                names << a->objectName();
                texts << a->text();
                QVERIFY(a->isVisible());
            }
            QCOMPARE(names, (QStringList{"Menu_Main_Setting", "Menu_Main_Log", "Menu_Main_Traffic",
                                         "Menu_Main_Switch", "Menu_Main_About", "Menu_Main_Logout",
                                         "Menu_Main_Exit"}));
            QCOMPARE(texts, (QStringList{"系统设置", "日志查看", "系统流量", switchText, "关  于", "注  销",
                                         "退  出"}));
        }
        m_web = std::move(saved);
    }

    // Each opener command must leave the list showing data changed while its window was open.
    void openerCommandsRefreshTheView() {
        m_withTraffic = true;
        CMainFrame w(Services());
        QVERIFY(w.Open());
        SetGroups({{"10.201.0.12", "本机", "pc", 1}});
        NetView(w)->Command(QStringLiteral("refresh"));
        // Each window may change what the list shows (here: a member appears while it is open).
        int next = 100;
        // Adds a "pc" member to the first group under the client's lock, then advances next for
        // the following opener.
        m_onOpen = [&] {
            std::lock_guard<std::recursive_mutex> g(m_web->Lock());
            MemberEntry *me = m_web->GroupList().At(0)->members.Add();
            me->member_ip = "10.201.0." + std::to_string(next);
            me->type = "pc";
            me->user_id = next++;
        };
        std::unique_ptr<QMenu> menu(w.CreateMainMenu());
        for (const char *name :
             {"Menu_Main_Setting", "Menu_Main_Log", "Menu_Main_Traffic", "Menu_Main_About"}) {
            // Pump lets any queued work after the trigger run before the list is checked.
            menu->findChild<QAction *>(QString::fromLatin1(name))->trigger();
            Pump();
            // next − 1 is the member this opener added, so its node proves the view rebuilt after
            // this opener.
            QVERIFY2(Member(w, QString::number(next - 1)), name);
        }
        // Every opener got the main window as owner.
        QCOMPARE(m_opened, (QStringList{"settings@main", "log@main", "traffic@main", "about@main"}));
        QVERIFY(!w.Ended());
    }

    // Every way of ending: the log line, the message, the close code, the exit flag and the token.
    void endings_data() {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("exitFlag");
        QTest::addColumn<bool>("tokenCleared");
        const QString lost = QStringLiteral("您的登录已经失效，请重新登录");
        const QString elsewhere = QStringLiteral("您的账号已经在其他地方登录，请检查");
        // Logging out returns to sign-in (code 8) and clears the token.
        QTest::newRow("logout") << "Menu_Main_Logout"
                                << "clean token,and exit app with menu"
                                << ""
                                << "" << 8 << 0 << true;
        // Switching networks also returns with code 8 but keeps the token.
        QTest::newRow("switch") << "Menu_Main_Switch"
                                << "reSelect network with menu"
                                << ""
                                << "" << 8 << 0 << false;
        // Exit ends the program: code 0 with exit flag 1.
        QTest::newRow("exit") << "Menu_Main_Exit"
                              << "exit app with menu"
                              << ""
                              << "" << 0 << 1 << false;
        // With the tray setting off, the close button exits even though a tray exists.
        QTest::newRow("close button, tray off") << "closebtn:notray"
                                                << "exit app with main menu"
                                                << ""
                                                << "" << 0 << 1 << false;
        // With no system tray the close button exits even though the tray setting is on.
        QTest::newRow("close button, no system tray") << "closebtn:unavailable"
                                                      << "exit app with main menu"
                                                      << ""
                                                      << "" << 0 << 1 << false;
        QTest::newRow("tray exit") << "tray_exit"
                                   << "exit app with tray menu"
                                   << ""
                                   << "" << 0 << 1 << false;
        // Statuses 10 and 1010 both end the session as a sign-in elsewhere.
        QTest::newRow("forced log-off 10")
            << "status:10"
            << "recv foce logoff signal, exit main" << elsewhere << "退出提示" << 8 << 0 << true;
        QTest::newRow("forced log-off 1010")
            << "status:1010"
            << "recv foce logoff signal, exit main" << elsewhere << "退出提示" << 8 << 0 << true;
        // A token error posted as a program command ends the session with code 8 and clears the
        // token.
        QTest::newRow("token error from the timer thread")
            << "tokenerror:50012"
            << "token error 50012" << lost << "退出提示" << 8 << 0 << true;
        // The closed-network path logs nothing checked here and keeps the token; its message is
        // the reason set before posting.
        QTest::newRow("network closed (timer thread)") << "closed"
                                                       << ""
                                                       << "您的登录失效，请重新登录"
                                                       << "提示" << 8 << 0 << false;
    }
    // Fires each trigger twice, then checks one message, one close and the full stop order, and
    // that nothing acts after the end.
    void endings() {
        QFETCH(QString, trigger);
        QFETCH(QString, logLine);
        QFETCH(QString, message);
        QFETCH(QString, caption);
        QFETCH(int, code);
        QFETCH(int, exitFlag);
        QFETCH(bool, tokenCleared);
        // A system tray is available in every row except "closebtn:unavailable".
        m_trayOk = trigger != u"closebtn:unavailable";
        if (trigger == u"closebtn:notray") m_settings.tray = 0;
        CMainFrame w(Services());
        QVERIFY(w.Open());
        // The tray icon exists whenever a system tray is available, whatever the tray setting.
        QCOMPARE(w.Tray() != nullptr, m_trayOk);

        // Dispatches the row's trigger the way it reaches the window: a command, a button click, a
        // tray action or a posted message.
        auto fire = [&] {
            if (trigger.startsWith(u"Menu_Main_"))
                w.Command(trigger);
            else if (trigger.startsWith(u"closebtn"))
                Child<QPushButton>(&w, "closebtn")->click();
            else if (trigger == u"tray_exit")
                w.TrayMenu()->findChild<QAction *>(QStringLiteral("tray_exit"))->trigger();
            else if (trigger.startsWith(u"status:"))
                ZvPostMessage(&w, kZvMsgEngineStatus, trigger.mid(7).toInt(), 0);
            else if (trigger.startsWith(u"tokenerror:"))
                ZvPostMessage(&w, kZvMsgProgramCommand, kZvCmdTokenError, trigger.mid(11).toInt());
            else if (trigger == u"closed") {
                // What the timer thread does when the network is gone.
                if (w.State().BeginClosing()) {
                    // BeginClosing gates this block, so the reason is set and the close posted
                    // only when it reports a new close.
                    w.State().SetReason(QStringLiteral("您的登录失效，请重新登录"));
                    // Posts the session close with argument 1; the window shows the reason set
                    // just before as its message.
                    ZvPostMessage(&w, kZvMsgProgramCommand, kZvCmdCloseSession, 1);
                }
            }
        };
        // Two triggers in the same second: one message, one close.
        fire();
        // The second trigger must not add a message, a log line or a second close.
        fire();
        // The posted messages are handled only when the event loop runs.
        Pump();
        QVERIFY(w.Ended());
        QVERIFY(w.State().IsClosing());
        QCOMPARE(w.CloseCode(), code);
        QCOMPARE(w.ExitFlag(), exitFlag);
        if (!logLine.isEmpty()) QCOMPARE(m_log.count(logLine), 1);
        QList<Msg> want;
        if (!message.isEmpty()) want << Msg{message, caption};
        QCOMPARE(m_msgs, want);
        QCOMPARE(m_web->Token().isEmpty(), tokenCleared);
        QCOMPARE(m_settings.token.isEmpty(), tokenCleared);
        // All five threads close in order, then the close ends with one final line.
        QCOMPARE(CloseLines(), (QStringList{"close thread 1", "close thread 2", "close thread 3",
                                            "close thread 4", "close thread 5", "close thread end"}));
        // After the end the window runs nothing, has no tray icon and no current view (kind -1).
        QVERIFY(!w.IsRunning());
        QVERIFY(!w.Tray());
        QCOMPARE(w.ViewKind(), -1);

        // Once ended, nothing more happens: no command, no engine status, no second close.
        const int logs = m_log.size();
        w.Command(QStringLiteral("Menu_Main_Setting"));
        w.OnEngineStatus(101, 0);
        // Direct calls bypass the message queue and still change neither close code nor exit flag.
        w.OnProgramCommand(kZvCmdCloseSession, 1);
        w.OnProgramCommand(kZvCmdExitProgram, 0);
        QCOMPARE(m_log.size(), logs);
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(w.CloseCode(), code);
        QCOMPARE(w.ExitFlag(), exitFlag);
    }

    // Once logging out has begun, other commands, the close button and a token error do nothing,
    // but exit still ends the program exactly once.
    void closingIgnoresCommandsExceptExit() {
        CMainFrame w(Services());
        QVERIFY(w.Open());
        w.Command(QStringLiteral("Menu_Main_Logout"));  // closing; the close message is still queued
        w.Command(QStringLiteral("Menu_Main_Setting"));
        w.Command(QStringLiteral("Menu_Main_Switch"));
        Child<QPushButton>(&w, "closebtn")->click();
        // A token error during closing shows no message.
        w.TokenError(50013);
        QVERIFY(m_opened.isEmpty());
        QVERIFY(m_msgs.isEmpty());
        QCOMPARE(m_log.count(QStringLiteral("reSelect network with menu")), 0);
        // Exit still counts: the program ends once, after the session's close or instead of it.
        w.Command(QStringLiteral("Menu_Main_Exit"));
        QCOMPARE(m_log.count(QStringLiteral("exit app with menu")), 1);
        Pump();
        QVERIFY(w.Ended());
        // One stop sequence, although both logout and exit asked for an end.
        QCOMPARE(CloseLines().count(QStringLiteral("close thread end")), 1);
    }

    // Message 4024 code 1028: start the download (4), offer the downloaded package (5), report a failed
    // download (6). Starting the updater ends the program through the normal exit.
    void updateMessages_data() {
        // Per update value: the automatic update setting, the message box answer, whether the
        // updater starts, the expected message, the recorded calls and whether the program ends.
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("autoupdate");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("launchOk");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("calls");
        QTest::addColumn<bool>("ends");
        const QString ready = QStringLiteral("升级文件已经准备好，是否立即升级？");
        // Value 4 only starts the download.
        QTest::newRow("4 starts the download") << 4 << 0 << 1 << true << ""
                                               << "start" << false;
        // With automatic update off the ready package is offered; answer 1 launches the updater
        // and ends the program.
        QTest::newRow("5 asked, OK") << 5 << 0 << 1 << true << ready << "launch" << true;
        // Answers 2 and 8 both decline, so nothing launches.
        QTest::newRow("5 asked, cancel") << 5 << 0 << 2 << true << ready << "" << false;
        QTest::newRow("5 asked, closed") << 5 << 0 << 8 << true << ready << "" << false;
        // With automatic update on there is no question; the updater launches even though m_answer
        // is 2.
        QTest::newRow("5 automatic") << 5 << 1 << 2 << true << ""
                                     << "launch" << true;
        // When the updater fails to start, the program keeps running.
        QTest::newRow("5 updater does not start") << 5 << 1 << 1 << false << ""
                                                  << "launch" << false;
        // Value 6 only reports the failed download.
        QTest::newRow("6 failed") << 6 << 0 << 1 << true << "下载升级文件失败"
                                  << "" << false;
        // Any other value does nothing.
        QTest::newRow("other value") << 3 << 0 << 1 << true << ""
                                     << "" << false;
    }
    // Posts the update command to a window whose update services record their calls and owner
    // widgets.
    void updateMessages() {
        QFETCH(int, value);
        QFETCH(int, autoupdate);
        QFETCH(int, answer);
        QFETCH(bool, launchOk);
        QFETCH(QString, message);
        QFETCH(QString, calls);
        QFETCH(bool, ends);
        // The setting field is unsigned, hence the cast.
        m_settings.autoupdate = static_cast<uint32_t>(autoupdate);
        m_answer = answer;
        QStringList seen;
        QList<QWidget *> owners;
        ZvMainServices s = Services();
        // These two services are replaced on the local copy only, so other cases keep Services()'s
        // defaults.
        s.startUpdate = [&](QWidget *owner) {
            seen << QStringLiteral("start");
            owners << owner;
        };
        s.launchUpdater = [&](QWidget *owner) {
            seen << QStringLiteral("launch");
            owners << owner;
            return launchOk;
        };
        CMainFrame frame(s);
        QVERIFY(frame.Open());
        // Sent through the message queue as the engine side would, then handled by Pump.
        ZvPostMessage(&frame, kZvMsgProgramCommand, kZvCmdUpdate, value);
        Pump();
        QCOMPARE(seen.join(','), calls);
        for (QWidget *o : owners) QCOMPARE(o, static_cast<QWidget *>(&frame));  // the window that got it
        QList<Msg> want;
        if (!message.isEmpty()) want << Msg{message, QStringLiteral("升级提醒")};
        QCOMPARE(m_msgs, want);
        QCOMPARE(frame.Ended(), ends);
        // Ending through the updater sets exit flag 1.
        QCOMPARE(frame.ExitFlag(), ends ? 1 : 0);
        QCOMPARE(m_log.count(QStringLiteral("exit app for update")), ends ? 1 : 0);
    }

    // Drives the status codes the window acts on against the timer thread's countdowns and the
    // diversion, then checks that other codes change nothing.
    void engineStatuses() {
        auto saved = std::move(m_web);
        // One network plus a line, so the window runs both engines and the diversion.
        m_web = OfflineWeb(1, true);
        CMainFrame w(Services());
        QVERIFY(w.Open());
        CMainTimerThread *t = w.TimerThread();
        QVERIFY(t);
        QVERIFY(m_divert.isEmpty());

        // Status 8 starts a closure countdown of 2 on the timer thread and logs the token test.
        w.OnEngineStatus(8, 0);
        QCOMPARE(t->closureCountdown.load(), 2);
        QVERIFY(m_log.contains(QStringLiteral("now token validity test")));
        // The engine stopped while a closure is being confirmed: no restart.
        w.OnEngineStatus(101, 0);
        QCOMPARE(w.State().restartCountdown.load(), -1);
        // Once the countdown is 0, status 101 schedules a restart in 5 ticks and status 107 in 60.
        t->closureCountdown = 0;
        w.OnEngineStatus(101, 0);
        QCOMPARE(w.State().restartCountdown.load(), 5);
        QVERIFY(m_log.contains(QStringLiteral("now restart sdwan thread latter")));
        w.OnEngineStatus(107, 0);
        QCOMPARE(w.State().restartCountdown.load(), 60);

        // Acceleration availability: the diversion goes inactive; ready for data starts the countdown.
        m_divert.clear();
        // Status 5 with 2 starts the diversion on interface 2, sets it inactive and leaves the
        // acceleration countdown at 0; with 1 the countdown becomes 2.
        w.OnEngineStatus(5, 2);
        QCOMPARE(t->accelCountdown.load(), 0);
        w.OnEngineStatus(5, 1);
        QCOMPARE(t->accelCountdown.load(), 2);
        // The diversion starts only once; each status 5 sets it inactive again.
        QCOMPARE(m_divert, (QStringList{"start 2", "active 0", "active 0"}));

        // Statuses the window does not act on.
        const int logs = m_log.size();
        // Includes 0 and a negative code: none logs or begins closing.
        for (int s : {102, 1001, 1002, 1003, 1008, 100, 0, -5}) w.OnEngineStatus(s, 0);
        QCOMPARE(m_log.size(), logs);
        QVERIFY(!w.State().IsClosing());

        // The diversion stops at its place in the stop order.
        m_divert.clear();
        // Exit sets the diversion inactive, then stops it.
        w.Command(QStringLiteral("Menu_Main_Exit"));
        Pump();
        QCOMPARE(m_divert, (QStringList{"active 0", "stop"}));
        // The stop sequence ran, so its first line is in the log.
        const int at = m_log.indexOf(QStringLiteral("close thread 1"));
        QVERIFY(at >= 0);
        m_web = std::move(saved);
    }

    // Timer 4001: the restart countdown ends in CheckToken against the lab.
    void restartCountdown_data() {
        // Per token: the log line at the end of the countdown, the countdown afterwards, whether
        // the tunnel restarts and whether the window ends.
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<int>("countdownAfter");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<bool>("ended");
        // A valid token restarts the tunnel and clears the countdown to −1.
        QTest::newRow("valid") << "valid"
                               << "automatic restart link" << -1 << true << false;
        // With no token the check fails and the countdown starts again at 60.
        QTest::newRow("no token") << ""
                                  << "token check fail , redo." << 60 << false << false;
        // A token the lab rejects ends the session.
        QTest::newRow("rejected") << "0123456789abcdef-unknown"
                                  << "token invalidate , exit app" << -1 << false << true;
    }
    // Status 101 schedules the restart, four ticks bring it from 5 to 1, and the fifth tick checks
    // the token against the lab.
    void restartCountdown() {
        QFETCH(QString, token);
        QFETCH(QString, logLine);
        QFETCH(int, countdownAfter);
        QFETCH(bool, restarted);
        QFETCH(bool, ended);
        CMainFrame w(Services());
        QVERIFY(w.Open());
        // "valid" stands for the signed-in token; the other rows set their token as given.
        m_web->SetToken(token == u"valid" ? m_token : token);
        w.OnEngineStatus(101, 0);
        // Baseline so only starts caused by the countdown are counted.
        const int starts = m_started.size();
        for (int i = 0; i < 4; ++i) w.OnTimer();
        QCOMPARE(w.State().restartCountdown.load(), 1);
        QVERIFY(!m_log.contains(logLine));
        w.OnTimer();
        QVERIFY(m_log.contains(logLine));
        // A restart is one more startThread call, and it is the tunnel thread.
        QCOMPARE(m_started.size() - starts, restarted ? 1 : 0);
        if (restarted) QCOMPARE(m_started.last(), w.TunnelThread());
        QCOMPARE(w.Ended(), ended);
        if (ended) {
            // The lost link: once, without caption; signed out and back to the sign-in window.
            QCOMPARE(m_msgs, (QList<Msg>{{QStringLiteral("您的登录已经失效，请重新登录"), QString()}}));
            QVERIFY(w.LostLinkShown());
            QCOMPARE(w.CloseCode(), 8);
            QCOMPARE(w.ExitFlag(), 0);
            QVERIFY(m_web->Token().isEmpty());
            QVERIFY(m_settings.token.isEmpty());
            // Ending here also stamps the information refresh time with the test clock.
            QCOMPARE(w.State().lastInfoRefreshMs.load(), m_now);
        } else {
            QCOMPARE(w.State().restartCountdown.load(), countdownAfter);
            QVERIFY(m_msgs.isEmpty());
        }
    }

    // Checks when timer ticks leave the restart countdown alone and when they refresh the group
    // information.
    void timerPausesAndRefreshesInformation() {
        CMainFrame w(Services());
        QVERIFY(w.Open());
        // Status 107 sets the restart countdown to 60.
        w.OnEngineStatus(107, 0);
        // Paused in restore mode and while closing.
        w.State().keeper = 0;
        w.OnTimer();
        QCOMPARE(w.State().restartCountdown.load(), 60);
        w.State().keeper = 1;
        w.OnTimer();
        QCOMPARE(w.State().restartCountdown.load(), 59);

        // The information every 120001 ms.
        auto groupRequests = [this] { return m_webLog.filter(QStringLiteral("groupList")).size(); };
        const int64_t opened = w.State().lastInfoRefreshMs.load();
        // From 1000000 the tick at 1120000 does not refresh and the one at 1120001 does; the limit
        // is strictly more than 120000 ms.
        m_now = opened + 120000;
        int before = groupRequests();
        w.OnTimer();
        QCOMPARE(groupRequests(), before);
        m_now = opened + 120001;
        w.OnTimer();
        QCOMPARE(groupRequests(), before + 1);
        QCOMPARE(w.State().lastInfoRefreshMs.load(), m_now);
        QCOMPARE(Child<QLabel>(&w, "my_addr")->text(), kOwnIp);

        // A new configuration from the engine refreshes at once.
        before = groupRequests();
        // Status 3 fetches the groups at once, outside the 120001 ms rhythm.
        w.OnEngineStatus(3, 0);
        QCOMPARE(groupRequests(), before + 1);

        // The two ticks above brought the countdown to 57; the tick while closing leaves it there.
        w.State().BeginClosing();
        w.OnTimer();
        QCOMPARE(w.State().restartCountdown.load(), 57);
    }

    // Per way of losing the token: the error code logged and the message shown.
    void informationRefreshTokenErrors_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown token") << "bogus" << 50012 << "您的登录已经失效，请重新登录";
        QTest::newRow("signed in elsewhere") << "elsewhere" << 50013 << "您的账号已经在其他地方登录，请检查";
    }
    // Makes the token fail, calls RefreshInfo directly and checks that the token error ends the
    // session back to sign-in.
    void informationRefreshTokenErrors() {
        QFETCH(QString, how);
        QFETCH(int, code);
        QFETCH(QString, message);
        CMainFrame w(Services());
        QVERIFY(w.Open());
        if (how == u"bogus") {
            // The lab does not know this token.
            m_web->SetToken(QStringLiteral("0123456789abcdef-unknown"));
        } else {
            // The same account on another device ends this device's session.
            auto other = NewWeb();
            other->SetClientInfo("6.0.0", "1111aabbccddeeff00112233445566778899");
            QVERIFY(SignIn(*other, kTel));
        }
        // Called directly instead of waiting for the 120001 ms limit.
        w.RefreshInfo();
        QVERIFY(m_log.contains(QStringLiteral("token error %1").arg(code)));
        QCOMPARE(m_msgs, (QList<Msg>{{message, QStringLiteral("退出提示")}}));
        QVERIFY(w.Ended());
        QCOMPARE(w.CloseCode(), 8);
        QVERIFY(m_web->Token().isEmpty());
        m_token.clear();  // the next case signs in again
    }

    // Switches to the application view, searches it, opens an item, refetches with a bad and a
    // good token, and switches back.
    void appView() {
        CMainFrame w(Services());
        QVERIFY(w.Open());
        // The network list is removed when the application view takes over.
        Child<QPushButton>(&w, "groupbtn")->click();
        QCOMPARE(w.ViewKind(), 3);
        QVERIFY(!w.findChild<CFriendsUI *>(QStringLiteral("whole_list")));
        auto *view = qobject_cast<CZvAppView *>(w.CurrentView());
        QVERIFY(view);
        auto *list = Child<CSdwanAppListUI>(&w, "app_list");
        // The lab serves two applications; the second is named "监控面板".
        QCOMPARE(list->Count(), 2);
        QCOMPARE(list->ItemAt(1)->findChild<QPushButton *>(QStringLiteral("app_name"))->text(),
                 QStringLiteral("监控面板"));

        // The search filters by name; the item still opens its own application.
        emit Child<CSearchFieldUI>(&w, "find_container")->search(QStringLiteral("监控"));
        QCOMPARE(list->Count(), 1);
        list->ItemAt(0)->findChild<QPushButton *>(QStringLiteral("visit"))->click();
        // The remaining item opens its own address with the default browser.
        QCOMPARE(m_urls, (QList<QStringList>{{"http://10.201.1.1:3000/", ""}}));

        // A failed refetch keeps the list; a good one replaces it.
        m_web->SetToken(QStringLiteral("0123456789abcdef-unknown"));
        view->OnTimer();
        QCOMPARE(view->AppCount(), 2);
        QCOMPARE(list->Count(), 1);
        // With the good token the refetch succeeds and the view again holds two.
        m_web->SetToken(m_token);
        view->OnTimer();
        QCOMPARE(view->AppCount(), 2);

        // Back to the network view.
        Child<QPushButton>(&w, "my_sdwan")->click();
        QCOMPARE(w.ViewKind(), 1);
        QVERIFY(!w.findChild<CSdwanAppListUI *>(QStringLiteral("app_list")));
    }

    // Only http and https URLs with a host count as web URLs.
    void onlyWebUrlsAreOpened_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("web");
        QTest::newRow("http") << "http://10.201.0.1/docs" << true;
        QTest::newRow("https with port") << "https://10.201.1.1:3000/" << true;
        // File, custom schemes, a missing host, a relative path and an empty string are all
        // rejected.
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "steam://run/1" << false;
        QTest::newRow("no host") << "http:///x" << false;
        QTest::newRow("relative") << "docs/index.html" << false;
        QTest::newRow("empty") << "" << false;
    }
    // A pure check on the string; no window is needed.
    void onlyWebUrlsAreOpened() {
        QFETCH(QString, url);
        QFETCH(bool, web);
        QCOMPARE(ZvIsWebUrl(url), web);
    }

    // Checks the tray icon's tooltip and menu, hiding with the close button, and showing again
    // from the icon or the "配置" entry.
    void trayIcon() {
        m_trayOk = true;
        CMainFrame w(Services());
        QVERIFY(w.Open());
        w.show();
        QVERIFY(w.Tray());
        QCOMPARE(w.Tray()->toolTip(), QStringLiteral("zarvo SD-WAN"));
        QStringList texts;
        // The tray menu has two entries, in this order.
        for (QAction *a : w.TrayMenu()->actions()) texts << a->text();
        QCOMPARE(texts, (QStringList{"配置", "退出"}));

        // With the tray setting on, the close button hides the window to the tray.
        Child<QPushButton>(&w, "closebtn")->click();
        Pump();
        QVERIFY(w.isHidden());
        QVERIFY(!w.Ended());
        QVERIFY(!w.State().IsClosing());

        // A click on the icon shows it again (after refreshing the information).
        const int before = m_webLog.filter(QStringLiteral("groupList")).size();
        // A click on the icon shows the window, logs it and fetches the groups once.
        emit w.Tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!w.isHidden());
        QVERIFY(m_log.contains(QStringLiteral("show window on WM_SHOWTASK")));
        QCOMPARE(m_webLog.filter(QStringLiteral("groupList")).size(), before + 1);

        // "配置" shows the window and opens the settings.
        w.hide();
        w.TrayMenu()->findChild<QAction *>(QStringLiteral("tray_config"))->trigger();
        Pump();
        QVERIFY(!w.isHidden());
        QCOMPARE(m_opened, QStringList{"settings@main"});
    }

    // Automatic minimising with and without a system tray.
    void autominHidesOnlyToATray_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("no system tray") << false;
    }
    // automin hides the window after showing only when a tray icon exists; either way the window
    // does not end.
    void autominHidesOnlyToATray() {
        QFETCH(bool, tray);
        m_trayOk = tray;
        m_settings.automin = 1;
        CMainFrame w(Services());
        QVERIFY(w.Open());
        w.show();
        Pump();
        // Without a tray icon nothing could bring a hidden window back.
        QCOMPARE(w.isHidden(), tray);
        QVERIFY(!w.Ended());
    }

    // The default services must set every callback and use the shared client and settings objects.
    void defaultServicesFillEveryMember() {
        ZvMainServices s = ZvDefaultMainServices();
        QCOMPARE(s.web, &CWebApi::Instance());
        QCOMPARE(s.settings, &ZvSetting());
        QVERIFY(s.sdLogin && s.nodeStatusEx && s.tunnelThread && s.accelThread && s.startThread &&
                s.timerServices && s.chooseAdapters && s.divertStart && s.divertSetActive && s.divertStop &&
                s.openSettings && s.openLog && s.openAbout && s.openUrl && s.messageBox && s.log && s.nowMs &&
                s.trayAvailable && s.startUpdate && s.launchUpdater && s.trafficSampler);
        QVERIFY(s.openTraffic && s.openPing && s.openPerf);
        // The default services run real timers.
        QVERIFY(s.runTimers);
    }

    // Builds the preview window and menus, which use sample data instead of engines or the lab.
    void previewNeedsNoEngineOrWebService() {
        std::unique_ptr<QWidget> win(ZvCreateMainWindowPreview(QStringLiteral("main")));
        auto *w = qobject_cast<CMainFrame *>(win.get());
        QVERIFY(w);
        // The preview starts no threads.
        QVERIFY(!w->TunnelThread() && !w->AccelThread() && !w->TimerThread());
        QCOMPARE(Child<QLabel>(w, "status_bar")->text(), QStringLiteral("组网名称: 总部网络(SD-WAN 企业版)"));
        // Every connection state appears in the sample.
        QSet<int> states;
        for (FriendNode *g : NetView(*w)->List()->Root()->children)
            for (FriendNode *m : g->children) states << NetView(*w)->ShownState(m->id);
        QCOMPARE(states, (QSet<int>{0, 1, 2, 3, 4}));
        // The other preview names each return a menu with entries.
        for (const char *what : {"main_menu", "node_menu", "tray_menu"}) {
            QWidget *menu = ZvCreateMainWindowPreview(QString::fromLatin1(what));
            QVERIFY2(qobject_cast<QMenu *>(menu), what);
            QVERIFY2(!static_cast<QMenu *>(menu)->actions().isEmpty(), what);
        }
    }

    // A switch must leave the run helper reporting that the program continues; exit reports that
    // it ends.
    void runLoopEndsOnlyByAnEnding_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("programEnds");
        QTest::newRow("switch") << "Menu_Main_Switch" << false;
        QTest::newRow("exit") << "Menu_Main_Exit" << true;
    }
    // Runs the window's own event loop, driving it with timers: first a hide to the tray, then the
    // row's command.
    void runLoopEndsOnlyByAnEnding() {
        QFETCH(QString, command);
        QFETCH(bool, programEnds);
        m_trayOk = true;
        // Hiding to the tray first must not end the window's loop.
        QTimer::singleShot(50, [] {
            if (auto *w = qobject_cast<CMainFrame *>(ZvMainWindowRef().data()))
                w->Command(QStringLiteral("closebtn"));
        });
        // At 150 ms the row's command ends the session or the program.
        QTimer::singleShot(150, [command] {
            if (auto *w = qobject_cast<CMainFrame *>(ZvMainWindowRef().data())) w->Command(command);
        });
        // The run helper returns whether the whole program should end.
        QCOMPARE(ZvRunMainWindow(Services()), programEnds);
        // When the run returns, no main window is registered any more.
        QVERIFY(ZvMainWindowRef().isNull());
        // The stop sequence ran exactly once.
        QCOMPARE(m_log.count(QStringLiteral("close thread end")), 1);
    }

    // Stops the lab server after the last case.
    void cleanupTestCase() { m_lab.Stop(); }
};

// Creates the application object and runs every private slot as a test case.
QTEST_MAIN(TestMainFrame)
#include "test_mainframe.moc"
