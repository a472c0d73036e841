/*
 * Stores and loads the desktop client's settings. CRegFile opens a fresh QSettings INI store for
 * each single read or write through the Section helper, and it reports write success from
 * QSettings' status after sync. CAppSetting::Load fills the process-wide record from those values,
 * applies defaults and decides whether the saved token is still usable. The Save methods write
 * back subsets: the token is sealed by ZvSecretBox with a machine.key file beside the INI file,
 * and the expiry time is stored as eight little-endian bytes. The code also checks the web API
 * host and writes the XDG autostart entry.
 */
#include "zv_app_setting.h"

#include "zv_secret_box.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#ifndef ZV_VERSION_MAJOR
// Builds without version defines report 0.0.0.
#define ZV_VERSION_MAJOR 0
#define ZV_VERSION_MINOR 0
#define ZV_VERSION_PATCH 0
#endif

namespace {
// Every key lives under this group, which appears as [setting] in the INI file.
const QString kGroup = QStringLiteral("setting");

// Each Section opens its own QSettings on the INI file, so each read or write sees the file as it
// is now; QSettings writes pending changes back when it is destroyed.
struct Section {
    explicit Section(const CRegFile &r) : s(QSettings::IniFormat, QSettings::UserScope, r.Org(), r.App()) {
        s.beginGroup(kGroup);
    }
    QSettings s;
};
}  // namespace

QString CRegFile::FileName() const {
    // A QSettings with the same format, scope and names is built only to learn the path it would
    // use.
    QSettings s(QSettings::IniFormat, QSettings::UserScope, m_org, m_app);
    return s.fileName();
}

QString CRegFile::Folder() const {
    return QFileInfo(FileName()).absolutePath();
}

uint32_t CRegFile::ReadNumber(const QString &name, uint32_t def) const {
    Section sec(*this);
    QVariant v = sec.s.value(name);
    if (!v.isValid()) return def;
    bool ok = false;
    // Base 0: a stored text of 0x10 reads as 16, and 010 reads as octal 8.
    qlonglong n = v.toString().toLongLong(&ok, 0);
    // A value that is not a 32-bit number is treated as missing.
    if (!ok || n < INT32_MIN || n > UINT32_MAX) return def;
    // Negative values down to INT32_MIN wrap around: a stored -1 reads back as 4294967295.
    return static_cast<uint32_t>(n);
}

QString CRegFile::ReadText(const QString &name) const {
    Section sec(*this);
    QVariant v = sec.s.value(name);
    return v.isValid() ? v.toString() : QString();
}

std::optional<QByteArray> CRegFile::ReadBytes(const QString &name) const {
    Section sec(*this);
    QVariant v = sec.s.value(name);
    if (!v.isValid()) return std::nullopt;
    // An empty stored value still comes back as bytes, so std::nullopt means only that the key is
    // missing.
    return v.toByteArray();
}

bool CRegFile::WriteNumber(const QString &name, uint32_t value) {
    Section sec(*this);
    sec.s.setValue(name, value);
    // The status is checked after sync, so the result covers writing the file.
    sec.s.sync();
    return sec.s.status() == QSettings::NoError;
}

bool CRegFile::WriteText(const QString &name, const QString &value) {
    Section sec(*this);
    if (value.isEmpty())
        sec.s.remove(name);
    else
        sec.s.setValue(name, value);
    sec.s.sync();
    return sec.s.status() == QSettings::NoError;
}

bool CRegFile::WriteBytes(const QString &name, const QByteArray &value) {
    Section sec(*this);
    sec.s.setValue(name, value);
    sec.s.sync();
    return sec.s.status() == QSettings::NoError;
}

bool CRegFile::Contains(const QString &name) const {
    Section sec(*this);
    return sec.s.contains(name);
}

QString CAppSetting::SecretFile() const {
    // Seal and Open both use this path, so the token is opened with the same key file it was
    // sealed with.
    return QDir(m_reg.Folder()).filePath(QStringLiteral("machine.key"));
}

QString CAppSetting::SealedToken() const {
    return ZvSecretBox(SecretFile()).Seal(token);
}

