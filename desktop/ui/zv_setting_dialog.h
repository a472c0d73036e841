// Settings window ("SettingsDialog2.xml"): edits the options of the settings record and keeps the
// autostart entry in step with them. Every change is saved at once. The server address (web host)
// is taken when its field is left or confirmed, only when it is an http(s) address.
#pragma once

#include "zv_dialogs.h"

#include <functional>
#include <memory>

class CAppSetting;
namespace Ui {
class SettingsDialog2;
}

class CSettingDialog : public CBaseDialog {
    Q_OBJECT
public:
    // update_check: offered through updatebtn; empty hides the button.
    explicit CSettingDialog(CAppSetting &setting, ZvUpdateCheckFn update_check = {},
                            QWidget *parent = nullptr);
    ~CSettingDialog() override;
    Ui::SettingsDialog2 *Form() const { return ui; }
    // File chooser for the browser program; replaceable for tests. Returns an empty text on cancel.
    using Chooser = std::function<QString(QWidget *owner)>;
    static void SetChooser(Chooser c);
    // updatebtn runs a worker made by factory (instead of the synchronous check) and shows its outcome;
    // launch starts the updater for the downloaded package and ends the program (false: it did not
    // start). Call before the window is shown.
    void SetUpdateWorker(ZvUpdateWorkerFactory factory, std::function<bool(QWidget *owner)> launch);
    CUpdateWorker *Worker() const { return m_worker.get(); }
    bool UpdateBusy() const { return m_update_busy; }

protected:
    void InitWindow() override;
    bool event(QEvent *e) override;
    // Message 4024 code 1028 from the update worker.
    void OnUpdateMessage(int value);

    // Takes the text of the server address field: true when it was stored (or was unchanged).
    bool ApplyWebHost();

private:
    void ChooseBrowser();
    Ui::SettingsDialog2 *ui;
    CAppSetting &m_set;
    ZvUpdateCheckFn m_update_check;
    ZvUpdateWorkerFactory m_worker_factory;
    std::function<bool(QWidget *owner)> m_launch;
    std::unique_ptr<CUpdateWorker> m_worker;
    bool m_update_busy = false;  // a worker runs (between updatebtn and its outcome)
    bool m_loading = false;
};
