// "vek-cfg modbus" as a real process on a settings store of each test's own: set and show as the
// server reads them, a stored value that cannot be used, the help texts, and refusals that leave
// the store as it was.

#include "platform/Registry.h"
#include "server/modbus/ModbusSettings.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {

using RunResult = testenv::TVekCfgRun;

// Gives each test a fresh directory named after it and points VEKOPC_REGISTRY_DIR at a store
// inside it, both for the tool and for ReadModbusSettings in this process.
class VekCfgModbus : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = testenv::FreshDir("vekcfg-modbus-" + name);
        registry_ = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR", QFile::encodeName(dir_ + "/registry"));
    }

    static RunResult Modbus(const QStringList& args) {
        // Uses RunVekCfg's defaults for input, environment and wait.
        return testenv::RunVekCfg(QStringList{"modbus"} + args);
    }

    // A missing or unreadable store gives an empty array, which the refusal test guards against
    // before comparing.
    static QByteArray StoreBytes() {
        QFile store(platform::Registry::StorePath(platform::RegRoot::LocalMachine));
        return store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray();
    }

    QString dir_;
    std::unique_ptr<ScopedEnv> registry_;
};

TEST_F(VekCfgModbus, SetThenShowTellsWhatTheServerTakes) {
    // Before any set the store holds no value, so show gives nan and no problem.
    const RunResult fresh = Modbus({"show"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err.toStdString();
    EXPECT_EQ(fresh.out, QStringLiteral("InvalidValue=nan\nProblem=(none)\n"));

    struct Step {
        QString given;
        const char* shown;
        TModbusInvalidValue read;
    };
    // " NaN " and "Exception" show that input is matched ignoring case and surrounding spaces, and
    // is shown in lower case.
    const Step steps[] = {
        {"exception", "exception", TModbusInvalidValue::Exception},
        {"last", "last", TModbusInvalidValue::Last},
        {" NaN ", "nan", TModbusInvalidValue::Nan},
        {"Exception", "exception", TModbusInvalidValue::Exception},
    };
    // Each step overwrites the one before, so after the loop the store holds exception from the
    // last step.
    for (const Step& step : steps) {
        const RunResult set = Modbus({"set", "--invalid-value", step.given});
        ASSERT_EQ(set.exitCode, 0) << step.shown << "\n" << set.err.toStdString();
        EXPECT_TRUE(set.out.contains("next start")) << set.out.toStdString();
        EXPECT_EQ(Modbus({"show"}).out,
                  QStringLiteral("InvalidValue=%1\nProblem=(none)\n").arg(QLatin1String(step.shown)));
        const RunResult json = Modbus({"show", "--json"});
        // problem is an empty string in JSON where the text output says (none).
        EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object(),
                  (QJsonObject{{"invalidValue", step.shown}, {"problem", ""}}))
            << json.out.toStdString();
        // What the server reads at its start.
        const TModbusSettingsResult read = ReadModbusSettings();
        // The enum the server takes must match the word show printed.
        EXPECT_EQ(read.Settings.InvalidValue, step.read) << step.shown;
        EXPECT_TRUE(read.Problem.isEmpty()) << read.Problem.toStdString();
    }
    // Kept as its word, in lower case.
    EXPECT_TRUE(StoreBytes().contains("\"InvalidValue\"=\"exception\"")) << StoreBytes().toStdString();
}

TEST_F(VekCfgModbus, AStoredValueThatCannotBeUsedIsShownWithTheDefaultInItsPlace) {
    // Writes straight into the store, past the tool's checks, to get a value that set would
    // refuse.
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(kModbusKey, true));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("InvalidValue"), QStringLiteral("zero")));

    const RunResult show = Modbus({"show"});
    ASSERT_EQ(show.exitCode, 0) << show.err.toStdString();
    // Show still exits 0, gives nan as the value in effect and names the stored word with the
    // reason.
    EXPECT_EQ(show.out,
              QStringLiteral("InvalidValue=nan\nProblem=the stored InvalidValue \"zero\" is not nan, "
                             "last or exception; nan is used\n"));
    // The server falls back to the same nan and also reports a problem.
    const TModbusSettingsResult read = ReadModbusSettings();
    EXPECT_EQ(read.Settings.InvalidValue, TModbusInvalidValue::Nan);
    EXPECT_FALSE(read.Problem.isEmpty());

    // A set replaces it.
    ASSERT_EQ(Modbus({"set", "--invalid-value", "last"}).exitCode, 0);
    // Once a valid value replaces the bad one, the problem clears.
    EXPECT_EQ(Modbus({"show"}).out, QStringLiteral("InvalidValue=last\nProblem=(none)\n"));
}

TEST_F(VekCfgModbus, HelpTextsNameTheCommand) {
    struct Help {
        QStringList args;
        const char* text;
    };
    // Each entry pairs the arguments with a fragment that must appear on standard output, and each
    // help run must exit 0.
    const Help helps[] = {
        {{"--help"}, "Usage: vek-cfg modbus show [--json]\n       vek-cfg modbus set"},
        {{"show", "--help"}, "InvalidValue (nan, last or exception)"},
        {{"set", "--help"}, "whatever the setting"},
    };
    for (const Help& help : helps) {
        const RunResult r = Modbus(help.args);
        EXPECT_EQ(r.exitCode, 0) << help.args.join(' ').toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(help.text))) << r.out.toStdString();
    }
    const RunResult tool = testenv::RunVekCfg({"--help"});
    EXPECT_TRUE(tool.out.contains("modbus set --invalid-value nan|last|exception")) << tool.out.toStdString();
}

TEST_F(VekCfgModbus, RefusalsLeaveTheStoreAsItWas) {
    // Creates the store with a known value, so unchanged bytes can be compared after each refusal.
    ASSERT_EQ(Modbus({"set", "--invalid-value", "exception"}).exitCode, 0);
    const QByteArray before = StoreBytes();
    ASSERT_FALSE(before.isEmpty());

    struct Refusal {
        const char* label;
        QStringList args;
        const char* message;  // a part of standard error
    };
    // Every modbus refusal here is an argument error with exit 2. "--invalid-value=" gives an
    // empty value, whereas "--invalid-value" with nothing after it is missing its value.
    const Refusal refusals[] = {
        {"another word", {"set", "--invalid-value", "zero"}, "\"zero\" is not nan, last or exception"},
        {"a number", {"set", "--invalid-value", "0"}, "is not nan, last or exception"},
        {"empty", {"set", "--invalid-value="}, "is not nan, last or exception"},
        {"no value", {"set", "--invalid-value"}, "needs a value"},
        {"nothing to set", {"set"}, "modbus set needs --invalid-value"},
        {"given twice", {"set", "--invalid-value", "nan", "--invalid-value", "last"}, "given twice"},
        {"unknown option", {"set", "--invalid", "nan"}, "unknown option --invalid"},
        {"an argument", {"set", "nan"}, "expects 0 argument(s)"},
        {"no subcommand", {}, "Usage: vek-cfg modbus show"},
        {"unknown subcommand", {"clear"}, "Usage: vek-cfg modbus show"},
    };
    // Each refusal must print only to standard error and leave the store bytes unchanged.
    for (const Refusal& refusal : refusals) {
        const RunResult r = Modbus(refusal.args);
        EXPECT_EQ(r.exitCode, 2) << refusal.label << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(refusal.message))) << refusal.label << "\n"
                                                                    << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << refusal.label << "\n" << r.out.toStdString();
        EXPECT_EQ(StoreBytes(), before) << refusal.label;
    }
}

}  // namespace
