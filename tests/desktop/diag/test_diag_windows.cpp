// The ping, speed test and traffic windows with a fake pinger, a fake speed-test runner and sample
// lists filled by the test.
#include "ui_flow_dlg2.h"
#include "ui_perf_dlg.h"
#include "ui_ping_dlg.h"
#include "zv_charts.h"
#include "zv_controls.h"
#include "zv_diag_dialogs.h"
#include "zv_traffic.h"

#include <QLineSeries>
#include <QTest>

#include <mutex>
#include <vector>

// Lets std::vector<int> be used as a QTest data column.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {
// The six counter labels in caption order: sent, received, loss rate, largest, smallest and
// average delay.
QStringList Counters(Ui::ping_dlg *f) {
    return {f->data1->text(), f->data2->text(), f->data3->text(),
            f->data4->text(), f->data5->text(), f->data6->text()};
}

// A speed-test runner that plays a script per mode: the rates it reports and its result.
struct FakeRunner {
    // One phase of the fake runner: the rates it reports in order, then the result and error text
    // it returns.
    struct Script {
        std::vector<double> rates;
        int result = 0;
        std::string error;
    };
    // Guards the recorded arguments and modes, which the tests read under lock while the runner
    // may be called from another thread.
    std::mutex mu;
    Script upload, download;
    std::vector<int> modes;
    int port = 0, duration = 0, limit = 0;
    std::string addr;

    void Install(ZvDiagServices &s) {
        // Records the call under mu, then copies the script for the mode (2 is download, anything
        // else upload) so reporting happens without holding the lock. The error is written only
        // when a pointer is given, and the stop flag is ignored.
        s.speedTest = [this](const std::string &a, int p, int d, int mode, int l,
                             const ZvDiagServices::ReportFn &report, const std::atomic<bool> &,
                             std::string *error) {
            Script sc;
            {
                std::lock_guard<std::mutex> lk(mu);
                modes.push_back(mode);
                addr = a;
                port = p;
                duration = d;
                limit = l;
                sc = mode == 2 ? download : upload;
            }
            for (double r : sc.rates) report(r);
            if (error) *error = sc.error;
            return sc.result;
        };
    }
};

struct Recorder {
    QStringList messages, logs;
    void Install(ZvDiagServices &s) {
        // Records each message box as "text|caption|mode" and always answers 1, so no dialog
        // blocks the test.
        s.messageBox = [this](QWidget *, const QString &text, const QString &caption, int mode) {
            messages << QStringLiteral("%1|%2|%3").arg(text, caption).arg(mode);
            return 1;
        };
        s.log = [this](const QString &line) { logs << line; };
    }
};

// A pinger whose results are all unusable. Those are not counted, so the ping action started by
// PrepareShow leaves the counters alone.
ZvDiagServices IgnoringPinger() {
    ZvDiagServices s;
    s.ping = [](const std::string &, int) { return ZvDiagServices::kPingUnusable; };
    return s;
}
}  // namespace

class TestDiagWindows : public QObject {
    Q_OBJECT
private slots:
    // ---------------------------------------------------------------- ping
    void pingWindowControls() {
        // PrepareShow fills the labels and starts the ping action, as the ActionRunning check
        // below shows.
        CPingDialog d(QStringLiteral("办公室路由"), QStringLiteral("10.1.2.3"), IgnoringPinger());
        d.PrepareShow(nullptr);
        auto *f = d.Form();
        QCOMPARE(f->server_name->text(), QStringLiteral("办公室路由"));
        QCOMPARE(f->server_addr->text(), QStringLiteral("10.1.2.3"));
        QCOMPARE(f->pingchart->objectName(), QStringLiteral("pingchart"));
        QCOMPARE(f->pingchart->AxisY()->titleText(), QStringLiteral("延迟（ms）"));
        const QStringList captions = {f->data1_caption->text(), f->data2_caption->text(),
                                      f->data3_caption->text(), f->data4_caption->text(),
                                      f->data5_caption->text(), f->data6_caption->text()};
        QCOMPARE(captions, (QStringList{"发送数", "接收数", "丢包率", "最大延时", "最小延时", "平均延时"}));
        // Counts start at zero, and the loss and average start with one decimal.
        QCOMPARE(Counters(f), (QStringList{"0", "0", "0.0", "0", "0", "0.0"}));
        QVERIFY(d.ActionRunning());
        // The close button must stop the ping action.
        d.Form()->closebtn->click();
        QVERIFY(!d.ActionRunning());
    }

