/*
 * Switches the desktop's HTTP proxy on and off at the engine service's request and puts the user's
 * own values back afterwards. A backend per desktop family reads and writes the setting: GSettings
 * schemas for GNOME-like desktops, the kioslaverc file for KDE. Before its first switch-on,
 * CSystemProxy snapshots the backend's values into a small key=value file; switching off restores
 * them and deletes that file, and ZvSystemProxyRecover replays such a file when one is still
 * there. The public CSystemProxy methods take m_mu and call the *Locked helpers, which expect it
 * held.
 */
#include "zv_system_proxy.h"

#include "zv_app_setting.h"
#include "zv_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

// gio has a struct member named like a Qt keyword; this file uses no Qt signals.
#undef signals
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {
// Cap on the saved-values file; ZvReadSavedProxy reads one byte more than this to tell a longer
// file from one exactly at the cap.
constexpr qint64 kSavedMaxBytes = 4096;
// Longest host accepted, both from the engine service and as a GNOME host in a saved file.
constexpr int kHostMax = 255;
constexpr int kKdeValueMax = 512;
// 1 MiB; a larger kioslaverc is refused instead of being read in part and written back shortened.
constexpr qint64 kKdeFileMax = 1 << 20;
const char *const kKdeGroup = "Proxy Settings";

QString ServerText(const QString &host, int port) {
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// "host:port" -> host and port; the port is after the last ':'.
bool SplitServer(const QString &server, QString *host, int *port) {
    // The last colon splits, so "::1:8080" gives host "::1" and port 8080; a colon at index 0
    // (":8080") means an empty host and fails.
    int colon = server.lastIndexOf(u':');
    if (colon <= 0) return false;
    bool ok = false;
    int p = server.mid(colon + 1).toInt(&ok, 10);
    // toInt fails on non-numeric text; 0 is accepted as a port.
    if (!ok || p < 0 || p > 65535) return false;
    *host = server.left(colon);
    *port = p;
    return true;
}

// Rejects text longer than max or holding a control character (below 0x20, or DEL), so a value can
// never add a line to the line-based files it ends up in.
bool PlainText(const QString &s, int max) {
    if (s.size() > max) return false;
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

bool PortText(const QString &s) {
    bool ok = false;
    int p = s.toInt(&ok, 10);
    // The round trip through QString::number demands the canonical decimal form: "080" parses to
    // 80, but "80" != "080", so it fails.
    return ok && p >= 0 && p <= 65535 && s == QString::number(p);
}

// ---- GSettings ---------------------------------------------------------------------------------------

class GnomeBackend : public ZvProxyBackend {
public:
    // True only when all three schemas exist and each key has exactly the type the get/set calls
    // below use (string host, int port), so those calls never meet a key of another type.
    static bool Available() {
        return HasKeys("org.gnome.system.proxy", {{"mode", "s"}}) &&
               HasKeys("org.gnome.system.proxy.http", {{"host", "s"}, {"port", "i"}}) &&
               HasKeys("org.gnome.system.proxy.https", {{"host", "s"}, {"port", "i"}});
    }

    QString Kind() const override { return QStringLiteral("gnome"); }

    // Only mode "manual" counts as enabled, so "auto" reads as off; the server comes from the http
    // schema alone.
    bool Query(bool *enabled, QString *server) override {
        Settings proxy("org.gnome.system.proxy"), http("org.gnome.system.proxy.http");
        if (!proxy || !http) return false;
        *enabled = GetString(proxy, "mode") == QLatin1String("manual");
        *server = ServerText(GetString(http, "host"), g_settings_get_int(http, "port"));
        return true;
    }

    // SplitServer failing returns before anything is written. Switching off only sets mode "none"
    // and leaves both host/port pairs as they were.
    bool Set(bool on, const QString &server) override {
        Settings proxy("org.gnome.system.proxy");
        if (!proxy) return false;
        bool ok = true;
        if (on) {
            QString host;
            int port = 0;
            if (!SplitServer(server, &host, &port)) return false;
            // Both schemes: browsers read the https entry for secure sites.
            for (const char *id : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
                Settings s(id);
                // The write comes first in the && chain, so each scheme is still written after an
                // earlier failure; ok only records it.
                ok = s && g_settings_set_string(s, "host", host.toUtf8().constData()) &&
                     g_settings_set_int(s, "port", port) && ok;
            }
        }
        // The mode is written after the hosts and ports, on both switch-on and switch-off.
        ok = g_settings_set_string(proxy, "mode", on ? "manual" : "none") && ok;
        // Flushes the pending writes to the settings backend before returning, so a process ending
        // soon after does not lose them.
        g_settings_sync();
        return ok;
    }

    // Ports are stored as decimal text so they pass PortText when the file is read back; values is
    // cleared only once all three schemas have opened.
    bool Snapshot(ZvProxyValues *values) override {
        Settings proxy("org.gnome.system.proxy"), http("org.gnome.system.proxy.http"),
            https("org.gnome.system.proxy.https");
        if (!proxy || !http || !https) return false;
        values->clear();
        values->insert(QStringLiteral("mode"), GetString(proxy, "mode"));
        values->insert(QStringLiteral("http_host"), GetString(http, "host"));
        values->insert(QStringLiteral("http_port"), QString::number(g_settings_get_int(http, "port")));
        values->insert(QStringLiteral("https_host"), GetString(https, "host"));
        values->insert(QStringLiteral("https_port"), QString::number(g_settings_get_int(https, "port")));
        return true;
    }

    // Writes only the keys present in values; a gnome set that passed ValidSaved always has all
    // five. Ports go back through toInt.
    bool Restore(const ZvProxyValues &values) override {
        Settings proxy("org.gnome.system.proxy"), http("org.gnome.system.proxy.http"),
            https("org.gnome.system.proxy.https");
        if (!proxy || !http || !https) return false;
        bool ok = true;
        // Both lambdas fold each write's result into the shared ok, so one failure does not stop
        // the other writes.
        auto put_host = [&](GSettings *s, const char *key) {
            if (values.contains(QString::fromLatin1(key)))
                ok = g_settings_set_string(s, "host",
                                           values.value(QString::fromLatin1(key)).toUtf8().constData()) &&
                     ok;
        };
        auto put_port = [&](GSettings *s, const char *key) {
            if (values.contains(QString::fromLatin1(key)))
                ok = g_settings_set_int(s, "port", values.value(QString::fromLatin1(key)).toInt()) && ok;
        };
        put_host(http, "http_host");
        put_port(http, "http_port");
        put_host(https, "https_host");
        put_port(https, "https_port");
        if (values.contains(QStringLiteral("mode")))
            ok = g_settings_set_string(proxy, "mode",
                                       values.value(QStringLiteral("mode")).toUtf8().constData()) &&
                 ok;
        g_settings_sync();
        return ok;
    }

private:
    // One GSettings object for one schema, or null when the schema is not installed.
    class Settings {
    public:
        explicit Settings(const char *id) {
            // Looking the schema up first leaves m_s null when it is missing, which callers test
            // with operator bool before any use.
            if (GSettingsSchema *schema = Lookup(id)) {
                m_s = g_settings_new_full(schema, nullptr, nullptr);
                // The new GSettings object keeps its own reference to the schema; this drops the
                // lookup's.
                g_settings_schema_unref(schema);
            }
        }
        ~Settings() {
            if (m_s) g_object_unref(m_s);
        }
        // Copying would make two destructors unref the same object.
        Settings(const Settings &) = delete;
        Settings &operator=(const Settings &) = delete;
        // Lets a Settings be passed directly where the g_settings_* calls expect a GSettings
        // pointer.
        operator GSettings *() const { return m_s; }
        explicit operator bool() const { return m_s != nullptr; }

    private:
        GSettings *m_s = nullptr;
    };

    // Searches the default source and its parents (TRUE); null when there is no source or no such
    // schema. The caller owns the returned reference.
    static GSettingsSchema *Lookup(const char *id) {
        GSettingsSchemaSource *src = g_settings_schema_source_get_default();
        return src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
    }

    // The schema exists and has the keys with the value types this code reads and writes.
    static bool HasKeys(const char *id, std::initializer_list<std::pair<const char *, const char *>> keys) {
        GSettingsSchema *schema = Lookup(id);
        if (!schema) return false;
        bool ok = true;
        for (const auto &[name, type] : keys) {
            if (!g_settings_schema_has_key(schema, name)) {
                ok = false;
                break;
            }
            GSettingsSchemaKey *key = g_settings_schema_get_key(schema, name);
            // Exact type match against the GVariant type string: "s" is a string, "i" a 32-bit
            // integer.
            ok = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE(type));
            g_settings_schema_key_unref(key);
            if (!ok) break;
        }
        g_settings_schema_unref(schema);
        return ok;
    }

    static QString GetString(GSettings *s, const char *key) {
        // GLib returns a newly allocated copy; it is converted, then freed here.
        gchar *v = g_settings_get_string(s, key);
        QString r = QString::fromUtf8(v);
        g_free(v);
        return r;
    }
};

// ---- KDE kioslaverc ----------------------------------------------------------------------------------

// The few operations on a KDE configuration file this needs: read and replace keys of one group while
// every other line stays as it was.
class KdeConfigFile {
public:
    // A missing file loads as empty and succeeds, so Set can create the file; an unreadable or
    // oversized one fails with the reason in why.
    bool Load(const QString &path, QString *why) {
        m_lines.clear();
        QFile f(path);
        if (!f.exists()) return true;
        if (!f.open(QIODevice::ReadOnly)) {
            *why = f.errorString();
            return false;
        }
        if (f.size() > kKdeFileMax) {
            *why = QStringLiteral("file too large");
            return false;
        }
        m_lines = QString::fromUtf8(f.read(kKdeFileMax)).split(u'\n');
        // Drops the empty piece after the final newline; Save adds one back, so "a\nb\n" loads as
        // ["a","b"] and saves as "a\nb\n" again instead of gaining a blank line each round.
        if (!m_lines.isEmpty() && m_lines.last().isEmpty()) m_lines.removeLast();
        return true;
    }

    // QSaveFile writes a temporary and replaces the file only on commit, so a failed write leaves
    // the old file as it was.
    bool Save(const QString &path, QString *why) const {
        // The result is not checked; a folder that could not be made shows up as the open failure
        // below.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            *why = f.errorString();
            return false;
        }
        // A file that existed keeps its permissions; a new one is private to the user.
        struct stat st {};
        ::fchmod(f.handle(),
                 ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0600);
        QByteArray data = m_lines.join(u'\n').toUtf8();
        // An empty file stays empty, with no lone newline.
        if (!data.isEmpty()) data += '\n';
        if (f.write(data) != data.size() || !f.commit()) {
            *why = f.errorString();
            return false;
        }
        return true;
    }

    // Only the first group with that header is searched, and the first matching key in it wins;
    // KeyOf trims, so "  ProxyType = 1" yields "1".
    std::optional<QString> Get(const QString &group, const QString &key) const {
        int begin = 0, end = 0;
        if (!FindGroup(group, &begin, &end)) return std::nullopt;
        for (int i = begin; i < end; ++i) {
            QString value;
            if (KeyOf(m_lines[i], &value) == key) return value;
        }
        return std::nullopt;
    }

    // nullopt removes the key.
    void Put(const QString &group, const QString &key, const std::optional<QString> &value) {
        int begin = 0, end = 0;
        // With the group missing, a removal is a no-op; otherwise a blank line is added as
        // separator (unless the file already ends in one), then the header and the key.
        if (!FindGroup(group, &begin, &end)) {
            if (!value) return;
            if (!m_lines.isEmpty() && !m_lines.last().trimmed().isEmpty()) m_lines.append(QString());
            m_lines.append(u'[' + group + u']');
            m_lines.append(key + u'=' + *value);
            return;
        }
        // Only the first line with the key is replaced or removed; any later duplicate in the
        // group stays.
        for (int i = begin; i < end; ++i) {
            QString old;
            if (KeyOf(m_lines[i], &old) != key) continue;
            if (value)
                m_lines[i] = key + u'=' + *value;
            else
                m_lines.removeAt(i);
            return;
        }
        // Inserting after the last non-blank body line keeps the blank line before the next
        // header: for a body [k=v, ""] followed by "[Next]", at steps back over "" and the key
        // lands right after k=v.
        if (!value) return;
        // After the group's last non-blank line.
        int at = end;
        while (at > begin && m_lines[at - 1].trimmed().isEmpty()) --at;
        m_lines.insert(at, key + u'=' + *value);
    }

private:
    // Lines [begin, end) of the group's body.
    bool FindGroup(const QString &group, int *begin, int *end) const {
        // Headers are compared after trimming and case-sensitively; a body ends at the next line
        // starting with '[' or at the end of the file.
        const QString header = u'[' + group + u']';
        for (int i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].trimmed() != header) continue;
            int j = i + 1;
            while (j < m_lines.size() && !m_lines[j].trimmed().startsWith(u'[')) ++j;
            *begin = i + 1;
            *end = j;
            return true;
        }
        return false;
    }

    // Returns an empty key for blank lines, comments and lines without '=' or starting with '=',
    // so these never match a real key; value is only filled when a key is found.
    static QString KeyOf(const QString &line, QString *value) {
        QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(u'#')) return QString();
        int eq = t.indexOf(u'=');
        if (eq <= 0) return QString();
        *value = t.mid(eq + 1).trimmed();
        return t.left(eq).trimmed();
    }

    // The file's lines without line ends, edited in place and written back by Save.
    QStringList m_lines;
};

