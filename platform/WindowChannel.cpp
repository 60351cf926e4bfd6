/*
 * Implements window messages over local sockets. TWindowChannel listens on the path from
 * WindowSocketPath, accepts only peers passing IsAcceptedPeer, and parses frames from each
 * connection in TakeFrame, calling OnMessage for posted messages and OnRequest for requests, whose
 * answer goes back on the same connection. The client functions connect through ConnectTo, which
 * applies the same credential check, write one frame and, for SendWindowRequest, read the answer
 * frame under one deadline.
 */
#include "platform/WindowChannel.h"

#include "platform/Folders.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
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
constexpr char kRequestMagic[4] = {'V', 'K', 'R', 'Q'};
constexpr char kAnswerMagic[4] = {'V', 'K', 'A', 'N'};
constexpr qint64 kMagicSize = 4;
// A posted frame is the magic plus an int32 message; a request header adds a uint32 length at
// offset 8, giving 12 bytes; an answer header is the magic plus a uint32 length.
constexpr qint64 kFrameSize = 8;
constexpr qint64 kRequestLengthOffset = 8;
constexpr qint64 kRequestHeaderSize = 12;
constexpr qint64 kAnswerHeaderSize = 8;
constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 1000;

void AppendInt32(QByteArray& frame, qint32 value) {
    std::array<char, 4> bytes{};
    qToLittleEndian<qint32>(value, bytes.data());
    frame.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void AppendUInt32(QByteArray& frame, quint32 value) {
    std::array<char, 4> bytes{};
    qToLittleEndian<quint32>(value, bytes.data());
    frame.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray Frame(int message) {
    QByteArray frame(kMagic, sizeof kMagic);
    AppendInt32(frame, message);
    return frame;
}

QByteArray RequestFrame(int message, const QByteArray& payload) {
    QByteArray frame(kRequestMagic, sizeof kRequestMagic);
    AppendInt32(frame, message);
    AppendUInt32(frame, static_cast<quint32>(payload.size()));
    frame.append(payload);
    return frame;
}

QByteArray AnswerFrame(const QByteArray& answer) {
    QByteArray frame(kAnswerMagic, sizeof kAnswerMagic);
    AppendUInt32(frame, static_cast<quint32>(answer.size()));
    frame.append(answer);
    return frame;
}

bool HasMagic(const QByteArray& bytes, const char (&magic)[4]) {
    return bytes.size() >= kMagicSize && std::memcmp(bytes.constData(), magic, sizeof magic) == 0;
}

// Waits until the socket holds at least `size` bytes; false when the deadline passes or the peer
// closes first.
bool WaitForBytes(QLocalSocket& socket, qint64 size, const QDeadlineTimer& deadline) {
    while (socket.bytesAvailable() < size) {
        // Each wait gets only the remaining time, so several partial reads together still stay
        // within the one deadline.
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    return true;
}

bool WriteAll(QLocalSocket& socket, const QByteArray& bytes) {
    // write only buffers; the loop then flushes, giving each wait up to kWriteTimeoutMs, and fails
    // on the first wait that times out.
    bool sent = socket.write(bytes) == bytes.size();
    while (sent && socket.bytesToWrite() > 0) {
        sent = socket.waitForBytesWritten(kWriteTimeoutMs);
    }
    return sent;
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
    // Cut to at most 32 characters; e.g. "My App" becomes "My_App".
    return safe.left(32);
}

// A connected socket to the window whose owner passed the credential check; null otherwise.
std::unique_ptr<QLocalSocket> ConnectTo(const QString& path) {
    // A missing file means no window of that name is listening, so no connect is attempted.
    if (!QFileInfo::exists(path)) {
        return nullptr;
    }
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        return nullptr;
    }
    // Checked after connecting, because SO_PEERCRED reports the listener's credentials only on a
    // connected socket.
    if (!IsAcceptedPeer(static_cast<int>(socket->socketDescriptor()))) {
        socket->abort();
        return nullptr;
    }
    return socket;
}

}  // namespace

// The caption enters only as the first 8 bytes of its SHA-256, written as 16 hex characters, so
// captions of any length give a path of bounded size.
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
    // SO_PEERCRED gives the peer's credentials as of connect time; a negative descriptor, a failed
    // call or a short result rejects the peer.
    if (socketDescriptor < 0 || ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        size != sizeof cred) {
        return false;
    }
    // Only the user id is compared; the peer's group plays no part.
    return cred.uid == ::getuid() || cred.uid == 0;
}

