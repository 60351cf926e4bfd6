/*
 * Builds the status rows of the main object's projects and carries out the status dialog's
 * saved-password operations, each public entry point holding the core lock while it reads or
 * changes projects. BuildServerStatus walks the project list in order and lets RowOf derive every
 * row from the project's class, states and first IO server; DeviceSummaryOf condenses the same
 * facts into one word. ApplyPasswordRequest resolves a display name to an index and then decides
 * through PasswordRulesOf, ForgetProjectPassword and SaveProjectPassword. AnswerServerRequest
 * decodes a window message's payload and sends it to one of these.
 */
#include "server/core/ServerStatusModel.h"

#include "common/QmCommonFun.h"
#include "platform/Folders.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <mutex>

namespace {

// An index past the end gives null; the index-taking entry points check for it, and
// BuildServerStatus only passes indices below the size.
TVekPrjGroup* ProjectAt(TVekMain& main, std::size_t index) {
    return index < main.Projects.size() ? static_cast<TVekPrjGroup*>(main.Projects[index].get()) : nullptr;
}

// The kind by the project's class: the configured "ComType" is only a stored field.
TOpcPrjKind KindOf(const TVekPrjGroup& prj) {
    // Serial is tested first, then LAN; any other project class counts as Net.
    if (dynamic_cast<const TVekComPrjGroup*>(&prj) != nullptr) {
        return pkCom;
    }
    return dynamic_cast<const TVekLanPrjGroup*>(&prj) != nullptr ? pkLan : pkNet;
}

// A port of 0 means none was set and shows as the default port.
int EffectivePort(int port) {
    return port == 0 ? TOpcBaseNetClient::kDefaultPort : port;
}

// The login endpoint as shown: a serial project's port and baud rate, a LAN project's host, or the
// login server of a Net project.
TServerStatusEndpoint LoginEndpoint(const TVekPrjGroup& prj) {
    switch (KindOf(prj)) {
        case pkCom:
            // The address field carries the serial settings, e.g. ComNumber 3 and ComBaud 9600
            // give "COM3/9600" with port 0.
            return {QStringLiteral("COM%1/%2").arg(prj.ComNumber).arg(prj.ComBaud), 0};
        case pkLan:
            return {prj.IpName, TOpcBaseNetClient::kDefaultPort};
        case pkNet:
            break;
    }
    // A Net project on the default server shows kDefaultServerText in place of its address.
    return {prj.IsDefaultServer() ? kDefaultServerText : prj.Address, EffectivePort(prj.Port)};
}

// A serial or LAN project whose link failed shows its own fault for an IO server that never found
// its device.
QString IOErrorText(const TVekPrjGroup& prj, const TVekIOServer& io) {
    // E.g. a LAN project with NetError neComm whose IO server reports neNoLoginInfo shows neComm's
    // text; a Net project always shows its IO server's own error text.
    if (KindOf(prj) != pkNet && prj.NetError == neComm && io.IOError == neNoLoginInfo) {
        return NetErrorText(neComm);
    }
    return NetErrorText(io.IOError);
}

// Id is the 0-based index plus one; the data server is filled only for a redirected project, and
// only the first IO server is reported.
TServerStatusRow RowOf(const TVekPrjGroup& prj, std::size_t index, bool diagnostic) {
    TServerStatusRow row;
    row.Id = static_cast<int>(index) + 1;
    row.Key = prj.Key;
    row.Summary = DeviceSummaryOf(prj);
    row.DispName = prj.DispName;
    row.Name = prj.Name;
    row.Kind = KindOf(prj);
    row.State = static_cast<int>(prj.NetState);
    row.StateText = NetStateText(prj.NetState);
    row.Error = static_cast<int>(prj.NetError);
    row.ErrorText = NetErrorText(prj.NetError);
    row.PasswordOutsideConfig = prj.NoSavePass;
    row.Login = LoginEndpoint(prj);
    if (prj.Redirected) {
        row.DataServer = TServerStatusEndpoint{prj.RedirectHost, EffectivePort(prj.RedirectPort)};
    }
    if (diagnostic) {
        // The project's diagnostic pairs come first; the IO server's pairs are appended to the
        // same list below.
        prj.TOpcBaseNetClient::StatusText(row.Diag);
    }
    if (!prj.IOServers.empty()) {
        const TVekIOServer& io = prj.IO(0);
        row.IOServer = TServerStatusIO{io.Name, static_cast<int>(io.IOState), static_cast<int>(io.IOError),
                                       IOErrorText(prj, io)};
        if (diagnostic) {
            io.TOpcBaseIOServer::StatusText(row.Diag);
        }
    }
    return row;
}

bool PasswordOutside(const TVekPrjGroup& prj) {
    return prj.NoSavePass;
}

}  // namespace

