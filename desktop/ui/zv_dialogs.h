// Dialog windows: the frameless base shared by every secondary window (CBaseDialog), the program's
// message box (CMessageDialog / ZvMessageBox), the about window and the wait window.
//
// Look and behaviour of every dialog: no system frame, rounded corners (the form's "roundcorner"
// property), dragged by its caption area (the form's "caption" property "left,top,right,bottom"),
// except where a button, option, edit or text control lies under the mouse.
#pragma once

#include "zv_base_thread.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class CSyncAction;

class CFramelessDialog : public QDialog {
    Q_OBJECT
public:
    explicit CFramelessDialog(QWidget *parent = nullptr);
    // True when a press at pos (dialog coordinates) starts dragging the window.
    bool IsCaptionHit(QPoint pos) const;
    QRect CaptionRect() const;
    int RoundCorner() const;
    void CenterOver(QWidget *owner);

protected:
    void resizeEvent(QResizeEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    bool m_dragging = false;
    QPoint m_drag_offset;
};

class CBaseDialog : public CFramelessDialog {
    Q_OBJECT
public:
    CBaseDialog(const QString &layout, bool auto_delete, QWidget *parent = nullptr);
    QString LayoutName() const { return m_layout; }
    bool AutoDelete() const { return m_auto_delete; }

    // Everything DoModal does before its modal loop: owner, window initialisation, the form's designed
    // size (fixed; the layout does not shrink or stretch the window) and the position over the owner.
    // ShowModeless and the previews use it too, so every way of opening shows the same window.
    void PrepareShow(QWidget *owner);
    // The size the form was designed with (its geometry), which the window keeps.
    QSize DesignedSize() const { return m_designed; }
    // Shows the dialog without a modal loop; returns whether the window exists.
    bool ShowModeless(QWidget *owner);
    // Runs the modal loop centred over owner and returns the close code; with auto-delete the object
    // is destroyed afterwards (the code is still returned).
    int DoModal(QWidget *owner);
    // The first call closes with code 1; later calls do nothing.
    void CloseOnce();
    bool IsClosing() const { return m_closing; }
    // The program's message box, owned by this window.
    int MessageBox(const QString &text, const QString &caption, int mode);

protected:
    // Called once, after the form was built, before the window is first shown.
    virtual void InitWindow() {}
    virtual bool HandleTimer(int id) { return false; }
    virtual bool HandleKeyDown(QKeyEvent *e) { return false; }
    virtual void OnClose() {}
    // Default notifications: closebtn closes with code 1, exitbtn ends the program.
    void ConnectDefaults();
    void EnsureInit();

    void timerEvent(QTimerEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void reject() override;

private:
    QString m_layout;
    bool m_auto_delete;
    bool m_closing = false;
    bool m_inited = false;
    QSize m_designed;
};

// Message box results.
enum : int { kMsgOk = 1, kMsgCancel = 2, kMsgClose = 8 };

namespace Ui {
class MessageBoxDialog;
class about_dlg2;
class wait_dlg;
}  // namespace Ui

class CMessageDialog : public CFramelessDialog {
    Q_OBJECT
public:
    // mode 0: okbtn only; mode 1: okbtn and cancelbtn.
    CMessageDialog(QWidget *owner, const QString &text, const QString &caption, int mode);
    ~CMessageDialog() override;
    int Run();
    Ui::MessageBoxDialog *Form() const { return ui; }
    static constexpr int kInitialWidth = 280;
    // Width rule: text width + the text row's child padding + its left inset + 15, at least the initial.
    static int FitWidth(int text_width, int child_padding, int left_inset, int initial = kInitialWidth);

protected:
    void reject() override { done(kMsgClose); }

private:
    Ui::MessageBoxDialog *ui;
    QPointer<QWidget> m_owner;
};

// Shows the program's message box over owner and returns 1 (okbtn), 2 (cancelbtn) or 8 (closebtn).
int ZvMessageBox(QWidget *owner, const QString &text, const QString &caption, int mode);

// Update check offered by the about and settings windows: 1 = a newer version exists, 0 = this is the
// newest, negative = the check failed. The windows take it at construction; without one their "检查更新"
// buttons stay hidden.
using ZvUpdateCheckFn = std::function<int(QWidget *owner)>;
// Runs check and the dialogs around it; returns true when the user chose to update (the main window
// then got message 4024 with code 1028 and value 4). An empty check does nothing.
bool ZvRunUpdateCheck(QWidget *owner, const ZvUpdateCheckFn &check);

// The worker the settings window runs for its update button. It posts message 4024 with code 1028 to
// its owner: 2 = no newer version, 4 = a newer version exists (the owner answers with Answer(), the
// worker waits for it), 1 = downloaded, 3 = the download failed.
class CUpdateWorker : public CBaseThread {
public:
    // The owner's answer to value 4: true downloads, false ends the worker.
    virtual void Answer(bool accept) = 0;
};
using ZvUpdateWorkerFactory = std::function<std::unique_ptr<CUpdateWorker>(QObject *owner)>;

class CAboutDialog : public CBaseDialog {
    Q_OBJECT
public:
    // core_version: the tunnel core's version number as the engine service reports it (0: unknown).
    explicit CAboutDialog(uint32_t core_version = 0, ZvUpdateCheckFn update_check = {},
                          QWidget *parent = nullptr);
    ~CAboutDialog() override;
    Ui::about_dlg2 *Form() const { return ui; }
    // "%d.%d.%d -%x": major, minor, build, core version.
    static QString VersionText(int major, int minor, int build, unsigned core);

protected:
    void InitWindow() override;

private:
    Ui::about_dlg2 *ui;
    uint32_t m_core_version;
    ZvUpdateCheckFn m_update_check;
};

class CWaitDlg : public CBaseDialog {
    Q_OBJECT
public:
    explicit CWaitDlg(QWidget *parent = nullptr);
    ~CWaitDlg() override;
    void SetText(const QString &t);
    Ui::wait_dlg *Form() const { return ui; }
    static constexpr int kTimerMs = 300;
    // Shows the window over owner with text, runs work on a worker thread and closes when it ends;
    // returns the work's result.
    static int Run(QWidget *owner, const QString &text, std::function<int()> work);

protected:
    void InitWindow() override;
    bool HandleTimer(int id) override;

private:
    Ui::wait_dlg *ui;
    QProgressBar *m_progress = nullptr;
    int m_timer = 0;  // timer 5004
};