// Each call loads, edits and saves the file afresh and keeps no state but the path, so edits other
// programs make between calls survive.
class KdeBackend : public ZvProxyBackend {
public:
    explicit KdeBackend(QString path) : m_path(std::move(path)) {}

    QString Kind() const override { return QStringLiteral("kde"); }

    // Only ProxyType "1" counts as enabled; a missing file reads as disabled with an empty server.
    bool Query(bool *enabled, QString *server) override {
        KdeConfigFile cfg;
        QString why;
        if (!cfg.Load(m_path, &why)) {
            ZV_LOG("system proxy: cannot read %s: %s", qUtf8Printable(m_path), qUtf8Printable(why));
            return false;
        }
        *enabled = cfg.Get(QString::fromLatin1(kKdeGroup), QStringLiteral("ProxyType")).value_or(QString()) ==
                   QLatin1String("1");
        *server = ServerOf(
            cfg.Get(QString::fromLatin1(kKdeGroup), QStringLiteral("httpProxy")).value_or(QString()));
        return true;
    }

    // Switching on writes the same entry to httpProxy and httpsProxy; switching off only sets
    // ProxyType to 0 and keeps the entries.
    bool Set(bool on, const QString &server) override {
        KdeConfigFile cfg;
        QString why;
        if (!cfg.Load(m_path, &why)) return Failed(why);
        const QString group = QString::fromLatin1(kKdeGroup);
        if (on) {
            QString host;
            int port = 0;
            if (!SplitServer(server, &host, &port)) return false;
            const QString entry = QStringLiteral("http://%1 %2").arg(host).arg(port);
            cfg.Put(group, QStringLiteral("httpProxy"), entry);
            cfg.Put(group, QStringLiteral("httpsProxy"), entry);
        }
        cfg.Put(group, QStringLiteral("ProxyType"), on ? QStringLiteral("1") : QStringLiteral("0"));
        if (!cfg.Save(m_path, &why)) return Failed(why);
        // Reached only after a successful save.
        Announce();
        return true;
    }

