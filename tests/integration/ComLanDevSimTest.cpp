// Serial and LAN projects of the server core in this process against vek-devsim: a LAN device on
// its own UDP port and a serial device on a pseudo-terminal, served by TVekMain on a real event
// loop with its worker threads.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "server/core/CoreScheduler.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/modbus/uModbusTCPServer_Map.h"
#include "support/TestEnv.h"
#include "unit/link/LinkPrinters.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>

#include <array>
#include <bit>
#include <map>
#include <thread>

namespace {

const QString kLanSerial = QStringLiteral("10000000008");
const QString kComSerial = QStringLiteral("10000000017");
const QString kChecksum = QStringLiteral("C0FFEE00112233445566778899AABBCC");
constexpr int kComNumber = 33;
constexpr int kWaitMs = 60000;
constexpr int kWriteVars = 8;  // integer variables after the typed ones, for the write tests

// One variable of both devices: data type, network type, value, valid.
struct PlantVar {
    int type;
    int netType;
    double value;
    bool valid = true;
};

// Every network type, signed values where the type has a sign, one variable without a value.
std::vector<PlantVar> PlantVars() {
    std::vector<PlantVar> vars = {{1, 1, 1},   {2, 2, -5},       {2, 3, -300},   {2, 4, -70000},
                                  {2, 5, 200}, {2, 6, 60000},    {2, 7, 123456}, {3, 8, 2.5},
                                  {1, 1, 0},   {2, 4, 17, false}};
    for (int i = 0; i < kWriteVars; ++i) {
        vars.push_back(PlantVar{2, 4, 1000.0 + i});
    }
    return vars;
}

QJsonObject DeviceJson(const QString& serial, const QString& link) {
    QJsonArray variables;
    const std::vector<PlantVar> vars = PlantVars();
    for (std::size_t id = 0; id < vars.size(); ++id) {
        const PlantVar& v = vars[id];
        variables.append(QJsonObject{{"id", static_cast<int>(id)},
                                     {"name", QStringLiteral("V%1").arg(id)},
                                     {"type", v.type},
                                     {"netType", v.netType},
                                     {"value", v.value},
                                     {"valid", v.valid}});
    }
    return QJsonObject{
        {"serial", serial},
        {"link", link},
        {"passwords", QJsonArray{"", "", "pw"}},
        {"checksum", kChecksum},
        {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", variables}}}}};
}

void MapComPort(const QString& path) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(kComNumber), path));
}

