// A scripted user of the desktop client for desktop_e2e.sh: the program's own sign-in windows,
// main window and services (the engines in the zarvod named by ZV_CTL_SOCKET, the web API from
// ZV_WEBAPI_HOST), with a script on top that reads what the windows show and acts as a user.
// The sign-in windows fill in the phone number and the code themselves (ZV_TEST_TEL,
// ZV_TEST_CODE_FILE); this program prints what the main window shows, one line per change:
//
//   main window open | status_bar <text> | my_name signed in | group <text> |
//   member <id> <remark> state <n> | message <caption>: <text> | sign-in window |
//   ping rtt <ms> | ping lost | perf page <n> | perf result up <text> down <text>
//
// ZV_E2E_MODE=forced waits for the forced log-off and its message; ZV_E2E_MODE=logout logs out
// from the main menu once the member ZV_E2E_PEER is listed. ZV_E2E_MODE=diag opens the ping
// window on ZV_E2E_PEER from its node menu while the peer is relayed, keeps it open until six
// echoes after the peer turned direct, then runs the speed test window to its result, then logs
// out. Either way the program ends at the sign-in window that follows (exit 0); status 2 when the
// main window never opened.
#include "CLoginDialog.h"
#include "CMainFrame.h"
#include "zv_app_setting.h"
#include "zv_lists.h"
#include "zv_logs.h"
#include "zv_main_services.h"
#include "zv_signin.h"
#include "zv_ui_common.h"
#include "zv_charts.h"
#include "zv_views.h"

#include "ui_main2_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QDir>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {
void Say(const QString &line) {
    printf("%s\n", line.toUtf8().constData());
    fflush(stdout);
}

CMainFrame *OpenMainWindow() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<CMainFrame *>(w); m && m->isVisible() && m->IsRunning()) return m;
    return nullptr;
}

CLoginDialog *OpenSignInWindow() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<CLoginDialog *>(w); d && d->isVisible()) return d;
    return nullptr;
}

// What the script has seen so far; a line is printed when a value changes.
struct Seen {
    bool mainOpen = false;
    bool signedIn = false;
    bool loggedOut = false;
    bool done = false;
    QString statusBar;
    QHash<QString, QString> lines;
    // diag mode
    int diagStage = 0;  // 0 wait relayed, 1 ping, 2 open perf, 3 perf, 4 log out
    int pingSeen = 0;   // echoes printed so far
    int pingAtDirect = -1;
    bool perfStarted = false;
};

void Report(Seen &seen, const QString &key, const QString &line);

// The visible window that holds a control of that name (the diagnostics windows are children of the
// main window: the control's own window is the one wanted, not the main window above it).
QWidget *WindowWith(const char *child) {
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(child) && w->window()->isVisible()) return w->window();
    return nullptr;
}

// Selects the member and runs a node menu command from a fresh event (the windows it opens are
// modal: this poll's timer must keep running beside them).
void NodeCommand(CZvNetworkView *view, CFriendsUI *list, FriendNode *member, const QString &cmd) {
    list->Select(member);
    QTimer::singleShot(0, view, [view, cmd] { view->Command(cmd); });
}

void WatchDiag(Seen &seen, CZvNetworkView *view, CFriendsUI *list, FriendNode *member, int state) {
    if (seen.diagStage == 0 && member && state == 2) {
        seen.diagStage = 1;
        Say(QStringLiteral("open ping window"));
        NodeCommand(view, list, member, QStringLiteral("Menu_Node_Ping"));
        return;
    }
    if (seen.diagStage == 1) {
        QWidget *w = WindowWith("pingchart");
        if (!w) return;
        auto *chart = w->findChild<CLineChartUI *>(QStringLiteral("pingchart"));
        auto *sent = w->findChild<QLabel *>(QStringLiteral("data1"));
        auto *received = w->findChild<QLabel *>(QStringLiteral("data2"));
        if (!chart || !sent || !received) return;
        // Every received echo adds its time to the chart; the chart keeps its last values only.
        const QList<double> v = chart->Values();
        const int total = received->text().toInt();
        for (int i = seen.pingSeen; i < total; ++i) {
            const int back = total - 1 - i;
            if (back < v.size()) Say(QStringLiteral("ping rtt %1").arg(v.at(v.size() - 1 - back)));
        }
        if (total > seen.pingSeen) seen.pingSeen = total;
        Report(seen, QStringLiteral("ping sent"), QStringLiteral("ping sent %1").arg(sent->text()));
        if (state == 1 && seen.pingAtDirect < 0) seen.pingAtDirect = seen.pingSeen;
        if (seen.pingAtDirect >= 0 && seen.pingSeen >= seen.pingAtDirect + 6) {
            Say(QStringLiteral("close ping window"));
            w->close();
            seen.diagStage = 2;
        }
        return;
    }
    if (seen.diagStage == 2 && member && !WindowWith("pingchart")) {
        seen.diagStage = 3;
        Say(QStringLiteral("open perf window"));
        NodeCommand(view, list, member, QStringLiteral("Menu_Node_Perf"));
        return;
    }
    if (seen.diagStage == 3) {
        QWidget *w = WindowWith("perf_tab");
        if (!w) return;
        QObject *tab = w->findChild<QWidget *>(QStringLiteral("perf_tab"));
        const int page = tab->property("currentIndex").toInt();
        Report(seen, QStringLiteral("perf page"), QStringLiteral("perf page %1").arg(page));
        if (!seen.perfStarted) {
            if (auto *start = w->findChild<QAbstractButton *>(QStringLiteral("start_btn"))) {
                seen.perfStarted = true;
                Say(QStringLiteral("start speed test"));
                QTimer::singleShot(0, start, &QAbstractButton::click);
            }
            return;
        }
        if (page == 2) {
            auto text = [w](const char *name) {
                auto *l = w->findChild<QLabel *>(QString::fromLatin1(name));
                return l ? l->text() : QStringLiteral("?");
            };
            Say(QStringLiteral("perf result up %1 down %2").arg(text("up_value2"), text("down_value2")));
            w->close();
            seen.diagStage = 4;
        }
    }
}

