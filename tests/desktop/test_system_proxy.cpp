// The user's desktop proxy setting on the tunnel core's request: GSettings (memory backend, test schema),
// KDE's kioslaverc in a temporary folder, desktops without a store, and the saved user values that
// switching off and the next start restore.
#include "zv_app_setting.h"
#include "zv_engine_threads.h"
#include "zv_logs.h"
#include "zv_system_proxy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#undef signals
#include <gio/gio.h>

namespace {
// Host handed to every request below; paired with port 24100 it makes up the expected address in
// kOurs and kWanted.
const char *const kHost = "10.7.0.2";
// The host:port form that Query and Set take, and that the unsupported-desktop log line and the
// GNOME "current system proxy" line show.
const QString kWanted = QStringLiteral("10.7.0.2:24100");

// Returns an empty string when the file cannot be opened, so a missing kioslaverc or log reads as
// empty text instead of failing the test here.
QString ReadAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

// True only when the file opened and every byte was written; an existing file is truncated first,
// so the content is replaced rather than appended.
bool WriteAll(const QString &path, const QByteArray &data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// The five GSettings values the client touches, read and written directly.
struct Gnome {
    // Values used here are "none", "manual" and "auto"; the client's own setting is always
    // "manual".
    QString mode;
    QString http_host;
    int http_port = 0;
    QString https_host;
    int https_port = 0;
    // All five fields must match; QCOMPARE and QVERIFY on Gnome values rely on this.
    bool operator==(const Gnome &o) const {
        return mode == o.mode && http_host == o.http_host && http_port == o.http_port &&
               https_host == o.https_host && https_port == o.https_port;
    }
};

QString ToText(const Gnome &g) {
    return QStringLiteral("%1 http=%2:%3 https=%4:%5")
        .arg(g.mode, g.http_host)
        .arg(g.http_port)
        .arg(g.https_host)
        .arg(g.https_port);
}

// Opens one GSettings object per schema, copies the five keys and releases the objects; with the
// memory backend from initTestCase this reads only the test process's own values.
Gnome ReadGnome() {
    Gnome g;
    GSettings *p = g_settings_new("org.gnome.system.proxy");
    GSettings *h = g_settings_new("org.gnome.system.proxy.http");
    GSettings *s = g_settings_new("org.gnome.system.proxy.https");
    // g_settings_get_string returns a newly allocated copy, so it is turned into a QString and
    // then freed with g_free.
    auto str = [](GSettings *o, const char *k) {
        gchar *v = g_settings_get_string(o, k);
        QString r = QString::fromUtf8(v);
        g_free(v);
        return r;
    };
    g.mode = str(p, "mode");
    g.http_host = str(h, "host");
    g.http_port = g_settings_get_int(h, "port");
    g.https_host = str(s, "host");
    g.https_port = g_settings_get_int(s, "port");
    g_object_unref(p);
    g_object_unref(h);
    g_object_unref(s);
    return g;
}

// Writes all five keys through the same three schemas; the temporary UTF-8 buffers live until the
// end of each call statement, so constData stays valid for the call.
void WriteGnome(const Gnome &g) {
    GSettings *p = g_settings_new("org.gnome.system.proxy");
    GSettings *h = g_settings_new("org.gnome.system.proxy.http");
    GSettings *s = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(p, "mode", g.mode.toUtf8().constData());
    g_settings_set_string(h, "host", g.http_host.toUtf8().constData());
    g_settings_set_int(h, "port", g.http_port);
    g_settings_set_string(s, "host", g.https_host.toUtf8().constData());
    g_settings_set_int(s, "port", g.https_port);
    g_object_unref(p);
    g_object_unref(h);
    g_object_unref(s);
}

// What the client is expected to write for kHost and 24100: manual mode with both HTTP and HTTPS
// pointing at the tunnel address.
const Gnome kOurs{QStringLiteral("manual"), QString::fromLatin1(kHost), 24100, QString::fromLatin1(kHost),
                  24100};
}  // namespace

// Lets Gnome serve as a QTest data column type, as addColumn<Gnome> and QFETCH(Gnome, ...) need.
Q_DECLARE_METATYPE(Gnome)

class TestSystemProxy : public QObject {
    Q_OBJECT

private:
    // Holds the runtime folder, the settings folder, the program log and the saved-values file for
    // the whole run; all of it goes when the object is destroyed.
    QTemporaryDir m_dir;
    // Saved-values path handed to the CSystemProxy instances built here, apart from
    // ZvSystemProxySavedFile(), which the engine wiring and the argument-less recovery use.
    QString m_saved;
    // Byte size of the program log at the last Mark().
    qint64 m_log_mark = 0;
    // Set once in initTestCase; every GNOME test skips when it is false, and badSavedFileIgnored
    // then leaves out its GSettings checks.
    bool m_have_schema = false;

