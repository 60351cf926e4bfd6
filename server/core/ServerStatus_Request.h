#pragma once

// The requests a local tool sends to the running server's window (window channel requests of the
// same user): the status rows, and entering or deleting a saved device password. Payloads and
// answers are UTF-8 JSON objects.

#include "server/core/ServerStatus.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The server's main window.
inline const QString kServerWindowClass = QStringLiteral("TfrmOpcServerMain");
inline const QString kServerWindowCaption = QStringLiteral("$VEK_OPC_SERVER$");

// Request {"diag": bool}; answer: the status in its JSON form.
inline constexpr int WM_SERVER_STATUS = 0x0420;
// Request {"dispName", "password"} or {"dispName", "delete": true}; answer {"result": name}.
inline constexpr int WM_SERVER_PASSWORD = 0x0421;

QByteArray EncodeStatusRequest(bool diagnostic);
// Whether diagnostic pairs are asked for; nothing when the payload does not fit.
std::optional<bool> DecodeStatusRequest(const QByteArray& payload);

std::optional<TServerStatus> DecodeStatusAnswer(const QByteArray& answer, QString* why = nullptr);
QByteArray EncodeStatusAnswer(const TServerStatus& status);

struct TPasswordRequest {
    QString DispName;
    bool Delete = false;
    QString Password;  // what "输入密码" stores; empty for a delete
};
QByteArray EncodePasswordRequest(const TPasswordRequest& request);
std::optional<TPasswordRequest> DecodePasswordRequest(const QByteArray& payload);

enum class TPasswordResult {
    Saved,            // entered: kept in memory and in the saved-password store
    Deleted,          // forgotten; the project restarts with error 8
    NotFound,         // no project of that display name
    Ambiguous,        // several projects of that display name
    InConfiguration,  // the project's password is stored in the configuration file
    NotAsked,         // the project runs, or has no error: no password is asked for
    BadRequest,       // the request did not fit
};
QByteArray EncodePasswordResult(TPasswordResult result);
std::optional<TPasswordResult> DecodePasswordResult(const QByteArray& answer);
