#pragma once

// What a project takes from the program that owns it: the clock every time-dependent decision reads,
// the endpoints of its connections, the notices a user sees, the pause after a refusal, and whether
// a connection fetches the dictionary even when its checksum is unchanged. The owner keeps the
// context for as long as its projects live. A default context is the programs' own: the system
// clock, UDP endpoints, dialog boxes and a real pause.

#include "link/LinkNotices.h"

#include <QString>

#include <functional>
#include <memory>

namespace platform {
class Clock;
}

class TOpcBaseNetClient;

// One connection's endpoint, as the project sees it (TdmNet in the programs).
class TNetTransport {
  public:
    virtual ~TNetTransport() = default;
    // Sends one datagram; the count sent or a negative value.
    virtual int Send(const std::uint8_t* bytes, int length) = 0;
    virtual QString HostText() const = 0;
    virtual int RemotePort() const = 0;
};

// Creates the endpoint of a new connection of `owner` to host:port (port already defaulted), bound
// to localPort when not 0; null when the host does not resolve.
using TNetTransportFactory = std::function<std::unique_ptr<TNetTransport>(
    TOpcBaseNetClient& owner, const QString& host, int port, int localPort)>;

struct TLinkContext {
    TLinkContext();

    const platform::Clock* Clock;
    TNetTransportFactory Transports;
    TLinkNotices* Notices;
    std::function<void(int ms)> Pause;  // blocks the caller
    // Set by the manager's command that refreshes every device; the server never sets it.
    bool ForceDictReload = false;
};
