// Settings window ("SettingsDialog2.xml"): edits the options of the settings record and keeps the
// autostart entry in step with them. Every change is saved at once. The server address (web host)
// is taken when its field is left or confirmed, only when it is an http(s) address.
#pragma once

#include "zv_dialogs.h"

#include <functional>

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

protected:
    void InitWindow() override;

    // Takes the text of the server address field: true when it was stored (or was unchanged).
    bool ApplyWebHost();

private:
    void ChooseBrowser();
    Ui::SettingsDialog2 *ui;
    CAppSetting &m_set;
    ZvUpdateCheckFn m_update_check;
    bool m_loading = false;
};
