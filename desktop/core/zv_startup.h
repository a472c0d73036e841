// Start-up pieces of the desktop client that need no window: working folder, engine service check,
// single instance, keeper hand-off and the clock check. The entry point (main.cpp) runs them in order; each
// is a separate function so tests can drive them one by one.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

// --- command line ---------------------------------------------------------------------------------
// The program's own options. Options of the window toolkit (-platform and the like) are left alone.
struct ZvCommandLine {
    bool help = false;      // --help, -h
    bool version = false;   // --version
    bool noKeeper = false;  // --no-keeper
    bool preview = false;   // --preview NAME|list
    QString previewName;
    QString screenshot;  // --screenshot FILE (with --preview)
    bool hasWebHost = false;
    QString webHost;  // --webhost URL (empty: back to the default server)
    QString error;    // a missing or invalid value; the program prints it with the usage and ends
};
ZvCommandLine ZvParseCommandLine(const QStringList &args);
// The text --help prints.
QString ZvUsageText(const QString &program);

// Makes the program's folder the current directory; returns that folder.
QString ZvEnterProgramFolder(const QString &exe_path);

// --- privileges -----------------------------------------------------------------------------------
// The program runs as the user: the engines, which need the network privileges, run in the engine
// service (zarvod) and are driven over its socket. Nothing here elevates the program itself.
//
// Obsolete: --no-elevate on the command line or ZV_NO_ELEVATE=1 in the environment. It used to keep the
// program from relaunching itself elevated; it is still accepted so that existing scripts keep working,
// and changes nothing.
bool ZvNoElevateRequested(const QStringList &args);

// How the engine service is started when it does not answer: through systemd when its unit is
// installed, else zarvod itself through pkexec on the given socket.
struct ZvServiceStart {
    QString program;
    QStringList args;
    QString Text() const;  // the command line, for the hint
};
// The zarvod to start: next to the program, else the installed one, else one on the PATH.
QString ZvZarvodPath(const QString &exe_dir);
// unit_dirs: where systemd unit files are looked for (empty: the system's folders).
ZvServiceStart ZvServiceStartCommand(const QString &socket, const QString &exe_dir,
                                     const QStringList &unit_dirs = QStringList());

struct ZvServiceCheck {
    bool reachable = false;
    QString socket;        // the socket that was tried
    QString error;         // why it did not answer
    ZvServiceStart start;  // how to start the service (when not reachable)
    QString hint;          // the line to show or log (when not reachable)
};
// Says hello to the service on socket (empty: ZV_CTL_SOCKET, else the default). When it does not
// answer, the result carries the command that would start it and the hint; the caller offers it.
ZvServiceCheck ZvCheckEngineService(const QString &exe_dir, const QString &socket = QString(),
                                    const QStringList &unit_dirs = QStringList());
// Runs the start command detached (pkexec asks for the password itself). false when it could not run.
bool ZvStartEngineService(const ZvServiceStart &cmd);

// Started through sudo or pkexec anyway, the process runs as root, but its settings, logs of the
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
