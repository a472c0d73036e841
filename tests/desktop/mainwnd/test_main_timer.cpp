// The main window's timer thread: token keeper, restore mode, closure confirmation and the acceleration
// data countdown, each driven tick by tick with a test clock and scripted answers of the web API, the
// adapter lookups and the engine service; then the real thread, and the program's service wiring.
#include "CMainTimerThread.h"
#include "CWebApi.h"
#include "zv_app_setting.h"
#include "zv_events.h"
#include "zv_session_state.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace {

// The reason that the session state holds after the thread ends the session itself because the
// sign-in is lost. Rows where another path closes the session expect an empty or unchanged reason
// instead.
const QString kLost = QStringLiteral("您的登录失效，请重新登录");

// Stands in for the main window: keeps every program command (4024) as "code/value", in arrival order.
class Window : public QObject {
public:
    // One entry per received program command, written as "wParam/lParam". Posts() flushes the
    // queued events before reading it, because the thread posts and does not send.
    QStringList got;

protected:
    // Only program-command events are recorded and accepted. Every other event goes to
    // QObject::event, so normal handling of the test window stays intact.
    bool event(QEvent *e) override {
        if (e->type() != ZvWindowMessage::TypeOf(kZvMsgProgramCommand)) return QObject::event(e);
        auto *m = static_cast<ZvWindowMessage *>(e);
        got << QStringLiteral("%1/%2").arg(m->WParam()).arg(m->LParam());
        return true;
    }
};

// One scripted reply. ok is the value the service call returns, and code is written through the
// caller's code pointer.
struct Answer {
    int ok;
    int code;
};

// The scripted outside world. Web API answers are taken in order; an exhausted script answers with
// success. Every call is counted so that tests see calls that must not happen.
struct World {
    // Simulated milliseconds. The thread reads time only through nowMs, so a test decides each
    // tick's time by assigning now before Tick.
    int64_t now = 5000000;
    // One FIFO script per web call. An empty script answers {1, 0}, so a test pushes only the
    // replies it needs and everything after them succeeds.
    std::deque<Answer> refresh, restore, netList;
    int refreshCalls = 0, restoreCalls = 0, netListCalls = 0;
    bool hasNetworks = false;
    int clearTokenCalls = 0, noRestoreCalls = 0;
    std::deque<int> mainAdapters;  // answers of the main adapter search; the last one repeats
    int mainAdapter = 2;
    // An index missing from the map answers 5. That is the one state restoreWaitsForWorkingAdapter
    // shows letting the restore sign-in go ahead.
    std::map<int, int> ifState;  // interface state by index; missing: 5
    QList<int> stateAsked;
    // Sizes keyed by list name. A name missing from the map answers 0, which counts as an empty
    // list.
    std::map<std::string, int> listSize;
    QStringList trace;  // list size requests and diversion calls, in order
    QStringList log, accelLog;

    // Pops the front reply if there is one, otherwise uses success {1, 0}. It writes code in both
    // cases, so a success reports code 0.
    static int Take(std::deque<Answer> &script, int *code) {
        Answer a{1, 0};
        if (!script.empty()) {
            a = script.front();
            script.pop_front();
        }
        *code = a.code;
        return a.ok;
    }