void CAppSetting::Load(int64_t now) {
    // Without a QCoreApplication, applicationFilePath cannot be used, so the /proc/self/exe link
    // is resolved instead.
    exePath = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                           : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    exeDir = QFileInfo(exePath).absolutePath();

    // Example: version 2.5.7 gives fileVersionMS 0x00020005 and fileVersionLS 0x00070000, which
    // Major, Minor and Build read back as 2, 5 and 7.
    fileVersionMS = (uint32_t{ZV_VERSION_MAJOR} << 16) | uint32_t{ZV_VERSION_MINOR};
    fileVersionLS = uint32_t{ZV_VERSION_PATCH} << 16;
    version = ProgramVersion();

    rememberme = m_reg.ReadNumber(QStringLiteral("rememberme"), 1);
    autologin = m_reg.ReadNumber(QStringLiteral("autologin"), 0);
    autoupdate = m_reg.ReadNumber(QStringLiteral("autoupdate"), 0);
    tag = m_reg.ReadText(QStringLiteral("tag"));
    logkeep = m_reg.ReadNumber(QStringLiteral("logkeep"), 0);
    ifname = m_reg.ReadText(QStringLiteral("ifname"));
    // The stored text is opened with the machine key; the end of Load clears it again when
    // automatic sign-in does not apply.
    token = ZvSecretBox(SecretFile()).Open(m_reg.ReadText(QStringLiteral("token")));
    tray = m_reg.ReadNumber(QStringLiteral("tray"), 1);
    autostart = m_reg.ReadNumber(QStringLiteral("autostart"), 0);
    automin = m_reg.ReadNumber(QStringLiteral("automin"), 0);
    port = m_reg.ReadNumber(QStringLiteral("port"), 0);
    brower = m_reg.ReadNumber(QStringLiteral("brower"), 0);
    custompath = m_reg.ReadText(QStringLiteral("custompath"));
    webhost = m_reg.ReadText(QStringLiteral("webhost")).trimmed();
    expired = 0;
    // Only exactly 8 bytes are taken, least significant byte first (the order SaveAll and
    // SaveToken write); any other size leaves expired at 0.
    if (auto b = m_reg.ReadBytes(QStringLiteral("expired")); b && b->size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b->at(i));
        expired = static_cast<int64_t>(v);
    }

    timeurl = m_reg.ReadText(QStringLiteral("timeurl"));
    // Only a missing key falls back to the default; a key that is present with empty text keeps
    // timeurl empty.
    if (!m_reg.Contains(QStringLiteral("timeurl"))) timeurl = QString::fromUtf8(kDefaultTimeUrl);
    // The deployment texts follow the same rule: the stored text when the key exists, even if it
    // is empty, else the default.
    auto text = [this](const char *name, const QString &def) {
        QString k = QString::fromUtf8(name);
        return m_reg.Contains(k) ? m_reg.ReadText(k) : def;
    };
    makerName = text("maker", QStringLiteral("zarvo SD-WAN"));
    supportLine = text("support", QString());
    webSite = text("website", QString());
    privacyUrl = text("privacyurl", QString());
    agreementUrl = text("agreementurl", QString());

    userid = m_reg.ReadText(QStringLiteral("userid"));
    // Without rememberme the user id is not kept; a stored id of exactly 40 characters is dropped
    // as well.
    if (rememberme == 0 || userid.size() == 40) userid.clear();

    int64_t age = now - expired;
    // The token survives only with autologin on and an expiry at most kTokenKeepSeconds old; a
    // negative age, where the saved time is ahead of now, also keeps it. Example: now 1,000,000
    // and expired 400,000 give age 600,000, which is at most 604,800, so the token is kept;
    // expired 395,000 gives 605,000 and clears it.
    if (!(autologin != 0 && (age <= kTokenKeepSeconds || age < 0))) token.clear();
}

void CAppSetting::SaveAll() {
    // Each write opens and syncs the file on its own and the results are ignored; an empty ifname,
    // tag or custompath removes its key through WriteText.
    m_reg.WriteText(QStringLiteral("ifname"), ifname);
    m_reg.WriteText(QStringLiteral("token"), SealedToken());
    m_reg.WriteText(QStringLiteral("tag"), tag);
    m_reg.WriteNumber(QStringLiteral("tray"), tray);
    m_reg.WriteNumber(QStringLiteral("autostart"), autostart);
    m_reg.WriteNumber(QStringLiteral("automin"), automin);
    m_reg.WriteNumber(QStringLiteral("autoupdate"), autoupdate);
    m_reg.WriteNumber(QStringLiteral("rememberme"), rememberme);
    m_reg.WriteNumber(QStringLiteral("autologin"), autologin);
    m_reg.WriteNumber(QStringLiteral("logkeep"), logkeep);
    m_reg.WriteNumber(QStringLiteral("brower"), brower);
    m_reg.WriteText(QStringLiteral("custompath"), custompath);
    // expired goes out as 8 bytes, least significant first, the layout that Load decodes.
    QByteArray b(8, '\0');
    uint64_t v = static_cast<uint64_t>(expired);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    m_reg.WriteBytes(QStringLiteral("expired"), b);
}

