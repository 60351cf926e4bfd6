#pragma once

// The network module of a Net project: one UDP endpoint and the hand-over of received datagrams
// to the project. The project's owner runs its periodic check.

#include "link/dmNetClient.h"
#include "link/uframeUdpConn.h"

#include <QObject>

class TdmNet : public QObject, public TNetTransport {
    Q_OBJECT
  public:
    explicit TdmNet(TOpcBaseNetClient& owner);
    ~TdmNet() override;

    // Connects Sock1 to the endpoint, bound to localPort when not 0.
    bool Connect(const TNetEndpoint& endpoint, int localPort);

    int Send(const std::uint8_t* bytes, int length) override { return Sock1.Send(bytes, length); }
    QString HostText() const override { return hostText_; }
    int RemotePort() const override { return Sock1.RemotePort(); }

    TfraUdpConn Sock1;

    // Hands every datagram waiting in Sock1 to the project.
    void DrainDatagrams();

  private:
    TOpcBaseNetClient& owner_;
    QString hostText_;
    bool drainArmed_ = false;  // a drain waits for the end of a hold
};

// The transport of the programs: a TdmNet connected to the endpoint.
std::unique_ptr<TNetTransport> MakeUdpTransport(TOpcBaseNetClient& owner, const TNetEndpoint& endpoint,
                                                int localPort);
