// Messages that worker threads post to windows. Workers never call into a window: they post one of
// these events (engine status 3024, program command 4024, tray icon 1125) with two values, and the
// window handles it on the window thread.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

enum ZvMessage : int {
    kZvMsgTray = 1125,           // tray icon notification
    kZvMsgEngineStatus = 3024,   // engine event code and value
    kZvMsgProgramCommand = 4024  // program command (e.g. 1028 = update)
};

inline constexpr int kZvCmdUpdate = 1028;

class ZvWindowMessage : public QEvent {
public:
    static QEvent::Type TypeOf(int msg) { return static_cast<QEvent::Type>(QEvent::User + msg); }
    ZvWindowMessage(int msg, qint64 wparam, qint64 lparam)
        : QEvent(TypeOf(msg)), m_msg(msg), m_wparam(wparam), m_lparam(lparam) {}
    int Message() const { return m_msg; }
    qint64 WParam() const { return m_wparam; }
    qint64 LParam() const { return m_lparam; }

private:
    int m_msg;
    qint64 m_wparam;
    qint64 m_lparam;
};

// Safe from any thread; the event is delivered on the target's thread. A null target drops it.
inline void ZvPostMessage(QObject *target, int msg, qint64 wparam = 0, qint64 lparam = 0) {
    if (target) QCoreApplication::postEvent(target, new ZvWindowMessage(msg, wparam, lparam));
}

// The main window, once open (set by the main window, read by dialogs and workers).
inline QPointer<QObject> &ZvMainWindowRef() {
    static QPointer<QObject> w;
    return w;
}
