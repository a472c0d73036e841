// Settings store, thread base, stop order, logs and start-up pieces of the desktop client.
#include "zv_app_setting.h"
#include "zv_base_thread.h"
#include "zv_crash.h"
#include "zv_logs.h"
#include "zv_main_threads.h"
#include "zv_secret_box.h"
#include "zv_startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <mutex>
#include <vector>

namespace {
// Returns the whole file decoded as UTF-8, or an empty string when it cannot be opened, so a
// missing file and an empty file compare the same in the checks below.
QString ReadAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

// A worker that loops on Wait() until told to stop, counting its rounds.
class LoopThread : public CBaseThread {
public:
    // Stopping here, before the base destructor runs, lets the body end while Run and OnStop still
    // resolve to this class.
    ~LoopThread() override { Stop(true); }
    // Incremented once for each Wait that returns true; tests poll it to see that the body is
    // looping.
    std::atomic<int> rounds{0};
    // Set from OnStop so a test can confirm that the stop hook ran during Stop.
    std::atomic<bool> stop_hook{false};
    // Timeout for each Wait, read again on every round, so a test can raise it while the thread
    // runs.
    int wait_ms = 5;

protected:
    // Loops while the running flag is set and Wait reports keep running; either a cleared flag or
    // a signalled stop ends the body.
    void Run() override {
        while (m_running && Wait(wait_ms)) ++rounds;
    }
    // Records the hook, then defers to the base OnStop so its stop behaviour is kept.
    void OnStop() override {
        stop_hook = true;
        CBaseThread::OnStop();
    }
};

// Records the order in which the stop order reaches its threads.
class TaggedThread : public CBaseThread {
public:
    // The trace vector and mutex are shared by all tagged threads and by the test's own notes, so
    // one ordered record holds both kinds of entry.
    TaggedThread(std::vector<std::string> *trace, std::mutex *mu, std::string tag)
        : m_trace(trace), m_mu(mu), m_tag(std::move(tag)) {}
    ~TaggedThread() override { Stop(true); }

protected:
    void Run() override {
        // Blocks in Wait with a long timeout; the body leaves only when Wait reports the stop.
        while (Wait(1000)) {
        }
    }
    void OnStop() override {
        // The lock keeps these appends from racing with the test's note lambda on the shared
        // vector.
        std::lock_guard<std::mutex> lk(*m_mu);
        m_trace->push_back("stop " + m_tag);
        CBaseThread::OnStop();
    }

private:
    std::vector<std::string> *m_trace;
    std::mutex *m_mu;
    std::string m_tag;
};
}  // namespace

