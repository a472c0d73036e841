/*
 * Runs the main window from opening to its end. The constructor wires the controls to Command and
 * SwitchView and prepares the timer and the tray menu. Open places the window, counts the
 * networks, picks the adapters and starts the workers. Run then spins a local event loop until
 * Finish records a close code. Engine and program messages arrive as custom events through
 * event(), while OnTimer works off countdowns in the ZvSessionState it shares with the timer
 * thread. Each way of ending marks the state as closing and then reaches StopThreads and Finish,
 * either directly or through a posted program command.
 */
#include "CMainFrame.h"

#include "zv_update.h"

#include "CMainTimerThread.h"
#include "CWebApi.h"
#include "ui_main2_dlg.h"
#include "zv_app_setting.h"
#include "zv_controls.h"
#include "zv_events.h"
#include "zv_lists.h"
#include "zv_main_threads.h"
#include "zv_update.h"
#include "zv_views.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <mutex>

CMainFrame::CMainFrame(const ZvMainServices &services, QWidget *parent)
    : CFramelessDialog(parent), m_s(services), ui(new Ui::main2_dlg) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("zarvo SD-WAN"));
    setWindowIcon(ZvImage(QStringLiteral("images\\logo.png"), QSize(64, 64)));

    connect(ui->MainWndTitle, &QWidget::customContextMenuRequested, this,
            [this](QPoint pos) { ShowMainMenu(ui->MainWndTitle->mapToGlobal(pos)); });
    connect(ui->Menu_Main_More, &QPushButton::clicked, this,
            [this] { Command(QStringLiteral("Menu_Main_More")); });
    connect(ui->minbtn, &QPushButton::clicked, this, [this] { Command(QStringLiteral("minbtn")); });
    connect(ui->closebtn, &QPushButton::clicked, this, [this] { Command(QStringLiteral("closebtn")); });
    // Search text goes only to the current view; with no view it is dropped.
    connect(ui->find_container, &CSearchFieldUI::search, this, [this](const QString &text) {
        if (m_view) m_view->SetSearchText(text);
    });
    // Only a tab that becomes checked switches; the toggle of the tab being unchecked does
    // nothing.
    connect(ui->my_sdwan, &QPushButton::toggled, this, [this](bool on) {
        if (on) SwitchView(kViewNetwork);
    });
    connect(ui->groupbtn, &QPushButton::toggled, this, [this](bool on) {
        if (on) SwitchView(kViewApps);
    });

    // The local HTTP proxy service runs while the window exists.
    if (m_s.proxyService && m_s.startThread) {
        // The proxy starts here, before Open, so it runs even when Open fails; the destructor
        // stops it, because StopThreads never touches it.
        m_proxy = m_s.proxyService();
        if (m_proxy) m_s.startThread(*m_proxy, true);
    }

    // Created stopped: Open starts it only when the runTimers service is set.
    m_timer4001 = new QTimer(this);
    m_timer4001->setInterval(kTimerMs);
    connect(m_timer4001, &QTimer::timeout, this, &CMainFrame::OnTimer);

    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("tray_menu"));
    QAction *config = m_trayMenu->addAction(tr("配置"));
    config->setObjectName(QStringLiteral("tray_config"));
    QAction *quit = m_trayMenu->addAction(tr("退出"));
    quit->setObjectName(QStringLiteral("tray_exit"));
    // Queued, so the handler runs after the tray menu has closed.
    connect(config, &QAction::triggered, this, &CMainFrame::OnTrayConfig, Qt::QueuedConnection);
    connect(quit, &QAction::triggered, this, &CMainFrame::OnTrayExit, Qt::QueuedConnection);
}

CMainFrame::~CMainFrame() {
    // A window destroyed without having ended still stops its workers in the fixed order.
    StopThreads();
    if (m_proxy) m_proxy->Stop(true);
    // Clears the global window reference only while it still points to this window.
    if (ZvMainWindowRef() == this) ZvMainWindowRef() = nullptr;
    delete ui;
}

void CMainFrame::Log(const QString &line) const {
    if (m_s.log) m_s.log(line);
}

