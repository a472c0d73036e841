// Screenshot previews of the main window with sample data and nothing started. what: "main_menu",
// "node_menu" or "tray_menu" for the menus as popups; anything else gives the window itself.
#pragma once

#include <QString>

class QWidget;

QWidget *ZvCreateMainWindowPreview(const QString &what);