    // Only keys present in the file are recorded, so Restore removes the ones that were absent.
    bool Snapshot(ZvProxyValues *values) override {
        KdeConfigFile cfg;
        QString why;
        if (!cfg.Load(m_path, &why)) return Failed(why);
        values->clear();
        for (const char *key : {"ProxyType", "httpProxy", "httpsProxy"}) {
            auto v = cfg.Get(QString::fromLatin1(kKdeGroup), QString::fromLatin1(key));
            if (v) values->insert(QString::fromLatin1(key), *v);
        }
        return true;
    }

    bool Restore(const ZvProxyValues &values) override {
        KdeConfigFile cfg;
        QString why;
        if (!cfg.Load(m_path, &why)) return Failed(why);
        // A key missing from values is removed, so a user who had no proxy entries ends with none
        // again.
        for (const char *key : {"httpProxy", "httpsProxy", "ProxyType"}) {
            const QString k = QString::fromLatin1(key);
            cfg.Put(QString::fromLatin1(kKdeGroup), k,
                    values.contains(k) ? std::optional<QString>(values.value(k)) : std::nullopt);
        }
        if (!cfg.Save(m_path, &why)) return Failed(why);
        Announce();
        return true;
    }

private:
    // Logs and returns false, so callers can end with return Failed(why).
    bool Failed(const QString &why) {
        ZV_LOG("system proxy: cannot update %s: %s", qUtf8Printable(m_path), qUtf8Printable(why));
        return false;
    }

