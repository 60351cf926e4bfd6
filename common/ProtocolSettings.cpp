/*
 * Reads overrides from the protocol registry key through a per-process cache. SettingText reads
 * each value name at most once until Reload clears the cache. ReadHexBytes and ReadText fall back
 * to their defaults when the text is missing or does not fit. PasswordTable and LoginServers build
 * their results from these, each with built-in defaults.
 */
#include "common/ProtocolSettings.h"

#include "platform/Registry.h"

#include <map>
#include <mutex>

namespace ProtocolSettings {
namespace {

constexpr std::array<std::uint16_t, 16> kDefaultPasswordTable = {
    0x1F3A, 0x6C21, 0x03D7, 0x5E92, 0x7A45, 0x2B18, 0x4C6E, 0x11F0,
    0x68A3, 0x3D59, 0x0E84, 0x57CB, 0x22B6, 0x791D, 0x4562, 0x33AF,
};

struct Cache {
    std::mutex mutex;
    std::map<QString, QString> texts;  // registry text by value name, read once
};

// A function-local static, so the cache is created on first use and shared by every caller and
// thread.
Cache& TheCache() {
    static Cache cache;
    return cache;
}

// The trimmed registry text of a value of the protocol key, read once per process.
QString SettingText(const QString& valueName) {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.texts.find(valueName);
    if (found == cache.texts.end()) {
        const QString text =
            platform::RegReadString(platform::RegRoot::LocalMachine, kKey, valueName).trimmed();
        found = cache.texts.emplace(valueName, text).first;
    }
    return found->second;
}

}  // namespace

QByteArray ReadHexBytes(const QString& valueName, const QByteArray& fallback) {
    const QString text = SettingText(valueName);
    // The length is checked first: a 32-byte fallback needs exactly 64 characters, and 63 or 65
    // give the fallback.
    if (text.size() != 2 * fallback.size()) {
        return fallback;
    }
    for (QChar c : text) {
        const bool hex = c.isDigit() || (c.toUpper() >= QLatin1Char('A') && c.toUpper() <= QLatin1Char('F'));
        // Any non-hex character gives the fallback rather than partial bytes.
        if (!hex || c.unicode() > 127) {
            return fallback;
        }
    }
    return QByteArray::fromHex(text.toLatin1());
}

QString ReadText(const QString& valueName, const QString& fallback) {
    const QString text = SettingText(valueName);
    return text.isEmpty() ? fallback : text;
}

std::array<std::uint16_t, 16> PasswordTable() {
    QByteArray fallback;
    for (std::uint16_t v : kDefaultPasswordTable) {
        // Low byte first, the same order as the registry text; 0x1234 becomes the bytes 0x34 0x12,
        // written "3412".
        fallback.append(static_cast<char>(v & 0xFF)).append(static_cast<char>(v >> 8));
    }
    // Either the override or the fallback, 32 bytes in both cases, so the indexing below stays in
    // range.
    const QByteArray bytes = ReadHexBytes(QStringLiteral("PasswordTable"), fallback);
    std::array<std::uint16_t, 16> table{};
    for (int i = 0; i < 16; ++i) {
        table[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                              (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return table;
}

// Each host falls back separately, so overriding one leaves the others at their defaults.
BuiltInServers LoginServers() {
    BuiltInServers s;
    s.hostA = ReadText(QStringLiteral("LoginHostA"), QStringLiteral("login.vek-a.example"));
    s.hostABak = ReadText(QStringLiteral("LoginHostABak"), QStringLiteral("login2.vek-a.example"));
    s.hostB = ReadText(QStringLiteral("LoginHostB"), QStringLiteral("vek-b.example"));
    s.hostBAlt = ReadText(QStringLiteral("LoginHostBAlt"), QStringLiteral("www.vek-b.example"));
    s.hostBBak = ReadText(QStringLiteral("LoginHostBBak"), QStringLiteral("backup.vek-b.example"));
    return s;
}

void Reload() {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    cache.texts.clear();
}

}  // namespace ProtocolSettings
