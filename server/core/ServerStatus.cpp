/*
 * Converts the server status between its struct form, a JSON object and table cells. StatusToJson
 * writes each row with RowJson and adds the network lines; StatusFromJson reads the status back
 * through TJsonReader, which keeps only the first misfit, so one message names the failing path,
 * e.g. "projects[2].login.port is not an integer". Nested readers for endpoints, the IO server and
 * the summary hand their faults up through Adopt. StatusHeaders and StatusCells give a
 * seven-column table whose last column holds the diagnostic list as comma-delimited text.
 */
#include "server/core/ServerStatus.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

// The index is the kind number: 0, 1 or 2.
const char* const kKindNames[] = {"net", "serial", "lan"};

QString KindName(int kind) {
    // Any kind other than 1 or 2 is written as net, so it reads back as 0.
    return QString::fromLatin1(kind == 1 ? kKindNames[1] : kind == 2 ? kKindNames[2] : kKindNames[0]);
}

std::optional<int> KindOf(const QString& name) {
    for (int kind = 0; kind < 3; ++kind) {
        if (name == QLatin1String(kKindNames[kind])) {
            return kind;
        }
    }
    return std::nullopt;
}

QJsonValue EndpointJson(const std::optional<TServerStatusEndpoint>& endpoint) {
    if (!endpoint) {
        // An absent endpoint becomes JSON null, which OptionalObject reads back as absent.
        return QJsonValue::Null;
    }
    return QJsonObject{{"address", endpoint->Address}, {"port", endpoint->Port}};
}

QJsonValue IOJson(const std::optional<TServerStatusIO>& io) {
    if (!io) {
        return QJsonValue::Null;
    }
    return QJsonObject{
        {"name", io->Name}, {"state", io->State}, {"error", io->Error}, {"errorText", io->ErrorText}};
}

QJsonObject SummaryJson(const TDeviceSummary& summary) {
    return QJsonObject{{"stateText", summary.StateText},
                       {"error", summary.Error},
                       {"errorText", summary.ErrorText},
                       {"good", summary.Good}};
}

QJsonObject RowJson(const TServerStatusRow& row, bool diagnostic) {
    QJsonObject json{
        {"id", row.Id},
        {"key", row.Key},
        {"dispName", row.DispName},
        {"name", row.Name},
        {"kind", KindName(row.Kind)},
        {"state", row.State},
        {"stateText", row.StateText},
        {"error", row.Error},
        {"errorText", row.ErrorText},
        {"passwordOutsideConfig", row.PasswordOutsideConfig},
        {"login", EndpointJson(row.Login)},
        {"dataServer", EndpointJson(row.DataServer)},
        {"ioServer", IOJson(row.IOServer)},
        {"summary", SummaryJson(row.Summary)},
    };
    // diag is written only in diagnostic mode; the reader expects it exactly when the status says
    // diagnostic.
    if (diagnostic) {
        json.insert("diag", QJsonArray::fromStringList(row.Diag));
    }
    return json;
}

// Reads the typed members of a JSON object; the first misfit is remembered and ends the reading.
class TJsonReader {
  public:
    TJsonReader(QJsonObject json, QString where) : json_(std::move(json)), where_(std::move(where)) {}

    bool Ok() const { return fault_.isEmpty(); }
    const QString& Fault() const { return fault_; }

    int Int(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        // A value must be a number that toInt gives back exactly, so 2.5 fails; a failure returns
        // 0.
        if (!value.isDouble() || value.toDouble() != static_cast<double>(value.toInt())) {
            Fail(key, "an integer");
            return 0;
        }
        return value.toInt();
    }
    QString Text(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        // A misfit still returns a value so that reading goes on; only Ok tells whether the whole
        // read succeeded.
        if (!value.isString()) {
            Fail(key, "a text");
        }
        return value.toString();
    }
    bool Bool(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        if (!value.isBool()) {
            Fail(key, "true or false");
        }
        return value.toBool();
    }
    // Nothing for null; an object otherwise.
    std::optional<QJsonObject> OptionalObject(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        // A missing key reads as undefined, not null, so it fails below.
        if (value.isNull()) {
            return std::nullopt;
        }
        if (!value.isObject()) {
            Fail(key, "an object or null");
            return std::nullopt;
        }
        return value.toObject();
    }
    QJsonObject Object(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        if (!value.isObject()) {
            Fail(key, "an object");
        }
        return value.toObject();
    }
    QJsonArray Array(const char* key) {
        const QJsonValue value = json_.value(QLatin1String(key));
        if (!value.isArray()) {
            Fail(key, "an array");
        }
        return value.toArray();
    }
    QStringList Texts(const char* key) {
        QStringList texts;
        // A non-array gives an empty loop and Array's fault; the first non-text item ends the
        // list, keeping the texts before it.
        for (const QJsonValue& item : Array(key)) {
            if (!item.isString()) {
                Fail(key, "an array of texts");
                break;
            }
            texts.append(item.toString());
        }
        return texts;
    }
    void Adopt(const QString& fault) {
        // The first fault wins and later ones are dropped.
        if (fault_.isEmpty()) {
            fault_ = fault;
        }
    }