void AddProject(TOpcCfgFile& cfg, int kind, const QString& name) {
    cfg.Projects.push_back(kind == pkCom ? cfg.NewComPrj() : cfg.NewLanPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.ComType = kind;
    prj.Name = name;
    prj.DispName = name;
    prj.DictCheckSum = kChecksum;
    prj.IOServers.push_back(prj.NewIOServer());
    TOpcIOServerCfg& io = *prj.IOServers.back();
    io.Name = QStringLiteral("Unit");
    const std::vector<PlantVar> vars = PlantVars();
    for (std::size_t id = 0; id < vars.size(); ++id) {
        io.Vars.push_back(TOpcCfgVar{static_cast<int>(id), QStringLiteral("V%1").arg(id), vars[id].type, 0,
                                     vars[id].netType, false});
    }
}

class ComLanDevSim : public ::testing::Test {
  protected:
    // Starts the plant, writes the configuration (serial project first, then the LAN one, as the
    // file orders them) and boots the server with the given minimum cycle.
    void Boot(int minCycleMs = 100) {
        const QString dir = testenv::FreshDir(QStringLiteral("comlan"));
        const QString plant = dir + QStringLiteral("/plant.json");
        testenv::WriteFile(
            plant, QJsonDocument(QJsonObject{{"devices", QJsonArray{DeviceJson(kLanSerial, "lan"),
                                                                    DeviceJson(kComSerial, "serial")}}})
                       .toJson());
        ASSERT_TRUE(sim_.Start(plant, {QStringLiteral("--seed"), QStringLiteral("3")}));
        ASSERT_NE(sim_.LanPort(kLanSerial), 0);
        MapComPort(sim_.SerialPath(kComSerial));

        TOpcPlainCfgFile cfg;
        AddProject(cfg, pkCom, QStringLiteral("com"));
        TOpcNetClientCfg& com = *cfg.Projects.back();
        com.ComNumber = kComNumber;
        com.ComBaud = 115200;
        com.ComSlaveID = 3;
        AddProject(cfg, pkLan, QStringLiteral("lan"));
        cfg.Projects.back()->IpName = QStringLiteral("127.0.0.1:%1").arg(sim_.LanPort(kLanSerial));
        ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
        testenv::WriteFile(platform::ProgramFile(QStringLiteral("DbgComDelay.txt")),
                           QByteArray("delay=") + QByteArray::number(minCycleMs) + "\n");

        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")});
        main_->Prepare();
        ASSERT_EQ(main_->Projects.size(), 2u);
        ASSERT_EQ(main_->Settings().MinCycleMs, minCycleMs);
        scheduler_ = std::make_unique<TCoreScheduler>(*main_);
        scheduler_->Start();
    }

    void TearDown() override {
        scheduler_.reset();
        main_.reset();
        QFile::remove(platform::ProgramFile(QStringLiteral("DbgComDelay.txt")));
    }

    TVekThreadPrjGroup& Prj(std::size_t i) { return static_cast<TVekThreadPrjGroup&>(*main_->Projects[i]); }
    TVekThreadPrjGroup& Com() { return Prj(0); }
    TVekThreadPrjGroup& Lan() { return Prj(1); }
    static const QString& SerialOf(const TVekThreadPrjGroup& prj) {
        return prj.ComType == pkCom ? kComSerial : kLanSerial;
    }

    static bool RunUntil(const std::function<bool()>& cond, int ms = kWaitMs) {
        const QDeadlineTimer deadline(ms);
        while (!cond() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return cond();
    }
    // Until `cycles` more cycles of the project were applied.
    static bool RunCycles(TVekThreadPrjGroup& prj, int cycles = 1) {
        const std::int64_t target = prj.ThreadIO().ReadAllCount + cycles;
        return RunUntil([&] { return prj.ThreadIO().ReadAllCount >= target; });
    }

    QJsonObject Control(const QString& command) { return sim_.Control(command.toUtf8()); }
    QJsonObject Fault(const TVekThreadPrjGroup& prj, const QString& rest) {
        return Control(QStringLiteral(R"({"cmd":"fault","serial":"%1",%2})").arg(SerialOf(prj), rest));
    }
    QJsonObject LinkStats(const TVekThreadPrjGroup& prj) {
        return Control(QStringLiteral(R"({"cmd":"stats"})"))["links"].toObject()[SerialOf(prj)].toObject();
    }

    DevSimRunner sim_;
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TCoreScheduler> scheduler_;
};

}  // namespace

TEST_F(ComLanDevSim, AFullCycleReadsEveryNetworkType) {
    Boot();
    const std::vector<PlantVar> vars = PlantVars();
    for (TVekThreadPrjGroup* prj : {&Com(), &Lan()}) {
        ASSERT_TRUE(RunCycles(*prj)) << "state " << prj->NetState << " error " << prj->NetError;
        EXPECT_EQ(prj->NetState, nsRunning);
        EXPECT_EQ(prj->ThreadIO().IOState, isExchange);
        std::lock_guard lock(main_->CoreLock());
        for (std::size_t i = 0; i < vars.size(); ++i) {
            const TVekVarItem& var = *prj->ThreadIO().VarItems[i];
            EXPECT_EQ(var.Valid, vars[i].valid) << SerialOf(*prj).toStdString() << " V" << i;
            if (vars[i].valid) {
                EXPECT_EQ(var.Value, vars[i].value) << SerialOf(*prj).toStdString() << " V" << i;
                EXPECT_EQ(Quality(var), 192);
            }
        }
    }
    QStringList status;
    Com().StatusText(status);
    EXPECT_TRUE(status.contains(QStringLiteral("State=正常运行"))) << status.join('|').toStdString();
}

TEST_F(ComLanDevSim, FortyQueuedWritesLeaveAsThirtyTwoAndEight) {
    Boot();
    for (TVekThreadPrjGroup* prj : {&Com(), &Lan()}) {
        ASSERT_TRUE(RunCycles(*prj));
        {
            // Queued in one go on the main thread: the next cycle takes all of them.
            std::lock_guard lock(main_->CoreLock());
            TVekThreadIOServer& io = prj->ThreadIO();
            for (int i = 0; i < 40; ++i) {
                io.WriteVar(*io.VarItems[10 + static_cast<std::size_t>(i % kWriteVars)], 5000 + i);
            }
        }
        QJsonArray writes;
        ASSERT_TRUE(RunUntil([&] {
            for (const QJsonValue& w : Control(QStringLiteral(R"({"cmd":"writes"})"))["writes"].toArray()) {
                writes.append(w);
            }
            return writes.size() >= 40;
        }));
        ASSERT_EQ(writes.size(), 40);
        std::map<qint64, int> perSeq;
        for (int i = 0; i < 40; ++i) {
            const QJsonObject w = writes[i].toObject();
            EXPECT_EQ(w["serial"].toString(), SerialOf(*prj));
            EXPECT_EQ(w["id"].toInt(), 10 + i % kWriteVars);
            EXPECT_EQ(w["value"].toDouble(), 5000 + i);
            EXPECT_EQ(w["result"].toString(), QStringLiteral("ack"));
            EXPECT_LT(w["seq"].toInteger(), 1 << 24);
            ++perSeq[w["seq"].toInteger()];
        }
        ASSERT_EQ(perSeq.size(), 2u);
        EXPECT_EQ(perSeq.begin()->second, 32);
        EXPECT_EQ(perSeq.rbegin()->second, 8);
        // The last write of each variable is what the device holds and what is read back.
        ASSERT_TRUE(RunCycles(*prj, 2));
        std::lock_guard lock(main_->CoreLock());
        EXPECT_EQ(prj->ThreadIO().VarItems[10 + 7]->Value, 5039);
        EXPECT_EQ(prj->ThreadIO().VarItems[10 + 7]->WriteCnt, 0);
    }
}

TEST_F(ComLanDevSim, AVariableWrittenWhileACycleRunsShowsTheDevicesValueUntilTheWriteIsTaken) {
    Boot(300);
    TVekThreadPrjGroup& prj = Lan();
    ASSERT_TRUE(RunCycles(prj));
    // A cycle is with the worker until its report has been applied here, on the main thread.
    ASSERT_TRUE(RunUntil([&] { return prj.CycleState.load() != TVekThreadPrjGroup::kCycleIdle; }));
    TVekVarItem& var = *prj.ThreadIO().VarItems[11];
    {
        std::lock_guard lock(main_->CoreLock());
        prj.ThreadIO().WriteVar(var, 4242);
    }
    scheduler_->Stop();  // no next cycle is prepared while the result is looked at
    ASSERT_TRUE(RunCycles(prj));
    {
        std::lock_guard lock(main_->CoreLock());
        EXPECT_EQ(var.Value, 1001) << "the write is not the device's value before it took it";
        EXPECT_EQ(var.WriteCnt, 1);
    }
    const QString get = QStringLiteral(R"({"cmd":"get","serial":"%1","id":11})").arg(kLanSerial);
    EXPECT_EQ(Control(get)["value"].toDouble(), 1001);

    // The next cycle sends it; from then on the device's value is read again.
    scheduler_->Start();
    ASSERT_TRUE(RunCycles(prj, 2));
    EXPECT_EQ(Control(get)["value"].toDouble(), 4242);
    {
        std::lock_guard lock(main_->CoreLock());
        EXPECT_EQ(var.Value, 4242);
    }
    Control(QStringLiteral(R"({"cmd":"set","serial":"%1","id":11,"value":77})").arg(kLanSerial));
    ASSERT_TRUE(RunUntil([&] {
        std::lock_guard lock(main_->CoreLock());
        return var.Value == 77;
    }));
}

// Reads come every 3 s here; a write queued just after a read cycle does not wait for the next one:
// it is the very next request the device gets, once its collection window has passed.
TEST_F(ComLanDevSim, AWriteIsTheNextExchangeWithoutWaitingForTheNextRead) {
    Boot(3000);
    for (TVekThreadPrjGroup* prj : {&Com(), &Lan()}) {
        const QString serial = SerialOf(*prj);
        ASSERT_TRUE(RunCycles(*prj)) << serial.toStdString();
        Control(QStringLiteral(R"({"cmd":"writes"})"));  // forget earlier writes
        const qint64 requests = LinkStats(*prj)["requests"].toInteger();
        const std::int64_t reads = prj->ThreadIO().ReadAllCount;
        TVekVarItem& var = *prj->ThreadIO().VarItems[12];
        {
            std::lock_guard lock(main_->CoreLock());
            ASSERT_EQ(prj->ThreadIO().WriteVar(var, 777), TWriteCheck::Ok);
        }
        QJsonArray writes;
        ASSERT_TRUE(RunUntil([&] {
            for (const QJsonValue& w : Control(QStringLiteral(R"({"cmd":"writes"})"))["writes"].toArray()) {
                writes.append(w);
            }
            return !writes.isEmpty();
        })) << serial.toStdString();
        EXPECT_EQ(LinkStats(*prj)["requests"].toInteger() - requests, 1)
            << serial.toStdString() << ": no read went before the write";
        ASSERT_EQ(writes.size(), 1) << serial.toStdString();
        EXPECT_EQ(writes[0].toObject()["serial"].toString(), serial);
        EXPECT_EQ(writes[0].toObject()["id"].toInt(), 12);
        EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 777);
        ASSERT_TRUE(RunUntil([&] {
            std::lock_guard lock(main_->CoreLock());
            return var.Value == 777 && var.WriteCnt == 0;
        })) << serial.toStdString()
            << ": acknowledged";
        EXPECT_EQ(prj->ThreadIO().ReadAllCount, reads)
            << serial.toStdString() << ": a write alone reads nothing";
    }
}

