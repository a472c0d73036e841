// Start-up helpers of the program: messages before any window exists and the window previews.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QApplication;
class QWidget;

// Start-up messages before any window exists: printed to stderr and, when a display is there,
// shown in the program's message box. Ask returns true for OK. Without a display Ask answers Cancel.
void ZvSystemMessage(const QString &text, const QString &caption);
bool ZvSystemAsk(const QString &text, const QString &caption);
bool ZvHaveDisplay();

// Developer entry: windows and controls with sample data. make builds the window (the caller owns
// it); dialogs are shown the way the program opens them (CBaseDialog::PrepareShow).
struct ZvPreview {
    QString name;
    std::function<QWidget *()> make;
};
// The previews of the windows and controls of this library.
QList<ZvPreview> ZvWidgetPreviews();
QStringList ZvPreviewNames(const QList<ZvPreview> &previews);
// Builds preview name; null for an unknown name.
QWidget *ZvCreatePreview(const QList<ZvPreview> &previews, const QString &name);
// Runs --preview: "list" prints the names; with a screenshot path the window is rendered into a PNG.
int ZvRunPreview(QApplication &app, const QList<ZvPreview> &previews, const QString &name,
                 const QString &screenshot);
