/*
 * Start-up helpers for the desktop client. They enter the program folder and check the engine
 * service's socket; when it does not answer, they build a start command from a systemd unit or
 * pkexec. When running as root they adopt the invoking user's home, and they hold a
 * single-instance flock. They also wrap the keeper calls, compare the clock with an HTTP Date
 * header fetched by libcurl, and parse the command line. ZvAdoptInvokingUserHome changes HOME and
 * XDG_CONFIG_HOME, so only settings paths computed after it follow the user's home.
 */
#include "zv_startup.h"

#include "zv_app_setting.h"
#include "zv_engine_client.h"
#include "zv_keeper_handoff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

QString ZvEnterProgramFolder(const QString &exe_path) {
    QString dir = QFileInfo(exe_path).absolutePath();
    // Changes the working directory for the whole process; relative paths opened later, such as
    // the log files, resolve against it.
    QDir::setCurrent(dir);
    return dir;
}

bool ZvNoElevateRequested(const QStringList &args) {
    // The environment variable must be exactly "1".
    return args.contains(QStringLiteral("--no-elevate")) || qEnvironmentVariable("ZV_NO_ELEVATE") == u"1";
}

QString ZvServiceStart::Text() const {
    QStringList parts{program};
    parts << args;
    // Arguments are joined with single spaces and not quoted; the result is the command shown in
    // the hint.
    return parts.join(u' ');
}

// Search order: beside the executable, then the build-time install path, then PATH. If none is
// found, the install path is returned anyway.
QString ZvZarvodPath(const QString &exe_dir) {
    QString beside = QDir(exe_dir).filePath(QStringLiteral("zarvod"));
    if (QFileInfo(beside).isExecutable()) return beside;
    const QString installed = QStringLiteral(ZV_ZARVOD_INSTALL_PATH);
    if (QFileInfo(installed).isExecutable()) return installed;
    QString on_path = QStandardPaths::findExecutable(QStringLiteral("zarvod"));
    return on_path.isEmpty() ? installed : on_path;
}

ZvServiceStart ZvServiceStartCommand(const QString &socket, const QString &exe_dir,
                                     const QStringList &unit_dirs) {
    static const QStringList kSystemUnitDirs{QStringLiteral("/etc/systemd/system"),
                                             QStringLiteral("/usr/lib/systemd/system"),
                                             QStringLiteral("/lib/systemd/system")};
    // A caller's unit_dirs replace the system list. The first folder holding zarvod.service
    // selects systemctl; otherwise pkexec runs zarvod with --socket.
    for (const QString &dir : unit_dirs.isEmpty() ? kSystemUnitDirs : unit_dirs) {
        if (QFileInfo::exists(QDir(dir).filePath(QStringLiteral("zarvod.service"))))
            return {QStringLiteral("systemctl"), {QStringLiteral("start"), QStringLiteral("zarvod")}};
    }
    return {QStringLiteral("pkexec"), {ZvZarvodPath(exe_dir), QStringLiteral("--socket"), socket}};
}

ZvServiceCheck ZvCheckEngineService(const QString &exe_dir, const QString &socket,
                                    const QStringList &unit_dirs) {
    ZvServiceCheck r;
    // An empty socket falls back to zvec_socket().
    r.socket = socket.isEmpty() ? QString::fromStdString(zvec_socket()) : socket;
    std::string err;
    r.reachable = zvec_service_reachable(r.socket.toUtf8().constData(), &err);
    // When reachable, error, start and hint stay empty.
    if (r.reachable) return r;
    r.error = QString::fromStdString(err);
    r.start = ZvServiceStartCommand(r.socket, exe_dir, unit_dirs);
    r.hint = QStringLiteral("the engine service does not answer on %1 (%2); start it with: %3")
                 .arg(r.socket, r.error, r.start.Text());
    return r;
}

bool ZvStartEngineService(const ZvServiceStart &cmd) {
    // startDetached does not wait, so true only means the program was launched.
    QString program = QStandardPaths::findExecutable(cmd.program);
    if (program.isEmpty()) return false;
    return QProcess::startDetached(program, cmd.args);
}