    // Program log lines written since the last Mark().
    void Mark() { m_log_mark = QFileInfo(ZvProgramLog().FileName()).size(); }
    // Uses the byte size saved by Mark() as a character offset into the decoded log and returns
    // the non-empty lines after it.
    QStringList NewLines() const {
        QString all = ReadAll(ZvProgramLog().FileName());
        return all.mid(static_cast<int>(m_log_mark)).split(u'\n', Qt::SkipEmptyParts);
    }
    // Counts lines whose last tab-separated part is exactly the text: a line ending in "\topen
    // system proxy" counts, one ending in "\treopen system proxy" does not.
    static int Count(const QStringList &lines, const QString &text) {
        int n = 0;
        for (const QString &l : lines)
            if (l.endsWith(u'\t' + text)) ++n;
        return n;
    }
    // Matches the text anywhere in a line, for messages whose other parts vary, such as the
    // invalid saved-file line.
    static int CountContaining(const QStringList &lines, const QString &text) {
        int n = 0;
        for (const QString &l : lines)
            if (l.contains(text)) ++n;
        return n;
    }
    // A fresh instance per call, all sharing m_saved, so one instance can restore values that an
    // earlier one saved.
    std::unique_ptr<CSystemProxy> GnomeProxy() {
        return std::make_unique<CSystemProxy>(ZvMakeGnomeProxyBackend(), QStringLiteral("GNOME"), m_saved);
    }

private slots:
    // Runs once before all tests; the environment must be set before the first GSettings call,
    // because the backend and schema folder are taken from it.
    void initTestCase() {
        // Before anything uses GSettings: the memory backend, never the user's real settings.
        qputenv("GSETTINGS_BACKEND", "memory");
        // No session bus of the user's: the KDE announcement goes only to the test's own bus.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // An empty ZV_TEST_SCHEMA_DIR leaves GSETTINGS_SCHEMA_DIR unset, so the schemas installed
        // on the system are used.
        if (QByteArray(ZV_TEST_SCHEMA_DIR).size() > 0) qputenv("GSETTINGS_SCHEMA_DIR", ZV_TEST_SCHEMA_DIR);
        QVERIFY(m_dir.isValid());
        // Keeps runtime files of the code under test inside the temporary folder.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
        // The settings folder (saved values) too, also when run by hand.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        // The log goes into the temporary folder; Mark(), NewLines() and the count helpers read
        // that file.
        QVERIFY(ZvProgramLog().Open(m_dir.path()));
        // The "saved" subfolder does not exist at this point; badSavedFileIgnored creates it
        // before writing there.
        m_saved = m_dir.filePath(QStringLiteral("saved/system-proxy.saved"));
        // The GNOME tests treat a null backend from the factory as the schema being absent.
        m_have_schema = ZvMakeGnomeProxyBackend() != nullptr;
    }

    // Runs before every test function and every data row, so saved files left by an earlier test
    // cannot be restored by a later one.
    void init() {
        QFile::remove(m_saved);
        QFile::remove(ZvSystemProxySavedFile());
        // The same values as the "nothing set" row, giving each GNOME test a known starting point.
        if (m_have_schema) WriteGnome({QStringLiteral("none"), QString(), 8080, QString(), 0});
    }

