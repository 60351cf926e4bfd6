/*
 * Reads a plant description from JSON into TSimPlant, refusing unknown keys, wrong types and
 * out-of-range values, and filling defaults for absent keys. The helpers throw TPlantError with a
 * dotted path such as devices[0].ioClients[1].name. Only ParsePlant and ParseFaultDirection catch
 * it and turn it into error text, so the first problem found ends the parse. Also holds the link
 * and write-mode names, the serial check-digit test and the conversions between numbers and a
 * variable's 32-bit raw value.
 */
#include "tools/vek-devsim/DevSimPlant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QStringList>

#include <bit>
#include <cmath>
#include <limits>

namespace devsim {
namespace {

template <typename T>
struct TName {
    const char* text;
    T value;
};

// Matching is exact and case-sensitive; WriteModeText uses the same table to map a value back to
// its name.
constexpr TName<TSimLink> kLinkNames[] = {
    {"net", TSimLink::Net}, {"lan", TSimLink::Lan}, {"serial", TSimLink::Serial}};
constexpr TName<TWriteMode> kWriteModeNames[] = {{"ack", TWriteMode::Ack},
                                                 {"delay", TWriteMode::Delay},
                                                 {"nak", TWriteMode::Nak},
                                                 {"overflow", TWriteMode::Overflow}};

// Linear search; an unknown text, the empty one included, gives nullopt.
template <typename T, std::size_t N>
std::optional<T> FromText(const QString& text, const TName<T> (&names)[N]) {
    for (const TName<T>& name : names) {
        if (text == QLatin1String(name.text)) {
            return name.value;
        }
    }
    return std::nullopt;
}

// Thrown inside the parser only; ParsePlant turns it into its error text.
struct TPlantError {
    QString text;
};

// Never returns, so a caller may go on using a value right after a failed check.
[[noreturn]] void Fail(const QString& path, const QString& what) {
    throw TPlantError{path + QStringLiteral(": ") + what};
}

QString Member(const QString& path, const QString& key) {
    // An empty path is the top level, where the key stands alone: ("", "servers") gives "servers",
    // ("servers", "bind") gives "servers.bind".
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

// Only the first key outside the list is reported; this limits keys but never requires one.
void CheckKeys(const QJsonObject& object, const QString& path, const QStringList& allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key())) {
            Fail(Member(path, it.key()), QStringLiteral("unknown key"));
        }
    }
}

QJsonObject ObjectAt(const QJsonValue& value, const QString& path) {
    if (!value.isObject()) {
        Fail(path, QStringLiteral("must be an object"));
    }
    return value.toObject();
}

// An absent value is undefined and so not an array, which makes a missing required array fail as
// "must be an array".
QJsonArray ArrayAt(const QJsonValue& value, const QString& path) {
    if (!value.isArray()) {
        Fail(path, QStringLiteral("must be an array"));
    }
    return value.toArray();
}

// Only an absent key takes the fallback; null or any non-bool value fails.
bool BoolAt(const QJsonObject& object, const QString& path, const QString& key, bool fallback) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return fallback;
    }
    if (!value.isBool()) {
        Fail(Member(path, key), QStringLiteral("must be true or false"));
    }
    return value.toBool();
}

QString TextAt(const QJsonObject& object, const QString& path, const QString& key, const QString& fallback) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return fallback;
    }
    if (!value.isString()) {
        Fail(Member(path, key), QStringLiteral("must be a string"));
    }
    return value.toString();
}

// Accepts only a JSON number that is whole and inside low..high inclusive: 3.0 passes as 3, while
// 3.5, "3" and null fail. An absent key returns the fallback without a range check.
std::int64_t IntAt(const QJsonObject& object, const QString& path, const QString& key, std::int64_t fallback,
                   std::int64_t low, std::int64_t high) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return fallback;
    }
    const double number = value.toDouble();
    if (!value.isDouble() || number != std::floor(number) || number < static_cast<double>(low) ||
        number > static_cast<double>(high)) {
        Fail(Member(path, key), QStringLiteral("must be a whole number from %1 to %2").arg(low).arg(high));
    }
    return static_cast<std::int64_t>(number);
}

// Absent means 0, and both 0 and 1 themselves are allowed.
double ProbabilityAt(const QJsonObject& object, const QString& path, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return 0.0;
    }
    if (!value.isDouble() || value.toDouble() < 0.0 || value.toDouble() > 1.0) {
        Fail(Member(path, key), QStringLiteral("must be a number from 0 to 1"));
    }
    return value.toDouble();
}

