#include "link/dmNetClient_Net.h"

#include "platform/Assert.h"

#include <QPointer>

TdmNet::TdmNet(TOpcBaseNetClient& owner) : owner_(owner) {
    Sock1.SetNotify([this] {
        // Worker thread: hand over to the main thread; dropped when this module is gone by then.
        QMetaObject::invokeMethod(
            this, [this] { OnDatagramsPending(&Sock1); }, Qt::QueuedConnection);
    });
    tm1.setTimerType(Qt::PreciseTimer);
    tm1.setInterval(100);
    connect(&tm1, &QTimer::timeout, this, &TdmNet::tm1Timer);
    tm1.start();
}

TdmNet::~TdmNet() {
    tm1.stop();
}

bool TdmNet::Connect(const QString& host, int port, int localPort) {
    hostText_ = host;
    Sock1.SetRemotePort(static_cast<std::uint16_t>(port));
    Sock1.SetLocalPort(static_cast<std::uint16_t>(localPort));
    return Sock1.Connect(host);
}

void TdmNet::tm1Timer() {
    owner_.CheckTimeouts();
}

void TdmNet::OnDatagramsPending(const TfraUdpConn* source) {
    if (!QM_CHECK(source == &Sock1, "dmNetClient", "msg.LParam == (long)Sock1")) {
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

std::unique_ptr<TNetTransport> MakeUdpTransport(TOpcBaseNetClient& owner, const QString& host, int port,
                                                int localPort) {
    auto net = std::make_unique<TdmNet>(owner);
    if (!net->Connect(host, port, localPort)) {
        return nullptr;
    }
    return net;
}