TEST_F(ComLanDevSim, ABadFrameCheckPausesThenTheNextTrySucceeds) {
    Boot(0);
    TVekThreadPrjGroup& prj = Com();
    ASSERT_TRUE(RunCycles(prj));
    const int errorsBefore = TVekThreadPrjGroup::ErrorCnt.load();
    Fault(prj, QStringLiteral(R"("kind":"badcheck","count":1)"));
    const std::int64_t cycles = prj.ThreadIO().ReadAllCount;
    QElapsedTimer clock;
    clock.start();
    // The damaged reply costs the 300 ms pause and the 200 ms before the read is tried again; the
    // cycle then completes without a project error.
    ASSERT_TRUE(RunUntil([&] { return TVekThreadPrjGroup::ErrorCnt.load() > errorsBefore; }));
    ASSERT_TRUE(RunUntil([&] { return prj.ThreadIO().ReadAllCount > cycles + 1; }));
    EXPECT_EQ(
        Fault(prj, QStringLiteral(R"("kind":"drop","count":0)"))["faults"].toObject()["badcheck"].toInt(), 0)
        << "the damaged reply went out";
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_EQ(prj.NetState, nsRunning);
    EXPECT_EQ(prj.NetError, neNone);
}

TEST_F(ComLanDevSim, ASilentLineIsErrorOneAfterTheTries) {
    Boot(50);
    const struct {
        TVekThreadPrjGroup* prj;
        int tries;
    } cases[] = {{&Com(), 3}, {&Lan(), 2}};
    for (const auto& c : cases) {
        ASSERT_TRUE(RunCycles(*c.prj));
        const int errorsBefore = TVekThreadPrjGroup::ErrorCnt.load();
        Fault(*c.prj, QStringLiteral(R"("kind":"silent","on":true)"));
        const qint64 requests = LinkStats(*c.prj)["requests"].toInteger();
        ASSERT_TRUE(RunUntil([&] { return c.prj->NetError == neComm; }));
        // The cycle's one read request was tried that often (the next attempt connects only after
        // its one-second settling wait), and each try counted as a failed read.
        EXPECT_EQ(LinkStats(*c.prj)["requests"].toInteger() - requests, c.tries)
            << SerialOf(*c.prj).toStdString();
        EXPECT_GE(TVekThreadPrjGroup::ErrorCnt.load() - errorsBefore, c.tries);
        {
            std::lock_guard lock(main_->CoreLock());
            EXPECT_EQ(Quality(*c.prj->ThreadIO().VarItems[0]), 0);
        }
        Fault(*c.prj, QStringLiteral(R"("kind":"clear")"));
        ASSERT_TRUE(RunUntil([&] { return c.prj->NetState == nsRunning && c.prj->NetError == neNone; }));
    }
}

