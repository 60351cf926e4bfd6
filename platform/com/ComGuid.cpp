/*
 * Converts GUIDs to and from the 38-character registry text. Output is built from zero-padded
 * upper-case hex fields. Input is checked for length, braces and dash positions before each field
 * is parsed at its fixed offset, so any malformed text yields nothing rather than a partial GUID.
 */
#include "platform/com/ComGuid.h"

namespace {

// Two braces, 32 hex digits and four dashes.
constexpr int kGuidTextLength = 38;  // without the terminating zero

QString Hex(quint32 value, int digits) {
    // Pads to the given number of digits with zeros, so Hex(0x1A, 4) gives "001A".
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    return -1;
}

// The value of digits hex digits of text from pos (no sign, no blanks).
std::optional<quint32> ParseHex(const QString& text, qsizetype pos, int digits) {
    quint32 value = 0;
    // At most 8 digits are ever asked for, so value fits a quint32: 8 digits reach at most
    // 0xFFFFFFFF.
    for (int i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[pos + i]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<quint32>(digit);
    }
    return value;
}

}  // namespace

QString GuidToString(REFGUID guid) {
    QString text = QLatin1Char('{') + Hex(guid.Data1, 8) + QLatin1Char('-') + Hex(guid.Data2, 4) +
                   QLatin1Char('-') + Hex(guid.Data3, 4) + QLatin1Char('-');
    for (int i = 0; i < 8; ++i) {
        // The dash after the second Data4 byte gives the 4 and 12 digit grouping of the last two
        // groups.
        if (i == 2) {
            text += QLatin1Char('-');
        }
        text += Hex(guid.Data4[i], 2);
    }
    return text + QLatin1Char('}');
}

int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax) {
    // The buffer needs room for the 38 characters and the zero, so a cchMax below 39 writes
    // nothing.
    if (lpsz == nullptr || cchMax < kGuidTextLength + 1) {
        return 0;
    }
    const QString text = GuidToString(guid);
    for (int i = 0; i < kGuidTextLength; ++i) {
        lpsz[i] = text[i].unicode();
    }
    lpsz[kGuidTextLength] = 0;
    return kGuidTextLength + 1;
}

std::optional<GUID> GuidFromString(const QString& text) {
    // Positions of the fields in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    if (text.size() != kGuidTextLength || text[0] != QLatin1Char('{') || text[37] != QLatin1Char('}')) {
        return std::nullopt;
    }
    for (const qsizetype dash : {9, 14, 19, 24}) {
        if (text[dash] != QLatin1Char('-')) {
            return std::nullopt;
        }
    }
    const auto d1 = ParseHex(text, 1, 8);
    const auto d2 = ParseHex(text, 10, 4);
    const auto d3 = ParseHex(text, 15, 4);
    if (!d1 || !d2 || !d3) {
        return std::nullopt;
    }
    GUID guid{*d1, static_cast<WORD>(*d2), static_cast<WORD>(*d3), {}};
    // Each byte's two digits start here: 20 and 22 in the fourth group, then 25 to 35 in steps of
    // 2 after the dash at 24.
    const qsizetype bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        const auto b = ParseHex(text, bytePos[i], 2);
        if (!b) {
            return std::nullopt;
        }
        guid.Data4[i] = static_cast<BYTE>(*b);
    }
    return guid;
}