void Report(Seen &seen, const QString &key, const QString &line) {
    if (seen.lines.value(key) == line) return;
    seen.lines.insert(key, line);
    Say(line);
}

void Watch(CMainFrame *w, Seen &seen, const QString &mode, const QString &peer) {
    if (!seen.mainOpen) {
        seen.mainOpen = true;
        Say(QStringLiteral("main window open"));
        // The sign-in window that follows this main window is not filled in again.
        qunsetenv("ZV_TEST_TEL");
    }
    Report(seen, QStringLiteral("status_bar"), QStringLiteral("status_bar ") + w->Form()->status_bar->text());
    if (w->Form()->my_name->isEnabled() && !seen.signedIn) {
        seen.signedIn = true;
        Say(QStringLiteral("my_name signed in"));
    }
    auto *view = qobject_cast<CZvNetworkView *>(w->CurrentView());
    auto *list = w->findChild<CFriendsUI *>(QStringLiteral("whole_list"));
    if (!view || !list) return;
    bool peerListed = false;
    FriendNode *peerNode = nullptr;
    int peerState = 0;
    for (FriendNode *g : list->Root()->children) {
        Report(seen, QStringLiteral("group:") + g->id + g->name.section(u'（', 0, 0),
               QStringLiteral("group ") + g->name);
        for (FriendNode *m : g->children) {
            int st = view->ShownState(m->id);
            Report(seen, QStringLiteral("member:") + m->id,
                   QStringLiteral("member %1 %2 state %3").arg(m->id, m->name).arg(st));
            if (m->id == peer && st > 0) peerListed = true;
            if (m->id == peer) {
                peerNode = m;
                peerState = st;
            }
        }
    }
    if (mode == u"diag") {
        WatchDiag(seen, view, list, peerNode, peerState);
        peerListed = seen.diagStage == 4;
    }
    if ((mode == u"logout" || mode == u"diag") && peerListed && !seen.loggedOut) {
        seen.loggedOut = true;
        Say(QStringLiteral("log out from the main menu"));
        QMenu *menu = w->CreateMainMenu();
        QAction *logout = menu->findChild<QAction *>(QStringLiteral("Menu_Main_Logout"));
        if (logout) logout->trigger();
        menu->deleteLater();
    }
}
}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    ZvApplyStyle(app);
    ZvProgramLog().Open(qEnvironmentVariable("ZV_TEST_LOG_DIR", QDir::currentPath()));
    ZvSetting().Load();
    ZvPrepareWebApi();
    const QString mode = qEnvironmentVariable("ZV_E2E_MODE", QStringLiteral("forced"));
    const QString peer = qEnvironmentVariable("ZV_E2E_PEER");

    ZvMainServices services = ZvDefaultMainServices();
    // Message boxes are answered at once and printed, so the script can read them.
    services.messageBox = [](QWidget *, const QString &text, const QString &caption, int) {
        Say(QStringLiteral("message %1: %2").arg(caption, text));
        return 1;
    };
    // No system proxy service beside this program.
    services.proxyService = nullptr;
    ZvSignInHooks hooks;
    hooks.messageBox = services.messageBox;

    Seen seen;
    auto *poll = new QTimer(&app);
    poll->setInterval(200);
    QObject::connect(poll, &QTimer::timeout, &app, [&] {
        if (CMainFrame *w = OpenMainWindow()) {
            Watch(w, seen, mode, peer);
            return;
        }
        if (!seen.mainOpen || seen.done) return;
        if (CLoginDialog *d = OpenSignInWindow()) {
            seen.done = true;
            Say(QStringLiteral("sign-in window"));
            d->close();
        }
    });
    poll->start();
    ZvRunSignInLoop(hooks, [&services] { return ZvRunMainWindow(services); });
    ZvProgramLog().Close();
    return seen.mainOpen && seen.done ? 0 : 2;
}