int CMainFrame::Message(const QString &text, const QString &caption, int mode) {
    // Without a message box service every call returns kMsgOk, so the update prompt counts as
    // accepted.
    if (!m_s.messageBox) return kMsgOk;
    // A hidden window (in the tray) is not used as the parent of the box.
    return m_s.messageBox(isVisible() ? this : nullptr, text, caption, mode);
}

// ---------------------------------------------------------------- opening

void CMainFrame::Place() {
    // Example: work area 0..1919 by 1080, window 400x600 gives x = 1440 - 200 = 1240 and y = (1080
    // - 600) / 2 = 240.
    QScreen *screen = parentWidget() ? parentWidget()->screen() : this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The window's centre at three quarters of the work area's width, vertically centred, inside it.
    int x = area.left() + area.width() * 3 / 4 - width() / 2;
    int y = area.top() + (area.height() - height()) / 2;
    // Clamps so the right edge stays inside the area; with a width of 800 and a window of 500, x =
    // 350 is pulled back to 300. qMax keeps the upper bound from falling below the lower one when
    // the window is wider than the area.
    x = qBound(area.left(), x, qMax(area.left(), area.right() + 1 - width()));
    y = qBound(area.top(), y, qMax(area.top(), area.bottom() + 1 - height()));
    move(x, y);
}

bool CMainFrame::Open() {
    Place();
    ZvMainWindowRef() = this;
    if (m_s.web) {
        std::lock_guard<std::recursive_mutex> g(m_s.web->Lock());
        // The network lists are shared with other threads, so they are read under the web API
        // lock.
        m_networks = m_s.web->SdwanList().Count();
    }
    // With no network the tab is hidden, and the check at the end of Open is skipped, so no view
    // is built.
    if (m_networks == 0) ui->my_sdwan->hide();

    ZvAdapterChoice choice;
    if (m_s.chooseAdapters) choice = m_s.chooseAdapters();
    // No adapters: the window is marked as ended with kCloseExit and the exit flag, so Run returns
    // at once without showing anything.
    if (!choice.ok) {
        Message(tr("没有可用的网卡"), tr("提示"));
        m_state.BeginClosing();
        m_exit = 1;
        m_ended = true;
        m_code = kCloseExit;
        return false;
    }
    m_running = true;
    StartThreads(choice);
    // Starts the two-minute refresh interval from the moment of opening.
    m_state.lastInfoRefreshMs = m_s.nowMs ? m_s.nowMs() : 0;
    if (m_s.runTimers) m_timer4001->start();
    CreateTray();
    // Checking the tab emits toggled, which builds the network view through SwitchView.
    if (m_networks > 0) ui->my_sdwan->setChecked(true);  // shows the network view
    return true;
}

void CMainFrame::StartThreads(const ZvAdapterChoice &choice) {
    bool net = false, line = false;
    if (m_s.web) {
        std::lock_guard<std::recursive_mutex> g(m_s.web->Lock());
        // net: a network is selected; line: an acceleration line (OS list entry) is selected.
        // Either may exist without the other.
        net = m_s.web->SdwanList().Selected() != nullptr;
        line = m_s.web->OsList().Selected() != nullptr;
        m_s.web->vifIndex = net ? choice.vifIndex : 0;
        m_s.web->mainIfIndex = choice.mainIndex;
        m_s.web->lastMainIfIndex = choice.mainIndex;
    }
    // A zero index tells a worker that it has no network adapter or no line adapter.
    const int vif = net ? choice.vifIndex : 0;
    const int accel_if = line ? choice.mainIndex : 0;
    auto start = [this](CBaseThread &t, bool with_event) {
        if (m_s.startThread) m_s.startThread(t, with_event);
    };
    if (net && m_s.tunnelThread) {
        m_tunnel = m_s.tunnelThread(this, vif);
        if (m_tunnel) start(*m_tunnel, false);
    }
    if (line) {
        // The diversion runs in the engine service beside the acceleration engine, so it starts once
        // that engine is up (status 5); here it only learns its adapter.
        m_divertIf = accel_if;
        m_divertAddr = choice.mainAddr;
        if (m_s.accelThread) {
            m_accel = m_s.accelThread(this);
            if (m_accel) start(*m_accel, false);
        }
    }
    // The timer thread keeps a reference to m_state, which is declared before m_timer and
    // therefore outlives it.
    if (m_s.timerServices) {
        m_timer =
            std::make_unique<CMainTimerThread>(m_s.timerServices(choice.vifIndex, accel_if), m_state, this);
        m_timer->SetLastMainAdapter(choice.mainIndex);
        start(*m_timer, true);
    }
    if (m_s.trafficSampler) {
        m_sampler = m_s.trafficSampler(vif, accel_if);
        if (m_sampler) start(*m_sampler, true);
    }
}

