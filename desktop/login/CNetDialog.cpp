/*
 * Fills two lists from the shared CWebApi: the networks (SdwanList) and the acceleration lines
 * (OsList), each read under the API's recursive lock. Run either waits for the user or confirms at
 * once. Confirm asks the server about each chosen index and marks it in the API's list only after
 * the request succeeds. ZvRunSignInLoop reads those marks and ExitFlag after Run returns. The
 * close button clears the network mark and sets the exit flag, so the loop ends instead of
 * carrying on with a stale choice.
 */
#include "CNetDialog.h"

#include "CWebApi.h"
#include "ui_net_dlg.h"
#include "zv_app_setting.h"
#include "zv_logs.h"
#include "zv_signin.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>

CNetDialog::CNetDialog(const ZvSignInHooks &hooks, QWidget *parent)
    : CFramelessDialog(parent), m_hooks(hooks), ui(new Ui::net_dlg) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("zarvo SD-WAN"));
    // Confirm's result is ignored here: on failure the window stays open with the reason in
    // error_tips.
    connect(ui->loginbtn, &QPushButton::clicked, this, [this] { Confirm(); });
    connect(ui->closebtn, &QPushButton::clicked, this, [this] {
        CWebApi &api = CWebApi::Instance();
        {
            std::lock_guard<std::recursive_mutex> g(api.Lock());
            // Clearing the network mark keeps the sign-in loop from treating a closed window as a
            // choice.
            api.SdwanList().Select(-1);
        }
        m_exit = 1;
        done(0);
    });
    connect(ui->minbtn, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(ui->wkbtn, &QPushButton::clicked, this, [this] {
        if (m_hooks.openAdapterWindow) m_hooks.openAdapterWindow(this);
    });
    // When the hook is empty the button is hidden, so the click handler's own check only matters
    // if it is shown some other way.
    ui->wkbtn->setVisible(static_cast<bool>(m_hooks.openAdapterWindow));
}

CNetDialog::~CNetDialog() {
    delete ui;
}

int CNetDialog::Message(const QString &text, const QString &caption, int mode) {
    if (m_hooks.messageBox) return m_hooks.messageBox(this, text, caption, mode);
    // In the one-choice path the window is never shown, so the box then gets no owner.
    return ZvMessageBox(isVisible() ? this : nullptr, text, caption, mode);
}

void CNetDialog::reject() {
    // The Escape key does not close the window; closebtn does.
}

void CNetDialog::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Run disables loginbtn when there is nothing to choose, so Enter then does nothing.
        if (ui->loginbtn->isEnabled()) ui->loginbtn->click();
        return;
    }
    CFramelessDialog::keyPressEvent(e);
}

void CNetDialog::Fill() {
    CWebApi &api = CWebApi::Instance();
    std::lock_guard<std::recursive_mutex> g(api.Lock());
    auto &nets = api.SdwanList();
    auto &lines = api.OsList();
    for (int i = 0; i < nets.Count(); ++i) ui->net_list->addItem(nets.At(i)->sdwan_name);
    for (int i = 0; i < lines.Count(); ++i) ui->speed_list->addItem(lines.At(i)->os_name);
    ui->net_list->setCurrentIndex(nets.Count() ? 0 : -1);
    ui->speed_list->setCurrentIndex(lines.Count() ? 0 : -1);
    ui->net_list->setEnabled(nets.Count() > 0);
    ui->speed_list->setEnabled(lines.Count() > 0);
    ui->net_list_line->setVisible(nets.Count() > 0);
    ui->speed_list_line->setVisible(lines.Count() > 0);
    // Only a single entry is marked in advance; with several, the mark stays -1 until Confirm
    // succeeds. GroupList is always cleared.
    nets.Select(nets.Count() == 1 ? 0 : -1);
    lines.Select(lines.Count() == 1 ? 0 : -1);
    api.GroupList().Select(-1);
    m_nets = nets.Count() > 0;
    m_lines = lines.Count() > 0;
}

void CNetDialog::Run() {
    Fill();
    // Neither list has entries: the exit flag ends the loop, and the message is shown with no
    // owner because the window is hidden.
    if (!m_nets && !m_lines) {
        ui->loginbtn->setEnabled(false);
        m_exit = 1;
        Message(QStringLiteral("您没有开通任何业务"), QStringLiteral("提示"), 0);
        return;
    }
    int n_nets = ui->net_list->count(), n_lines = ui->speed_list->count();
    // For example, 2 networks and 1 line make the window wait; 1 and 1 (or 1 and 0) skip it.
    if (n_nets > 1 || n_lines > 1) {
        m_waited = true;
        CenterOver(nullptr);
        // A zero-delay shot runs only once exec has started the event loop, so raise and
        // activateWindow act on the shown window.
        QTimer::singleShot(0, this, [this] {
            raise();
            activateWindow();
            StartTestScript();
        });
        exec();
        return;
    }
    // One choice only: confirm without showing the window; a failure shows it with the reason.
    if (!Confirm()) {
        m_waited = true;
        CenterOver(nullptr);
        exec();
    }
}

bool CNetDialog::Confirm() {
    CWebApi &api = CWebApi::Instance();
    ui->error_tips->clear();
    if (m_nets) {
        int i = ui->net_list->currentIndex();
        // m_nets means the list had entries, so i starts at 0 or above. The lock is not held
        // during the request, only around list changes.
        if (!api.GetGroupList(i)) {
            std::lock_guard<std::recursive_mutex> g(api.Lock());
            // Clearing the mark and returning before the line request leaves both unconfirmed.
            api.SdwanList().Select(-1);
            ZV_LOG("selection request failed: code %d", api.ResultCode());
            QString err = ZvWebErrorText(api.ResultCode(), api.ErrorText());
            ui->error_tips->setText(err);
            Message(err, QStringLiteral("获取组网信息失败"), 0);
            return false;
        }
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        api.SdwanList().Select(i);
    }
    if (m_lines) {
        int i = ui->speed_list->currentIndex();
        if (!api.GetOsInfo(i)) {
            std::lock_guard<std::recursive_mutex> g(api.Lock());
            api.OsList().Select(-1);
            ZV_LOG("selection request failed: code %d", api.ResultCode());
            QString err = ZvWebErrorText(api.ResultCode(), api.ErrorText());
            ui->error_tips->setText(err);
            Message(err, QStringLiteral("获取加速信息失败"), 0);
            return false;
        }
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        api.OsList().Select(i);
    }
    m_exit = 0;
    // done(1) only when the window is shown; in the hidden path Run simply returns after the true
    // result.
    if (isVisible()) done(1);
    return true;
}

// Scripted runs: picture of the window, then the choice from ZV_TEST_NET_INDEX.
void CNetDialog::StartTestScript() {
    if (!qEnvironmentVariableIsSet("ZV_TEST_SCRIPT")) return;
    QTimer::singleShot(300, this, [this] {
        QString shots = qEnvironmentVariable("ZV_TEST_SHOT_DIR");
        bool ok = false;
        int idx = qEnvironmentVariableIntValue("ZV_TEST_NET_INDEX", &ok);
        // An index out of range is ignored, but the click below still happens whenever the
        // variable parsed.
        if (ok && idx >= 0 && idx < ui->net_list->count()) ui->net_list->setCurrentIndex(idx);
        if (!shots.isEmpty()) grab().save(shots + QStringLiteral("/net.png"));
        if (ok) findChild<QPushButton *>(QStringLiteral("loginbtn"))->click();
    });
}
