// "vek-cfg http" as a real process on a settings store of each test's own: set and show (also with
// VEKOPC_HTTP overriding Listen), the token kept out of every output, the help texts, and refusals
// that leave the store as it was.

#include "platform/Registry.h"
#include "server/http/HttpSettings.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <sys/stat.h>

#include <memory>
#include <optional>

namespace {

// Passed to RunVekCfg as the wait for each run made through Http; the direct RunVekCfg call in the
// help test takes that function's own defaults instead.
constexpr int kWaitMs = 60000;
// Written into every token file these tests make; each output is searched for this exact text to
// show that the tool never prints the token, and ReadHttpSettings must hand it back unchanged.
const QByteArray kToken = "vek-http-t0ken-9f2c";

using RunResult = testenv::TVekCfgRun;

// Gives each test its own directory, named after the test, with the settings store inside it, and
// keeps the listen variable out of the environment; the ScopedEnv members hold both settings for
// as long as the fixture lives.
class VekCfgHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        // Using the test name keeps one test's store apart from another's, so a value left by one
        // test cannot change what another shows.
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = testenv::FreshDir("vekcfg-http-" + name);
        // Child processes receive this variable through the system environment that Http copies,
        // so the tool and ReadHttpSettings in this process both use the store under dir_.
        registry_ = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR", QFile::encodeName(dir_ + "/registry"));
        // Passing std::nullopt keeps VEKOPC_HTTP out of the test's environment, so a value from
        // the outer shell cannot override Listen in show output or in ReadHttpSettings.
        listenEnv_ = std::make_unique<ScopedEnv>(kHttpListenEnv, std::nullopt);
    }

    // Runs "vek-cfg http ARGS"; with listenEnv, VEKOPC_HTTP set to it.
    static RunResult Http(const QStringList& args, const std::optional<QString>& listenEnv = std::nullopt) {
        // Starts from this process's environment, which already holds the store location set in
        // SetUp.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty QString still counts as given and sets the variable to an empty value; the off
        // case in the first test depends on that.
        if (listenEnv) {
            env.insert(QString::fromLatin1(kHttpListenEnv), *listenEnv);
        }
        // The empty QByteArray leaves standard input with nothing to read.
        return testenv::RunVekCfg(QStringList{"http"} + args, QByteArray(), env, kWaitMs);
    }

    // A token file holding kToken with the given permission bits.
    QString TokenFile(const QString& name, mode_t mode) const {
        const QString path = dir_ + "/" + name;
        // The trailing newline is written on purpose: the first test expects ReadHttpSettings to
        // return kToken without it.
        testenv::WriteFile(path, kToken + "\n");
        // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions returning void;
        // a failed chmod marks the test failed and the path is still returned.
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    // Reads the raw store file; a missing or unreadable file gives an empty array, which is why
    // the refusal test first asserts that the store is not empty.
    static QByteArray StoreBytes() {
        QFile store(platform::Registry::StorePath(platform::RegRoot::LocalMachine));
        return store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray();
    }

    QString dir_;
    std::unique_ptr<ScopedEnv> registry_;
    std::unique_ptr<ScopedEnv> listenEnv_;
};