void CMainFrame::CreateTray() {
    // Without a tray m_tray stays null, which CloseBtn and showEvent check so the window is never
    // hidden beyond reach.
    if (!m_s.trayAvailable || !m_s.trayAvailable()) return;
    m_tray = new QSystemTrayIcon(windowIcon(), this);
    m_tray->setToolTip(QStringLiteral("zarvo SD-WAN"));
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) OnTrayClick();
    });
    m_tray->show();
}

// Reapplies the icon and tooltip and shows the icon again. It runs every few timer ticks and
// whenever the window hides to the tray.
void CMainFrame::RefreshTray() {
    if (!m_tray) return;
    m_tray->setIcon(windowIcon());
    m_tray->setToolTip(QStringLiteral("zarvo SD-WAN"));
    if (!m_tray->isVisible()) m_tray->show();
}

int CMainFrame::Run() {
    // Open failed: the code it recorded is returned without showing the window.
    if (m_ended) return m_code;
    show();
    QEventLoop loop;
    // Finish quits this loop through m_loop; the pointer is cleared once the loop returns.
    m_loop = &loop;
    // Hiding the window (to the tray) does not end the loop; only the ways of ending do.
    if (!m_ended) loop.exec();
    m_loop = nullptr;
    if (!m_ended) {
        // The loop was ended from outside (the program is quitting): end as the exit command does.
        m_state.BeginClosing();
        m_exit = 1;
        StopThreads();
        Finish(kCloseExit);
    }
    return m_code;
}

// Only records the code and ends the loop; callers must call StopThreads before it.
void CMainFrame::Finish(int code) {
    m_ended = true;
    m_code = code;
    hide();
    if (m_loop) m_loop->quit();
}

void CMainFrame::showEvent(QShowEvent *e) {
    CFramelessDialog::showEvent(e);
    // Acts only on the first show; later shows from the tray keep the window open.
    if (m_shownOnce) return;
    m_shownOnce = true;
    // Start minimised to the tray; without a tray icon the window stays, or nothing could bring it back.
    if (m_s.settings && m_s.settings->automin && m_tray) QTimer::singleShot(0, this, &QWidget::hide);
}

void CMainFrame::closeEvent(QCloseEvent *e) {
    // The window manager's close acts as the close button; the window itself ends only by Finish.
    e->ignore();
    if (!m_ended) Command(QStringLiteral("closebtn"));
}

// ---------------------------------------------------------------- views and information

void CMainFrame::SwitchView(int kind) {
    // Asking for the kind already shown does nothing; an unknown kind leaves no view and
    // kViewNone.
    if (kind == m_viewKind) return;
    if (m_view) {
        m_view->Stop();
        ui->view_layout->removeWidget(m_view);
        m_view->hide();
        m_view->setParent(nullptr);
        // deleteLater defers destruction to the event loop, so a view whose own signal led here is
        // not deleted under itself.
        m_view->deleteLater();
        m_view = nullptr;
    }
    ui->Lbl_Main_Title->clear();
    m_viewKind = kViewNone;
    CZvView *v = nullptr;
    if (kind == kViewNetwork)
        v = new CZvNetworkView(m_s, this);
    else if (kind == kViewApps)
        v = new CZvAppView(m_s, this);
    if (!v) return;
    v->Build();
    ui->view_layout->addWidget(v);
    m_view = v;
    m_viewKind = kind;
    {
        // Blocks the toggled signals so that syncing both tabs does not re-enter SwitchView.
        QSignalBlocker b1(ui->my_sdwan), b2(ui->groupbtn);
        ui->my_sdwan->setChecked(kind == kViewNetwork);
        ui->groupbtn->setChecked(kind == kViewApps);
    }
    if (kind == kViewNetwork) {
        RefreshGroups();
        v->Command(QStringLiteral("show_node"));
        ShowOwnInfo();
    } else {
        v->Reinit();
    }
}

