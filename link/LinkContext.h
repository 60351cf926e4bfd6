#pragma once

// What a project takes from the program that owns it: the clock every time-dependent decision reads,
// the resolver of host names, the endpoints of its connections, the notices a user sees, and whether
// a connection fetches the dictionary even when its checksum is unchanged. The owner keeps the
// context for as long as its projects live. A default context is the programs' own: the system
// clock, the system's resolver, UDP endpoints and dialog boxes.

#include "link/HostResolver.h"
#include "link/LinkNotices.h"

#include <QString>

#include <cstdint>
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

// Where a connection goes: the address looked up for Host (kept for display) and the port.
struct TNetEndpoint {
    QString Host;
    TIPv4Address Address = 0;
    int Port = 0;
};

// Creates the endpoint of a new connection of `owner` (port already defaulted), bound to localPort
// when not 0; null when it cannot be opened.
using TNetTransportFactory = std::function<std::unique_ptr<TNetTransport>(
    TOpcBaseNetClient& owner, const TNetEndpoint& endpoint, int localPort)>;

struct TLinkContext {
    TLinkContext();

    const platform::Clock* Clock;
    // Shared by every copy of the context.
    std::shared_ptr<TNameResolver> Resolver;
    TNetTransportFactory Transports;
    TLinkNotices* Notices;
    // Set by the manager's command that refreshes every device; the server never sets it.
    bool ForceDictReload = false;
};