TSimServerConfig ParseServers(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path,
              {"bind", "loginPort", "dataPort", "delayFloorMs", "refreshIntervalMs", "passLockAfter",
               "passLockMs"});
    TSimServerConfig servers;
    // bind starts from the struct's default and may be replaced but not emptied; fields not read
    // here keep TSimServerConfig's defaults.
    servers.bind = TextAt(object, path, "bind", servers.bind);
    if (servers.bind.isEmpty()) {
        Fail(Member(path, "bind"), QStringLiteral("must not be empty"));
    }
    servers.loginPort = static_cast<std::uint16_t>(IntAt(object, path, "loginPort", 0, 0, 65535));
    servers.dataPort = static_cast<std::uint16_t>(IntAt(object, path, "dataPort", 0, 0, 65535));
    servers.delayFloorMs = static_cast<std::uint16_t>(IntAt(object, path, "delayFloorMs", 500, 0, 65535));
    servers.refreshIntervalMs = static_cast<int>(IntAt(object, path, "refreshIntervalMs", 1000, 0, 6553500));
    servers.passLockAfter = static_cast<int>(IntAt(object, path, "passLockAfter", 5, 0, 1000000));
    servers.passLockMs = static_cast<int>(IntAt(object, path, "passLockMs", 600000, 0, 86400000));
    return servers;
}

TSimFaultDirection ParseDirection(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path, {"loss", "dup", "delayMs"});
    TSimFaultDirection direction;
    direction.loss = ProbabilityAt(object, path, "loss");
    direction.dup = ProbabilityAt(object, path, "dup");
    // With every key absent the direction has no loss, no duplication and no delay.
    direction.delayMs = static_cast<int>(IntAt(object, path, "delayMs", 0, 0, 60000));
    return direction;
}

TSimFaultConfig ParseFaults(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path, {"seed", "toServer", "toClient"});
    TSimFaultConfig faults;
    if (object.contains("seed")) {
        // When absent the seed keeps the struct's default; up to 2^53 a JSON double holds every
        // whole number exactly.
        faults.seed = static_cast<std::uint64_t>(IntAt(object, path, "seed", 0, 0, (std::int64_t{1} << 53)));
    }
    if (object.contains("toServer")) {
        faults.toServer = ParseDirection(ObjectAt(object.value("toServer"), Member(path, "toServer")),
                                         Member(path, "toServer"));
    }
    if (object.contains("toClient")) {
        faults.toClient = ParseDirection(ObjectAt(object.value("toClient"), Member(path, "toClient")),
                                         Member(path, "toClient"));
    }
    return faults;
}

// The netType a variable gets when it does not give one, chosen from its type.
std::uint8_t DefaultNetType(std::uint8_t type) {
    switch (type) {
        case kTypeBool:
            return 1;
        case kTypeFloat:
            return 8;
        default:
            return 4;
    }
}

// Unlike IntAt there is no fallback, so a missing key fails; whole numbers are also limited to a
// magnitude of 2147483647.
double NumberAt(const QJsonObject& object, const QString& path, const QString& key, bool whole) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        Fail(Member(path, key), QStringLiteral("missing"));
    }
    const double number = value.toDouble();
    if (!value.isDouble() || (whole && (number != std::floor(number) || std::fabs(number) > 2147483647.0))) {
        Fail(Member(path, key),
             whole ? QStringLiteral("must be a whole number") : QStringLiteral("must be a number"));
    }
    return number;
}

