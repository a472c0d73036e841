// The diagnostics windows: ping (CPingDialog, "ping_dlg"), speed test (CPerfDialog, "perf_dlg") and
// traffic (CFlowDialog, "flow_dlg2"), with the worker actions of the first two.
//
// The actions run on threads of their own and hand every result to their window as a queued call on
// the window thread; a window that closes first makes its actions forget it, so late results are
// dropped.
#pragma once

#include "zv_base_thread.h"
#include "zv_diag_services.h"
#include "zv_dialogs.h"

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CTrafficList;
class CPingDialog;
class CPerfDialog;
namespace Ui {
class ping_dlg;
class perf_dlg;
class flow_dlg2;
}  // namespace Ui

// ---------------------------------------------------------------- ping
// Pings one address every interval until stopped and reports each result to its window.
class CPingAction : public CBaseThread {
public:
    CPingAction(CPingDialog *window, std::string addr, int interval_ms,
                std::function<int(const std::string &, int)> pinger);
    ~CPingAction() override;
    void Forget();

protected:
    void Run() override;

private:
    std::mutex m_mu;
    QPointer<CPingDialog> m_window;
    const std::string m_addr;
    const int m_interval_ms;
    const std::function<int(const std::string &, int)> m_pinger;
};

class CPingDialog : public CBaseDialog {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 1000;
    CPingDialog(const QString &remark, const QString &addr, const ZvDiagServices &services,
                QWidget *parent = nullptr);
    ~CPingDialog() override;
    Ui::ping_dlg *Form() const { return ui; }
    // Test seam: the time between pings (set before the window opens).
    void SetIntervalMs(int ms) { m_interval_ms = ms; }
    // One ping result: round-trip ms (>= 0), ZvDiagServices::kPingLost, or anything else negative
    // (not counted).
    void OnPingResult(int ms);
    bool ActionRunning() const { return m_action && m_action->IsRunning(); }

    int Sent() const { return m_sent; }
    int Received() const { return m_received; }
    // The loss text: "0.0" before the first ping, "%d" above 50, "%0.1f" otherwise.
    static QString LossText(int sent, int received);

protected:
    void InitWindow() override;
    void OnClose() override;

private:
    void ShowCounters();
    void StopAction();
    Ui::ping_dlg *ui;
    QString m_remark, m_addr;
    ZvDiagServices m_s;
    int m_interval_ms = kIntervalMs;
    std::unique_ptr<CPingAction> m_action;
    int m_sent = 0, m_received = 0, m_max = 0, m_min = -1;
    int64_t m_sum = 0;
};

// ---------------------------------------------------------------- speed test
// One speed-test run (mode 0 upload, 2 download) reporting its interval rates and its end.
class CPerfAction : public CBaseThread {
public:
    static constexpr int kPort = 5201;
    static constexpr int kDurationS = 10;
    static constexpr int kRateLimitKbit = 100000;
    CPerfAction(CPerfDialog *window, std::string addr, int mode, const ZvDiagServices &services);
    ~CPerfAction() override;
    // The window stops listening; with stop the run is asked to end early as well.
    void Forget(bool stop);
    int Mode() const { return m_mode; }

protected:
    void Run() override;

private:
    std::mutex m_mu;
    QPointer<CPerfDialog> m_window;
    const std::string m_addr;
    const int m_mode;
    ZvDiagServices m_s;
    std::atomic<bool> m_stop{false};
};

class CPerfDialog : public CBaseDialog {
    Q_OBJECT
public:
    static constexpr int kMarkSpan = 364;
    static constexpr int kMarkMax = 350;
    static constexpr double kMarkScaleKbit = 100000;
    static inline const char *kErrorText = "测速过程出现错误，测速中断";

    CPerfDialog(const QString &remark, const QString &addr, const ZvDiagServices &services,
                QWidget *parent = nullptr);
    ~CPerfDialog() override;
    Ui::perf_dlg *Form() const { return ui; }

    // start_btn / redo_btn.
    void StartTest();
    // From the running action (on the window thread).
    void OnReport(double kbit);
    void OnActionEnded(int result, const QString &error);

    int Phase() const { return m_phase; }
    double UploadAverage() const { return m_up_avg; }
    double DownloadAverage() const { return m_down_avg; }
    int MarkX() const { return m_mark_x; }
    // The result mark's x for the two averages (kbit/s).
    static int MarkFor(double up, double down);
    // A rate in kbit/s as shown: the number and its unit ("Mb/s" / "Kb/s").
    static QString RateNumber(double v);
    static QString RateText(double kbit);

protected:
    void InitWindow() override;
    void OnClose() override;

private:
    struct Stats {
        double sum = 0, min = 0, max = 0;
        int count = 0;
        void Clear() { *this = Stats{}; }
        void Add(double r);
    };
    void StartAction(int mode);
    void ReleaseActions(bool stop);
    Ui::perf_dlg *ui;
    QString m_remark, m_addr;
    ZvDiagServices m_s;
    int m_phase = 0;
    Stats m_up, m_down;
    double m_up_avg = 0, m_down_avg = 0;
    int m_mark_x = 0;
    std::unique_ptr<CPerfAction> m_first, m_second;
};

// ---------------------------------------------------------------- traffic
class CFlowDialog : public CBaseDialog {
    Q_OBJECT
public:
    static constexpr int kTimerId = 5002;
    static constexpr int kTimerMs = 1000;
    static constexpr int kSpan = 180;  // seconds shown
    static constexpr unsigned kReceivedColor = 0xFF13A8A4;
    static constexpr unsigned kSentColor = 0xFFDE5C5C;

    CFlowDialog(CTrafficList &tunnel, CTrafficList &accel, bool has_accel_line, QWidget *parent = nullptr);
    ~CFlowDialog() override;
    Ui::flow_dlg2 *Form() const { return ui; }

    // 1 = tunnel, anything else = acceleration.
    void ShowList(int which);
    int Shown() const { return m_shown; }
    // One tick of timer 5002.
    void Tick();
    bool TimerActive() const { return m_timer.isActive(); }

protected:
    void InitWindow() override;
    void OnClose() override;

private:
    CTrafficList &List() { return m_shown == 1 ? m_tunnel : m_accel; }
    Ui::flow_dlg2 *ui;
    CTrafficList &m_tunnel;
    CTrafficList &m_accel;
    bool m_has_accel;
    int m_shown = 1;
    int m_read = 0;  // slot of the next sample to show
    QTimer m_timer;  // timer 5002
};

// Opening functions for the main window: each window is shown modally over owner and deletes itself.
void ZvOpenPingWindow(QWidget *owner, const QString &remark, const QString &addr,
                      const ZvDiagServices &services);
void ZvOpenPerfWindow(QWidget *owner, const QString &remark, const QString &addr,
                      const ZvDiagServices &services);
void ZvOpenTrafficWindow(QWidget *owner, const ZvDiagServices &services);
