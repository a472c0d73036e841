// The user's desktop proxy setting, pointed at the local HTTP proxy service on the tunnel core's request.
//
// ZvProxyBackend is the small seam to one desktop's proxy store: GNOME and the desktops built on it keep
// it in GSettings (org.gnome.system.proxy), KDE in its kioslaverc file. The backend is chosen from
// XDG_CURRENT_DESKTOP; on any other desktop nothing is changed and the log says what to set by hand.
//
// CSystemProxy carries out the requests: action 0 points the proxy at "host:port" unless it already
// points there, action 1 takes it away when it points there. Before the first change the user's own
// values are saved to a file in the settings folder (mode 0600); taking the proxy away puts them back and
// deletes the file. A file left behind by a client that ended while the proxy was set is restored by
// ZvSystemProxyRecover() at the next start.
#pragma once

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

// Saved values of one backend: key -> value. Keys missing from the map were not set in the store.
using ZvProxyValues = QMap<QString, QString>;

class ZvProxyBackend {
public:
    virtual ~ZvProxyBackend() = default;
    // "gnome" or "kde": names the backend in the saved file.
    virtual QString Kind() const = 0;
    // Whether the proxy is switched on and its server as "host:port". false when the store cannot be read.
    virtual bool Query(bool *enabled, QString *server) = 0;
    // Switches the proxy on with the server "host:port", or off (the server stays stored).
    virtual bool Set(bool on, const QString &server) = 0;
    // The values a later Restore puts back.
    virtual bool Snapshot(ZvProxyValues *values) = 0;
    virtual bool Restore(const ZvProxyValues &values) = 0;
};

// GSettings backend; null when the org.gnome.system.proxy schemas are not installed.
std::unique_ptr<ZvProxyBackend> ZvMakeGnomeProxyBackend();
// kioslaverc backend; an empty path means $XDG_CONFIG_HOME/kioslaverc (or ~/.config/kioslaverc).
std::unique_ptr<ZvProxyBackend> ZvMakeKdeProxyBackend(const QString &path = QString());

enum class ZvProxyDesktop { None, Gnome, Kde };
// Which store a desktop (the text of XDG_CURRENT_DESKTOP, a ':' separated list) uses.
ZvProxyDesktop ZvProxyDesktopOf(const QString &xdg_current_desktop);
// The backend for that desktop; null when it has none (or its store is not installed).
std::unique_ptr<ZvProxyBackend> ZvMakeProxyBackend(const QString &xdg_current_desktop);

// Checks and reads a saved-values file: the backend kind and its values. false (with why) when the file
// is missing, too large, or holds anything but the known keys of its kind with valid values.
bool ZvReadSavedProxy(const QString &path, QString *kind, ZvProxyValues *values, QString *why);
// Writes it atomically with mode 0600.
bool ZvWriteSavedProxy(const QString &path, const QString &kind, const ZvProxyValues &values);

class CSystemProxy {
public:
    // backend may be null (desktop without a supported store); desktop names it in the log line.
    CSystemProxy(std::unique_ptr<ZvProxyBackend> backend, QString desktop, QString saved_file);

    // The tunnel core's request: disable 0 = point the proxy at host:port, 1 = take it away. Non-zero.
    int OnRequest(const char *host, unsigned port, int disable);
    // Client shutdown: takes the proxy away when it still points at the last requested server.
    void OnShutdown();
    // Whether the proxy is switched on with exactly the server text wanted. Logs what it found.
    bool Query(const QString &wanted);

    QString Wanted() const;
    ZvProxyBackend *Backend() const { return m_backend.get(); }

private:
    bool QueryLocked(const QString &wanted);
    void SwitchOnLocked(const QString &wanted);
    void SwitchOffLocked(const QString &wanted);

    mutable std::mutex m_mu;
    std::unique_ptr<ZvProxyBackend> m_backend;
    QString m_desktop;
    QString m_saved_file;
    QString m_wanted;
    QString m_unsupported_logged;  // the server text the "set it by hand" line was logged for
};

// Where the user's previous values are kept while the proxy is set (settings folder).
QString ZvSystemProxySavedFile();
// The process-wide instance; its backend is chosen from XDG_CURRENT_DESKTOP when it is first used.
CSystemProxy &ZvSystemProxy();
// Restores and deletes a saved-values file left by an earlier run; a bad file is logged and deleted.
// saved_file empty: ZvSystemProxySavedFile(). Called once at program start.
void ZvSystemProxyRecover(const QString &saved_file = QString());
