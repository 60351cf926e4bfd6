// The manager's configuration model on the fake clock and the capturing transport: the refresh of
// one device and of all devices, how each operation ends (tree, save, server stop), and the file.

#include "ManagerTestSupport.h"
#include "common/OpcCfgPlain.h"
#include "manager/model/DevManageSession.h"
#include "manager/model/OpcServerControl.h"
#include "platform/Registry.h"
#include "platform/WindowChannel.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

using mgrtest::MgrHarness;

namespace {

// The shared file as another program reads it.
std::unique_ptr<TOpcPlainCfgFile> Reread(const QString& file) {
    // Loads the saved file into a separate plain configuration object, so assertions check what
    // reached the disk rather than the manager's memory.
    auto cfg = std::make_unique<TOpcPlainCfgFile>();
    EXPECT_TRUE(LoadFromFile(*cfg, file));
    return cfg;
}

// Packet types in the order they were sent, so a whole exchange can be compared with one expected
// list.
std::vector<std::uint16_t> Types(const std::vector<TQmPacket>& packets) {
    std::vector<std::uint16_t> types;
    for (const TQmPacket& p : packets) {
        types.push_back(p.Type());
    }
    return types;
}

}  // namespace

// Each factory sets ComType and the defaults of its kind: COM gets port 1, 19200 baud and slave 1,
// and COM and LAN get OptLevel 1. All three have an empty IpName, the manager as Owner, and an IO
// server factory that makes TOpcCfgIOServer.
TEST(OpcCfgMgr, FactoriesGiveEachKindItsDefaults) {
    MgrHarness h(QStringLiteral("factories"));
    const struct {
        std::unique_ptr<TOpcNetClientCfg> prj;
        std::int32_t kind, number, baud, slave, optLevel;
    } cases[] = {
        {h.mgr->NewNetPrj(), pkNet, 0, 0, 0, 0},
        {h.mgr->NewComPrj(), pkCom, 1, 19200, 1, 1},
        {h.mgr->NewLanPrj(), pkLan, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // The factories return the base TOpcNetClientCfg, but the manager's projects must really
        // be TOpcCfgPrj.
        auto* prj = dynamic_cast<TOpcCfgPrj*>(c.prj.get());
        ASSERT_NE(prj, nullptr);
        EXPECT_EQ(prj->ComType, c.kind);
        EXPECT_EQ(prj->ComNumber, c.number);
        EXPECT_EQ(prj->ComBaud, c.baud);
        EXPECT_EQ(prj->ComSlaveID, c.slave);
        EXPECT_EQ(prj->OptLevel, c.optLevel);
        EXPECT_TRUE(prj->IpName.isEmpty());
        EXPECT_EQ(prj->Owner, h.mgr.get());
        EXPECT_NE(dynamic_cast<TOpcCfgIOServer*>(prj->NewIOServer().get()), nullptr);
    }
}

// With NoSavePass set, the file holds no EPass. The password is read back scrambled from the
// manager's registry key under the project's Name, nothing is stored under kServerPasswordKey, and
// LoadConfig restores it.
TEST(OpcCfgMgr, SavedPasswordsLiveUnderTheManagersKey) {
    MgrHarness h(QStringLiteral("passwords"));
    TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"), QStringLiteral("口令pw"));
    prj.NoSavePass = true;
    ASSERT_TRUE(h.mgr->SaveConfig());

    EXPECT_FALSE(testenv::ReadFile(h.mgr->FileName).contains("EPass"));
    EXPECT_EQ(UnscramblePassword(platform::RegReadString(platform::RegRoot::LocalMachine,
                                                         QStringLiteral("Software\\QSTOR\\DAZA"), prj.Name)),
              QStringLiteral("口令pw"));
    EXPECT_TRUE(
        platform::RegReadString(platform::RegRoot::LocalMachine, kServerPasswordKey, prj.Name).isEmpty());

    ASSERT_TRUE(h.mgr->LoadConfig());
    ASSERT_EQ(h.mgr->ProjectCount(), 1u);
    EXPECT_EQ(h.mgr->Project(0).Password, QStringLiteral("口令pw"));
}

TEST(OpcCfgMgr, RefreshLearnsTheDeviceClosesItsConnectionAndSaves) {
    MgrHarness h(QStringLiteral("refresh"));
    TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
    // The view's waiting dialog plays the server, so RefreshProject returns only after the whole
    // exchange.
    h.ServeWhileWaiting();

    EXPECT_TRUE(h.mgr->RefreshProject(prj));

    EXPECT_EQ(prj.NetState, nsDone);
    EXPECT_EQ(prj.NetError, neNone);
    EXPECT_EQ(prj.ClientPri, 2);
    EXPECT_EQ(prj.Server_RefreshDelayMS, 2000);
    ASSERT_EQ(prj.IOServers.size(), 1u);
    TOpcCfgIOServer& io = prj.IO(0);
    EXPECT_EQ(io.Name, QStringLiteral("Main"));
    EXPECT_EQ(io.IOState, isIdle);
    EXPECT_EQ(io.IOError, neNone);
    // StrMD5 is the server's checksum in ChecksumText form.
    EXPECT_EQ(io.StrMD5, h.server.ChecksumHex());
    // All twelve dictionary entries arrive, over two enumeration pages.
    ASSERT_EQ(io.Vars.size(), 12u);
    EXPECT_EQ(io.Vars[11].Name, QStringLiteral("V12"));

    // The last two packets: the IO server's close request to its device, then the project leaving.
    const std::vector<TQmPacket>& sent = h.Sent(prj);
    ASSERT_GE(sent.size(), 2u);
    // The close request goes to the server's ioId 7 and carries no data, so its length is the
    // header alone.
    const TQmPacket& close = sent[sent.size() - 2];
    EXPECT_EQ(close.Type(), ptIOClose);
    EXPECT_EQ(close.RemoteID(), 7u);
    EXPECT_EQ(close.DataLen(), 0);
    EXPECT_EQ(close.Length, TQmPacket::kHeaderSize);
    // The ScriptedServer leaves both of these packets unanswered by design. The NetNAK to remote 0
    // is the project leaving its login server.
    EXPECT_EQ(sent.back().Type(), ptNetNAK);
    EXPECT_EQ(sent.back().RemoteID(), 0u);

    // A single refresh waits once and saves once successfully, and never marks the view busy.
    EXPECT_EQ(h.view.waits, 1);
    EXPECT_EQ(h.view.saves, std::vector<bool>{true});
    EXPECT_TRUE(h.view.busy.empty());
    // Rereading shows that the learned priority, delay, variables and checksum all reached the
    // file.
    const auto cfg = Reread(h.mgr->FileName);
    ASSERT_EQ(cfg->Projects.size(), 1u);
    EXPECT_EQ(cfg->Projects[0]->ClientPri, 2);
    EXPECT_EQ(cfg->Projects[0]->Server_RefreshDelayMS, 2000);
    ASSERT_EQ(cfg->Projects[0]->IOServers.size(), 1u);
    EXPECT_EQ(cfg->Projects[0]->IOServers[0]->Vars, io.Vars);
    EXPECT_EQ(cfg->Projects[0]->IOServers[0]->StrMD5, io.StrMD5);

    // At rest, packets are ignored without being counted.
    const std::uint64_t received = prj.Stats.PacketsReceived;
    // Replaying the first sent packet once the project is at rest leaves PacketsReceived
    // unchanged.
    prj.OnReceive(sent.front());
    EXPECT_EQ(prj.Stats.PacketsReceived, received);
}

// An empty IO client list puts neNoLoginInfo on the stored IO server and keeps that server's name
// and variable. Without an IO server, the project itself gets neNoLoginInfo. Either way the
// refresh returns false but still saves.
TEST(OpcCfgMgr, AnEmptyDeviceListEndsInNoLoginInformation) {
    const struct {
        bool hasIOServer;
        TNetErrorIndex netError, ioError;
    } cases[] = {{true, neNone, neNoLoginInfo}, {false, neNoLoginInfo, neNone}};
    for (const auto& c : cases) {
        MgrHarness h(QStringLiteral("empty-list"));
        TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
        if (c.hasIOServer) {
            prj.IOServers.push_back(prj.NewIOServer());
            prj.IO(0).Name = QStringLiteral("Kept");
            prj.IO(0).Vars.push_back(TOpcCfgVar{1, QStringLiteral("a"), 2, 0, 4, false});
        }
        h.server.listDevice = false;
        h.ServeWhileWaiting();

        EXPECT_FALSE(h.mgr->RefreshProject(prj));

        EXPECT_EQ(prj.NetState, nsDone);
        EXPECT_EQ(prj.NetError, c.netError);
        ASSERT_EQ(prj.IOServers.size(), c.hasIOServer ? 1u : 0u);
        if (c.hasIOServer) {
            EXPECT_EQ(prj.IO(0).IOError, c.ioError);
            EXPECT_EQ(prj.IO(0).Name, QStringLiteral("Kept"));
            EXPECT_EQ(prj.IO(0).Vars.size(), 1u);
        }
        EXPECT_EQ(h.view.saves, std::vector<bool>{true});
    }
}

// The second enumeration page is answered with DevNAK. The IO server ends with neComm and with
// both its variables and StrMD5 cleared, the project error stays neNone, and the file holds no
// variables either.
TEST(OpcCfgMgr, AFailureDuringEnumerationLeavesNoVariables) {
    MgrHarness h(QStringLiteral("enum-failure"));
    TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
    prj.IOServers.push_back(prj.NewIOServer());
    prj.IO(0).Vars.assign(3, TOpcCfgVar{1, QStringLiteral("old"), 2, 0, 4, false});
    h.server.nakEnumPage = 1;
    h.ServeWhileWaiting();

    EXPECT_FALSE(h.mgr->RefreshProject(prj));

    EXPECT_EQ(prj.NetState, nsDone);
    EXPECT_EQ(prj.NetError, neNone);
    EXPECT_EQ(prj.IO(0).IOError, neComm);
    EXPECT_TRUE(prj.IO(0).Vars.empty());
    EXPECT_TRUE(prj.IO(0).StrMD5.isEmpty());
    const auto cfg = Reread(h.mgr->FileName);
    EXPECT_TRUE(cfg->Projects[0]->IOServers[0]->Vars.empty());
}

// Every refresh and management login ends with its error: the manager's timer drives the
// time-outs (three login requests 4 x NetDelay apart, then the fault), and what cannot go on ends
// at once.
TEST(OpcCfgMgr, EveryRefreshAndManagementLoginEndsWithItsError) {
    const struct {
        const char* label;
        bool answers;
        std::optional<QString> redirect;
        std::uint32_t ioId;
        TNetErrorIndex error;
        std::vector<std::uint16_t> sent;  // by a refresh
    } cases[] = {
        {"no answer", false, std::nullopt, 7, neComm, {ptLoginReq, ptLoginReq, ptLoginReq, ptNetNAK}},
        {"redirect to an empty host",
         true,
         QStringLiteral(":7250"),
         7,
         neComm,
         {ptLoginReq, ptLoginAnswer, ptNetNAK}},
        {"only IO client has ID 0",
         true,
         std::nullopt,
         0,
         neNoLoginInfo,
         {ptLoginReq, ptLoginAnswer, ptQueryIOClient, ptNetNAK}},
    };
    // Three login attempts spaced 4 × 1000 ms apart bound how long an unanswered login may run.
    constexpr std::int64_t kRetryBudgetMs = 3 * 4 * 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool refresh : {true, false}) {
            // A management login stops before the IO client query, so the ID-0 case applies to
            // refreshes only.
            if (!refresh && c.ioId == 0) {
                continue;  // a management login asks for no IO clients
            }
            MgrHarness h(QStringLiteral("wait-ends"));
            h.server.redirect = c.redirect;
            h.server.ioId = c.ioId;
            TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
            std::int64_t passed = 0;
            // play answers whatever was sent (when the case answers), then runs the manager's
            // timer up to twice the retry budget.
            const auto play = [&](TOpcCfgPrj& p) {
                if (c.answers) {
                    h.Serve(p);
                }
                passed = h.RunClockUntilRest(p, 2 * kRetryBudgetMs);
            };
            if (refresh) {
                h.view.wait = play;
                EXPECT_FALSE(h.mgr->RefreshProject(prj));
                EXPECT_EQ(Types(h.Sent(prj)), c.sent);
            } else {
                // The management path starts its login directly and plays the server itself,
                // without a waiting dialog.
                TDevManageSession manage(prj);
                manage.StartLogin();
                play(prj);
                EXPECT_FALSE(manage.LoginSucceeded());
            }
            EXPECT_TRUE(prj.IsAtRest());
            EXPECT_EQ(prj.NetError, c.error);
            // Answered cases must already be at rest when the clock starts, so passed stays 0.
            // Unanswered ones must stop within the budget plus one 2100 ms step.
            EXPECT_LE(passed, c.answers ? 0 : kRetryBudgetMs + 2100);
        }
    }
}

