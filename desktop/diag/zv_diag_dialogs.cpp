/*
 * Implements the ping, speed-test and traffic windows and the worker threads behind the first two.
 * A worker hands each result to its window through PostTo as a queued call, so it runs on the
 * window thread. A closing window calls Forget on its workers before stopping them, so late
 * results are dropped. The ping action loops until stopped. The speed test runs an upload action
 * (mode 0) and then a download action (mode 2), which is started from the first action's end. The
 * traffic window reads a CTrafficList ring once a second on a timer.
 */
#include "zv_diag_dialogs.h"

#include "ui_flow_dlg2.h"
#include "ui_perf_dlg.h"
#include "ui_ping_dlg.h"
#include "zv_charts.h"
#include "zv_controls.h"
#include "zv_traffic.h"

#include <QButtonGroup>
#include <QValueAxis>
#include <QXYSeries>

#include <cmath>
#include <thread>

namespace {
// Posts fn(window) to the window's thread unless the window was forgotten; Qt drops the call when
// the window is destroyed before it runs. The lock keeps Forget() from returning while a post is on
// its way.
template <class W, class F>
void PostTo(std::mutex &mu, const QPointer<W> &window, F fn) {
    // The lock is held across both the check and the post. Forget, which takes the same mutex,
    // then either runs first and nothing is posted, or waits until this post is queued.
    std::lock_guard<std::mutex> lk(mu);
    // data() is null once the window is destroyed or Forget has cleared the pointer.
    if (W *w = window.data())
        QMetaObject::invokeMethod(
            w, [w, fn = std::move(fn)] { fn(w); }, Qt::QueuedConnection);
}
}  // namespace

// ================================================================ ping
CPingAction::CPingAction(CPingDialog *window, std::string addr, int interval_ms,
                         std::function<int(const std::string &, int)> pinger)
    : m_window(window), m_addr(std::move(addr)), m_interval_ms(interval_ms), m_pinger(std::move(pinger)) {}

CPingAction::~CPingAction() {
    // The thread is stopped before the members that Run reads (m_addr, m_pinger) are destroyed.
    Stop(true);
}

void CPingAction::Forget() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_window = nullptr;
}

void CPingAction::Run() {
    while (IsRunning()) {
        // Without a pinger every round yields kPingUnusable, which OnPingResult ignores, so the
        // counters stay at zero.
        int r = m_pinger ? m_pinger(m_addr, kZvPingTimeoutMs) : ZvDiagServices::kPingUnusable;
        // A ping can take up to kZvPingTimeoutMs, so the running state is checked again before
        // posting a result for a stopped action.
        if (!IsRunning()) break;
        PostTo(m_mu, m_window, [r](CPingDialog *w) { w->OnPingResult(r); });
        // A zero from Wait ends the loop; otherwise the next ping follows after the interval.
        if (Wait(m_interval_ms) == 0) break;
    }
}

CPingDialog::CPingDialog(const QString &remark, const QString &addr, const ZvDiagServices &services,
                         QWidget *parent)
    : CBaseDialog(QStringLiteral("ping_dlg.xml"), true, parent),
      ui(new Ui::ping_dlg),
      m_remark(remark),
      m_addr(addr),
      m_s(services) {
    ui->setupUi(this);
    ConnectDefaults();
}

CPingDialog::~CPingDialog() {
    StopAction();
    delete ui;
}

void CPingDialog::InitWindow() {
    ui->server_name->setText(m_remark);
    ui->server_addr->setText(m_addr);
    m_sent = m_received = m_max = 0;
    // -1 marks "no reply yet"; ShowCounters shows it as 0.
    m_min = -1;
    m_sum = 0;
    ShowCounters();
    // The interval is copied into the action here, so SetIntervalMs only has an effect when called
    // before InitWindow.
    m_action = std::make_unique<CPingAction>(this, m_addr.toStdString(), m_interval_ms, m_s.ping);
    m_action->Start(true);
}