    // Switching on saves what the user had, switching off puts exactly that back and deletes the file.
    void gnomeOnThenOffRestoresUserValues_data() {
        // Possible only because of Q_DECLARE_METATYPE(Gnome).
        QTest::addColumn<Gnome>("user");
        QTest::newRow("nothing set") << Gnome{QStringLiteral("none"), QString(), 8080, QString(), 0};
        // A manual proxy with different HTTP and HTTPS servers, so a restore that mixes up the two
        // fails the comparison.
        QTest::newRow("another proxy") << Gnome{QStringLiteral("manual"), QStringLiteral("proxy.corp"), 3128,
                                                QStringLiteral("sproxy.corp"), 3129};
        // Automatic mode with leftover host and port, which must come back unchanged as well.
        QTest::newRow("automatic") << Gnome{QStringLiteral("auto"), QStringLiteral("old"), 1, QString(), 0};
        // Mode none with a host still stored: the restore must bring back the host and port, not
        // only the mode.
        QTest::newRow("switched off, server kept")
            << Gnome{QStringLiteral("none"), QStringLiteral("proxy.corp"), 3128, QString(), 0};
    }
    // Third argument 0 switches the proxy on and 1 switches it off; each request returns 1 when it
    // is handled.
    void gnomeOnThenOffRestoresUserValues() {
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        QFETCH(Gnome, user);
        WriteGnome(user);
        auto proxy = GnomeProxy();
        Mark();
        // Switching on writes kOurs and logs the user's previous HTTP server before changing it.
        QCOMPARE(proxy->OnRequest(kHost, 24100, 0), 1);
        QCOMPARE(ReadGnome(), kOurs);
        QStringList lines = NewLines();
        QCOMPARE(Count(lines, QStringLiteral("open system proxy")), 1);
        // For the "nothing set" row the expected line is "current system proxy: :8080", since the
        // empty host leaves only the colon before the port.
        QCOMPARE(Count(lines,
                       QStringLiteral("current system proxy: %1:%2").arg(user.http_host).arg(user.http_port)),
                 1);
        QVERIFY(QFileInfo::exists(m_saved));
        // Zero-initialised so no stale field is read if stat fails; the QCOMPARE on its return
        // value catches that case.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_saved).constData(), &st), 0);
        // Masking with 0777 keeps only the permission bits: the saved file must be readable and
        // writable by its owner alone.
        QCOMPARE(st.st_mode & 0777, 0600u);

        Mark();
        QCOMPARE(proxy->OnRequest(kHost, 24100, 1), 1);
        // Compared through ToText so that a failure shows the values actually found.
        QVERIFY2(ReadGnome() == user, qPrintable(ToText(ReadGnome())));
        // A finished restore deletes the saved file, so a later start has nothing to recover.
        QVERIFY(!QFileInfo::exists(m_saved));
        lines = NewLines();
        // The off request logs the found state as enabled once and one stop line.
        QCOMPARE(Count(lines, QStringLiteral("system proxy enabled")), 1);
        QCOMPARE(Count(lines, QStringLiteral("stop system proxy")), 1);
    }

    // Requests that find the system already in the asked state change nothing and log no action.
    void gnomeNothingToDo() {
        // The proxy is built before kOurs is written, so it starts with nothing saved and finds
        // the system already in the asked state.
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        auto proxy = GnomeProxy();
        WriteGnome(kOurs);
        Mark();
        // Logs the state and the address it found, but no "open" line, and writes no saved file
        // because nothing changed.
        QCOMPARE(proxy->OnRequest(kHost, 24100, 0), 1);
        QStringList lines = NewLines();
        QCOMPARE(Count(lines, QStringLiteral("open system proxy")), 0);
        QCOMPARE(Count(lines, QStringLiteral("system proxy enabled")), 1);
        QCOMPARE(Count(lines, QStringLiteral("current system proxy: 10.7.0.2:24100")), 1);
        QVERIFY(!QFileInfo::exists(m_saved));

        // Taking away a proxy that is not ours (the user changed it meanwhile) leaves it alone.
        const Gnome other{QStringLiteral("manual"), QStringLiteral("proxy.corp"), 3128, QString(), 0};
        // A manual proxy on another server: the off request sees it is not the tunnel address and
        // must leave it.
        WriteGnome(other);
        Mark();
        QCOMPARE(proxy->OnRequest(kHost, 24100, 1), 1);
        QCOMPARE(ReadGnome(), other);
        QCOMPARE(Count(NewLines(), QStringLiteral("stop system proxy")), 0);

        // Ours set by an earlier run (no saved values): taking it away switches it off.
        WriteGnome(kOurs);
        // kOurs with no saved file, as an earlier run would leave it.
        Mark();
        QCOMPARE(proxy->OnRequest(kHost, 24100, 1), 1);
        // With nothing saved to restore, only the mode goes to none; the other fields are not
        // checked.
        QCOMPARE(ReadGnome().mode, QStringLiteral("none"));
        QCOMPARE(Count(NewLines(), QStringLiteral("stop system proxy")), 1);
    }