// With only COM and LAN projects, nothing connects: no busy mark, no save and no transport opened.
// ForceDictReload still stays set, while with no projects at all it is not set.
TEST(OpcCfgMgr, RefreshingAllLocalProjectsDoesNothing) {
    MgrHarness h(QStringLiteral("local-only"));
    h.AddLocal(pkCom);
    h.AddLocal(pkLan);
    h.mgr->RefreshAllProjects(true);
    EXPECT_TRUE(h.mgr->Project(0).IsAtRest());
    EXPECT_TRUE(h.mgr->Project(1).IsAtRest());
    EXPECT_FALSE(h.mgr->IsRefreshingAll());
    EXPECT_TRUE(h.view.busy.empty());
    EXPECT_TRUE(h.view.saves.empty());
    EXPECT_TRUE(h.opened.isEmpty());
    EXPECT_TRUE(h.mgr->ForceDictReload());  // until the next time all projects come to rest

    // Nothing at all without projects.
    MgrHarness empty(QStringLiteral("no-projects"));
    empty.mgr->RefreshAllProjects(true);
    EXPECT_FALSE(empty.mgr->ForceDictReload());
}

TEST(OpcCfgMgr, RefreshingAllEndsWhenTheLastNetProjectRests) {
    MgrHarness h(QStringLiteral("refresh-all"));
    TOpcCfgPrj& com = h.AddLocal(pkCom);
    // The empty password makes this project end at once with neNoPassword, before any exchange.
    TOpcCfgPrj& failing = h.AddNet(QStringLiteral("10000000008"), QString());  // error 8 at once
    TOpcCfgPrj& net = h.AddNet(QStringLiteral("10000000017"));
    // At the moment failing ends, net still looks at rest. The test expects the refresh-all to go
    // on and start net (nsConnecting) rather than end there.
    net.NetState = nsDone;  // at rest from an earlier refresh when the first project fails
    // The editor would accept, so the empty editorAdding below proves that no editor was opened
    // during the run.
    h.view.edit = [](TOpcCfgPrj&) { return true; };

    h.mgr->RefreshAllProjects(true);

    EXPECT_TRUE(h.mgr->IsRefreshingAll());
    EXPECT_TRUE(h.mgr->ForceDictReload());
    EXPECT_EQ(h.view.busy, std::vector<bool>{true});
    EXPECT_TRUE(failing.IsAtRest());
    EXPECT_EQ(failing.NetError, neNoPassword);
    EXPECT_TRUE(com.IsAtRest());
    EXPECT_EQ(net.NetState, nsConnecting);
    // Nothing else runs meanwhile.
    EXPECT_EQ(h.mgr->AddNetProject(), nullptr);
    EXPECT_EQ(h.mgr->AddComProject(), nullptr);
    EXPECT_FALSE(h.mgr->EditProject(com));
    EXPECT_FALSE(h.mgr->DeleteProject(com));
    EXPECT_FALSE(h.mgr->RefreshProject(net));
    EXPECT_FALSE(h.mgr->LoadConfig());
    EXPECT_TRUE(h.view.editorAdding.empty());
    EXPECT_TRUE(h.view.saves.empty());
    EXPECT_EQ(h.mgr->ProjectCount(), 3u);

    // Serving net lets the last net project rest. That ends the run: busy goes false, one save
    // follows and ForceDictReload is cleared.
    h.Serve(net);

    EXPECT_FALSE(h.mgr->IsRefreshingAll());
    EXPECT_FALSE(h.mgr->ForceDictReload());
    EXPECT_EQ(h.view.busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.view.saves, std::vector<bool>{true});
    EXPECT_EQ(net.IO(0).Vars.size(), 12u);
    // Every project with a connection leaves its server.
    EXPECT_EQ(h.Sent(failing).back().Type(), ptNetNAK);
    EXPECT_EQ(h.Sent(net).back().Type(), ptNetNAK);
}