TEST_F(VekCfgHttp, SetThenShowTellsTheSettingsInEffectButNeverTheToken) {
    const QString token = TokenFile("token", 0600);
    const RunResult set = Http({"set", "--listen", "0.0.0.0:8502", "--token-file", token});
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    // Set only reports success here; the settings in effect are checked through show and
    // ReadHttpSettings below.
    EXPECT_TRUE(set.out.contains("next start")) << set.out.toStdString();

    const RunResult show = Http({"show"});
    ASSERT_EQ(show.exitCode, 0) << show.err.toStdString();
    EXPECT_EQ(show.out, QStringLiteral("Listen=0.0.0.0:8502\nTokenFile=%1\nProblem=(none)\n").arg(token));

    const RunResult json = Http({"show", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    // listen and storedListen agree, and listenFromEnvironment is false, because SetUp keeps
    // VEKOPC_HTTP out of the environment.
    const QJsonObject expected{{"enabled", true},
                               {"listen", "0.0.0.0:8502"},
                               {"storedListen", "0.0.0.0:8502"},
                               {"listenFromEnvironment", false},
                               {"tokenFile", token},
                               {"problem", ""}};
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object(), expected) << json.out.toStdString();

    // The environment overrides Listen: another address, or none.
    const RunResult overridden = Http({"show"}, QStringLiteral("127.0.0.1:9000"));
    // The note names the stored address, so both the address in effect and the stored one stay
    // visible.
    EXPECT_EQ(overridden.out,
              QStringLiteral("Listen=127.0.0.1:9000\nTokenFile=%1\nProblem=(none)\n"
                             "Note: the environment variable VEKOPC_HTTP overrides the stored Listen "
                             "(0.0.0.0:8502)\n")
                  .arg(token));
    // An empty VEKOPC_HTTP turns the server off: the JSON reports it disabled and taken from the
    // environment, while the stored address is left as it was.
    const RunResult off = Http({"show", "--json"}, QString());
    const QJsonObject offJson = QJsonDocument::fromJson(off.out.toUtf8()).object();
    EXPECT_FALSE(offJson["enabled"].toBool());
    EXPECT_TRUE(offJson["listenFromEnvironment"].toBool());
    EXPECT_EQ(offJson["storedListen"].toString(), QStringLiteral("0.0.0.0:8502"));

    // The five runs above, including both runs with the override, are each checked on standard
    // output and standard error.
    for (const RunResult* r : {&set, &show, &json, &overridden, &off}) {
        EXPECT_FALSE(r->out.contains(QString::fromLatin1(kToken)) ||
                     r->err.contains(QString::fromLatin1(kToken)));
    }
    // What the server reads at its start.
    const THttpSettingsResult read = ReadHttpSettings();
    ASSERT_TRUE(read.Settings) << read.Error.toStdString();
    EXPECT_EQ(read.Settings->Port, 8502);
    EXPECT_EQ(read.Settings->Token, QString::fromLatin1(kToken));

    // Off, then loopback without the token file.
    ASSERT_EQ(Http({"set", "--off"}).exitCode, 0);
    // After --off, Listen shows (off) but the token file setting stays, because that set did not
    // name --token-file.
    EXPECT_EQ(Http({"show"}).out, QStringLiteral("Listen=(off)\nTokenFile=%1\nProblem=(none)\n").arg(token));
    EXPECT_FALSE(ReadHttpSettings().Enabled);
    // An empty --token-file clears the setting; this is allowed because [::1] is loopback, while
    // [::] without a token file is refused in the refusal test.
    ASSERT_EQ(Http({"set", "--listen", "[::1]:8600", "--token-file", ""}).exitCode, 0);
    EXPECT_EQ(Http({"show"}).out, QStringLiteral("Listen=[::1]:8600\nTokenFile=(none)\nProblem=(none)\n"));
}

TEST_F(VekCfgHttp, AStoredSettingThatCannotBeUsedIsShownWithTheReason) {
    const QString token = TokenFile("token", 0600);
    ASSERT_EQ(Http({"set", "--listen", "0.0.0.0:8502", "--token-file", token}).exitCode, 0);
    // The permissions are widened only after the file was stored, so set accepted it; show must
    // still exit 0 and report the problem instead of refusing.
    ASSERT_EQ(::chmod(QFile::encodeName(token).constData(), 0644), 0);
    const RunResult show = Http({"show"});
    ASSERT_EQ(show.exitCode, 0) << show.err.toStdString();
    EXPECT_TRUE(
        show.out.contains(QStringLiteral("Problem=the token file %1 may be read by others").arg(token)))
        << show.out.toStdString();
}

TEST_F(VekCfgHttp, HelpTextsNameTheCommand) {
    struct Help {
        QStringList args;
        const char* text;
    };
    // Each entry pairs the arguments with a fragment that must appear on standard output, and each
    // help run must exit 0.
    const Help helps[] = {
        {{"--help"}, "Usage: vek-cfg http show [--json]\n       vek-cfg http set"},
        {{"show", "--help"}, "VEKOPC_HTTP"},
        {{"set", "--help"}, "--token-file FILE"},
    };
    for (const Help& help : helps) {
        const RunResult r = Http(help.args);
        EXPECT_EQ(r.exitCode, 0) << help.args.join(' ').toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(help.text))) << r.out.toStdString();
    }
    // The tool's own top-level help must also spell out the http set syntax.
    const RunResult tool = testenv::RunVekCfg({"--help"});
    EXPECT_TRUE(tool.out.contains("http set [--listen ADDR:PORT | --off] [--token-file FILE]"))
        << tool.out.toStdString();
}

