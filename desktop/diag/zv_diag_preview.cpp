#include "zv_diag_preview.h"

#include "zv_diag_dialogs.h"
#include "zv_diag_services.h"
#include "zv_traffic.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

ZvDiagServices SampleServices() {
    ZvDiagServices s;
    // Round trips of a relayed path, one lost echo among them.
    s.ping = [](const std::string &, int) {
        static std::atomic<int> n{0};
        static const int kTimes[] = {48, 52, 47, -1, 55, 49, 61, 50, 46, 53};
        return kTimes[n++ % 10];
    };
    // A short test: five reports a phase, upload slower than download.
    s.speedTest = [](const std::string &, int, int, int mode, int, const ZvDiagServices::ReportFn &report,
                     const std::atomic<bool> &stop, std::string *) {
        for (int i = 0; i < 5 && !stop; ++i) {
            if (report) report(mode == 2 ? 42000.0 + 900 * i : 18500.0 + 700 * i);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    };
    s.hasAccelLine = [] { return true; };
    s.messageBox = [](QWidget *, const QString &, const QString &, int) { return 1; };
    s.log = [](const QString &) {};
    return s;
}

QWidget *Ping() {
    auto *d = new CPingDialog(QStringLiteral("分部电脑"), QStringLiteral("10.66.0.3"), SampleServices());
    d->SetIntervalMs(40);
    return d;
}

QWidget *Perf() {
    auto *d = new CPerfDialog(QStringLiteral("分部电脑"), QStringLiteral("10.66.0.3"), SampleServices());
    QTimer::singleShot(0, d, [d] { d->StartTest(); });
    return d;
}

QWidget *Traffic() {
    static CTrafficList tunnel, accel;
    tunnel.Clear();
    accel.Clear();
    // Two minutes of a download with a burst in the middle, one sample a tick as the sampler adds
    // them (the window shows what arrives after it opened).
    auto sample = [](int i) {
        const uint32_t rx = (i > 50 && i < 80 ? 900u : 220u) * 1024 + static_cast<uint32_t>(i % 7) * 9000;
        tunnel.Append(rx, rx / 12 + 3000);
        accel.Append(rx / 3, rx / 30);
    };
    sample(0);
    auto *d = new CFlowDialog(tunnel, accel, true);
    QTimer::singleShot(0, d, [d, sample] {
        for (int i = 1; i < 120; ++i) {
            sample(i);
            d->Tick();
        }
    });
    return d;
}

}  // namespace

QList<ZvPreview> ZvDiagPreviews() {
    return {{QStringLiteral("ping"), Ping}, {QStringLiteral("perf"), Perf}, {QStringLiteral("traffic"), Traffic}};
}
