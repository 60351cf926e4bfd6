// The manager's projects and IO servers: how a refresh of a device comes to rest.

#include "manager/model/UnitOpcCfgMgr.h"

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

void TOpcCfgPrj::OnIOClientsKnown() {
    // Reached in refresh mode only: the manager queries IO clients for nothing else.
    if (NetState != nsFindDevice) {
        return;
    }
    NetError = neNone;
    if (!IOClients.empty()) {
        if (IOServers.empty()) {
            IOServers.push_back(NewIOServer());
        }
        TOpcBaseIOServer& first = IOServer(0);
        first.Name = IOClients.front().Name;
        first.RemoteID = IOClients.front().ID;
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
    // No device listed and nothing configured: the refresh found nothing, which is an error too.
    NetError = neNoLoginInfo;
    OnError();
}

void TOpcCfgPrj::LeaveServer() {
    if (Net) {
        Disconnect();
    }
}
