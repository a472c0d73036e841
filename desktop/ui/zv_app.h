// Hooks between the program's start-up and the windows that follow it.
#pragma once

#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

// The window loop that follows start-up (sign-in, selection, main window). The sign-in code registers
// it from a static initialiser: static const bool reg = (ZvRegisterWindowLoop(&MyLoop), true);
using ZvWindowLoopFn = int (*)(QApplication &app);
void ZvRegisterWindowLoop(ZvWindowLoopFn fn);
ZvWindowLoopFn ZvRegisteredWindowLoop();

// The main window, run modally by the sign-in loop: returns true when the program is to end, false
// to go back to the sign-in window. Registered by the main window code the same way.
using ZvMainWindowFn = bool (*)();
void ZvRegisterMainWindow(ZvMainWindowFn fn);
ZvMainWindowFn ZvRegisteredMainWindow();

// Start-up messages before any window exists: printed to stderr and, when a display is there,
// shown in the program's message box. Ask returns true for OK. Without a display Ask answers Cancel.
void ZvSystemMessage(const QString &text, const QString &caption);
bool ZvSystemAsk(const QString &text, const QString &caption);
bool ZvHaveDisplay();

// Developer entry: windows and controls with sample data.
QStringList ZvPreviewNames();
// Builds preview name; null for an unknown name. The caller owns the widget.
QWidget *ZvCreatePreview(const QString &name);
// Runs --preview: "list" prints the names; with a screenshot path the window is rendered into a PNG.
int ZvRunPreview(QApplication &app, const QString &name, const QString &screenshot);
