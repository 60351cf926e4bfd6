#pragma once

// One serial port for the Com link: raw line settings, reads that return at once with what has
// arrived, and writes bounded by a per-byte time-out.

#include <QString>

#include <cstdint>
#include <functional>

// Line settings handed to CQmSerial::Open.
struct TSerialSettings {
    std::int16_t Port = 1;  // n of COMn
    std::int32_t Baud = 9600;
    std::uint8_t DataBits = 8;
    std::int16_t StopBits = 0;  // 0 one, 1 one and a half, anything else two
    std::uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
};

class CQmSerial {
  public:
    static constexpr int kReadBufferSize = 1024;  // one read never returns more
    static constexpr std::int32_t kMinBaud = 110;
    static constexpr std::int32_t kMaxBaud = 256000;

    CQmSerial() = default;
    CQmSerial(const CQmSerial&) = delete;
    CQmSerial& operator=(const CQmSerial&) = delete;
    ~CQmSerial() { Close(); }

    // Opens COMn with the settings: raw mode, no flow control, exclusive. False with LastError()
    // saying why.
    bool Open(const TSerialSettings& settings);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Discards what is waiting in both directions.
    void Purge();

    // True only when all bytes were written within 25 ms plus 19200 / baud ms per byte.
    bool Write(const std::uint8_t* bytes, int length);

    // Reads what is waiting, at most `length` (1 to 1024) bytes, to destination + offset; length
    // becomes the count read (0 when nothing waits). False when closed, for a length out of range,
    // or when the port fails or returns fewer bytes than were waiting.
    bool ReadAvailable(std::uint8_t* destination, int offset, int& length);

    // Reads up to `length` bytes: the first as soon as they arrive within firstWaitMs, further parts
    // until all arrived or the line stays silent for gapWaitMs. True when something arrived; length
    // is the count (it can be below what was wanted). False when nothing arrived, the port failed or
    // stopRequested (asked at least every kWaitSliceMs while waiting) said to stop.
    static constexpr int kWaitSliceMs = 50;
    bool ReadExact(std::uint8_t* destination, int& length, int firstWaitMs, int gapWaitMs,
                   const std::function<bool()>& stopRequested = nullptr);

    // Why the last Open failed; empty after a successful one.
    const QString& LastError() const { return lastError_; }

    // Device path of COMn: registry value "COMn" under Software\VEKOPC\SerialPorts (local
    // machine), otherwise /dev/ttyS<n-1>.
    static QString DevicePath(int port);

  private:
    enum class TWait { Readable, Silent, Stopped, Failed };
    // Waits up to ms for bytes to read.
    TWait WaitReadable(int ms, const std::function<bool()>& stopRequested) const;

    bool Fail(const QString& reason);
    bool Configure(const TSerialSettings& settings);

    int fd_ = -1;
    int msPerByte_ = 0;
    std::uint8_t readBuffer_[kReadBufferSize] = {};
    QString lastError_;
};
