// The device link against the simulated plant over loopback: real sockets, their receive rings and
// the event loop, in the manager's refresh and management modes.

#include "DevSimRunner.h"
#include "RefreshProject.h"
#include "link/dmNetClient.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>

namespace {

// Plant description read by every test here; the loss test also reads it to write a faulty copy of
// its own.
const QString kPlant = QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json");

class LinkDevSim : public ::testing::Test {
  protected:
    // Each test starts from a running simulator, and a failed start stops the test before any
    // project is made.
    void SetUp() override { ASSERT_TRUE(sim_.Start(kPlant)); }

    // Appends a new Net project to cfg_, static-casting it to RefreshProject, names it after the
    // device serial and points it at the simulator's login port on loopback.
    RefreshProject& Project(const QString& serial, const QString& password) {
        cfg_.Projects.push_back(cfg_.NewNetPrj());
        auto& prj = static_cast<RefreshProject&>(*cfg_.Projects.back());
        prj.Name = serial;
        prj.Password = password;
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = sim_.LoginPort();
        return prj;
    }

    // Runs an operation until the project comes to rest, with its periodic check.
    static void Run(RefreshProject& prj, int mode, int timeoutMs = 60000) {
        // Polls the event loop in 20 ms slices and calls CheckTimeouts after each slice, so the
        // project's timeouts are only checked while this loop drives them; it stops at nsDone or
        // when the deadline passes.
        prj.StartOperation(mode);
        const QDeadlineTimer deadline(timeoutMs);
        while (prj.NetState != nsDone && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            prj.CheckTimeouts();
        }
        // A failed ASSERT here only returns from Run, not from the calling test; the message names
        // the state the project was stuck in.
        ASSERT_EQ(prj.NetState, nsDone) << "still " << NetStateText(prj.NetState).toStdString();
    }

    DevSimRunner sim_;
    LinkConfig cfg_;
};

}  // namespace

TEST_F(LinkDevSim, RefreshFetchesTheDictionaryWithinTheDeviceWindow) {
    RefreshProject& prj = Project(QStringLiteral("10000000008"), QStringLiteral("high"));
    Run(prj, nmRefresh);
    EXPECT_EQ(prj.NetError, neNone);
    EXPECT_FALSE(prj.Redirected);
    EXPECT_EQ(prj.ClientPri, 2);
    EXPECT_EQ(prj.Server_RefreshDelayMS, 1000);
    ASSERT_EQ(prj.IOServers.size(), 1u);
    RefreshIOServer& io = prj.IO();
    EXPECT_EQ(io.Name, "Main");
    EXPECT_EQ(io.Vars.size(), 100u);
    // A hex MD5 digest is 32 characters long.
    EXPECT_EQ(io.StrMD5.size(), 32);
    EXPECT_EQ(io.maxEnumPending, 3);
    // Variable IDs must run 1, 2, … 100 in order, each with a name.
    for (std::size_t i = 0; i < io.Vars.size(); ++i) {
        EXPECT_EQ(io.Vars[i].ID, static_cast<int>(i) + 1);
        EXPECT_FALSE(io.Vars[i].Name.isEmpty());
    }

    // A second refresh finds the dictionary unchanged and fetches nothing.
    io.maxEnumPending = 0;
    // maxEnumPending was zeroed just above, so it staying at 0 shows this second run did not raise
    // it.
    Run(prj, nmRefresh);
    EXPECT_EQ(prj.NetError, neNone);
    EXPECT_EQ(io.maxEnumPending, 0);
    EXPECT_EQ(io.Vars.size(), 100u);
}

TEST_F(LinkDevSim, RedirectAndPagedIOClients) {
    // This device's login is redirected, so the project must report the simulator's data port
    // rather than the login port it was given.
    RefreshProject& redirected = Project(QStringLiteral("10000000026"), QStringLiteral("redir"));
    Run(redirected, nmRefresh);
    EXPECT_EQ(redirected.NetError, neNone);
    EXPECT_TRUE(redirected.Redirected);
    EXPECT_EQ(redirected.RedirectPort, sim_.DataPort());
    EXPECT_EQ(redirected.IO().Vars.size(), 4u);

    // The 40 IO clients are all listed, yet IO() still gives the first one, IO01, with its 5
    // variables.
    RefreshProject& many = Project(QStringLiteral("10000000017"), QStringLiteral("io40"));
    Run(many, nmRefresh);
    EXPECT_EQ(many.NetError, neNone);
    EXPECT_EQ(many.clientsKnown, 1);
    EXPECT_EQ(many.IOClients.size(), 40u);
    EXPECT_EQ(many.ClientPri, 1);
    EXPECT_EQ(many.IO().Name, "IO01");
    EXPECT_EQ(many.IO().Vars.size(), 5u);
}