    // "http://host port" (or "http://host:port") -> "host:port".
    static QString ServerOf(QString entry) {
        int scheme = entry.indexOf(QStringLiteral("://"));
        if (scheme >= 0) entry = entry.mid(scheme + 3);
        if (entry.endsWith(u'/')) entry.chop(1);
        int space = entry.lastIndexOf(u' ');
        if (space >= 0) entry = entry.left(space).trimmed() + u':' + entry.mid(space + 1).trimmed();
        return entry;
    }

    // Running KDE programs re-read the file when the scheduler's signal goes out on the session bus.
    static void Announce() {
        // Only a bus that is there: no bus is started for this.
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        // Covers both ways the session bus address is found: the variable, or the bus socket in
        // the runtime folder.
        if (address.isEmpty() && (runtime.isEmpty() || !QFileInfo::exists(QString::fromLocal8Bit(runtime) +
                                                                          QStringLiteral("/bus")))) {
            ZV_LOG("system proxy: no session bus; KDE programs see the change when they start");
            return;
        }
        // A connection of its own, closed again: the shared bus connection would end the whole
        // process when the bus goes away.
        GError *err = nullptr;
        // Resolves the address without connecting; null with err set when there is none.
        gchar *bus_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        GDBusConnection *bus = bus_address
                                   ? g_dbus_connection_new_for_address_sync(
                                         bus_address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &err)
                                   : nullptr;
        g_free(bus_address);
        if (bus) {
            // A broadcast (no destination) with one empty string argument; the floating GVariant
            // is consumed by the call.
            g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                          "reparseSlaveConfiguration", g_variant_new("(s)", ""), &err);
            // Flushing makes the signal leave before the connection is closed below.
            if (!err) g_dbus_connection_flush_sync(bus, nullptr, &err);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Each step runs only while err is unset, so err holds at most one error: from the address
        // lookup, the connect, the emit or the flush.
        if (err) {
            ZV_LOG("system proxy: cannot announce the change on the session bus: %s", err->message);
            g_error_free(err);
        }
    }

