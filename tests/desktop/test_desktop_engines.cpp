// The engine threads of the main window and the client of the engine service they run on: the event to
// window-message table of both engines, both threads against a real zarvod started here (socket in a
// temporary folder), against a scripted stand-in service for the events a center would cause, and
// without any service; the engine service check of the program start.
#include "zv_engine_client.h"
#include "zv_engine_threads.h"
#include "zv_events.h"
#include "zv_logs.h"
#include "zv_main_threads.h"
#include "zv_startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zv_ctl.h"

namespace {

const char kKey[] = "Zq7-k2Lm5f3e9a1b7c4d2e8f6a0b1c3d5e7f9a2b";
const char kKeyHex[] = "5f3e9a1b7c4d2e8f6a0b1c3d5e7f9a2b";
const char kMasked[] = "use license : 5f3e... (40 characters)";

using Msg = std::pair<qint64, qint64>;

// Stands in for the main window: keeps every engine status message (3024) in arrival order.
class Recorder : public QObject {
public:
    std::vector<Msg> got;

protected:
    bool event(QEvent *e) override {
        if (e->type() != ZvWindowMessage::TypeOf(kZvMsgEngineStatus)) return QObject::event(e);
        auto *m = static_cast<ZvWindowMessage *>(e);
        got.emplace_back(m->WParam(), m->LParam());
        return true;
    }
};

// A UDP port on 127.0.0.1 that nothing listens on: a center that never answers.
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

ZvEngineJobSource JobOf(const std::string &key, const std::string &center, uint16_t port) {
    return [=] { return std::optional<ZvEngineJob>(ZvEngineJob{key, center, port}); };
}

QStringList AllLines(const CEngineLogList &list) {
    uint64_t seq = 0;
    return list.ReadSince(&seq);
}

int CountContaining(const QStringList &lines, const QString &part) {
    int n = 0;
    for (const QString &l : lines) n += l.contains(part) ? 1 : 0;
    return n;
}

void Pump(Recorder *r) {
    QCoreApplication::sendPostedEvents(r);
}

// A scripted stand-in for the service: answers every request, sends the given event frames (raw JSON
// texts) on the subscribed connection after the start (answered after start_delay_ms), and answers a
// stop with the tunnel's end event. Connections are served until the client closes them (at most 10 s
// of silence each).
class FakeService {
public:
    FakeService(const QString &path, std::vector<std::string> script, int start_delay_ms = 0)
        : m_script(std::move(script)), m_start_delay_ms(start_delay_ms) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.toUtf8().constData());
        bool ok = bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(m_fd, 4) == 0;
        if (ok) m_accept = std::thread([this] { Accept(); });
    }
    ~FakeService() {
        shutdown(m_fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lk(m_mu);
            for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
        }
        if (m_accept.joinable()) m_accept.join();
        for (std::thread &t : m_conns) t.join();
        for (int fd : m_fds) close(fd);  // closed only here: shutdown above must not hit a reused number
        close(m_fd);
    }
    bool started() const { return m_started; }
    std::vector<std::string> ops() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_ops;
    }

private:
    void Send(int fd, const std::string &json) {
        std::string frame;
        zvctl_frame_put(json.data(), json.size(), &frame);
        std::lock_guard<std::mutex> lk(m_mu);
        // The client may have closed already (events after the end): no SIGPIPE for the test.
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
    }
    void Accept() {
        for (int i = 0; i < 8; ++i) {
            int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lk(m_mu);
                m_fds.push_back(fd);
            }
            m_conns.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        timeval tv = {10, 0};  // bounded: a client that never closes does not hold the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            in.append(buf, static_cast<size_t>(n));
            cJSON *req = nullptr;
            std::string err;
            while (zvctl_frame_take(&in, &req, &err) == 1) {
                int id = cJSON_GetObjectItem(req, "id")->valueint;
                std::string op = cJSON_GetObjectItem(req, "op")->valuestring;
                cJSON_Delete(req);
                {
                    std::lock_guard<std::mutex> lk(m_mu);
                    m_ops.push_back(op);
                    if (op == "subscribe") m_sub_fd = fd;
                }
                if (op == "start") std::this_thread::sleep_for(std::chrono::milliseconds(m_start_delay_ms));
                Send(fd, R"({"id":)" + std::to_string(id) + R"(,"ok":true,"proto":1})");
                if (op == "start") {
                    m_started = true;
                    for (const std::string &ev : m_script) Send(fd, ev);
                } else if (op == "stop") {
                    int sub;
                    {
                        std::lock_guard<std::mutex> lk(m_mu);
                        sub = m_sub_fd;
                    }
                    if (sub >= 0) Send(sub, R"({"ev":101,"engine":"sdwan"})");
                }
            }
        }
    }

    int m_fd = -1;
    std::thread m_accept;
    std::vector<std::thread> m_conns;
    std::vector<std::string> m_script;
    int m_start_delay_ms;
    std::mutex m_mu;
    int m_sub_fd = -1;
    std::vector<int> m_fds;
    std::vector<std::string> m_ops;
    std::atomic<bool> m_started{false};
};

}  // namespace

