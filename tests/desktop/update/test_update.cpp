// Update check, verified download and hand-off to the updater, against the lab web service (its
// version file and its two download locations with injected faults). The updater itself is never
// started: a recording spawner stands in for it.
#include "CLoginDialog.h"
#include "CWebApi.h"
#include "lab_web_fixture.h"
#include "zv_app_setting.h"
#include "zv_logs.h"
#include "zv_setting_dialog.h"
#include "zv_signin.h"
#include "zv_update.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QString kForceText = QStringLiteral("您有新版本可升级，请升级版本后登录使用！");
const QString kReadyText = QStringLiteral("升级文件已经准备好，是否立即升级？");

// Builds a path inside the lab's folder of update files, fixed at build time; for example
// "update-key.pem" becomes ZV_LAB_UPDATE_DIR followed by "/update-key.pem".
std::string UpdateFile(const char *name) {
    return std::string(ZV_LAB_UPDATE_DIR) + "/" + name;
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty file
// compare the same; cases that expect content compare against the lab's reference package, which
// is not empty.
QByteArray ReadAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One call the client made to its spawner, with the program and its arguments in the order given.
struct SpawnCall {
    std::string program;
    std::vector<std::string> args;
};

}  // namespace

// Each case works in its own temporary client folder and compares what the client wrote there,
// what it logged and what it tried to start.
class TestUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_client;  // the client's folder of one case
    // Every call to the configured spawner, in order; init empties it, so a case sees only its own
    // launches.
    std::vector<SpawnCall> m_spawned;
    // Holds the program log for the whole run, so the log keeps growing across cases and a case
    // must look at its tail only.
    QTemporaryDir m_logDir;

    // The lab with the good package, the wrong-version package and the signing key, plus extra lines.
    static bool StartLab(LabWeb &lab, const std::string &extra) {
        // The extra lines go last, so a case can add fault or force settings after the package and
        // key entries.
        std::string ini = "update_version = " ZV_LAB_UPDATE_VERSION "\nupdate_package = " +
                          UpdateFile("zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb") +
                          "\nupdate_wrong_package = " + UpdateFile("zvsdwan-wrongversion.deb") +
                          "\nupdate_signing_key = " + UpdateFile("update-key.pem") + "\n" + extra;
        return lab.Start(ini);
    }

    // The client is pointed at the lab and told to trust the lab's certificate. It verifies
    // packages with the public half of the lab's signing key and works in this case's folder.
    // asRoot is 1, so by default the updater is started directly. The spawner only records the
    // call and returns 0, which the cases read as a successful start.
    ZvUpdateConfig Config(const LabWeb &lab) {
        ZvUpdateConfig c;
        c.host = lab.Url();
        c.caFile = ZV_LAB_CERT;
        c.keyFile = UpdateFile("update-key.pub.pem");
        c.clientDir = m_client->path();
        c.ownVersion = CAppSetting::ProgramVersion();
        c.asRoot = 1;
        c.spawn = [this](const std::string &program, const std::vector<std::string> &args) {
            m_spawned.push_back({program, args});
            return 0;
        };
        return c;
    }

    QString UpdateDir() const { return ZvUpdateDir(m_client->path()); }
    QString SetupFile() const { return ZvSetupFilePath(m_client->path()); }
    // Hidden and system files are listed too, so that a hidden leftover from an unfinished
    // download would still show up and fail a comparison.
    QStringList UpdateEntries() const {
        return QDir(UpdateDir()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // Reads the whole log; cases compare only the part written after a length they noted earlier.
    QString ProgramLog() const { return QString::fromUtf8(ReadAll(ZvProgramLog().FileName())); }

    // The arguments the updater must get for the client's folder.
    std::vector<std::string> UpdaterArgs(const char *autoupdate) const {
        // encodeName gives the folder path as local 8-bit bytes, the same form the recorded spawn
        // arguments are compared in; the last argument is "1" for an automatic update and "0" when
        // the user was asked.
        return {QFile::encodeName(m_client->path()).toStdString(), "zvsetup.deb", "zarvowan", autoupdate};
    }

private slots:
    // Without the public key, every verifying case would fail for the wrong reason, so its absence
    // stops the run here. The log is opened once and kept for all cases.
    void initTestCase() {
        QVERIFY(QFile::exists(QString::fromStdString(UpdateFile("update-key.pub.pem"))));
        QVERIFY(m_logDir.isValid());
        QVERIFY(ZvProgramLog().Open(m_logDir.path()));
        ZvSetting().Load();
    }
    void cleanupTestCase() { ZvProgramLog().Close(); }
    // Runs before every case. Replacing the pointer destroys the previous folder, which
    // QTemporaryDir removes by default, so no package carries over from one case to the next.
    void init() {
        m_client = std::make_unique<QTemporaryDir>();
        QVERIFY(m_client->isValid());
        m_spawned.clear();
    }

    // A valid text has exactly three dot-separated parts of digits, with surrounding whitespace
    // ignored. It maps to (major*1024+minor)*4096+build, so 2.5.7 gives 2053*4096+7 = 8409095.
    // Anything else yields -1, including a sign, a suffix, an empty part and a build of 70000.
    void versionNumbers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<long long>("number");
        QTest::newRow("2.5.7") << "2.5.7" << (2LL * 1024 + 5) * 4096 + 7;
        QTest::newRow("0.0.0") << "0.0.0" << 0LL;
        QTest::newRow("spaces around") << " 2.5.7\n" << (2LL * 1024 + 5) * 4096 + 7;
        QTest::newRow("two parts") << "2.5" << -1LL;
        QTest::newRow("four parts") << "2.5.7.1" << -1LL;
        QTest::newRow("letters") << "x.y.z" << -1LL;
        QTest::newRow("suffix") << "2.5.8-beta" << -1LL;
        QTest::newRow("sign") << "+2.5.8" << -1LL;
        QTest::newRow("inner space") << "2. 5.8" << -1LL;
        QTest::newRow("empty part") << "2..8" << -1LL;
        QTest::newRow("too large") << "2.5.70000" << -1LL;
        QTest::newRow("empty") << "" << -1LL;
    }
    void versionNumbers() {
        QFETCH(QString, text);
        QFETCH(long long, number);
        QCOMPARE(ZvVersionNumber(text), number);
    }

    // The version file's version against the client's own 2.5.7.
    void versionComparedWithOwn_data() {
        // force is only compared when the version is newer, because the other rows never read it.
        QTest::addColumn<QString>("theirs");
        QTest::addColumn<int>("force");
        QTest::addColumn<bool>("newer");
        QTest::newRow("same") << "2.5.7" << 0 << false;
        QTest::newRow("older build") << "2.5.6" << 1 << false;
        // 2.4.4000 gives 2052*4096+4000 = 8408992, which is below 8409095 for 2.5.7, so a larger
        // build number does not win over a smaller minor.
        QTest::newRow("older minor, larger build") << "2.4.4000" << 0 << false;
        QTest::newRow("build") << "2.5.8" << 0 << true;
        QTest::newRow("minor") << "2.6.0" << 1 << true;
        QTest::newRow("major") << "3.0.0" << 0 << true;
    }
    void versionComparedWithOwn() {
        QFETCH(QString, theirs);
        QFETCH(int, force);
        QFETCH(bool, newer);
        LabWeb lab;
        // Only the version file is needed here, so the lab starts without packages or keys.
        QVERIFY(lab.Start("update_version = " + theirs.toStdString() +
                          "\nupdate_force = " + std::to_string(force) + "\n"));
        ZvUpdateConfig cfg = Config(lab);
        cfg.ownVersion = QStringLiteral("2.5.7");
        CUpdateCheck check(cfg);
        QCOMPARE(check.Check(), newer);
        QVERIFY(!check.failed());
        QCOMPARE(check.version, theirs);
        if (newer) {
            QCOMPARE(check.force, force);
            const std::string base = lab.Url() + "/download/";
            const std::string file = "zvsdwan-" + theirs.toStdString() + ".deb";
            // The two download locations, a and then b, both end in the package named after the
            // offered version.
            QCOMPARE(check.urls, (std::vector<std::string>{base + "a/" + file, base + "b/" + file}));
            QCOMPARE(check.count, 2);
        }
        // The same through the about window's check and the sign-in's.
        QCOMPARE(ZvUpdateCheckFor([cfg] { return cfg; })(nullptr), newer ? 1 : 0);
        QCOMPARE(ZvCheckVersionFile(cfg).newer, newer);
    }

    void unreachableHostIsAFailedCheck() {
        LabWeb lab;
        QVERIFY(lab.Start());
        ZvUpdateConfig cfg = Config(lab);
        // The lab is stopped after its address was taken into the configuration, so the check
        // targets a host that no longer answers.
        lab.Stop();
        CUpdateCheck check(cfg);
        QVERIFY(!check.Check());
        QVERIFY(check.failed());
        QCOMPARE(ZvUpdateCheckFor([cfg] { return cfg; })(nullptr), -1);
    }

    // One fault at the first location (the second is good), or at both.
    void downloadSkipsBadLocations_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("all");
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<QString>("logged");
        QTest::newRow("good") << "none" << false << true << "download setup file success.";
        // Each fault is tried once at the first location only, where the download falls back to
        // the good second location, and once at both locations.
        for (const char *f : {"first404", "html", "truncated", "badsig", "wrongversion"}) {
            QTest::addRow("%s at the first", f) << f << false << true << "download setup file success.";
            // The last status: 404 when nothing was there, else 200 (refused after the download).
            QTest::addRow("%s everywhere", f)
                << f << true << false
                << (QByteArray(f) == "first404" ? "download setup file fail, code=404."
                                                : "download setup file fail, code=200.");
        }
    }
    void downloadSkipsBadLocations() {
        QFETCH(QString, fault);
        QFETCH(bool, all);
        QFETCH(bool, downloaded);
        QFETCH(QString, logged);
        LabWeb lab;
        QVERIFY(StartLab(lab, "update_fault = " + fault.toStdString() +
                                  "\nupdate_fault_all = " + (all ? "1" : "0") + "\n"));
        // The length of the log before the download is noted so that only this case's lines are
        // searched below.
        const QString log_before = ProgramLog();
        CUpdateCheck check(Config(lab));
        const ZvUpdateResult r = ZvDownloadUpdate(check);
        const QString log = ProgramLog().mid(log_before.size());
        // On failure the log tail is printed to help find which message was missing.
        QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY(log.contains("begin check version on thread."));
        QVERIFY(log.contains("find new version."));
        if (downloaded) {
            QCOMPARE(r, ZvUpdateResult::kDownloaded);
            // Exactly the package and its signature; no temporary file left behind.
            QCOMPARE(UpdateEntries(), (QStringList{"zvsetup.deb", "zvsetup.deb.sig"}));
            QCOMPARE(ReadAll(SetupFile()),
                     ReadAll(QString::fromStdString(UpdateFile("zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb"))));
            // The signature kept beside the package is 64 bytes long.
            QCOMPARE(ReadAll(ZvSetupSignaturePath(m_client->path())).size(), 64);
            // The readiness check verifies the waiting package again and must accept what the
            // download stored.
            QVERIFY(ZvSetupFileReady(check.config()));
        } else {
            QCOMPARE(r, ZvUpdateResult::kFailed);
            QCOMPARE(UpdateEntries(), QStringList());
            QVERIFY(!ZvSetupFileReady(check.config()));
        }
    }

    void noNewerVersionDownloadsNothing() {
        LabWeb lab;
        QVERIFY(StartLab(lab, ""));
        ZvUpdateConfig cfg = Config(lab);
        // With its own version equal to the lab's, the client is not behind, so nothing is fetched
        // and the last log line reports it.
        cfg.ownVersion = QStringLiteral(ZV_LAB_UPDATE_VERSION);
        CUpdateCheck check(cfg);
        QCOMPARE(ZvDownloadUpdate(check), ZvUpdateResult::kNoUpdate);
        QVERIFY(ProgramLog().endsWith("no newer version.\n"));
        QCOMPARE(UpdateEntries(), QStringList());
    }

    // A package signed by another key than the configured one is refused.
    void otherKeyIsRefused() {
        LabWeb lab;
        QVERIFY(StartLab(lab, ""));
        ZvUpdateConfig cfg = Config(lab);
        cfg.keyFile.clear();  // the built-in release key did not sign the lab's package
        CUpdateCheck check(cfg);
        QCOMPARE(ZvDownloadUpdate(check), ZvUpdateResult::kFailed);
        QCOMPARE(UpdateEntries(), QStringList());
    }

    // A file in "Update" that does not verify is never offered: it is deleted with its signature.
    void unverifiableWaitingFileIsDeleted_data() {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<QByteArray>("signature");
        const QByteArray good =
            ReadAll(QString::fromStdString(UpdateFile("zvsdwan-" ZV_LAB_UPDATE_VERSION ".deb")));
        QTest::newRow("no signature") << good << QByteArray();
        QTest::newRow("wrong signature") << good << QByteArray(64, 'x');
        QTest::newRow("short signature") << good << QByteArray(63, 'x');
        QTest::newRow("not a package") << QByteArray("<html>hello</html>") << QByteArray(64, 'x');
        QTest::newRow("empty") << QByteArray() << QByteArray(64, 'x');
    }
    // A null signature row writes no signature file at all, while the other rows write one. The
    // configuration only needs the folder and the key, because readiness is decided from local
    // files.
    void unverifiableWaitingFileIsDeleted() {
        QFETCH(QByteArray, package);
        QFETCH(QByteArray, signature);
        QVERIFY(QDir().mkpath(UpdateDir()));
        QFile p(SetupFile());
        QVERIFY(p.open(QIODevice::WriteOnly));
        p.write(package);
        p.close();
        if (!signature.isNull()) {
            QFile s(ZvSetupSignaturePath(m_client->path()));
            QVERIFY(s.open(QIODevice::WriteOnly));
            s.write(signature);
        }
        ZvUpdateConfig cfg;
        cfg.clientDir = m_client->path();
        cfg.keyFile = UpdateFile("update-key.pub.pem");
        // Refusal must also remove both files, so the folder ends up empty.
        QVERIFY(!ZvSetupFileReady(cfg));
        QCOMPARE(UpdateEntries(), QStringList());
    }

    // The updater gets exactly its arguments, directly as root, otherwise through pkexec.
    void updaterArguments_data() {
        QTest::addColumn<int>("root");
        QTest::addColumn<bool>("autoupdate");
        QTest::newRow("root, asking") << 1 << false;
        QTest::newRow("root, automatic") << 1 << true;
        QTest::newRow("user, asking") << 0 << false;
        QTest::newRow("user, automatic") << 0 << true;
    }
    void updaterArguments() {
        QFETCH(int, root);
        QFETCH(bool, autoupdate);
        LabWeb lab;  // not started: only the folders of the configuration count
        ZvUpdateConfig cfg = Config(lab);
        cfg.asRoot = root;
        cfg.autoupdate = autoupdate;
        QCOMPARE(ZvLaunchUpdater(cfg), 0);
        // The Update folder must exist after the launch, even though nothing was downloaded into
        // it.
        QVERIFY(QFileInfo(UpdateDir()).isDir());  // made sure of before the start
        QCOMPARE(m_spawned.size(), size_t(1));
        const std::string updater = QFile::encodeName(m_client->path()).toStdString() + "/updater";
        std::vector<std::string> args = UpdaterArgs(autoupdate ? "1" : "0");
        // As root the updater itself is the spawned program. Otherwise pkexec is spawned, and the
        // updater path becomes its first argument, ahead of the usual ones.
        if (root) {
            QCOMPARE(m_spawned[0].program, updater);
        } else {
            QVERIFY(QByteArray::fromStdString(m_spawned[0].program).endsWith("/pkexec"));
            args.insert(args.begin(), updater);
        }
        QCOMPARE(m_spawned[0].args, args);
        // The launch is logged as the last line, naming the updater path.
        QVERIFY(ProgramLog().endsWith(QStringLiteral("launch %1\n").arg(QString::fromStdString(updater))));
    }

    void spawnFailureIsReported() {
        LabWeb lab;
        ZvUpdateConfig cfg = Config(lab);
        // A spawner that fails with ENOENT; its non-zero code is passed back unchanged as the
        // launch result.
        cfg.spawn = [](const std::string &, const std::vector<std::string> &) { return ENOENT; };
        QCOMPARE(ZvLaunchUpdater(cfg), ENOENT);
        // The message box names the error; it is answered here.
        QString shown;
        // The message box is modal and blocks until answered, so a timer polling every 50 ms finds
        // it and records its label before clicking OK.
        QTimer t;
        t.setInterval(50);
        connect(&t, &QTimer::timeout, this, [&shown] {
            if (QWidget *m = QApplication::activeModalWidget()) {
                if (auto *ok = m->findChild<QPushButton *>("okbtn")) {
                    if (auto *text = m->findChild<QLabel *>("text")) shown = text->text();
                    ok->click();
                }
            }
        });
        t.start();
        // Starting through the UI wrapper reports failure after the error box was shown.
        QVERIFY(!ZvStartUpdater(nullptr, cfg));
        QCOMPARE(shown, QStringLiteral("启动更新失败 %1").arg(ENOENT));
    }

    // The sign-in window with a forced update: the answers to its questions and what follows.
    void signInWithForcedUpdate_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("waiting");  // a package is already in "Update"
        QTest::addColumn<QString>("waitingKind");
        QTest::addColumn<int>("forceAnswer");  // answer to the forced question
        QTest::addColumn<int>("readyAnswer");  // answer to "ready, install now?"
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<bool>("launched");
        // A 0 answer marks a question that the row never reaches: the ready question after a
        // dismissal, and the forced question when a verified package is already waiting.
        QTest::newRow("dismissed") << "none" << false << "" << int(kMsgClose) << 0 << QStringList{kForceText}
                                   << false;
        QTest::newRow("accepted, installed") << "none" << false << "" << int(kMsgOk) << int(kMsgOk)
                                             << QStringList{kForceText, kReadyText} << true;
        QTest::newRow("accepted, first location 404")
            << "first404" << false << "" << int(kMsgOk) << int(kMsgOk) << QStringList{kForceText, kReadyText}
            << true;
        QTest::newRow("verified package waiting")
            << "none" << true << "verified" << 0 << int(kMsgOk) << QStringList{kReadyText} << true;
        QTest::newRow("unverifiable package waiting, dismissed")
            << "none" << true << "garbage" << int(kMsgClose) << 0 << QStringList{kForceText} << false;
    }
    void signInWithForcedUpdate() {
        QFETCH(QString, fault);
        QFETCH(bool, waiting);
        QFETCH(QString, waitingKind);
        QFETCH(int, forceAnswer);
        QFETCH(int, readyAnswer);
        QFETCH(QStringList, questions);
        QFETCH(bool, launched);
        LabWeb lab;
        // Without update_fault_all, the fault hits only the first location, so the sign-in can
        // still download from the second.
        QVERIFY(StartLab(lab, "update_force = 1\nupdate_fault = " + fault.toStdString() + "\n"));
        const ZvUpdateConfig cfg = Config(lab);
        // A verified package is produced by a real download beforehand. The other kind is an
        // unsigned file, which the sign-in must delete instead of offering it.
        if (waiting) {
            if (waitingKind == u"verified") {
                CUpdateCheck check(cfg);
                QCOMPARE(ZvDownloadUpdate(check), ZvUpdateResult::kDownloaded);
            } else {
                QVERIFY(QDir().mkpath(UpdateDir()));
                QFile p(SetupFile());
                QVERIFY(p.open(QIODevice::WriteOnly));
                p.write("!<arch>\nnot really a package");
            }
        }
        // The sign-in's own web client is pointed at the lab as well.
        CWebApi::Instance().SetHost(lab.Url());
        CWebApi::Instance().SetCaFile(ZV_LAB_CERT);
        ZvSignInHooks h;
        h.adapterCheck = [] { return QString(); };
        QStringList asked;
        // Every text shown is recorded, and unknown ones are closed, so an unexpected question
        // makes the asked list differ from the expected one.
        h.messageBox = [&](QWidget *, const QString &text, const QString &, int) {
            asked << text;
            if (text == kForceText) return forceAnswer;
            if (text == kReadyText) return readyAnswer;
            return int(kMsgClose);
        };
        // The update hooks get the same configuration, so downloads and launches go to this case's
        // folder and to the recording spawner.
        ZvAddUpdateHooks(h, [cfg] { return cfg; });
        CLoginDialog dlg(h);
        bool timed_out = false;
        // If the flow hangs, the dialog is closed after 60 s, and timed_out fails the case instead
        // of blocking the run.
        QTimer::singleShot(60000, &dlg, [&] {
            timed_out = true;
            dlg.findChild<QPushButton *>("closebtn")->click();
        });
        QCOMPARE(dlg.Run(), 0);  // the program ends either way, never signed in
        QVERIFY(!timed_out);
        QCOMPARE(asked, questions);
        // A launch happens only after the ready question was accepted: one spawn in asking mode,
        // with the package and its signature left in place.
        if (launched) {
            QCOMPARE(m_spawned.size(), size_t(1));
            QCOMPARE(m_spawned[0].args, UpdaterArgs("0"));
            QCOMPARE(UpdateEntries(), (QStringList{"zvsetup.deb", "zvsetup.deb.sig"}));
        } else {
            QVERIFY(m_spawned.empty());
            QCOMPARE(UpdateEntries(), QStringList());  // nothing fetched, the bad file gone
        }
    }

    // The settings window's worker: the window answers "newer version", shows the outcome and, once the
    // package is there, hands it to the updater and closes.
    void settingsWindowUpdate_data() {
        QTest::addColumn<bool>("newest");  // the client already has the lab's version
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("launched");
        const QString ask = QStringLiteral("发现新版本，是否升级");
        QTest::newRow("accepted") << false << "none" << true << QStringList{ask} << true;
        QTest::newRow("declined") << false << "none" << false << QStringList{ask} << false;
        QTest::newRow("no newer version")
            << true << "none" << true << QStringList{"您已经是最新版本"} << false;
        QTest::newRow("download fails")
            << false << "badsig" << true << QStringList{ask, "下载安装包失败"} << false;
    }
    void settingsWindowUpdate() {
        QFETCH(bool, newest);
        QFETCH(QString, fault);
        QFETCH(bool, accept);
        QFETCH(QStringList, shown);
        QFETCH(bool, launched);
        LabWeb lab;
        // update_fault_all applies the fault to both locations. With "none" nothing changes, and
        // with "badsig" every location fails, so the download fails.
        QVERIFY(StartLab(lab, "update_fault_all = 1\nupdate_fault = " + fault.toStdString() + "\n"));
        ZvUpdateConfig cfg = Config(lab);
        if (newest) cfg.ownVersion = QStringLiteral(ZV_LAB_UPDATE_VERSION);
        CAppSetting settings;
        // Allocated on the heap because DoModal deletes the dialog when it ends.
        auto *dlg = new CSettingDialog(settings);
        int launches = 0;
        // The worker factory downloads with this case's configuration. The launch callback counts
        // its calls and reports success only when ZvLaunchUpdater returns 0.
        dlg->SetUpdateWorker(
            [cfg](QObject *owner) -> std::unique_ptr<CUpdateWorker> {
                return std::make_unique<CDownloadThread>(owner, cfg);
            },
            [&launches, cfg](QWidget *) {
                ++launches;
                return ZvLaunchUpdater(cfg) == 0;
            });
        QStringList asked;
        QTimer t;
        t.setInterval(50);
        bool clicked = false;
        // The first tick with the settings window on top presses its update button. Later ticks
        // answer any message box that appears, and close the window once the worker has finished,
        // in rows where the window does not close itself.
        connect(&t, &QTimer::timeout, this, [&] {
            QWidget *m = QApplication::activeModalWidget();
            if (!m) return;
            if (m == dlg) {
                if (!clicked) {
                    clicked = true;
                    dlg->findChild<QPushButton *>("updatebtn")->click();
                } else if (!launched && !asked.isEmpty() && !dlg->UpdateBusy()) {
                    dlg->CloseOnce();  // the worker has ended and its outcome was shown
                }
                return;
            }
            auto *ok = m->findChild<QPushButton *>("okbtn");
            auto *cancel = m->findChild<QPushButton *>("cancelbtn");
            if (auto *text = m->findChild<QLabel *>("text")) asked << text->text();
            (accept || !cancel || !cancel->isVisible() ? ok : cancel)->click();
        });
        t.start();
        // The dialog is the context, so this fallback is dropped if the dialog is deleted first.
        QTimer::singleShot(60000, dlg, [dlg] { dlg->CloseOnce(); });
        dlg->DoModal(nullptr);  // auto-delete: gone afterwards
        // Stopped right away, because the polling lambda refers to the dialog, which no longer
        // exists.
        t.stop();
        QCOMPARE(asked, shown);
        QCOMPARE(launches, launched ? 1 : 0);
        QCOMPARE(m_spawned.size(), size_t(launched ? 1 : 0));
        // Only a launched update leaves the package and its signature; failed or declined runs
        // leave the folder empty.
        QCOMPARE(UpdateEntries(), launched ? (QStringList{"zvsetup.deb", "zvsetup.deb.sig"}) : QStringList());
    }
};

// Generates main, which creates the application object that the widget cases need and runs every
// private slot as a case.
QTEST_MAIN(TestUpdate)
#include "test_update.moc"