    QString m_path;
};

QString KdeDefaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored as the XDG base directory rules require; unset gives
    // ~/.config/kioslaverc.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kioslaverc");
}

// Checked both before writing and after reading a saved file. A gnome set needs exactly its five
// keys; a kde set may hold any subset of its three, so an empty kde set passes; any other kind,
// including none, fails.
bool ValidSaved(const QString &kind, const ZvProxyValues &values, QString *why) {
    auto bad = [why](const QString &key) {
        *why = QStringLiteral("bad value of %1").arg(key);
        return false;
    };
    if (kind == QLatin1String("gnome")) {
        static const char *const kKeys[] = {"mode", "http_host", "http_port", "https_host", "https_port"};
        // Size 5 together with the five contains checks below rules out any extra key.
        if (values.size() != 5) {
            *why = QStringLiteral("incomplete");
            return false;
        }
        for (const char *k : kKeys)
            if (!values.contains(QString::fromLatin1(k))) return bad(QString::fromLatin1(k));
        const QString mode = values.value(QStringLiteral("mode"));
        // "auto" is accepted so a user's automatic setup can be saved and restored like the rest.
        if (mode != QLatin1String("none") && mode != QLatin1String("manual") && mode != QLatin1String("auto"))
            return bad(QStringLiteral("mode"));
        for (const char *k : {"http_host", "https_host"})
            if (!PlainText(values.value(QString::fromLatin1(k)), kHostMax))
                return bad(QString::fromLatin1(k));
        for (const char *k : {"http_port", "https_port"})
            if (!PortText(values.value(QString::fromLatin1(k)))) return bad(QString::fromLatin1(k));
        return true;
    }
    if (kind == QLatin1String("kde")) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (it.key() == QLatin1String("ProxyType")) {
                bool ok = false;
                int t = it.value().toInt(&ok, 10);
                if (!ok || t < 0 || t > 4) return bad(it.key());
            } else if (it.key() == QLatin1String("httpProxy") || it.key() == QLatin1String("httpsProxy")) {
                if (!PlainText(it.value(), kKdeValueMax)) return bad(it.key());
            } else {
                *why = QStringLiteral("unknown key %1").arg(it.key());
                return false;
            }
        }
        return true;
    }
    *why = QStringLiteral("unknown kind");
    return false;
}

