// The real pinger and speed-test runner: ICMP echo to 127.0.0.1 over an unprivileged ICMP socket
// (in a network namespace of its own where the test may allow such sockets), and libiperf against a
// local iperf3 server on a free loopback port.
#include "zv_diag_services.h"

#include <QProcess>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Binds a TCP socket to port 0 on loopback so the kernel picks a free port, then reads the chosen
// port back. The socket is closed before returning, so the port is only likely to stay free.
// Returns 0 if binding or the lookup fails.
int FreeLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A one-off iperf3 server on 127.0.0.1:port, killed when the object goes.
struct IperfServer {
    QProcess p;
    int port = 0;
    // Fails if no port was found, if the process does not start within 3 s, or if it exits or
    // stays silent about listening for 50 polls of 100 ms. "-1" makes the iperf3 server serve one
    // test and then exit. Merged channels let the readiness text be read from a single stream.
    bool Start() {
        port = FreeLoopbackPort();
        if (port <= 0) return false;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(ZV_IPERF3_EXE),
                {"-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p", QString::number(port)});
        if (!p.waitForStarted(3000)) return false;
        // Ready once it says so (a probe connection would use up the server's one test).
        QByteArray out;
        for (int i = 0; i < 50 && p.state() == QProcess::Running; ++i) {  // at most 5 s
            p.waitForReadyRead(100);
            out += p.readAll();
            if (out.contains("listening")) return true;
        }
        return false;
    }
    // Kills a server that is still running and waits for it, so the process is reaped before the
    // QProcess goes away.
    ~IperfServer() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(3000);
        }
    }
};

// Runs the pinger in a child process inside a new network namespace with only the loopback up and
// unprivileged ICMP sockets allowed for every group. The child's exit status carries the results.
enum ChildResult { kChildOk = 0, kChildNoNamespace = 77, kChildFailed = 1 };
// Forks a child that makes its own network namespace, brings up loopback, allows unprivileged ICMP
// sockets and pings four targets. The four results come back through a pipe, and the exit status
// tells a missing namespace (77) apart from other failures (1).
int PingInNamespace(std::vector<int> *results) {
    int pfd[2];
    // The pipe is made before the fork so that parent and child share it.
    if (::pipe(pfd) != 0) return kChildFailed;
    pid_t pid = ::fork();
    if (pid < 0) return kChildFailed;
    if (pid == 0) {
        ::close(pfd[0]);
        // unshare fails for a user who may not create namespaces, which the caller treats as a
        // reason to skip.
        if (::unshare(CLONE_NEWNET) != 0) _exit(kChildNoNamespace);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        // A new namespace starts with loopback down. Its flags are read first so that only IFF_UP
        // is added.
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(kChildFailed);
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(kChildFailed);
        ::close(s);
        // ping_group_range is per namespace. "0 2147483647" lets every group open ICMP datagram
        // sockets, and the trailing NUL is not written.
        int f = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
        if (f < 0) _exit(kChildNoNamespace);
        const char range[] = "0 2147483647";
        if (::write(f, range, sizeof(range) - 1) < 0) _exit(kChildFailed);
        ::close(f);
        int r[4] = {ZvIcmpPing("127.0.0.1", 4000), ZvIcmpPing("127.0.0.1", 4000),
                    // no route in the namespace: the send fails, a lost packet
                    ZvIcmpPing("192.0.2.1", 500), ZvIcmpPing("127.0.0.300", 500)};
        if (::write(pfd[1], r, sizeof(r)) != sizeof(r)) _exit(kChildFailed);
        // _exit leaves the child without running the parent's exit handlers or flushing its copied
        // stdio buffers.
        _exit(kChildOk);
    }
    ::close(pfd[1]);
    int r[4];
    ssize_t n = ::read(pfd[0], r, sizeof(r));
    ::close(pfd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed. A non-zero exit code, such as 77, is passed on
    // before the byte count is checked.
    if (!WIFEXITED(status)) return kChildFailed;
    if (WEXITSTATUS(status) != kChildOk) return WEXITSTATUS(status);
    if (n != sizeof(r)) return kChildFailed;
    results->assign(r, r + 4);
    return kChildOk;
}
}  // namespace

class TestDiagNet : public QObject {
    Q_OBJECT
private slots:
    void icmpPingAddressChecks() {
        // Text that is not an address, an empty string and an IPv6 address are all expected to
        // come back as unusable.
        QCOMPARE(ZvIcmpPing("not an address", 100), ZvDiagServices::kPingUnusable);
        QCOMPARE(ZvIcmpPing("", 100), ZvDiagServices::kPingUnusable);
        QCOMPARE(ZvIcmpPing("::1", 100), ZvDiagServices::kPingUnusable);
    }

    void icmpPingLoopback() {
        // Tries first in the test's own namespace. kZvPingNoSocket means the system refuses
        // unprivileged ICMP sockets, and only a usable socket makes the timing checks apply.
        int here = ZvIcmpPing("127.0.0.1", 4000);
        if (here != kZvPingNoSocket) {
            // This system lets the user ping without privileges.
            QVERIFY2(here >= 0, qPrintable(QString::number(here)));
            QVERIFY(here < 4000);
        }
        std::vector<int> r;
        int rc = PingInNamespace(&r);
        // Skips only when neither the current namespace nor a new one can ping.
        if (rc == kChildNoNamespace && here == kZvPingNoSocket)
            QSKIP("ICMP sockets are not allowed for this user and no network namespace can be made");
        QCOMPARE(rc, int(kChildOk));
        QVERIFY2(r[0] >= 0 && r[0] < 4000, qPrintable(QString::number(r[0])));
        QVERIFY(r[1] >= 0 && r[1] < 4000);
        QCOMPARE(r[2], ZvDiagServices::kPingLost);
        QCOMPARE(r[3], ZvDiagServices::kPingUnusable);
    }