// Qt Test runs each private slot as a test; init runs before every one, and a slot named X_data
// supplies the rows for X.
class TestDesktopCore : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // Deletes the settings file and the machine key so that each test starts from defaults and
        // a fresh secret.
        QFile::remove(CRegFile().FileName());
        QFile::remove(QDir(CRegFile().Folder()).filePath("machine.key"));
    }

    void settingsDefaults() {
        CAppSetting s;
        // Load is given the time it treats as now; the token age check in tokenAge depends on it.
        s.Load(1000);
        QCOMPARE(s.tray, 1u);
        QCOMPARE(s.rememberme, 1u);
        QCOMPARE(s.autologin, 0u);
        QCOMPARE(s.autostart, 0u);
        QCOMPARE(s.automin, 0u);
        QCOMPARE(s.autoupdate, 0u);
        QCOMPARE(s.logkeep, 0u);
        QCOMPARE(s.port, 0u);
        QCOMPARE(s.brower, 0u);
        QCOMPARE(s.expired, int64_t{0});
        QVERIFY(s.token.isEmpty());
        QVERIFY(s.userid.isEmpty());
        QCOMPARE(s.timeurl, QString::fromUtf8(kDefaultTimeUrl));
        // The default version is the Major, Minor and Build numbers joined by dots.
        QCOMPARE(s.version, QStringLiteral("%1.%2.%3").arg(s.Major()).arg(s.Minor()).arg(s.Build()));
        // Only the tail of the path is checked, so the test holds under any config root the
        // environment gives.
        QVERIFY(CRegFile().FileName().endsWith("zarvo6/sdwan.ini"));
    }

    void settingsRoundTrip() {
        CAppSetting a;
        a.Load(1000);
        a.ifname = "tun-zv";
        a.tag = "t1";
        a.tray = 0;
        a.autostart = 1;
        a.automin = 1;
        a.autoupdate = 1;
        a.rememberme = 1;
        a.autologin = 1;
        a.logkeep = 1;
        a.brower = 1;
        a.custompath = "/usr/bin/firefox";
        a.token = "abcdefghijklmnop";
        // Every byte of this value differs, so a byte-order mistake would show in the raw check
        // below.
        a.expired = 0x0102030405060708LL;
        a.SaveAll();
        // The user name is saved apart from SaveAll, and it still comes back in userid because
        // rememberme is 1.
        a.SaveUserName("13800000000");

        CAppSetting b;
        // The load time is 10 s past expired, so the token is fresh and, with autologin set,
        // passes the age rule tested in tokenAge.
        b.Load(0x0102030405060708LL + 10);
        QCOMPARE(b.ifname, a.ifname);
        QCOMPARE(b.tag, a.tag);
        QCOMPARE(b.tray, 0u);
        QCOMPARE(b.autostart, 1u);
        QCOMPARE(b.automin, 1u);
        QCOMPARE(b.autoupdate, 1u);
        QCOMPARE(b.autologin, 1u);
        QCOMPARE(b.logkeep, 1u);
        QCOMPARE(b.brower, 1u);
        QCOMPARE(b.custompath, a.custompath);
        QCOMPARE(b.token, a.token);
        QCOMPARE(b.expired, a.expired);
        QCOMPARE(b.userid, QStringLiteral("13800000000"));

        // expired is 8 little-endian bytes
        auto raw = CRegFile().ReadBytes("expired");
        // ReadBytes gives an empty result when the key is absent, so this confirms that SaveAll
        // stored expired as raw bytes.
        QVERIFY(raw);
        QCOMPARE(raw->toHex(), QByteArray("0807060504030201"));
    }

    void tokenIsSealedAtRest() {
        CAppSetting a;
        a.Load(100);
        a.autologin = 1;
        a.token = "secret-token-value-123";
        a.expired = 100;
        a.SaveToken();
        QString ini = ReadAll(CRegFile().FileName());
        QVERIFY(!ini.contains("secret-token-value-123"));
        // Sealed values carry the enc1: prefix in the file instead of the clear token.
        QVERIFY(ini.contains("enc1:"));
        QString key = QDir(CRegFile().Folder()).filePath("machine.key");
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(key).constData(), &st), 0);
        // The key file must have owner-only read and write permissions and hold exactly 32 bytes.
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(st.st_size, 32);

        // Another machine (another secret) cannot open it: the token reads as empty, nothing crashes.
        QFile::remove(key);
        CAppSetting b;
        b.Load(100);
        QVERIFY(b.token.isEmpty());

        // A damaged value reads as empty too.
        CRegFile().WriteText("token", "enc1:@@@notbase64");
        // A fresh object, so nothing from the earlier loads carries over into the damaged-value
        // check.
        CAppSetting c;
        c.Load(100);
        QVERIFY(c.token.isEmpty());
    }

    // Rows pair an age (now minus expired) with whether the token survives Load. With autologin
    // on, the limit is 604800 s, inclusive, and a future expiry (a negative age) is kept. With
    // autologin off, even a 10 s old token is dropped.
    void tokenAge_data() {
        QTest::addColumn<uint>("autologin");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("kept");
        QTest::newRow("1 exactly 7 days") << 1u << qint64(604800) << true;
        QTest::newRow("2 one second more") << 1u << qint64(604801) << false;
        QTest::newRow("3 in the future") << 1u << qint64(-3600) << true;
        QTest::newRow("4 fresh, no autologin") << 0u << qint64(10) << false;
    }
    void tokenAge() {
        QFETCH(uint, autologin);
        QFETCH(qint64, age);
        QFETCH(bool, kept);
        // A fixed clock maps each age to an exact expired value; row 2 gives 2000000000 - 604801 =
        // 1999395199.
        const int64_t now = 2000000000;
        CAppSetting a;
        a.Load(now);
        a.autologin = autologin;
        a.token = "tokentokentoken";
        a.expired = now - age;
        a.SaveToken();
        CAppSetting b;
        b.Load(now);
        // kept means the token is non-empty after Load.
        QCOMPARE(!b.token.isEmpty(), kept);
        // The stored value stays until the next save.
        QVERIFY(CRegFile().Contains("token"));
    }

    // A user name loads only when rememberme is 1 and it is shorter than 40 characters: 39
    // characters are kept and 40 are dropped.
    void userName_data() {
        QTest::addColumn<uint>("remember");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("1 remembered") << 1u << "13800000000"
                                      << "13800000000";
        QTest::newRow("2 rememberme off") << 0u << "13800000000"
                                          << "";
        QTest::newRow("3 40 characters") << 1u << QString(40, 'a') << "";
        QTest::newRow("4 39 characters") << 1u << QString(39, 'a') << QString(39, 'a');
    }
    void userName() {
        QFETCH(uint, remember);
        QFETCH(QString, stored);
        QFETCH(QString, loaded);
        CRegFile r;
        // Writes straight to the store, past CAppSetting's save paths, so Load alone decides what
        // userid becomes.
        r.WriteNumber("rememberme", remember);
        r.WriteText("userid", stored);
        CAppSetting s;
        // The time passed does not matter here because no token is stored.
        s.Load(0);
        QCOMPARE(s.userid, loaded);
    }

    void badStoredValuesGiveDefaults() {
        CRegFile r;
        // A non-numeric value falls back to the tray default of 1, and an expired value shorter
        // than 8 bytes reads as 0.
        r.WriteText("tray", "not-a-number");
        r.WriteText("expired", "short");
        CAppSetting s;
        s.Load(0);
        QCOMPARE(s.tray, 1u);
        QCOMPARE(s.expired, int64_t{0});
        // writing an empty text removes the value
        r.WriteText("tag", "x");
        QVERIFY(r.Contains("tag"));
        r.WriteText("tag", "");
        QVERIFY(!r.Contains("tag"));
    }

    void autostartEntry() {
        CAppSetting s;
        s.Load(0);
        // A space in the path exercises the quoting of the Exec line.
        s.exePath = "/opt/zarvo dir/zarvowan";
        QVERIFY(s.WriteAutostart(true));
        // AutostartFile is static, so the entry's path does not depend on the object.
        QString on = ReadAll(CAppSetting::AutostartFile());
        QVERIFY(CAppSetting::AutostartFile().endsWith("autostart/zarvowan.desktop"));
        QVERIFY(on.contains("Exec=\"/opt/zarvo dir/zarvowan\""));
        QVERIFY(on.contains("Hidden=false"));
        // Off keeps the entry but disables it.
        QVERIFY(s.WriteAutostart(false));
        QString off = ReadAll(CAppSetting::AutostartFile());
        QVERIFY(off.contains("Hidden=true"));
        QVERIFY(off.contains("X-GNOME-Autostart-enabled=false"));
        // Characters with a meaning in Exec= are escaped.
        s.exePath = "/tmp/a$b%c";
        QVERIFY(s.WriteAutostart(true));
        // In the file, the dollar sign gets two backslashes before it (four in this C++ literal),
        // and the percent sign is doubled.
        QVERIFY(ReadAll(CAppSetting::AutostartFile()).contains("Exec=\"/tmp/a\\\\$b%%c\""));
    }

    // Covers the whole life cycle: Stop with no thread, Start, a Stop that interrupts a long Wait,
    // and a second Start on the same object.
    void threadStartStopWait() {
        LoopThread t;
        QVERIFY(!t.HasThread());
        // Stop on a never-started object returns true.
        QVERIFY(t.Stop(true));  // no thread: nothing to do
        QVERIFY(t.Start(true));
        QVERIFY(t.IsRunning());
        QTRY_VERIFY(t.rounds > 2);
        // The id is polled rather than read once, so the check tolerates it being set after Start
        // returns.
        QTRY_VERIFY(t.ThreadId() != 0);
        t.wait_ms = 60000;  // the body now blocks in Wait: only the stop event can end it in time
        // Waits for one more round so that the body has taken up the 60 s timeout before Stop is
        // timed.
        QTRY_VERIFY(t.rounds > 3);
        QElapsedTimer el;
        el.start();
        QVERIFY(t.Stop(true));
        // Five seconds is far below the 60 s wait, so passing shows that Stop woke the body
        // through the event rather than by timeout.
        QVERIFY(el.elapsed() < 5000);
        QVERIFY(t.stop_hook);
        QVERIFY(!t.IsRunning());
        QVERIFY(!t.HasThread());
        // It can be started again, and the event is reset by the new start.
        t.wait_ms = 5;
        // A snapshot, so the next check counts only the rounds of the new run.
        int before = t.rounds;
        QVERIFY(t.Start(true));
        QTRY_VERIFY(t.rounds > before + 2);
        QVERIFY(t.Stop(true));
    }

    void threadWaitResults() {
        // Without an event Wait sleeps and reports "keep running".
        struct Probe : CBaseThread {
            ~Probe() override { Stop(true); }
            std::atomic<int> res{-1};
            // Stores the result of a 1 ms Wait; 1 means keep running, and the initial -1 shows the
            // body has not finished yet.
            void Run() override { res = Wait(1); }
        } p;
        QVERIFY(p.Start(false));
        QTRY_COMPARE(p.res.load(), 1);
        QVERIFY(p.Stop(true));
    }

    void threadStopTimeout() {
        // A body that ignores the stop request: Stop gives up after the bounded wait, the destructor
        // still waits for it so the object never disappears under a running body.
        struct Stubborn : CBaseThread {
            ~Stubborn() override {
                release = true;
                Stop(true);
            }
            std::atomic<bool> release{false};
            void Run() override {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        };
        // A heap object, so the test decides when the destructor runs, after the failed Stop.
        auto *s = new Stubborn;
        // Only 50 ms are allowed for the body to end before Stop gives up.
        s->SetStopWaitMs(50);
        QVERIFY(s->Start(true));
        // Stop returns false on timeout, and the thread stays attached, as HasThread shows.
        QVERIFY(!s->Stop(true));
        QVERIFY(s->HasThread());
        // The destructor sets release before stopping, which is what lets its Stop finish.
        delete s;
    }

    // Runs ZvStopMainThreads over five tagged threads and compares the interleaving of its log
    // lines, hooks and OnStop calls against a fixed list.
    void stopOrder() {
        std::vector<std::string> trace;
        std::mutex mu;
        TaggedThread divert(&trace, &mu, "divert"), sampler(&trace, &mu, "sampler"),
            timer(&trace, &mu, "timer"), accel(&trace, &mu, "accel"), tunnel(&trace, &mu, "tunnel");
        for (CBaseThread *t :
             std::initializer_list<CBaseThread *>{&divert, &sampler, &timer, &accel, &tunnel})
            QVERIFY(t->Start(true));
        // The braced order gives each thread its slot: divert, sampler, timer, accel, tunnel.
        ZvMainThreads th{&divert, &sampler, &timer, &accel, &tunnel};
        ZvStopHooks h;
        auto note = [&](const std::string &s) {
            std::lock_guard<std::mutex> lk(mu);
            trace.push_back(s);
        };
        // Each hook only appends a label, so the trace shows when it fires relative to the
        // threads' OnStop entries.
        h.before = [&] { note("before"); };
        h.divert_inactive = [&] { note("inactive"); };
        h.hide_window = [&] { note("hide"); };
        h.log = [&](const char *s) { note(s); };
        ZvStopMainThreads(th, h);
        // Expected order: the before hook, then for each thread a numbered log line followed by
        // its stop. The inactive hook falls between the first log line and the divert stop, hide
        // falls between the fifth log line and the tunnel stop, and a final log line closes the
        // list.
        std::vector<std::string> want = {"before",         "close thread 1",  "inactive",       "stop divert",
                                         "close thread 2", "stop sampler",    "close thread 3", "stop timer",
                                         "close thread 4", "stop accel",      "close thread 5", "hide",
                                         "stop tunnel",    "close thread end"};
        QCOMPARE(trace, want);
        // After the stop order, no thread object still holds a running thread.
        for (CBaseThread *t :
             std::initializer_list<CBaseThread *>{&divert, &sampler, &timer, &accel, &tunnel})
            QVERIFY(!t->HasThread());
        // Missing threads (no line selected) are skipped, the log lines stay.
        trace.clear();
        ZvMainThreads none;
        ZvStopMainThreads(none, h);
        // The nine remaining entries are the before, inactive and hide hooks plus the six log
        // lines (14 minus the 5 stops).
        QCOMPARE(trace.size(), size_t{9});
    }

    // The ring keeps 1023 lines. After 1030 adds, the oldest kept line is "7" (1030 - 1023), and
    // ReadSince moves the cursor to the total number added, 1030.
    void engineLogRing() {
        CEngineLogList l;
        for (int i = 0; i < 1030; ++i) l.AddPrepared(QString::number(i));
        QCOMPARE(l.Count(), 1023);
        uint64_t seq = 0;
        QStringList all = l.ReadSince(&seq);
        QCOMPARE(all.size(), 1023);
        QCOMPARE(all.first(), QStringLiteral("7"));
        QCOMPARE(all.last(), QStringLiteral("1029"));
        QCOMPARE(seq, uint64_t{1030});
        // Add prefixes an HH:MM:SS time and joins time, level and text with spaces, while
        // AddPrepared stores the text as given.
        l.Add("WARN", "disk");
        QStringList more = l.ReadSince(&seq);
        QCOMPARE(more.size(), 1);
        QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d WARN disk$").match(more[0]).hasMatch());
        // A reader that fell more than a ring behind resumes at the oldest kept line.
        uint64_t old = 3;
        // After 2000 more lines, a cursor of 3 is far behind the oldest kept line, so only the
        // ring's 1023 lines come back.
        for (int i = 0; i < 2000; ++i) l.AddPrepared("x");
        QCOMPARE(l.ReadSince(&old).size(), 1023);
        l.Clear();
        QCOMPARE(l.Count(), 0);
        // After Clear, reading from the old cursor returns nothing.
        QVERIFY(l.ReadSince(&seq).isEmpty());
    }

    void engineLogFileRetention() {
        QTemporaryDir dir;
        QString f = dir.filePath("zarvocore.log");
        for (int round = 0; round < 2; ++round) {
            // With logkeep true, each open appends to the existing file, so the lines of both
            // rounds remain.
            ZvOpenEngineLogs(dir.path(), /*logkeep=*/true);
            ZvTunnelLog().AddPrepared(QStringLiteral("kept %1").arg(round));
            ZvCloseEngineLogs();
        }
        QCOMPARE(ReadAll(f), QStringLiteral("kept 0\nkept 1\n"));
        // Opening with logkeep false truncates the file at once, before anything is written.
        ZvOpenEngineLogs(dir.path(), /*logkeep=*/false);
        QCOMPARE(ReadAll(f), QString());  // emptied at start
        // Non-ASCII text checks that the file is written as UTF-8, since ReadAll decodes UTF-8.
        ZvTunnelLog().AddPrepared(QStringLiteral("隧道 fresh"));
        // The accel log goes to its own file in the same folder.
        ZvAccelLog().AddPrepared(QStringLiteral("acc"));
        ZvCloseEngineLogs();
        QCOMPARE(ReadAll(f), QStringLiteral("隧道 fresh\n"));
        QCOMPARE(ReadAll(dir.filePath("zarvoacc.log")), QStringLiteral("acc\n"));
        // Closing also empties the in-memory ring.
        QCOMPARE(ZvTunnelLog().Count(), 0);
    }

    void programLog() {
        QTemporaryDir dir;
        CProgramLog log;
        // Writes before Open are dropped, so the file ends up with only the two later lines.
        log.Write("before open is skipped");
        QVERIFY(log.Open(dir.path()));
        // Open builds a path under log/sdwan-client with a date and a six-digit time in the file
        // name.
        QVERIFY(QRegularExpression("log/sdwan-client/zv-sdwan-\\d{4}-\\d\\d-\\d\\d-\\d{6}\\.log$")
                    .match(log.FileName())
                    .hasMatch());
        log.WriteF("close thread %d", 1);
        // A 2000-character message still makes a single line, so the file holds two lines in all.
        log.Write(QString(2000, 'y'));
        log.Close();
        QString text = ReadAll(log.FileName());
        QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // Each line is a date and time, a tab, then the message; WriteF formats printf style.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tclose thread 1$")
                    .match(lines[0])
                    .hasMatch());
        // BytesWritten equals the UTF-8 size of the file's text, newlines included.
        QCOMPARE(log.BytesWritten(), uint64_t(text.toUtf8().size()));
        // A folder that cannot be created: Open reports false.
        QFile blocker(dir.filePath("blocked"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        CProgramLog bad;
        QVERIFY(!bad.Open(dir.filePath("blocked")));
    }

    void httpDate_data() {
        // Rows cover the standard form, a month name in lower case, missing time fields, an
        // unknown month, text full of format characters, empty input and an out-of-range hour.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("want");  // -1 = rejected
        QTest::newRow("1 rfc example") << "Sun, 06 Nov 1994 08:49:37 GMT" << qint64(784111777);
        QTest::newRow("2 lower month") << "Thu, 01 jan 1970 00:00:10 GMT" << qint64(10);
        QTest::newRow("3 no time fields") << "Sun, 06 Nov 1994" << qint64(-1);
        QTest::newRow("4 bad month") << "Sun, 06 Foo 1994 08:49:37 GMT" << qint64(-1);
        QTest::newRow("5 garbage") << "%n%n%s" << qint64(-1);
        QTest::newRow("6 empty") << "" << qint64(-1);
        QTest::newRow("7 hour 25") << "Sun, 06 Nov 1994 25:49:37 GMT" << qint64(-1);
    }
    void httpDate() {
        QFETCH(QString, text);
        QFETCH(qint64, want);
        // Returns an empty optional on rejection, otherwise seconds since the epoch.
        auto t = ZvParseHttpDate(text);
        if (want < 0)
            QVERIFY(!t);
        else
            QCOMPARE(t.value_or(-1), want);
    }

    // Fetches the Date header from a local server and checks that it is parsed; a reply without
    // Date and an empty URL both give no value.
    void networkTimeFromLoopback() {
        qputenv("no_proxy", "127.0.0.1");  // a proxy of the build machine must not see loopback requests
        // A one-shot HTTP server on 127.0.0.1 answering with the given head.
        auto serve = [](const char *head, uint16_t *port) {
            // The address is zeroed, so it binds to port 0; the system picks a free port, and
            // getsockname reads it back for the URL.
            int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
            listen(ls, 1);
            *port = ntohs(a.sin_port);
            // The server thread accepts one connection, reads the request once, sends the fixed
            // head and closes both sockets.
            return std::thread([ls, head] {
                int c = accept(ls, nullptr, nullptr);
                char buf[2048];
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                (void)n;
                ssize_t w = send(c, head, strlen(head), MSG_NOSIGNAL);
                (void)w;
                close(c);
                close(ls);
            });
        };
        uint16_t port = 0;
        std::thread t = serve(
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", &port);
        // The fetch runs on the test thread while the server thread answers; join comes only after
        // the fetch has returned.
        auto got = ZvFetchNetworkTime(QStringLiteral("http://127.0.0.1:%1/").arg(port), 5000);
        t.join();
        QCOMPARE(got.value_or(-1), int64_t{784111777});

        t = serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &port);  // no Date header
        QVERIFY(!ZvFetchNetworkTime(QStringLiteral("http://127.0.0.1:%1/").arg(port), 5000));
        t.join();
        // Called with only a URL, so the time limit argument has a default.
        QVERIFY(!ZvFetchNetworkTime(QString()));  // no time source configured
    }

    // The tolerance is 50 s either way: 50 s off is Ok without asking, 51 s off asks the user, and
    // the answer picks Corrected or Declined.
    void clockCheck_data() {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("asked");
        QTest::newRow("1 50 s ahead") << qint64(50) << true << int(ZvClockResult::Ok) << 0;
        QTest::newRow("2 50 s behind") << qint64(-50) << true << int(ZvClockResult::Ok) << 0;
        QTest::newRow("3 51 s ahead, OK") << qint64(51) << true << int(ZvClockResult::Corrected) << 1;
        QTest::newRow("4 51 s behind, cancel") << qint64(-51) << false << int(ZvClockResult::Declined) << 1;
    }
    void clockCheck() {
        QFETCH(qint64, offset);
        QFETCH(bool, answer);
        QFETCH(int, result);
        QFETCH(int, asked);
        const int64_t local = 1700000000;
        int questions = 0;
        int64_t set_to = 0;
        ZvClockCheck c;
        // All four callbacks are injected, so no real clock or network is touched.
        c.network_time = [&] { return std::optional<int64_t>(local + offset); };
        c.local_time = [&] { return local; };
        c.ask_correct = [&] {
            ++questions;
            return answer;
        };
        c.set_system_time = [&](int64_t t) {
            set_to = t;
            return true;
        };
        QCOMPARE(int(ZvRunClockCheck(c)), result);
        QCOMPARE(questions, asked);
        // On Corrected, the system time is set to the network time, local + offset.
        if (result == int(ZvClockResult::Corrected)) QCOMPARE(set_to, local + offset);
        // A source that returns no value gives NoSource, whatever the other callbacks do.
        c.network_time = [] { return std::optional<int64_t>(); };
        QCOMPARE(int(ZvRunClockCheck(c)), int(ZvClockResult::NoSource));
    }

    void webHostAddress_data() {
        // http or https addresses with a host are accepted, with surrounding spaces and a trailing
        // slash trimmed, and empty input is accepted and clears the setting. Credentials, a query,
        // a fragment, inner spaces, another scheme or a missing host are refused.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored");  // what the settings keep when accepted
        QTest::newRow("https host") << "https://api.example.com" << true << "https://api.example.com";
        QTest::newRow("http, port, slash") << " http://10.0.0.5:8080/ " << true << "http://10.0.0.5:8080";
        QTest::newRow("path prefix") << "https://example.com/sdwan" << true << "https://example.com/sdwan";
        QTest::newRow("empty: default") << "" << true << "";
        QTest::newRow("no scheme") << "api.example.com" << false << "";
        QTest::newRow("other scheme") << "ftp://api.example.com" << false << "";
        QTest::newRow("script") << "javascript:alert(1)" << false << "";
        QTest::newRow("no host") << "https://" << false << "";
        QTest::newRow("credentials") << "https://user:pw@api.example.com" << false << "";
        QTest::newRow("query") << "https://api.example.com/?x=1" << false << "";
        QTest::newRow("fragment") << "https://api.example.com/#top" << false << "";
        QTest::newRow("space inside") << "https://api.exa mple.com" << false << "";
    }
    void webHostAddress() {
        QFETCH(QString, input);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        CAppSetting s;
        s.Load(1000);
        // A known earlier value lets the test show that a refused input leaves the old value in
        // place.
        QVERIFY(s.SaveWebHost("https://before.example.com"));
        QStringList applied;
        // The sink is set after the first save, so it records only the save under test.
        s.SetWebHostSink([&applied](const QString &h) { applied << h; });
        QCOMPARE(s.SaveWebHost(input), accepted);
        const QString want = accepted ? stored : QStringLiteral("https://before.example.com");
        QCOMPARE(s.webhost, want);
        QCOMPARE(CRegFile().ReadText("webhost"), want);
        // An accepted empty value removes the key instead of storing empty text.
        QCOMPARE(CRegFile().Contains("webhost"), !want.isEmpty());
        // Only a stored address reaches the web API.
        QCOMPARE(applied, accepted ? QStringList{stored} : QStringList{});
        // A second object loads from the store, confirming that the saved value is what comes
        // back.
        CAppSetting again;
        again.Load(1000);
        QCOMPARE(again.webhost, want);
    }

    // Each row lists the fields the parser set, in the fixed order commandLine builds, joined by
    // spaces.
    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("want");  // the parsed fields that matter, as text
        QTest::newRow("nothing") << QStringList{} << "";
        QTest::newRow("help") << QStringList{"--help"} << "help";
        QTest::newRow("-h") << QStringList{"-h"} << "help";
        QTest::newRow("version") << QStringList{"--version"} << "version";
        QTest::newRow("no keeper") << QStringList{"--no-keeper"} << "nokeeper";
        QTest::newRow("preview list") << QStringList{"--preview", "list"} << "preview(list)";
        QTest::newRow("preview alone") << QStringList{"--preview"} << "preview()";
        QTest::newRow("preview shot") << QStringList{"--preview", "about", "--screenshot", "/tmp/a.png"}
                                      << "preview(about) shot(/tmp/a.png)";
        QTest::newRow("webhost") << QStringList{"--webhost", "https://api.example.com"}
                                 << "webhost(https://api.example.com)";
        QTest::newRow("webhost empty") << QStringList{"--webhost", ""} << "webhost()";
        QTest::newRow("webhost invalid") << QStringList{"--webhost", "api.example.com"} << "error";
        QTest::newRow("webhost missing") << QStringList{"--webhost"} << "error";
        // --webhost does not take a following option as its value: that option is still parsed,
        // and a missing-value error is reported.
        QTest::newRow("webhost then option") << QStringList{"--webhost", "--no-keeper"} << "nokeeper error";
        QTest::newRow("screenshot missing")
            << QStringList{"--preview", "about", "--screenshot"} << "preview(about) error";
        // Options the parser does not know cause no error, so toolkit options pass through
        // untouched.
        QTest::newRow("toolkit options left alone") << QStringList{"-platform", "offscreen"} << "";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(QString, want);
        // The program name comes first, like argv[0], and the parser skips it.
        const ZvCommandLine c = ZvParseCommandLine(QStringList{"zarvowan"} + args);
        QStringList got;
        if (c.help) got << "help";
        if (c.version) got << "version";
        if (c.noKeeper) got << "nokeeper";
        if (c.preview) got << QStringLiteral("preview(%1)").arg(c.previewName);
        if (!c.screenshot.isEmpty()) got << QStringLiteral("shot(%1)").arg(c.screenshot);
        if (c.hasWebHost) got << QStringLiteral("webhost(%1)").arg(c.webHost);
        if (!c.error.isEmpty()) got << "error";
        QCOMPARE(got.join(u' '), want);
        // The usage names every option and environment variable a first run needs.
        const QString usage = ZvUsageText("zarvowan");
        for (const char *w :
             {"--webhost URL", "--no-keeper", "--preview NAME|list", "--screenshot FILE", "--version",
              "--help", "ZV_WEBAPI_HOST", "ZV_WEBAPI_CAFILE", "ZV_CTL_SOCKET", "ZV_ENGINE_INPROC"})
            QVERIFY2(usage.contains(QLatin1String(w)), w);
    }

    void instanceLock() {
        QTemporaryDir dir;
        // Both objects use one path inside folder x, which does not exist yet, so Acquire must
        // create it.
        ZvInstanceLock a(dir.filePath("x/zarvowan.lock")), b(dir.filePath("x/zarvowan.lock"));
        QVERIFY(a.Acquire());
        // flock is per open file, so a second open in the same process conflicts like another process.
        QVERIFY(!b.Acquire());
        // Release frees the lock so the second object can now take it.
        a.Release();
        QVERIFY(b.Acquire());
    }

    void noElevateSwitch() {
        // The switch comes from the command line or from ZV_NO_ELEVATE, where 0 counts as off and
        // 1 as on.
        QVERIFY(ZvNoElevateRequested({"zarvowan", "--no-elevate"}));
        qputenv("ZV_NO_ELEVATE", "0");
        QVERIFY(!ZvNoElevateRequested({"zarvowan"}));
        qputenv("ZV_NO_ELEVATE", "1");
        QVERIFY(ZvNoElevateRequested({"zarvowan"}));
    }

    void adoptInvokingUserHome() {
        // Only root can take on another user's home, so the test skips otherwise.
        if (geteuid() != 0) QSKIP("needs root (the case of an elevated relaunch)");
        struct passwd *nobody = getpwuid(65534);
        if (!nobody) QSKIP("no user 65534 on this system");
        QByteArray want = nobody->pw_dir;
        // The child reports through its exit status: 0 only when every check held.
        pid_t pid = fork();
        if (pid == 0) {
            // In a child: the environment of the test process stays as it is.
            setenv("PKEXEC_UID", "65534", 1);
            // For a non-root PKEXEC_UID, the call returns that user's home and sets HOME and
            // XDG_CONFIG_HOME from it.
            QString home = ZvAdoptInvokingUserHome();
            bool ok = home.toUtf8() == want && qgetenv("XDG_CONFIG_HOME") == want + "/.config" &&
                      qgetenv("HOME") == want;
            setenv("PKEXEC_UID", "0", 1);  // root itself: nothing to adopt
            ok = ok && ZvAdoptInvokingUserHome().isEmpty();
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void keeperProgramMissing() {
        QTemporaryDir dir;
        // With no keeper program in the folder, starting fails.
        QVERIFY(!ZvStartKeeper(dir.path()));
        // The keeper path is the folder joined with a fixed program name.
        QCOMPARE(ZvKeeperProgram("/opt/zv"), QStringLiteral("/opt/zv/zarvoprotect"));
    }

    // A crashing child must leave exactly one .dmp file beside the test binary, named with the
    // binary's name as prefix.
    void crashHandlerWritesBacktrace() {
        QString exe = QCoreApplication::applicationFilePath();
        QDir dir = QFileInfo(exe).absoluteDir();
        QString prefix = QFileInfo(exe).fileName();
        auto existing = [&] { return dir.entryList({prefix + "*.dmp"}, QDir::Files); };
        // Old dumps are removed first, so that exactly one new file can be counted.
        for (const QString &f : existing()) dir.remove(f);
        pid_t pid = fork();
        if (pid == 0) {
            // The handler writes the dump and exits with status 0, which the parent checks instead
            // of a death by signal.
            ZvInstallCrashHandler(QFile::encodeName(exe).constData());
            volatile int *p = nullptr;
            *p = 1;  // SIGSEGV
            // Reached only if the write did not fault; any status other than 0 fails the test.
            _exit(3);
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QStringList files = existing();
        QCOMPARE(files.size(), 1);
        QString text = ReadAll(dir.filePath(files[0]));
        // The dump starts with the signal number, 11 for the SIGSEGV raised above, and holds a
        // backtrace section.
        QVERIFY(text.startsWith("signal 11"));
        QVERIFY(text.contains("backtrace:"));
        dir.remove(files[0]);
    }
};

// Creates a core application without a GUI and runs every slot; the moc include supplies the
// meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestDesktopCore)
#include "test_desktop_core.moc"