class TestDesktopEngines : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_sock;
    pid_t m_pid = -1;

    QString ServiceLog() const {
        QFile f(m_dir.filePath(QStringLiteral("zarvod.err")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Starts the built zarvod on a socket in the test's folder; true once it answers.
    bool StartService() {
        m_sock = m_dir.filePath(QStringLiteral("zarvod.sock"));
        const QByteArray sock = m_sock.toUtf8(), err = m_dir.filePath(QStringLiteral("zarvod.err")).toUtf8(),
                         dir = m_dir.path().toUtf8();
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            // An isolated DNS hand-off: nothing of the machine's resolver is touched.
            setenv("ZV_RESOLV_CONF", (dir + "/resolv.conf").constData(), 1);
            setenv("ZV_STATE_DIR", dir.constData(), 1);
            execl(ZARVOD_PATH, "zarvod", "--socket", sock.constData(), "--group", "zvtest-no-such-group",
                  "--foreground", static_cast<char *>(nullptr));
            _exit(127);
        }
        zvec_set_socket(sock.constData());
        std::string e;
        for (int i = 0; i < 100; ++i) {
            if (zvec_service_reachable(nullptr, &e)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGTERM (SIGKILL after 10 s); the exit status, or -1.
    int StopService(int sig = SIGTERM) {
        if (m_pid <= 0) return 0;
        kill(m_pid, sig);
        int st = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        return -1;
    }

    // Whether the service runs the engine, asked on a connection of the test's own.
    bool ServiceRuns(const char *engine) {
        std::string err;
        zvctl_client_t *c = zvctl_connect(m_sock.toUtf8().constData(), &err);
        if (!c) return false;
        cJSON *req = cJSON_Parse(R"({"op":"state"})"), *reply = nullptr;
        bool running = false;
        if (zvctl_request(c, req, &reply, 5000, &err) == 0)
            running = cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(reply, engine), "running"));
        cJSON_Delete(req);
        cJSON_Delete(reply);
        zvctl_close(c);
        return running;
    }

    void CheckNoKeyAnywhere() {
        for (const QString &l : AllLines(ZvTunnelLog()) + AllLines(ZvAccelLog())) {
            QVERIFY2(!l.contains(QLatin1String(kKeyHex)), qPrintable(l));
            QVERIFY2(!l.contains(QLatin1String(kKey + 8, 4) + QLatin1String(kKey + 12, 4)), qPrintable(l));
        }
        QVERIFY(!ServiceLog().contains(QLatin1String(kKeyHex)));
    }

private slots:
    void init() {
        QVERIFY(m_dir.isValid());
        ZvTunnelLog().Clear();
        ZvAccelLog().Clear();
        zvec_set_socket(m_dir.filePath(QStringLiteral("none.sock")).toUtf8().constData());
    }
    void cleanup() { QCOMPARE(StopService(), 0); }

    // Every row of the event table of both engines, on the handler with events made up here.
    void eventTable_data() {
        QTest::addColumn<bool>("accel");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QByteArray>("text");  // for code 5: the value in place of the text
        QTest::addColumn<int>("status");       // -1: no message
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("tunnelLine");  // the line added to the tunnel log list, if any
        QTest::addColumn<QString>("accelLine");
        const QString expired = QStringLiteral("WARN device has expired");
        const QString initial = QStringLiteral("INFO sdwan initial ...");
        QTest::newRow("tunnel 1 logged in")
            << false << 1u << QByteArray() << 1 << 0 << QString() << QString();
        QTest::newRow("tunnel 2 logged out")
            << false << 2u << QByteArray() << 2 << 0 << QString() << QString();
        QTest::newRow("tunnel 3 new config")
            << false << 3u << QByteArray() << 3 << 0 << QString() << QString();
        QTest::newRow("tunnel 10 ordered off")
            << false << 10u << QByteArray("LOGIN SERVER") << 10 << 0 << QString() << QString();
        QTest::newRow("tunnel 4 log text")
            << false << 4u << initial.toUtf8() << -1 << 0 << initial << QString();
        QTest::newRow("tunnel 5 ignored")
            << false << 5u << QByteArray("1") << -1 << 0 << QString() << QString();
        QTest::newRow("tunnel 8 expired") << false << 8u << QByteArray() << 8 << 0 << expired << QString();
        QTest::newRow("tunnel 12 adapter aborted")
            << false << 12u << QByteArray() << 107 << 0 << QString() << QString();
        QTest::newRow("tunnel 6 other") << false << 6u << QByteArray() << -1 << 0 << QString() << QString();
        QTest::newRow("tunnel 101 other")
            << false << 101u << QByteArray() << -1 << 0 << QString() << QString();
        QTest::newRow("accel 1 logged in")
            << true << 1u << QByteArray() << 1001 << 0 << QString() << QString();
        QTest::newRow("accel 2 logged out")
            << true << 2u << QByteArray() << 1002 << 0 << QString() << QString();
        QTest::newRow("accel 3 new config")
            << true << 3u << QByteArray() << 1003 << 0 << QString() << QString();
        QTest::newRow("accel 10 ordered off")
            << true << 10u << QByteArray() << 1010 << 0 << QString() << QString();
        QTest::newRow("accel 4 log text") << true << 4u << QByteArray("INFO saas server start") << -1 << 0
                                          << QString() << QStringLiteral("INFO saas server start");
        QTest::newRow("accel 5 available")
            << true << 5u << QByteArray("1") << 5 << 1 << QString() << QString();
        QTest::newRow("accel 5 unavailable")
            << true << 5u << QByteArray("2") << 5 << 2 << QString() << QString();
        QTest::newRow("accel 8 expired") << true << 8u << QByteArray() << 1008 << 0 << expired << QString();
        QTest::newRow("accel 12 ignored") << true << 12u << QByteArray() << -1 << 0 << QString() << QString();
        QTest::newRow("accel 7 other") << true << 7u << QByteArray() << -1 << 0 << QString() << QString();
    }
    void eventTable() {
        QFETCH(bool, accel);
        QFETCH(uint, code);
        QFETCH(QByteArray, text);
        QFETCH(int, status);
        QFETCH(int, value);
        QFETCH(QString, tunnelLine);
        QFETCH(QString, accelLine);
        Recorder rec;
        const char *arg = text.isEmpty() ? nullptr : text.constData();
        if (code == 5) arg = reinterpret_cast<const char *>(static_cast<uintptr_t>(text.toInt()));
        if (accel) {
            CSpeedThread t;
            t.SetOwner(&rec);
            t.HandleEvent(code, arg);
        } else {
            CWanThread t;
            t.SetOwner(&rec);
            t.HandleEvent(code, arg);
        }
        Pump(&rec);
        if (status < 0) {
            QVERIFY(rec.got.empty());
        } else {
            QCOMPARE(rec.got.size(), size_t(1));
            QCOMPARE(rec.got[0], Msg(status, value));
        }
        // A line "HH:MM:SS <text>" in exactly the list the table names.
        const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
        for (auto [list, want] :
             {std::pair{&ZvTunnelLog(), tunnelLine}, std::pair{&ZvAccelLog(), accelLine}}) {
            QStringList lines = AllLines(*list);
            if (want.isEmpty()) {
                QVERIFY2(lines.isEmpty(), qPrintable(lines.join(u'|')));
            } else {
                QCOMPARE(lines.size(), 1);
                QVERIFY2(timed.match(lines[0]).hasMatch(), qPrintable(lines[0]));
                QCOMPARE(lines[0].mid(9), want);
            }
        }
    }

    // Both threads against a real service and a center that never answers: the engines' log lines
    // reach the lists, the stop order ends the acceleration thread first (102, then 101), and the key
    // appears nowhere.
    void liveEnginesLogAndStopInOrder() {
        QVERIFY2(StartService(), qPrintable(ServiceLog()));
        Recorder rec;
        {
            CWanThread wan;
            CSpeedThread speed;
            wan.SetOwner(&rec);
            speed.SetOwner(&rec);
            wan.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
            speed.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
            QVERIFY(wan.Start(false));
            QVERIFY(speed.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT(
                CountContaining(AllLines(ZvTunnelLog()), "INFO sdwan initial ...") == 1 &&
                    CountContaining(AllLines(ZvAccelLog()), "INFO saas server start") == 1,
                20000);
            QVERIFY(ServiceRuns("sdwan"));
            QVERIFY(ServiceRuns("saas"));
            QCOMPARE(zvec_sd_get_login(), 0);  // no center: not signed in
            QCOMPARE(zvec_saas_get_login(), 0);
            QCOMPARE(zvec_sd_get_node_status(1234), 0);
            Pump(&rec);
            QVERIFY(rec.got.empty());

            std::vector<std::string> trace;
            ZvMainThreads threads;
            threads.accel = &speed;
            threads.tunnel = &wan;
            ZvStopHooks hooks;
            hooks.log = [&](const char *s) { trace.push_back(s); };
            ZvStopMainThreads(threads, hooks);
            QVERIFY(!wan.HasThread() && !speed.HasThread());
            QCOMPARE(trace.back(), std::string("close thread end"));
        }
        Pump(&rec);
        QCOMPARE(rec.got, (std::vector<Msg>{{102, 0}, {101, 0}}));
        QVERIFY(!ServiceRuns("sdwan"));
        QVERIFY(!ServiceRuns("saas"));

        const QStringList tunnel = AllLines(ZvTunnelLog()), accel = AllLines(ZvAccelLog());
        // The license line once (the service's own copy is not repeated), the end line last.
        QCOMPARE(CountContaining(tunnel, kMasked), 1);
        QCOMPARE(CountContaining(accel, kMasked), 1);
        QCOMPARE(CountContaining(tunnel, QStringLiteral("INFO ") + kMasked), 1);
        QCOMPARE(CountContaining(accel, QStringLiteral("INFO ") + kMasked), 1);
        QCOMPARE(CountContaining(tunnel, "线程结束"), 1);
        QCOMPARE(CountContaining(accel, "加速业务线程结束"), 1);
        QVERIFY(tunnel.last().endsWith(QStringLiteral("INFO 线程结束")));
        QVERIFY(accel.last().endsWith(QStringLiteral("INFO 加速业务线程结束")));
        QVERIFY2(CountContaining(tunnel, "INFO sdwan evn desotry") == 1, qPrintable(tunnel.join(u'\n')));
        QCOMPARE(CountContaining(tunnel, "初始化失败"), 0);
        CheckNoKeyAnywhere();
    }

    // ZV_ENGINE_INPROC=1: the engines run in this process, no service exists (the client's socket
    // leads nowhere). Their lines reach the log lists through the same handlers, the status calls
    // answer, a stop ends both threads with their end messages, also a stop right after the start,
    // and a key the engine cannot read is refused here instead of ending the process.
    void inprocEngines() {
        struct InprocEnv {
            explicit InprocEnv(const QByteArray &dir) {
                setenv("ZV_ENGINE_INPROC", "1", 1);
                // An isolated DNS hand-off: nothing of the machine's resolver is touched.
                setenv("ZV_RESOLV_CONF", (dir + "/resolv.conf").constData(), 1);
                setenv("ZV_STATE_DIR", dir.constData(), 1);
                zvec_reload_inproc();
            }
            ~InprocEnv() {
                unsetenv("ZV_ENGINE_INPROC");
                zvec_reload_inproc();
            }
        } env(m_dir.path().toUtf8());
        QVERIFY(zvec_inproc());
        std::string err;
        QVERIFY(!zvec_service_reachable(nullptr, &err));

        Recorder rec;
        {
            CWanThread wan;
            CSpeedThread speed;
            wan.SetOwner(&rec);
            speed.SetOwner(&rec);
            wan.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
            speed.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
            QVERIFY(wan.Start(false));
            QVERIFY(speed.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT(
                CountContaining(AllLines(ZvTunnelLog()), "INFO sdwan initial ...") == 1 &&
                    CountContaining(AllLines(ZvAccelLog()), "INFO saas server start") == 1,
                20000);
            QCOMPARE(zvec_sd_get_login(), 0);  // no center: not signed in
            QCOMPARE(zvec_saas_get_login(), 0);
            Pump(&rec);
            QVERIFY(rec.got.empty());
            QVERIFY(speed.Stop(true));
            QVERIFY(wan.Stop(true));
        }
        Pump(&rec);
        QCOMPARE(rec.got, (std::vector<Msg>{{102, 0}, {101, 0}}));
        const QStringList tunnel = AllLines(ZvTunnelLog()), accel = AllLines(ZvAccelLog());
        QCOMPARE(CountContaining(tunnel, QStringLiteral("INFO ") + kMasked), 1);
        QCOMPARE(CountContaining(accel, QStringLiteral("INFO ") + kMasked), 1);
        QVERIFY(tunnel.last().endsWith(QStringLiteral("INFO 线程结束")));
        QVERIFY(accel.last().endsWith(QStringLiteral("INFO 加速业务线程结束")));
        QVERIFY2(CountContaining(tunnel, "INFO sdwan evn desotry") == 1, qPrintable(tunnel.join(u'\n')));
        QCOMPARE(CountContaining(tunnel, "初始化失败"), 0);
        QCOMPARE(CountContaining(tunnel, "engine service"), 0);  // nothing went to a service
        QCOMPARE(CountContaining(accel, "engine service"), 0);
        CheckNoKeyAnywhere();

        // A stop at any moment of the start ends the engine's thread.
        for (int delay_ms : {0, 1, 10, 100}) {
            Recorder r;
            {
                CWanThread wan;
                wan.SetOwner(&r);
                wan.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
                QVERIFY(wan.Start(false));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                QVERIFY2(wan.Stop(true), qPrintable(QStringLiteral("delay %1 ms").arg(delay_ms)));
            }
            Pump(&r);
            QCOMPARE(r.got, (std::vector<Msg>{{101, 0}}));
        }

        // The engine would end the process on this key.
        ZvTunnelLog().Clear();
        Recorder bad;
        {
            CWanThread wan;
            wan.SetOwner(&bad);
            wan.SetJobSource(JobOf("short", "127.0.0.1", FreeUdpPort()));
            QVERIFY(wan.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT(
                !wan.HasThread() || CountContaining(AllLines(ZvTunnelLog()), "线程结束") == 1, 10000);
        }
        Pump(&bad);
        QCOMPARE(bad.got, (std::vector<Msg>{{101, 0}}));
        QCOMPARE(CountContaining(AllLines(ZvTunnelLog()), "WARN engine: invalid key"), 1);
        QCOMPARE(CountContaining(AllLines(ZvTunnelLog()), "初始化失败"), 1);
    }

    // A stop that comes while the thread is still asking the service to start the engine must still
    // end the engine: the thread ends in time and the service runs nothing afterwards.
    void stopRightAfterStart() {
        QVERIFY2(StartService(), qPrintable(ServiceLog()));
        for (int delay_ms : {0, 1, 3, 10, 30}) {
            Recorder rec;
            {
                CWanThread wan;
                wan.SetOwner(&rec);
                wan.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
                QVERIFY(wan.Start(false));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                QVERIFY2(wan.Stop(true), qPrintable(QStringLiteral("delay %1 ms").arg(delay_ms)));
            }
            Pump(&rec);
            QCOMPARE(rec.got, (std::vector<Msg>{{101, 0}}));
            QTRY_VERIFY_WITH_TIMEOUT(!ServiceRuns("sdwan"), 5000);
        }
        CheckNoKeyAnywhere();
    }

    // The service going away ends both threads (their loops return on the lost connection) with
    // their end messages; nothing waits for a stop.
    void serviceLostEndsThreads() {
        QVERIFY2(StartService(), qPrintable(ServiceLog()));
        Recorder rec;
        CWanThread wan;
        CSpeedThread speed;
        wan.SetOwner(&rec);
        speed.SetOwner(&rec);
        wan.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
        speed.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
        QVERIFY(wan.Start(false));
        QVERIFY(speed.Start(false));
        QTRY_VERIFY_WITH_TIMEOUT(CountContaining(AllLines(ZvTunnelLog()), "INFO sdwan initial ...") == 1 &&
                                     CountContaining(AllLines(ZvAccelLog()), "INFO saas server start") == 1,
                                 20000);
        QCOMPARE(StopService(SIGKILL), -1);  // killed: no exit status
        QTRY_COMPARE_WITH_TIMEOUT((Pump(&rec), rec.got.size()), size_t(2), 10000);
        std::sort(rec.got.begin(), rec.got.end());
        QCOMPARE(rec.got, (std::vector<Msg>{{101, 0}, {102, 0}}));
        QVERIFY(CountContaining(AllLines(ZvTunnelLog()), "WARN engine service: ") >= 1);
        QVERIFY(CountContaining(AllLines(ZvAccelLog()), "WARN engine service: ") >= 1);
        QVERIFY(wan.Stop(true));
        QVERIFY(speed.Stop(true));
    }

    // No service, or one that refuses the start: the init failure line, the end line and the end
    // message; the refusal's reason is logged without the key.
    void initFailures_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("center");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no service") << false << QByteArray(kKey) << QByteArray("127.0.0.1")
                                    << QStringLiteral("cannot connect to");
        QTest::newRow("key one digit short") << true << QByteArray(kKey).left(39) << QByteArray("127.0.0.1")
                                             << QStringLiteral("field \"key\" must be");
    }
    void initFailures() {
        QFETCH(bool, service);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, center);
        QFETCH(QString, reason);
        if (service) QVERIFY2(StartService(), qPrintable(ServiceLog()));
        Recorder rec;
        {
            CWanThread wan;
            CSpeedThread speed;
            wan.SetOwner(&rec);
            speed.SetOwner(&rec);
            wan.SetJobSource(JobOf(key.toStdString(), center.toStdString(), 0));
            speed.SetJobSource(JobOf(key.toStdString(), center.toStdString(), 0));
            QVERIFY(wan.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT((Pump(&rec), !rec.got.empty()), 10000);
            QVERIFY(speed.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT((Pump(&rec), rec.got.size() == 2), 10000);
        }
        QCOMPARE(rec.got, (std::vector<Msg>{{101, 0}, {102, 0}}));
        const QStringList tunnel = AllLines(ZvTunnelLog()), accel = AllLines(ZvAccelLog());
        QCOMPARE(CountContaining(tunnel, "INFO 初始化失败"), 1);
        QCOMPARE(CountContaining(accel, "INFO 加速业务初始化失败"), 1);
        QVERIFY(tunnel.last().endsWith(QStringLiteral("INFO 线程结束")));
        QVERIFY(accel.last().endsWith(QStringLiteral("INFO 加速业务线程结束")));
        QVERIFY2(CountContaining(tunnel, "WARN engine service: " + reason) == 1,
                 qPrintable(tunnel.join(u'\n')));
        QVERIFY2(CountContaining(accel, "WARN engine service: " + reason) == 1,
                 qPrintable(accel.join(u'\n')));
        CheckNoKeyAnywhere();
    }

    // What a center would make the engine say, from a stand-in service: each event reaches the handler
    // once, malformed ones and those of the other engine are dropped, the service's own copies of the
    // host's lines are not repeated, the proxy request is recorded, and the end event ends the loop.
    void scriptedServiceEvents() {
        const QString path = m_dir.filePath(QStringLiteral("fake.sock"));
        FakeService fake(path,
                         {
                             R"j({"ev":4,"engine":"sdwan","text":"use license : 5f3e... (40 characters)"})j",
                             R"j({"ev":4,"engine":"sdwan","text":"INFO zvsd login ..."})j",
                             R"j({"ev":1,"engine":"sdwan"})j",
                             R"j({"ev":1,"engine":"saas"})j",  // the other engine
                             R"j({"ev":3,"engine":"sdwan"})j",
                             R"j({"ev":"http-proxy","host":"127.0.0.1","port":8118,"disable":false})j",
                             R"j({"ev":"http-proxy","host":7,"port":8118,"disable":false})j",  // bad host
                             R"j({"ev":"http-proxy","host":"a\nb","port":8118,"disable":false})j",
                             R"j({"ev":"http-proxy","host":"127.0.0.1","port":70000,"disable":false})j",
                             R"j({"ev":2.5,"engine":"sdwan"})j",  // not a code
                             R"j({"ev":-1,"engine":"sdwan"})j",
                             R"j({"ev":4,"engine":"sdwan"})j",  // log event without text
                             R"j({"ev":2,"engine":"sdwan"})j",
                             R"j({"ev":8,"engine":"sdwan"})j",
                             R"j({"ev":10,"engine":"sdwan","text":"LOGIN SERVER"})j",
                             R"j({"ev":12,"engine":"sdwan"})j",
                             R"j({"ev":102,"engine":"saas"})j",  // not this engine's end
                             R"j({"ev":4,"engine":"sdwan","text":"线程结束"})j",
                             R"j({"ev":101,"engine":"sdwan"})j",
                             R"j({"ev":4,"engine":"sdwan","text":"INFO after the end"})j",
                         });
        zvec_set_socket(path.toUtf8().constData());
        Recorder rec;
        {
            CWanThread wan;
            wan.SetOwner(&rec);
            wan.SetJobSource(JobOf(kKey, "127.0.0.1", 0));
            QVERIFY(wan.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT((Pump(&rec), !rec.got.empty() && rec.got.back().first == 101), 10000);
            QVERIFY(fake.started());
        }
        QCOMPARE(rec.got, (std::vector<Msg>{{1, 0}, {3, 0}, {2, 0}, {8, 0}, {10, 0}, {107, 0}, {101, 0}}));
        const QStringList tunnel = AllLines(ZvTunnelLog());
        QCOMPARE(CountContaining(tunnel, "use license"), 1);
        QCOMPARE(CountContaining(tunnel, "线程结束"), 1);
        QCOMPARE(CountContaining(tunnel, "INFO zvsd login ..."), 1);
        QCOMPARE(CountContaining(tunnel, "INFO http proxy request 127.0.0.1:8118"), 1);
        QCOMPARE(CountContaining(tunnel, "http proxy request"), 1);
        QCOMPARE(CountContaining(tunnel, "WARN device has expired"), 1);
        QCOMPARE(CountContaining(tunnel, "after the end"), 0);
        QCOMPARE(AllLines(ZvAccelLog()).size(), 0);
    }

    // A stop while the service has not yet answered the start is carried out once it has: the thread
    // ends in time instead of running an engine nobody stops.
    void stopWhileStartPending() {
        const QString path = m_dir.filePath(QStringLiteral("slow.sock"));
        FakeService fake(path, {}, 500);
        zvec_set_socket(path.toUtf8().constData());
        Recorder rec;
        {
            CWanThread wan;
            wan.SetOwner(&rec);
            wan.SetStopWaitMs(4000);
            wan.SetJobSource(JobOf(kKey, "127.0.0.1", 0));
            QVERIFY(wan.Start(false));
            QTRY_VERIFY_WITH_TIMEOUT(fake.ops().size() >= 2, 5000);  // subscribe, start asked
            QVERIFY(!fake.started());
            QVERIFY(wan.Stop(true));
        }
        Pump(&rec);
        QCOMPARE(rec.got, (std::vector<Msg>{{101, 0}}));
        QCOMPARE(fake.ops(), (std::vector<std::string>{"subscribe", "start", "stop"}));
    }

    // The service's facts and duties through the client. Without a service nothing is made up; with
    // one, the TUN devices and the main adapter are those the kernel shows (as the in-process path
    // reads them too), deletions are refused with their reason, the core's version is the build
    // identifier, the list size is unknown without the acceleration engine and 0 while it runs
    // without a configuration, and the diversion is refused while that engine does not run.
    void serviceFactsAndDuties() {
        ZvecAdapters a;
        std::string err;
        QVERIFY(!zvec_adapters(&a, &err));
        QVERIFY(err.find("cannot connect to") != std::string::npos);
        QCOMPARE(zvec_core_version(), 0u);
        QCOMPARE(zvec_saas_list_size("dest", '\n'), -1);

        QVERIFY2(StartService(), qPrintable(ServiceLog()));
        QVERIFY2(zvec_adapters(&a, &err), err.c_str());
        QCOMPARE(a.tun_driver, access("/dev/net/tun", F_OK) == 0);
        for (const ZvecTunAdapter &t : a.tun) {
            QCOMPARE(t.ifindex, static_cast<int>(if_nametoindex(t.name.c_str())));
            QFile flags(QStringLiteral("/sys/class/net/%1/tun_flags").arg(QString::fromStdString(t.name)));
            QVERIFY(flags.open(QIODevice::ReadOnly));
            const unsigned long f = flags.readAll().trimmed().toULong(nullptr, 0);
            QVERIFY(f & 0x0001);                        // TUN mode
            QCOMPARE(t.persistent, (f & 0x0800) != 0);  // IFF_PERSIST
            if (!t.persistent) QVERIFY(t.in_use);       // exists only while held
            QVERIFY(t.oper_state >= -1 && t.oper_state <= 5);
        }
        // The main adapter against the kernel's route table read another way: the lowest metric up
        // to 1000, the later route on a tie.
        int want_main = 0;
        unsigned long best = 1000;
        if (FILE *f = fopen("/proc/net/route", "r")) {
            char line[512], ifname[IF_NAMESIZE + 1];
            unsigned long dst, gw, flags, refcnt, use, metric, mask;
            if (fgets(line, sizeof line, f)) {
                while (fgets(line, sizeof line, f)) {
                    if (sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", ifname, &dst, &gw, &flags, &refcnt,
                               &use, &metric, &mask) == 8 &&
                        dst == 0 && mask == 0 && (flags & 1) && metric <= best) {
                        best = metric;
                        want_main = static_cast<int>(if_nametoindex(ifname));
                    }
                }
            }
            fclose(f);
        }
        QCOMPARE(a.main_ifindex, want_main);
        if (want_main) {
            char name[IF_NAMESIZE] = "";
            QVERIFY(if_indextoname(static_cast<unsigned>(want_main), name));
            QCOMPARE(a.main_name, std::string(name));
            uint32_t first = 0;
            ifaddrs *list = nullptr;
            QCOMPARE(getifaddrs(&list), 0);
            for (ifaddrs *i = list; i && !first; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && a.main_name == i->ifa_name)
                    first = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            freeifaddrs(list);
            QCOMPARE(a.main_addr, first);
        }
        QCOMPARE(zvec_core_version(), 0x371F1C6Bu);

        // Deletions refused, by the service or (a name no device can have) before asking it.
        const std::pair<const char *, const char *> refused[] = {
            {"lo", "lo is not a TUN device"},
            {"zvnosuch0", "no device zvnosuch0"},
            {"a/b", "not a device name"},
            {"", "not a device name"},
            {"abcdefghijklmnop", "not a device name"},
        };
        for (auto [name, reason] : refused) {
            err.clear();
            QCOMPARE(zvec_adapter_delete(name, &err), 0);
            QVERIFY2(err.find(reason) != std::string::npos, err.c_str());
        }
        QVERIFY(!ServiceLog().contains(QStringLiteral("adapter a/b")));  // never sent

        // The diversion needs the acceleration engine; while it runs, refusals go to its log list.
        QCOMPARE(zvec_saas_list_size("dest", '\n'), -1);
        QCOMPARE(zvec_divert_start(1, htonl(INADDR_LOOPBACK)), 0);
        QCOMPARE(zvec_divert_load(1), 0);
        QCOMPARE(zvec_divert_set_active(1), 0);
        zvec_divert_stop();
        QVERIFY(ServiceLog().contains(QStringLiteral("divert: the acceleration engine does not run")));
        Recorder rec;
        {
            CSpeedThread speed;
            speed.SetOwner(&rec);
            speed.SetJobSource(JobOf(kKey, "127.0.0.1", FreeUdpPort()));
            QVERIFY(speed.Start(false));
            QTRY_COMPARE_WITH_TIMEOUT(zvec_saas_list_size("dest", '\n'), 0, 10000);
            QCOMPARE(zvec_saas_list_size("domain", ','), 0);
            // An interface that cannot exist: refused before anything is diverted.
            QCOMPARE(zvec_divert_start(2147483647u, htonl(INADDR_LOOPBACK)), 0);
            QCOMPARE(zvec_divert_start(0, htonl(INADDR_LOOPBACK)), 0);
            QCOMPARE(zvec_divert_load(0), 0);
            QCOMPARE(zvec_divert_set_active(0), 0);
            const QStringList accel = AllLines(ZvAccelLog());
            QCOMPARE(CountContaining(accel,
                                     "WARN engine service: divert start: no interface with index 2147483647"),
                     1);
            QCOMPARE(CountContaining(accel, "WARN divert start: no uplink (index 0)"), 1);
            QCOMPARE(CountContaining(accel, "WARN engine service: divert load: the diversion does not run"),
                     1);
            QCOMPARE(CountContaining(accel, "WARN engine service: divert active: the diversion does not run"),
                     1);
            QVERIFY(speed.Stop(true));
        }
        QTRY_COMPARE_WITH_TIMEOUT(zvec_saas_list_size("dest", '\n'), -1, 5000);

        // In-process, the same facts are read here.
        {
            setenv("ZV_ENGINE_INPROC", "1", 1);
            zvec_reload_inproc();
            ZvecAdapters local;
            const bool ok = zvec_adapters(&local, &err);
            const uint32_t version = zvec_core_version();
            // No acceleration engine in this process: no list, no diversion.
            const int list = zvec_saas_list_size("dest", '\n');
            const int divert = zvec_divert_start(1, htonl(INADDR_LOOPBACK));
            const int load = zvec_divert_load(1);
            unsetenv("ZV_ENGINE_INPROC");
            zvec_reload_inproc();
            QVERIFY2(ok, err.c_str());
            QCOMPARE(local.tun.size(), a.tun.size());
            QCOMPARE(local.main_ifindex, a.main_ifindex);
            QCOMPARE(local.main_addr, a.main_addr);
            QCOMPARE(version, 0x371F1C6Bu);
            QCOMPARE(list, -1);
            QCOMPARE(divert, 0);
            QCOMPARE(load, 0);
        }
    }

    // Answers that lack their fields (a stand-in that says only "ok") are not taken for facts.
    void serviceFactsMalformedAnswers() {
        const QString path = m_dir.filePath(QStringLiteral("bare.sock"));
        FakeService fake(path, {});
        zvec_set_socket(path.toUtf8().constData());
        ZvecAdapters a;
        a.main_ifindex = 9;
        std::string err;
        QVERIFY(!zvec_adapters(&a, &err));
        QCOMPARE(a.main_ifindex, 0);
        QVERIFY2(err.find("no device list") != std::string::npos, err.c_str());
        QCOMPARE(zvec_core_version(), 0u);
        QCOMPARE(zvec_saas_list_size("dest", '\n'), -1);
        zvec_set_socket(m_dir.filePath(QStringLiteral("none.sock")).toUtf8().constData());
    }

    // The program start checks the service instead of elevating itself: without an answer it says how
    // to start the service (systemd when the unit is installed, else pkexec on zarvod and the socket).
    void serviceCheckAtStart() {
        const QString none = m_dir.filePath(QStringLiteral("none.sock"));
        QDir(m_dir.path()).mkpath(QStringLiteral("units"));
        const QStringList no_units{m_dir.filePath(QStringLiteral("empty"))};
        ZvServiceCheck c = ZvCheckEngineService(m_dir.path(), none, no_units);
        QVERIFY(!c.reachable);
        QCOMPARE(c.socket, none);
        QCOMPARE(c.start.program, QStringLiteral("pkexec"));
        QCOMPARE(c.start.args, (QStringList{ZvZarvodPath(m_dir.path()), QStringLiteral("--socket"), none}));
        QVERIFY2(c.hint.contains(QStringLiteral("start it with: pkexec ")), qPrintable(c.hint));
        QVERIFY2(c.hint.contains(none), qPrintable(c.hint));

        // A zarvod beside the program is the one started.
        QFile beside(m_dir.filePath(QStringLiteral("zarvod")));
        QVERIFY(beside.open(QIODevice::WriteOnly));
        beside.close();
        beside.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        QCOMPARE(ZvServiceStartCommand(none, m_dir.path(), no_units).args.first(), beside.fileName());

        QFile unit(m_dir.filePath(QStringLiteral("units/zarvod.service")));
        QVERIFY(unit.open(QIODevice::WriteOnly));
        unit.close();
        c = ZvCheckEngineService(m_dir.path(), none, {m_dir.filePath(QStringLiteral("units"))});
        QCOMPARE(c.start.Text(), QStringLiteral("systemctl start zarvod"));
        QVERIFY(c.hint.endsWith(QStringLiteral("start it with: systemctl start zarvod")));

        QVERIFY2(StartService(), qPrintable(ServiceLog()));
        c = ZvCheckEngineService(m_dir.path(), m_sock);
        QVERIFY2(c.reachable, qPrintable(c.error));
        QVERIFY(c.hint.isEmpty());
        // The obsolete switch is still understood.
        QVERIFY(ZvNoElevateRequested({"zarvowan", "--no-elevate"}));
    }
};

QTEST_GUILESS_MAIN(TestDesktopEngines)
#include "test_desktop_engines.moc"
