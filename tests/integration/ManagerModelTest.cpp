// The manager's configuration model against the simulated plant over loopback: real sockets, the
// receive rings and the event loop; refreshes of one and of all devices, adding a device, and the
// remote management of a device.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/ServerLog.h"
#include "manager/model/DevManageSession.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>

#include <functional>

namespace {

// The same plant fixture as the device-link tests.
const QString kPlant = QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json");

// A headless window: the editor fills in what the test says; the waiting dialog is the model's.
class HeadlessView : public TOpcCfgMgrView {
  public:
    // Without an edit callback the editor counts as cancelled.
    bool OpenEditor(TOpcCfgPrj& prj) override { return edit && edit(prj); }
    // Without a wait callback the view's own WaitForRefresh runs; the fault test replaces it to
    // drive the event loop itself.
    void WaitForRefresh(TOpcCfgPrj& prj) override {
        if (wait) {
            wait(prj);
        } else {
            TOpcCfgMgrView::WaitForRefresh(prj);
        }
    }
    // Each SetBusy value is recorded in order, so tests compare whole sequences such as {true,
    // false}.
    void SetBusy(bool value) override { busy.push_back(value); }
    // Only the ok flag of each save is recorded; the message is ignored.
    void ConfigSaved(bool ok, const QString&) override { saves.push_back(ok); }

    std::function<bool(TOpcCfgPrj&)> edit;
    std::function<void(TOpcCfgPrj&)> wait;
    std::vector<bool> busy;
    std::vector<bool> saves;
};

// Plant-test.json with its servers' faults replaced.
QString PlantWithFaults(const QString& name, const QJsonObject& faults) {
    QFile file(kPlant);
    // EXPECT rather than ASSERT because the function returns a value; on failure it goes on with
    // an empty plant object.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject plant = QJsonDocument::fromJson(file.readAll()).object();
    // The whole faults object is replaced, not merged.
    plant["faults"] = faults;
    const QString path = testenv::FreshDir(name) + QStringLiteral("/plant.json");
    testenv::WriteFile(path, QJsonDocument(plant).toJson());
    return path;
}

class ManagerModel : public ::testing::Test {
  protected:
    void SetUp() override { Begin(kPlant); }

    // The manager is built over context_ and view_, which are declared before mgr_ and therefore
    // outlive it.
    void Begin(const QString& plant) {
        ASSERT_TRUE(sim_.Start(plant));
        mgr_ = std::make_unique<TOpcCfgMgr>(context_, view_);
        // A fresh directory for each test, so Reread sees only what this test saved.
        mgr_->FileName = testenv::FreshDir(QStringLiteral("manager-model")) + QStringLiteral("/VekOpc.Dat");
    }

    // Sets a Net project up for a device of the plant.
    void Fill(TOpcCfgPrj& prj, const QString& serial, const QString& password) const {
        prj.Name = serial;
        prj.Password = password;
        prj.DispName = serial;
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = sim_.LoginPort();
    }
    // The appended project sits at index ProjectCount() - 1.
    TOpcCfgPrj& AddNet(const QString& serial, const QString& password) {
        mgr_->Projects.push_back(mgr_->NewNetPrj());
        TOpcCfgPrj& prj = mgr_->Project(mgr_->ProjectCount() - 1);
        Fill(prj, serial, password);
        return prj;
    }