void CMainFrame::SetLoginPoint() {
    // Enabled only when the sdLogin service exists and returns nonzero.
    ui->my_name->setEnabled(m_s.sdLogin && m_s.sdLogin() != 0);
}

void CMainFrame::ShowOwnInfo() {
    if (m_s.web) {
        CWebApi &api = *m_s.web;
        // The lock stays held while the selected entry's names are copied into the labels.
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        const auto own = ZvOwnMember(m_s);
        ui->my_name->setText(own.first);
        ui->my_addr->setText(own.second);
        if (SdwanEntry *net = api.SdwanList().Selected())
            ui->status_bar->setText(tr("组网名称: ") + net->sdwan_name + u'(' + net->product_name + u')');
    }
    SetLoginPoint();
}

bool CMainFrame::RefreshGroups() {
    if (!m_s.web) return false;
    m_s.web->GetAllGroupInfo();
    return true;
}

void CMainFrame::RefreshInfo() {
    // The timestamp moves first, even when nothing can be refreshed, so OnTimer does not call this
    // again on every tick.
    m_state.lastInfoRefreshMs = m_s.nowMs ? m_s.nowMs() : 0;
    if (!m_s.web) return;
    CWebApi &api = *m_s.web;
    int sel = -1;
    {
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        // Only the selection index is read under the lock; the lock is released before the group
        // request.
        sel = api.SdwanList().Sel();
    }
    if (sel < 0) return;  // an acceleration line alone has no network information
    // On failure the own info is redrawn anyway. Codes 50011..50013 end the session through
    // TokenError (50012 shows the expired login message), and a negative code skips the group
    // refresh. Any other positive code falls through to RefreshGroups.
    if (!api.GetGroupList(sel)) {
        ShowOwnInfo();
        const int code = api.ResultCode();
        if (code >= 50011 && code <= 50013) {
            TokenError(code);
            return;
        }
        if (code < 0) return;
    } else if (m_viewKind == kViewNetwork) {
        ShowOwnInfo();
    }
    RefreshGroups();
}

// ---------------------------------------------------------------- menus and commands

QMenu *CMainFrame::CreateMainMenu() {
    auto *menu = new QMenu(this);
    // With fewer than two networks the menu gets another object name, and the switch entry
    // restarts the network instead of switching it.
    menu->setObjectName(m_networks < 2 ? QStringLiteral("menu_main_s") : QStringLiteral("menu_main"));
    auto add = [this, menu](const char *name, const QString &text) {
        QAction *a = menu->addAction(text);
        const QString n = QString::fromLatin1(name);
        a->setObjectName(n);
        // Queued: the command runs once the menu has closed.
        connect(
            a, &QAction::triggered, this, [this, n] { Command(n); }, Qt::QueuedConnection);
        return a;
    };
    add("Menu_Main_Setting", tr("系统设置"));
    add("Menu_Main_Log", tr("日志查看"));
    // The traffic entry is hidden when there is no openTraffic service.
    add("Menu_Main_Traffic", tr("系统流量"))->setVisible(static_cast<bool>(m_s.openTraffic));
    add("Menu_Main_Switch", m_networks < 2 ? tr("重启网络") : tr("切换网络"));
    add("Menu_Main_About", tr("关  于"));
    add("Menu_Main_Logout", tr("注  销"));
    add("Menu_Main_Exit", tr("退  出"));
    return menu;
}

void CMainFrame::ShowMainMenu(QPoint global) {
    QMenu *menu = CreateMainMenu();
    // exec blocks until the menu closes; the chosen command then runs through its queued
    // connection.
    menu->exec(global);
    menu->deleteLater();
}

