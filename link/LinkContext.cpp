#include "link/LinkContext.h"

#include "link/dmNetClient_Net.h"
#include "platform/Clock.h"

#include <chrono>
#include <thread>

TLinkContext::TLinkContext()
    : Clock(&platform::SystemClock()),
      Transports(MakeUdpTransport),
      Notices(&DialogNotices()),
      Pause([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}
