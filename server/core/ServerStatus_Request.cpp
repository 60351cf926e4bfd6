/*
 * Encodes and decodes the payloads of the local tools' window requests as compact UTF-8 JSON
 * objects, with ObjectOf gating every decode. A status request carries one boolean, and a status
 * answer is the status in its JSON form. A password request is either a delete or a password,
 * checked strictly on the way in. Results travel as names, looked up in kResultNames in both
 * directions.
 */
#include "server/core/ServerStatus_Request.h"

#include "link/LinkConstants.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Every result with its name.
const std::array<std::pair<TPasswordResult, const char*>, 7> kResultNames = {{
    {TPasswordResult::Saved, "saved"},
    {TPasswordResult::Deleted, "deleted"},
    {TPasswordResult::NotFound, "not-found"},
    {TPasswordResult::Ambiguous, "ambiguous"},
    {TPasswordResult::InConfiguration, "in-configuration"},
    {TPasswordResult::NotAsked, "not-asked"},
    {TPasswordResult::BadRequest, "bad-request"},
}};

// Compact leaves out all whitespace between tokens.
QByteArray Compact(const QJsonObject& json) {
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// Fails on a parse error and also on valid JSON that is an array or a scalar.
std::optional<QJsonObject> ObjectOf(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace

QByteArray EncodeStatusRequest(bool diagnostic) {
    return Compact(QJsonObject{{"diag", diagnostic}});
}

std::optional<bool> DecodeStatusRequest(const QByteArray& payload) {
    const std::optional<QJsonObject> json = ObjectOf(payload);
    // "diag" must be a real JSON boolean; {"diag": 1} is rejected rather than read as true.
    if (!json || !json->value("diag").isBool()) {
        return std::nullopt;
    }
    return json->value("diag").toBool();
}

QByteArray EncodeStatusAnswer(const TServerStatus& status) {
    return Compact(StatusToJson(status));
}

std::optional<TServerStatus> DecodeStatusAnswer(const QByteArray& answer, QString* why) {
    const std::optional<QJsonObject> json = ObjectOf(answer);
    if (!json) {
        if (why != nullptr) {
            *why = QStringLiteral("the answer is not a JSON object");
        }
        return std::nullopt;
    }
    return StatusFromJson(*json, why);
}

QByteArray EncodePasswordRequest(const TPasswordRequest& request) {
    // A delete carries no password field; otherwise the password is always written, even when
    // empty.
    QJsonObject json{{"dispName", request.DispName}};
    if (request.Delete) {
        json.insert("delete", true);
    } else {
        json.insert("password", request.Password);
    }
    return Compact(json);
}

std::optional<TPasswordRequest> DecodePasswordRequest(const QByteArray& payload) {
    const std::optional<QJsonObject> json = ObjectOf(payload);
    if (!json || !json->value("dispName").isString()) {
        return std::nullopt;
    }
    TPasswordRequest request;
    request.DispName = json->value("dispName").toString();
    const QJsonValue remove = json->value("delete");
    const QJsonValue password = json->value("password");
    // A delete needs "delete": true and no password at all. E.g. {"dispName": "A", "delete": true,
    // "password": "x"} passes neither branch and is rejected.
    if (remove.isBool() && remove.toBool() && password.isUndefined()) {
        request.Delete = true;
        return request;
    }
    // Password lengths count QString UTF-16 units.
    if (!password.isString() || !(remove.isUndefined() || remove == QJsonValue(false)) ||
        password.toString().size() > LinkConstants::kMaxPasswordChars) {
        return std::nullopt;
    }
    request.Password = password.toString();
    return request;
}

QByteArray EncodePasswordResult(TPasswordResult result) {
    // Each of the seven results has an entry in the table.
    const auto named = std::find_if(kResultNames.begin(), kResultNames.end(),
                                    [result](const auto& entry) { return entry.first == result; });
    return Compact(QJsonObject{{"result", QLatin1String(named->second)}});
}

std::optional<TPasswordResult> DecodePasswordResult(const QByteArray& answer) {
    const std::optional<QJsonObject> json = ObjectOf(answer);
    if (!json) {
        return std::nullopt;
    }
    // A missing, non-string or unknown "result" matches no name and gives nothing.
    const QString name = json->value("result").toString();
    for (const auto& [value, text] : kResultNames) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}
