// The manager's projects and IO servers: how a refresh of a device comes to rest.

#include "manager/model/UnitOpcCfgMgr.h"

#include "link/ServerLog.h"

#include <algorithm>

// =================================================================================================
// IO server

TOpcCfgIOServer::TOpcCfgIOServer(TOpcCfgPrj* owner) : TOpcBaseIOServer(owner) {}

TOpcCfgPrj& TOpcCfgIOServer::Prj() const {
    return static_cast<TOpcCfgPrj&>(Project());
}

void TOpcCfgIOServer::Close() {
    TQmPacket& p = Project().NewRequest(ptIOClose, RemoteID);
    SetTypeLength(p);
    Send(p);
}

void TOpcCfgIOServer::OnDictReady() {
    SetIOState(isIdle);
    IOError = neNone;
    Close();
    TOpcCfgPrj& prj = Prj();
    prj.SetNetState(nsDone);
    prj.Mgr().FinishWhenIdle();
}

void TOpcCfgIOServer::OnError() {
    if (IOState == isEnumVars) {
        Vars.clear();  // a partial dictionary is no dictionary
    }
    Prj().OnError();
}

// =================================================================================================
// Project

TOpcCfgPrj::TOpcCfgPrj(TOpcCfgMgr& mgr, const TLinkContext& context, std::int32_t kind)
    : TOpcBaseNetClient(&mgr, context), mgr_(&mgr) {
    ComType = kind;
}

std::unique_ptr<TOpcIOServerCfg> TOpcCfgPrj::NewIOServer() {
    return std::make_unique<TOpcCfgIOServer>(this);
}

QString TOpcCfgPrj::ReadSavedPassword(const QString& name) {
    return ReadSavedPasswordFrom(kManagerPasswordKey, name);
}

void TOpcCfgPrj::WriteSavedPassword(const QString& name, const QString& scrambled) {
    WriteSavedPasswordTo(kManagerPasswordKey, name, scrambled);
}

bool TOpcCfgPrj::HasError() const {
    if (NetError != neNone) {
        return true;
    }
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        if (IOServer(i).IOError != neNone) {
            return true;
        }
    }
    return false;
}

void TOpcCfgPrj::OnReceive(const TQmPacket& packet) {
    if (IsAtRest()) {
        return;
    }
    TOpcBaseNetClient::OnReceive(packet);
}

void TOpcCfgPrj::OnError() {
    SetNetState(nsDone);
    mgr_->FinishWhenIdle();
}

const TNetUserItem* TOpcCfgPrj::FirstUsableIOClient() const {
    // ID 0 addresses the login server itself: such an entry names no device.
    const auto usable = std::find_if(IOClients.begin(), IOClients.end(),
                                     [](const TNetUserItem& item) { return item.ID != 0; });
    return usable == IOClients.end() ? nullptr : &*usable;
}

void TOpcCfgPrj::OnIOClientsKnown() {
    // Reached in refresh mode only: the manager queries IO clients for nothing else.
    if (NetState != nsFindDevice) {
        return;
    }
    NetError = neNone;
    if (const TNetUserItem* client = FirstUsableIOClient()) {
        if (IOServers.empty()) {
            IOServers.push_back(NewIOServer());
        }
        TOpcBaseIOServer& first = IOServer(0);
        first.Name = client->Name;
        first.RemoteID = client->ID;
        SetNetState(nsRunning);
        // Only the first IO server is matched to a listed IO client; the others have no RemoteID
        // since the refresh reset them, and a request to RemoteID 0 would go to the server itself.
        for (std::size_t i = 0; i < IOServers.size(); ++i) {
            if (IOServer(i).RemoteID != 0) {
                IOServer(i).Connect();
            }
        }
        return;
    }
    if (!IOServers.empty()) {
        IOServer(0).SetIOError(neNoLoginInfo);  // comes to rest through the error path
        return;
    }
    // No usable device listed and nothing configured: the refresh found nothing, an error too.
    NetError = neNoLoginInfo;
    OnError();
}

void TOpcCfgPrj::Begin(int mode) {
    before_.NetError = NetError;
    before_.ClientPri = ClientPri;
    before_.Server_RefreshDelayMS = Server_RefreshDelayMS;
    before_.Password = Password;
    before_.IOServers.clear();
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        const TOpcBaseIOServer& io = IOServer(i);
        before_.IOServers.push_back({io.Name, io.StrMD5, io.Vars, io.RemoteID, io.IOError});
    }
    Continue(mode);
}

void TOpcCfgPrj::Continue(int mode) {
    cancelled_ = false;
    StartOperation(mode);
    if (!IsAtRest()) {
        mgr_->WatchTimeouts();
    }
}

void TOpcCfgPrj::Cancel() {
    if (IsAtRest()) {
        return;
    }
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        TOpcCfgIOServer& io = IO(i);
        if (io.IOState != isIdle && io.RemoteID != 0) {
            io.Close();
        }
    }
    LeaveServer();
    IOServers.resize(std::min(IOServers.size(), before_.IOServers.size()));
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        TOpcBaseIOServer& io = IOServer(i);
        const TOpcCfgPrjSnapshot::IOServer& was = before_.IOServers[i];
        io.Reset();
        io.Name = was.Name;
        io.StrMD5 = was.StrMD5;
        io.Vars = was.Vars;
        io.RemoteID = was.RemoteID;
        io.IOError = was.IOError;
    }
    NetError = before_.NetError;
    ClientPri = before_.ClientPri;
    Server_RefreshDelayMS = before_.Server_RefreshDelayMS;
    Password = before_.Password;
    RetryCount = 0;
    cancelled_ = true;
    LinkLog(QStringLiteral("NetClient:") + Name + QStringLiteral(":cancelled"));
    SetNetState(nsDone);
}

void TOpcCfgPrj::LeaveServer() {
    if (Net) {
        Disconnect();
    }
}
