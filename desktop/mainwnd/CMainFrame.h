// The main window: who is signed in to which network, the member devices and the applications of the
// network (one view at a time below two tabs), the main menu, the tray icon, and every way the signed
// in state ends. It starts the engine threads and the timer thread when it opens and stops them in the
// fixed order when it ends.
//
// It runs modally from the program loop and ends with close code 8 (back to the sign-in window) or
// with the exit flag set (the program ends).
#pragma once

#include "zv_dialogs.h"
#include "zv_main_services.h"
#include "zv_session_state.h"

#include <QPointer>

#include <memory>

class CMainTimerThread;
class QEventLoop;
class CSearchFieldUI;
class CStateLabelUI;
class CZvView;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace Ui {
class main2_dlg;
}

// Message 4024 code that ends the program (the reason, when not empty, is shown first). Code 1033
// (kZvCmdCloseSession) goes back to the sign-in window.
inline constexpr int kZvCmdExitProgram = 1031;

class CMainFrame : public CFramelessDialog {
    Q_OBJECT
public:
    static constexpr int kCloseToSignIn = 8;
    static constexpr int kCloseExit = 0;
    static constexpr int kTimerMs = 1000;            // timer 4001
    static constexpr int64_t kInfoEveryMs = 120001;  // information refresh
    static constexpr int kTrayEvery = 10;            // ticks between tray refreshes
    static constexpr int kViewNetwork = 1, kViewApps = 3, kViewNone = -1;

    explicit CMainFrame(const ZvMainServices &services, QWidget *parent = nullptr);
    ~CMainFrame() override;

    // Opening: placement, adapters, engines and threads, timer 4001, tray icon, first view. False when
    // no usable virtual adapter exists (the message was shown; the program is to end).
    bool Open();
    // Runs the window modally (after Open); returns the close code.
    int Run();

    int ExitFlag() const { return m_exit; }
    int CloseCode() const { return m_code; }
    ZvSessionState &State() { return m_state; }
    QString Reason() const { return m_state.Reason(); }
    Ui::main2_dlg *Form() const { return ui; }
    CZvView *CurrentView() const { return m_view; }
    int ViewKind() const { return m_viewKind; }
    CMainTimerThread *TimerThread() const { return m_timer.get(); }
    CBaseThread *SamplerThread() const { return m_sampler.get(); }
    CBaseThread *TunnelThread() const { return m_tunnel.get(); }
    CBaseThread *AccelThread() const { return m_accel.get(); }
    QSystemTrayIcon *Tray() const { return m_tray; }
    bool IsRunning() const { return m_running; }
    bool Ended() const { return m_ended; }
    bool LostLinkShown() const { return m_lostLink; }

    // Commands by control or menu item name (menus, buttons, tray).
    void Command(const QString &name);
    // The main menu (the caller owns it).
    QMenu *CreateMainMenu();
    // The tray icon's menu ("配置", "退出").
    QMenu *TrayMenu() const { return m_trayMenu; }
    // Left click on the tray icon.
    void OnTrayClick();
    // Tray menu entries.
    void OnTrayConfig();
    void OnTrayExit();
    // Shows a view (1 network, 3 applications).
    void SwitchView(int kind);
    // Refreshes the displayed information (the selected network's groups and own data).
    void RefreshInfo();
    // Timer 4001 (one second).
    void OnTimer();
    // Message 3024 (engine status) and 4024 (program command).
    void OnEngineStatus(int status, qint64 value);
    void OnProgramCommand(int code, qint64 value);
    // Result codes 50011..50013 from any refresh, and the forced log-off (50013).
    void TokenError(int code);
    // The "lost_link" notification (value 1: signed in elsewhere).
    void LostLink(int value);
    // The updater was started from another window: the program ends through the normal exit.
    void ExitForUpdate();

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void reject() override {}
    void showEvent(QShowEvent *e) override;

private:
    void Place();
    void StartThreads(const ZvAdapterChoice &choice);
    void CreateTray();
    void RefreshTray();
    void ShowOwnInfo();
    void SetLoginPoint();
    bool RefreshGroups();
    void Log(const QString &line) const;
    int Message(const QString &text, const QString &caption, int mode = 0);
    // Message 4024 code 1028.
    void OnUpdateCommand(qint64 value);
    void ShowMainMenu(QPoint global);
    void CloseBtn();
    // Ways of ending.
    void Logout();
    void SwitchNetwork();
    void Exit(const QString &log_line);
    void StopThreads();
    void EndSession(bool show_reason);
    void EndProgram();
    void SignOutAndClose();
    // Ends the window's loop with a close code.
    void Finish(int code);

    ZvMainServices m_s;
    Ui::main2_dlg *ui;
    ZvSessionState m_state;
    std::unique_ptr<CBaseThread> m_tunnel;
    std::unique_ptr<CBaseThread> m_accel;
    std::unique_ptr<CMainTimerThread> m_timer;
    std::unique_ptr<CBaseThread> m_sampler;  // DataHolder
    std::unique_ptr<CBaseThread> m_proxy;  // GuardProcess
    bool m_divert = false;  // the diversion was started
    int m_divertIf = 0;     // main adapter of the acceleration line (0: no line)
    uint32_t m_divertAddr = 0;
    QTimer *m_timer4001 = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    CZvView *m_view = nullptr;
    int m_viewKind = kViewNone;
    bool m_running = false;
    bool m_ended = false;
    bool m_stopped = false;
    bool m_exitAsked = false;
    int m_code = -1;
    QEventLoop *m_loop = nullptr;
    bool m_lostLink = false;
    bool m_shownOnce = false;
    int m_trayTicks = 0;
    int m_exit = 0;
    int m_networks = 0;
};
