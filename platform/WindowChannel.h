#pragma once

// Window messages between processes and finding a window by class and caption.
//
// A "window" is a local socket in RuntimeDir(), named from its class name and a digest of its
// caption (the runtime folder's path must stay short: sockets take paths of up to 107 bytes). The socket is
// owner-only; both ends check the credentials of the other end (same user or root) and drop anyone else. A
// window exists when its socket answers. Integers on the wire are little-endian.
// - A posted message: the 4 bytes "VKWM", then the message as an int32.
// - A request, which waits for an answer: "VKRQ", the message as an int32, the payload's length as a
//   uint32 (at most kMaxRequestBytes), the payload. The window answers on the same connection: "VKAN",
//   the answer's length as a uint32 (at most kMaxAnswerBytes), the answer.
// A frame that does not fit these rules ends the connection.

#include <QObject>
#include <QString>

#include <QByteArray>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace platform {

inline constexpr qsizetype kMaxRequestBytes = 64 * 1024;
inline constexpr qsizetype kMaxAnswerBytes = 16 * 1024 * 1024;

// Socket path of the window with this class name and caption.
QString WindowSocketPath(const QString& className, const QString& caption);

// The receiving end of one window; lives on the thread that runs its event loop.
class TWindowChannel : public QObject {
    Q_OBJECT
  public:
    TWindowChannel(const QString& className, const QString& caption, QObject* parent = nullptr);
    ~TWindowChannel() override;
    TWindowChannel(const TWindowChannel&) = delete;
    TWindowChannel& operator=(const TWindowChannel&) = delete;

    // Starts listening. False when a live window of the same class and caption already answers or
    // the socket cannot be created. The socket file of a process that died is taken over.
    bool Listen();
    bool IsListening() const;
    QString SocketPath() const { return path_; }

    // Called on the channel's thread for every message received from an accepted peer. It must not
    // destroy the channel synchronously.
    std::function<void(int message)> OnMessage;
    // Called on the channel's thread for every request of an accepted peer; returns the answer (at
    // most kMaxAnswerBytes). Without it, or with a longer answer, the connection is closed unanswered.
    std::function<QByteArray(int message, const QByteArray& payload)> OnRequest;

  private:
    void AcceptPending();
    void ReadFrom(QLocalSocket* socket);
    // Handles the frame at the start of what the socket holds; false when it is not whole yet or the
    // connection was dropped.
    bool TakeFrame(QLocalSocket* socket);

    QString path_;
    QLocalServer* server_;
};

// Posts a message to the window; true when it was handed to a live window of an accepted peer.
bool PostWindowMessage(const QString& className, const QString& caption, int message);

// The outcome of a request: no window of an accepted peer, a window that did not answer in time or
// answered with a frame that does not fit, or the answer.
struct TWindowAnswer {
    enum class TStatus { NoWindow, NoAnswer, Answered };
    TStatus Status = TStatus::NoWindow;
    QByteArray Answer;
};

// Sends a request to the window and waits up to timeoutMs for its answer. Blocks the calling thread;
// the window must run on another thread or in another process.
TWindowAnswer SendWindowRequest(const QString& className, const QString& caption, int message,
                                const QByteArray& payload, int timeoutMs = 5000);

// True when a window of this class and caption answers (and its owner is an accepted peer).
bool WindowExists(const QString& className, const QString& caption);

// The credential rule of both ends: the peer on the socket descriptor runs as this process's user
// or as root.
bool IsAcceptedPeer(int socketDescriptor);

}  // namespace platform
