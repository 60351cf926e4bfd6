#include "link/dmNetClient_Net.h"

#include "platform/Clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

// Collects the network modules with datagrams waiting while the receiver serves their sockets, and
// hands them to their projects with one queued call once it is done: a project handling a packet
// may destroy modules, which must not happen while the receiver is serving them.
class TDatagramPump {
  public:
    void MarkReady(TdmNet* net) {
        if (std::find(ready_.begin(), ready_.end(), net) == ready_.end()) {
            ready_.push_back(net);
        }
        if (!posted_) {
            posted_ = true;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [this] { Drain(); }, Qt::QueuedConnection);
        }
    }

    // Once the module's endpoint has stopped.
    void Forget(TdmNet* net) { std::erase(ready_, net); }

  private:
    // A module handling its datagrams may destroy another one (a redirect replaces the project's
    // module), or open a nested event loop that drains again: the batch is local and guarded.
    void Drain() {
        const std::vector<QPointer<TdmNet>> batch(ready_.begin(), ready_.end());
        ready_.clear();
        posted_ = false;
        for (const QPointer<TdmNet>& net : batch) {
            if (net) {
                net->DrainDatagrams();
            }
        }
    }

    std::vector<TdmNet*> ready_;
    bool posted_ = false;
};

TDatagramPump& Pump() {
    static TDatagramPump pump;
    return pump;
}

}  // namespace

TdmNet::TdmNet(TOpcBaseNetClient& owner) : owner_(owner) {
    Sock1.SetNotify([this] { Pump().MarkReady(this); });
}

TdmNet::~TdmNet() {
    Sock1.StopWorker();
    Pump().Forget(this);
}

bool TdmNet::Connect(const TNetEndpoint& endpoint, int localPort) {
    hostText_ = endpoint.Host;
    Sock1.SetRemotePort(static_cast<std::uint16_t>(endpoint.Port));
    Sock1.SetLocalPort(static_cast<std::uint16_t>(localPort));
    return Sock1.Connect(endpoint.Address);
}

void TdmNet::DrainDatagrams() {
    // While the project is held after a refusal, its datagrams wait in the ring.
    const TLinkHold& hold = owner_.Hold;
    const std::int64_t now = owner_.Clock().NowMs();
    if (hold.IsHeld(now)) {
        if (!drainArmed_) {
            drainArmed_ = true;
            QTimer::singleShot(static_cast<int>(hold.Until() - now), this, [this] {
                drainArmed_ = false;
                DrainDatagrams();
            });
        }
        return;
    }
    // The project may replace this module while it handles a packet (a redirect): stop then.
    const QPointer<TdmNet> self(this);
    const int pending = Sock1.PendingCount();
    for (int i = 0; i < pending && self; ++i) {
        TQmPacket packet;
        packet.Length = Sock1.ReadPacket(packet.Buf.data(), TQmPacket::kBufferSize);
        if (packet.Length > 0) {
            owner_.OnReceive(packet);
        }
    }
}

std::unique_ptr<TNetTransport> MakeUdpTransport(TOpcBaseNetClient& owner, const TNetEndpoint& endpoint,
                                                int localPort) {
    auto net = std::make_unique<TdmNet>(owner);
    if (!net->Connect(endpoint, localPort)) {
        return nullptr;
    }
    return net;
}