// When every net project fails at the start, the busy mark is set and cleared within the same
// call, with a single save.
TEST(OpcCfgMgr, RefreshingAllEndsAtOnceWhenEveryNetProjectFailsAtTheStart) {
    MgrHarness h(QStringLiteral("refresh-all-fail"));
    h.AddNet(QStringLiteral("10000000008"), QString());
    h.AddNet(QStringLiteral("10000000017"), QString());
    h.mgr->RefreshAllProjects(false);
    EXPECT_FALSE(h.mgr->IsRefreshingAll());
    EXPECT_EQ(h.view.busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.view.saves, std::vector<bool>{true});
}

// The stored checksum equals the server's. An unforced refresh-all therefore enumerates nothing
// and keeps the one stored variable, while a forced one fetches both pages and replaces the list.
TEST(OpcCfgMgr, AForcedRefreshFetchesAnUnchangedDictionary) {
    MgrHarness h(QStringLiteral("forced"));
    TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
    prj.ClientPri = 2;
    prj.IOServers.push_back(prj.NewIOServer());
    prj.IO(0).StrMD5 = h.server.ChecksumHex();
    prj.IO(0).Vars.assign(1, TOpcCfgVar{1, QStringLiteral("stored"), 2, 0, 4, false});

    h.mgr->RefreshAllProjects(false);
    h.Serve(prj);
    EXPECT_EQ(h.server.enumPages, 0);
    EXPECT_EQ(prj.IO(0).Vars.size(), 1u);  // kept

    h.mgr->RefreshAllProjects(true);
    h.Serve(prj);
    EXPECT_EQ(h.server.enumPages, 2);  // IDs 1 to 12, nine to a page
    EXPECT_EQ(prj.IO(0).Vars.size(), 12u);
    EXPECT_FALSE(h.mgr->ForceDictReload());
    EXPECT_EQ(h.view.saves.size(), 2u);
}