    // A new tunnel address while the proxy is set keeps the user's values from before the first change.
    void gnomeAddressChangeKeepsFirstSavedValues() {
        // Two on requests with different hosts, then one off request.
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        const Gnome user{QStringLiteral("manual"), QStringLiteral("proxy.corp"), 3128, QString(), 0};
        WriteGnome(user);
        auto proxy = GnomeProxy();
        QCOMPARE(proxy->OnRequest(kHost, 24100, 0), 1);
        // The second on request changes the address but must not overwrite the saved values with
        // kOurs.
        QCOMPARE(proxy->OnRequest("10.7.0.9", 24100, 0), 1);
        QCOMPARE(ReadGnome().http_host, QStringLiteral("10.7.0.9"));
        QCOMPARE(proxy->OnRequest("10.7.0.9", 24100, 1), 1);
        // The off request restores the values from before the first on request, not the first
        // tunnel address.
        QCOMPARE(ReadGnome(), user);
    }

    // Client end: the proxy is taken away when it is still ours, and left when the user replaced it.
    void gnomeShutdown() {
        // Mode none but a stored server, which must survive both shutdown cases unchanged.
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        const Gnome user{QStringLiteral("none"), QStringLiteral("proxy.corp"), 3128, QString(), 0};
        WriteGnome(user);
        {
            auto proxy = GnomeProxy();
            // Without an earlier on request nothing was saved, so the settings stay as the user
            // left them.
            proxy->OnShutdown();  // never asked: nothing to do
            QCOMPARE(ReadGnome(), user);
            QCOMPARE(proxy->OnRequest(kHost, 24100, 0), 1);
            Mark();
            // The proxy is still the one this instance set, so shutdown restores the user's values
            // and logs one stop line.
            proxy->OnShutdown();
            QCOMPARE(ReadGnome(), user);
            QCOMPARE(Count(NewLines(), QStringLiteral("stop system proxy")), 1);
        }
        {
            auto proxy = GnomeProxy();
            QCOMPARE(proxy->OnRequest(kHost, 24100, 0), 1);
            // The user replaces the proxy after the client set it; shutdown must keep this.
            const Gnome replaced{QStringLiteral("manual"), QStringLiteral("mine"), 1, QString(), 0};
            WriteGnome(replaced);
            Mark();
            proxy->OnShutdown();
            QCOMPARE(ReadGnome(), replaced);
            // No stop line: the replaced proxy is not the tunnel address, so it is not treated as
            // the client's.
            QCOMPARE(Count(NewLines(), QStringLiteral("stop system proxy")), 0);
        }
    }