    // Runs the event loop until a refresh of all devices has ended.
    void RunUntilRefreshedAll(int timeoutMs = 60000) {
        const QDeadlineTimer deadline(timeoutMs);
        // Only polls IsRefreshingAll; unlike a single refresh, nothing waits for the refresh of
        // all devices but this loop.
        while (mgr_->IsRefreshingAll() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ASSERT_FALSE(mgr_->IsRefreshingAll());
    }

    // Loads the saved file into a separate plain configuration, so comparisons check what reached
    // disk rather than the manager's memory.
    std::unique_ptr<TOpcPlainCfgFile> Reread() const {
        auto cfg = std::make_unique<TOpcPlainCfgFile>();
        EXPECT_TRUE(LoadFromFile(*cfg, mgr_->FileName));
        return cfg;
    }

    DevSimRunner sim_;
    TLinkContext context_;
    HeadlessView view_;
    std::unique_ptr<TOpcCfgMgr> mgr_;
};

}  // namespace

TEST_F(ManagerModel, RefreshWithAndWithoutARedirect) {
    const struct {
        const char* serial;
        const char* password;
        bool redirected;
        const char* ioName;
        std::size_t vars;
        int priority;
    } cases[] = {
        {"10000000008", "high", false, "Main", 100, 2},
        {"10000000026", "redir", true, "Redirected", 4, 0},
    };
    for (const auto& c : cases) {
        TOpcCfgPrj& prj = AddNet(c.serial, c.password);
        // RefreshProject must return with the project already at nsDone, the view's default
        // WaitForRefresh doing the waiting.
        EXPECT_TRUE(mgr_->RefreshProject(prj)) << c.serial;
        EXPECT_EQ(prj.NetState, nsDone);
        EXPECT_EQ(prj.Redirected, c.redirected);
        EXPECT_EQ(prj.ClientPri, c.priority);
        EXPECT_EQ(prj.Server_RefreshDelayMS, 1000);
        ASSERT_EQ(prj.IOServers.size(), 1u);
        EXPECT_EQ(prj.IO(0).Name, QString::fromUtf8(c.ioName));
        EXPECT_EQ(prj.IO(0).Vars.size(), c.vars);
        EXPECT_EQ(prj.IO(0).StrMD5.size(), 32);
    }
    // One successful save for each refresh.
    EXPECT_EQ(view_.saves, (std::vector<bool>{true, true}));
    const auto cfg = Reread();
    ASSERT_EQ(cfg->Projects.size(), 2u);
    // Each stored project must match the one in memory at the same index.
    for (std::size_t i = 0; i < 2; ++i) {
        const TOpcCfgPrj& prj = mgr_->Project(i);
        ASSERT_EQ(cfg->Projects[i]->IOServers.size(), 1u);
        EXPECT_EQ(cfg->Projects[i]->IOServers[0]->Name, prj.IO(0).Name);
        EXPECT_EQ(cfg->Projects[i]->IOServers[0]->Vars, prj.IO(0).Vars);
        EXPECT_EQ(cfg->Projects[i]->IOServers[0]->StrMD5, prj.IO(0).StrMD5);
        EXPECT_EQ(cfg->Projects[i]->ClientPri, prj.ClientPri);
    }
}

TEST_F(ManagerModel, ANormalRefreshKeepsTheStoredVariablesAForcedOneFetchesThem) {
    TOpcCfgPrj& prj = AddNet(QStringLiteral("10000000008"), QStringLiteral("high"));
    ASSERT_TRUE(mgr_->RefreshProject(prj));
    // The device's first variable and digest, kept to tell later whether a refresh fetched the
    // dictionary again.
    const TOpcCfgVar device = prj.IO(0).Vars[0];
    const QString digest = prj.IO(0).StrMD5;
    // A local rename that a fetch would overwrite and a skipped fetch would keep.
    prj.IO(0).Vars[0].Name = QStringLiteral("本地改名");

    QStringList log;
    // The observer collects link log lines; "Dict Not Change!" marks the refresh that found the
    // dictionary unchanged.
    SetLinkLogObserver([&log](const QString& line) { log << line; });
    ASSERT_TRUE(mgr_->RefreshProject(prj));
    EXPECT_EQ(prj.IO(0).Vars[0].Name, QStringLiteral("本地改名"));
    EXPECT_TRUE(log.contains(QStringLiteral("Dict Not Change!")));

    log.clear();
    mgr_->RefreshAllProjects(true);
    EXPECT_TRUE(mgr_->ForceDictReload());
    RunUntilRefreshedAll();
    // Removed once the forced refresh ends, so later refreshes add nothing to log.
    SetLinkLogObserver(nullptr);
    EXPECT_FALSE(log.contains(QStringLiteral("Dict Not Change!")));
    EXPECT_EQ(prj.IO(0).Vars[0], device);
    EXPECT_EQ(prj.IO(0).Vars.size(), 100u);
    EXPECT_EQ(prj.IO(0).StrMD5, digest);
    EXPECT_FALSE(mgr_->ForceDictReload());
    // Single refreshes leave busy untouched; only the refresh of all devices sets it and clears
    // it.
    EXPECT_EQ(view_.busy, (std::vector<bool>{true, false}));

    // A changed dictionary is fetched by a normal refresh.
    sim_.Control(R"({"cmd":"dictchange","serial":"10000000008"})");
    prj.IO(0).Vars[0].Name = QStringLiteral("本地改名");
    // After the simulator changed the device's dictionary, even an unforced refresh fetches it:
    // the rename is undone and the digest differs.
    ASSERT_TRUE(mgr_->RefreshProject(prj));
    EXPECT_EQ(prj.IO(0).Vars[0], device);
    EXPECT_NE(prj.IO(0).StrMD5, digest);
}

TEST_F(ManagerModel, RefreshAllWithNetAndComProjects) {
    TOpcCfgPrj& plain = AddNet(QStringLiteral("10000000008"), QStringLiteral("mid"));
    mgr_->Projects.push_back(mgr_->NewComPrj());
    // The Com project sits second in memory.
    TOpcCfgPrj& com = mgr_->Project(1);
    TOpcCfgPrj& redirected = AddNet(QStringLiteral("10000000026"), QStringLiteral("redir"));
    TOpcCfgPrj& refused = AddNet(QStringLiteral("10000000008"), QStringLiteral("wrong"));

    // Returns before the refresh ends: the Com project is already at rest, the first Net project
    // still in progress.
    mgr_->RefreshAllProjects(false);
    EXPECT_TRUE(com.IsAtRest());
    EXPECT_FALSE(plain.IsAtRest());
    EXPECT_EQ(view_.busy, std::vector<bool>{true});
    RunUntilRefreshedAll();

    EXPECT_EQ(view_.busy, (std::vector<bool>{true, false}));
    // One save for the whole refresh, however many devices it covered.
    EXPECT_EQ(view_.saves, std::vector<bool>{true});
    EXPECT_EQ(plain.NetError, neNone);
    EXPECT_EQ(plain.ClientPri, 1);
    EXPECT_EQ(plain.IO(0).Vars.size(), 100u);
    EXPECT_EQ(redirected.IO(0).Vars.size(), 4u);
    // The wrong password ends in nePassword and leaves the project with no IO servers.
    EXPECT_EQ(refused.NetError, nePassword);
    EXPECT_TRUE(refused.IOServers.empty());
    EXPECT_TRUE(com.IOServers.empty());
    const auto cfg = Reread();
    ASSERT_EQ(cfg->Projects.size(), 4u);  // Net projects first, then the Com project
    // The Com project is stored last although it was added second, so indices 0 and 1 in the file
    // are the first two Net projects.
    EXPECT_EQ(cfg->Projects[3]->ComType, pkCom);
    EXPECT_EQ(cfg->Projects[0]->IOServers[0]->Vars, plain.IO(0).Vars);
    EXPECT_EQ(cfg->Projects[1]->IOServers[0]->Vars, redirected.IO(0).Vars);
}

TEST_F(ManagerModel, AddingANetDeviceWithAndWithoutTheAutoRefresh) {
    // Both passes use the same manager, so the second adds a second project, which is why the
    // stored last project is compared.
    for (const bool autoRefresh : {true, false}) {
        view_.saves.clear();
        // The editor fills in the device and sets AutoRefreshAfterAdd while it is open, before
        // AddNetProject decides whether to refresh.
        view_.edit = [&](TOpcCfgPrj& prj) {
            Fill(prj, QStringLiteral("10000000008"), QStringLiteral("high"));
            mgr_->AutoRefreshAfterAdd = autoRefresh;
            return true;
        };
        TOpcCfgPrj* prj = mgr_->AddNetProject();
        ASSERT_NE(prj, nullptr);
        // With the auto refresh, the add and the refresh each save; without it only the add saves.
        EXPECT_EQ(view_.saves.size(), autoRefresh ? 2u : 1u);
        EXPECT_EQ(prj->IOServers.size(), autoRefresh ? 1u : 0u);
        EXPECT_EQ(Reread()->Projects.back()->IOServers.size(), prj->IOServers.size());
    }
}

// Replies come late, and the device falls silent once its dictionary is being fetched.
TEST(ManagerModelFaults, AFailureDuringEnumerationLeavesNoVariables) {
    // Uses no fixture because the plant needs its faults from the start.
    DevSimRunner sim;
    ASSERT_TRUE(
        sim.Start(PlantWithFaults(QStringLiteral("slow-plant"),
                                  QJsonObject{{"seed", 3}, {"toClient", QJsonObject{{"delayMs", 150}}}})));
    TLinkContext context;
    HeadlessView view;
    TOpcCfgMgr mgr(context, view);
    mgr.FileName = testenv::FreshDir(QStringLiteral("enum-failure")) + QStringLiteral("/VekOpc.Dat");
    mgr.Projects.push_back(mgr.NewNetPrj());
    TOpcCfgPrj& prj = mgr.Project(0);
    prj.Name = QStringLiteral("10000000008");
    prj.Password = QStringLiteral("high");
    prj.Address = QStringLiteral("127.0.0.1");
    prj.Port = sim.LoginPort();

    bool silenced = false;
    // Replaces the default wait: drives the event loop in 5 ms slices and silences the device the
    // first time its IO server is seen enumerating variables; silenced keeps that to one control
    // call.
    view.wait = [&](TOpcCfgPrj& p) {
        const QDeadlineTimer deadline(60000);
        while (!p.IsAtRest() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!silenced && !p.IOServers.empty() && p.IO(0).IOState == isEnumVars) {
                sim.Control(R"({"cmd":"fault","serial":"10000000008","kind":"silent","on":true})");
                silenced = true;
            }
        }
    };
    // The refresh reports failure, yet the project itself ends done and without error; the failure
    // is recorded on its IO server as neComm.
    EXPECT_FALSE(mgr.RefreshProject(prj));