TEST(OpcCfgMgr, AddingSavesWhenTheEditorClosesAndAgainAfterTheAutoRefresh) {
    const struct {
        int kind;
        bool confirm, autoRefresh;
        std::size_t saves;
        int waits;
    } cases[] = {
        {pkNet, true, true, 2, 1}, {pkNet, true, false, 1, 0}, {pkNet, false, true, 0, 0},
        {pkCom, true, true, 1, 0}, {pkLan, true, true, 1, 0},
    };
    for (const auto& c : cases) {
        MgrHarness h(QStringLiteral("add"));
        h.ServeWhileWaiting();
        // While adding, the editor sees EditorAdding set, and for a net project
        // AutoRefreshAfterAdd already true; the case then overrides AutoRefreshAfterAdd.
        h.view.edit = [&](TOpcCfgPrj& prj) {
            EXPECT_TRUE(h.mgr->EditorAdding);
            EXPECT_EQ(prj.ComType, c.kind);
            if (c.kind == pkNet) {
                EXPECT_TRUE(h.mgr->AutoRefreshAfterAdd);
            }
            prj.Name = QStringLiteral("10000000008");
            prj.Password = QStringLiteral("pw");
            prj.Address = QStringLiteral("login.test");
            h.mgr->AutoRefreshAfterAdd = c.autoRefresh;
            return c.confirm;
        };
        TOpcCfgPrj* added = c.kind == pkNet   ? h.mgr->AddNetProject()
                            : c.kind == pkCom ? h.mgr->AddComProject()
                                              : h.mgr->AddLanProject();
        EXPECT_EQ(added != nullptr, c.confirm);
        EXPECT_EQ(h.mgr->ProjectCount(), c.confirm ? 1u : 0u);
        EXPECT_EQ(h.view.saves.size(), c.saves) << c.kind << c.confirm << c.autoRefresh;
        EXPECT_EQ(h.view.waits, c.waits);
        // EditorAdding is cleared again whether the editor confirmed or cancelled.
        EXPECT_FALSE(h.mgr->EditorAdding);
        if (c.waits > 0) {
            EXPECT_EQ(added->IO(0).Vars.size(), 12u);
        }
    }
}