    // The expected loss equals (sent - received) / (sent + received) * 100: 5/15 gives 33.3, 4/6
    // gives 66 and 2/4 gives 50.0. Above 50 it is shown whole and cut rather than rounded (66.7
    // becomes 66). One chart point is added per reply.
    void pingCounters_data() {
        QTest::addColumn<std::vector<int>>("results");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<int>("chartPoints");
        const int L = ZvDiagServices::kPingLost, U = ZvDiagServices::kPingUnusable;
        QTest::newRow("10 sent 5 received") << std::vector<int>{10, L, 10, L, 10, L, 10, L, 10, L}
                                            << QStringList{"10", "5", "33.3", "10", "10", "10.0"} << 5;
        // A 0 ms reply is recorded as 1 ms, in the counters and on the chart.
        QTest::newRow("0 ms counts as 1")
            << std::vector<int>{0} << QStringList{"1", "1", "0.0", "1", "1", "1.0"} << 1;
        QTest::newRow("all lost") << std::vector<int>{L, L, L}
                                  << QStringList{"3", "0", "100", "0", "0", "0.0"} << 0;
        QTest::newRow("unusable address not counted")
            << std::vector<int>{U, 5, U} << QStringList{"1", "1", "0.0", "5", "5", "5.0"} << 1;
        QTest::newRow("loss above half written whole")
            << std::vector<int>{L, L, L, L, 4} << QStringList{"5", "1", "66", "4", "4", "4.0"} << 1;
        QTest::newRow("loss of exactly half keeps a decimal")
            << std::vector<int>{L, L, 8} << QStringList{"3", "1", "50.0", "8", "8", "8.0"} << 1;
        // The average 12 / 3 is shown with one decimal as 4.0.
        QTest::newRow("largest, smallest, average")
            << std::vector<int>{3, 7, 2} << QStringList{"3", "3", "0.0", "7", "2", "4.0"} << 3;
    }
    void pingCounters() {
        QFETCH(std::vector<int>, results);
        QFETCH(QStringList, shown);
        QFETCH(int, chartPoints);
        CPingDialog d(QStringLiteral("r"), QStringLiteral("10.0.0.1"), IgnoringPinger());
        d.PrepareShow(nullptr);
        for (int r : results) d.OnPingResult(r);
        QCOMPARE(Counters(d.Form()), shown);
        QCOMPARE(d.Form()->pingchart->Values().size(), chartPoints);
        // No chart point may be below 1 ms.
        for (double v : d.Form()->pingchart->Values()) QVERIFY(v >= 1);
    }

    void pingActionPingsUntilClosed() {
        std::mutex mu;
        std::vector<std::pair<std::string, int>> calls;
        ZvDiagServices s;
        // Odd-numbered calls answer in 12 ms and even ones are lost, so at least half of the sent
        // pings come back.
        s.ping = [&](const std::string &addr, int timeout) {
            std::lock_guard<std::mutex> lk(mu);
            calls.emplace_back(addr, timeout);
            return calls.size() % 2 ? 12 : ZvDiagServices::kPingLost;
        };
        auto *d = new CPingDialog(QStringLiteral("r"), QStringLiteral("192.168.7.9"), s);
        // A 20 ms interval gets several pings done quickly.
        d->SetIntervalMs(20);
        d->PrepareShow(nullptr);
        // Results arrive on the window thread.
        QTRY_VERIFY_WITH_TIMEOUT(d->Sent() >= 4, 5000);
        QVERIFY(d->Received() >= 2);
        d->Form()->closebtn->click();
        QVERIFY(!d->ActionRunning());
        size_t n;
        {
            std::lock_guard<std::mutex> lk(mu);
            n = calls.size();
            QCOMPARE(calls[0].first, std::string("192.168.7.9"));
            // Each ping uses a 4000 ms timeout.
            QCOMPARE(calls[0].second, 4000);
        }
        // After the close, 100 ms without new calls shows the pinging has stopped.
        QTest::qWait(100);
        std::lock_guard<std::mutex> lk(mu);
        QCOMPARE(calls.size(), n);  // stopped: no more pings
        delete d;
    }