    EXPECT_TRUE(silenced);
    EXPECT_EQ(prj.NetState, nsDone);
    EXPECT_EQ(prj.NetError, neNone);
    ASSERT_EQ(prj.IOServers.size(), 1u);
    EXPECT_EQ(prj.IO(0).IOError, neComm);
    // No partly fetched variables remain, in memory or in the saved file.
    EXPECT_TRUE(prj.IO(0).Vars.empty());
    auto cfg = std::make_unique<TOpcPlainCfgFile>();
    ASSERT_TRUE(LoadFromFile(*cfg, mgr.FileName));
    EXPECT_TRUE(cfg->Projects[0]->IOServers[0]->Vars.empty());
}

namespace {

// Runs the event loop until the project's login has come to rest.
void RunUntilAtRest(const TDevManageSession& session) {
    const QDeadlineTimer deadline(30000);
    while (!session.IsAtRest() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(session.IsAtRest());
}

}  // namespace

TEST_F(ManagerModel, RemoteManagementSendsTheCommandAndTakesOverTheOwnPassword) {
    TOpcCfgPrj& prj = AddNet(QStringLiteral("10000000008"), QStringLiteral("high"));
    TDevManageSession session(prj);
    // StartLogin only begins the login; the event loop must run until the session is at rest.
    session.StartLogin();
    RunUntilAtRest(session);
    ASSERT_TRUE(session.LoginSucceeded());
    const TManageRights rights = session.Rights();
    // The high password grants all five rights.
    EXPECT_TRUE(rights.HighPass && rights.MidPass && rights.LowPass && rights.RefreshMin &&
                rights.NetCfgMode);

    TManageChoice choice;
    choice.High = true;
    choice.HighPass = QStringLiteral("newhigh1");
    choice.Mode = true;
    choice.Refresh = true;
    choice.RefreshTenths = QStringLiteral("30");
    // An empty Refusal means the command was accepted for sending; the session is then run to rest
    // again.
    const TManageCommand command = session.Send(choice);
    ASSERT_TRUE(command.Refusal.isEmpty());
    RunUntilAtRest(session);
    ASSERT_TRUE(session.CommandSucceeded());
    // On success the new high password becomes the project's own.
    EXPECT_EQ(prj.Password, QStringLiteral("newhigh1"));
    session.Close();

    const QJsonArray sent = sim_.Control(R"({"cmd":"manage"})")["commands"].toArray();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject()["serial"].toString(), QStringLiteral("10000000008"));
    // The choices become lines joined by CR LF: the high password, the mode as NC=G and the
    // refresh time in tenths.
    EXPECT_EQ(sent[0].toObject()["text"].toString(), QStringLiteral("HP=newhigh1\r\nNC=G\r\nRD=30"));
    EXPECT_EQ(view_.saves, std::vector<bool>{true});
    const auto saved = Reread();
    EXPECT_EQ(saved->Projects[0]->Password, QStringLiteral("newhigh1"));
    // 30 tenths of a second are stored as 3000 ms.
    EXPECT_EQ(saved->Projects[0]->Server_RefreshDelayMS, 3000);
}