void CMainFrame::Command(const QString &name) {
    // While closing, every command except Menu_Main_Exit is dropped; after Logout has begun, for
    // example, the close button does nothing.
    if (m_state.IsClosing() && name != u"Menu_Main_Exit") return;
    // Runs a dialog service with this window as parent and then refreshes the view; a missing
    // service does nothing.
    auto modal = [this](const std::function<void(QWidget *)> &open) {
        if (!open) return;
        open(this);
        if (m_view) m_view->Command(QStringLiteral("refresh"));
    };
    if (name == u"Menu_Main_Setting")
        modal(m_s.openSettings);
    else if (name == u"Menu_Main_Log")
        modal(m_s.openLog);
    else if (name == u"Menu_Main_Traffic")
        modal(m_s.openTraffic);
    else if (name == u"Menu_Main_About")
        modal(m_s.openAbout);
    else if (name == u"Menu_Main_Switch")
        SwitchNetwork();
    else if (name == u"Menu_Main_Logout")
        Logout();
    else if (name == u"Menu_Main_Exit")
        Exit(QStringLiteral("exit app with menu"));
    else if (name.startsWith(u"Menu_Node_")) {
        // Node menu commands are passed on to the current view unchanged.
        if (m_view) m_view->Command(name);
    } else if (name == u"closebtn")
        CloseBtn();
    else if (name == u"minbtn")
        showMinimized();
    else if (name == u"Menu_Main_More")
        ShowMainMenu(ui->Menu_Main_More->mapToGlobal(QPoint(0, ui->Menu_Main_More->height())));
}

void CMainFrame::CloseBtn() {
    // Hides to the tray only when the tray setting is on and an icon exists; otherwise the program
    // exits.
    if (m_s.settings && m_s.settings->tray && m_tray) {
        hide();
        RefreshTray();
        return;
    }
    Exit(QStringLiteral("exit app with main menu"));
}

void CMainFrame::OnTrayClick() {
    if (m_ended) return;
    // The information is refreshed before showing, so the window comes back with current data.
    RefreshInfo();
    showNormal();
    raise();
    activateWindow();
    Log(QStringLiteral("show window on WM_SHOWTASK"));
}

void CMainFrame::OnTrayConfig() {
    if (m_ended) return;
    showNormal();
    raise();
    Command(QStringLiteral("Menu_Main_Setting"));
}

void CMainFrame::OnTrayExit() {
    // Not guarded by m_ended: Exit accepts only its first request, and OnProgramCommand ignores
    // commands once the window has ended.
    Exit(QStringLiteral("exit app with tray menu"));
}

// ---------------------------------------------------------------- messages and timer

bool CMainFrame::event(QEvent *e) {
    // Posted window messages arrive as custom event types; WParam is narrowed to int as the status
    // or the command code.
    if (e->type() == ZvWindowMessage::TypeOf(kZvMsgEngineStatus)) {
        auto *m = static_cast<ZvWindowMessage *>(e);
        OnEngineStatus(static_cast<int>(m->WParam()), m->LParam());
        return true;
    }
    if (e->type() == ZvWindowMessage::TypeOf(kZvMsgProgramCommand)) {
        auto *m = static_cast<ZvWindowMessage *>(e);
        OnProgramCommand(static_cast<int>(m->WParam()), m->LParam());
        return true;
    }
    return CFramelessDialog::event(e);
}

void CMainFrame::OnEngineStatus(int status, qint64 value) {
    // Ignored before StartThreads and after the stop hook clears m_running.
    if (!m_running) return;
    switch (status) {
        case 1:
        case 2:
            SetLoginPoint();
            if (m_viewKind == kViewNetwork && m_view) m_view->Command(QStringLiteral("show_status"));
            break;
        case 3:
            RefreshInfo();
            break;
        case 5:
            // The diversion starts once, on the first status 5 that has a line adapter. It counts
            // as started only when divertStart returns 1, so a failed start is retried on the next
            // status 5.
            if (!m_divert && m_divertIf > 0 && m_s.divertStart)
                m_divert = m_s.divertStart(static_cast<unsigned>(m_divertIf), m_divertAddr) == 1;
            if (m_divert && m_s.divertSetActive) m_s.divertSetActive(0);
            // With value 1 the timer thread's AccelStep, two ticks later, loads the diversion data
            // and sets it active.
            if (value == 1 && m_timer) m_timer->accelCountdown = 2;
            break;
        case 8:
            Log(QStringLiteral("now token validity test"));
            // Two ticks later the timer thread's ClosureStep checks whether the network still
            // exists.
            if (m_timer) m_timer->closureCountdown = 2;
            break;
        case 10:
        case 1010:
            Log(QStringLiteral("recv foce logoff signal, exit main"));
            // Both statuses are handled as being signed in elsewhere.
            TokenError(50013);
            break;
        case 101:
            // A closure confirmation in progress decides about the session; no restart meanwhile.
            if (m_timer && m_timer->closureCountdown > 0) break;
            // OnTimer counts this down and restarts the tunnel after five ticks, once the token
            // checks out.
            m_state.restartCountdown = 5;
            Log(QStringLiteral("now restart sdwan thread latter"));
            break;
        case 107:
            m_state.restartCountdown = 60;
            break;
        default:  // 102, 1001..1003, 1008 and others need nothing here
            break;
    }
}

