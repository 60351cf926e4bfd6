/*
 * Parses each control line as a JSON command, dispatches it on its "cmd" field and returns one
 * compact JSON answer line in a TControlAnswer. Commands that need no device (writes, manage,
 * probes, stats, netfault, quit) are answered first, from the server's records and the shared
 * fault settings. The remaining commands look up a device by "serial" and then do one of these:
 * change its write mode or faults, change its dictionary, send probes, or read or change one
 * variable. The server, fault settings and link table are held by reference, so a change a command
 * makes is seen by whatever code uses those same objects.
 */
#include "tools/vek-devsim/DevSimControl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>
#include <utility>

namespace devsim {

namespace {

// Compact output contains no line breaks, so each answer stays a single line on the channel.
QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Every failed command answers in this shape: {"ok":false,"error":text}.
QByteArray Error(const QString& text) {
    return Compact({{"ok", false}, {"error", text}});
}

// Float-typed values stay doubles; every other type is cast to a whole number, truncating toward
// zero, so 3.7 on an int variable is reported as 3.
QJsonValue ValueJson(std::uint8_t type, double value) {
    if (type == kTypeFloat) {
        return value;
    }
    return static_cast<qint64>(value);
}

QJsonObject StatsJson(const TDirectionStats& stats) {
    return {{"packets", static_cast<qint64>(stats.packets)},
            {"dropped", static_cast<qint64>(stats.dropped)},
            {"duplicated", static_cast<qint64>(stats.duplicated)}};
}

// A count of a fault command: a whole number from 0; nullopt otherwise.
std::optional<int> CountOf(const QJsonObject& command) {
    // A missing or non-number count reads as -1 and is rejected. 2.5 fails the floor check, while
    // 3 passes. The 1e9 bound keeps the cast to int in range.
    const double count = command.value("count").toDouble(-1.0);
    if (count < 0 || count > 1e9 || count != std::floor(count)) {
        return std::nullopt;
    }
    return static_cast<int>(count);
}

}  // namespace

// Builds one object per direct link, keyed by device serial, with its request, reply, drop and
// malformed counters and its garbage byte count.
QJsonObject TSimControl::LinkStats() const {
    QJsonObject links;
    for (const auto& [serial, link] : links_) {
        const TDirectStats& stats = link->Stats();
        links.insert(serial, QJsonObject{{"requests", static_cast<qint64>(stats.requests)},
                                         {"replies", static_cast<qint64>(stats.replies)},
                                         {"dropped", static_cast<qint64>(stats.dropped)},
                                         {"malformed", static_cast<qint64>(stats.malformed)},
                                         {"garbageBytes", static_cast<qint64>(link->GarbageBytes())}});
    }
    return links;
}

// The kinds drop, badcheck and loss act on the device's direct link; the other kinds act on the
// device itself. On success it answers with the full fault state after the change.
QByteArray TSimControl::Fault(const QJsonObject& command, TSimDevice& device) {
    const QString kind = command.value("kind").toString();
    const auto found = links_.find(device.Serial());
    // A device with no entry in links_ gets a null link. The link fault kinds are refused for it
    // just below, so later branches may dereference link.
    TSimDirectLink* link = found != links_.end() ? found->second.get() : nullptr;
    const bool linkFault =
        kind == QLatin1String("drop") || kind == QLatin1String("badcheck") || kind == QLatin1String("loss");
    if (linkFault && link == nullptr) {
        return Error(QStringLiteral("fault \"%1\" is for lan and serial devices; net devices take netfault")
                         .arg(kind));
    }
    if (kind == QLatin1String("errcount")) {
        const std::optional<int> count = CountOf(command);
        if (!count) {
            return Error(QStringLiteral("count must be a whole number from 0"));
        }
        device.FaultErrorCount(*count);
    } else if (kind == QLatin1String("drop") || kind == QLatin1String("badcheck")) {
        const std::optional<int> count = CountOf(command);
        if (!count) {
            return Error(QStringLiteral("count must be a whole number from 0"));
        }
        // link is non-null here because the linkFault check above has already returned for a
        // missing link.
        if (kind == QLatin1String("badcheck") && link->Kind() != TSimLink::Serial) {
            return Error(QStringLiteral("badcheck is for serial devices"));
        }
        (kind == QLatin1String("drop") ? link->Faults().drop : link->Faults().badCheck) = *count;
    } else if (kind == QLatin1String("loss")) {
        const QJsonValue p = command.value("probability");
        // isDouble rejects strings and missing values. Both ends of the range are allowed, so 0
        // turns loss off and 1 loses every packet.
        if (!p.isDouble() || p.toDouble() < 0.0 || p.toDouble() > 1.0) {
            return Error(QStringLiteral("probability must be a number from 0 to 1"));
        }
        link->Faults().loss = p.toDouble();
    } else if (kind == QLatin1String("silent")) {
        if (!command.value("on").isBool()) {
            return Error(QStringLiteral("on must be true or false"));
        }
        device.SetSilent(command.value("on").toBool());
    } else if (kind == QLatin1String("refuselogin")) {
        if (!command.value("on").isBool()) {
            return Error(QStringLiteral("on must be true or false"));
        }
        // The device's configured link type decides this, not whether it has a direct link.
        if (device.Config().link != TSimLink::Net) {
            return Error(QStringLiteral("refuselogin is for net devices"));
        }
        device.SetRefusingLogins(command.value("on").toBool());
    } else if (kind == QLatin1String("clear")) {
        // clear resets link faults only where a link exists, then resets all three device faults.
        if (link != nullptr) {
            link->Faults() = TDirectFaults{};
        }
        device.FaultErrorCount(0);
        device.SetSilent(false);
        device.SetRefusingLogins(false);
    } else {
        return Error(
            QStringLiteral("kind must be drop, loss, badcheck, errcount, silent, refuselogin or clear"));
    }
    // The link fields appear only for devices that have a link, so net devices report just
    // errcount, silent and refuselogin.
    QJsonObject state{{"errcount", device.PendingErrorCountFaults()},
                      {"silent", device.Silent()},
                      {"refuselogin", device.RefusingLogins()}};
    if (link != nullptr) {
        state.insert("drop", link->Faults().drop);
        state.insert("loss", link->Faults().loss);
        state.insert("badcheck", link->Faults().badCheck);
    }
    return Compact({{"ok", true}, {"faults", state}});
}

// Each of "toServer" and "toClient" may be given or left out. A direction that is left out keeps
// its current settings, and the answer always lists the current settings of both directions.
QByteArray TSimControl::NetFault(const QJsonObject& command) {
    constexpr std::pair<const char*, TDirection> kDirections[] = {{"toServer", TDirection::ToServer},
                                                                  {"toClient", TDirection::ToClient}};
    // Both directions are checked before either changes.
    std::optional<TSimFaultDirection> settings[2];
    for (std::size_t i = 0; i < 2; ++i) {
        const QJsonValue value = command.value(QLatin1String(kDirections[i].first));
        // settings[i] stays empty here, so the apply loop below skips this direction.
        if (value.isUndefined()) {
            continue;
        }
        QString error;
        settings[i] = ParseFaultDirection(value, QString::fromLatin1(kDirections[i].first), error);
        if (!settings[i]) {
            return Error(error);
        }
    }
    QJsonObject state;
    for (std::size_t i = 0; i < 2; ++i) {
        if (settings[i]) {
            faults_.SetSettings(kDirections[i].second, *settings[i]);
        }
        const TSimFaultDirection& now = faults_.Settings(kDirections[i].second);
        state.insert(QLatin1String(kDirections[i].first),
                     QJsonObject{{"loss", now.loss}, {"dup", now.dup}, {"delayMs", now.delayMs}});
    }
    return Compact({{"ok", true}, {"faults", state}});
}

// Each branch fills answer.line. Only quit sets answer.quit, and only probe fills answer.send.
TControlAnswer TSimControl::Execute(const QByteArray& line) {
    TControlAnswer answer;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    // Both invalid JSON and valid JSON that is not an object, such as an array, get the same
    // error.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        answer.line = Error(QStringLiteral("not a JSON object"));
        return answer;
    }
    const QJsonObject command = document.object();
    const QString cmd = command.value("cmd").toString();