TEST_F(ManagerModel, RemoteManagementAtLowPriorityAndWithAWrongPassword) {
    TOpcCfgPrj& low = AddNet(QStringLiteral("10000000008"), QStringLiteral("low"));
    TDevManageSession lowSession(low);
    lowSession.StartLogin();
    RunUntilAtRest(lowSession);
    ASSERT_TRUE(lowSession.LoginSucceeded());
    const TManageRights rights = lowSession.Rights();
    // The low password grants only the right to change the low password.
    EXPECT_FALSE(rights.HighPass || rights.MidPass || rights.RefreshMin || rights.NetCfgMode);
    EXPECT_TRUE(rights.LowPass);
    // The management login fails once the password no longer opens the device: nothing taken over.
    TManageChoice choice;
    choice.Low = true;
    choice.LowPass = QStringLiteral("newlow12");
    low.Password = QStringLiteral("wrong");
    ASSERT_TRUE(lowSession.Send(choice).Refusal.isEmpty());
    RunUntilAtRest(lowSession);
    // The failed command leaves the project's password as it was, sets no project error, and the
    // simulator records no command.
    EXPECT_FALSE(lowSession.CommandSucceeded());
    EXPECT_EQ(low.Password, QStringLiteral("wrong"));
    lowSession.Close();
    EXPECT_EQ(low.NetError, neNone);
    EXPECT_TRUE(sim_.Control(R"({"cmd":"manage"})")["commands"].toArray().isEmpty());

    TOpcCfgPrj& wrong = AddNet(QStringLiteral("10000000017"), QStringLiteral("nothing"));
    TDevManageSession wrongSession(wrong);
    wrongSession.StartLogin();
    RunUntilAtRest(wrongSession);
    // This serial does not accept the password "nothing", so the login fails.
    EXPECT_FALSE(wrongSession.LoginSucceeded());
    wrongSession.Close();
}
