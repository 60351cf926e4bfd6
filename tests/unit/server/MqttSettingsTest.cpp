// The MQTT publisher's settings: the scrambled long password, the store round trip, the fallbacks
// for values out of range, and the checks of a value.

#include "common/OpcCfgFile.h"
#include "platform/Registry.h"
#include "server/mqtt/MqttSettings.h"
#include "support/TestEnv.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QFile>

#include <functional>
#include <memory>
#include <optional>

namespace {

using platform::Registry;
using platform::RegRoot;

// Each test gets a settings store of its own.
class MqttSettingsTest : public ::testing::Test {
  protected:
    // Points VEKOPC_REGISTRY_DIR at a fresh directory named after the running test, so each test's
    // store starts empty and no test sees another's values. env_ keeps the variable set for the
    // whole test.
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        env_ = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR",
                                           QFile::encodeName(testenv::FreshDir("mqtt-" + name)));
    }

    // A pointer because the variable can only be set in SetUp, once the test's name is known.
    std::unique_ptr<ScopedEnv> env_;
};

// Uses no store, so it needs no fixture.
TEST(MqttPassword, LongPasswordsRoundTripInBlocksOf16) {
    const QString passwords[] = {
        "",
        "a",
        "0123456789abcdef",
        "0123456789abcdefg",
        "0123456789abcdefghijklmnopqrstuvwxyzABCD",
        "密码",
        "十六个字以上的中文密码也能正确地加扰与还原",
    };
    for (const QString& password : passwords) {
        const QString scrambled = ScrambleLongPassword(password);
        // Each started block of 16 characters scrambles to 64. For example, 17 characters give (17
        // + 15) / 16 = 2 blocks, so 128 characters, and the empty password gives 0 blocks and an
        // empty text. Size counts QString units, so the Chinese passwords are measured the same
        // way.
        EXPECT_EQ(scrambled.size(), (password.size() + 15) / 16 * 64) << password.toStdString();
        EXPECT_EQ(UnscrambleLongPassword(scrambled), std::optional<QString>(password))
            << password.toStdString();
        // Up to one block, the long form equals ScramblePassword, so a short password reads back
        // either way. The empty password is left out because ScramblePassword("") still yields a
        // block.
        if (!password.isEmpty() && password.size() <= 16) {
            EXPECT_EQ(scrambled, ScramblePassword(password)) << password.toStdString();
        }
    }
}

TEST(MqttPassword, TextsThatAreNotBlocksGiveNothing) {
    // Each text is a 64-character block of "abc" that has been broken: one character short, one
    // extra, a short text, 64 characters of one letter, and a good block followed by a bad one.
    // The last is the scramble of the empty password. In every case unscrambling gives nullopt,
    // not partial text.
    const QString block = ScramblePassword("abc");
    const QString notScrambled[] = {
        block.left(63),
        block + "0",
        "ABC",
        QString(64, QLatin1Char('G')),
        block + QString(64, QLatin1Char('z')),
        ScramblePassword(""),  // a block of nothing
    };
    for (const QString& text : notScrambled) {
        EXPECT_EQ(UnscrambleLongPassword(text), std::nullopt) << text.toStdString();
    }
}

// An empty store must first read as the defaults. Then each field is set away from its default,
// with a multi-block non-ASCII password, and the read must equal what was written.
TEST_F(MqttSettingsTest, EveryValueRoundTripsAndThePasswordIsStoredScrambled) {
    EXPECT_EQ(ReadMqttSettings(), TMqttSettings{});

    TMqttSettings written;
    written.Enabled = true;
    written.Host = "broker.example.net";
    written.Port = 8883;
    written.ClientId = "vek-北站";
    written.Username = "operator";
    written.Password = "一个比十六个字符更长的口令-2024";
    written.CaFile = "/etc/vek/ca.pem";
    written.TopicPrefix = "plant/north";
    written.Qos = 0;
    written.Retain = false;
    written.Protocol = kMqttProtocol311;
    written.WriteMaxAge = 0;
    QString why;
    ASSERT_TRUE(WriteMqttSettings(written, &why)) << why.toStdString();
    EXPECT_EQ(ReadMqttSettings(), written);

    // Opens the store directly so the raw entry can be checked. It must hold
    // ScrambleLongPassword's text, and the store file must not contain the password's UTF-8 bytes.
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKeyReadOnly(kMqttKey));
    EXPECT_EQ(reg.ReadString("Password"), ScrambleLongPassword(written.Password));
    EXPECT_FALSE(
        testenv::ReadFile(Registry::StorePath(RegRoot::LocalMachine)).contains(written.Password.toUtf8()));
}

