#pragma once

// UDP endpoint of a Net project: a connected IPv4 datagram socket, read by the main thread's event
// loop into the endpoint's 1024-slot ring and handed to its owner.

#include <QString>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

// Resolves host to its first IPv4 address (a dotted text is taken as it is). False when nothing
// IPv4 is found.
bool ResolveIPv4(const QString& host, sockaddr_in& address);

class TfraUdpConn;

// The receive side of one endpoint: its ring, filled by the process's receiver, which watches every
// started endpoint's socket (epoll, from the main thread's event loop) and reads datagrams of at
// most 1512 bytes in batches. A socket is not read while kMaxPending datagrams are pending, so
// unread slots are never overwritten, and is read again once half of them have been read. Slot
// layout: bytes 0-15 sender address, 16-19 its length, 20-23 datagram length, 24-1535 datagram
// bytes. The slots live in chunks of kChunkSlots that exist only while datagrams are pending in
// them (or about to be received into them): a chunk read empty goes back to a pool shared by
// every endpoint, which keeps a few for the next one. Main thread only; a QCoreApplication must
// exist.
class TUdpReceiveRing {
  public:
    static constexpr int kSlots = 1024;
    static constexpr int kSlotSize = 1536;
    static constexpr int kMaxPending = 1021;
    static constexpr int kMaxDatagram = 1512;
    static constexpr int kChunkSlots = 16;
    using TChunk = std::array<std::uint8_t, kChunkSlots * kSlotSize>;

    // Chunks in use by every endpoint of the process, and spares kept for reuse.
    static std::size_t ChunksInUse();
    static std::size_t SpareChunks();

    explicit TUdpReceiveRing(TfraUdpConn& owner);
    ~TUdpReceiveRing();
    TUdpReceiveRing(const TUdpReceiveRing&) = delete;
    TUdpReceiveRing& operator=(const TUdpReceiveRing&) = delete;

    // Hands the owner's socket to the receiver.
    void Start();
    // Takes the socket back; once it returns, the receiver neither touches the ring nor notifies
    // for this endpoint.
    void Stop();
    bool IsStarted() const { return key_ != 0; }

    int PendingCount() const;
    // Consumes the next pending slot and copies its datagram (at most capacity bytes) into buffer;
    // the datagram's length, or 0 when nothing is pending. A zero-length datagram occupies a slot:
    // reading it returns 0 too, and PendingCount() drops by one.
    int ReadPacket(std::uint8_t* buffer, int capacity);
    int LastError() const { return lastError_; }

  private:
    friend class TUdpReceiver;

    // Reads what the socket holds into free slots and notifies. True when the ring is full, so that
    // the socket must not be read until the ring is read.
    bool Receive();
    void Fail(int code);
    // The slot at index; its chunk is made when missing.
    std::uint8_t* Slot(std::int32_t index);
    // Gives the chunk of a slot just read back when nothing pending or incoming is left in it.
    void ReleaseReadChunk(std::int32_t readSlot);
    // Gives back the chunks made for slots from the write index up to end (exclusive, in ring
    // order) that a batch left empty.
    void ReleaseUnused(std::int32_t end);

    TfraUdpConn& owner_;
    std::uint64_t key_ = 0;  // registration with the receiver, 0 while not started
    // The last read found the socket empty, so the next datagram is the one a blocking read would
    // have returned (it may be empty, and a too long one is logged).
    bool idle_ = true;
    // The socket is not read because the ring is full: the ReadPacket that leaves half of it pending
    // resumes it.
    bool paused_ = false;
    int lastError_ = 0;
    std::array<std::unique_ptr<TChunk>, kSlots / kChunkSlots> chunks_;
    std::int32_t writeIndex_ = 0;
    std::int32_t readIndex_ = 0;
};

class TfraUdpConn {
  public:
    TfraUdpConn();
    ~TfraUdpConn();
    TfraUdpConn(const TfraUdpConn&) = delete;
    TfraUdpConn& operator=(const TfraUdpConn&) = delete;

    // Called from the event loop whenever datagrams are pending; it must not destroy this endpoint
    // (post that). Set it before Connect.
    void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }
    void SetRemotePort(std::uint16_t port) { remotePort_ = port; }
    void SetLocalPort(std::uint16_t port) { localPort_ = port; }
    std::uint16_t RemotePort() const { return remotePort_; }
    std::uint16_t LocalPort() const { return localPort_; }
    // Local port the socket is bound to (after Connect), 0 when unknown.
    std::uint16_t BoundPort() const;

    // Binds the local port when not 0, connects to address (IPv4, host byte order) and the remote
    // port, starts receiving. False when the socket could not be created; receiving is not started
    // then.
    bool Connect(std::uint32_t address);
    bool IsRunMode() const { return isRunMode_; }
    bool IsWorkerStarted() const { return worker_ && worker_->IsStarted(); }
    // Sends one datagram to the connected address; the count sent or a negative value.
    int Send(const std::uint8_t* bytes, int length);
    int PendingCount() const;
    int ReadPacket(std::uint8_t* buffer, int capacity);
    // Stops receiving: no notification follows.
    void StopWorker() { worker_.reset(); }

    int Socket() const { return socket_; }
    void Notify() const {
        if (notify_) {
            notify_();
        }
    }

  private:
    int socket_ = -1;
    sockaddr_in remote_{};
    std::uint16_t remotePort_ = 7250;
    std::uint16_t localPort_ = 0;
    bool isRunMode_ = false;
    std::function<void()> notify_;
    std::unique_ptr<TUdpReceiveRing> worker_;
};

// Blocking UDP client socket of LAN projects: connected to one address (127.0.0.1:7250 when none
// is given), receive time-out 500 ms.
class TQmUdpClientSocket {
  public:
    TQmUdpClientSocket();
    explicit TQmUdpClientSocket(const sockaddr_in& remote);
    ~TQmUdpClientSocket();
    TQmUdpClientSocket(const TQmUdpClientSocket&) = delete;
    TQmUdpClientSocket& operator=(const TQmUdpClientSocket&) = delete;

    int Send(const std::uint8_t* bytes, int length);
    // The received length, or a negative value on time-out or error.
    int Receive(std::uint8_t* buffer, int size);
    // The socket exists and is connected to its remote address.
    bool IsOpen() const { return connected_; }
    // The receive time-out is in force; without it a receive waits for a datagram.
    bool HasReceiveTimeout() const { return timeoutSet_; }

  private:
    void Init(const sockaddr_in& remote);
    int socket_ = -1;
    bool connected_ = false;
    bool timeoutSet_ = false;
};