    if (cmd == QLatin1String("writes")) {
        QJsonArray writes;
        // Each value is formatted by the variable's current type. If the device or variable can no
        // longer be found, it is formatted as an int.
        for (const TWriteRecord& w : server_.TakeWrites()) {
            const TSimDevice* device = server_.Device(w.serial);
            const TSimVarConfig* var = device != nullptr ? device->Variable(w.io, w.id) : nullptr;
            writes.append(QJsonObject{{"serial", w.serial},
                                      {"io", static_cast<qint64>(w.io)},
                                      {"id", w.id},
                                      {"value", ValueJson(var != nullptr ? var->type : kTypeInt, w.value)},
                                      {"seq", static_cast<qint64>(w.seq)},
                                      {"result", w.result}});
        }
        answer.line = Compact({{"ok", true}, {"writes", writes}});
        return answer;
    }
    if (cmd == QLatin1String("manage")) {
        QJsonArray commands;
        for (const TManageRecord& m : server_.TakeManageCommands()) {
            commands.append(QJsonObject{{"serial", m.serial}, {"text", m.text}});
        }
        answer.line = Compact({{"ok", true}, {"commands", commands}});
        return answer;
    }
    if (cmd == QLatin1String("probes")) {
        QJsonArray acks;
        for (const TProbeAck& a : server_.TakeProbeAcks()) {
            acks.append(QJsonObject{{"serial", a.serial}, {"seq", static_cast<qint64>(a.seq)}});
        }
        answer.line = Compact({{"ok", true}, {"acks", acks}});
        return answer;
    }
    if (cmd == QLatin1String("stats")) {
        answer.line = Compact({{"ok", true},
                               {"toServer", StatsJson(faults_.Stats(TDirection::ToServer))},
                               {"toClient", StatsJson(faults_.Stats(TDirection::ToClient))},
                               {"bad", static_cast<qint64>(faults_.Bad())},
                               {"sessions", static_cast<qint64>(server_.SessionCount())},
                               {"links", LinkStats()}});
        return answer;
    }
    if (cmd == QLatin1String("netfault")) {
        answer.line = NetFault(command);
        return answer;
    }
    if (cmd == QLatin1String("quit")) {
        answer.line = Compact({{"ok", true}});
        answer.quit = true;
        return answer;
    }

