#pragma once

// The configuration model's view for vek-cfg's device commands: its editors take their fields from
// the command line and apply the editors' checks in their order, its waiting dialog is a progress
// line, and it keeps what a window would have shown (the first refusal, a failed save).

#include "manager/model/DeviceRules.h"
#include "manager/model/UnitOpcCfgMgr.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace vekcfg {

// The fields the command line gives an editor. A field that is not set keeps what the editor shows
// when it opens on the project.
struct TDeviceInput {
    // Net.
    std::optional<QString> Serial;
    std::optional<QString> Password;
    std::optional<QString> ServerHost;  // a custom login server
    int ServerPort = 0;                 // its port, 0: the default port
    bool BuiltInServer = false;         // the built-in login server
    std::optional<bool> NoSavePass;
    bool RefreshAfterAdd = true;  // the auto-refresh box of a new Net device
    // Serial: the texts of the port number and slave address fields.
    std::optional<QString> ComNumber;
    std::optional<QString> SlaveID;
    std::optional<std::int32_t> Baud;  // one of kComBaudRates
    // LAN.
    std::optional<QString> Address;
    // All kinds.
    std::optional<QString> DispName;
    std::optional<std::int32_t> OptLevel;  // serial and LAN, 0 to kMaxOptLevel
};

class TCfgCommandView : public TOpcCfgMgrView {
  public:
    explicit TCfgCommandView(TDeviceInput input = {}) : input_(std::move(input)) {}

    // Fills the editor of the project's kind from the input and confirms it when the editor's checks
    // pass; otherwise keeps the first refusal and cancels.
    bool OpenEditor(TOpcCfgPrj& prj) override;
    // Prints the progress line, then waits as the waiting dialog does.
    void WaitForRefresh(TOpcCfgPrj& prj) override;
    void ConfigSaved(bool ok, const QString& why) override;

    // The fields the editors take, until one opens.
    TDeviceInput& Input() { return input_; }
    const std::optional<TDeviceRefusal>& Refusal() const { return refusal_; }
    int Saves() const { return saves_; }
    // Why the last save failed; empty when every save succeeded.
    const QString& SaveError() const { return saveError_; }

  private:
    bool EditNet(TOpcCfgPrj& prj);
    bool EditCom(TOpcCfgPrj& prj);
    bool EditLan(TOpcCfgPrj& prj);
    bool Refuse(const std::optional<TDeviceRefusal>& refusal);

    TDeviceInput input_;
    std::optional<TDeviceRefusal> refusal_;
    int saves_ = 0;
    QString saveError_;
};

// The progress line of a project's refresh: "Refreshing <DispName> (<serial>) ...".
QString RefreshProgressLine(const TOpcCfgPrj& prj);

}  // namespace vekcfg