TWindowChannel::TWindowChannel(const QString& className, const QString& caption, QObject* parent)
    : QObject(parent), path_(WindowSocketPath(className, caption)), server_(new QLocalServer(this)) {
    // UserAccessOption restricts the socket file to its owner.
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
    // A connect to an existing file tells a live listener from a file left by a process that died;
    // only the latter file is removed.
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
        // Rejected sockets are aborted and deleted later without any frame being read from them.
        if (!IsAcceptedPeer(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Read at once, since data may already be buffered before readyRead was connected.
        ReadFrom(socket);
    }
}

void TWindowChannel::ReadFrom(QLocalSocket* socket) {
    // Takes frames until one is incomplete or the connection is dropped; unread bytes stay
    // buffered for the next readyRead.
    while (TakeFrame(socket)) {
    }
}

bool TWindowChannel::TakeFrame(QLocalSocket* socket) {
    if (socket->bytesAvailable() < kMagicSize) {
        return false;
    }
    // Peeking leaves the bytes buffered, so an incomplete frame is simply retried on the next
    // call.
    const QByteArray magic = socket->peek(kMagicSize);
    if (HasMagic(magic, kMagic)) {
        if (socket->bytesAvailable() < kFrameSize) {
            return false;
        }
        const QByteArray frame = socket->read(kFrameSize);
        const int message = qFromLittleEndian<qint32>(frame.constData() + kMagicSize);
        if (OnMessage) {
            OnMessage(message);
        }
        return true;
    }
    if (!HasMagic(magic, kRequestMagic) || !OnRequest) {
        socket->abort();  // not one of ours, or nobody to answer it: drop the peer
        return false;
    }
    if (socket->bytesAvailable() < kRequestHeaderSize) {
        return false;
    }
    const QByteArray header = socket->peek(kRequestHeaderSize);
    const quint32 length = qFromLittleEndian<quint32>(header.constData() + kRequestLengthOffset);
    // The length is checked before waiting for the payload, so one request never makes the channel
    // hold more than kMaxRequestBytes of payload.
    if (length > static_cast<quint32>(kMaxRequestBytes)) {
        socket->abort();
        return false;
    }
    if (socket->bytesAvailable() < kRequestHeaderSize + static_cast<qint64>(length)) {
        return false;
    }
    // Example: a 10-byte payload needs 22 bytes available; the 12 header bytes are skipped and the
    // payload read, while the message comes from the peeked header at offset 4.
    socket->skip(kRequestHeaderSize);
    const QByteArray payload = socket->read(static_cast<qint64>(length));
    const int message = qFromLittleEndian<qint32>(header.constData() + kMagicSize);
    const QByteArray answer = OnRequest(message, payload);
    if (answer.size() > kMaxAnswerBytes) {
        socket->abort();
        return false;
    }
    // Only buffered here; the event loop sends the answer later.
    socket->write(AnswerFrame(answer));
    return true;
}

bool PostWindowMessage(const QString& className, const QString& caption, int message) {
    const std::unique_ptr<QLocalSocket> socket = ConnectTo(WindowSocketPath(className, caption));
    if (!socket) {
        return false;
    }
    const bool sent = WriteAll(*socket, Frame(message));
    // disconnectFromServer waits for still-buffered bytes to be written before closing.
    socket->disconnectFromServer();
    return sent;
}

TWindowAnswer SendWindowRequest(const QString& className, const QString& caption, int message,
                                const QByteArray& payload, int timeoutMs) {
    TWindowAnswer result;
    if (payload.size() > kMaxRequestBytes) {
        // A payload over the limit yields NoAnswer without ever connecting.
        result.Status = TWindowAnswer::TStatus::NoAnswer;
        return result;
    }
    const std::unique_ptr<QLocalSocket> socket = ConnectTo(WindowSocketPath(className, caption));
    if (!socket) {
        return result;
    }
    // A window was found, so from here every failure reports NoAnswer rather than NoWindow.
    result.Status = TWindowAnswer::TStatus::NoAnswer;
    // One deadline covers both waits, for the answer header and for the answer body.
    const QDeadlineTimer deadline(timeoutMs);
    if (!WriteAll(*socket, RequestFrame(message, payload)) ||
        !WaitForBytes(*socket, kAnswerHeaderSize, deadline)) {
        socket->abort();
        return result;
    }
    const QByteArray header = socket->read(kAnswerHeaderSize);
    // The length follows the 4-byte magic; reading it before the magic check is possible because
    // the header is known to hold 8 bytes.
    const quint32 length = qFromLittleEndian<quint32>(header.constData() + kMagicSize);
    if (!HasMagic(header, kAnswerMagic) || length > static_cast<quint32>(kMaxAnswerBytes) ||
        !WaitForBytes(*socket, static_cast<qint64>(length), deadline)) {
        socket->abort();
        return result;
    }
    result.Answer = socket->read(static_cast<qint64>(length));
    result.Status = TWindowAnswer::TStatus::Answered;
    socket->disconnectFromServer();
    return result;
}

// Only a connection and a passing credential check count; no frame is sent.
bool WindowExists(const QString& className, const QString& caption) {
    const std::unique_ptr<QLocalSocket> socket = ConnectTo(WindowSocketPath(className, caption));
    if (!socket) {
        return false;
    }
    socket->disconnectFromServer();
    return true;
}

}  // namespace platform