    // Every callback captures this World, so the World must outlive any thread built from these
    // services. accelIfindex 4 is the index the acceleration log lines name.
    ZvTimerServices Services() {
        ZvTimerServices s;
        s.accelIfindex = 4;
        s.nowMs = [this] { return now; };
        s.refreshToken = [this](int *code) {
            ++refreshCalls;
            return Take(refresh, code);
        };
        s.loginRestore = [this](int *code) {
            ++restoreCalls;
            return Take(restore, code);
        };
        s.checkNetworkList = [this](int *code) {
            ++netListCalls;
            return Take(netList, code);
        };
        s.accountHasNetworks = [this] { return hasNetworks; };
        s.clearToken = [this] { ++clearTokenCalls; };
        s.setNoRestore = [this] { ++noRestoreCalls; };
        // Consumes one scripted answer per call and keeps it. After {7, 9}, the first call answers
        // 7 and every later call answers 9.
        s.mainAdapter = [this] {
            if (!mainAdapters.empty()) {
                mainAdapter = mainAdapters.front();
                mainAdapters.pop_front();
            }
            return mainAdapter;
        };
        // Records each asked index in order, so tests can count adapter checks and see which
        // adapter was probed.
        s.interfaceState = [this](int ifindex) {
            stateAsked.push_back(ifindex);
            auto it = ifState.find(ifindex);
            return it == ifState.end() ? 5 : it->second;
        };
        // The separator is recorded as a number. A '\n' request appears as "size dest 10" and a
        // ',' request as "size domain 44".
        s.saasListSize = [this](const char *name, char sep) {
            trace << QStringLiteral("size %1 %2").arg(QString::fromUtf8(name)).arg(int(sep));
            auto it = listSize.find(name);
            return it == listSize.end() ? 0 : it->second;
        };
        // Load, activation and DNS flush append to the same trace as the size requests, so one
        // list shows the whole order of the acceleration step.
        s.divertLoad = [this](bool custom) { trace << (custom ? "load custom" : "load built-in"); };
        s.divertActive = [this](bool active) { trace << QStringLiteral("active %1").arg(active); };
        s.flushDns = [this] { trace << "flush"; };
        s.log = [this](const QString &l) { log << l; };
        s.accelLog = [this](const QString &l) { accelLog << l; };
        return s;
    }
};

}  // namespace

// init and cleanup give each test, and each data row, a fresh world, session state, window and
// thread. No counter or script carries over.
class TestMainTimer : public QObject {
    Q_OBJECT

    std::unique_ptr<World> w;
    // The state is shared between thread and test. The keeper flag, closing flag, reason and
    // restart countdown are asserted directly on it.
    std::unique_ptr<ZvSessionState> st;
    std::unique_ptr<Window> win;
    std::unique_ptr<CMainTimerThread> t;

    // The thread as the window creates it, at the world's current time.
    void Make(QObject *window) { t = std::make_unique<CMainTimerThread>(w->Services(), *st, window); }
    // The clock is set before Tick, so the thread measures intervals against exactly this time and
    // not against real time.
    void TickAt(int64_t now) {
        w->now = now;
        t->Tick();
    }
    // Ticks n times, one simulated second apart, which matches the one-second cadence that
    // threadTicksAndStops shows for the real thread.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) TickAt(w->now + 1000);
    }
    // Delivers the thread's queued posts to the window first; without this, got could still be
    // empty.
    QStringList Posts() {
        QCoreApplication::sendPostedEvents(win.get());
        return win->got;
    }
    // One refresh answered by a timeout: restore mode starts at once with the countdown at 5.
    void EnterRestore() {
        // A single -104 failure is enough to enter restore mode, as failuresLeadToRestoreMode
        // shows. The tick lands one second past the refresh interval, so the refresh surely
        // happens.
        w->refresh.push_back({0, -104});
        TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);
        QCOMPARE(st->keeper.load(), 0);
        QCOMPARE(t->RestoreCountdown(), 5);
    }