QString ZvAdoptInvokingUserHome() {
    // Acts only as root. PKEXEC_UID wins over SUDO_UID, and an unparsable value or uid 0 leaves
    // the environment untouched.
    if (geteuid() != 0) return QString();
    QByteArray uid_text = qgetenv("PKEXEC_UID");
    if (uid_text.isEmpty()) uid_text = qgetenv("SUDO_UID");
    bool ok = false;
    uint uid = uid_text.toUInt(&ok);
    if (!ok || uid == 0) return QString();
    struct passwd pw, *res = nullptr;
    // getpwuid_r fails with ERANGE when the entry does not fit in 4096 bytes, which gives an empty
    // result here.
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &res) != 0 || !res || !pw.pw_dir || !*pw.pw_dir)
        return QString();
    QString home = QFile::decodeName(pw.pw_dir);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    return home;
}

QString ZvDefaultInstanceLockPath() {
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("zarvo6"),
                QStringLiteral("sdwan"));
    // The lock sits beside the ini file that QSettings uses for this organization and application,
    // in the user's config folder.
    return QDir(QFileInfo(s.fileName()).absolutePath()).filePath(QStringLiteral("zarvowan.lock"));
}

bool ZvInstanceLock::Acquire() {
    if (m_fd >= 0) return true;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // LOCK_NB fails at once while another process holds the lock. The lock lasts as long as m_fd
    // is open, and the file itself is never removed.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void ZvInstanceLock::Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool ZvKeeperNotifyStart() {
    return zv_handoff_keeper_start();
}
bool ZvKeeperNotifyEnd() {
    return zv_handoff_keeper_end();
}

QString ZvKeeperProgram(const QString &exe_dir) {
    return QDir(exe_dir).filePath(QStringLiteral("zarvoprotect"));
}

bool ZvStartKeeper(const QString &exe_dir) {
    QString keeper = ZvKeeperProgram(exe_dir);
    if (!QFileInfo(keeper).isExecutable()) return false;
    // The program name is passed to the keeper as its only argument.
    return zv_handoff_keeper_launch(QFile::encodeName(keeper).toStdString(), "zarvowan");
}

std::optional<int64_t> ZvParseHttpDate(const QString &value) {
    // "%3s, %2d %3s %4d %2d:%2d:%2d GMT"
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QByteArray b = value.trimmed().toLatin1();
    char wday[4] = {0}, mon[4] = {0};
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    // All seven fields give n = 7. Input cut after the hour gives 5, and minutes and seconds stay
    // 0. The weekday is read but never checked.
    int n = sscanf(b.constData(), "%3s, %2d %3s %4d %2d:%2d:%2d", wday, &day, mon, &year, &hh, &mm, &ss);
    if (n < 5) return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (qstrnicmp(mon, kMonths[i], 3) == 0) month = i;
    // A second of 60 is allowed. The day is not checked against the month, and timegm normalizes
    // an overflowing day into the next month.
    if (month < 0 || day < 1 || day > 31 || year < 1970 || year > 9999 || hh > 23 || mm > 59 || ss > 60 ||
        hh < 0 || mm < 0 || ss < 0)
        return std::nullopt;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    // timegm reads the fields as UTC, whatever the local time zone.
    return static_cast<int64_t>(timegm(&t));
}

namespace {
size_t HeaderCb(char *buf, size_t size, size_t n, void *user) {
    auto *out = static_cast<QByteArray *>(user);
    QByteArray line(buf, static_cast<qsizetype>(size * n));
    // Called once per header line, CRLF included, which trimmed removes. The last Date header seen
    // wins.
    if (line.size() > 5 && qstrnicmp(line.constData(), "date:", 5) == 0) *out = line.mid(5).trimmed();
    // Returning anything other than size * n makes libcurl abort the transfer.
    return size * n;
}
}  // namespace

std::optional<int64_t> ZvFetchNetworkTime(const QString &url, int timeout_ms) {
    if (url.isEmpty()) return std::nullopt;
    CURL *c = curl_easy_init();
    if (!c) return std::nullopt;
    QByteArray u = url.toUtf8();
    QByteArray date;
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    // NOBODY sends a HEAD request, so only headers arrive.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    // NOSIGNAL keeps libcurl from using signals for timeouts, which matters off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &date);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // Without CURLOPT_FAILONERROR, an HTTP error status still gives CURLE_OK, and its Date header
    // is used.
    if (rc != CURLE_OK || date.isEmpty()) return std::nullopt;
    return ZvParseHttpDate(QString::fromLatin1(date));
}

