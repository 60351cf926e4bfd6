#pragma once

// The three protocol constants of the login and management exchanges, shared with the login and
// data servers. Each is a setting under the local machine's "Software\VEKOPC\Protocol" key:
// "LoginChainingValue" (32 hex digits), "PasswordFiller" (64 hex digits), "ManageKeyStart"
// (2 hex digits); missing or malformed values fall back to the built-in defaults.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace LinkConstants {

QByteArray ChainingValue();   // 16 bytes: state words A to D, little-endian
QByteArray PasswordFiller();  // 32 bytes
std::uint8_t ManageKeyStart();

// The longest device password: its UTF-16LE characters fill the 32-byte password field of the
// login answer. The editors, the command line and remote management share this limit.
inline constexpr int kMaxPasswordChars = 16;

// The answer to a 32-byte login challenge: the MD5 block transform, from the chaining value, of
// the challenge followed by the filler with the password (at most kMaxPasswordChars characters,
// UTF-16LE, then a zero character where the field has room for it) written over its start.
std::array<std::uint8_t, 16> LoginAnswer(const std::uint8_t* challenge, const QString& password);

// Combines every byte with a running key that starts at `key` and grows by 1 after each byte.
// Applying it twice with the same start restores the data.
void XorManageData(std::uint8_t* bytes, int length, std::uint8_t key);

}  // namespace LinkConstants