    // ---------------------------------------------------------------- speed test
    void perfWindowControls() {
        ZvDiagServices s;
        // Default services with no speed-test runner are enough, because nothing is started here.
        CPerfDialog d(QStringLiteral("分部"), QStringLiteral("10.9.8.7"), s);
        d.PrepareShow(nullptr);
        auto *f = d.Form();
        QCOMPARE(f->server_name->text(), QStringLiteral("分部"));
        QCOMPARE(f->server_addr->text(), QStringLiteral("10.9.8.7"));
        // Page 0 is the start page, and there are three pages in all.
        QCOMPARE(f->perf_tab->currentIndex(), 0);
        QCOMPARE(f->perf_tab->count(), 3);
        QCOMPARE(f->start_btn->text(), QStringLiteral("开始"));
        QCOMPARE(f->redo_btn->text(), QStringLiteral("重新测速"));
        QVERIFY(f->perf_hint->text().contains(QStringLiteral("5201")));
        QVERIFY(f->perf_hint->text().contains(QStringLiteral("iperf3")));
        // Each named widget the form exposes must exist.
        for (QObject *o : {static_cast<QObject *>(f->dash), static_cast<QObject *>(f->up_value1),
                           static_cast<QObject *>(f->down_value1), static_cast<QObject *>(f->up_value2),
                           static_cast<QObject *>(f->down_value2), static_cast<QObject *>(f->result_text),
                           static_cast<QObject *>(f->result_mark)})
            QVERIFY(o);
    }