    // Mbits are scaled up by 1000 (10.5 becomes 10500) and bits down by 1000 (500 becomes 0.5),
    // and a trailing newline is accepted. Summary lines (sender, receiver, omitted), the header,
    // the connect line and an empty line are not interval lines.
    void iperfLineParser_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("interval");
        QTest::addColumn<double>("kbit");
        QTest::newRow("upload interval")
            << "[  5]   0.00-1.00   sec  12288 KBytes  100663 Kbits/sec    0    639 KBytes" << true
            << 100663.0;
        QTest::newRow("download interval")
            << "[  5]   9.00-10.00  sec  11904 KBytes  97517 Kbits/sec" << true << 97517.0;
        QTest::newRow("Mbits") << "[  5]   1.00-2.00   sec  1.25 MBytes  10.5 Mbits/sec" << true << 10500.0;
        QTest::newRow("bits") << "[  5]   1.00-2.00   sec  0.00 Bytes  500 bits/sec\n" << true << 0.5;
        QTest::newRow("sum") << "[SUM]   1.00-2.00   sec  2048 KBytes  16777 Kbits/sec" << true << 16777.0;
        QTest::newRow("sender summary")
            << "[  5]   0.00-10.00  sec   119 MBytes  100000 Kbits/sec    0             sender" << false
            << 0.0;
        QTest::newRow("receiver summary")
            << "[  5]   0.00-10.04  sec  119 MBytes  99500 Kbits/sec   receiver" << false << 0.0;
        QTest::newRow("omitted") << "[  5]   0.00-1.00   sec  100 KBytes  800 Kbits/sec  (omitted)" << false
                                 << 0.0;
        QTest::newRow("header") << "[ ID] Interval           Transfer     Bitrate         Retr  Cwnd" << false
                                << 0.0;
        QTest::newRow("connect line")
            << "[  5] local 127.0.0.1 port 4 connected to 127.0.0.1 port 5201" << false << 0.0;
        QTest::newRow("empty") << "" << false << 0.0;
    }
    void iperfLineParser() {
        QFETCH(QString, line);
        QFETCH(bool, interval);
        QFETCH(double, kbit);
        // -1 marks a value that was never written. It is only compared when the line is an
        // interval line.
        double v = -1;
        QCOMPARE(ZvParseIperfIntervalLine(line.toStdString(), &v), interval);
        if (interval) QCOMPARE(v, kbit);
    }

    void iperfRunnerRefused() {
        // Nothing listens on a freshly freed port, so the connection is refused. The error must
        // mention the service and the port, and no rate may be reported.
        int port = FreeLoopbackPort();
        std::atomic<bool> stop{false};
        std::string err;
        int reports = 0;
        int rc = ZvIperfRun(
            "127.0.0.1", port, 2, 0, 100000, [&](double) { ++reports; }, stop, &err);
        QCOMPARE(rc, -1);
        QCOMPARE(reports, 0);
        QVERIFY2(err.find("no speed test service") != std::string::npos, err.c_str());
        QVERIFY(err.find(std::to_string(port)) != std::string::npos);
        // An unresolvable host with an empty report function must still fail with an error text.
        rc = ZvIperfRun("nowhere", port, 2, 0, 100000, {}, stop, &err);
        QCOMPARE(rc, -1);
        QVERIFY(!err.empty());
    }

    void iperfRunnerAgainstLocalServer_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("upload") << 0;
        QTest::newRow("download") << 2;
    }
    void iperfRunnerAgainstLocalServer() {
        QFETCH(int, mode);
        // An empty ZV_IPERF3_EXE means no iperf3 binary was found, so the test is skipped.
        if (QStringLiteral(ZV_IPERF3_EXE).isEmpty()) QSKIP("iperf3 is not installed");
        IperfServer server;
        // On failure, the server's output explains why it did not start.
        QVERIFY2(server.Start(), qPrintable(QString::fromLocal8Bit(server.p.readAll())));
        // The report callback may be called from another thread, so the rates are guarded by mu.
        std::mutex mu;
        std::vector<double> rates;
        std::atomic<bool> stop{false};
        std::string err;
        auto t0 = std::chrono::steady_clock::now();
        // A 2-second run in the row's mode (0 upload, 2 download) with a limit of 100000 kbit/s
        // against the local server.
        int rc = ZvIperfRun(
            "127.0.0.1", server.port, 2, mode, 100000,
            [&](double r) {
                std::lock_guard<std::mutex> lk(mu);
                rates.push_back(r);
            },
            stop, &err);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        QVERIFY2(rc == 0, err.c_str());
        // A 2-second run must end well within 15 s.
        QVERIFY(secs < 15);
        std::lock_guard<std::mutex> lk(mu);
        // One report per second of the run, none of them the summaries.
        QVERIFY2(rates.size() >= 2 && rates.size() <= 3, qPrintable(QString::number(rates.size())));
        double sum = 0;
        for (double r : rates) {
            QVERIFY(r > 0);
            sum += r;
        }
        // The rate limit of 100000 kbit/s holds on loopback (which could go far faster).
        QVERIFY2(sum / rates.size() < 130000, qPrintable(QString::number(sum / rates.size())));
        QVERIFY(server.p.waitForFinished(5000));  // the one-off server ends after one test
    }
};

// Runs the tests on a QCoreApplication, because nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestDiagNet)
#include "test_diag_net.moc"
