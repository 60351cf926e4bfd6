#pragma once

// Window messages between processes and finding a window by class and caption.
//
// A "window" is a local socket in RuntimeDir(), named from its class name and a digest of its
// caption (the runtime folder's path must stay short: sockets take paths of up to 107 bytes). The socket is
// owner-only; both ends check the credentials of the other end (same user or root) and drop anyone else. A
// window exists when its socket answers. Wire format of one message: the 4 bytes "VKWM", then the message as
// a little-endian int32.

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace platform {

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

  private:
    void AcceptPending();
    void ReadFrom(QLocalSocket* socket);

    QString path_;
    QLocalServer* server_;
};

// Posts a message to the window; true when it was handed to a live window of an accepted peer.
bool PostWindowMessage(const QString& className, const QString& caption, int message);

// True when a window of this class and caption answers (and its owner is an accepted peer).
bool WindowExists(const QString& className, const QString& caption);

// The credential rule of both ends: the peer on the socket descriptor runs as this process's user
// or as root.
bool IsAcceptedPeer(int socketDescriptor);

}  // namespace platform
