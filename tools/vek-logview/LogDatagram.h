#pragma once

// Parser of the diagnostic log datagrams: u16 source, u16 kind, u32 counter, u64 clock in ms,
// u16 text length in bytes (counting the terminating zero character), then the text as UTF-16LE.
// All little-endian.

#include <QString>

#include <cstdint>

struct TLogDatagram {
    std::uint16_t Source = 0;
    std::uint16_t Kind = 0;
    std::uint32_t Counter = 0;
    std::uint64_t ClockMs = 0;
    QString Text;  // without the terminating zero
};

inline constexpr int kLogHeaderBytes = 18;

// Parses one datagram of size bytes. The text length must be even, at least 2, exactly fill the
// rest of the datagram, and end with a zero character. On failure returns false and, when error
// is given, a short reason.
bool ParseLogDatagram(const char* data, qsizetype size, TLogDatagram& out, QString* error = nullptr);

// One output line: counter, clock, [source in hex/kind], text with line breaks shown as spaces.
QString FormatLogLine(const TLogDatagram& datagram);