void CPingDialog::OnPingResult(int ms) {
    if (ms >= 0) {
        if (ms == 0) ms = 1;  // a reply faster than the clock's resolution still took time
        ++m_sent;
        ++m_received;
        // m_sum is 64-bit, so a long run of replies cannot overflow it.
        m_sum += ms;
        m_max = qMax(m_max, ms);
        if (m_min < 0 || ms < m_min) m_min = ms;
        ui->pingchart->AddValue(ms);
    } else if (ms == ZvDiagServices::kPingLost) {
        ++m_sent;
    } else {
        return;  // the address cannot be used: nothing is counted
    }
    ShowCounters();
}

// Example: sent 10, received 8 gives 2*100/18 = 11.1, shown as "11.1". Sent 4, received 0 gives
// 100, which is above 50, so it is shown as "100".
QString CPingDialog::LossText(int sent, int received) {
    if (sent + received <= 0) return QStringLiteral("0.0");
    double loss = (sent - received) * 100.0 / (sent + received);
    if (loss > 50) return QString::asprintf("%d", static_cast<int>(loss));
    return QString::asprintf("%0.1f", loss);
}

void CPingDialog::ShowCounters() {
    ui->data1->setText(QString::number(m_sent));
    ui->data2->setText(QString::number(m_received));
    ui->data3->setText(LossText(m_sent, m_received));
    ui->data4->setText(QString::number(m_max));
    // Values below 1 can only be the -1 start value, because each counted reply is at least 1.
    ui->data5->setText(m_min < 1 ? QStringLiteral("0") : QString::number(m_min));
    // The average is taken over received replies only; lost pings do not lower it.
    ui->data6->setText(m_received > 0 ? QString::asprintf("%0.1f", static_cast<double>(m_sum) / m_received)
                                      : QStringLiteral("0.0"));
}

void CPingDialog::StopAction() {
    if (!m_action) return;
    // Forget comes first, so nothing posted while the thread winds down can reach this window.
    m_action->Forget();
    m_action->Stop(true);  // waits up to 10 s for a ping in flight
    m_action.reset();
}

void CPingDialog::OnClose() {
    StopAction();
}

// ================================================================ speed test
CPerfAction::CPerfAction(CPerfDialog *window, std::string addr, int mode, const ZvDiagServices &services)
    : m_window(window), m_addr(std::move(addr)), m_mode(mode), m_s(services) {}

CPerfAction::~CPerfAction() {
    // The flag is raised before the wait so a run still in progress sees it and can return early.
    m_stop = true;
    Stop(true);
}

void CPerfAction::Forget(bool stop) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_window = nullptr;
    }
    if (stop) {
        // m_stop is read by the running speed test. Stop(false) asks the thread to end without
        // waiting for it.
        m_stop = true;
        Stop(false);
    }
}

void CPerfAction::Run() {
    // Called by the speed test on the action thread with each interval rate in kbit/s.
    auto report = [this](double r) { PostTo(m_mu, m_window, [r](CPerfDialog *w) { w->OnReport(r); }); };
    std::string err;
    int rc;
    if (!m_s.speedTest) {
        rc = -1;
        err = "no speed test runner";
    } else {
        rc = m_s.speedTest(m_addr, kPort, kDurationS, m_mode, kRateLimitKbit, report, m_stop, &err);
    }
    // A failure without a message gets the code in its text, for example rc 3 gives "speed test
    // failed (3)".
    if (rc != 0 && err.empty()) err = "speed test failed (" + std::to_string(rc) + ")";
    QString text = QString::fromStdString(err);
    // The end is posted on success too, with empty text; the window decides by rc.
    PostTo(m_mu, m_window, [rc, text](CPerfDialog *w) { w->OnActionEnded(rc, text); });
}

void CPerfDialog::Stats::Add(double r) {
    // The first sample sets both min and max, whatever the zeroed start values were.
    if (count == 0 || r < min) min = r;
    if (count == 0 || r > max) max = r;
    sum += r;
    ++count;
}