TEST_F(ComLanDevSim, AChangedChecksumIsAVariableConfigurationError) {
    Boot(50);
    for (TVekThreadPrjGroup* prj : {&Com(), &Lan()}) {
        ASSERT_TRUE(RunCycles(*prj));
        Control(QStringLiteral(R"({"cmd":"dictchange","serial":"%1"})").arg(SerialOf(*prj)));
        // The running link keeps reading; the next connection checks the dictionary.
        Fault(*prj, QStringLiteral(R"("kind":"drop","count":3)"));
        ASSERT_TRUE(RunUntil([&] { return prj->NetError == neVarConfig; })) << prj->NetError;
        const std::int64_t cycles = prj->ThreadIO().ReadAllCount;
        // Every new attempt fails the same way until the configuration is refreshed.
        const qint64 connects = LinkStats(*prj)["requests"].toInteger();
        ASSERT_TRUE(RunUntil([&] { return LinkStats(*prj)["requests"].toInteger() >= connects + 2; }));
        EXPECT_EQ(prj->NetError, neVarConfig);
        EXPECT_EQ(prj->ThreadIO().ReadAllCount, cycles);
    }
}

TEST_F(ComLanDevSim, ShutdownJoinsWorkersBlockedInAReadOrInTheirReport) {
    Boot(50);
    ASSERT_TRUE(RunCycles(Com()));
    ASSERT_TRUE(RunCycles(Lan()));
    // The LAN worker waits for a reply that does not come; the serial one, once the main thread
    // stops dispatching, waits for its report to be applied.
    Fault(Lan(), QStringLiteral(R"("kind":"silent","on":true)"));
    const std::int64_t lanRequests = LinkStats(Lan())["requests"].toInteger();
    ASSERT_TRUE(RunUntil([&] { return LinkStats(Lan())["requests"].toInteger() > lanRequests; }));
    scheduler_->Stop();
    platform::dispatcher::Stop();  // as the program does when its event loop has ended
    // The serial worker finishes its cycle, and its report is not taken any more: it stops asking.
    ASSERT_TRUE(RunUntil([&] {
        const std::int64_t requests = LinkStats(Com())["requests"].toInteger();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return LinkStats(Com())["requests"].toInteger() == requests;
    }));

    main_.reset();
    platform::dispatcher::Restart();
    const QJsonObject before = Control(QStringLiteral(R"({"cmd":"stats"})"))["links"].toObject();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const QJsonObject after = Control(QStringLiteral(R"({"cmd":"stats"})"))["links"].toObject();
    EXPECT_EQ(before, after) << "no worker is left talking to the devices";
}