void CMainFrame::OnProgramCommand(int code, qint64 value) {
    // The timer thread posts value 1 to have the reason shown; Logout and SwitchNetwork post 0.
    if (code == kZvCmdCloseSession) {
        if (m_ended) return;
        const QString reason = m_state.Reason();
        if (value == 1 && !reason.isEmpty()) Message(reason, tr("提示"));
        StopThreads();
        Finish(kCloseToSignIn);
    } else if (code == kZvCmdExitProgram) {
        if (m_ended) return;
        const QString reason = m_state.Reason();
        // Exit clears the reason before posting, so an exit chosen by the user shows nothing here.
        if (!reason.isEmpty()) Message(reason, tr("提示"));
        m_exit = 1;
        StopThreads();
        Finish(kCloseExit);
    } else if (code == kZvCmdTokenError) {
        TokenError(static_cast<int>(value));
    } else if (code == kZvCmdUpdate) {
        OnUpdateCommand(value);
    }
}

void CMainFrame::OnUpdateCommand(qint64 value) {
    if (m_ended) return;
    if (value == kZvUpdateNewer) {
        if (m_s.startUpdate) m_s.startUpdate(this);  // posts 5 or 6 when it ends
    } else if (value == kZvUpdateDownloaded) {
        // With autoupdate on there is no prompt; otherwise the user must confirm in mode 1.
        const bool go = (m_s.settings && m_s.settings->autoupdate) ||
                        Message(tr("升级文件已经准备好，是否立即升级？"), tr("升级提醒"), 1) == kMsgOk;
        // The program exits only when launching the updater succeeded.
        if (go && m_s.launchUpdater && m_s.launchUpdater(this)) ExitForUpdate();
    } else if (value == kZvUpdateFailed) {
        Message(tr("下载升级文件失败"), tr("升级提醒"));
    }
}

void CMainFrame::ExitForUpdate() {
    Exit(QStringLiteral("exit app for update"));
}

void CMainFrame::OnTimer() {
    // The timer thread sets keeper to 0 in its restore mode, and this timer pauses until keeper is
    // set again.
    if (!m_running || m_state.IsClosing() || m_state.keeper.load() == 0) return;
    const auto now = [this] { return m_s.nowMs ? m_s.nowMs() : 0; };

    // 1. The tunnel engine's restart countdown.
    int rc = m_state.restartCountdown.load();
    if (rc > 0) {
        // The decremented value is stored back on each tick. From 5 it reads 4, 3, 2, 1 and fires
        // on the fifth tick, then parks at -1 so the restart runs once.
        m_state.restartCountdown = --rc;
        if (rc == 0) {
            m_state.restartCountdown = -1;
            // The id is copied under the lock, and the token check runs after the lock is
            // released.
            std::string id;
            if (m_s.web) {
                std::lock_guard<std::recursive_mutex> g(m_s.web->Lock());
                if (SdwanEntry *net = m_s.web->SdwanList().Selected()) id = net->sdwan_id;
            }
            // Valid token: restart the tunnel. No web API or no positive code: try again in 60
            // ticks. Positive code: the session is lost.
            if (m_s.web && m_s.web->CheckToken(id)) {
                Log(QStringLiteral("automatic restart link"));
                if (m_tunnel && m_s.startThread) m_s.startThread(*m_tunnel, false);
            } else if (!m_s.web || m_s.web->ResultCode() <= 0) {
                Log(QStringLiteral("token check fail , redo."));
                m_state.restartCountdown = 60;
            } else {
                Log(QStringLiteral("token invalidate , exit app"));
                m_state.lastInfoRefreshMs = now();
                LostLink(0);
                return;
            }
        }
    }

    // 2. The information every two minutes.
    if (now() - m_state.lastInfoRefreshMs.load() >= kInfoEveryMs) {
        RefreshInfo();
        return;
    }

    // 3. Keep the tray icon registered.
    if (++m_trayTicks > kTrayEvery) {
        RefreshTray();
        m_trayTicks = 0;
    }
}