// Serializes ZvSystemProxyRecover calls only; CSystemProxy locks its own m_mu instead.
std::mutex g_mu;  // one recovery at a time
}  // namespace

// Null when the schemas are missing, so callers check the result.
std::unique_ptr<ZvProxyBackend> ZvMakeGnomeProxyBackend() {
    if (!GnomeBackend::Available()) return nullptr;
    return std::make_unique<GnomeBackend>();
}

// Never null: an empty path means the default file, and a missing file is handled by Load.
std::unique_ptr<ZvProxyBackend> ZvMakeKdeProxyBackend(const QString &path) {
    return std::make_unique<KdeBackend>(path.isEmpty() ? KdeDefaultPath() : path);
}

// Splits the colon-separated XDG_CURRENT_DESKTOP list; a part containing "KDE" wins whatever its
// position, otherwise a part matches the GNOME family case-insensitively after an "X-" prefix is
// dropped. "ubuntu:GNOME" and "X-Cinnamon" give Gnome, "XFCE" gives None.
ZvProxyDesktop ZvProxyDesktopOf(const QString &xdg_current_desktop) {
    static const char *const kGnomeFamily[] = {
        "GNOME",    "GNOME-Classic", "GNOME-Flashback", "Unity",    "ubuntu",
        "Cinnamon", "MATE",          "Budgie",          "Pantheon", "Pop"};
    const QStringList parts = xdg_current_desktop.split(u':', Qt::SkipEmptyParts);
    for (const QString &p : parts)
        if (p.contains(QLatin1String("KDE"), Qt::CaseInsensitive)) return ZvProxyDesktop::Kde;
    for (QString p : parts) {
        if (p.startsWith(QLatin1String("X-"), Qt::CaseInsensitive)) p = p.mid(2);
        for (const char *name : kGnomeFamily)
            if (p.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return ZvProxyDesktop::Gnome;
    }
    return ZvProxyDesktop::None;
}

// Null for an unknown desktop, and for a GNOME-family one without the schemas; CSystemProxy then
// only logs.
std::unique_ptr<ZvProxyBackend> ZvMakeProxyBackend(const QString &xdg_current_desktop) {
    switch (ZvProxyDesktopOf(xdg_current_desktop)) {
        case ZvProxyDesktop::Kde:
            return ZvMakeKdeProxyBackend();
        case ZvProxyDesktop::Gnome:
            return ZvMakeGnomeProxyBackend();
        case ZvProxyDesktop::None:
            break;
    }
    return nullptr;
}

// Each non-empty line splits at its first '=', so a value may contain '='; a key given twice
// fails. kind and values are cleared first, so they hold partial data after a failure.
bool ZvReadSavedProxy(const QString &path, QString *kind, ZvProxyValues *values, QString *why) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = f.errorString();
        return false;
    }
    // Reading one byte past the cap is how an oversized file is detected without reading it all.
    QByteArray data = f.read(kSavedMaxBytes + 1);
    if (data.size() > kSavedMaxBytes) {
        *why = QStringLiteral("file too large");
        return false;
    }
    kind->clear();
    values->clear();
    QStringDecoder utf8(QStringDecoder::Utf8);
    // A stateful decoder, so hasError reports any invalid UTF-8 in the data.
    const QString text = utf8(data);
    if (utf8.hasError()) {
        *why = QStringLiteral("not UTF-8");
        return false;
    }
    // Skipping empty parts ignores blank lines and the final newline.
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        int eq = line.indexOf(u'=');
        if (eq <= 0) {
            *why = QStringLiteral("malformed line");
            return false;
        }
        const QString key = line.left(eq), value = line.mid(eq + 1);
        if (key == QLatin1String("kind")) {
            if (!kind->isEmpty()) {
                *why = QStringLiteral("kind given twice");
                return false;
            }
            *kind = value;
        } else if (values->contains(key)) {
            *why = QStringLiteral("%1 given twice").arg(key);
            return false;
        } else {
            values->insert(key, value);
        }
    }
    return ValidSaved(*kind, *values, why);
}