TEST_F(ComLanDevSim, SerialAndLanValuesReachTheModbusRegisters) {
    Boot();
    ASSERT_TRUE(RunCycles(Com()));
    ASSERT_TRUE(RunCycles(Lan()));
    const TModbusGeometry geometry = ModbusGeometryOf(*main_);
    const std::vector<PlantVar> vars = PlantVars();
    for (int device = 0; device < 2; ++device) {
        // Each variable alone: one the device never delivered a value for answers busy, not a number.
        for (std::size_t i = 0; i < vars.size(); ++i) {
            std::array<std::uint16_t, 2> registers{};
            TModbusRequest request;
            request.Registers = registers.data();
            const int first = 2 * device * geometry.VarsPerDevice + 2 * static_cast<int>(i) + 1;
            ASSERT_EQ(PrepareModbusRead(first, 2, geometry.VarsPerDevice, geometry.MaxDevices,
                                        geometry.Projects, request),
                      0);
            ExecuteModbusRequest(*main_, request);
            if (!vars[i].valid) {
                EXPECT_EQ(request.Exception, kModbusDeviceBusy) << "device " << device << " V" << i;
                continue;
            }
            ASSERT_EQ(request.Exception, 0) << "device " << device << " V" << i;
            const std::uint32_t raw = registers[0] | (static_cast<std::uint32_t>(registers[1]) << 16);
            const double value =
                vars[i].type == 3 ? std::bit_cast<float>(raw) : static_cast<std::int32_t>(raw);
            EXPECT_EQ(value, vars[i].value) << "device " << device << " V" << i;
        }
    }
}
