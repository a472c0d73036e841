// The sign-in window: phone number or e-mail and a text-message code, automatic
// sign-in with a stored token, and the checks that must pass before any network can
// be joined (virtual adapter, client version).
#pragma once

#include "zv_dialogs.h"
#include "zv_signin.h"

#include <QString>

#include <memory>

namespace Ui {
class login_dlg2;
}
class CSyncAction;
class QTimer;

class CLoginDialog : public CFramelessDialog {
    Q_OBJECT
public:
    explicit CLoginDialog(const ZvSignInHooks &hooks, QWidget *parent = nullptr);
    ~CLoginDialog() override;

    // Shows the window modally; 0 = leave the program, 1 = signed in.
    int Run();
    int Result() const { return m_result; }
    int Countdown() const { return m_countdown; }
    Ui::login_dlg2 *Form() const { return ui; }

    // Timer 2018: one tick of the code countdown. Public so that tests can drive the
    // countdown without waiting (the injectable clock); the window's timer calls it every
    // TimerIntervalMs().
    void OnTimer2018();
    static int &TimerIntervalMs();

    static constexpr int kCountdownStart = 60;

protected:
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    bool focusNextPrevChild(bool) override { return false; }  // the Tab key is swallowed
    void reject() override;
    void showEvent(QShowEvent *e) override;

private:
    void OpenSteps();
    bool AutoSignIn();
    void UpdateLoginButton();
    void OnVerifyClicked();
    void OnLoginClicked();
    void OnAutoLoginChanged(bool on);
    void OfferSetupInstall(bool ask);
    void CloseWith(int result);
    int Message(const QString &text, const QString &caption, int mode);
    void StartTestScript();
    // Shows why a web request failed (plain words; the code goes to the log).
    void ShowWebError(const char *what);

    ZvSignInHooks m_hooks;
    Ui::login_dlg2 *ui;
    QTimer *m_timer;
    int m_countdown = -2;
    int m_result = 0;
    bool m_opened = false;
    bool m_closing = false;
    std::unique_ptr<CSyncAction> m_codeAction;
    std::unique_ptr<CSyncAction> m_loginAction;
};