CPerfDialog::CPerfDialog(const QString &remark, const QString &addr, const ZvDiagServices &services,
                         QWidget *parent)
    : CBaseDialog(QStringLiteral("perf_dlg.xml"), true, parent),
      ui(new Ui::perf_dlg),
      m_remark(remark),
      m_addr(addr),
      m_s(services) {
    ui->setupUi(this);
    ConnectDefaults();
}

CPerfDialog::~CPerfDialog() {
    ReleaseActions(true);
    delete ui;
}

void CPerfDialog::InitWindow() {
    ui->server_name->setText(m_remark);
    ui->server_addr->setText(m_addr);
    ui->perf_tab->setCurrentIndex(0);
    connect(ui->start_btn, &QAbstractButton::clicked, this, &CPerfDialog::StartTest);
    connect(ui->redo_btn, &QAbstractButton::clicked, this, &CPerfDialog::StartTest);
}

void CPerfDialog::StartTest() {
    // A run still going (the button cannot be reached then, but be safe) is left to end by itself.
    ReleaseActions(true);
    ui->perf_tab->setCurrentIndex(1);
    m_up.Clear();
    m_down.Clear();
    m_up_avg = m_down_avg = 0;
    ui->dash->SetAttribute(QStringLiteral("flag"), QStringLiteral("1"));
    ui->dash->SetValue(0);
    for (QLabel *l : {ui->up_value1, ui->down_value1, ui->up_value2, ui->down_value2})
        l->setText(QStringLiteral("0.0"));
    m_phase = 1;
    StartAction(0);
}

void CPerfDialog::StartAction(int mode) {
    auto a = std::make_unique<CPerfAction>(this, m_addr.toStdString(), mode, m_s);
    // The action is started before it is stored. Mode 0 goes to m_first and every other mode to
    // m_second.
    a->Start(true);
    (mode == 0 ? m_first : m_second) = std::move(a);
}

void CPerfDialog::OnReport(double r) {
    // The dash shows Mb/s, so 25000 kbit/s appears as 25.
    ui->dash->SetValue(r / 1000);
    if (m_phase == 1) {
        m_up.Add(r);
        // count is at least 1 right after Add, so the division is defined.
        ui->up_value1->setText(RateText(m_up.sum / m_up.count));
    } else if (m_phase == 2) {
        m_down.Add(r);
        ui->down_value1->setText(RateText(m_down.sum / m_down.count));
    }
}

void CPerfDialog::OnActionEnded(int result, const QString &error) {
    // Phase 0 means the test already failed or the window closed, so a late end is ignored.
    if (m_phase == 0) return;
    if (result != 0) {
        if (m_s.log) m_s.log(QStringLiteral("speed test: ") + error);
        m_phase = 0;
        ui->perf_tab->setCurrentIndex(0);
        if (m_s.messageBox) m_s.messageBox(this, QString::fromUtf8(kErrorText), QStringLiteral("提示"), 0);
        return;
    }
    if (m_phase == 1) {
        // The upload average is fixed here, before the download phase begins.
        m_up_avg = m_up.count ? m_up.sum / m_up.count : 0;
        m_up.count = 0;
        m_phase = 2;
        ui->dash->SetAttribute(QStringLiteral("flag"), QStringLiteral("2"));
        // The download action is started from the upload action's end. m_first stays stored until
        // ReleaseActions.
        StartAction(2);
        return;
    }
    m_down_avg = m_down.count ? m_down.sum / m_down.count : 0;
    m_phase = 0;
    ui->up_value2->setText(RateText(m_up_avg));
    ui->down_value2->setText(RateText(m_down_avg));
    // Example: up 20000 and down 30000 give 50000*364/100000 = 182. A sum of 200000 gives 728,
    // which is clamped to 350.
    m_mark_x = MarkFor(m_up_avg, m_down_avg);
    ui->result_mark->move(m_mark_x, ui->result_mark->y());
    ui->perf_tab->setCurrentIndex(2);
}

