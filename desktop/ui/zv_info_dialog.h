// Log window ("info_dlg2.xml", "运行日志"): shows one of the two engine log lists and follows it live.
// Every second (timer 2019) it scrolls to the end when new lines came and appends the lines that
// arrived since the last look.
#pragma once

#include "zv_dialogs.h"

#include <QTimer>

#include <mutex>

class CEngineLogList;
class QListWidgetItem;
namespace Ui {
class info_dlg2;
}

class CInfoDialog : public CBaseDialog {
    Q_OBJECT
public:
    static constexpr int kPieceChars = 68;
    static constexpr int kMaxLines = 500;
    static constexpr int kDropLines = 200;
    static constexpr int kTimerMs = 1000;
    enum { kCopyOne = 769, kCopyAll = 1141 };

    CInfoDialog(CEngineLogList &tunnel, CEngineLogList &accel, bool has_saas, QWidget *parent = nullptr);
    ~CInfoDialog() override;
    Ui::info_dlg2 *Form() const { return ui; }

    int Shown() const { return m_shown; }
    void ShowList(int which);
    // Adds one entry: cut into lines of 68 characters, coloured by its level.
    void AddEntry(const QString &text);
    // One tick of timer 2019.
    void OnTimer();
    bool TimerActive() const { return m_timer.isActive(); }
    void CopySelected();
    void CopyAll();
    void RunMenuCommand(int id);
    static QColor ColorFor(const QString &text);

protected:
    void InitWindow() override;
    bool HandleKeyDown(QKeyEvent *e) override;
    void OnClose() override;

private:
    CEngineLogList &List(int which) { return which == 1 ? m_tunnel : m_accel; }
    Ui::info_dlg2 *ui;
    CEngineLogList &m_tunnel;
    CEngineLogList &m_accel;
    bool m_has_saas;
    int m_shown = 1;
    uint64_t m_next = 0;  // sequence number of the next entry to show
    bool m_scroll = false;
    std::mutex m_mu;
    QTimer m_timer;  // timer 2019
};
