// Shared helpers of the desktop client's windows: colour and attribute parsing for the custom
// controls, the program's fonts by index, its images (drawn here, so the program ships no image
// files of others), the style sheet and the translator.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

class QApplication;

// "#AARRGGBB", "AARRGGBB" or "0xAARRGGBB"; six digits are taken as opaque RGB. Invalid input gives an
// invalid QColor.
QColor ZvParseColor(const QString &text);
// Numbers separated by commas ("10,1000"); missing or bad parts are left out.
QList<int> ZvParseInts(const QString &text);
// Up to n colours separated by any character that cannot be part of a colour.
QList<QColor> ZvParseColors(const QString &text);

// Font n of the program's font table (0 = normal text, 1 = bold, 2 = large, 3 = large bold,
// 4 = title, 5 = huge, 6 = small); an unknown index gives font 0.
QFont ZvFont(int index);

// Program images by their layout names ("images\device_online.png"); Qt resources under :/images win,
// otherwise the image is drawn. Unknown names give a null pixmap.
QPixmap ZvImage(const QString &name, QSize size = QSize());
QStringList ZvImageNames();

// Application-wide look: font, palette, style sheet; loads a translation for the UI language when
// one is shipped (the source texts are Chinese).
void ZvApplyStyle(QApplication &app);
void ZvInstallTranslator(QApplication &app, const QString &locale_name);

// Passes an attribute a control does not know itself to the widget (as a property).
bool ZvSetBaseAttribute(QWidget *w, const QString &name, const QString &value);

namespace zvcolor {
inline const QColor kPrimary{0x2B, 0x74, 0xE8};
inline const QColor kPrimaryDark{0x1F, 0x5E, 0xC9};
inline const QColor kText{0x1F, 0x23, 0x29};
inline const QColor kTextMuted{0x86, 0x90, 0x9C};
inline const QColor kBorder{0xDC, 0xE1, 0xE8};
inline const QColor kOnline{0x22, 0xB0, 0x5C};
inline const QColor kOffline{0xB8, 0xBF, 0xC8};
inline const QColor kWarn{0xFF, 0x7F, 0x24};
inline const QColor kError{0xE8, 0x3B, 0x3B};
}  // namespace zvcolor