// While the project itself has no error and its first IO server has one, the IO error decides and
// Good is false for any IO error other than neNone; the state text is then the IO state while the
// project runs, else the project's state. Otherwise the project's own state and error are used,
// and Good follows IsGoodError.
TDeviceSummary DeviceSummaryOf(const TVekPrjGroup& prj) {
    if (prj.NetError == neNone && !prj.IOServers.empty()) {
        const TVekIOServer& io = prj.IO(0);
        if (io.IOError != neNone) {
            const QString state =
                prj.NetState == nsRunning ? IOStateText(io.IOState) : NetStateText(prj.NetState);
            return TDeviceSummary{state, static_cast<int>(io.IOError), IOErrorText(prj, io), false};
        }
    }
    return TDeviceSummary{NetStateText(prj.NetState), static_cast<int>(prj.NetError),
                          NetErrorText(prj.NetError), IsGoodError(static_cast<int>(prj.NetError))};
}

QString StatusConfigFile() {
    return LongPathName(platform::ProgramDir()) + QStringLiteral("/VekOpc.Dat");
}

// The lock is held over the whole loop, so every row comes from the same moment of the core.
TServerStatus BuildServerStatus(TVekMain& main, bool diagnostic) {
    const std::lock_guard lock(main.CoreLock());
    TServerStatus status;
    status.ConfigFile = StatusConfigFile();
    status.Diagnostic = diagnostic;
    for (std::size_t i = 0; i < main.Projects.size(); ++i) {
        status.Rows.push_back(RowOf(*ProjectAt(main, i), i, diagnostic));
    }
    return status;
}

// All rules stay false when the project is missing or keeps its password in the configuration.
// E.g. an idle project with nePassword offers and asks on enter and asks on double click.
TPasswordRules PasswordRulesOf(TVekMain& main, std::size_t index) {
    const std::lock_guard lock(main.CoreLock());
    const TVekPrjGroup* prj = ProjectAt(main, index);
    if (prj == nullptr || !PasswordOutside(*prj)) {
        return {};
    }
    TPasswordRules rules;
    rules.OffersEnter = prj->NetState != nsRunning;
    rules.OffersDelete = true;
    rules.AsksOnEnter = prj->NetError != neNone;
    rules.AsksOnDoubleClick = prj->NetError == neNoPassword || prj->NetError == nePassword;
    return rules;
}

// The password stays plain in memory; the store receives it scrambled under the project's Name,
// not its display name.
bool SaveProjectPassword(TVekMain& main, std::size_t index, const QString& password) {
    const std::lock_guard lock(main.CoreLock());
    TVekPrjGroup* prj = ProjectAt(main, index);
    if (prj == nullptr) {
        return false;
    }
    prj->Password = password;
    prj->WriteSavedPassword(prj->Name, ScramblePassword(password));
    return true;
}

// Clears the store first, then the memory, and only then sets neNoPassword, so the error is raised
// with no password left anywhere.
bool ForgetProjectPassword(TVekMain& main, std::size_t index) {
    const std::lock_guard lock(main.CoreLock());
    TVekPrjGroup* prj = ProjectAt(main, index);
    if (prj == nullptr) {
        return false;
    }
    prj->WriteSavedPassword(prj->Name, QString());
    prj->Password.clear();
    prj->SetNetError(neNoPassword);
    return true;
}

TPasswordResult ApplyPasswordRequest(TVekMain& main, const TPasswordRequest& request) {
    const std::lock_guard lock(main.CoreLock());
    // The list size serves as "no match"; a second match returns Ambiguous at once.
    std::size_t index = main.Projects.size();
    for (std::size_t i = 0; i < main.Projects.size(); ++i) {
        if (main.Projects[i]->DispName != request.DispName) {
            continue;
        }
        if (index != main.Projects.size()) {
            return TPasswordResult::Ambiguous;
        }
        index = i;
    }
    if (index == main.Projects.size()) {
        return TPasswordResult::NotFound;
    }
    const TPasswordRules rules = PasswordRulesOf(main, index);
    // OffersDelete is true exactly when the password lives outside the configuration.
    if (!rules.OffersDelete) {
        return TPasswordResult::InConfiguration;
    }
    if (request.Delete) {
        ForgetProjectPassword(main, index);
        return TPasswordResult::Deleted;
    }
    // Entering needs the project not running and in error; e.g. an idle project with no error
    // gives NotAsked.
    if (!rules.OffersEnter || !rules.AsksOnEnter) {
        return TPasswordResult::NotAsked;
    }
    SaveProjectPassword(main, index, request.Password);
    return TPasswordResult::Saved;
}

QByteArray AnswerServerRequest(TVekMain& main, int message, const QByteArray& payload) {
    // An unknown message or an unreadable status payload gets an empty answer, whereas an
    // unreadable password payload is still answered with BadRequest.
    if (message == WM_SERVER_STATUS) {
        const std::optional<bool> diagnostic = DecodeStatusRequest(payload);
        return diagnostic ? EncodeStatusAnswer(BuildServerStatus(main, *diagnostic)) : QByteArray();
    }
    if (message == WM_SERVER_PASSWORD) {
        const std::optional<TPasswordRequest> request = DecodePasswordRequest(payload);
        return EncodePasswordResult(request ? ApplyPasswordRequest(main, *request)
                                            : TPasswordResult::BadRequest);
    }
    return QByteArray();
}