TEST(OpcCfgMgr, EditAndDelete) {
    MgrHarness h(QStringLiteral("edit"));
    TOpcCfgPrj& prj = h.AddNet(QStringLiteral("10000000008"));
    TOpcCfgPrj& odd = h.AddLocal(pkLan);
    // ComType 3 is no known kind, so editing it is refused without opening any editor.
    odd.ComType = 3;

    h.view.edit = [](TOpcCfgPrj& p) {
        p.DispName = QStringLiteral("锅炉房");
        return true;
    };
    EXPECT_TRUE(h.mgr->EditProject(prj));
    EXPECT_EQ(h.view.editorAdding, std::vector<bool>{false});
    EXPECT_EQ(h.view.saves.size(), 1u);
    EXPECT_EQ(Reread(h.mgr->FileName)->Projects[0]->DispName, QStringLiteral("锅炉房"));

    EXPECT_FALSE(h.mgr->EditProject(odd));  // no editor for that kind
    EXPECT_EQ(h.view.editorAdding.size(), 1u);
    // A null edit function makes OpenEditor return false, as a cancel; the edit is then refused
    // and nothing is saved.
    h.view.edit = nullptr;  // cancelled
    EXPECT_FALSE(h.mgr->EditProject(prj));
    EXPECT_EQ(h.view.saves.size(), 1u);

    MgrHarness other(QStringLiteral("edit-other"));
    // A project belonging to another manager cannot be deleted here; deleting its own project
    // saves and rebuilds the tree.
    EXPECT_FALSE(h.mgr->DeleteProject(other.AddNet(QStringLiteral("10000000017"))));
    EXPECT_TRUE(h.mgr->DeleteProject(prj));
    EXPECT_EQ(h.mgr->ProjectCount(), 1u);
    EXPECT_EQ(h.view.saves.size(), 2u);
    EXPECT_EQ(h.view.rebuilds, 2);
    EXPECT_EQ(Reread(h.mgr->FileName)->Projects.size(), 1u);
}