int CPerfDialog::MarkFor(double up, double down) {
    double x = (up + down) * kMarkSpan / kMarkScaleKbit;
    if (x > kMarkMax) x = kMarkMax;
    if (x < 0) x = 0;
    return static_cast<int>(x);
}

QString CPerfDialog::RateNumber(double v) {
    // Example: 12.0 gives "12", 12.34 gives "12.3", 2.5 gives "2.50". A fraction under 0.001, as
    // in 5.0004, prints as "5".
    if (v - std::floor(v) < 0.001) return QString::asprintf("%d", static_cast<int>(v));
    if (v > 10) return QString::asprintf("%.1f", v);
    return QString::asprintf("%.2f", v);
}

QString CPerfDialog::RateText(double kbit) {
    // Example: 2500 gives "2.50 Mb/s", 1000 exactly stays "1000 Kb/s", and 0.005 gives "0 Kb/s".
    if (kbit > 1000) return RateNumber(kbit / 1000) + QStringLiteral(" Mb/s");
    if (kbit < 0.01) return QStringLiteral("0 Kb/s");
    return RateNumber(kbit) + QStringLiteral(" Kb/s");
}

void CPerfDialog::ReleaseActions(bool stop) {
    // The actions forget the window and are left to end on their own: a run in the library cannot be
    // cut short, so it is not waited for here; a short-lived thread owns them until they ended.
    for (std::unique_ptr<CPerfAction> *a : {&m_first, &m_second}) {
        if (!*a) continue;
        (*a)->Forget(stop);
        // The detached thread then runs ~CPerfAction, so its waiting Stop(true) blocks that thread
        // and not the window thread. An action with no thread is simply destroyed here.
        if ((*a)->IsRunning() || (*a)->HasThread())
            std::thread([p = std::shared_ptr<CPerfAction>(std::move(*a))]() mutable { p.reset(); }).detach();
        a->reset();
    }
}

void CPerfDialog::OnClose() {
    // Phase 0 also makes any end that is already queued be ignored.
    m_phase = 0;
    ReleaseActions(true);
}

// ================================================================ traffic
CFlowDialog::CFlowDialog(CTrafficList &tunnel, CTrafficList &accel, bool has_accel_line, QWidget *parent)
    : CBaseDialog(QStringLiteral("flow_dlg2.xml"), true, parent),
      ui(new Ui::flow_dlg2),
      m_tunnel(tunnel),
      m_accel(accel),
      m_has_accel(has_accel_line) {
    ui->setupUi(this);
    ConnectDefaults();
    // Connected once here; the timer is only started in InitWindow.
    connect(&m_timer, &QTimer::timeout, this, &CFlowDialog::Tick);
}

CFlowDialog::~CFlowDialog() {
    // Stopped before ui is deleted, because Tick writes to ui.
    m_timer.stop();
    delete ui;
}

void CFlowDialog::InitWindow() {
    auto *tabs = new QButtonGroup(this);
    tabs->setExclusive(true);
    tabs->addButton(ui->my_sdwan);
    tabs->addButton(ui->my_saas);
    ui->my_saas->setVisible(m_has_accel);
    connect(ui->my_sdwan, &QPushButton::clicked, this, [this] { ShowList(1); });
    connect(ui->my_saas, &QPushButton::clicked, this, [this] { ShowList(2); });
    // Stops the timer before closing, so no tick runs during the close.
    connect(ui->hidebtn, &QPushButton::clicked, this, [this] {
        OnClose();
        CloseOnce();
    });
    ui->flow_chart->SetAxes(QString(), QStringLiteral("KB/秒"), kSpan, 10);
    ui->flow_chart->AddSeries(QStringLiteral("接收"), QColor::fromRgba(kReceivedColor));
    ui->flow_chart->AddSeries(QStringLiteral("发送"), QColor::fromRgba(kSentColor));
    ShowList(1);
    m_timer.start(kTimerMs);
}