    // The tunnel thread's handler and destructor drive the process-wide instance (desktop from the
    // environment, saved values in the settings folder).
    void engineThreadWiring() {
        // Uses ZvSystemProxySavedFile(), which lies under the temporary settings folder from
        // initTestCase.
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        // Picks GNOME through the desktop list, as desktopChoice checks; the variable stays set
        // for the later tests.
        qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        const Gnome user{QStringLiteral("manual"), QStringLiteral("proxy.corp"), 3128, QString(), 0};
        WriteGnome(user);
        {
            // Its destruction at the end of the block restores the user's values, as the checks
            // after the block show.
            CWanThread wan;
            // Static handler called as the tunnel core would; non-zero means handled.
            QVERIFY(CWanThread::HandleHttpProxy(kHost, 24100, 0) != 0);
            QCOMPARE(ReadGnome(), kOurs);
            QVERIFY(QFileInfo::exists(ZvSystemProxySavedFile()));
        }
        // Checked after the block, so the restore comes from the CWanThread destructor.
        QCOMPARE(ReadGnome(), user);
        QVERIFY(!QFileInfo::exists(ZvSystemProxySavedFile()));
    }

    // A client that ended while the proxy was set: the next start puts the user's values back.
    void gnomeRecoverAfterCrash() {
        // HTTPS values differ from HTTP here, so all five fields have to come back from the saved
        // file.
        if (!m_have_schema) QSKIP("no org.gnome.system.proxy schema");
        const Gnome user{QStringLiteral("manual"), QStringLiteral("proxy.corp"), 3128,
                         QStringLiteral("s.corp"), 443};
        WriteGnome(user);
        {
            // Saves to ZvSystemProxySavedFile(), the path that the argument-less recovery reads.
            CSystemProxy crashed(ZvMakeGnomeProxyBackend(), QStringLiteral("GNOME"),
                                 ZvSystemProxySavedFile());
            QCOMPARE(crashed.OnRequest(kHost, 24100, 0), 1);
        }  // dropped without switching off
        // Dropping the instance left the tunnel proxy set and the saved file in place.
        QCOMPARE(ReadGnome(), kOurs);
        Mark();
        // Applies the saved values, deletes the file and logs one line.
        ZvSystemProxyRecover();
        QCOMPARE(ReadGnome(), user);
        QVERIFY(!QFileInfo::exists(ZvSystemProxySavedFile()));
        QCOMPARE(Count(NewLines(), QStringLiteral("system proxy: previous settings restored")), 1);
        Mark();
        // With the file gone, recovery does nothing and logs nothing.
        ZvSystemProxyRecover();  // nothing left
        QCOMPARE(NewLines().size(), 0);
    }

    // A saved file that is not exactly what the client writes is deleted and never applied.
    void badSavedFileIgnored_data() {
        // Each row is a full file body; all but the "kind" rows start with "kind=gnome".
        QTest::addColumn<QByteArray>("content");
        // Five well-formed GNOME keys; each row breaks exactly one rule in this body or its kind
        // line.
        const QByteArray good = "mode=none\nhttp_host=a\nhttp_port=1\nhttps_host=b\nhttps_port=2\n";
        // Adds 5000 bytes to an otherwise valid file, so only the size is at fault.
        QTest::newRow("too large") << "kind=gnome\n" + good + QByteArray(5000, '#');
        QTest::newRow("unknown key") << "kind=gnome\n" + good + "ignore-hosts=x\n";
        // 70000 is above the largest TCP port, 65535.
        QTest::newRow("port out of range")
            << "kind=gnome\n" + QByteArray(good).replace("http_port=1", "http_port=70000");
        QTest::newRow("port not a number")
            << "kind=gnome\n" + QByteArray(good).replace("http_port=1", "http_port=1x");
        QTest::newRow("bad mode") << "kind=gnome\n" + QByteArray(good).replace("mode=none", "mode=evil");
        QTest::newRow("key missing") << "kind=gnome\n" + QByteArray(good).replace("https_port=2\n", "");
        QTest::newRow("key twice") << "kind=gnome\n" + good + "mode=manual\n";
        // The replace changes only "http_host=a", since the HTTPS line reads "https_host=b".
        QTest::newRow("control character")
            << "kind=gnome\n" + QByteArray(good).replace("host=a", "host=a\x01");
        // A lone 0xff byte never occurs in valid UTF-8.
        QTest::newRow("not UTF-8") << "kind=gnome\n" + QByteArray(good).replace("host=a", "host=a\xff");
        QTest::newRow("unknown kind") << "kind=windows\n" + good;
        QTest::newRow("no kind") << good;
        QTest::newRow("not key=value") << QByteArray("kind=gnome\ngarbage\n");
        QTest::newRow("kde key on gnome") << "kind=gnome\n" + good + "ProxyType=1\n";
        // Valid KDE kind with a ProxyType outside what the client writes.
        QTest::newRow("kde bad type") << QByteArray("kind=kde\nProxyType=9\n");
        QTest::newRow("empty") << QByteArray();
    }
    // Runs with or without the GNOME schema; with it, the settings must stay at kOurs whatever the
    // file says.
    void badSavedFileIgnored() {
        QFETCH(QByteArray, content);
        // Creates the "saved" subfolder, which nothing else creates before this.
        QDir().mkpath(QFileInfo(m_saved).absolutePath());
        QVERIFY(WriteAll(m_saved, content));
        Gnome before;
        if (m_have_schema) {
            WriteGnome(kOurs);
            before = ReadGnome();
        }
        Mark();
        // Recovery with an explicit path, so the file in m_saved is the one checked.
        ZvSystemProxyRecover(m_saved);
        QVERIFY(!QFileInfo::exists(m_saved));
        if (m_have_schema) QCOMPARE(ReadGnome(), before);
        // Exactly one "are invalid" line per bad file, whatever else the line carries.
        QCOMPARE(CountContaining(NewLines(), QStringLiteral("are invalid")), 1);
    }

