// Start-up pieces of the desktop client that need no window: working folder, privilege check and
// relaunch, single instance, keeper hand-off and the clock check. The entry point (main.cpp) runs them
// in order; each is a separate function so tests can drive them one by one.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

// Makes the program's folder the current directory; returns that folder.
QString ZvEnterProgramFolder(const QString &exe_path);

// --- privileges -----------------------------------------------------------------------------------
// Platform seam: true when the process may change routes, adapters and firewall rules.
bool ZvIsPrivileged();
// Development switch: --no-elevate on the command line or ZV_NO_ELEVATE=1 in the environment.
bool ZvNoElevateRequested(const QStringList &args);
// Starts the program again through pkexec with the same arguments (and the display variables a GUI
// needs, which pkexec would otherwise drop). Returns whether the relaunch was started.
bool ZvRelaunchElevated(const QString &exe_path, const QStringList &args);

// After an elevated relaunch (pkexec, sudo) the process runs as root, but its settings, logs of the
// session and autostart entry belong to the user who started it: points HOME and XDG_CONFIG_HOME at
// that user's folders. Returns the home folder adopted, or an empty text when nothing changed.
QString ZvAdoptInvokingUserHome();

// --- single instance -------------------------------------------------------------------------------
// A lock file held with flock() for the life of the process. Acquire fails while another process holds
// it; the lock goes away with the process, also after a crash.
class ZvInstanceLock {
public:
    explicit ZvInstanceLock(QString path) : m_path(std::move(path)) {}
    ~ZvInstanceLock() { Release(); }
    bool Acquire();
    void Release();
    QString Path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};
QString ZvDefaultInstanceLockPath();

// --- keeper hand-off -------------------------------------------------------------------------------
// Tells the keeper that the client starts; false when no keeper answers.
bool ZvKeeperNotifyStart();
// Tells the keeper that the client ends on purpose (it must not restart it).
bool ZvKeeperNotifyEnd();
// Starts the keeper program (program folder + "/zarvoprotect") with the argument "zarvowan" detached.
// Returns false when the keeper program is missing or could not be started.
bool ZvStartKeeper(const QString &exe_dir);
QString ZvKeeperProgram(const QString &exe_dir);

// --- clock check -----------------------------------------------------------------------------------
inline constexpr int64_t kClockToleranceSeconds = 50;
// Parses an HTTP Date header value ("Sun, 06 Nov 1994 08:49:37 GMT") into seconds since 1970 (UTC).
std::optional<int64_t> ZvParseHttpDate(const QString &value);
// Fetches the Date header of url (HEAD request, bounded timeout); nullopt on any failure.
std::optional<int64_t> ZvFetchNetworkTime(const QString &url, int timeout_ms = 5000);

struct ZvClockCheck {
    std::function<std::optional<int64_t>()> network_time;
    std::function<int64_t()> local_time;
    std::function<bool()> ask_correct;             // the question; true = OK
    std::function<bool(int64_t)> set_system_time;  // sets the local clock from UTC seconds
};
enum class ZvClockResult { Ok, NoSource, Corrected, CorrectFailed, Declined };
ZvClockResult ZvRunClockCheck(const ZvClockCheck &c);
bool ZvSetSystemTime(int64_t utc_seconds);
