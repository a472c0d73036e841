/*
 * Checks a version file on the download host and, when it names a newer version, downloads the
 * package and its detached signature into the client's Update folder, then starts an updater
 * program. CUpdateCheck::Check fetches and parses the version file and fills version, urls, force
 * and size. ZvDownloadUpdate uses those fields: it fetches each URL into temporary files, verifies
 * them, and renames them to the fixed setup names only when they verify. ZvSetupFileReady checks a
 * package left from an earlier run, and ZvLaunchUpdater spawns the updater, going through pkexec
 * when the program is not root. CDownloadThread runs the check, waits for Answer, then downloads,
 * posting each outcome to its owner.
 */
#include "zv_update.h"

#include "CHttpClient.h"
#include "CWebApi.h"
#include "web_parse.h"
#include "zv_app_setting.h"
#include "zv_events.h"
#include "zv_logs.h"
#include "zv_pkg_verify.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <spawn.h>
#include <unistd.h>

#include <json/value.h>

extern char **environ;

namespace {

constexpr const char *kUpdaterName = "updater";
constexpr const char *kClientName = "zarvowan";

// A set, non-empty environment variable wins; otherwise the registry value named reg is read, so
// an empty variable does not override the registry.
std::string Setting(const char *env, const char *reg) {
    if (const char *v = getenv(env); v && *v) return v;
    return ZvSetting().Reg().ReadText(QString::fromUtf8(reg)).toStdString();
}

// Converts a Qt path to the local 8-bit file-name encoding, so POSIX calls such as mkstemp, rename
// and unlink get the same bytes Qt would use.
std::string Local(const QString &path) {
    return QFile::encodeName(path).toStdString();
}

// A new empty file in dir with a unique name (never the final name); "" on failure.
std::string TempFileIn(const QString &dir) {
    // mkstemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // the leading dot keeps these names apart from the final package and signature names.
    std::string tmpl = Local(QDir(dir).filePath(QStringLiteral(".zvdownload-XXXXXX")));
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return {};
    ::close(fd);
    // Only the name is returned; the descriptor is closed because Fetch reopens the file by path.
    return tmpl;
}

void RemoveFile(const std::string &path) {
    // An empty path stands for a file that was never created, so it is skipped; unlink failures
    // are ignored.
    if (!path.empty()) ::unlink(path.c_str());
}

// Downloads url to path (an existing temporary file). 0, or the transport error; *status gets the
// HTTP status.
int Fetch(const ZvUpdateConfig &cfg, const std::string &url, const std::string &path, uint64_t max_bytes,
          long *status) {
    // A fresh client for each file, so the size bound set here applies only to this download, and
    // the stall limit stays at the client's default.
    CHttpClient http;
    http.SetCaFile(cfg.caFile);
    http.SetMaxDownloadBytes(max_bytes);
    // Download opens path with "wb", truncating the temporary file; no extra headers are sent and
    // no ETag is asked for.
    return http.Download(url, {}, path, nullptr, status);
}

int DefaultSpawn(const std::string &program, const std::vector<std::string> &args) {
    // argv is null-terminated and its first element is the program path itself; the const_cast
    // only matches posix_spawn's parameter type, and the strings live until the call returns.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child's pid is neither kept nor waited for; the result is posix_spawn's own error
    // number, 0 on success.
    pid_t pid = 0;
    // The updater outlives the client: once the client has ended it belongs to init.
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

std::string PkexecPath() {
    // Looks in two usual places; when neither is executable the first path is returned anyway and
    // the spawn reports the error.
    for (const char *p : {"/usr/bin/pkexec", "/bin/pkexec"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/bin/pkexec";
}

}  // namespace

// Each setting comes from its environment variable or registry value, and an empty download host
// falls back to the web API's host. spawn stays empty, so ZvLaunchUpdater uses posix_spawn, and
// asRoot stays -1, which asks the system.
ZvUpdateConfig ZvDefaultUpdateConfig() {
    ZvUpdateConfig c;
    CAppSetting &s = ZvSetting();
    c.host = Setting("ZV_DOWNLOAD_HOST", "downloadhost");
    if (c.host.empty()) c.host = CWebApi::Instance().Host();
    c.caFile = Setting("ZV_WEBAPI_CAFILE", "webcafile");
    c.keyFile = Setting("ZV_UPDATE_KEY", "updatekey");
    c.clientDir = s.exeDir;
    c.ownVersion = s.version;
    c.autoupdate = s.autoupdate != 0;
    return c;
}

// Surrounding whitespace is trimmed; each part has 1 to 5 digits and must be at most 65535, and
// anything else, such as "1.2" or "v1.2.3", gives -1.
long long ZvVersionNumber(const QString &text) {
    static const QRegularExpression re(QStringLiteral("^([0-9]{1,5})\\.([0-9]{1,5})\\.([0-9]{1,5})$"));
    QRegularExpressionMatch m = re.match(text.trimmed());
    if (!m.hasMatch()) return -1;
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = m.captured(i + 1).toLongLong();
        if (v[i] > 65535) return -1;
    }
    // Example: "2.3.10" gives (2 * 1024 + 3) * 4096 + 10 = 2051 * 4096 + 10 = 8400906.
    return (v[0] * 1024 + v[1]) * 4096 + v[2];
}

QString ZvUpdateDir(const QString &client_dir) {
    return QDir(client_dir).filePath(QStringLiteral("Update"));
}

QString ZvSetupFilePath(const QString &client_dir) {
    return QDir(ZvUpdateDir(client_dir)).filePath(QString::fromLatin1(zvpkg::kSetupFileName));
}

QString ZvSetupSignaturePath(const QString &client_dir) {
    return ZvSetupFilePath(client_dir) + QString::fromLatin1(zvpkg::kSignatureSuffix);
}

// ---------------------------------------------------------------- check

CUpdateCheck::CUpdateCheck(ZvUpdateConfig config) : m_config(std::move(config)) {
    if (!m_config.host.empty()) {
        std::string h = m_config.host;
        while (!h.empty() && h.back() == '/') h.pop_back();
        versionUrl = h + "/sdwan/wininfo.json";
    }
}

// Every field is reset and m_failed starts true, so a transport or parse error leaves failed()
// true. An older or equal version, an own version that does not parse, or a missing urls array
// return false with failed() false.
bool CUpdateCheck::Check() {
    version.clear();
    urls.clear();
    count = 0;
    force = 0;
    size = 0;
    m_failed = true;
    if (versionUrl.empty()) return false;
    ZV_LOG("begin check version...");
    CHttpClient http;  // user agent "Mozilla/5.0"
    http.SetCaFile(m_config.caFile);
    std::string text;
    if (int rc = http.GetText(versionUrl, {}, 0, &text); rc != 0) {
        ZV_LOG("version file: transport error %d", rc);
        return false;
    }
    QByteArray t = QByteArray::fromStdString(text).trimmed();
    // A trimmed reply shorter than two bytes cannot hold a JSON object, so it counts as a failed
    // check.
    if (t.size() < 2) return false;
    Json::Value root;
    std::string err;
    if (!zvweb::ParseReplyText(t.toStdString(), false, &root, &err) || !root.isObject()) {
        ZV_LOG("%s", zvweb::LogSafe(err.empty() ? "version file is not an object" : err, 200).c_str());
        return false;
    }
    // From here a readable file counts as a successful check, unless its version is not a.b.c.
    m_failed = false;
    version = zvweb::JsonWide(root, "version");
    long long mine = ZvVersionNumber(m_config.ownVersion);
    long long theirs = ZvVersionNumber(version);
    if (theirs < 0) {
        ZV_LOG("version file: bad version %s", zvweb::LogSafe(version.toStdString(), 40).c_str());
        m_failed = true;
        return false;
    }
    // Example: own 1.2.3 against file 1.2.4 gives theirs one greater than mine, so the check goes
    // on; an unparsable own version never offers an update.
    if (mine < 0 || theirs <= mine) return false;
    force = zvweb::JsonInt(root, "force");
    const Json::Value &list = root["urls"];
    if (!list.isArray()) return false;
    const std::string ver = version.trimmed().toStdString();
    for (const Json::Value &u : list) {
        if (!u.isString() || u.asString().empty()) continue;
        urls.push_back(u.asString() + "zvsdwan-" + ver + ".deb");
    }
    // count can be 0 even when Check returns true; ZvDownloadUpdate then tries no URL and fails.
    count = static_cast<int>(urls.size());
    const Json::Value &sz = root["size"];
    // size stays 0 (not given) when the field is missing, is not a non-negative integer, or
    // exceeds the package bound.
    if (sz.isUInt64() && sz.asUInt64() <= zvpkg::kMaxPackageBytes) size = sz.asUInt64();
    return true;
}

// ---------------------------------------------------------------- download

ZvUpdateResult ZvDownloadUpdate(CUpdateCheck &check, bool check_done, const std::function<bool()> &stop) {
    const ZvUpdateConfig &cfg = check.config();
    const QString dir = ZvUpdateDir(cfg.clientDir);
    // The folder must exist before TempFileIn runs; if mkpath fails here, that shows later as
    // TempFileIn returning "".
    if (!QFileInfo(dir).isDir()) QDir().mkpath(dir);
    // With check_done the caller's earlier Check results are used as they stand, and the version
    // file is not fetched again.
    if (!check_done) {
        ZV_LOG("begin check version on thread.");
        if (!check.Check()) {
            ZV_LOG("no newer version.");
            return ZvUpdateResult::kNoUpdate;
        }
        ZV_LOG("find new version.");
    }
    std::string key, err;
    // Without a usable public key nothing is downloaded; the code logged is 0 because no HTTP
    // status exists yet.
    if (!zvpkg::LoadPublicKey(cfg.keyFile, &key, &err)) {
        ZV_LOG("update key: %s", zvweb::LogSafe(err, 200).c_str());
        ZV_LOG("download setup file fail, code=%d.", 0);
        return ZvUpdateResult::kFailed;
    }
    const std::string final_pkg = Local(ZvSetupFilePath(cfg.clientDir));
    const std::string final_sig = Local(ZvSetupSignaturePath(cfg.clientDir));
    const std::string version = check.version.trimmed().toStdString();
    long status = 0;
    // URLs are tried in order, and the first one that downloads, verifies and is stored ends the
    // loop. status keeps the last HTTP status for the final log line.
    for (const std::string &url : check.urls) {
        // stop is polled only before each URL, so a download already under way runs to its end.
        if (stop && stop()) break;
        // New temporary names for each attempt, in the same folder as the final names, so the
        // renames below stay on one file system and replace a final file in one step.
        std::string pkg = TempFileIn(dir);
        std::string sig = TempFileIn(dir);
        if (pkg.empty() || sig.empty()) {
            ZV_LOG("cannot create a file in %s", Local(dir).c_str());
            RemoveFile(pkg);
            RemoveFile(sig);
            // Without a writable folder no later URL can succeed either, so the loop ends.
            break;
        }
        int rc = Fetch(cfg, url, pkg, zvpkg::kMaxPackageBytes, &status);
        if (rc == 0) {
            long sig_status = 0;
            // The signature is fetched only after the package, from the same URL plus the
            // signature suffix and with its own bound. If that fetch fails, its status replaces
            // the package's in the log.
            rc = Fetch(cfg, url + zvpkg::kSignatureSuffix, sig, zvpkg::kSignatureBytes, &sig_status);
            if (rc != 0) status = sig_status;
        }
        if (rc != 0) {
            ZV_LOG("download %s: error %d, status %ld", zvweb::LogSafe(url, 300).c_str(), rc, status);
            RemoveFile(pkg);
            RemoveFile(sig);
            continue;
        }
        err.clear();
        // A check.size of 0 is passed on as "not given"; the expected version is the one the
        // version file named.
        zvpkg::Verdict v = zvpkg::VerifyPackage(pkg, sig, check.size, version, key, &err);
        // The signature is renamed first. If the package rename then fails, the new signature at
        // the final name is deleted below; if the signature rename fails, the package is never
        // moved.
        if (v == zvpkg::Verdict::kOk && ::rename(sig.c_str(), final_sig.c_str()) == 0 &&
            ::rename(pkg.c_str(), final_pkg.c_str()) == 0) {
            ZV_LOG("download setup file success.");
            return ZvUpdateResult::kDownloaded;
        }
        if (v == zvpkg::Verdict::kOk) {
            ZV_LOG("cannot store the setup file: %s", strerror(errno));
            RemoveFile(final_sig);  // a signature without its package is worthless
        } else {
            ZV_LOG("%s: %s %s", zvweb::LogSafe(url, 300).c_str(), zvpkg::VerdictText(v),
                   zvweb::LogSafe(err, 200).c_str());
        }
        RemoveFile(pkg);
        RemoveFile(sig);
    }
    ZV_LOG("download setup file fail, code=%d.", static_cast<int>(status));
    return ZvUpdateResult::kFailed;
}

// Without a package, any leftover signature is deleted. Since no check has run, size 0 and an
// empty version are passed. A key that cannot be loaded counts as a bad signature, and any failed
// verification deletes both files.
bool ZvSetupFileReady(const ZvUpdateConfig &config) {
    const std::string pkg = Local(ZvSetupFilePath(config.clientDir));
    const std::string sig = Local(ZvSetupSignaturePath(config.clientDir));
    if (access(pkg.c_str(), F_OK) != 0) {
        RemoveFile(sig);
        return false;
    }
    std::string key, err;
    zvpkg::Verdict v = zvpkg::Verdict::kBadSignature;
    if (zvpkg::LoadPublicKey(config.keyFile, &key, &err))
        v = zvpkg::VerifyPackage(pkg, sig, 0, "", key, &err);
    if (v == zvpkg::Verdict::kOk) return true;
    ZV_LOG("setup file %s: %s %s", pkg.c_str(), zvpkg::VerdictText(v), zvweb::LogSafe(err, 200).c_str());
    RemoveFile(pkg);
    RemoveFile(sig);
    return false;
}

// ---------------------------------------------------------------- updater

int ZvLaunchUpdater(const ZvUpdateConfig &config) {
    const QString dir = ZvUpdateDir(config.clientDir);
    // EACCES stands for a folder that cannot be created; otherwise the result is the spawn
    // function's own error number.
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) return EACCES;
    // The client folder is made absolute and normalized, so neither the updater path nor its first
    // argument depends on the current directory.
    QString client = QDir::cleanPath(QFileInfo(config.clientDir).absoluteFilePath());
    const std::string updater = Local(QDir(client).filePath(QString::fromLatin1(kUpdaterName)));
    // The updater gets the folder as one argument; no shell ever sees it, so no quoting is needed.
    std::vector<std::string> args = {Local(client), zvpkg::kSetupFileName, kClientName,
                                     config.autoupdate ? "1" : "0"};
    ZV_LOG("launch %s", updater.c_str());
    // asRoot below 0 checks the effective user id; 0 forces "not root" and any positive value
    // forces "root".
    bool root = config.asRoot < 0 ? geteuid() == 0 : config.asRoot != 0;
    std::string program = updater;
    if (!root) {
        // Installing needs root: the system's authentication agent asks the user.
        args.insert(args.begin(), updater);
        program = PkexecPath();
    }
    // An empty spawn function in the config falls back to posix_spawn through DefaultSpawn.
    const ZvSpawnFn &spawn = config.spawn ? config.spawn : ZvSpawnFn(DefaultSpawn);
    return spawn(program, args);
}

bool ZvStartUpdater(QWidget *owner, const ZvUpdateConfig &config) {
    int rc = ZvLaunchUpdater(config);
    // A failed launch is reported with its error number in a message box, parented to owner only
    // when owner is visible.
    if (rc == 0) return true;
    ZvMessageBox(owner && owner->isVisible() ? owner : nullptr, QObject::tr("启动更新失败 %1").arg(rc),
                 QObject::tr("失败"), 0);
    return false;
}

// ---------------------------------------------------------------- the ways a check starts

void ZvRunUpdateWithProgress(QWidget *owner, const ZvUpdateConfig &config, int ok_value, int fail_value) {
    // target tracks owner, so if owner is destroyed while the wait window runs, the post gets a
    // null pointer instead of a dangling one.
    QPointer<QWidget> target = owner;
    // The worker captures config by value and builds its own CUpdateCheck, so it shares no state
    // with the caller; the outcome comes back as the enum's int value.
    int r = CWaitDlg::Run(owner, QObject::tr("更新文件下载中..."), [config] {
        CUpdateCheck check(config);
        return static_cast<int>(ZvDownloadUpdate(check));
    });
    ZvPostMessage(target.data(), kZvMsgProgramCommand, kZvCmdUpdate,
                  r == static_cast<int>(ZvUpdateResult::kDownloaded) ? ok_value : fail_value);
}

ZvUpdateCheckFn ZvUpdateCheckFor(std::function<ZvUpdateConfig()> config) {
    // config is called on every check, so settings changed after creation are used; with no
    // function the default config is read.
    return [config = std::move(config)](QWidget *) {
        CUpdateCheck check(config ? config() : ZvDefaultUpdateConfig());
        if (check.Check()) return 1;
        return check.failed() ? -1 : 0;
    };
}

CDownloadThread::CDownloadThread(QObject *owner, ZvUpdateConfig config)
    : m_owner(owner), m_check(std::move(config)) {}

CDownloadThread::~CDownloadThread() {
    // Answer(false) releases a Run that is waiting for the owner's reply, so Stop can end it.
    Answer(false);
    // The body uses this object's members until it returns: a download under way is waited for (it
    // cannot be interrupted), however long the bounded waits of Stop take together.
    while (!Stop(true)) {
    }
}

// Only the first answer counts; later ones, including the false from OnStop or the destructor, are
// ignored. The flag is set under the mutex, so Run's wait cannot miss the notification.
void CDownloadThread::Answer(bool accept) {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_answered) return;
    m_accept = accept ? 1 : 0;
    m_answered = true;
    m_cv.notify_all();
}

