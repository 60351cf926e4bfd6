#pragma once

// The MQTT publisher's settings: the local machine's key "Software\VEKOPC\Mqtt". The password is
// kept scrambled as the device passwords are, in blocks of 16 characters; the store itself is the
// owner's alone. The running server reads them once, at its start.

#include <QString>

#include <optional>

// The protocol levels of MQTT 5 and 3.1.1 as CONNECT names them.
inline constexpr int kMqttProtocol5 = 5;
inline constexpr int kMqttProtocol311 = 4;
// The longest WriteMaxAge: a day.
inline constexpr int kMaxWriteMaxAge = 86400;

struct TMqttSettings {
    bool Enabled = false;
    QString Host = QStringLiteral("127.0.0.1");
    int Port = 1883;
    QString ClientId;  // empty: "VekOpcServer-<host name>"
    QString Username;  // empty: no credentials
    QString Password;
    QString CaFile;       // set: TLS, the broker's certificate checked against this CA
    QString TopicPrefix;  // empty: "vek/<host name>"
    int Qos = 1;          // 0 or 1
    bool Retain = true;
    // MQTT 5, falling back to 3.1.1 with a broker that refuses 5; or 3.1.1 only.
    int Protocol = kMqttProtocol5;
    int WriteMaxAge = 60;  // seconds a write's "ts" may be old or ahead of the clock; 0: any

    bool operator==(const TMqttSettings&) const = default;
};

inline const QString kMqttKey = QStringLiteral("Software\\VEKOPC\\Mqtt");

// The settings in the store; the defaults for values that are missing or out of range.
TMqttSettings ReadMqttSettings();
// Writes every value; false, with the reason in `why`, when the store cannot be written.
bool WriteMqttSettings(const TMqttSettings& settings, QString* why);

// What a value of the settings must satisfy: empty when it may be used, else the problem.
QString MqttSettingsProblem(const TMqttSettings& settings);

// "5" or "3.1.1".
QString MqttProtocolText(int protocol);

// The client id and topic prefix in effect (the defaults filled in from the host name).
QString EffectiveClientId(const TMqttSettings& settings);
QString EffectiveTopicPrefix(const TMqttSettings& settings);

// Passwords of any length scrambled in blocks of 16 characters, each as a device password is (64
// hexadecimal digits); nothing when the text is not such blocks.
QString ScrambleLongPassword(const QString& password);
std::optional<QString> UnscrambleLongPassword(const QString& scrambled);
