#include "link/dmNetClient_Net.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Collects the network modules with datagrams waiting and hands them to the main thread with one
// posted call, however many receive workers report before the main thread gets to it.
class TDatagramPump {
  public:
    // Receive worker thread.
    void MarkReady(TdmNet* net) {
        {
            const std::lock_guard lock(mutex_);
            if (std::find(ready_.begin(), ready_.end(), net) == ready_.end()) {
                ready_.push_back(net);
            }
            if (posted_) {
                return;
            }
            posted_ = true;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this] { Drain(); }, Qt::QueuedConnection);
    }

    // Main thread, once the module's worker has stopped.
    void Forget(TdmNet* net) {
        const std::lock_guard lock(mutex_);
        std::erase(ready_, net);
    }

  private:
    // Main thread. A module handling its datagrams may destroy another one (a redirect replaces
    // the project's module), or open a nested event loop that drains again: the batch is local and
    // guarded.
    void Drain() {
        std::vector<QPointer<TdmNet>> batch;
        {
            const std::lock_guard lock(mutex_);
            batch.assign(ready_.begin(), ready_.end());
            ready_.clear();
            posted_ = false;
        }
        for (const QPointer<TdmNet>& net : batch) {
            if (net) {
                net->DrainDatagrams();
            }
        }
    }

    std::mutex mutex_;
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
    tm1.setTimerType(Qt::PreciseTimer);
    tm1.setInterval(100);
    connect(&tm1, &QTimer::timeout, this, &TdmNet::tm1Timer);
    tm1.start();
}

TdmNet::~TdmNet() {
    tm1.stop();
    Sock1.StopWorker();
    Pump().Forget(this);
}

bool TdmNet::Connect(const QString& host, int port, int localPort) {
    hostText_ = host;
    Sock1.SetRemotePort(static_cast<std::uint16_t>(port));
    Sock1.SetLocalPort(static_cast<std::uint16_t>(localPort));
    return Sock1.Connect(host);
}

void TdmNet::tm1Timer() {
    owner_.OnTransportTimer();
}

void TdmNet::DrainDatagrams() {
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

std::unique_ptr<TNetTransport> MakeUdpTransport(TOpcBaseNetClient& owner, const QString& host, int port,
                                                int localPort) {
    auto net = std::make_unique<TdmNet>(owner);
    if (!net->Connect(host, port, localPort)) {
        return nullptr;
    }
    return net;
}
