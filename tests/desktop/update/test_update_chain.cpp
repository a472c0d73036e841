// The whole update chain with the real programs: the client's check and verified download against the
// lab web service, the hand-off to the real updater, which verifies the package again and installs it
// with dpkg into a scratch root. A package swapped after the client verified it is never installed.
// Needs root (dpkg); skipped otherwise.
#include "lab_web_fixture.h"
#include "zv_app_setting.h"
#include "zv_logs.h"
#include "zv_update.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
std::string UpdateFile(const char *name) {
    return std::string(ZV_LAB_UPDATE_DIR) + "/" + name;
}

QByteArray ReadAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class TestUpdateChain : public QObject {
    Q_OBJECT

    QTemporaryDir m_logDir;

    // Waits (bounded: 90 s) until the updater's log says it is done.
    static bool WaitUpdaterDone(const QString &client_dir) {
        for (int i = 0; i < 900; ++i) {
            if (ReadAll(client_dir + "/ver.txt").contains("update completed")) return true;
            QTest::qWait(100);
        }
        return false;
    }

private slots:
    void initTestCase() {
        if (geteuid() != 0) QSKIP("installing a package with dpkg needs root");
        ZvProgramLog().Open(m_logDir.path());
        // The updater inherits these: it verifies with the lab's key and installs into the scratch
        // root of each case; a client process of the same name elsewhere on the machine only delays it.
        qputenv("ZV_UPDATE_KEY", QByteArray::fromStdString(UpdateFile("update-key.pub.pem")));
        qputenv("ZV_UPDATER_WAIT_LIMIT_S", "60");
    }

    void chain_data() {
        QTest::addColumn<bool>("swap");
        QTest::newRow("verified package installed") << false;
        QTest::newRow("package swapped after the client verified it") << true;
    }
    void chain() {
        QFETCH(bool, swap);
        LabWeb lab;
        QVERIFY(lab.Start("update_version = " ZV_LAB_UPDATE_VERSION "\nupdate_package = " +
                          UpdateFile("zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb") +
                          "\nupdate_signing_key = " + UpdateFile("update-key.pem") + "\n"));
        QTemporaryDir client, root;
        QVERIFY(client.isValid() && root.isValid());
        QVERIFY(QFile::copy(ZV_UPDATER_EXE, client.filePath("updater")));
        QFile(client.filePath("updater")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        qputenv("ZV_UPDATER_DPKG_ROOT", root.path().toUtf8());

        ZvUpdateConfig cfg;
        cfg.host = lab.Url();
        cfg.caFile = ZV_LAB_CERT;
        cfg.keyFile = UpdateFile("update-key.pub.pem");
        cfg.clientDir = client.path();
        cfg.ownVersion = CAppSetting::ProgramVersion();
        cfg.asRoot = 1;  // the real spawner starts <client>/updater directly

        CUpdateCheck check(cfg);
        QCOMPARE(ZvDownloadUpdate(check), ZvUpdateResult::kDownloaded);
        QVERIFY(ZvSetupFileReady(cfg));
        const QString setup = ZvSetupFilePath(client.path());
        if (swap) {
            // Another program replaces the verified package before the updater runs: a correctly
            // signed package of another version, but not the bytes the signature beside it covers.
            QVERIFY(QFile::remove(setup));
            QVERIFY(QFile::copy(QString::fromStdString(UpdateFile("zvsdwan-wrongversion.deb")), setup));
        }
        QCOMPARE(ZvLaunchUpdater(cfg), 0);
        QVERIFY(WaitUpdaterDone(client.path()));

        const QString marker = root.filePath("usr/share/zarvo-update-test/marker");
        const QByteArray log = ReadAll(client.filePath("ver.txt"));
        const QByteArray status = ReadAll(root.filePath("var/lib/dpkg/status"));
        if (swap) {
            QVERIFY2(!QFile::exists(marker), log.constData());
            QVERIFY(!status.contains("Package: zarvo"));
            QVERIFY2(log.contains("refuse setup"), log.constData());
        } else {
            QCOMPARE(ReadAll(marker).trimmed(), QByteArray(ZV_LAB_UPDATE_VERSION));
            QVERIFY(status.contains("Package: zarvo"));
            QVERIFY2(!log.contains("refuse"), log.constData());
        }
        // Either way nothing is left to offer.
        QVERIFY(!QFile::exists(setup));
        QVERIFY(!QFile::exists(ZvSetupSignaturePath(client.path())));
    }
};

QTEST_MAIN(TestUpdateChain)
#include "test_update_chain.moc"