TEST_F(VekCfgHttp, RefusalsLeaveTheStoreAsItWas) {
    // A loopback address needs no token file, so this set succeeds and creates the store.
    ASSERT_EQ(Http({"set", "--listen", "127.0.0.1:8502"}).exitCode, 0);
    const QByteArray before = StoreBytes();
    // An empty before would let the later comparisons pass even if no store existed.
    ASSERT_FALSE(before.isEmpty());

    struct Refusal {
        const char* label;
        QStringList args;
        int exitCode;
        const char* message;  // a part of standard error
    };
    // Exit 2 marks arguments that do not parse or do not fit together; exit 1 marks well-formed
    // values that fail a check on the token file or on the address. TokenFile runs while the array
    // is built, so those files exist before the first refusal runs.
    const Refusal refusals[] = {
        {"host name", {"set", "--listen", "localhost:8502"}, 2, "is not ADDR:PORT"},
        {"no port", {"set", "--listen", "127.0.0.1"}, 2, "is not ADDR:PORT"},
        {"port out of range", {"set", "--listen", "127.0.0.1:65536"}, 2, "Usage: vek-cfg http set"},
        {"IPv6 without brackets", {"set", "--listen", "::1:8502"}, 2, "is not ADDR:PORT"},
        {"listen and off", {"set", "--listen", "127.0.0.1:1", "--off"}, 2, "exclude each other"},
        {"nothing to set", {"set"}, 2, "Usage: vek-cfg http set"},
        {"unknown option", {"set", "--token", "x"}, 2, "unknown option --token"},
        {"no subcommand", {}, 2, "Usage: vek-cfg http show"},
        {"unknown subcommand", {"clear"}, 2, "Usage: vek-cfg http show"},
        {"missing token file", {"set", "--token-file", dir_ + "/missing"}, 1, "cannot be read"},
        {"token file a folder", {"set", "--token-file", dir_}, 1, "is not a regular file"},
        {"token file readable by others", {"set", "--token-file", TokenFile("open", 0644)}, 1, "chmod 600"},
        {"token file writable by the group",
         {"set", "--token-file", TokenFile("group", 0620)},
         1,
         "chmod 600"},
        {"all addresses without a token file", {"set", "--listen", "0.0.0.0:8502"}, 1, "needs a token file"},
        {"another address without a token file", {"set", "--listen", "[::]:8502"}, 1, "is not loopback"},
    };
    for (const Refusal& refusal : refusals) {
        const RunResult r = Http(refusal.args);
        EXPECT_EQ(r.exitCode, refusal.exitCode) << refusal.label << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(refusal.message))) << refusal.label << "\n"
                                                                    << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << refusal.label << "\n" << r.out.toStdString();
        // Compares raw bytes, so any value changed by a refused set shows up under the refusal's
        // label.
        EXPECT_EQ(StoreBytes(), before) << refusal.label;
    }
}

}  // namespace