TSimChange ParseChange(const QJsonObject& object, const QString& path, std::uint8_t type) {
    // The kind is read first because the allowed keys depend on it; a missing kind reads as empty
    // and fails as neither ramp nor toggle.
    const QString kind = TextAt(object, path, "kind", QString());
    TSimChange change;
    if (kind == QLatin1String("toggle")) {
        // A toggle takes any variable type and needs no step or bounds.
        CheckKeys(object, path, {"kind", "periodMs"});
        change.kind = TSimChange::Kind::Toggle;
    } else if (kind == QLatin1String("ramp")) {
        CheckKeys(object, path, {"kind", "periodMs", "step", "min", "max"});
        if (type == kTypeBool) {
            Fail(Member(path, "kind"), QStringLiteral("a ramp needs an INT32 or FLOAT32 variable"));
        }
        // An INT32 ramp needs whole step and bounds, while a FLOAT32 ramp takes fractions.
        const bool whole = type == kTypeInt;
        change.step = NumberAt(object, path, "step", whole);
        change.min = NumberAt(object, path, "min", whole);
        change.max = NumberAt(object, path, "max", whole);
        // A negative step is accepted; only 0 is refused.
        if (change.step == 0.0) {
            Fail(Member(path, "step"), QStringLiteral("must not be 0"));
        }
        if (change.min >= change.max) {
            Fail(Member(path, "max"), QStringLiteral("must be above min"));
        }
    } else {
        Fail(Member(path, "kind"), QStringLiteral("must be \"ramp\" or \"toggle\""));
    }
    // Read after the kind's key check; the default is 1000 ms, and at least 10 is required.
    change.periodMs = static_cast<int>(IntAt(object, path, "periodMs", 1000, 10, 86400000));
    return change;
}

// Keys are read in dependency order: type comes before netType and change, whose default and
// checks use it.
TSimVarConfig ParseVariable(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path,
              {"id", "name", "type", "netType", "flags", "rw", "readonly", "hidden", "minPri", "value",
               "valid", "change"});
    TSimVarConfig var;
    // Checked apart because IntAt would give 0 for an absent id.
    if (!object.contains("id")) {
        Fail(Member(path, "id"), QStringLiteral("missing"));
    }
    var.id = static_cast<std::uint16_t>(IntAt(object, path, "id", 0, 0, 65535));
    var.name = TextAt(object, path, "name", QString());
    // The length counts QString UTF-16 units, and a NUL anywhere is refused.
    if (var.name.isEmpty() || var.name.size() > 63 || var.name.contains(QChar(0))) {
        Fail(Member(path, "name"), QStringLiteral("must have 1 to 63 characters"));
    }
    var.type = static_cast<std::uint8_t>(IntAt(object, path, "type", kTypeInt, 1, 3));
    var.netType = static_cast<std::uint8_t>(IntAt(object, path, "netType", DefaultNetType(var.type), 0, 255));
    const bool hasFlags = object.contains("flags");
    const bool hasParts = object.contains("rw") || object.contains("readonly") || object.contains("hidden") ||
                          object.contains("minPri");
    // Either raw flags or the named parts, never both, so the two forms cannot disagree.
    if (hasFlags && hasParts) {
        Fail(Member(path, "flags"), QStringLiteral("cannot be combined with rw, readonly, hidden or minPri"));
    }
    if (hasFlags) {
        var.flags = static_cast<std::uint8_t>(IntAt(object, path, "flags", 0, 0, 255));
    } else {
        const bool readonly = BoolAt(object, path, "readonly", false);
        // rw defaults to the opposite of readonly, so with neither key the variable is writable.
        const bool rw = BoolAt(object, path, "rw", !readonly);
        const bool hidden = BoolAt(object, path, "hidden", false);
        if (rw && readonly) {
            Fail(Member(path, "rw"), QStringLiteral("cannot be true together with readonly"));
        }
        const auto minPri = static_cast<std::uint8_t>(IntAt(object, path, "minPri", 0, 0, 3));
        // minPri fills the top two bits: minPri 2 gives 0x80, 3 gives 0xC0.
        var.flags = static_cast<std::uint8_t>(minPri << 6);
        // hidden leaves out both access bits but keeps minPri, so hidden together with readonly
        // yields only the priority bits.
        if (!hidden) {
            var.flags |= readonly ? kFlagReadOnly : (rw ? kFlagRW : 0);
        }
    }
    const QJsonValue value = object.value("value");
    if (!value.isUndefined()) {
        // true and false count as 1 and 0, while strings and null still fail the check below;
        // without a value, raw keeps the struct's default.
        const double number = value.isBool() ? (value.toBool() ? 1.0 : 0.0) : value.toDouble();
        if ((!value.isDouble() && !value.isBool()) || !NumberToRaw(var.type, number, var.raw)) {
            Fail(Member(path, "value"), QStringLiteral("does not fit the variable's type"));
        }
    }
    // An absent valid means the value is valid.
    var.valid = BoolAt(object, path, "valid", true);
    if (object.contains("change")) {
        var.change = ParseChange(ObjectAt(object.value("change"), Member(path, "change")),
                                 Member(path, "change"), var.type);
    }
    return var;
}

