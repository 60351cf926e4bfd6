#include "platform/WindowChannel.h"

#include "platform/Folders.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr char kMagic[4] = {'V', 'K', 'W', 'M'};
constexpr qint64 kFrameSize = 8;
constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 1000;

QByteArray Frame(int message) {
    QByteArray frame(kMagic, sizeof kMagic);
    std::array<char, 4> value{};
    qToLittleEndian<qint32>(message, value.data());
    frame.append(value.data(), static_cast<qsizetype>(value.size()));
    return frame;
}

// Characters of a class name that are safe in a file name; others become '_'.
QString SafeClassName(const QString& className) {
    QString safe;
    for (const QChar c : className) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
        safe.append(plain ? c : QLatin1Char('_'));
    }
    return safe.left(32);
}

// A connected socket to the window whose owner passed the credential check; null otherwise.
std::unique_ptr<QLocalSocket> ConnectTo(const QString& path) {
    if (!QFileInfo::exists(path)) {
        return nullptr;
    }
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        return nullptr;
    }
    if (!IsAcceptedPeer(static_cast<int>(socket->socketDescriptor()))) {
        socket->abort();
        return nullptr;
    }
    return socket;
}

}  // namespace

QString WindowSocketPath(const QString& className, const QString& caption) {
    const QByteArray digest = QCryptographicHash::hash(caption.toUtf8(), QCryptographicHash::Sha256);
    // Short: a socket path is limited to 107 bytes, and the owner-only listener binds in a temporary
    // folder next to it first.
    return RuntimeDir() + QLatin1Char('/') + SafeClassName(className) + QLatin1Char('-') +
           QString::fromLatin1(digest.left(8).toHex());
}

bool IsAcceptedPeer(int socketDescriptor) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (socketDescriptor < 0 || ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        size != sizeof cred) {
        return false;
    }
    return cred.uid == ::getuid() || cred.uid == 0;
}

TWindowChannel::TWindowChannel(const QString& className, const QString& caption, QObject* parent)
    : QObject(parent), path_(WindowSocketPath(className, caption)), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &TWindowChannel::AcceptPending);
}

TWindowChannel::~TWindowChannel() {
    server_->close();
}

bool TWindowChannel::Listen() {
    if (server_->isListening()) {
        return true;
    }
    if (QFileInfo::exists(path_)) {
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(kConnectTimeoutMs)) {
            probe.abort();
            return false;  // a live window owns the name
        }
        QLocalServer::removeServer(path_);
    }
    return server_->listen(path_);
}

bool TWindowChannel::IsListening() const {
    return server_->isListening();
}

void TWindowChannel::AcceptPending() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!IsAcceptedPeer(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        ReadFrom(socket);
    }
}

void TWindowChannel::ReadFrom(QLocalSocket* socket) {
    while (socket->bytesAvailable() >= kFrameSize) {
        const QByteArray frame = socket->read(kFrameSize);
        if (std::memcmp(frame.constData(), kMagic, sizeof kMagic) != 0) {
            socket->abort();  // not one of ours: drop the peer
            return;
        }
        const int message = qFromLittleEndian<qint32>(frame.constData() + sizeof kMagic);
        if (OnMessage) {
            OnMessage(message);
        }
    }
}

bool PostWindowMessage(const QString& className, const QString& caption, int message) {
    const std::unique_ptr<QLocalSocket> socket = ConnectTo(WindowSocketPath(className, caption));
    if (!socket) {
        return false;
    }
    const QByteArray frame = Frame(message);
    bool sent = socket->write(frame) == frame.size();
    while (sent && socket->bytesToWrite() > 0) {
        sent = socket->waitForBytesWritten(kWriteTimeoutMs);
    }
    socket->disconnectFromServer();
    return sent;
}

bool WindowExists(const QString& className, const QString& caption) {
    const std::unique_ptr<QLocalSocket> socket = ConnectTo(WindowSocketPath(className, caption));
    if (!socket) {
        return false;
    }
    socket->disconnectFromServer();
    return true;
}

}  // namespace platform