// Validates first so nothing ZvReadSavedProxy would reject is written; the kind line comes first,
// then the values in map order. Any failure gives false without a reason.
bool ZvWriteSavedProxy(const QString &path, const QString &kind, const ZvProxyValues &values) {
    QString why;
    if (!ValidSaved(kind, values, &why)) return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // Set on the temporary file before any data is written; commit puts it in place with that
    // mode.
    if (::fchmod(f.handle(), 0600) != 0) return false;
    QByteArray data = "kind=" + kind.toUtf8() + '\n';
    for (auto it = values.begin(); it != values.end(); ++it)
        data += (it.key() + u'=' + it.value()).toUtf8() + '\n';
    return f.write(data) == data.size() && f.commit();
}

// ---- requests ----------------------------------------------------------------------------------------

CSystemProxy::CSystemProxy(std::unique_ptr<ZvProxyBackend> backend, QString desktop, QString saved_file)
    : m_backend(std::move(backend)), m_desktop(std::move(desktop)), m_saved_file(std::move(saved_file)) {}

// m_wanted is read under the same mutex OnRequest writes it under.
QString CSystemProxy::Wanted() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_wanted;
}

int CSystemProxy::OnRequest(const char *host, unsigned port, int disable) {
    // The address comes from the engine service; it ends up in the desktop's settings, so only a plain
    // host name or address is taken.
    const QString h = QString::fromUtf8(host ? host : "");
    bool host_ok = !h.isEmpty() && h.size() <= kHostMax;
    for (QChar c : h)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u':')
            host_ok = false;
    // With port at most 65535, the cast to uint16_t below keeps its value.
    if (!host_ok || port > 65535) {
        ZV_LOG("system proxy: request with a bad address ignored");
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_mu);
    // Set on disable requests too, so OnShutdown later targets the last address asked for.
    m_wanted = ServerText(h, static_cast<uint16_t>(port));
    if (!m_backend) {
        // m_unsupported_logged holds the last address logged, so repeated requests for the same
        // address log once.
        if (!disable && m_unsupported_logged != m_wanted) {
            ZV_LOG("system proxy: desktop %s not supported; set the HTTP proxy to %s by hand",
                   qUtf8Printable(m_desktop.isEmpty() ? QStringLiteral("(unknown)") : m_desktop),
                   qUtf8Printable(m_wanted));
            m_unsupported_logged = m_wanted;
        }
        return 1;
    }
    // current is true only when the desktop proxy is on and points at this address: disabling then
    // leaves a proxy the user pointed elsewhere untouched, and enabling skips a proxy already set.
    const bool current = QueryLocked(m_wanted);
    if (disable) {
        if (current) SwitchOffLocked(m_wanted);
    } else if (!current) {
        SwitchOnLocked(m_wanted);
    }
    return 1;
}

void CSystemProxy::OnShutdown() {
    std::lock_guard<std::mutex> lk(m_mu);
    // Nothing to undo before any request, or without a backend.
    if (!m_backend || m_wanted.isEmpty()) return;
    if (QueryLocked(m_wanted)) SwitchOffLocked(m_wanted);
}

bool CSystemProxy::Query(const QString &wanted) {
    std::lock_guard<std::mutex> lk(m_mu);
    return QueryLocked(wanted);
}

// Caller holds m_mu. A failed read counts as not set, so a switch-on goes ahead and a switch-off
// does nothing.
bool CSystemProxy::QueryLocked(const QString &wanted) {
    if (!m_backend) return false;
    bool enabled = false;
    QString server;
    if (!m_backend->Query(&enabled, &server)) {
        ZV_LOG("system proxy: cannot read the %s proxy settings", qUtf8Printable(m_backend->Kind()));
        return false;
    }
    ZV_LOG("%s", enabled ? "system proxy enabled" : "system proxy disabled");
    ZV_LOG("current system proxy: %s", qUtf8Printable(server));
    return enabled && server == wanted;
}