    // The texts are the average of each phase's rates: (50000 + 70000) / 2 = 60000 kbit/s shows as
    // "60 Mb/s". The mark is (upload average + download average) * 364 / 100000, cut to a whole
    // number and capped at 350. For the fast line, 100000 gives 364, which is capped to 350.
    void perfRunsUploadThenDownload_data() {
        QTest::addColumn<std::vector<int>>("up");
        QTest::addColumn<std::vector<int>>("down");
        QTest::addColumn<QString>("upText");
        QTest::addColumn<QString>("downText");
        QTest::addColumn<int>("mark");
        QTest::newRow("fast line: mark capped at 350")
            << std::vector<int>{50000, 70000} << std::vector<int>{40000} << "60 Mb/s"
            << "40 Mb/s" << 350;
        QTest::newRow("slow line") << std::vector<int>{10000, 10000} << std::vector<int>{4000, 6000}
                                   << "10 Mb/s"
                                   << "5 Mb/s" << 54;  // 15000 * 364 / 100000 = 54.6
        QTest::newRow("no reports") << std::vector<int>{} << std::vector<int>{} << "0 Kb/s"
                                    << "0 Kb/s" << 0;
    }
    void perfRunsUploadThenDownload() {
        QFETCH(std::vector<int>, up);
        QFETCH(std::vector<int>, down);
        QFETCH(QString, upText);
        QFETCH(QString, downText);
        QFETCH(int, mark);
        ZvDiagServices s;
        FakeRunner runner;
        runner.upload.rates.assign(up.begin(), up.end());
        runner.download.rates.assign(down.begin(), down.end());
        runner.Install(s);
        Recorder rec;
        rec.Install(s);
        CPerfDialog d(QStringLiteral("r"), QStringLiteral("10.0.0.5"), s);
        d.PrepareShow(nullptr);
        // The start click switches pages at once, before the runner has reported anything.
        d.Form()->start_btn->click();
        // At once: the running page, upload phase, values cleared, the dial in upload mode at 0.
        QCOMPARE(d.Form()->perf_tab->currentIndex(), 1);
        QCOMPARE(d.Phase(), 1);
        QCOMPARE(d.Form()->up_value1->text(), QStringLiteral("0.0"));
        QCOMPARE(d.Form()->down_value2->text(), QStringLiteral("0.0"));
        // Flag 1 puts the dial in upload mode.
        QCOMPARE(d.Form()->dash->Flag(), 1);
        // Page 2, the result page, appears once both phases have ended, and the phase then returns
        // to 0.
        QTRY_COMPARE_WITH_TIMEOUT(d.Form()->perf_tab->currentIndex(), 2, 5000);
        QCOMPARE(d.Phase(), 0);
        {
            std::lock_guard<std::mutex> lk(runner.mu);
            // Upload (mode 0) runs before download (mode 2), against port 5201, for 10 s, with a
            // limit of 100000 kbit/s.
            QCOMPARE(runner.modes, (std::vector<int>{0, 2}));
            QCOMPARE(runner.addr, std::string("10.0.0.5"));
            QCOMPARE(runner.port, 5201);
            QCOMPARE(runner.duration, 10);
            QCOMPARE(runner.limit, 100000);
        }
        QCOMPARE(d.Form()->up_value2->text(), upText);
        QCOMPARE(d.Form()->down_value2->text(), downText);
        QCOMPARE(d.MarkX(), mark);
        QCOMPARE(d.Form()->result_mark->x(), mark);
        QCOMPARE(d.Form()->dash->Flag(), 2);
        // The dial ends in download mode showing the last download rate in Mb/s, for example 40000
        // kbit/s shows as 40.
        if (!down.empty()) QCOMPARE(d.Form()->dash->Value(), down.back() / 1000.0);
        QVERIFY(rec.messages.isEmpty());
        // Running averages while the phases ran.
        if (!up.empty()) QCOMPARE(d.Form()->up_value1->text(), upText);
        if (!down.empty()) QCOMPARE(d.Form()->down_value1->text(), downText);

        // redo_btn starts over.
        d.Form()->redo_btn->click();
        QCOMPARE(d.Form()->perf_tab->currentIndex(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(d.Form()->perf_tab->currentIndex(), 2, 5000);
        QCOMPARE(d.Form()->up_value2->text(), upText);
    }

    void perfFailure_data() {
        QTest::addColumn<bool>("failUpload");
        QTest::newRow("upload fails") << true;
        QTest::newRow("download fails") << false;
    }
    void perfFailure() {
        QFETCH(bool, failUpload);
        ZvDiagServices s;
        FakeRunner runner;
        runner.upload.rates = {1000};
        // The row chooses which phase gets a result of -1 and the error text.
        FakeRunner::Script &bad = failUpload ? runner.upload : runner.download;
        bad.result = -1;
        bad.error = "no speed test service runs on 10.0.0.5 port 5201 (connection refused)";
        runner.Install(s);
        Recorder rec;
        rec.Install(s);
        CPerfDialog d(QStringLiteral("r"), QStringLiteral("10.0.0.5"), s);
        d.PrepareShow(nullptr);
        // StartTest starts the run directly, the same way a click on the start button does.
        d.StartTest();
        QTRY_COMPARE_WITH_TIMEOUT(rec.messages.size(), 1, 5000);
        // A failure shows one message box with fixed text, caption and mode 0, while the runner's
        // own error text only goes to the log.
        QCOMPARE(rec.messages[0], QStringLiteral("测速过程出现错误，测速中断|提示|0"));
        QCOMPARE(d.Form()->perf_tab->currentIndex(), 0);
        QCOMPARE(d.Phase(), 0);
        QCOMPARE(rec.logs.size(), 1);
        QVERIFY(rec.logs[0].contains(QStringLiteral("connection refused")));
        std::lock_guard<std::mutex> lk(runner.mu);
        // A failed upload keeps the download from starting, so only one mode is recorded.
        QCOMPARE(runner.modes.size(), size_t(failUpload ? 1 : 2));
    }

    void perfClosedWhileRunning() {
        // A run that outlives the window: its late results are dropped and nothing crashes.
        ZvDiagServices s;
        std::atomic<bool> release{false};
        std::atomic<bool> saw_stop{false};
        s.speedTest = [&](const std::string &, int, int, int, int, const ZvDiagServices::ReportFn &report,
                          const std::atomic<bool> &stop, std::string *) {
            // Blocks for up to 2 s (200 waits of 10 ms) until released, so the run outlives the
            // dialog.
            for (int i = 0; i < 200 && !release.load(); ++i) QThread::msleep(10);
            saw_stop = stop.load();
            report(5000);
            return 0;
        };
        auto *d = new CPerfDialog(QStringLiteral("r"), QStringLiteral("10.0.0.5"), s);
        d->PrepareShow(nullptr);
        d->StartTest();
        d->Form()->closebtn->click();
        delete d;
        release = true;
        // Closing and deleting the dialog must set the stop flag the runner was given.
        QTRY_VERIFY_WITH_TIMEOUT(saw_stop.load(), 3000);
        // Gives any queued delivery of the late rate a chance to run after the dialog is gone.
        QTest::qWait(50);
    }

    // Rates above 1000 kbit/s use Mb/s, while exactly 1000 stays in Kb/s. Whole values have no
    // decimals, values of 10 and above have one decimal, and values below 10 have two. 12345
    // becomes 12.3 Mb/s, 1500 becomes 1.50 Mb/s, and values below 0.01 become 0. A fraction below
    // 0.001 counts as whole.
    void rateText_data() {
        QTest::addColumn<double>("kbit");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole Mb/s") << 60000.0 << "60 Mb/s";
        QTest::newRow("Mb/s above 10") << 12345.0 << "12.3 Mb/s";
        QTest::newRow("Mb/s below 10") << 1500.0 << "1.50 Mb/s";
        QTest::newRow("1000 is still Kb/s") << 1000.0 << "1000 Kb/s";
        QTest::newRow("Kb/s above 10") << 999.5 << "999.5 Kb/s";
        QTest::newRow("Kb/s below 10") << 5.5 << "5.50 Kb/s";
        QTest::newRow("whole Kb/s") << 500.0 << "500 Kb/s";
        QTest::newRow("tiny") << 0.005 << "0 Kb/s";
        QTest::newRow("smallest shown") << 0.01 << "0.01 Kb/s";
        QTest::newRow("fraction below 0.001") << 2000.0004 << "2 Mb/s";
    }
    void rateText() {
        QFETCH(double, kbit);
        QFETCH(QString, text);
        QCOMPARE(CPerfDialog::RateText(kbit), text);
    }

    // ---------------------------------------------------------------- traffic
    void flowWindowControls_data() {
        QTest::addColumn<bool>("accelLine");
        QTest::newRow("with acceleration line") << true;
        QTest::newRow("without acceleration line") << false;
    }
    void flowWindowControls() {
        QFETCH(bool, accelLine);
        CTrafficList tunnel, accel;
        CFlowDialog d(tunnel, accel, accelLine);
        d.PrepareShow(nullptr);
        auto *f = d.Form();
        // The acceleration choice is hidden when there is no acceleration line, and the tunnel
        // choice starts checked, so Shown() is 1.
        QCOMPARE(f->my_saas->isHidden(), !accelLine);
        QVERIFY(f->my_sdwan->isChecked());
        QCOMPARE(d.Shown(), 1);
        QCOMPARE(f->flow_chart->SeriesCount(), 2);
        const auto series = f->flow_chart->chart()->series();
        QCOMPARE(series[0]->name(), QStringLiteral("接收"));
        QCOMPARE(series[1]->name(), QStringLiteral("发送"));
        // The series colours are compared as ARGB values with full alpha.
        QCOMPARE(qobject_cast<QLineSeries *>(series[0])->pen().color().rgba(), 0xFF13A8A4u);
        QCOMPARE(qobject_cast<QLineSeries *>(series[1])->pen().color().rgba(), 0xFFDE5C5Cu);
        QCOMPARE(f->flow_chart->AxisY()->titleText(), QStringLiteral("KB/秒"));
        // The x axis spans 180 seconds, and the y axis starts at a maximum of 10.
        QCOMPARE(f->flow_chart->AxisX()->min(), 0.0);
        QCOMPARE(f->flow_chart->AxisX()->max(), 180.0);
        QCOMPARE(f->flow_chart->AxisY()->max(), 10.0);
        QVERIFY(d.TimerActive());
        // Hiding the window must stop its refresh timer.
        f->hidebtn->click();
        QVERIFY(!d.TimerActive());
    }

    void flowChartFollowsSamples() {
        CTrafficList tunnel, accel;
        CFlowDialog d(tunnel, accel, true);
        d.PrepareShow(nullptr);
        auto *f = d.Form();
        // Tick with an empty list must add no point.
        d.Tick();  // nothing yet
        QCOMPARE(f->flow_chart->PointCount(0), 0);
        tunnel.Append(2048, 1024);
        d.Tick();
        // Rates are shown in KB/s with one decimal: 2048 bytes gives 2.0 and 1024 bytes gives 1.0.
        QCOMPARE(f->in_txt->text(), QStringLiteral("2.0"));
        QCOMPARE(f->out_txt->text(), QStringLiteral("1.0"));
        QCOMPARE(f->flow_chart->PointCount(0), 1);
        // A Tick that finds no newer sample must add no point.
        d.Tick();  // no new sample: nothing changes
        QCOMPARE(f->flow_chart->PointCount(0), 1);
        // 300 more seconds: never more than 180 points, the newest at x = 180, one second apart.
        for (int i = 1; i <= 300; ++i) {
            // Sample i receives i * 100 KB, so the last one (i = 300) shows 30000.0 KB/s at x =
            // 180. The older points move left one second apart and the oldest fall off.
            tunnel.Append(uint32_t(i) * 1024 * 100, 512);
            d.Tick();
            QVERIFY(f->flow_chart->PointCount(0) <= 180);
            QVERIFY(f->flow_chart->PointCount(1) <= 180);
        }
        QCOMPARE(f->flow_chart->PointCount(0), 180);
        auto *recv = qobject_cast<QXYSeries *>(f->flow_chart->chart()->series()[0]);
        QCOMPARE(recv->at(179), QPointF(180, 30000.0));
        QCOMPARE(recv->at(0).x(), 1.0);
        QCOMPARE(recv->at(178).x(), 179.0);
        QCOMPARE(f->in_txt->text(), QStringLiteral("30000.0"));
        QCOMPARE(f->out_txt->text(), QStringLiteral("0.5"));
        // The y axis grows to fit the largest value shown.
        QVERIFY(f->flow_chart->AxisY()->max() >= 30000.0);

        // The acceleration tab starts over with its own list.
        accel.Append(10240, 0);
        f->my_saas->click();
        QCOMPARE(d.Shown(), 2);
        QCOMPARE(f->flow_chart->PointCount(0), 0);
        QCOMPARE(f->flow_chart->AxisY()->max(), 10.0);
        d.Tick();
        QCOMPARE(f->in_txt->text(), QStringLiteral("10.0"));
        QCOMPARE(f->flow_chart->PointCount(0), 1);
    }
};

// Widgets need a full QApplication, so this uses QTEST_MAIN rather than the GUI-less main.
QTEST_MAIN(TestDiagWindows)
#include "test_diag_windows.moc"