// ---------------------------------------------------------------- ways of ending

void CMainFrame::Logout() {
    // Does nothing when BeginClosing reports false, for example while another ending is under way.
    if (!m_state.BeginClosing()) return;
    Log(QStringLiteral("clean token,and exit app with menu"));
    if (m_s.web) m_s.web->SetToken(QString());
    if (m_s.settings) m_s.settings->SaveLogout();
    // Posted instead of called, so the stop and Finish run from the event loop after this command
    // has returned.
    ZvPostMessage(this, kZvMsgProgramCommand, kZvCmdCloseSession, 0);
}

void CMainFrame::SwitchNetwork() {
    if (!m_state.BeginClosing()) return;
    Log(QStringLiteral("reSelect network with menu"));
    // Keeps the token, unlike Logout, and clears the reason so the close shows no message.
    m_state.SetReason(QString());
    ZvPostMessage(this, kZvMsgProgramCommand, kZvCmdCloseSession, 0);
}

void CMainFrame::Exit(const QString &log_line) {
    // Exit is taken even while another ending is under way (the window ends once either way), but only
    // the first exit request counts.
    if (m_exitAsked) return;
    m_exitAsked = true;
    m_state.BeginClosing();
    Log(log_line);
    m_state.SetReason(QString());
    ZvPostMessage(this, kZvMsgProgramCommand, kZvCmdExitProgram, 0);
}

void CMainFrame::TokenError(int code) {
    if (!m_state.BeginClosing()) return;
    Log(QStringLiteral("token error %1").arg(code));
    // Code 50013 means signed in elsewhere; every other code shows the expired login message. The
    // modal box appears before the threads stop.
    Message(code == 50013 ? tr("您的账号已经在其他地方登录，请检查") : tr("您的登录已经失效，请重新登录"),
            tr("退出提示"));
    SignOutAndClose();
}

void CMainFrame::LostLink(int value) {
    // Guarded by its own flag and goes ahead even when another ending has begun; SignOutAndClose
    // returns if the window has already ended.
    if (m_lostLink) return;
    m_lostLink = true;
    m_state.BeginClosing();
    Message(value == 1 ? tr("您的账号已经在其他地方登录，请检查") : tr("您的登录已经失效，请重新登录"),
            QString());
    SignOutAndClose();
}

void CMainFrame::SignOutAndClose() {
    if (m_ended) return;
    if (m_s.web) m_s.web->SetToken(QString());
    if (m_s.settings) m_s.settings->SaveLogout();
    StopThreads();
    Finish(kCloseToSignIn);
}

void CMainFrame::StopThreads() {
    // Runs once; ZvStopMainThreads gets raw pointers, while the unique_ptr members keep ownership
    // and stay valid until destruction.
    if (m_stopped) return;
    m_stopped = true;
    ZvMainThreads t;
    t.sampler = m_sampler.get();
    t.timer = m_timer.get();
    t.accel = m_accel.get();
    t.tunnel = m_tunnel.get();
    ZvStopHooks h;
    h.before = [this] {
        // Clearing m_running makes OnEngineStatus ignore any statuses that arrive later.
        m_running = false;
        m_timer4001->stop();
        if (m_tray) {
            m_tray->hide();
            m_tray->deleteLater();
            m_tray = nullptr;
        }
        if (m_view) m_view->Stop();
        m_viewKind = kViewNone;
    };
    h.divert_inactive = [this] {
        // The diversion runs in the engine service: marking it inactive and stopping it is its stop.
        if (!m_divert) return;
        if (m_s.divertSetActive) m_s.divertSetActive(0);
        if (m_s.divertStop) m_s.divertStop();
        m_divert = false;
    };
    h.hide_window = [this] { hide(); };
    h.log = [this](const char *line) { Log(QString::fromLatin1(line)); };
    ZvStopMainThreads(t, h);
}
