/*
 * Start-up messages: each is written to stderr first, and a message box follows only when the Qt
 * platform can show windows.
 */
#include "zv_app.h"

#include "zv_dialogs.h"

#include <QGuiApplication>

#include <cstdio>

bool ZvHaveDisplay() {
    const QString p = QGuiApplication::platformName();
    // The offscreen and minimal platforms have no screen for a box.
    return p != u"offscreen" && p != u"minimal";
}

void ZvSystemMessage(const QString &text, const QString &caption) {
    fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    if (ZvHaveDisplay()) ZvMessageBox(nullptr, text, caption, 0);
}

bool ZvSystemAsk(const QString &text, const QString &caption) {
    fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    if (!ZvHaveDisplay()) return false;
    return ZvMessageBox(nullptr, text, caption, 1) == kMsgOk;
}
