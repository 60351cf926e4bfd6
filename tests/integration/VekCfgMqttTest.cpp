// "vek-cfg mqtt" as a real process on a settings store of each test's own: set and show, the
// password kept out of every output and out of the store in the clear, the password typed on
// standard input, and refusals that leave the store as it was.

#include "platform/Registry.h"
#include "server/mqtt/MqttSettings.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

namespace {

// Passed to RunVekCfg as the wait for every run made through Mqtt.
constexpr int kWaitMs = 60000;

using RunResult = testenv::TVekCfgRun;

// Gives each test a fresh directory named after it and points VEKOPC_REGISTRY_DIR at a store
// inside it, both for the tool and for ReadMqttSettings in this process.
class VekCfgMqtt : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = testenv::FreshDir("vekcfg-mqtt-" + name);
        registry_ = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR", QFile::encodeName(dir_ + "/registry"));
    }

    // Runs "vek-cfg mqtt ARGS" with input on standard input.
    static RunResult Mqtt(const QStringList& args, const QByteArray& input = QByteArray()) {
        // Passes this process's environment, which holds the store location from SetUp; input
        // stays empty unless a test types a password.
        return testenv::RunVekCfg(QStringList{"mqtt"} + args, input, QProcessEnvironment::systemEnvironment(),
                                  kWaitMs);
    }

    // Shared by StoreBytes and the permission check, so both look at the same file.
    static QString StorePath() { return platform::Registry::StorePath(platform::RegRoot::LocalMachine); }

    static QByteArray StoreBytes() {
        QFile store(StorePath());
        return store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray();
    }

    QString dir_;
    std::unique_ptr<ScopedEnv> registry_;
};