void CFlowDialog::ShowList(int which) {
    // Any value other than 1 selects the acceleration list.
    m_shown = which == 1 ? 1 : 2;
    (m_shown == 1 ? ui->my_sdwan : ui->my_saas)->setChecked(true);
    ui->flow_chart->ClearPoints();
    ui->flow_chart->AxisY()->setRange(0, 10);
    // Continue with the newest sample of the list (or the next one when it is empty).
    CTrafficList &l = List();
    // Next is the slot written next, so the newest sample sits one slot behind it, wrapping
    // around. With Next 0 that is kSlots-1. The first tick then shows that newest sample.
    m_read = l.Count() > 0 ? (l.Next() + CTrafficList::kSlots - 1) % CTrafficList::kSlots : l.Next();
}

void CFlowDialog::Tick() {
    CTrafficList &l = List();
    // m_read equal to Next means every written sample has been shown.
    if (l.Count() == 0 || m_read == l.Next()) return;  // no new sample
    // Converts bytes to KB for the "KB/秒" axis.
    const double kb[2] = {l.Received(m_read) / 1024.0, l.Sent(m_read) / 1024.0};
    m_read = (m_read + 1) % CTrafficList::kSlots;

    double top = 0;
    const QList<QAbstractSeries *> all = ui->flow_chart->chart()->series();
    for (int i = 0; i < 2 && i < all.size(); ++i) {
        auto *s = qobject_cast<QXYSeries *>(all[i]);
        if (!s) continue;
        QList<QPointF> pts = s->points();
        // At most kSpan-1 old points are kept, so 180 points remain with the new one.
        if (pts.size() > kSpan - 1) pts.removeFirst();
        // The points keep their order one second apart and end just before the new one at x = 180,
        // so that at most 180 seconds are shown.
        const qsizetype n = pts.size();
        // Example: with 3 old points, they move to x 177, 178 and 179, and the new point goes at
        // 180.
        for (qsizetype k = 0; k < n; ++k) pts[k].setX(static_cast<double>(kSpan - n + k));
        pts.append(QPointF(kSpan, kb[i]));
        for (const QPointF &p : pts) top = qMax(top, p.y());
        s->replace(pts);
    }
    ui->flow_chart->AxisX()->setRange(0, kSpan);
    // The left axis follows the largest value shown, with some room above it and readable steps.
    QValueAxis *y = ui->flow_chart->AxisY();
    // Example: top 9 gives 10.8, so the range is 0 to 10.8, then rounded to nice numbers. top 5
    // gives 6, so the axis stays at 0 to 10.
    if (top * 1.2 > 10) {
        y->setRange(0, top * 1.2);
        y->applyNiceNumbers();
    } else {
        y->setRange(0, 10);
    }
    ui->in_txt->setText(QString::asprintf("%.1f", kb[0]));
    ui->out_txt->setText(QString::asprintf("%.1f", kb[1]));
}

void CFlowDialog::OnClose() {
    m_timer.stop();
}

// ================================================================ openers
void ZvOpenPingWindow(QWidget *owner, const QString &remark, const QString &addr,
                      const ZvDiagServices &services) {
    (new CPingDialog(remark, addr, services))->DoModal(owner);
}

void ZvOpenPerfWindow(QWidget *owner, const QString &remark, const QString &addr,
                      const ZvDiagServices &services) {
    (new CPerfDialog(remark, addr, services))->DoModal(owner);
}

void ZvOpenTrafficWindow(QWidget *owner, const ZvDiagServices &services) {
    // The acceleration tab is shown only when hasAccelLine is set and returns true.
    bool accel = services.hasAccelLine && services.hasAccelLine();
    (new CFlowDialog(ZvTunnelTraffic(), ZvAccelTraffic(), accel))->DoModal(owner);
}