ZvClockResult ZvRunClockCheck(const ZvClockCheck &c) {
    auto net = c.network_time();
    if (!net) return ZvClockResult::NoSource;
    int64_t diff = *net - c.local_time();
    // The tolerance applies both ways: a clock ahead or behind by up to kClockToleranceSeconds
    // counts as Ok.
    if (diff <= kClockToleranceSeconds && diff >= -kClockToleranceSeconds) return ZvClockResult::Ok;
    if (!c.ask_correct()) return ZvClockResult::Declined;
    // The question may have stayed open for a while: read the time again before setting it.
    auto again = c.network_time();
    if (!again || !c.set_system_time(*again)) return ZvClockResult::CorrectFailed;
    return ZvClockResult::Corrected;
}

bool ZvSetSystemTime(int64_t utc_seconds) {
    struct timespec ts = {static_cast<time_t>(utc_seconds), 0};
    // Setting CLOCK_REALTIME needs the right to change the system time; without it the call fails
    // and false is returned.
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

ZvCommandLine ZvParseCommandLine(const QStringList &args) {
    ZvCommandLine c;
    // The value after an option; a missing value (or another option in its place) is an error.
    auto value = [&args, &c](qsizetype &i, const char *option) -> QString {
        // Only a "--" prefix counts as the next option, so a value like "-x" is taken. Only the
        // first error is kept.
        if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--"))) {
            if (c.error.isEmpty()) c.error = QStringLiteral("%1 needs a value").arg(QLatin1String(option));
            return QString();
        }
        return args[++i];
    };
    // Index 0 is the program name. Unknown arguments are skipped without an error.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == u"--help" || a == u"-h") {
            c.help = true;
        } else if (a == u"--version") {
            c.version = true;
        } else if (a == u"--no-keeper") {
            c.noKeeper = true;
        } else if (a == u"--preview") {
            c.preview = true;
            // "--preview" alone lists the names, as "--preview list" does.
            if (i + 1 < args.size() && !args[i + 1].startsWith(u'-')) c.previewName = args[++i];
        } else if (a == u"--screenshot") {
            c.screenshot = value(i, "--screenshot");
        } else if (a == u"--webhost") {
            // Computed before value() moves i. If it is false, value() has already recorded the
            // error, and the option is skipped.
            const bool had_value = i + 1 < args.size() && !args[i + 1].startsWith(QLatin1String("--"));
            const QString url = value(i, "--webhost").trimmed();
            if (!had_value) continue;
            // An empty URL after trimming passes, setting hasWebHost with an empty webHost.
            if (!url.isEmpty() && !CAppSetting::IsWebHostUrl(url)) {
                if (c.error.isEmpty())
                    c.error =
                        QStringLiteral("--webhost: not an http:// or https:// server address: %1").arg(url);
                continue;
            }
            c.hasWebHost = true;
            c.webHost = url;
        }
    }
    return c;
}

QString ZvUsageText(const QString &program) {
    // %1 is replaced by the program name.
    return QStringLiteral(
               "usage: %1 [options]\n"
               "\n"
               "zarvo SD-WAN desktop client.\n"
               "\n"
               "options:\n"
               "  --webhost URL        web API server (http:// or https://), stored in the settings like "
               "the\n"
               "                       server address of the settings window; an empty URL goes back to the\n"
               "                       default server\n"
               "  --no-keeper          run without the keeper (nothing restarts the client when it ends)\n"
               "  --preview NAME|list  show one window with sample data, or list the names\n"
               "  --screenshot FILE    with --preview: save the window as a PNG file and end\n"
               "  --version            print the version (and the tunnel core's, when the engine service\n"
               "                       answers) and end\n"
               "  -h, --help           print this text and end\n"
               "\n"
               "environment:\n"
               "  ZV_WEBAPI_HOST       web API server; wins over the stored server address\n"
               "  ZV_WEBAPI_CAFILE     CA certificate file trusted for the web API (a private server)\n"
               "  ZV_CTL_SOCKET        socket of the engine service zarvod\n"
               "  ZV_ENGINE_INPROC=1   run the engines inside this process (development; needs root)\n")
        .arg(program);
}