  private:
    void Fail(const char* key, const char* expected) {
        // E.g. where "projects[0].login" and key "port" give "projects[0].login.port is not an
        // integer".
        Adopt(QStringLiteral("%1.%2 is not %3").arg(where_, QLatin1String(key), QLatin1String(expected)));
    }

    QJsonObject json_;
    QString where_;
    QString fault_;
};

std::optional<TServerStatusEndpoint> EndpointFrom(const std::optional<QJsonObject>& json,
                                                  const QString& where, TJsonReader& outer) {
    if (!json) {
        return std::nullopt;
    }
    // A reader of its own puts the nested path in messages; its fault goes to the outer reader.
    TJsonReader in(*json, where);
    TServerStatusEndpoint endpoint{in.Text("address"), in.Int("port")};
    // The endpoint is returned even when faulty, because the outer fault already makes the whole
    // row fail.
    outer.Adopt(in.Fault());
    return endpoint;
}

std::optional<TServerStatusRow> RowFrom(const QJsonObject& json, qsizetype index, bool diagnostic,
                                        QString& why) {
    const QString where = QStringLiteral("projects[%1]").arg(index);
    TJsonReader in(json, where);
    TServerStatusRow row;
    row.Id = in.Int("id");
    row.DispName = in.Text("dispName");
    // key is optional; when it is absent the display name serves as the key.
    row.Key = json.contains(QLatin1String("key")) ? in.Text("key") : row.DispName;
    row.Name = in.Text("name");
    const std::optional<int> kind = KindOf(in.Text("kind"));
    if (!kind) {
        in.Adopt(where + QStringLiteral(".kind is not net, serial or lan"));
    }
    // An unknown kind falls back to 0, but the adopted fault still fails the row.
    row.Kind = kind.value_or(0);
    row.State = in.Int("state");
    row.StateText = in.Text("stateText");
    row.Error = in.Int("error");
    row.ErrorText = in.Text("errorText");
    row.PasswordOutsideConfig = in.Bool("passwordOutsideConfig");
    // login is required: a missing or null login fails in Object, and the empty object then read
    // fails again on address.
    row.Login = EndpointFrom(in.Object("login"), where + QStringLiteral(".login"), in).value_or(row.Login);
    row.DataServer = EndpointFrom(in.OptionalObject("dataServer"), where + QStringLiteral(".dataServer"), in);
    if (const std::optional<QJsonObject> io = in.OptionalObject("ioServer")) {
        TJsonReader ioIn(*io, where + QStringLiteral(".ioServer"));
        row.IOServer =
            TServerStatusIO{ioIn.Text("name"), ioIn.Int("state"), ioIn.Int("error"), ioIn.Text("errorText")};
        in.Adopt(ioIn.Fault());
    }
    // Without a summary, one is derived from the row's own state text and error, with good decided
    // by IsGoodError.
    if (json.contains(QLatin1String("summary"))) {
        TJsonReader summaryIn(in.Object("summary"), where + QStringLiteral(".summary"));
        row.Summary = TDeviceSummary{summaryIn.Text("stateText"), summaryIn.Int("error"),
                                     summaryIn.Text("errorText"), summaryIn.Bool("good")};
        in.Adopt(summaryIn.Fault());
    } else {
        row.Summary = TDeviceSummary{row.StateText, row.Error, row.ErrorText, IsGoodError(row.Error)};
    }
    if (diagnostic) {
        // In diagnostic mode diag must be an array of texts.
        row.Diag = in.Texts("diag");
    }
    // Any fault drops the row and reports the first fault through why.
    if (!in.Ok()) {
        why = in.Fault();
        return std::nullopt;
    }
    return row;
}

}  // namespace