private slots:
    // The world and state are created before Make, because Make reads w->Services() and *st.
    void init() {
        w = std::make_unique<World>();
        st = std::make_unique<ZvSessionState>();
        win = std::make_unique<Window>();
        Make(win.get());
    }
    // The thread goes first because it holds the window pointer, a reference to the state and
    // callbacks that capture the world.
    void cleanup() {
        t.reset();
        win.reset();
        st.reset();
        w.reset();
    }

    // ---- token keeper ----

    void keeperRefreshesAfterTwentyMinutes_data() {
        // The boundary rows show that the refresh needs strictly more than 20 minutes: 1200000 ms
        // does not refresh and 1200001 ms does.
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("19:59") << qint64(1199000) << false;
        QTest::newRow("exactly 20:00") << qint64(1200000) << false;
        QTest::newRow("20:00 and 1 ms") << qint64(1200001) << true;
        QTest::newRow("20:01") << qint64(1201000) << true;
        QTest::newRow("3 hours") << qint64(10800000) << true;
    }
    void keeperRefreshesAfterTwentyMinutes() {
        QFETCH(qint64, elapsed);
        QFETCH(bool, refreshes);
        const int64_t start = w->now;
        // An earlier tick one second in must not refresh. The start time is the world's time when
        // the thread was made.
        TickAt(start + 1000);
        TickAt(start + elapsed);
        QCOMPARE(w->refreshCalls, refreshes ? 1 : 0);
        if (!refreshes) return;
        // The next refresh counts from this one.
        const int64_t done = w->now;
        // Neither 60 s nor exactly kRefreshEveryMs after the refresh is enough. The same strict
        // rule now counts from the refresh's own time.
        TickAt(done + 60000);
        TickAt(done + CMainTimerThread::kRefreshEveryMs);
        QCOMPARE(w->refreshCalls, 1);
        TickAt(done + CMainTimerThread::kRefreshEveryMs + 1000);
        QCOMPARE(w->refreshCalls, 2);
        // Successful refreshes keep the failure count at 0, keep the keeper running (1) and log
        // nothing.
        QCOMPARE(t->Failures(), 0);
        QCOMPARE(st->keeper.load(), 1);
        QVERIFY(w->log.isEmpty());
    }

    void failuresLeadToRestoreMode_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("failuresBeforeRestore");
        // Timeout, connect and parse codes enter restore mode after one failure; the others need
        // three. Either way Failures() ends at 3, so the immediate codes count as reaching the
        // limit at once.
        QTest::newRow("timeout -104") << -104 << 1;
        QTest::newRow("cannot connect -102") << -102 << 1;
        QTest::newRow("unparsable reply -2") << -2 << 1;
        QTest::newRow("unreachable -103") << -103 << 3;
        QTest::newRow("server error 50011") << 50011 << 3;
        QTest::newRow("server error 500") << 500 << 3;
        QTest::newRow("no request made, code 0") << 0 << 3;
    }
    void failuresLeadToRestoreMode() {
        QFETCH(int, code);
        QFETCH(int, failuresBeforeRestore);
        TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);  // first refresh succeeds
        QCOMPARE(w->refreshCalls, 1);
        // The first failure comes at the regular 20-minute refresh, each later one at a retry.
        // Before every failure the keeper is still running.
        for (int i = 1; i <= failuresBeforeRestore; ++i) {
            QCOMPARE(st->keeper.load(), 1);
            w->refresh.push_back({0, code});
            if (i == 1) {
                TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);
            } else {
                // A retry waits about 120 s after the failure, not 20 minutes.
                const int64_t failed = w->now;
                // No retry at 119 s but one at 121 s, so the retry wait after a failure lies
                // between those two.
                TickAt(failed + 119000);
                QCOMPARE(w->refreshCalls, i);
                TickAt(failed + 121000);
            }
            QCOMPARE(w->refreshCalls, i + 1);
        }
        // Entering restore clears the token once and logs one line. It does not set no-restore,
        // posts nothing to the window and does not begin closing.
        QCOMPARE(t->Failures(), 3);
        QCOMPARE(st->keeper.load(), 0);
        QCOMPARE(t->RestoreCountdown(), 5);
        QCOMPARE(w->clearTokenCalls, 1);
        QCOMPARE(w->log, QStringList{"entry restore mode"});
        QCOMPARE(w->noRestoreCalls, 0);
        QVERIFY(Posts().isEmpty());
        QVERIFY(!st->IsClosing());
    }

    void successResetsFailureCount() {
        // Just past the retry wait measured in failuresLeadToRestoreMode.
        const int64_t retry = 121000;
        TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);
        // Two failures, one success, then two more failures. The refresh at the previous line
        // already used the empty script's success.
        w->refresh = {{0, -103}, {0, -103}, {1, 0}, {0, -103}, {0, -103}};
        TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);
        TickAt(w->now + retry);
        // Two -103 failures leave the count at 2, one short of the three that start restore mode.
        QCOMPARE(t->Failures(), 2);
        TickAt(w->now + retry);  // succeeds
        QCOMPARE(t->Failures(), 0);
        TickAt(w->now + retry);
        // A tick 121 s after the success does not refresh. Only a failure shortens the wait to the
        // retry interval.
        QCOMPARE(w->refreshCalls, 4);  // a success waits the full 20 minutes again
        TickAt(w->now + CMainTimerThread::kRefreshEveryMs + 1000);
        TickAt(w->now + retry);
        // Six calls: the last two failures count from zero again, so Failures() is 2 and the
        // keeper keeps running.
        QCOMPARE(w->refreshCalls, 6);
        QCOMPARE(t->Failures(), 2);
        QCOMPARE(st->keeper.load(), 1);
    }

    // ---- restore mode ----

    void restoreWaitsForWorkingAdapter_data() {
        // Each state in these rows holds the restore sign-in back. Only 5 lets it go on, as the
        // second half of the test shows.
        QTest::addColumn<int>("state");
        QTest::newRow("non-operational 0") << 0;
        QTest::newRow("disconnected 2") << 2;
        QTest::newRow("connected 4") << 4;
        QTest::newRow("unreadable -1") << -1;
    }
    void restoreWaitsForWorkingAdapter() {
        QFETCH(int, state);
        t->SetLastMainAdapter(2);
        w->ifState[2] = state;
        EnterRestore();
        const int refreshes = w->refreshCalls;
        // Half an hour later: the keeper stays paused, and every 5 s the adapter is checked again.
        w->now += 1800000;
        Ticks(4);
        QVERIFY(w->stateAsked.empty());
        Ticks(1);
        QCOMPARE(w->stateAsked, QList<int>{2});
        QCOMPARE(t->RestoreCountdown(), 5);
        Ticks(5);
        QCOMPARE(w->stateAsked.size(), 2);
        QCOMPARE(w->restoreCalls, 0);
        QCOMPARE(w->refreshCalls, refreshes);
        QVERIFY(!w->log.contains("restore mode: check network good"));

        // Once the adapter reports 5, the next countdown ends with the check passing, one restore
        // sign-in and the "check network good" line.
        w->ifState[2] = 5;
        Ticks(5);
        QCOMPARE(w->restoreCalls, 1);
        QVERIFY(w->log.contains("restore mode: check network good"));
    }

    void restoreOutcome_data() {
        // logTail is compared with the end of the log, because the log starts with "entry restore
        // mode". keeper and restore are the expected keeper flag and countdown afterwards.
        QTest::addColumn<int>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("logTail");
        QTest::addColumn<int>("keeper");
        QTest::addColumn<int>("restore");
        QTest::addColumn<bool>("closes");
        QTest::newRow("signed in again")
            << 1 << 0
            << QStringList{"restore mode: check network good", "restore mode: login restore ok",
                           "exit restore mode,start token keeper"}
            << 1 << 0 << false;
        QTest::newRow("timeout: try again in 5 s")
            << 0 << -104
            << QStringList{"restore mode: check network good", "restore mode: login restore -104"} << 0 << 5
            << false;
        QTest::newRow("unreachable: try again in 5 s")
            << 0 << -103
            << QStringList{"restore mode: check network good", "restore mode: login restore -103"} << 0 << 5
            << false;
        // A rejection still leaves restore mode and restarts the keeper. It also begins closing,
        // posts 1033/1 and sets the reason to kLost.
        QTest::newRow("rejected: session ends")
            << 0 << 50011
            << QStringList{"restore mode: check network good", "restore mode: login restore 50011",
                           "exit restore mode,start token keeper"}
            << 1 << 0 << true;
    }
    void restoreOutcome() {
        QFETCH(int, ok);
        QFETCH(int, code);
        QFETCH(QStringList, logTail);
        QFETCH(int, keeper);
        QFETCH(int, restore);
        QFETCH(bool, closes);
        t->SetLastMainAdapter(2);
        // No ifState entry for adapter 2 means state 5, so the check passes on the fifth tick.
        EnterRestore();
        w->restore.push_back({ok, code});
        Ticks(5);
        QCOMPARE(w->restoreCalls, 1);
        QCOMPARE(w->log.mid(w->log.size() - logTail.size()), logTail);
        QCOMPARE(st->keeper.load(), keeper);
        QCOMPARE(t->RestoreCountdown(), restore);
        QCOMPARE(st->IsClosing(), closes);
        QCOMPARE(Posts(), closes ? QStringList{"1033/1"} : QStringList{});
        QCOMPARE(st->Reason(), closes ? kLost : QString());
        // After leaving restore mode, the failure count is 0 and the 20-minute wait counts from
        // the time of leaving, with the same strict boundary.
        if (keeper) {
            QCOMPARE(t->Failures(), 0);
            // The keeper starts over: the next refresh comes 20 minutes after leaving restore mode.
            const int refreshes = w->refreshCalls;
            const int64_t left = w->now;
            TickAt(left + CMainTimerThread::kRefreshEveryMs);
            QCOMPARE(w->refreshCalls, refreshes);
            TickAt(left + CMainTimerThread::kRefreshEveryMs + 1000);
            QCOMPARE(w->refreshCalls, refreshes + 1);
        } else {
            // A transport failure keeps restore mode and tries the sign-in again after another
            // five ticks.
            Ticks(5);  // a transport failure keeps retrying
            QCOMPARE(w->restoreCalls, 2);
        }
    }

    // The check probes whatever adapter mainAdapter answers at that moment, so adapter 3's state 0
    // is ignored. After the sign-in the adapter is asked again, and each change is logged and
    // remembered.
    void restoreFollowsMainAdapter() {
        t->SetLastMainAdapter(3);
        EnterRestore();
        // Before the restore sign-in the route points at 7; after it succeeded, at 9.
        w->mainAdapters = {7, 9};
        w->ifState[3] = 0;
        Ticks(5);
        QCOMPARE(w->stateAsked, QList<int>{7});
        QCOMPARE(t->LastMainAdapter(), 9);
        const QStringList expect{"the main adapter changed from 3 to 7", "restore mode: check network good",
                                 "restore mode: login restore ok", "the main adapter changed from 7 to 9",
                                 "exit restore mode,start token keeper"};
        // mid(1) skips the "entry restore mode" line that EnterRestore caused.
        QCOMPARE(w->log.mid(1), expect);

        // An unchanged adapter is not logged.
        w->log.clear();
        // The script is used up, so mainAdapter keeps answering 9. The remembered adapter stays 9
        // and no change line appears.
        EnterRestore();
        Ticks(5);
        QCOMPARE(t->LastMainAdapter(), 9);
        for (const QString &l : w->log) QVERIFY2(!l.startsWith("the main adapter changed"), qPrintable(l));
    }

    // ---- closure confirmation ----

    void closureConfirmation_data() {
        QTest::addColumn<int>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("hasNetworks");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("posts");
        // Rows without a restart expect -1, the value the fresh state shows here. Other failures
        // set it to 60.
        QTest::addColumn<int>("restart");
        const QStringList close{"1033/1"};
        // A confirmed closure logs and sets the reason depending on hasNetworks. With no network
        // left the reason becomes kLost; with other networks it becomes empty. Both post 1033/1.
        QTest::newRow("closed, account has no network left")
            << 1 << 0 << false << QStringList{"当前网络关闭，退出登录"} << kLost << close << -1;
        QTest::newRow("closed, account has other networks")
            << 1 << 0 << true << QStringList{"current network is closed, please relogin"} << QString()
            << close << -1;
        // Token errors 50011 to 50013 only post 1040 with the code. There is no log line, the
        // reason stays "before" and no restart is set.
        for (int code : {50011, 50012, 50013})
            QTest::addRow("token error %d", code) << 0 << code << true << QStringList{} << QString("before")
                                                  << QStringList{QStringLiteral("1040/%1").arg(code)} << -1;
        for (int code : {-104, -103, -2, 40003})
            QTest::addRow("other failure %d", code)
                << 0 << code << true << QStringList{"get current network fail, restart"} << QString("before")
                << QStringList{} << 60;
    }
    void closureConfirmation() {
        QFETCH(int, ok);
        QFETCH(int, code);
        QFETCH(bool, hasNetworks);
        QFETCH(QStringList, log);
        QFETCH(QString, reason);
        QFETCH(QStringList, posts);
        QFETCH(int, restart);
        // Preset so each row can tell whether the check changed the reason, cleared it or left it
        // alone.
        st->SetReason("before");
        w->hasNetworks = hasNetworks;
        w->netList.push_back({ok, code});
        // The first tick lowers the countdown without a request; the tick that brings it to 0 asks
        // once.
        t->closureCountdown = 2;
        Ticks(1);
        QCOMPARE(w->netListCalls, 0);
        Ticks(1);
        QCOMPARE(w->netListCalls, 1);
        QCOMPARE(t->closureCountdown.load(), 0);
        QCOMPARE(w->log, log);
        QCOMPARE(st->Reason(), reason);
        QCOMPARE(Posts(), posts);
        QCOMPARE(st->restartCountdown.load(), restart);
        // Only a confirmed closure ends the session here; the token error handling is the window's.
        QCOMPARE(st->IsClosing(), bool(ok));
        QCOMPARE(w->clearTokenCalls, ok);
        QCOMPARE(w->noRestoreCalls, ok);
        // The countdown stays at 0 and no further request follows, so the check runs once per
        // arming.
        Ticks(3);
        QCOMPARE(w->netListCalls, 1);
    }

    void closureNeedsOpenWindow() {
        // The window began closing: the countdown runs out without a request.
        QVERIFY(st->BeginClosing());
        t->closureCountdown = 1;
        Ticks(1);
        QCOMPARE(t->closureCountdown.load(), 0);
        QCOMPARE(w->netListCalls, 0);

        // No window at all.
        cleanup();
        init();
        // Replaces the thread that init made with one that has no window. Such a thread never asks
        // and never begins closing.
        Make(nullptr);
        t->closureCountdown = 1;
        Ticks(2);
        QCOMPARE(w->netListCalls, 0);
        QVERIFY(!st->IsClosing());
    }

    // Two ways of ending the session in the same tick give one message; the first one's reason stays.
    void twoTriggersCloseOnce() {
        // After four ticks the restore countdown is at 1. Arming the closure countdown at 1 makes
        // both fire in the fifth tick.
        t->SetLastMainAdapter(2);
        EnterRestore();
        w->hasNetworks = true;
        w->netList.push_back({1, 0});
        w->restore.push_back({0, 50012});
        Ticks(4);
        t->closureCountdown = 1;
        Ticks(1);
        QCOMPARE(w->netListCalls, 1);
        QCOMPARE(w->restoreCalls, 1);
        QCOMPARE(Posts(), QStringList{"1033/1"});
        // The reason stays the closure check's empty one, not kLost, so the closure check acted
        // first and the rejection added no second post.
        QCOMPARE(st->Reason(), QString());
        QVERIFY(w->log.contains("current network is closed, please relogin"));

        // A log-off the window began wins over a later rejection of the restore sign-in.
        cleanup();
        init();
        t->SetLastMainAdapter(2);
        EnterRestore();
        // The window's own log-off comes first. The restore sign-in still runs, but its rejection
        // posts nothing and keeps "menu".
        QVERIFY(st->BeginClosing());
        st->SetReason("menu");
        w->restore.push_back({0, 50011});
        Ticks(5);
        QCOMPARE(w->restoreCalls, 1);
        QVERIFY(Posts().isEmpty());
        QCOMPARE(st->Reason(), QString("menu"));
    }

    // ---- acceleration data ----

    void accelDataChoice_data() {
        QTest::addColumn<int>("dest");
        QTest::addColumn<int>("domain");
        // Custom data is chosen when either list has at least 2. The domain list is asked only
        // when the destination list is below 2, and -1 counts as too short.
        QTest::addColumn<bool>("custom");
        QTest::newRow("destinations") << 11 << 0 << true;
        QTest::newRow("one two-character destination") << 2 << 0 << true;
        QTest::newRow("domains only") << 1 << 5 << true;
        QTest::newRow("one two-character domain") << 0 << 2 << true;
        QTest::newRow("both too short") << 1 << 1 << false;
        QTest::newRow("both empty") << 0 << 0 << false;
        QTest::newRow("engine cannot be asked") << -1 << -1 << false;
    }
    void accelDataChoice() {
        QFETCH(int, dest);
        QFETCH(int, domain);
        QFETCH(bool, custom);
        w->listSize = {{"dest", dest}, {"domain", domain}};
        // Fires on the second tick only, so the first tick must leave the trace empty.
        t->accelCountdown = 2;
        Ticks(1);
        QVERIFY(w->trace.empty());
        Ticks(1);
        // Order: destination size with '\n', domain size with ',' only if destinations are below
        // 2, then load, activation and DNS flush.
        QStringList expect{QStringLiteral("size dest %1").arg(int('\n'))};
        if (dest < 2) expect << QStringLiteral("size domain %1").arg(int(','));
        expect << (custom ? "load custom" : "load built-in") << "active 1"
               << "flush";
        QCOMPARE(w->trace, expect);
        QCOMPARE(w->accelLog,
                 QStringList{custom ? "load custom data on ifindex 4" : "load all static data on ifindex 4"});
        QCOMPARE(t->accelCountdown.load(), 0);
        // The countdown stays at 0, so three more ticks do not repeat the step.
        Ticks(3);
        QCOMPARE(w->trace.size(), expect.size());
    }

    // ---- the real thread ----

    void threadTicksAndStops() {
        // Only nowMs and divertLoad are set. The clock counts calls rather than time, and
        // accelCountdown 1 makes the first tick show up as one load.
        std::atomic<int> loads{0};
        std::atomic<int> clock{0};
        ZvTimerServices s;
        s.nowMs = [&] { return int64_t(++clock); };
        s.divertLoad = [&](bool) { ++loads; };
        ZvSessionState state;
        CMainTimerThread th(s, state, nullptr);
        th.accelCountdown = 1;
        QElapsedTimer e;
        e.start();
        QVERIFY(th.Start(true));
        // Waits up to 3 s for the load. Because the first tick comes only after about a second,
        // elapsed must be at least 900 ms.
        QTRY_VERIFY_WITH_TIMEOUT(loads.load() == 1, 3000);
        QVERIFY2(e.elapsed() >= 900, "the first tick comes after a one-second wait");
        e.restart();
        // Stop interrupts the wait between ticks, returning within 500 ms, and leaves no thread
        // behind.
        QVERIFY(th.Stop(true));
        QVERIFY2(e.elapsed() < 500, "stopping does not wait for the rest of the second");
        QVERIFY(!th.HasThread());

        // The destructor stops a running thread by itself.
        auto running = std::make_unique<CMainTimerThread>(s, state, nullptr);
        QVERIFY(running->Start(true));
        e.restart();
        running.reset();
        QVERIFY(e.elapsed() < 500);
    }

    // ---- the program's services ----

    void defaultServices() {
        // The second argument becomes accelIfindex. The check below requires every one of the 15
        // callbacks to be set.
        ZvTimerServices s = ZvDefaultTimerServices(0, 7);
        QCOMPARE(s.accelIfindex, 7);
        QVERIFY(s.nowMs && s.refreshToken && s.loginRestore && s.checkNetworkList && s.accountHasNetworks &&
                s.clearToken && s.setNoRestore && s.mainAdapter && s.interfaceState && s.saasListSize &&
                s.divertLoad && s.divertActive && s.flushDns && s.log && s.accelLog);
        // nowMs follows a real clock. Checking 15 ms after a 20 ms wait allows for timer jitter.
        const int64_t a = s.nowMs();
        QTest::qWait(20);
        QVERIFY(s.nowMs() - a >= 15);

        // The token is set both in the web API instance and in the settings; clearToken must empty
        // both.
        CWebApi::Instance().SetToken("abcdefghijklmnopqrstuvwxyz");
        ZvSetting().token = "abcdefghijklmnopqrstuvwxyz";
        ZvSetting().norestore = 0;
        s.clearToken();
        QVERIFY(CWebApi::Instance().Token().isEmpty());
        QVERIFY(ZvSetting().token.isEmpty());
        s.setNoRestore();
        QCOMPARE(ZvSetting().norestore, 1u);
        QVERIFY(!s.accountHasNetworks());
        // Without a token no request is made and the call fails.
        int code = 12345;
        QCOMPARE(s.refreshToken(&code), 0);
        QCOMPARE(s.checkNetworkList(&code), 0);
    }
};

// QTEST_GUILESS_MAIN creates the QCoreApplication needed for posted events to reach Window through
// sendPostedEvents.
QTEST_GUILESS_MAIN(TestMainTimer)
#include "test_main_timer.moc"
