// Everything the main window needs from outside itself: the web API client, the settings record, the
// engine facts, the worker threads it starts, the adapter choice, the diversion of the acceleration
// line, the other windows it opens, the message box, the log and a monotonic clock.
//
// The program takes ZvDefaultMainServices(); tests fill their own (a fake engine, a test clock,
// recorded openers). The window skips a member that is empty; the optional openers (traffic, ping,
// speed test) are empty by default, and while they are their menu entries are hidden.
#pragma once

#include "CMainTimerThread.h"
#include "zv_adapters.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

class CAppSetting;
class CBaseThread;
class CWebApi;
class QObject;
class QWidget;

struct ZvMainServices {
    // The web API client and the settings record (defaults: the process-wide ones).
    CWebApi *web = nullptr;
    CAppSetting *settings = nullptr;

    // The own member's remark and address in the selected network (empty: the web API client's, as
    // its last group list request stored them).
    std::function<std::pair<QString, QString>()> ownMember;

    // Engine facts: the tunnel engine's sign-in state (non-zero = signed in) and a member's
    // connection state (0 unknown/offline, 1 direct, 2 relayed, 3 online, 4 disconnected).
    std::function<int()> sdLogin;
    std::function<int(unsigned userId)> nodeStatusEx;

    // Worker threads. The window owns what these return and starts them through startThread (the
    // default starts them; tests may keep them from running).
    std::function<std::unique_ptr<CBaseThread>(QObject *owner, int vifIndex)> tunnelThread;
    std::function<std::unique_ptr<CBaseThread>(QObject *owner)> accelThread;
    std::function<bool(CBaseThread &thread, bool withEvent)> startThread;
    // The local HTTP proxy service's keeper (GuardProcess), started when the window is created and
    // stopped with it (empty: none).
    std::function<std::unique_ptr<CBaseThread>()> proxyService;
    // The traffic sampler (DataHolder) for the virtual adapter and the diversion adapter (0: none);
    // started with the engine threads, stopped with them (empty: no sampler).
    std::function<std::unique_ptr<CBaseThread>(int vifIndex, int accelIfindex)> trafficSampler;
    // The timer thread's services for the chosen virtual adapter and the diversion adapter.
    std::function<ZvTimerServices(int vifIndex, int accelIfindex)> timerServices;

    // Adapter choice when the window opens (ok == false: no usable virtual adapter).
    std::function<ZvAdapterChoice()> chooseAdapters;

    // Diversion for the acceleration line: start on the main adapter (1 = started), mark it active or
    // inactive, stop.
    std::function<int(unsigned ifindex, uint32_t addr)> divertStart;
    std::function<void(int active)> divertSetActive;
    std::function<void()> divertStop;

    // Other windows, opened modally over owner.
    std::function<void(QWidget *owner)> openSettings;
    std::function<void(QWidget *owner)> openLog;
    std::function<void(QWidget *owner)> openAbout;
    std::function<void(QWidget *owner)> openTraffic;  // empty: the menu entry is hidden
    std::function<void(QWidget *owner, const QString &remark, const QString &addr)> openPing;  // idem
    std::function<void(QWidget *owner, const QString &remark, const QString &addr)> openPerf;  // idem

    // Update (message 4024 code 1028): start the check and download with the progress window, which
    // posts value 5 (downloaded) or 6 (failed) to owner; start the updater for the downloaded package
    // (true: it runs, the program ends). Empty: the values are ignored.
    std::function<void(QWidget *owner)> startUpdate;
    std::function<bool(QWidget *owner)> launchUpdater;

    // Opens a URL: with a program (the browser chosen in the settings) the program gets the URL as its
    // only argument; with an empty program the desktop's default handler opens it.
    std::function<bool(const QString &url, const QString &program)> openUrl;
    // The program's message box: 1 OK, 2 cancel, 8 closed.
    std::function<int(QWidget *owner, const QString &text, const QString &caption, int mode)> messageBox;
    // Program log.
    std::function<void(const QString &line)> log;
    // Monotonic milliseconds (the one-second timer's clock).
    std::function<int64_t()> nowMs;
    // Whether the desktop offers a system tray.
    std::function<bool()> trayAvailable;
    // Whether the window starts its own one-second QTimer (tests call the tick themselves).
    bool runTimers = true;
};

// The program's services: the process-wide web API client and settings, the engine service client,
// the real engine threads, the existing dialogs, the default URL handler.
ZvMainServices ZvDefaultMainServices();

// The own member's remark and address (ownMember, or the web API client's).
std::pair<QString, QString> ZvOwnMember(const ZvMainServices &s);

// Runs one main window modally (the program loop calls it after the selection window); true when the
// program is to end, false to go back to the sign-in window.
bool ZvRunMainWindow(const ZvMainServices &services);