TSimIOClientConfig ParseIOClient(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path, {"id", "name", "variables"});
    TSimIOClientConfig io;
    if (!object.contains("id")) {
        Fail(Member(path, "id"), QStringLiteral("missing"));
    }
    // IDs start at 1, since RemoteID 0 already stands for the first IO client.
    io.id = static_cast<std::uint32_t>(IntAt(object, path, "id", 0, 1, 0xFFFFFFFFLL));
    io.name = TextAt(object, path, "name", QString());
    if (io.name.isEmpty() || io.name.size() > 15 || io.name.contains(QChar(0))) {
        Fail(Member(path, "name"), QStringLiteral("must have 1 to 15 characters"));
    }
    // Without a variables key the IO client has an empty dictionary.
    if (object.contains("variables")) {
        const QString varsPath = Member(path, "variables");
        const QJsonArray vars = ArrayAt(object.value("variables"), varsPath);
        QSet<int> ids;
        for (qsizetype i = 0; i < vars.size(); ++i) {
            const QString varPath = varsPath + QStringLiteral("[%1]").arg(i);
            TSimVarConfig var = ParseVariable(ObjectAt(vars[i], varPath), varPath);
            // Of two equal IDs, the later one is reported.
            if (ids.contains(var.id)) {
                Fail(Member(varPath, "id"), QStringLiteral("duplicate variable ID %1").arg(var.id));
            }
            ids.insert(var.id);
            io.variables.push_back(std::move(var));
        }
    }
    return io;
}

// Handles "zero" and hexadecimal text; the caller deals with "auto" before calling.
std::array<std::uint8_t, 16> ParseChecksum(const QString& text, const QString& path) {
    std::array<std::uint8_t, 16> bytes{};
    if (text == QLatin1String("zero")) {
        return bytes;
    }
    const QByteArray latin = text.toLatin1();
    const QByteArray decoded = QByteArray::fromHex(latin);
    // QByteArray::fromHex skips characters that are not hex digits, so the case-insensitive round
    // trip through toHex refuses such characters even when 16 bytes come out.
    if (text.size() != 32 || decoded.size() != 16 || decoded.toHex().toLower() != latin.toLower()) {
        Fail(path, QStringLiteral("must be \"auto\", \"zero\" or 32 hexadecimal digits"));
    }
    for (int i = 0; i < 16; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(decoded[i]);
    }
    return bytes;
}

TSimSessionParams ParseSession(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path, {"window", "packetSize", "maxReadIds", "maxWriteValues"});
    TSimSessionParams params;
    params.window = static_cast<std::uint16_t>(IntAt(object, path, "window", params.window, 1, 255));
    params.packetSize =
        static_cast<std::uint16_t>(IntAt(object, path, "packetSize", params.packetSize, 256, 1512));
    // An IOReadACK with n values takes 16 + 4 + 6n bytes; an IOWrite with n values 16 + 2 + 6n.
    const int readLimit = (params.packetSize - 20) / 6;
    params.maxReadIds =
        static_cast<std::uint16_t>(IntAt(object, path, "maxReadIds", std::min(64, readLimit), 1, readLimit));
    params.maxWriteValues =
        static_cast<std::uint16_t>(IntAt(object, path, "maxWriteValues", params.maxWriteValues, 1, 249));
    return params;
}