    // The remaining commands name a device.
    const QString serial = command.value("serial").toString();
    TSimDevice* device = server_.Device(serial);
    // The command name is checked before the serial, so an unknown command with no serial reports
    // the command, not the serial.
    if (cmd != QLatin1String("set") && cmd != QLatin1String("invalidate") && cmd != QLatin1String("get") &&
        cmd != QLatin1String("writemode") && cmd != QLatin1String("dictchange") &&
        cmd != QLatin1String("probe") && cmd != QLatin1String("fault")) {
        answer.line = Error(QStringLiteral("unknown command \"%1\"").arg(cmd));
        return answer;
    }
    if (device == nullptr) {
        answer.line = Error(QStringLiteral("unknown serial \"%1\"").arg(serial));
        return answer;
    }
    if (cmd == QLatin1String("writemode")) {
        const auto mode = WriteModeFromText(command.value("mode").toString());
        if (!mode) {
            answer.line = Error(QStringLiteral("mode must be ack, delay, nak or overflow"));
            return answer;
        }
        device->SetWriteMode(*mode);
        answer.line = Compact({{"ok", true}});
        return answer;
    }
    if (cmd == QLatin1String("fault")) {
        answer.line = Fault(command, *device);
        return answer;
    }
    if (cmd == QLatin1String("dictchange")) {
        device->ChangeDictionary();
        answer.line = Compact({{"ok", true}});
        return answer;
    }
    if (cmd == QLatin1String("probe")) {
        // The probe datagrams are handed back in answer.send for the caller to transmit; the
        // answer line lists only their sequence numbers.
        answer.send = server_.Probe(serial);
        QJsonArray seqs;
        for (const TSimOutput& o : answer.send) {
            seqs.append(static_cast<qint64>(o.packet.Seq()));
        }
        answer.line = Compact({{"ok", true}, {"seqs", seqs}});
        return answer;
    }

    // set, invalidate, get: one variable of an IO client (default: the first).
    const QJsonValue ioValue = command.value("io");
    const QJsonValue idValue = command.value("id");
    // A missing io becomes 0, which TSimDevice::IOClient maps to the device's first IO client. An
    // io that is present but not a number becomes -1 and is rejected.
    const double io = ioValue.isUndefined() ? 0.0 : ioValue.toDouble(-1.0);
    const double id = idValue.toDouble(-1.0);
    // All checks run on doubles before the casts, so the casts cannot wrap. For example, id 70000
    // and io 2.5 are both rejected.
    if (io < 0 || io > 4294967295.0 || io != std::floor(io) || id < 0 || id > 65535 || id != std::floor(id)) {
        answer.line =
            Error(QStringLiteral("io and id must be whole numbers (io 1 to 4294967295, id 0 to 65535)"));
        return answer;
    }
    const auto ioId = static_cast<std::uint32_t>(io);
    const auto varId = static_cast<std::uint16_t>(id);
    QString error;
    bool ok = false;
    if (cmd == QLatin1String("set")) {
        const QJsonValue value = command.value("value");
        if (!value.isDouble() && !value.isBool()) {
            answer.line = Error(QStringLiteral("value must be a number or true/false"));
            return answer;
        }
        // true and false are stored as 1 and 0, and they go through the same type-fit check as
        // numbers.
        ok = device->SetValue(ioId, varId, value.isBool() ? (value.toBool() ? 1.0 : 0.0) : value.toDouble(),
                              error);
    } else if (cmd == QLatin1String("invalidate")) {
        ok = device->Invalidate(ioId, varId, error);
    } else {
        // get changes nothing. It converts the stored raw value by the variable's type, then
        // formats it by that same type, and reports the valid flag alongside it.
        const TSimVarConfig* var = device->Variable(ioId, varId);
        if (var == nullptr) {
            answer.line = Error(QStringLiteral("no such IO client or variable"));
            return answer;
        }
        answer.line = Compact({{"ok", true},
                               {"value", ValueJson(var->type, RawToNumber(var->type, var->raw))},
                               {"valid", var->valid}});
        return answer;
    }
    // The device fills error when SetValue or Invalidate fails, for example "no IO client 7".
    answer.line = ok ? Compact({{"ok", true}}) : Error(error);
    return answer;
}

}  // namespace devsim
