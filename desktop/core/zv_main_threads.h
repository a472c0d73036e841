// The worker threads that the main window runs and the fixed order in which they are stopped on
// log-off, network switch and exit. The order matters: the divert thread feeds the acceleration
// engine, and the tunnel engine goes last because the window is hidden before its (slowest) stop.
#pragma once

#include "zv_base_thread.h"

#include <functional>

struct ZvMainThreads {
    CBaseThread *divert = nullptr;   // CDivertThread
    CBaseThread *sampler = nullptr;  // DataHolder (traffic sampler)
    CBaseThread *timer = nullptr;    // CMainTimerThread
    CBaseThread *accel = nullptr;    // CSpeedThread (acceleration engine)
    CBaseThread *tunnel = nullptr;   // CWanThread (tunnel engine)
};

struct ZvStopHooks {
    std::function<void()> before;           // running flag, timer 4001, tray icon, current view
    std::function<void()> divert_inactive;  // marks the divert thread inactive
    std::function<void()> hide_window;      // before the tunnel engine stops
    std::function<void(const char *)> log;  // program log
};

void ZvStopMainThreads(ZvMainThreads &t, const ZvStopHooks &h);
