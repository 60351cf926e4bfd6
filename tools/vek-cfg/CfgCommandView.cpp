/*
 * Implements the command-line view's editors: each takes a field from TDeviceInput when it is set
 * and otherwise what the editor would show for the project, runs the model's check for that device
 * kind, and writes the fields into the project only when the check passes. Refusals go through
 * Refuse, which keeps the first one for the caller to report. Waiting for a refresh prints a
 * progress line before delegating to the base view, and saves are counted with the last failure's
 * reason kept.
 */
#include "tools/vek-cfg/CfgCommandView.h"

#include "tools/vek-cfg/Output.h"

#include <cstdio>

namespace vekcfg {
namespace {

// The name the serial and LAN editors give a nameless project when they open.
const QString kDefaultDispName = QStringLiteral("VEK");

}  // namespace

QString RefreshProgressLine(const TOpcCfgPrj& prj) {
    return QStringLiteral("Refreshing %1 (%2) ...").arg(prj.DispName, prj.Name);
}

bool TCfgCommandView::OpenEditor(TOpcCfgPrj& prj) {
    // A kind with no editor here cancels without recording a refusal.
    switch (prj.ComType) {
        case pkNet:
            return EditNet(prj);
        case pkCom:
            return EditCom(prj);
        case pkLan:
            return EditLan(prj);
        default:
            return false;
    }
}

bool TCfgCommandView::Refuse(const std::optional<TDeviceRefusal>& refusal) {
    // Only the first refusal is kept across editors; later ones still cancel their editor through
    // the return value.
    if (refusal && !refusal_) {
        refusal_ = refusal;
    }
    return refusal.has_value();
}

bool TCfgCommandView::EditNet(TOpcCfgPrj& prj) {
    // The server fields as the editor opens: cleared for a project on a built-in login server.
    bool builtIn = prj.IsDefaultServer();
    QString server = builtIn ? QString() : prj.Address;
    int port = builtIn ? 0 : prj.Port;
    QString serverBak = builtIn ? QString() : prj.AddressBak;
    int portBak = builtIn ? 0 : prj.PortBak;
    // BuiltInServer wins over ServerHost; a custom host replaces address and port but leaves the
    // backup server as the project had it.
    if (input_.BuiltInServer) {
        builtIn = true;
    } else if (input_.ServerHost) {
        builtIn = false;
        server = *input_.ServerHost;
        port = input_.ServerPort;
    }
    const QString serial = input_.Serial.value_or(prj.Name);
    const QString dispName = input_.DispName.value_or(prj.DispName);
    // The check sees only the serial and display name, and it runs before the project changes, so
    // a refused Net editor leaves the project as it was.
    if (Refuse(CheckNetEditor(prj, serial, dispName))) {
        return false;
    }
    // A project on the built-in server is stored with empty addresses and ports 0.
    if (builtIn) {
        server.clear();
        port = 0;
        serverBak.clear();
        portBak = 0;
    }
    prj.DispName = dispName;
    prj.Address = server;
    prj.AddressBak = serverBak;
    prj.PortBak = portBak;
    prj.Port = port;
    prj.Name = serial;
    if (input_.Password) {
        prj.Password = *input_.Password;
    }
    TOpcCfgMgr& mgr = prj.Mgr();
    // The auto-refresh choice is stored only while the manager is adding a project through the
    // editor.
    if (mgr.EditorAdding) {
        mgr.AutoRefreshAfterAdd = input_.RefreshAfterAdd;
    }
    if (input_.NoSavePass) {
        prj.NoSavePass = *input_.NoSavePass;
    }
    return true;
}

bool TCfgCommandView::EditCom(TOpcCfgPrj& prj) {
    // The default name is written before the check, so it stays on the project even when the
    // editor then refuses.
    if (prj.DispName.isEmpty()) {
        prj.DispName = kDefaultDispName;
    }
    const QString comNumber = input_.ComNumber.value_or(QString::number(prj.ComNumber));
    const QString slaveID = input_.SlaveID.value_or(QString::number(prj.ComSlaveID));
    const QString dispName = input_.DispName.value_or(prj.DispName);
    if (Refuse(CheckComEditor(prj, comNumber, slaveID, dispName))) {
        return false;
    }
    prj.DispName = dispName;
    prj.ComNumber = DigitsFieldValue(comNumber);
    prj.ComSlaveID = DigitsFieldValue(slaveID);
    // Without a given baud rate, the project's rate is passed through EditorBaudRate, as the
    // editor would show it.
    prj.ComBaud = input_.Baud.value_or(EditorBaudRate(prj.ComBaud));
    if (input_.OptLevel) {
        prj.OptLevel = *input_.OptLevel;
    }
    return true;
}

bool TCfgCommandView::EditLan(TOpcCfgPrj& prj) {
    if (prj.DispName.isEmpty()) {
        prj.DispName = kDefaultDispName;
    }
    const QString address = input_.Address.value_or(prj.IpName);
    const QString dispName = input_.DispName.value_or(prj.DispName);
    if (Refuse(CheckLanEditor(prj, address, dispName))) {
        return false;
    }
    prj.IpName = address;
    prj.DispName = dispName;
    if (input_.OptLevel) {
        prj.OptLevel = *input_.OptLevel;
    }
    return true;
}

void TCfgCommandView::WaitForRefresh(TOpcCfgPrj& prj) {
    Out(RefreshProgressLine(prj) + QLatin1Char('\n'));
    // Flushing makes the line appear before the base view blocks while waiting.
    std::fflush(stdout);
    TOpcCfgMgrView::WaitForRefresh(prj);
}

void TCfgCommandView::ConfigSaved(bool ok, const QString& why) {
    // Every save is counted, failed or not; a later successful save does not clear the kept error.
    ++saves_;
    if (!ok) {
        saveError_ = why.isEmpty() ? QStringLiteral("the file cannot be written") : why;
    }
}

}  // namespace vekcfg