// Each case writes one bad value into an otherwise empty key, and the whole read must still equal
// the defaults. So a bad entry falls back alone and never throws off the others. A plain-text
// Password is no scramble, so it falls back too.
TEST_F(MqttSettingsTest, StoredValuesOutOfRangeFallBackToTheDefaults) {
    struct Stored {
        const char* name;
        std::optional<int> number;
        const char* text;
    };
    const Stored cases[] = {
        {"Enabled", 2, nullptr},
        {"Port", 0, nullptr},
        {"Port", 65536, nullptr},
        {"Qos", 2, nullptr},
        {"Qos", -1, nullptr},
        {"Retain", 5, nullptr},
        {"Protocol", 3, nullptr},
        {"Protocol", 6, nullptr},
        {"WriteMaxAge", -1, nullptr},
        {"WriteMaxAge", kMaxWriteMaxAge + 1, nullptr},
        {"Password", std::nullopt, "plain text"},
    };
    for (const Stored& c : cases) {
        Registry reg(RegRoot::LocalMachine);
        ASSERT_TRUE(reg.OpenKey(kMqttKey, true));
        // An integer is written when the case has a number, otherwise the case's text.
        ASSERT_TRUE(c.number ? reg.WriteInteger(c.name, *c.number) : reg.WriteString(c.name, c.text));
        EXPECT_EQ(ReadMqttSettings(), TMqttSettings{}) << c.name;
        // Deleting the key leaves the next case with an empty store.
        ASSERT_TRUE(reg.DeleteKey(kMqttKey));
    }
}

// Each case starts from the defaults and makes one change. A fitting result is an empty problem,
// otherwise a text containing the case's word. The first case shows that the defaults fit. A
// password alone names the user name, while the same password with a user name fits.
TEST(MqttSettingsProblem, NamesWhatDoesNotFit) {
    struct Case {
        const char* label;
        std::function<void(TMqttSettings&)> change;
        const char* problem;  // a word of the problem; empty when the settings fit
    };
    const Case cases[] = {
        {"defaults", [](TMqttSettings&) {}, ""},
        {"empty host", [](TMqttSettings& s) { s.Host = ""; }, "host"},
        {"blank host", [](TMqttSettings& s) { s.Host = "  "; }, "host"},
        {"port 0", [](TMqttSettings& s) { s.Port = 0; }, "port"},
        {"port 65536", [](TMqttSettings& s) { s.Port = 65536; }, "port"},
        {"qos 2", [](TMqttSettings& s) { s.Qos = 2; }, "QoS"},
        {"prefix with #", [](TMqttSettings& s) { s.TopicPrefix = "a/#"; }, "prefix"},
        {"prefix with +", [](TMqttSettings& s) { s.TopicPrefix = "a/+/b"; }, "prefix"},
        {"prefix from /", [](TMqttSettings& s) { s.TopicPrefix = "/a"; }, "prefix"},
        {"prefix to /", [](TMqttSettings& s) { s.TopicPrefix = "a/"; }, "prefix"},
        {"password alone", [](TMqttSettings& s) { s.Password = "pw"; }, "user name"},
        {"protocol 3", [](TMqttSettings& s) { s.Protocol = 3; }, "protocol"},
        {"write max age -1", [](TMqttSettings& s) { s.WriteMaxAge = -1; }, "age"},
        {"write max age past a day", [](TMqttSettings& s) { s.WriteMaxAge = kMaxWriteMaxAge + 1; }, "age"},
        {"3.1.1, any age",
         [](TMqttSettings& s) {
             // 3.1.1 together with an age of 0 fits.
             s.Protocol = kMqttProtocol311;
             s.WriteMaxAge = 0;
         },
         ""},
        {"password with user",
         [](TMqttSettings& s) {
             s.Username = "u";
             s.Password = "pw";
         },
         ""},
        {"nested prefix, TLS",
         [](TMqttSettings& s) {
             s.TopicPrefix = "站点/北/1";
             s.CaFile = "/etc/vek/ca.pem";
         },
         ""},
    };
    for (const Case& c : cases) {
        TMqttSettings s;
        c.change(s);
        const QString problem = MqttSettingsProblem(s);
        // An empty C string marks a case that should fit.
        if (*c.problem == '\0') {
            EXPECT_TRUE(problem.isEmpty()) << c.label << ": " << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem)))
                << c.label << ": " << problem.toStdString();
        }
    }
}

}  // namespace
