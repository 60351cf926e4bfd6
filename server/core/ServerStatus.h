#pragma once

// The status of a running server as the status dialog and "vek-cfg status" show it: one row per
// project with its connection state, error and first IO server, and the network lines of its login
// and data servers. Plain data with its grid cells, its network lines and its JSON form; the
// server's core fills it (ServerStatusModel), so the dialog and the text output show the same.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

inline const QString kDefaultServerText = QStringLiteral("默认服务器");
inline const QString kNetInfoTitle = QStringLiteral("网络连接信息:");
inline const QString kLoginServerLine = QStringLiteral("登录服务器地址=[%1] 端口=[UDP:%2]");
inline const QString kDataServerLine = QStringLiteral("数据服务器地址=[%1] 端口=[UDP:%2]");

struct TServerStatusEndpoint {
    QString Address;
    int Port = 0;
    bool operator==(const TServerStatusEndpoint&) const = default;
};

// The first IO server of a project.
struct TServerStatusIO {
    QString Name;
    int State = 0;
    int Error = 0;
    QString ErrorText;  // the text shown, which may differ from Error's (see the model)
    bool operator==(const TServerStatusIO&) const = default;
};

// A device's state as one word, for the faces that show one per device (the status page's colour,
// MQTT's "$state", the metrics): the project's own fault; else, while the project runs, its
// device's (the first IO server's) fault with the device's state text; else the project's state.
// Good when neither the project nor its device has an error (the worse of the two decides).
struct TDeviceSummary {
    QString StateText;
    int Error = 0;
    QString ErrorText;
    bool Good = true;
    bool operator==(const TDeviceSummary&) const = default;
};

struct TServerStatusRow {
    int Id = 0;   // 1-based position in the server's project list
    QString Key;  // the device's name on every face (unique; see FaceKeys)
    QString DispName;
    QString Name;  // device name; the serial number of a Net device
    int Kind = 0;  // ComType: 0 Net, 1 serial, 2 LAN
    int State = 0;
    QString StateText;
    int Error = 0;
    QString ErrorText;
    bool PasswordOutsideConfig = false;  // NoSavePass: the password lives in the saved-password store
    TServerStatusEndpoint Login;
    std::optional<TServerStatusEndpoint> DataServer;
    std::optional<TServerStatusIO> IOServer;
    TDeviceSummary Summary;
    QStringList Diag;  // diagnostic name=value pairs (diagnostic mode only)
    bool operator==(const TServerStatusRow&) const = default;
};

struct TServerStatus {
    QString ConfigFile;
    bool Diagnostic = false;
    std::vector<TServerStatusRow> Rows;
    bool operator==(const TServerStatus&) const = default;
};

inline constexpr int kStatusColumns = 7;
using TStatusCells = std::array<QString, kStatusColumns>;

// Column headers of the grid.
TStatusCells StatusHeaders();
// The cells of a row: ID, display name, state, error, IO server, IO error, diagnostic pairs (only in
// diagnostic mode).
TStatusCells StatusCells(const TServerStatusRow& row, bool diagnostic);
// Error codes of 0 and below are shown green, the others red.
inline bool IsGoodError(int code) {
    return code <= 0;
}

// "网络连接信息:", then for every project its login server line and, once known, its data server line.
QStringList NetInfoLines(const TServerStatus& status);

// Items joined by commas; an item with a space, comma, quote or control character is quoted, its
// quotes doubled.
QString DelimitedText(const QStringList& items);

// The JSON form (stable keys, for monitoring): {"configFile", "diagnostic", "projects": [{"id",
// "key", "dispName", "name", "kind": "net"|"serial"|"lan", "state", "stateText", "error",
// "errorText", "passwordOutsideConfig", "login": {"address", "port"}, "dataServer": {...}|null,
// "ioServer": {"name", "state", "error", "errorText"}|null, "summary": {"stateText", "error",
// "errorText", "good"}, "diag": [...] (diagnostic only)}], "network": [lines]}. Reading it back,
// "key" and "summary" may be missing (a server before them): the key is then the display name and
// the summary the project's own state.
QJsonObject StatusToJson(const TServerStatus& status);
// Reads the JSON form back; nothing, with the reason in why, when it does not fit.
std::optional<TServerStatus> StatusFromJson(const QJsonObject& json, QString* why = nullptr);
