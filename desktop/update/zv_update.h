// Update of the desktop client: the version file on the download host, the download of a newer
// package (with its detached signature) into the folder "Update" of the client's folder, the three
// ways a check starts (sign-in window, about window, settings window) and the hand-off to the
// updater, which installs the package after the client has ended.
//
// A downloaded package is kept only when it verifies (format, size, signature, the version inside);
// anything else is deleted before it could be offered. The updater verifies it again before it
// installs it.
#pragma once

#include "zv_base_thread.h"
#include "zv_dialogs.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QObject;
class QWidget;

// Values of message 4024 code 1028 (kZvCmdUpdate).
enum : int {
    kZvUpdateReady = 1,           // settings window: downloaded, start the updater
    kZvUpdateNone = 2,            // settings window: no newer version
    kZvUpdateLoadFailed = 3,      // settings window: the download failed
    kZvUpdateNewer = 4,           // settings window: newer version, answer the worker;
                                  // main window: start the update with the progress window
    kZvUpdateDownloaded = 5,      // sign-in and main window: offer the installation
    kZvUpdateFailed = 6,          // main window: the download failed
    kZvUpdateFailedAtSignIn = 8,  // sign-in window: go on with the automatic sign-in
};

// Starts a program with its arguments (no shell); 0, or an error number.
using ZvSpawnFn = std::function<int(const std::string &program, const std::vector<std::string> &args)>;

// Where the update comes from and where it goes. ZvDefaultUpdateConfig() fills it from the settings
// and the environment; tests fill their own.
struct ZvUpdateConfig {
    // Download host ("downloadhost", ZV_DOWNLOAD_HOST; default the web API host), e.g. https://host.
    std::string host;
    // Extra CA file trusted for the download host ("webcafile", ZV_WEBAPI_CAFILE).
    std::string caFile;
    // PEM public key that replaces the built-in release key ("updatekey", ZV_UPDATE_KEY).
    std::string keyFile;
    // The client's folder (the updater lives there, the package goes to its "Update").
    QString clientDir;
    // The client's own version "%d.%d.%d".
    QString ownVersion;
    // Updates are fetched and installed without asking.
    bool autoupdate = false;
    // Starts the updater (default: posix_spawn); tests record the call instead.
    ZvSpawnFn spawn;
    // Whether the program runs as root (then the updater is started directly, else through pkexec).
    // -1: ask the system.
    int asRoot = -1;
};
ZvUpdateConfig ZvDefaultUpdateConfig();

// a.b.c (digits only) as (a * 1024 + b) * 4096 + c; -1 when the text is not a version.
long long ZvVersionNumber(const QString &text);

// "<client folder>/Update", the package and its signature inside it.
QString ZvUpdateDir(const QString &client_dir);
QString ZvSetupFilePath(const QString &client_dir);
QString ZvSetupSignaturePath(const QString &client_dir);

// The version file check.
class CUpdateCheck {
public:
    explicit CUpdateCheck(ZvUpdateConfig config);

    // Blocking: true when the version file names a newer version; fills version, force, the URLs
    // and the expected size. failed() tells a failed check (no file, unreadable file) from "no newer
    // version".
    bool Check();

    // Fields, in the order of the version file's use.
    std::string versionUrl;         // the version file's URL
    QString version;                // the newest version
    std::vector<std::string> urls;  // package URLs, tried in order
    int count = 0;                  // their number
    int force = 0;                  // non-zero: the newer version must be installed first
    uint64_t size = 0;              // the package's byte count (0: not given)

    bool failed() const { return m_failed; }
    const ZvUpdateConfig &config() const { return m_config; }

private:
    ZvUpdateConfig m_config;
    bool m_failed = false;
};

// Outcome of a check followed by a download.
enum class ZvUpdateResult { kNoUpdate = 0, kDownloaded = 1, kFailed = 2 };

// Download (blocking, for worker threads): creates "Update", checks (unless check_done: the check's
// fields are used as they are) and downloads the package of each URL in turn until one verifies; it is
// then "Update/zvsetup.deb" with "Update/zvsetup.deb.sig". stop (optional) is polled between steps.
ZvUpdateResult ZvDownloadUpdate(CUpdateCheck &check, bool check_done = false,
                                const std::function<bool()> &stop = {});

// Whether "Update/zvsetup.deb" waits to be installed: it exists and its signature verifies. A file
// that does not verify is deleted (with its signature), so the normal check runs instead.
bool ZvSetupFileReady(const ZvUpdateConfig &config);

// Starts the updater for the package in "Update": `updater "<client folder>" zvsetup.deb zarvowan
// <autoupdate>`, through pkexec unless the program runs as root. 0, or the error number.
int ZvLaunchUpdater(const ZvUpdateConfig &config);
// The same with the failure message over owner; true when the updater runs (the program is to end).
bool ZvStartUpdater(QWidget *owner, const ZvUpdateConfig &config);

// The update with the progress window: shows the wait window modally over owner while a worker runs
// check and download, then posts message 4024 code 1028 with ok_value (downloaded) or fail_value
// (anything else) to owner.
void ZvRunUpdateWithProgress(QWidget *owner, const ZvUpdateConfig &config, int ok_value, int fail_value);

// The about window's check: 1 newer, 0 not newer, -1 the check failed.
ZvUpdateCheckFn ZvUpdateCheckFor(std::function<ZvUpdateConfig()> config);

// The settings window's worker: check; ask the owner (value 4) and wait for its answer; download.
// Posts 4024/1028 to the owner: 2 no newer version, 1 downloaded, 3 download failed.
class CDownloadThread : public CUpdateWorker {
public:
    CDownloadThread(QObject *owner, ZvUpdateConfig config);
    ~CDownloadThread() override;
    void Answer(bool accept) override;
    CUpdateCheck &Check() { return m_check; }

protected:
    void Run() override;
    void OnStop() override;

private:
    QPointer<QObject> m_owner;
    CUpdateCheck m_check;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_answered = false;
    std::atomic<int> m_accept{0};
};