TEST_F(VekCfgMqtt, SetThenShowPrintsEverySettingButNeverThePassword) {
    // Under the usual mask a new store would be readable by everyone.
    const testenv::ScopedUmask mask(022);
    // Non-ASCII characters check that the password survives the trip through arguments, store and
    // ReadMqttSettings exactly.
    const QString password = QStringLiteral("Geheim-口令-longer-than-16");
    const QString ca = dir_ + "/ca.pem";
    // The refusal test shows that a missing CA file is refused, so a file must exist here for set
    // to succeed.
    testenv::WriteFile(ca, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");

    // All options go in one set, so a single run must store each of them.
    const RunResult set = Mqtt({"set",        "--enable", "--host",          "broker.example.net",
                                "--port",     "8883",     "--client-id",     "vek-north",
                                "--user",     "operator", "--password",      password,
                                "--ca",       ca,         "--prefix",        "plant/north",
                                "--qos",      "0",        "--retain",        "0",
                                "--protocol", "3.1.1",    "--write-max-age", "300"});
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    EXPECT_TRUE(set.out.contains("next start")) << set.out.toStdString();

    const RunResult show = Mqtt({"show"});
    ASSERT_EQ(show.exitCode, 0) << show.err.toStdString();
    // The password appears only as (set); every other setting is printed as given.
    EXPECT_EQ(show.out,
              QStringLiteral("Enabled=1\nHost=broker.example.net\nPort=8883\nClientId=vek-north\n"
                             "Username=operator\nPassword=(set)\nCaFile=%1\nTopicPrefix=plant/north\n"
                             "Qos=0\nRetain=0\nProtocol=3.1.1\nWriteMaxAge=300\n")
                  .arg(ca));

    const RunResult json = Mqtt({"show", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    // port, qos and writeMaxAge come back as JSON numbers and retain as a boolean, although each
    // was given as text; the password appears only as passwordSet.
    const QJsonObject expected{{"enabled", true},
                               {"host", "broker.example.net"},
                               {"port", 8883},
                               {"clientId", "vek-north"},
                               {"username", "operator"},
                               {"passwordSet", true},
                               {"caFile", ca},
                               {"topicPrefix", "plant/north"},
                               {"qos", 0},
                               {"retain", false},
                               {"protocol", "3.1.1"},
                               {"writeMaxAge", 300}};
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object(), expected) << json.out.toStdString();

    // The three runs above are each checked on standard output and standard error.
    for (const RunResult* r : {&set, &show, &json}) {
        EXPECT_FALSE(r->out.contains(password) || r->err.contains(password));
    }
    // ReadMqttSettings returns the exact password, yet the raw store bytes must not contain its
    // UTF-8 text.
    EXPECT_EQ(ReadMqttSettings().Password, password);
    EXPECT_FALSE(StoreBytes().contains(password.toUtf8()));
    // Group and others must get no permission bits on the store, even with the umask of 022 set
    // above.
    EXPECT_EQ(testenv::PermissionBits(StorePath()) & 077, 0u);
}

TEST_F(VekCfgMqtt, ProtocolAndWriteMaxAgeDefaultAndChange) {
    const RunResult fresh = Mqtt({"show"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err.toStdString();
    // A fresh store shows the defaults, Protocol 5 and WriteMaxAge 60, as the last two lines.
    EXPECT_TRUE(fresh.out.endsWith("Protocol=5\nWriteMaxAge=60\n")) << fresh.out.toStdString();
    // 0 is the lowest write max age accepted; the refusals show that -1 is refused.
    ASSERT_EQ(Mqtt({"set", "--protocol", "3.1.1", "--write-max-age", "0"}).exitCode, 0);
    EXPECT_EQ(ReadMqttSettings().Protocol, kMqttProtocol311);
    EXPECT_EQ(ReadMqttSettings().WriteMaxAge, 0);
    // 86400 is the highest value accepted; the refusal list shows that 86401 is refused.
    ASSERT_EQ(Mqtt({"set", "--protocol", "5", "--write-max-age", "86400"}).exitCode, 0);
    EXPECT_TRUE(Mqtt({"show"}).out.endsWith("Protocol=5\nWriteMaxAge=86400\n"));
}

TEST_F(VekCfgMqtt, PasswordTypedOnStandardInputAndCleared) {
    const QString password = QStringLiteral("从标准输入读的口令");
    // "-" reads the password from standard input; ReadMqttSettings must return it without the
    // typed newline.
    const RunResult typed = Mqtt({"set", "--user", "operator", "--password", "-"}, password.toUtf8() + "\n");
    ASSERT_EQ(typed.exitCode, 0) << typed.err.toStdString();
    EXPECT_FALSE(typed.out.contains(password) || typed.err.contains(password));
    EXPECT_EQ(ReadMqttSettings().Password, password);
    EXPECT_TRUE(Mqtt({"show"}).out.contains("Password=(set)\n"));

    // An empty --password clears it; the user name stays stored, so this is not the refusal for a
    // password without a user.
    ASSERT_EQ(Mqtt({"set", "--password", ""}).exitCode, 0);
    EXPECT_TRUE(ReadMqttSettings().Password.isEmpty());
    EXPECT_TRUE(Mqtt({"show"}).out.contains("Password=(none)\n"));
}

TEST_F(VekCfgMqtt, RefusalsLeaveTheStoreAsItWas) {
    // User, password and prefix are stored first, so clearing only the user is refused in the list
    // below.
    ASSERT_EQ(Mqtt({"set", "--user", "operator", "--password", "pw", "--prefix", "plant"}).exitCode, 0);
    const QByteArray before = StoreBytes();
    ASSERT_FALSE(before.isEmpty());

    struct Refusal {
        const char* label;
        QStringList args;
        int exitCode;
        const char* message;  // a part of standard error
    };
    // Exit 2 marks options that do not parse, are out of range or conflict; exit 1 marks values
    // that parse but fail a check. "nothing typed" gets empty standard input, because Mqtt sends
    // none by default.
    const Refusal refusals[] = {
        {"qos 2", {"set", "--qos", "2"}, 2, "Usage: vek-cfg mqtt set"},
        {"port 0", {"set", "--port", "0"}, 2, "Usage: vek-cfg mqtt set"},
        {"port not a number", {"set", "--port", "18x3"}, 2, "Usage: vek-cfg mqtt set"},
        {"retain yes", {"set", "--retain", "yes"}, 2, "Usage: vek-cfg mqtt set"},
        {"protocol 4", {"set", "--protocol", "4"}, 2, "neither 5 nor 3.1.1"},
        {"protocol 3.1", {"set", "--protocol", "3.1"}, 2, "neither 5 nor 3.1.1"},
        {"write max age past a day", {"set", "--write-max-age", "86401"}, 2, "from 0 to 86400"},
        {"write max age negative", {"set", "--write-max-age", "-1"}, 2, "from 0 to 86400"},
        {"write max age in minutes", {"set", "--write-max-age", "5m"}, 2, "from 0 to 86400"},
        {"nothing to set", {"set"}, 2, "Usage: vek-cfg mqtt set"},
        {"enable and disable", {"set", "--enable", "--disable"}, 2, "exclude each other"},
        {"unknown option", {"set", "--tls"}, 2, "unknown option --tls"},
        {"no subcommand", {}, 2, "Usage: vek-cfg mqtt show"},
        {"unknown subcommand", {"clear"}, 2, "Usage: vek-cfg mqtt show"},
        {"wildcard prefix", {"set", "--prefix", "a/#"}, 1, "topic prefix"},
        {"password without user", {"set", "--user", ""}, 1, "user name"},
        {"missing CA file", {"set", "--ca", dir_ + "/missing.pem"}, 1, "CA file"},
        {"nothing typed", {"set", "--password", "-"}, 1, "no password given"},
    };
    for (const Refusal& refusal : refusals) {
        const RunResult r = Mqtt(refusal.args);
        EXPECT_EQ(r.exitCode, refusal.exitCode) << refusal.label << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(refusal.message))) << refusal.label << "\n"
                                                                    << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << refusal.label << "\n" << r.out.toStdString();
        // Each refusal must print only to standard error and leave the store bytes unchanged.
        EXPECT_EQ(StoreBytes(), before) << refusal.label;
    }
}

}  // namespace
