#pragma once

// A project that refreshes a device the way the manager does: it logs in, takes the first IO
// client as its IO server, fetches the dictionary and comes to rest (net state 1).

#include "link/dmNetClient.h"

#include <algorithm>
#include <memory>

// An IO server that, like the manager's, comes to rest when its dictionary is known.
class RefreshIOServer : public TOpcBaseIOServer {
  public:
    using TOpcBaseIOServer::TOpcBaseIOServer;
    void OnReadReply(const TQmPacket&) override {}
    void OnWriteAck(const TQmPacket&) override {}
    void Send(TQmPacket& packet) override {
        if (packet.Type() == ptIOEnumVar) {
            maxEnumPending = std::max(maxEnumPending, PendingCount() + 1);
        }
        TOpcBaseIOServer::Send(packet);
    }
    void OnDictReady() override {
        IOState = isIdle;
        IOError = neNone;
        Project().SetNetState(nsDone);
    }
    void OnError() override {
        if (IOState == isEnumVars) {
            Vars.clear();
        }
        Project().OnError();
    }

    int maxEnumPending = 0;
};

// A project that refreshes like the manager's: the first IO client becomes its IO server.
class RefreshProject : public TOpcBaseNetClient {
  public:
    using TOpcBaseNetClient::TOpcBaseNetClient;
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override {
        return std::make_unique<RefreshIOServer>(this);
    }
    QString ReadSavedPassword(const QString&) override { return QString(); }
    void WriteSavedPassword(const QString&, const QString&) override {}
    void OnError() override { SetNetState(nsDone); }
    void OnIOClientsKnown() override {
        ++clientsKnown;
        if (NetState != nsFindDevice) {
            return;
        }
        NetError = neNone;
        if (IOClients.empty()) {
            SetNetState(nsDone);
            return;
        }
        if (IOServers.empty()) {
            IOServers.push_back(NewIOServer());
        }
        IO().Name = IOClients[0].Name;
        IO().RemoteID = IOClients[0].ID;
        SetNetState(nsRunning);
        IO().Connect();
    }
    RefreshIOServer& IO() { return static_cast<RefreshIOServer&>(IOServer(0)); }

    int clientsKnown = 0;
};

class LinkConfig : public TOpcCfgFile {
  public:
    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override {
        return std::make_unique<RefreshProject>(this, Context);
    }
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override { return NewNetPrj(); }
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override { return NewNetPrj(); }

    TLinkContext Context;
};
