#include "tools/vek-devsim/DevSimControl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace devsim {

namespace {

QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray Error(const QString& text) {
    return Compact({{"ok", false}, {"error", text}});
}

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

}  // namespace

TControlAnswer TSimControl::Execute(const QByteArray& line) {
    TControlAnswer answer;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        answer.line = Error(QStringLiteral("not a JSON object"));
        return answer;
    }
    const QJsonObject command = document.object();
    const QString cmd = command.value("cmd").toString();

    if (cmd == QLatin1String("writes")) {
        QJsonArray writes;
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
                               {"sessions", static_cast<qint64>(server_.SessionCount())}});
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
    if (cmd != QLatin1String("set") && cmd != QLatin1String("invalidate") && cmd != QLatin1String("get") &&
        cmd != QLatin1String("writemode") && cmd != QLatin1String("dictchange") &&
        cmd != QLatin1String("probe")) {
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
    if (cmd == QLatin1String("dictchange")) {
        device->ChangeDictionary();
        answer.line = Compact({{"ok", true}});
        return answer;
    }
    if (cmd == QLatin1String("probe")) {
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
    const double io = ioValue.isUndefined() ? 0.0 : ioValue.toDouble(-1.0);
    const double id = idValue.toDouble(-1.0);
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
        ok = device->SetValue(ioId, varId, value.isBool() ? (value.toBool() ? 1.0 : 0.0) : value.toDouble(),
                              error);
    } else if (cmd == QLatin1String("invalidate")) {
        ok = device->Invalidate(ioId, varId, error);
    } else {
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
    answer.line = ok ? Compact({{"ok", true}}) : Error(error);
    return answer;
}

}  // namespace devsim