void CAppSetting::SaveToken() {
    m_reg.WriteNumber(QStringLiteral("autologin"), autologin);
    m_reg.WriteText(QStringLiteral("token"), SealedToken());
    QByteArray b(8, '\0');
    uint64_t v = static_cast<uint64_t>(expired);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    m_reg.WriteBytes(QStringLiteral("expired"), b);
}

void CAppSetting::SaveLogout() {
    // SaveToken then seals the cleared token and writes it, together with autologin and expired.
    token.clear();
    SaveToken();
}

void CAppSetting::SaveOptions() {
    m_reg.WriteNumber(QStringLiteral("autologin"), autologin);
    m_reg.WriteNumber(QStringLiteral("automin"), automin);
    m_reg.WriteNumber(QStringLiteral("autoupdate"), autoupdate);
}

void CAppSetting::SaveUserName(const QString &user) {
    userid = user;
    // This goes through WriteText, so an empty user removes the key.
    m_reg.WriteText(QStringLiteral("userid"), user);
}

QString CAppSetting::ProgramVersion() {
    return QStringLiteral("%1.%2.%3").arg(ZV_VERSION_MAJOR).arg(ZV_VERSION_MINOR).arg(ZV_VERSION_PATCH);
}

bool CAppSetting::IsWebHostUrl(const QString &text) {
    // StrictMode rejects malformed percent-encoding and other invalid characters instead of
    // correcting them.
    const QUrl u(text, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    if (u.scheme() != u"http" && u.scheme() != u"https") return false;
    // Requests are built by appending paths: credentials, a query or a fragment would end up in
    // every request (or in the logs), so they are not accepted.
    return u.userInfo().isEmpty() && !u.hasQuery() && !u.hasFragment() && !text.contains(u' ');
}

bool CAppSetting::SaveWebHost(const QString &url) {
    QString v = url.trimmed();
    while (v.endsWith(u'/')) v.chop(1);
    if (!v.isEmpty() && !IsWebHostUrl(v)) return false;
    webhost = v;
    m_reg.WriteText(QStringLiteral("webhost"), v);  // empty removes the value
    // The sink receives the stored value, including an empty one.
    if (m_webhost_sink) m_webhost_sink(v);
    return true;
}

QString CAppSetting::AutostartFile() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("autostart/zarvowan.desktop"));
}

namespace {
// Quoting of an Exec= argument of a desktop entry: double quotes, with ", `, $ and \ escaped, and % doubled.
QString DesktopExecQuote(const QString &path) {
    QString q;
    for (QChar c : path) {
        // Two backslash characters are written before each of these, so a$b comes out as a, two
        // backslashes, $b inside the double quotes.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') q += QStringLiteral("\\\\");
        // A literal % is doubled because a single % starts a field code in Exec.
        if (c == u'%') q += u'%';
        q += c;
    }
    return u'"' + q + u'"';
}
}  // namespace

bool CAppSetting::WriteAutostart(bool on) {
    QString path = AutostartFile();
    // Creates the autostart folder when it is missing; a failure here shows up as the open below
    // failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Off keeps the entry but sets Hidden=true and the GNOME enabled key to false, and both of
    // these disable it.
    QString body = QStringLiteral(
                       "[Desktop Entry]\nType=Application\nName=zarvo SD-WAN\nExec=%1\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=%2\nHidden=%3\n")
                       .arg(DesktopExecQuote(exePath), on ? QStringLiteral("true") : QStringLiteral("false"),
                            on ? QStringLiteral("false") : QStringLiteral("true"));
    // True once any bytes were written.
    return f.write(body.toUtf8()) > 0;
}

CAppSetting &ZvSetting() {
    // One instance per process, built on the first call, and C++ makes that first construction
    // thread-safe; Load is not called here.
    static CAppSetting s;
    return s;
}
