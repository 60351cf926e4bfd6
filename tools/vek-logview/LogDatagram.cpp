/*
 * Decodes one little-endian diagnostic datagram into a TLogDatagram and renders it as one text
 * line. ParseLogDatagram checks the header size, the text length and the terminating zero before
 * it keeps any field, and fills out only when every check passes. FormatLogLine then turns line
 * breaks into spaces so each datagram prints as exactly one line.
 */
#include "LogDatagram.h"

namespace {

// Reads bytes least significant first by walking from the highest byte down and shifting left, so
// 0x34 0x12 with bytes=2 gives 0x1234; the unsigned char cast stops bytes of 0x80 and above from
// sign-extending.
std::uint64_t GetLE(const char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

// Returns false in every case, so callers can write return Fail(...).
bool Fail(QString* error, const QString& reason) {
    if (error != nullptr) {
        *error = reason;
    }
    return false;
}

}  // namespace

bool ParseLogDatagram(const char* data, qsizetype size, TLogDatagram& out, QString* error) {
    if (data == nullptr || size < kLogHeaderBytes) {
        return Fail(error, QStringLiteral("shorter than the %1-byte header").arg(kLogHeaderBytes));
    }
    // The length field sits at offset 16, after source (0), kind (2), counter (4) and clock (8).
    const qsizetype textBytes = static_cast<qsizetype>(GetLE(data + 16, 2));
    // Even empty text carries its zero character, hence at least 2; an odd count cannot hold whole
    // UTF-16 units.
    if (textBytes < 2 || textBytes % 2 != 0) {
        return Fail(error, QStringLiteral("text length %1 is not a positive even count").arg(textBytes));
    }
    // E.g. size 24 needs a length of 6: three units, two visible plus the zero.
    if (size - kLogHeaderBytes != textBytes) {
        return Fail(error, QStringLiteral("text length %1 but %2 text bytes received")
                               .arg(textBytes)
                               .arg(size - kLogHeaderBytes));
    }
    const qsizetype chars = textBytes / 2;
    const char* text = data + kLogHeaderBytes;
    if (GetLE(text + 2 * (chars - 1), 2) != 0) {
        return Fail(error, QStringLiteral("text does not end with a zero character"));
    }
    // Fields go into a local copy so out stays untouched when parsing fails.
    TLogDatagram parsed;
    parsed.Source = static_cast<std::uint16_t>(GetLE(data, 2));
    parsed.Kind = static_cast<std::uint16_t>(GetLE(data + 2, 2));
    parsed.Counter = static_cast<std::uint32_t>(GetLE(data + 4, 4));
    parsed.ClockMs = GetLE(data + 8, 8);
    parsed.Text.resize(chars - 1);
    // Stops before the last unit, the zero, and copies units as they are, so a surrogate pair
    // stays two QChars.
    for (qsizetype i = 0; i + 1 < chars; ++i) {
        parsed.Text[i] = QChar(static_cast<char16_t>(GetLE(text + 2 * i, 2)));
    }
    out = std::move(parsed);
    return true;
}

QString FormatLogLine(const TLogDatagram& datagram) {
    QString text = datagram.Text;
    for (QChar& c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            c = QLatin1Char(' ');
        }
    }
    // Source as four uppercase hex digits, e.g. 42 gives 002A.
    const QString source = QString::number(datagram.Source, 16).toUpper().rightJustified(4, QLatin1Char('0'));
    return QString::number(datagram.Counter) + QStringLiteral("  ") + QString::number(datagram.ClockMs) +
           QStringLiteral("  [") + source + QLatin1Char('/') + QString::number(datagram.Kind) +
           QStringLiteral("]  ") + text;
}