    // KDE: the proxy keys of kioslaverc change, every other line stays, and switching off gives back the
    // file as it was.
    void kdeOnThenOff() {
        // Each KDE test uses its own temporary kioslaverc path, so no user's KDE file is read or
        // written.
        QTemporaryDir cfg;
        const QString path = cfg.filePath(QStringLiteral("kioslaverc"));
        // Three groups with blank lines between them; switching off must give back every byte of
        // this text.
        const QByteArray original =
            "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1\nProxyType=0\n\n"
            "[$Version]\nupdate_info=kioslave.upd:a\n";
        QVERIFY(WriteAll(path, original));
        CSystemProxy proxy(ZvMakeKdeProxyBackend(path), QStringLiteral("KDE"), m_saved);
        Mark();
        QCOMPARE(proxy.OnRequest(kHost, 24100, 0), 1);
        const QString on = ReadAll(path);
        QVERIFY2(on.contains(
                     QStringLiteral("[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1\nProxyType=1\n"
                                    "httpProxy=http://10.7.0.2 24100\nhttpsProxy=http://10.7.0.2 24100\n")),
                 qPrintable(on));
        // The groups before and after the proxy group stay as they were.
        QVERIFY(on.startsWith(QStringLiteral("[General]\nfoo=bar\n")));
        QVERIFY(on.endsWith(QStringLiteral("[$Version]\nupdate_info=kioslave.upd:a\n")));
        QCOMPARE(Count(NewLines(), QStringLiteral("open system proxy")), 1);
        // Query with the wanted address succeeds once the file points at the tunnel.
        QVERIFY(proxy.Query(kWanted));

        QCOMPARE(proxy.OnRequest(kHost, 24100, 1), 1);
        // Compared as bytes: switching off restores the file exactly, blank lines included.
        QCOMPARE(ReadAll(path).toUtf8(), original);
        QVERIFY(!QFileInfo::exists(m_saved));
    }

