// Adapter window ("adapter_dlg.xml", "网卡管理"): lists the client's TUN devices with their driver and
// state and deletes a persistent one through the engine service. Where the devices come from and how
// one is deleted are functions, so that the window also runs without the service.
#pragma once

#include "zv_dialogs.h"

#include <functional>
#include <string>

struct ZvecAdapters;
namespace Ui {
class adapter_dlg;
}

class CAdapterDialog : public CBaseDialog {
    Q_OBJECT
public:
    // false with err when the devices cannot be listed.
    using ListFn = std::function<bool(ZvecAdapters *out, std::string *err)>;
    // false with err when the device was not deleted.
    using DeleteFn = std::function<bool(const std::string &name, std::string *err)>;

    CAdapterDialog(ListFn list, DeleteFn remove, QWidget *parent = nullptr);
    ~CAdapterDialog() override;
    Ui::adapter_dlg *Form() const { return ui; }

    // State column text of an operational state 0..5; "未知" for anything else.
    static QString StateText(int oper_state);
    // Fills adpt_list again from the source.
    void Refill();
    // delbtn and addbtn.
    void DeleteSelected();
    void Refresh();

protected:
    void InitWindow() override;
    void OnClose() override;

private:
    Ui::adapter_dlg *ui;
    ListFn m_list;
    DeleteFn m_delete;
};

// Runs the adapter window modally over owner with the engine service's devices; returns its close code.
int ZvRunAdapterDialog(QWidget *owner);
// The adapter window with sample devices (previews and screenshots).
QWidget *ZvAdapterDialogPreview();
