/*
 * Builds the adapter window around two functions it is given. InitWindow sets up the columns,
 * wires both buttons and does the first fill. Refill asks the list function for devices and shows
 * one row per TUN device. DeleteSelected passes the selected row's stored name to the delete
 * function and then refills. ZvRunAdapterDialog binds the functions to engine service calls, and
 * ZvAdapterDialogPreview binds them to sample devices.
 */
#include "CAdapterDialog.h"

#include "ui_adapter_dlg.h"
#include "zv_engine_client.h"
#include "zv_logs.h"

#include <QHeaderView>
#include <QTreeWidget>

namespace {
// The device name a row stands for.
constexpr int kNameRole = Qt::UserRole;
}  // namespace

// Either function may be empty; Refill and DeleteSelected check before calling, so an empty one
// behaves like a failed call.
CAdapterDialog::CAdapterDialog(ListFn list, DeleteFn remove, QWidget *parent)
    : CBaseDialog(QStringLiteral("adapter_dlg.xml"), true, parent),
      ui(new Ui::adapter_dlg),
      m_list(std::move(list)),
      m_delete(std::move(remove)) {
    ui->setupUi(this);
    ConnectDefaults();
}

CAdapterDialog::~CAdapterDialog() {
    delete ui;
}

QString CAdapterDialog::StateText(int oper_state) {
    switch (oper_state) {
        case 0:
            return tr("网线未接");
        case 1:
            return tr("未连接");
        case 2:
            return tr("断开");
        case 3:
            return tr("识别中");
        case 4:
            return tr("已连接");
        case 5:
            return tr("连接中");
        default:
            return tr("未知");
    }
}

void CAdapterDialog::InitWindow() {
    QHeaderView *head = ui->adpt_list->header();
    head->setSectionResizeMode(0, QHeaderView::Stretch);
    head->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    head->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    head->setStretchLastSection(false);
    connect(ui->delbtn, &QAbstractButton::clicked, this, &CAdapterDialog::DeleteSelected);
    // The add button only reads the list again; it creates nothing.
    connect(ui->addbtn, &QAbstractButton::clicked, this, &CAdapterDialog::Refresh);
    Refill();
}

void CAdapterDialog::Refill() {
    // Cleared before the call, so a failed listing leaves an empty list rather than stale rows.
    ui->adpt_list->clear();
    ZvecAdapters a;
    std::string err;
    if (!m_list || !m_list(&a, &err)) {
        // The window stays usable; the list is simply empty.
        ZV_LOG("adapter list: %s", err.c_str());
        return;
    }
    // Only the tun entries become rows, which is why the type column is fixed text.
    for (const ZvecTunAdapter &t : a.tun) {
        QString name = QString::fromStdString(t.name);
        auto *row = new QTreeWidgetItem({name, QStringLiteral("tun"), StateText(t.oper_state)});
        // Deletion reads the name from this data, not from the shown column text.
        row->setData(0, kNameRole, name);
        ui->adpt_list->addTopLevelItem(row);
    }
}

void CAdapterDialog::DeleteSelected() {
    QTreeWidgetItem *row = ui->adpt_list->currentItem();
    if (!row || !row->isSelected()) {
        MessageBox(tr("请选择一张网卡"), tr("提示"), 0);
        return;
    }
    std::string name = row->data(0, kNameRole).toString().toStdString();
    std::string err;
    if (!m_delete || !m_delete(name, &err)) {
        ZV_LOG("delete adapter %s: %s", name.c_str(), err.c_str());
        // Shows the error text from the call, or a general failure text when none came back.
        MessageBox(err.empty() ? tr("删除网卡失败") : QString::fromStdString(err), tr("提示"), 0);
    }
    // Refilled after success and failure alike, so the list matches what the source now reports.
    Refill();
}

void CAdapterDialog::Refresh() {
    ui->addbtn->setEnabled(false);
    Refill();
    ui->addbtn->setEnabled(true);
}

void CAdapterDialog::OnClose() {
    ui->adpt_list->clear();
}

int ZvRunAdapterDialog(QWidget *owner) {
    auto *d = new CAdapterDialog(
        [](ZvecAdapters *out, std::string *err) { return zvec_adapters(out, err); },
        [](const std::string &name, std::string *err) { return zvec_adapter_delete(name.c_str(), err) == 1; },
        owner);
    return d->DoModal(owner);
}

QWidget *ZvAdapterDialogPreview() {
    auto list = [](ZvecAdapters *out, std::string *) {
        out->tun_driver = true;
        struct Sample {
            const char *name;
            int ifindex, state;
            bool up, persistent, in_use;
        };
        const Sample samples[] = {
            {"zvsdwan0", 7, 5, true, false, true},
            {"zvsdwan1", 8, 2, false, true, false},
            {"tun0", 9, 0, false, true, false},
        };
        for (const Sample &s : samples) {
            ZvecTunAdapter t;
            t.name = s.name;
            t.ifindex = s.ifindex;
            t.oper_state = s.state;
            t.up = s.up;
            t.persistent = s.persistent;
            t.in_use = s.in_use;
            out->tun.push_back(t);
        }
        return true;
    };
    // Always fails with a message, so in the preview the delete button shows the error box and the
    // rows stay.
    auto remove = [](const std::string &, std::string *err) {
        *err = "sample devices cannot be deleted";
        return false;
    };
    return new CAdapterDialog(list, remove);
}
