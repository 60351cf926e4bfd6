/*
 * Reads the login and management constants from the protocol settings, falling back to built-in
 * defaults, and uses them to compute the login answer and to scramble management data.
 */
#include "link/LinkConstants.h"

#include "common/ProtocolSettings.h"
#include "link/UnitMD5Calc.h"

#include <algorithm>
#include <cstring>

namespace LinkConstants {

QByteArray ChainingValue() {
    return ProtocolSettings::ReadHexBytes(QStringLiteral("LoginChainingValue"),
                                          QByteArray::fromHex("5A17C39E08B461F2D72C954E1B83A630"));
}

QByteArray PasswordFiller() {
    return ProtocolSettings::ReadHexBytes(QStringLiteral("PasswordFiller"),
                                          QByteArrayLiteral("VekLinkPasswordFillerPattern#32!"));
}

std::uint8_t ManageKeyStart() {
    return static_cast<std::uint8_t>(
        ProtocolSettings::ReadHexBytes(QStringLiteral("ManageKeyStart"), QByteArray(1, '\x6B'))[0]);
}

std::array<std::uint8_t, 16> LoginAnswer(const std::uint8_t* challenge, const QString& password) {
    std::uint8_t block[64];
    std::memcpy(block, challenge, 32);
    const QByteArray filler = PasswordFiller();
    std::memcpy(block + 32, filler.constData(), 32);
    // chars is capped at 16, and the loop writes one more position, a zero character, only when
    // the password is shorter. For "ab", the units go to bytes 32 to 35, a zero goes to 36 and 37,
    // and the rest of the filler stays. A 16-character password fills all 32 bytes and gets no
    // zero.
    const qsizetype chars = std::min<qsizetype>(password.size(), kMaxPasswordChars);
    for (qsizetype i = 0; i <= chars && i < kMaxPasswordChars; ++i) {
        const char16_t c = i < chars ? password[i].unicode() : 0;
        block[32 + 2 * i] = static_cast<std::uint8_t>(c);
        block[33 + 2 * i] = static_cast<std::uint8_t>(c >> 8);
    }
    const QByteArray chaining = ChainingValue();
    const TMD5State state = MD5StateFromBytes(reinterpret_cast<const std::uint8_t*>(chaining.constData()));
    return MD5StateToBytes(MD5Transform(state, block));
}

void XorManageData(std::uint8_t* bytes, int length, std::uint8_t key) {
    for (int i = 0; i < length; ++i) {
        bytes[i] ^= key;
        // The cast wraps the key from 255 to 0: a start of 0xFE over three bytes uses 0xFE, 0xFF
        // and 0x00.
        key = static_cast<std::uint8_t>(key + 1);
    }
}

}  // namespace LinkConstants