TEST_F(LinkDevSim, RefusalsEndInTheirErrors) {
    const struct {
        const char* serial;
        const char* password;
        TNetErrorIndex error;
    } cases[] = {
        {"10000000008", "wrong", nePassword},
        {"12345678903", "any", neSerial},
        {"10000000035", "trans", neTransparent},
    };
    // Every case appends another project to the same cfg_, so projects accumulate; the serial in
    // the failure message tells which case failed.
    for (const auto& c : cases) {
        RefreshProject& prj = Project(c.serial, c.password);
        Run(prj, nmRefresh);
        EXPECT_EQ(prj.NetError, c.error) << c.serial;
    }
}

TEST_F(LinkDevSim, ManagementCommandReachesTheServer) {
    RefreshProject& prj = Project(QStringLiteral("10000000008"), QStringLiteral("high"));
    // The command holds non-ASCII text, so the check below also covers its encoding on the way to
    // the simulator.
    prj.ManageCommand = QStringLiteral("PASS2=新密码;SPEED=1");
    Run(prj, nmManage);
    EXPECT_EQ(prj.NetError, neNone);
    // The simulator's control query returns the management commands it received; exactly one must
    // have arrived.
    const QJsonArray commands = sim_.Control(R"({"cmd":"manage"})")["commands"].toArray();
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands[0].toObject()["serial"].toString(), QStringLiteral("10000000008"));
    EXPECT_EQ(commands[0].toObject()["text"].toString(), QStringLiteral("PASS2=新密码;SPEED=1"));
}

// Uses no fixture because it needs its own simulator started from a lossy copy of the plant.
TEST(LinkDevSimLoss, RefreshCompletesUnderSeededLoss) {
    QFile file(kPlant);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject plant = QJsonDocument::fromJson(file.readAll()).object();
    // A loss of 0.2 in both directions, with seed 11 given to the simulator's faults.
    plant["faults"] = QJsonObject{
        {"seed", 11}, {"toServer", QJsonObject{{"loss", 0.2}}}, {"toClient", QJsonObject{{"loss", 0.2}}}};
    const QString path = testenv::FreshDir(QStringLiteral("lossy")) + QStringLiteral("/plant.json");
    testenv::WriteFile(path, QJsonDocument(plant).toJson());

    DevSimRunner sim;
    ASSERT_TRUE(sim.Start(path));
    LinkConfig cfg;
    cfg.Projects.push_back(cfg.NewNetPrj());
    auto& prj = static_cast<RefreshProject&>(*cfg.Projects.back());
    prj.Name = QStringLiteral("10000000008");
    prj.Password = QStringLiteral("high");
    prj.Address = QStringLiteral("127.0.0.1");
    prj.Port = sim.LoginPort();
    prj.StartOperation(nmRefresh);
    // Twice Run's default deadline, since lost datagrams must be retried.
    const QDeadlineTimer deadline(120000);
    while (prj.NetState != nsDone && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        prj.CheckTimeouts();
    }
    ASSERT_EQ(prj.NetState, nsDone);
    EXPECT_EQ(prj.NetError, neNone);
    EXPECT_EQ(prj.IO().Vars.size(), 100u);
    // At least one retry on the project or its IO server shows the refresh recovered from loss
    // rather than meeting none.
    EXPECT_GT(prj.Stats.Retries + prj.IO().Stats.Retries, 0u);
    // The simulator's own drop counts confirm datagrams really were dropped.
    const QJsonObject stats = sim.Control(R"({"cmd":"stats"})");
    EXPECT_GT(
        stats["toServer"].toObject()["dropped"].toInt() + stats["toClient"].toObject()["dropped"].toInt(), 0);
}
