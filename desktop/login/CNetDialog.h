// The selection window: the network and the acceleration line to use. With one choice
// only it confirms at once without waiting for the user.
#pragma once

#include "zv_dialogs.h"
#include "zv_signin.h"

namespace Ui {
class net_dlg;
}

class CNetDialog : public CFramelessDialog {
    Q_OBJECT
public:
    explicit CNetDialog(const ZvSignInHooks &hooks, QWidget *parent = nullptr);
    ~CNetDialog() override;

    // Shows the window modally (or not at all when there is nothing to choose).
    void Run();
    // 1 = the program is to end.
    int ExitFlag() const { return m_exit; }
    // True when the window waited for the user (more than one network or line).
    bool Waited() const { return m_waited; }
    Ui::net_dlg *Form() const { return ui; }

    // Confirms the current choice (loginbtn); true when the window closed.
    bool Confirm();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void reject() override;

private:
    void Fill();
    int Message(const QString &text, const QString &caption, int mode);
    void StartTestScript();

    ZvSignInHooks m_hooks;
    Ui::net_dlg *ui;
    int m_exit = 0;
    bool m_waited = false;
    bool m_nets = false, m_lines = false;
};
