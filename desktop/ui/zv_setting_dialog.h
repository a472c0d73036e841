// Settings window ("SettingsDialog2.xml"): edits the options of the settings record and keeps the
// autostart entry in step with them. Every change is saved at once.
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
    explicit CSettingDialog(CAppSetting &setting, QWidget *parent = nullptr);
    ~CSettingDialog() override;
    Ui::SettingsDialog2 *Form() const { return ui; }
    // File chooser for the browser program; replaceable for tests. Returns an empty text on cancel.
    using Chooser = std::function<QString(QWidget *owner)>;
    static void SetChooser(Chooser c);

protected:
    void InitWindow() override;

private:
    void ChooseBrowser();
    Ui::SettingsDialog2 *ui;
    CAppSetting &m_set;
    bool m_loading = false;
};