TEST(OpcCfgMgr, LoadConfigKeepsAnUnreadableFileAside) {
    MgrHarness h(QStringLiteral("load"));
    // A missing file loads as empty and still rebuilds the tree once.
    EXPECT_TRUE(h.mgr->LoadConfig());  // no file: empty
    EXPECT_EQ(h.mgr->ProjectCount(), 0u);
    EXPECT_EQ(h.view.rebuilds, 1);

    const QByteArray damaged("<?xml version=\"1.0\"?><broken");
    testenv::WriteFile(h.mgr->FileName, damaged);
    h.AddNet(QStringLiteral("10000000008"));
    QString why;
    // A damaged file fails to load with a reason and leaves the manager with no projects.
    EXPECT_FALSE(h.mgr->LoadConfig(&why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(h.mgr->ProjectCount(), 0u);

    // Not replaced until the view agrees; then kept aside.
    h.AddNet(QStringLiteral("10000000017"));
    // While the view refuses, every save asks again and fails, leaving the damaged file untouched
    // and no .bad copy. The agreeing save is the third ask, and it moves the damaged file to .bad.
    h.view.replaceAgreed = false;
    EXPECT_FALSE(h.mgr->SaveConfig());
    EXPECT_FALSE(h.mgr->SaveConfig());
    EXPECT_EQ(testenv::ReadFile(h.mgr->FileName), damaged);
    EXPECT_FALSE(QFile::exists(h.mgr->FileName + ".bad"));
    h.view.replaceAgreed = true;
    ASSERT_TRUE(h.mgr->SaveConfig());
    EXPECT_EQ(h.view.replaceAsks, QStringList(3, h.mgr->FileName + " -> " + h.mgr->FileName + ".bad"));
    EXPECT_EQ(testenv::ReadFile(h.mgr->FileName + ".bad"), damaged);
    ASSERT_TRUE(h.mgr->SaveConfig());  // asked once agreed no more
    EXPECT_EQ(h.view.replaceAsks.size(), 3);
    ASSERT_TRUE(h.mgr->LoadConfig());
    EXPECT_EQ(h.mgr->ProjectCount(), 1u);
}

TEST(OpcCfgMgr, SavingStopsTheRunningServer) {
    MgrHarness h(QStringLiteral("stop"));
    // With no server window present, a save succeeds and sends nothing.
    EXPECT_FALSE(IsServerRunning());
    EXPECT_TRUE(h.mgr->SaveConfig());  // no server: nothing to stop

    // A window channel listening under the server's class and caption counts as a running server.
    // Events are then pumped for up to 10 seconds until the stop message arrives.
    platform::TWindowChannel server(kOpcServerWindowClass, kOpcServerWindowCaption);
    std::vector<int> messages;
    server.OnMessage = [&](int message) { messages.push_back(message); };
    ASSERT_TRUE(server.Listen());
    EXPECT_TRUE(IsServerRunning());

    ASSERT_TRUE(h.mgr->SaveConfig());
    const QDeadlineTimer deadline(10000);
    while (messages.empty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(messages, std::vector<int>{kStopServerMessage});
}

TEST(OpcCfgMgr, AFailedSaveIsReported) {
    MgrHarness h(QStringLiteral("save-fails"));
    // The file's directory does not exist, so the save fails and the view gets false with a
    // non-empty reason.
    h.mgr->FileName = h.dir + "/missing/VekOpc.Dat";
    EXPECT_FALSE(h.mgr->SaveConfig());
    EXPECT_EQ(h.view.saves, std::vector<bool>{false});
    EXPECT_FALSE(h.view.saveErrors.front().isEmpty());
}