    // Values KDE itself writes are read back as host:port; a missing file is created with the group.
    void kdeReadsAndCreates() {
        QTemporaryDir cfg;
        // The "sub" folder does not exist yet, so the file cannot exist either.
        const QString path = cfg.filePath(QStringLiteral("sub/kioslaverc"));
        auto backend = ZvMakeKdeProxyBackend(path);
        bool enabled = true;
        QString server;
        // A missing file is read successfully as a disabled proxy.
        QVERIFY(backend->Query(&enabled, &server));
        QVERIFY(!enabled);
        QDir().mkpath(QFileInfo(path).absolutePath());
        for (const char *entry : {"http://proxy.corp:3128", "http://proxy.corp 3128", "proxy.corp 3128"}) {
            QVERIFY(WriteAll(path, QByteArray("[Proxy Settings]\nProxyType=1\nhttpProxy=") + entry + "\n"));
            QVERIFY(backend->Query(&enabled, &server));
            QVERIFY(enabled);
            QCOMPARE(server, QStringLiteral("proxy.corp:3128"));
        }
        QFile::remove(path);
        // Set on a missing file creates it with just the proxy group; the keys appear in the order
        // written, with ProxyType last.
        QVERIFY(backend->Set(true, kWanted));
        QCOMPARE(ReadAll(path), QStringLiteral("[Proxy Settings]\nhttpProxy=http://10.7.0.2 24100\n"
                                               "httpsProxy=http://10.7.0.2 24100\nProxyType=1\n"));
    }

