// Settings of the desktop client.
//
// CRegFile is the store: an INI file kept by QSettings for organisation "zarvo6" and application "sdwan"
// (on Linux ~/.config/zarvo6/sdwan.ini), every value in the group "setting". Every access opens the
// file, reads or writes one value and closes it again, so separate processes see each other's writes.
// CAppSetting is the process-wide record loaded once at start and saved piecemeal when something changes.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

class CRegFile {
public:
    void SetNames(const QString &org, const QString &app) {
        m_org = org;
        m_app = app;
    }
    QString Org() const { return m_org; }
    QString App() const { return m_app; }
    // Full path of the settings file and of the folder beside it.
    QString FileName() const;
    QString Folder() const;

    uint32_t ReadNumber(const QString &name, uint32_t def) const;
    QString ReadText(const QString &name) const;
    std::optional<QByteArray> ReadBytes(const QString &name) const;
    bool WriteNumber(const QString &name, uint32_t value);
    // An empty text removes the value.
    bool WriteText(const QString &name, const QString &value);
    bool WriteBytes(const QString &name, const QByteArray &value);
    bool Contains(const QString &name) const;

private:
    QString m_org = QStringLiteral("zarvo6");
    QString m_app = QStringLiteral("sdwan");
};

class CAppSetting {
public:
    static constexpr int64_t kTokenKeepSeconds = 604800;  // 7 days of automatic sign-in

    CRegFile &Reg() { return m_reg; }

    // Loads every value; now is the current time (seconds since 1970), injectable for tests.
    void Load(int64_t now = static_cast<int64_t>(time(nullptr)));
    void SaveAll();
    void SaveToken();
    void SaveLogout();
    void SaveOptions();
    void SaveUserName(const QString &user);

    // Autostart entry: an XDG autostart file; off keeps the file but disables it.
    static QString AutostartFile();
    bool WriteAutostart(bool on);

    // Server address of the web API ("webhost"): an http or https URL with a host and without
    // credentials, query or fragment; an empty text means the program's default server.
    static bool IsWebHostUrl(const QString &url);
    // Stores url (trimmed, trailing slashes removed) when it is empty or IsWebHostUrl, and hands it
    // to the web host sink; false, and nothing changed, otherwise.
    bool SaveWebHost(const QString &url);
    // Called with every stored web host (the web API client takes it at once). Set by the program's
    // start-up code; empty in tools and tests that do not need it.
    void SetWebHostSink(std::function<void(const QString &)> sink) { m_webhost_sink = std::move(sink); }

    // "%d.%d.%d" of this build, the same text Load() puts into version.
    static QString ProgramVersion();

    // Fields (names follow the stored value names).
    QString ifname;
    QString userid;
    QString token;
    QString tag;
    QString imei;  // device identifier, computed by the web API client
    int64_t expired = 0;
    uint32_t autostart = 0;
    uint32_t tray = 1;
    uint32_t rememberme = 1;
    uint32_t autologin = 0;
    uint32_t automin = 0;
    uint32_t autoupdate = 0;
    uint32_t norestore = 0;
    uint32_t logkeep = 0;
    uint32_t port = 0;
    QString version;
    uint32_t fileVersionMS = 0;
    uint32_t fileVersionLS = 0;
    QString exePath;
    QString exeDir;
    QString custompath;
    uint32_t brower = 0;
    QString webhost;

    // Deployment settings (not edited in the settings window): clock time source and the about texts.
    QString timeurl;
    QString makerName, supportLine, webSite, privacyUrl, agreementUrl;

    int Major() const { return static_cast<int>(fileVersionMS >> 16); }
    int Minor() const { return static_cast<int>(fileVersionMS & 0xFFFF); }
    int Build() const { return static_cast<int>(fileVersionLS >> 16); }

private:
    QString SealedToken() const;
    QString SecretFile() const;

    CRegFile m_reg;
    std::function<void(const QString &)> m_webhost_sink;
};

CAppSetting &ZvSetting();

// Default time source of the start-up clock check.
inline constexpr const char *kDefaultTimeUrl = "http://www.baidu.com/";
