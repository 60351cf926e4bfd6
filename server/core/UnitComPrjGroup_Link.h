#pragma once

// The link of a serial or LAN project as its worker sees it: open, close, send one request, receive
// one reply by a deadline. The worker talks only to this interface; the serial port and the LAN
// socket implement it.

#include "link/QmMultiHostDef.h"

#include <cstdint>

// What a receive brought.
enum class TLinkReceive {
    Received,  // a whole packet, framed and checked by the link
    NoReply,   // nothing arrived by the deadline, or the link failed
    Damaged,   // a damaged or incomplete packet
};

// The waits of a link between its reads and writes: they end early when the worker is told to stop.
class TLinkWaits {
  public:
    virtual ~TLinkWaits() = default;
    // Sleeps ms; false, at once or early, when a stop is requested.
    virtual bool Sleep(int ms) = 0;
    virtual bool StopRequested() const = 0;
};

class TVekDeviceLink {
  public:
    virtual ~TVekDeviceLink() = default;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Sends a request whose header is finished (DataLen, Length); the link fills in its session and
    // RemoteID fields. False when the request could not be handed to the link.
    virtual bool Send(const TQmPacket& request) = 0;
    // Receives one reply that begins by `deadline` (clock time in ms). reply.Length is the length of
    // the whole packet that arrived, 0 when none did.
    virtual TLinkReceive Receive(TQmPacket& reply, std::int64_t deadline) = 0;
    // Clock time at which the reply of the last Receive that took one began to arrive.
    virtual std::int64_t ReplyBeganMs() const = 0;
};