    // Running KDE programs are told on the session bus; checked on a private bus when dbus-daemon exists.
    void kdeAnnouncesOnSessionBus() {
        // Holds the private bus socket and the kioslaverc for this test.
        QTemporaryDir cfg;
        QProcess daemon;
        // --nofork keeps the daemon a child process that can be ended at the end of the test, and
        // --print-address=1 writes the bus address to stdout.
        daemon.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
             QStringLiteral("--address=unix:path=") + cfg.filePath(QStringLiteral("bus"))});
        // Without dbus-daemon installed the test is skipped instead of failing.
        if (!daemon.waitForStarted(3000)) QSKIP("no dbus-daemon");
        QVERIFY(daemon.waitForReadyRead(5000));
        // The address is the first line the daemon prints.
        const QByteArray address = daemon.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // From here the client's KDE announcement goes to this private bus; the variable is unset
        // again at the end.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        GError *err = nullptr;
        // A second connection on the same bus that only listens; it registers as an ordinary bus
        // client.
        GDBusConnection *listener = g_dbus_connection_new_for_address_sync(
            address.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        QVERIFY2(listener, err ? err->message : "");
        int seen = 0;
        // Any sender, but only reparseSlaveConfiguration on org.kde.KIO.Scheduler at
        // /KIO/Scheduler.
        guint sub = g_dbus_connection_signal_subscribe(
            listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *params, gpointer data) {
                // Counts only signals carrying one string argument, so a signal with other
                // arguments does not count.
                if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) ++*static_cast<int *>(data);
            },
            &seen, nullptr);
        // The match rule reaches the bus before the signal is sent.
        GVariant *r = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A null result means the call failed; the test then relies on the match rule arriving in
        // time anyway.
        if (r) g_variant_unref(r);

        // The file does not exist yet; the switch-on creates it.
        CSystemProxy proxy(ZvMakeKdeProxyBackend(cfg.filePath(QStringLiteral("kioslaverc"))),
                           QStringLiteral("KDE"), m_saved);
        QCOMPARE(proxy.OnRequest(kHost, 24100, 0), 1);
        // The comma expression runs one non-blocking main context iteration, which delivers
        // pending signals, and then reads seen; QTRY repeats this until seen is 1 or five seconds
        // pass.
        QTRY_COMPARE_WITH_TIMEOUT((g_main_context_iteration(nullptr, FALSE), seen), 1, 5000);
        QCOMPARE(proxy.OnRequest(kHost, 24100, 1), 1);
        // Switching off announces again, raising the count to 2.
        QTRY_COMPARE_WITH_TIMEOUT((g_main_context_iteration(nullptr, FALSE), seen), 2, 5000);

        // Removes the subscription before the connection is released, so the callback cannot touch
        // seen afterwards.
        g_dbus_connection_signal_unsubscribe(listener, sub);
        g_object_unref(listener);
        // Later tests must not send to this bus once the daemon is gone.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        daemon.terminate();
        daemon.waitForFinished(3000);
    }

    // No store on this desktop: one line saying what to set by hand, and the engine still gets success.
    void unsupportedDesktop() {
        // No backend: the desktop has no store the client can change.
        CSystemProxy proxy(nullptr, QStringLiteral("XFCE"), m_saved);
        Mark();
        // Two on requests, one off request and a shutdown, yet only the first request logs
        // anything.
        QCOMPARE(proxy.OnRequest(kHost, 24100, 0), 1);
        QCOMPARE(proxy.OnRequest(kHost, 24100, 0), 1);
        QCOMPARE(proxy.OnRequest(kHost, 24100, 1), 1);
        proxy.OnShutdown();
        const QStringList lines = NewLines();
        // Exactly one line, so repeated requests log nothing more.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(
            Count(lines, QStringLiteral("system proxy: desktop XFCE not supported; set the HTTP proxy to "
                                        "10.7.0.2:24100 by hand")),
            1);
        // Nothing is saved, since nothing was changed.
        QVERIFY(!QFileInfo::exists(m_saved));
    }

    void desktopChoice_data() {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<int>("kind");
        // Compared as int because the data columns hold int, not the enum.
        const int none = int(ZvProxyDesktop::None), gnome = int(ZvProxyDesktop::Gnome),
                  kde = int(ZvProxyDesktop::Kde);
        QTest::newRow("KDE") << QStringLiteral("KDE") << kde;
        QTest::newRow("GNOME") << QStringLiteral("GNOME") << gnome;
        // A colon-separated list containing GNOME counts as GNOME.
        QTest::newRow("ubuntu:GNOME") << QStringLiteral("ubuntu:GNOME") << gnome;
        QTest::newRow("X-Cinnamon") << QStringLiteral("X-Cinnamon") << gnome;
        QTest::newRow("MATE") << QStringLiteral("MATE") << gnome;
        QTest::newRow("Budgie:GNOME") << QStringLiteral("Budgie:GNOME") << gnome;
        QTest::newRow("Pantheon") << QStringLiteral("Pantheon") << gnome;
        QTest::newRow("Unity") << QStringLiteral("Unity") << gnome;
        QTest::newRow("XFCE") << QStringLiteral("XFCE") << none;
        QTest::newRow("LXQt") << QStringLiteral("LXQt") << none;
        // An empty desktop name means no store.
        QTest::newRow("unset") << QString() << none;
        // The name must match a known desktop exactly; a name that only starts with GNOME does not
        // count.
        QTest::newRow("GNOMEISH") << QStringLiteral("GNOMEISH") << none;
    }
    void desktopChoice() {
        QFETCH(QString, desktop);
        QFETCH(int, kind);
        QCOMPARE(int(ZvProxyDesktopOf(desktop)), kind);
    }

    // Requests with an address that must not reach the desktop's settings are refused.
    void badRequest_data() {
        QTest::addColumn<QByteArray>("host");
        // QByteArray().constData() points at an empty string, not null, so this flag decides when
        // nullptr is passed.
        QTest::addColumn<bool>("null");
        QTest::addColumn<unsigned>("port");
        QTest::newRow("null host") << QByteArray() << true << 24100u;
        QTest::newRow("empty host") << QByteArray("") << false << 24100u;
        // A space would split the host from the port in KDE's "host port" form.
        QTest::newRow("space") << QByteArray("10.0.0.1 80") << false << 24100u;
        // A newline would begin another key line, here ProxyType, in kioslaverc.
        QTest::newRow("newline") << QByteArray("a\nProxyType=1") << false << 24100u;
        // Above 65535, so it is no valid TCP port.
        QTest::newRow("port too large") << QByteArray(kHost) << false << 70000u;
    }
    void badRequest() {
        QFETCH(QByteArray, host);
        QFETCH(bool, null);
        QFETCH(unsigned, port);
        QTemporaryDir cfg;
        const QString path = cfg.filePath(QStringLiteral("kioslaverc"));
        CSystemProxy proxy(ZvMakeKdeProxyBackend(path), QStringLiteral("KDE"), m_saved);
        // A refused request returns 0.
        QCOMPARE(proxy.OnRequest(null ? nullptr : host.constData(), port, 0), 0);
        // Refused before anything is written: no kioslaverc is created and no values are saved.
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(m_saved));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSystemProxy)
#include "test_system_proxy.moc"