// Stopping also answers no, so a Run blocked on the owner's answer wakes up and returns instead of
// waiting forever.
void CDownloadThread::OnStop() {
    CUpdateWorker::OnStop();
    Answer(false);
}

void CDownloadThread::Run() {
    auto post = [this](int value) {
        // The owner is read again for each post; a destroyed owner gives a null target.
        QPointer<QObject> owner = m_owner;
        ZvPostMessage(owner.data(), kZvMsgProgramCommand, kZvCmdUpdate, value);
    };
    ZV_LOG("begin check version on thread.");
    if (!m_check.Check()) {
        ZV_LOG("no newer version.");
        post(kZvUpdateNone);
        return;
    }
    ZV_LOG("find new version.");
    // Without an owner nobody could answer, so the thread ends instead of waiting.
    if (!m_owner) return;
    post(kZvUpdateNewer);
    {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [this] { return m_answered; });
    }
    // The download runs only if the answer was yes, the worker is still running and the owner
    // still exists.
    if (m_accept.load() != 1 || !m_running.load() || !m_owner) return;
    // check_done is true because m_check already holds this run's results; stop ends the URL loop
    // once the worker stops or the owner goes away.
    ZvUpdateResult r = ZvDownloadUpdate(m_check, true, [this] { return !m_running.load() || !m_owner; });
    // Nothing is posted when the owner went away during the download.
    if (!m_owner) return;
    post(r == ZvUpdateResult::kDownloaded ? kZvUpdateReady : kZvUpdateLoadFailed);
}
