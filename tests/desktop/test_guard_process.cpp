// The proxy service guard against stand-in "zarvohttp" scripts: restarts after abnormal ends only, a log
// line per failed start, and no child left behind when the client stops the guard.
#include "zv_guard_process.h"
#include "zv_logs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

namespace {
QString ReadAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

bool WriteAll(const QString &path, const QByteArray &data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QStringList Lines(const QString &path) {
    return ReadAll(path).split(u'\n', Qt::SkipEmptyParts);
}

// Writes dir/zarvohttp. Every start appends a time stamp (ns) to dir/starts and what it was started with
// to dir/info; start n ends as line n of dir/codes says: an exit code, "kill" (killed by SIGKILL) or
// "wait" (stays until ended; "waitterm" also ignores SIGTERM), writing its pid to dir/pid.
bool WriteFake(const QString &dir, const QStringList &codes) {
    const QByteArray script = R"sh(#!/bin/sh
d=$(dirname "$0")
date +%s%N >> "$d/starts"
echo "$# $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(pwd)" >> "$d/info"
n=$(wc -l < "$d/starts")
code=$(sed -n "${n}p" "$d/codes")
case "$code" in
  kill) kill -9 $$ ;;
  wait) echo $$ > "$d/pid"; exec sleep 30 ;;
  waitterm) trap '' TERM; echo $$ > "$d/pid"; exec sleep 30 ;;
  '') exit 0 ;;
esac
exit "$code"
)sh";
    const QString path = dir + QStringLiteral("/zarvohttp");
    return WriteAll(path, script) &&
           WriteAll(dir + QStringLiteral("/codes"), codes.join(u'\n').toUtf8() + '\n') &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
}  // namespace

class TestGuardProcess : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_log_dir;

private slots:
    void initTestCase() {
        QVERIFY(m_log_dir.isValid());
        QVERIFY(ZvProgramLog().Open(m_log_dir.path()));
    }

    // Started again after every abnormal end, with the delay in between, and never after exit code 0.
    void restartsUntilOrderlyEnd_data() {
        QTest::addColumn<QStringList>("codes");
        QTest::newRow("exit 0") << QStringList{QStringLiteral("0")};
        QTest::newRow("exit 1, then 0") << QStringList{QStringLiteral("1"), QStringLiteral("0")};
        QTest::newRow("killed, then 0") << QStringList{QStringLiteral("kill"), QStringLiteral("0")};
        QTest::newRow("3, 255, then 0")
            << QStringList{QStringLiteral("3"), QStringLiteral("255"), QStringLiteral("0")};
    }
    void restartsUntilOrderlyEnd() {
        QFETCH(QStringList, codes);
        QTemporaryDir dir;
        QVERIFY(WriteFake(dir.path(), codes));
        const int delay = 300;
        GuardProcess guard;
        guard.SetProgramDir(dir.path());
        guard.SetRestartDelayMs(delay);
        QVERIFY(guard.Start(false));
        const QString starts = dir.filePath(QStringLiteral("starts"));
        QTRY_COMPARE_WITH_TIMEOUT(Lines(starts).size(), codes.size(), 10000);
        // Well past another delay: no further start.
        QTest::qWait(3 * delay);
        const QStringList stamps = Lines(starts);
        QCOMPARE(stamps.size(), codes.size());
        for (int i = 1; i < stamps.size(); ++i) {
            const qint64 gap_ms = (stamps[i].toLongLong() - stamps[i - 1].toLongLong()) / 1000000;
            QVERIFY2(gap_ms >= delay - 20, qPrintable(QString::number(gap_ms)));
        }
        // Started hidden: no arguments, stdin and stdout on /dev/null, the client's working folder.
        const QString expect = QStringLiteral("0 /dev/null /dev/null ") + QDir::currentPath();
        for (const QString &line : Lines(dir.filePath(QStringLiteral("info")))) QCOMPARE(line, expect);
        QVERIFY(guard.Stop(true));
        QCOMPARE(guard.ChildPid(), 0);
    }

    // A missing program: one log line (with errno 2) per attempt, and a stop ends the pause at once.
    void missingProgram() {
        QTemporaryDir dir;
        const QString line =
            QStringLiteral("CreateProcess child process (zarvohttp) failed: %1/zarvohttp 2 %2")
                .arg(dir.path(), QString::fromUtf8(strerror(ENOENT)));
        auto count = [&] { return ReadAll(ZvProgramLog().FileName()).count(line); };
        const int before = count();
        GuardProcess guard;
        guard.SetProgramDir(dir.path());
        guard.SetRestartDelayMs(100);
        QVERIFY(guard.Start(false));
        QTRY_VERIFY_WITH_TIMEOUT(count() - before >= 3, 5000);
        QVERIFY(guard.Stop(true));
        const int after = count();
        QTest::qWait(300);
        QCOMPARE(count(), after);

        GuardProcess slow;
        slow.SetProgramDir(dir.path());
        slow.SetRestartDelayMs(10000);
        QVERIFY(slow.Start(false));
        QTRY_COMPARE_WITH_TIMEOUT(count(), after + 1, 5000);
        QElapsedTimer t;
        t.start();
        QVERIFY(slow.Stop(true));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    }

    // Stopping the guard (client exit) ends a running service, also one that ignores SIGTERM.
    void stopEndsRunningChild_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("ends on SIGTERM") << QStringLiteral("wait");
        QTest::newRow("ignores SIGTERM") << QStringLiteral("waitterm");
    }
    void stopEndsRunningChild() {
        QFETCH(QString, mode);
        QTemporaryDir dir;
        QVERIFY(WriteFake(dir.path(), {mode}));
        GuardProcess guard;
        guard.SetProgramDir(dir.path());
        guard.SetRestartDelayMs(100);
        guard.SetTermGraceMs(500);
        QVERIFY(guard.Start(false));
        const QString pid_file = dir.filePath(QStringLiteral("pid"));
        QTRY_VERIFY_WITH_TIMEOUT(!ReadAll(pid_file).trimmed().isEmpty(), 10000);
        const pid_t pid = ReadAll(pid_file).trimmed().toInt();
        QVERIFY(pid > 0);
        QTRY_COMPARE_WITH_TIMEOUT(guard.ChildPid(), pid, 5000);
        QCOMPARE(kill(pid, 0), 0);
        QElapsedTimer t;
        t.start();
        QVERIFY(guard.Stop(true));
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
        // Gone and reaped: no such process any more.
        QCOMPARE(kill(pid, 0), -1);
        QCOMPARE(errno, ESRCH);
        QTest::qWait(300);
        QCOMPARE(Lines(dir.filePath(QStringLiteral("starts"))).size(), 1);
    }

    // The program sits beside the client executable unless told otherwise.
    void defaultProgramPath() {
        GuardProcess guard;
        QCOMPARE(guard.ProgramPath(),
                 QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() +
                     QStringLiteral("/zarvohttp"));
    }
};

QTEST_GUILESS_MAIN(TestGuardProcess)
#include "test_guard_process.moc"
