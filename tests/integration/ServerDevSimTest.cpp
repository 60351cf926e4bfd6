// The server core in this process against the simulated plant over loopback: a device refreshed
// the manager's way, saved as the configuration, then served by TVekMain on a real event loop.

#include "DevSimRunner.h"
#include "RefreshedPlant.h"
#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"
#include "server/core/CoreScheduler.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "support/TestEnv.h"
#include "unit/link/LinkPrinters.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>

#include <map>

namespace {

// Each test boots the server core once; TearDown also runs after a Boot that failed partway, so it
// must cope with any member still empty.
class ServerDevSim : public ::testing::Test {
  protected:
    // The order matters: the plant must be up before the refresh, and the configuration must be
    // saved before Prepare, which is expected to load exactly one project from it.
    // WriteRefreshedConfig refreshes against its own fault-free plant and only points the saved
    // project at this plant's login port, so a lossy plant passed here never disturbs the refresh.
    void Boot(const QString& plant) {
        ASSERT_TRUE(sim_.Start(plant));
        WriteRefreshedConfig(sim_.LoginPort());
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")});
        main_->Prepare();
        ASSERT_EQ(main_->Projects.size(), 1u);
        scheduler_ = std::make_unique<TCoreScheduler>(*main_);
        scheduler_->Start();
    }
    void TearDown() override {
        // The scheduler was built on *main_, so it goes first, before the project is disconnected
        // and main_ destroyed; main_ is null if Boot stopped before creating it.
        scheduler_.reset();
        if (main_) {
            main_->DisconnectAll();
        }
        main_.reset();
    }

    // The first IO server of the only project; the cast assumes Prepare built that project as a
    // TVekPrjGroup.
    TVekIOServer& IO() { return static_cast<TVekPrjGroup&>(*main_->Projects[0]).IO(0); }

    // Runs the event loop until cond holds or the deadline passes.
    static bool RunUntil(const std::function<bool()>& cond, int ms) {
        const QDeadlineTimer deadline(ms);
        while (!cond() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return cond();
    }

    // True only in the exchange state with every item valid, present in expected and within 1e-6
    // of it; an item whose ID is missing from expected makes it false.
    bool AllCurrent(const std::map<int, double>& expected) {
        if (IO().IOState != isExchange) {
            return false;
        }
        for (const auto& var : IO().VarItems) {
            const auto it = expected.find(var->Id);
            if (!var->Valid || it == expected.end() || std::abs(var->Value - it->second) > 1e-6) {
                return false;
            }
        }
        return true;
    }

    DevSimRunner sim_;
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TCoreScheduler> scheduler_;
};

}  // namespace

TEST_F(ServerDevSim, ValuesArriveStayCurrentAndWritesReachTheDevice) {
    Boot(kPlant);
    std::map<int, double> expected = PlantValues();
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected); }, 30000)) << "IO state " << IO().IOState;
    EXPECT_EQ(IO().VarItems.size(), 100u);
    EXPECT_EQ(Quality(*IO().VarItems[0]), 192);

    // A value changed on the device shows up at the next scan.
    sim_.Control(R"({"cmd":"set","serial":"10000000008","id":2,"value":7.25})");
    expected[2] = 7.25;
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected); }, 10000));

    // A burst of writes leaves in one packet and reaches the device.
    {
        // All three writes are queued under one hold of the core lock, which is what lets the test
        // expect them in a single packet.
        std::lock_guard lock(main_->CoreLock());
        IO().WriteVar(*IO().VarItems[0], 11);   // Var001, integer
        IO().WriteVar(*IO().VarItems[1], 3.5);  // Var002, float
        IO().WriteVar(*IO().VarItems[2], 0);    // Var003, switch
    }
    QJsonArray writes;
    ASSERT_TRUE(RunUntil(
        [&] {
            // Each poll appends what the plant reports; the exact count of 3 below relies on each
            // report holding only writes not yet returned.
            const QJsonArray more = sim_.Control(R"({"cmd":"writes"})")["writes"].toArray();
            for (const QJsonValue& w : more) {
                writes.append(w);
            }
            return writes.size() >= 3;
        },
        10000));
    ASSERT_EQ(writes.size(), 3);
    // The same sequence number on the first and third write shows they travelled in one packet.
    EXPECT_EQ(writes[0].toObject()["seq"], writes[2].toObject()["seq"]);
    EXPECT_EQ(writes[1].toObject()["value"].toDouble(), 3.5);
    // VarItems[0..2] carry IDs 1..3, so ID 2 moves from 7.25 to the written 3.5.
    expected[1] = 11;
    expected[2] = 3.5;
    expected[3] = 0;
    // Waits until the first item's WriteCnt has dropped back to 0.
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected) && IO().VarItems[0]->WriteCnt == 0; }, 10000));
}

TEST_F(ServerDevSim, ConvergesUnderSeededLoss) {
    QFile file(kPlant);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject plant = QJsonDocument::fromJson(file.readAll()).object();
    // With seed 5, about a fifth of the packets in each direction are lost; convergence may take
    // up to 120 s, and at least one retry must be counted.
    plant["faults"] = QJsonObject{
        {"seed", 5}, {"toServer", QJsonObject{{"loss", 0.2}}}, {"toClient", QJsonObject{{"loss", 0.2}}}};
    const QString path = testenv::FreshDir(QStringLiteral("server-lossy")) + QStringLiteral("/plant.json");
    testenv::WriteFile(path, QJsonDocument(plant).toJson());
    Boot(path);
    const std::map<int, double> expected = PlantValues();
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected); }, 120000)) << "IO state " << IO().IOState;
    EXPECT_GT(IO().Stats.Retries + static_cast<TVekPrjGroup&>(*main_->Projects[0]).Stats.Retries, 0u);
}

TEST_F(ServerDevSim, ReconnectsAfterThePlantComesBack) {
    Boot(kPlant);
    const std::map<int, double> expected = PlantValues();
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected); }, 30000));
    // The ports are kept before Stop because the saved configuration still points at this login
    // port, and the new plant must listen on the same ones.
    const int loginPort = sim_.LoginPort();
    const int dataPort = sim_.DataPort();
    sim_.Stop();
    ASSERT_TRUE(
        RunUntil([&] { return IO().IOState == isError || IO().Project().NetState == nsError; }, 30000));
    // The first item's quality is 0 here, where it was 192 while values were current.
    EXPECT_EQ(Quality(*IO().VarItems[0]), 0);

    // The same plant on the same ports: the server backs off, logs in afresh and reads again.
    QFile file(kPlant);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject plant = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject servers = plant["servers"].toObject();
    servers["loginPort"] = loginPort;
    servers["dataPort"] = dataPort;
    plant["servers"] = servers;
    const QString path = testenv::FreshDir(QStringLiteral("server-again")) + QStringLiteral("/plant.json");
    testenv::WriteFile(path, QJsonDocument(plant).toJson());
    DevSimRunner again;
    ASSERT_TRUE(again.Start(path));
    ASSERT_TRUE(RunUntil([&] { return AllCurrent(expected); }, 60000)) << "IO state " << IO().IOState;
}