TStatusCells StatusHeaders() {
    // These are the seven headers for the seven cells that StatusCells fills; the last one is
    // blank, over the diagnostic column.
    return {QStringLiteral("ID"),   QStringLiteral("服务器连接"), QStringLiteral("连接状态"),
            QStringLiteral("故障"), QStringLiteral("设备连接"),   QStringLiteral("设备故障"),
            QStringLiteral("  ")};
}

TStatusCells StatusCells(const TServerStatusRow& row, bool diagnostic) {
    TStatusCells cells;
    cells[0] = QString::number(row.Id);
    cells[1] = row.DispName;
    cells[2] = row.StateText;
    cells[3] = row.ErrorText;
    // Without an IO server, cells 4 and 5 stay empty; cell 6 is filled only in diagnostic mode.
    if (row.IOServer) {
        cells[4] = row.IOServer->Name;
        cells[5] = row.IOServer->ErrorText;
    }
    if (diagnostic) {
        cells[6] = DelimitedText(row.Diag);
    }
    return cells;
}

QStringList NetInfoLines(const TServerStatus& status) {
    QStringList lines{kNetInfoTitle};
    for (const TServerStatusRow& row : status.Rows) {
        // Every line carries the display name in brackets; a row without a data server gives only
        // its login line.
        const QString prefix = QLatin1Char('[') + row.DispName + QLatin1Char(']');
        lines.append(prefix + kLoginServerLine.arg(row.Login.Address).arg(row.Login.Port));
        if (row.DataServer) {
            lines.append(prefix + kDataServerLine.arg(row.DataServer->Address).arg(row.DataServer->Port));
        }
    }
    return lines;
}

QString DelimitedText(const QStringList& items) {
    QStringList parts;
    for (const QString& item : items) {
        bool quote = false;
        for (const QChar c : item) {
            // An item is quoted if it holds a control character, space, comma or quote, and inner
            // quotes are doubled. E.g. a, b c and x"y give a,"b c","x""y".
            quote = quote || c <= QLatin1Char(' ') || c == QLatin1Char(',') || c == QLatin1Char('"');
        }
        if (quote) {
            QString quoted = item;
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            parts.append(QLatin1Char('"') + quoted + QLatin1Char('"'));
        } else {
            parts.append(item);
        }
    }
    return parts.join(QLatin1Char(','));
}

QJsonObject StatusToJson(const TServerStatus& status) {
    QJsonArray projects;
    for (const TServerStatusRow& row : status.Rows) {
        projects.append(RowJson(row, status.Diagnostic));
    }
    // network holds display lines only; StatusFromJson does not read them back.
    return QJsonObject{{"configFile", status.ConfigFile},
                       {"diagnostic", status.Diagnostic},
                       {"projects", projects},
                       {"network", QJsonArray::fromStringList(NetInfoLines(status))}};
}

std::optional<TServerStatus> StatusFromJson(const QJsonObject& json, QString* why) {
    TJsonReader in(json, QStringLiteral("status"));
    TServerStatus status;
    status.ConfigFile = in.Text("configFile");
    // diagnostic is read before the rows because it decides whether each row must carry diag.
    status.Diagnostic = in.Bool("diagnostic");
    const QJsonArray projects = in.Array("projects");
    // A fault at the top level ends the read before any row.
    QString fault = in.Fault();
    // RowFrom writes its fault into fault, which stops the loop at the first bad row.
    for (qsizetype i = 0; fault.isEmpty() && i < projects.size(); ++i) {
        if (!projects[i].isObject()) {
            fault = QStringLiteral("projects[%1] is not an object").arg(i);
            break;
        }
        if (std::optional<TServerStatusRow> row =
                RowFrom(projects[i].toObject(), i, status.Diagnostic, fault)) {
            status.Rows.push_back(std::move(*row));
        }
    }
    if (!fault.isEmpty()) {
        if (why != nullptr) {
            *why = fault;
        }
        // Any fault discards the whole status, including the rows already read.
        return std::nullopt;
    }
    return status;
}
