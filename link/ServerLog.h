#pragma once

// The log sender: diagnostic lines as UDP datagrams to a local log viewer.
// Datagram (little-endian): u16 source, u16 kind, u32 counter (1 for the first message), u64 clock
// in ms, u16 text length in bytes counting the terminating zero character, then the text as
// UTF-16LE (at most 2000 characters and the zero).

#include "platform/ServiceManager.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {
class Clock;
}

class TServerLog {
  public:
    static constexpr int kMaxChars = 2000;
    static constexpr std::uint16_t kServerSource = 0xFF78;

    explicit TServerLog(const platform::Clock* clock = nullptr);
    ~TServerLog();
    TServerLog(const TServerLog&) = delete;
    TServerLog& operator=(const TServerLog&) = delete;

    // Opens the sender towards host (default "127.0.0.1"), UDP port `port` (default: LogPort()).
    // False, and closed, when the host does not resolve or the socket cannot be set up.
    bool Open(std::uint16_t source, const QString& host = QString(), int port = 0);
    bool IsOpen() const;
    // Sends one line; false when closed or the send failed. Safe from any thread.
    bool Send(const QString& text, std::uint16_t kind);
    void Close();

    // Builds the datagram for a line (also used by the log viewer's tests).
    static QByteArray BuildDatagram(std::uint16_t source, std::uint16_t kind, std::uint32_t counter,
                                    std::uint64_t clockMs, const QString& text);

  private:
    mutable std::mutex mutex_;
    const platform::Clock* clock_;
    int socket_ = -1;
    std::uint16_t source_ = 0;
    std::uint32_t counter_ = 0;
    std::uint32_t destAddr_ = 0;  // network order
    std::uint16_t destPort_ = 0;  // host order
};

// The process-wide sender of the device link's diagnostic lines. Closed until a program opens it at
// start-up (the server with kServerSource); nothing opens it implicitly.
TServerLog& ServerLog();

// Writes one diagnostic line of the device link (kind 2) and hands it to the observer, if any. A
// server started by the service manager also writes it to the journal with priority.
void LinkLog(const QString& line, platform::LogPriority priority = platform::LogPriority::Info);
// Observer of every LinkLog line (tests, the status views); null removes it. Called on the thread
// that wrote the line, one call at a time; setting a new observer waits for a call in progress.
void SetLinkLogObserver(std::function<void(const QString&)> observer);