void CSystemProxy::SwitchOnLocked(const QString &wanted) {
    // The user's own values are saved once, before the first change; a file already there holds them
    // (the proxy was pointed elsewhere earlier in this run, or an earlier run did not restore).
    bool saved_now = false;
    // The snapshot is taken only when no saved file exists, so values saved earlier are never
    // overwritten by this proxy's own values.
    if (!QFileInfo::exists(m_saved_file)) {
        ZvProxyValues values;
        if (m_backend->Snapshot(&values) && ZvWriteSavedProxy(m_saved_file, m_backend->Kind(), values))
            saved_now = true;
        else
            ZV_LOG("system proxy: cannot save the current settings to %s; switching off will clear them",
                   qUtf8Printable(m_saved_file));
    }
    // The final log line follows whether or not Set succeeded.
    if (!m_backend->Set(true, wanted)) {
        ZV_LOG("system proxy: cannot set the %s proxy settings", qUtf8Printable(m_backend->Kind()));
        // Nothing changed: nothing to restore later.
        if (saved_now) QFile::remove(m_saved_file);
    }
    ZV_LOG("open system proxy");
}

void CSystemProxy::SwitchOffLocked(const QString &wanted) {
    QString kind, why;
    ZvProxyValues values;
    bool restored = false, keep_file = false;
    // An invalid file falls through with keep_file false and is deleted below; a file of another
    // kind is kept.
    if (QFileInfo::exists(m_saved_file)) {
        if (!ZvReadSavedProxy(m_saved_file, &kind, &values, &why)) {
            ZV_LOG("system proxy: saved settings %s are invalid (%s); deleted", qUtf8Printable(m_saved_file),
                   qUtf8Printable(why));
        } else if (kind != m_backend->Kind()) {
            // Another desktop's values: left for a start in that desktop.
            keep_file = true;
        } else {
            // Without a successful restore, the branch below switches the proxy off instead.
            restored = m_backend->Restore(values);
            if (!restored) ZV_LOG("system proxy: cannot restore the previous settings");
        }
    }
    bool enabled = false;
    QString server;
    // Without saved values, and when the saved values were this very proxy (left by an earlier run),
    // the proxy is simply switched off.
    if (!restored || (m_backend->Query(&enabled, &server) && enabled && server == wanted)) {
        if (!m_backend->Set(false, wanted))
            ZV_LOG("system proxy: cannot set the %s proxy settings", qUtf8Printable(m_backend->Kind()));
    }
    // Removed in every case except a file of another desktop's kind, including after a failed
    // restore.
    if (!keep_file) QFile::remove(m_saved_file);
    ZV_LOG("stop system proxy");
}

// ---- process-wide ------------------------------------------------------------------------------------

QString ZvSystemProxySavedFile() {
    // Kept in the folder ZvSetting().Reg().Folder() returns, under the name system-proxy.saved.
    return QDir(ZvSetting().Reg().Folder()).filePath(QStringLiteral("system-proxy.saved"));
}

CSystemProxy &ZvSystemProxy() {
    // Built on the first call, with XDG_CURRENT_DESKTOP read once; the object is never deleted, so
    // no destructor runs at exit. Local static initialization is thread-safe in C++11.
    static CSystemProxy *instance = [] {
        const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
        return new CSystemProxy(ZvMakeProxyBackend(desktop), desktop, ZvSystemProxySavedFile());
    }();
    return *instance;
}

void ZvSystemProxyRecover(const QString &saved_file) {
    std::lock_guard<std::mutex> lk(g_mu);
    // An empty argument means the process-wide saved file.
    const QString path = saved_file.isEmpty() ? ZvSystemProxySavedFile() : saved_file;
    if (!QFileInfo::exists(path)) return;
    QString kind, why;
    ZvProxyValues values;
    if (!ZvReadSavedProxy(path, &kind, &values, &why)) {
        ZV_LOG("system proxy: saved settings %s are invalid (%s); deleted", qUtf8Printable(path),
               qUtf8Printable(why));
        QFile::remove(path);
        return;
    }
    // After ZvReadSavedProxy's validation the kind is only "gnome" or "kde", so the else branch
    // serves gnome.
    std::unique_ptr<ZvProxyBackend> backend =
        kind == QLatin1String("kde") ? ZvMakeKdeProxyBackend() : ZvMakeGnomeProxyBackend();
    if (!backend) {
        // Kept for a later start in a session that has the store.
        ZV_LOG("system proxy: saved %s settings cannot be restored here", qUtf8Printable(kind));
        return;
    }
    // On failure the file stays, so a later call tries again.
    if (!backend->Restore(values)) {
        ZV_LOG("system proxy: cannot restore the saved %s settings", qUtf8Printable(kind));
        return;
    }
    QFile::remove(path);
    ZV_LOG("system proxy: previous settings restored");
}
