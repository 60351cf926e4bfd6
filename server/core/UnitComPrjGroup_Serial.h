#pragma once

// The serial link of a serial project: frames carry their CRC-16/MODBUS check in the RemoteID field
// and the device's slave address in the session field; a reply is read header first, then its data.

#include "link/uSerial.h"
#include "server/core/UnitComPrjGroup_Link.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace platform {
class Clock;
}

// Transmission time of one byte at a baud rate (ten bits per byte); 0 for a rate of 0 or less.
double MsPerByteOf(int baud);
// Time for length bytes to leave the line, with 10 % to spare: trunc(length x msPerByte x 1.1).
int LineWaitMs(int length, double msPerByte);

// The port under the serial link, with the contract of CQmSerial.
class TSerialLine {
  public:
    virtual ~TSerialLine() = default;
    virtual bool Open(const TSerialSettings& settings) = 0;
    virtual void Close() = 0;
    virtual void Purge() = 0;
    virtual bool Write(const std::uint8_t* bytes, int length) = 0;
    // As CQmSerial::ReadExact: up to `length` bytes, the first within firstWaitMs, further parts
    // within gapWaitMs of each other; length becomes the count read. False when nothing arrived or
    // the port failed.
    virtual bool ReadExact(std::uint8_t* destination, int& length, int firstWaitMs, int gapWaitMs) = 0;
};

// A real serial port; its waits for bytes end early when stopRequested says so.
class TQmSerialLine final : public TSerialLine {
  public:
    explicit TQmSerialLine(std::function<bool()> stopRequested = nullptr)
        : stopRequested_(std::move(stopRequested)) {}
    bool Open(const TSerialSettings& settings) override { return port_.Open(settings); }
    void Close() override { port_.Close(); }
    void Purge() override { port_.Purge(); }
    bool Write(const std::uint8_t* bytes, int length) override { return port_.Write(bytes, length); }
    bool ReadExact(std::uint8_t* destination, int& length, int firstWaitMs, int gapWaitMs) override {
        return port_.ReadExact(destination, length, firstWaitMs, gapWaitMs, stopRequested_);
    }

  private:
    CQmSerial port_;
    std::function<bool()> stopRequested_;
};

// What a serial project sets on its port.
struct TSerialLinkSettings {
    int ComNumber = 1;  // n of COMn
    int Baud = 9600;    // 8 data bits, no parity, one stop bit
    std::uint32_t SlaveAddress = 0;
};

class TVekSerialLink final : public TVekDeviceLink {
  public:
    static constexpr int kPartWaitMs = 50;
    static constexpr int kBadFramePauseMs = 300;
    static constexpr int kPortPollMs = 10;  // the port looks for the first bytes this often

    // The clock and the waits outlive the link.
    TVekSerialLink(std::unique_ptr<TSerialLine> line, const TSerialLinkSettings& settings,
                   const platform::Clock& clock, TLinkWaits& waits);

    bool Open() override;
    void Close() override;
    // Writes the frame, then waits until its bytes have left the line.
    bool Send(const TQmPacket& request) override;
    // The header must begin by the deadline; further parts follow within 50 ms of each other. Silence
    // or a port failure before the first byte purges the port (NoReply); a header that claims more
    // data than a packet holds purges it (Damaged); a wrong frame check pauses 300 ms and purges it
    // (Damaged); a frame cut short is Damaged.
    TLinkReceive Receive(TQmPacket& reply, std::int64_t deadline) override;
    // When the first byte of the reply arrived.
    std::int64_t ReplyBeganMs() const override { return replyBegan_; }

    double MsPerByte() const { return msPerByte_; }

  private:
    enum class TFrameRead { Whole, Silent, Incomplete, TooLong, BadCheck };
    TFrameRead ReadFrame(TQmPacket& frame, int firstWaitMs);

    std::unique_ptr<TSerialLine> line_;
    TSerialLinkSettings settings_;
    const platform::Clock& clock_;
    TLinkWaits& waits_;
    double msPerByte_ = 0.0;
    TQmPacket frame_;
    std::int64_t replyBegan_ = 0;
};
