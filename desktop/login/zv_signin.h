// Sign-in support of the desktop client: the web API set-up from the settings, the
// checks that must pass before a network can be joined, the update check at sign-in,
// and the loop sign-in -> selection -> main window -> back.
#pragma once

#include "zv_update.h"

#include <QString>

#include <functional>

class QWidget;

// Points the web API client at the configured host and hands it the client version,
// the device identifier, the program log and the settings' token store. Settings
// (deployment): "webhost", "webcafile", "downloadhost"; the environment variables
// ZV_WEBAPI_HOST, ZV_WEBAPI_CAFILE, ZV_DOWNLOAD_HOST win over them. From then on a web
// host stored in the settings (settings window, --webhost) is applied at once.
void ZvPrepareWebApi();
// Points the web API client at host; an empty host goes back to the host it had before
// ZvPrepareWebApi first changed it (ZV_WEBAPI_HOST or the built-in default).
void ZvApplyWebHost(const QString &host);

// The text the sign-in windows show for a failed web request: transport failures in plain
// words (the code goes to the log), anything else as the server or the client worded it.
QString ZvWebErrorText(int result_code, const QString &error_text);

// Virtual adapter check: empty when a tunnel device can be used, else the message to show.
// On Linux: /dev/net/tun must exist ("driver") and open, or a free tun device must exist.
QString ZvCheckTunAdapter(const QString &dev_path = QStringLiteral("/dev/net/tun"),
                          const QString &sys_net = QStringLiteral("/sys/class/net"));

// Version file check at sign-in.
struct ZvVersionInfo {
    bool newer = false;
    bool force = false;
    QString version;
};
// Reads "<download host>/sdwan/wininfo.json" and compares with the client's own version (CUpdateCheck).
ZvVersionInfo ZvCheckVersionFile(const ZvUpdateConfig &config = ZvDefaultUpdateConfig());

// Things the sign-in windows call that other parts of the program provide; the program
// fills them in one place and hands them to the loop and the windows. Each may be left
// empty; the defaults are described beside them.
struct ZvSignInHooks {
    // Virtual adapter check (default ZvCheckTunAdapter).
    std::function<QString()> adapterCheck;
    // Message box (default: the program's message box). Returns 1 OK, 2 cancel, 8 closed.
    std::function<int(QWidget *, const QString &, const QString &, int)> messageBox;
    // Version check (default ZvCheckVersionFile).
    std::function<ZvVersionInfo()> versionCheck;
    // Starts the update download with its progress window; when it ends, message 4024 with
    // code 1028 and value 5 (downloaded) or 8 (failed) must reach the owner. Empty: no download
    // is possible and the sign-in goes on as after a failed download.
    std::function<void(QWidget *owner)> startUpdate;
    // Starts the updater for a downloaded setup program; true when the program is to end.
    std::function<bool()> launchUpdater;
    // Whether a downloaded setup program waits to be installed (default: ZvSetupFileReady with the
    // program's update settings; it deletes a file that does not verify).
    std::function<bool()> setupWaiting;
    // Opens the adapter window (wkbtn of the selection window; hidden when empty).
    std::function<void(QWidget *owner)> openAdapterWindow;
};

// The window loop. show_main runs the main window modally and returns true when the
// program is to end (exit flag), false to go back to the sign-in window (log-out,
// network switch, forced log-off). Returns when the program is to end.
void ZvRunSignInLoop(const ZvSignInHooks &hooks, const std::function<bool()> &show_main);

// Fills the update hooks (versionCheck, setupWaiting, startUpdate, launchUpdater) from config, which is
// asked each time (the program passes ZvDefaultUpdateConfig, so setting changes count at once).
void ZvAddUpdateHooks(ZvSignInHooks &hooks, std::function<ZvUpdateConfig()> config);