TSimDeviceConfig ParseDevice(const QJsonObject& object, const QString& path) {
    CheckKeys(object, path,
              {"serial", "link", "lanPort", "passwords", "transparent", "redirect", "session", "checksum",
               "writeMode", "ioClients"});
    TSimDeviceConfig device;
    device.serial = TextAt(object, path, "serial", QString());
    if (!IsValidSerial(device.serial)) {
        Fail(Member(path, "serial"), QStringLiteral("must be 11 digits ending in the check digit"));
    }
    const auto link = LinkFromText(TextAt(object, path, "link", QStringLiteral("net")));
    if (!link) {
        Fail(Member(path, "link"), QStringLiteral("must be \"net\", \"lan\" or \"serial\""));
    }
    device.link = *link;
    // lanPort is refused only when given on a non-lan device, and defaults to 0 when absent.
    if (object.contains("lanPort") && device.link != TSimLink::Lan) {
        Fail(Member(path, "lanPort"), QStringLiteral("only for a device with link \"lan\""));
    }
    device.lanPort = static_cast<std::uint16_t>(IntAt(object, path, "lanPort", 0, 0, 65535));
    const QString pwPath = Member(path, "passwords");
    // Passwords guard the login server; devices on a direct link need none.
    const QJsonArray passwords = device.link != TSimLink::Net && !object.contains("passwords")
                                     ? QJsonArray{"", "", ""}
                                     : ArrayAt(object.value("passwords"), pwPath);
    // A net device must list its passwords, since a missing key reaches ArrayAt and fails; each
    // entry may be empty but not longer than 15 characters.
    if (passwords.size() != 3) {
        Fail(pwPath, QStringLiteral("must list exactly three passwords (levels 0, 1, 2; \"\" for none)"));
    }
    for (int i = 0; i < 3; ++i) {
        if (!passwords[i].isString() || passwords[i].toString().size() > 15) {
            Fail(pwPath + QStringLiteral("[%1]").arg(i),
                 QStringLiteral("must be a string of at most 15 characters"));
        }
        device.passwords[static_cast<std::size_t>(i)] = passwords[i].toString();
    }
    device.transparent = BoolAt(object, path, "transparent", false);
    device.redirect = BoolAt(object, path, "redirect", false);
    // Parsed even when absent, so defaults, including the maxReadIds derived from packetSize, come
    // out the same way.
    if (object.contains("session")) {
        device.session =
            ParseSession(ObjectAt(object.value("session"), Member(path, "session")), Member(path, "session"));
    } else {
        device.session = ParseSession(QJsonObject(), Member(path, "session"));
    }
    // Checked on the parsed session, so a lan or serial device whose session sets maxWriteValues
    // below kDirectWriteBatch is refused.
    if (device.link != TSimLink::Net && device.session.maxWriteValues < kDirectWriteBatch) {
        Fail(Member(path, "session.maxWriteValues"),
             QStringLiteral(
                 "must be at least %1 for lan and serial devices (their clients write that many at once)")
                 .arg(kDirectWriteBatch));
    }
    const QString checksum = TextAt(object, path, "checksum", QStringLiteral("auto"));
    // "auto" leaves device.checksum at its default; any other text must be "zero" or 32 hex
    // digits.
    if (checksum != QLatin1String("auto")) {
        device.checksum = ParseChecksum(checksum, Member(path, "checksum"));
    }
    const QString mode = TextAt(object, path, "writeMode", QStringLiteral("ack"));
    const auto writeMode = WriteModeFromText(mode);
    if (!writeMode) {
        Fail(Member(path, "writeMode"),
             QStringLiteral("must be \"ack\", \"delay\", \"nak\" or \"overflow\""));
    }
    device.writeMode = *writeMode;
    const QString ioPath = Member(path, "ioClients");
    const QJsonArray ios = ArrayAt(object.value("ioClients"), ioPath);
    // ioClients is required and must hold at least one IO client.
    if (ios.isEmpty()) {
        Fail(ioPath, QStringLiteral("must list at least one IO client"));
    }
    QSet<std::uint32_t> ids;
    for (qsizetype i = 0; i < ios.size(); ++i) {
        const QString itemPath = ioPath + QStringLiteral("[%1]").arg(i);
        TSimIOClientConfig io = ParseIOClient(ObjectAt(ios[i], itemPath), itemPath);
        if (ids.contains(io.id)) {
            Fail(Member(itemPath, "id"), QStringLiteral("duplicate IO client ID %1").arg(io.id));
        }
        ids.insert(io.id);
        device.ioClients.push_back(std::move(io));
    }
    return device;
}

}  // namespace

std::optional<TSimLink> LinkFromText(const QString& text) {
    return FromText(text, kLinkNames);
}

std::optional<TWriteMode> WriteModeFromText(const QString& text) {
    return FromText(text, kWriteModeNames);
}

// A mode not in the table gives an empty string.
QString WriteModeText(TWriteMode mode) {
    for (const auto& [name, value] : kWriteModeNames) {
        if (value == mode) {
            return QLatin1String(name);
        }
    }
    return QString();
}

