/*
 * Default context: the system clock, a system resolver on that clock, UDP endpoints and dialog
 * notices.
 */
#include "link/LinkContext.h"

#include "link/dmNetClient_Net.h"
#include "platform/Clock.h"

TLinkContext::TLinkContext()
    : Clock(&platform::SystemClock()),
      Resolver(std::make_shared<TSystemResolver>(platform::SystemClock())),
      Transports(MakeUdpTransport),
      Notices(&DialogNotices()) {}