// Requires eleven ASCII digits, the last equal to 9 minus the last digit of a weighted sum of the
// first ten. The weights are 1 at positions 0, 3, 6, 9; 2 at 1, 4, 7; and 3 at 2, 5, 8. For
// 1234567890x the sum is 12 + 30 + 54 = 96, so x must be 3, giving 12345678903.
bool IsValidSerial(const QString& serial) {
    if (serial.size() != 11) {
        return false;
    }
    int d[11];
    for (int i = 0; i < 11; ++i) {
        if (serial[i] < QLatin1Char('0') || serial[i] > QLatin1Char('9')) {
            return false;
        }
        d[i] = serial[i].unicode() - '0';
    }
    const int s = (d[0] + d[3] + d[6] + d[9]) + 2 * (d[1] + d[4] + d[7]) + 3 * (d[2] + d[5] + d[8]);
    return d[10] == 9 - s % 10;
}

// FLOAT32 reinterprets the bits as a float; any other type, BOOL included, reads them as a signed
// 32-bit integer, so 0xFFFFFFFF gives -1.
double RawToNumber(std::uint8_t type, std::uint32_t raw) {
    if (type == kTypeFloat) {
        return static_cast<double>(std::bit_cast<float>(raw));
    }
    return static_cast<double>(static_cast<std::int32_t>(raw));
}

bool NumberToRaw(std::uint8_t type, double value, std::uint32_t& raw) {
    // On false, raw is left unchanged; NaN and infinities are refused for every type.
    if (!std::isfinite(value)) {
        return false;
    }
    if (type == kTypeFloat) {
        // A finite value within float range is narrowed to float and may lose precision, while
        // larger magnitudes are refused.
        if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
            return false;
        }
        raw = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        return true;
    }
    // INT32 and BOOL need a whole number in the signed 32-bit range, and BOOL further needs 0 or
    // 1.
    if (value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0) {
        return false;
    }
    if (type == kTypeBool && value != 0.0 && value != 1.0) {
        return false;
    }
    // Stored as two's complement, so -1 becomes 0xFFFFFFFF.
    raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    return true;
}

std::optional<TSimPlant> ParsePlant(const QByteArray& json, QString& error) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Syntax errors are reported with their byte offset before any checks; every later problem
    // arrives as TPlantError.
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("not valid JSON at byte %1: %2")
                    .arg(parseError.offset)
                    .arg(parseError.errorString());
        return std::nullopt;
    }
    try {
        if (!document.isObject()) {
            Fail(QStringLiteral("(top level)"), QStringLiteral("must be an object"));
        }
        const QJsonObject root = document.object();
        CheckKeys(root, QString(), {"servers", "faults", "devices"});
        TSimPlant plant;
        if (root.contains("servers")) {
            plant.servers = ParseServers(ObjectAt(root.value("servers"), "servers"), "servers");
        }
        if (root.contains("faults")) {
            plant.faults = ParseFaults(ObjectAt(root.value("faults"), "faults"), "faults");
        }
        // devices is required but may be an empty array.
        const QJsonArray devices = ArrayAt(root.value("devices"), "devices");
        QSet<QString> serials;
        QSet<std::uint16_t> lanPorts;
        for (qsizetype i = 0; i < devices.size(); ++i) {
            const QString path = QStringLiteral("devices[%1]").arg(i);
            TSimDeviceConfig device = ParseDevice(ObjectAt(devices[i], path), path);
            if (serials.contains(device.serial)) {
                Fail(Member(path, "serial"), QStringLiteral("duplicate serial %1").arg(device.serial));
            }
            serials.insert(device.serial);
            // A lanPort of 0 may repeat; only nonzero ports must be unique across devices.
            if (device.lanPort != 0 && lanPorts.contains(device.lanPort)) {
                Fail(Member(path, "lanPort"), QStringLiteral("duplicate port %1").arg(device.lanPort));
            }
            lanPorts.insert(device.lanPort);
            plant.devices.push_back(std::move(device));
        }
        return plant;
    } catch (const TPlantError& e) {
        error = e.text;
        return std::nullopt;
    }
}

// Parses one direction's fault settings on their own, with the same checks and error text as
// inside a plant.
std::optional<TSimFaultDirection> ParseFaultDirection(const QJsonValue& value, const QString& path,
                                                      QString& error) {
    try {
        return ParseDirection(ObjectAt(value, path), path);
    } catch (const TPlantError& e) {
        error = e.text;
        return std::nullopt;
    }
}

}  // namespace devsim
