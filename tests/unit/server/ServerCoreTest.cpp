// The server core driven step by step: a fake clock, captured packets, replies fed by hand.

#include "common/OpcCfgPlain.h"
#include "link/ServerLog.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "server/core/CoreScheduler.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "support/TestEnv.h"
#include "unit/link/LinkFakes.h"
#include "unit/server/ServerCoreFixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <map>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>

using namespace servercore;  // NOLINT(google-build-using-namespace)

TEST(ServerCommandLine, OnlyTheFirstArgumentIsASwitchExceptTheGatewayAfterKeepRunning) {
    struct Case {
        QStringList args;
        bool registerOnly, embedding, keepRunning;
        int port;
    };
    const Case cases[] = {
        {{}, false, false, false, 0},
        {{"/regserver"}, true, false, false, 0},
        {{"-EMBEDDING"}, false, true, false, 0},
        {{" -k "}, false, true, true, 0},
        {{"-KX"}, false, false, false, 0},
        {{"K"}, false, false, false, 0},
        {{"-m"}, false, false, false, 502},
        {{"-M", "1502"}, false, false, false, 1502},
        {{"-M", "70000"}, false, false, false, 502},
        {{"-M", "-1"}, false, false, false, 502},
        {{"-M", "0"}, false, false, false, 0},
        {{"-M", "word"}, false, false, false, 0},
        {{"-M", "1502x"}, false, false, false, 1502},
        {{"x", "-K"}, false, false, false, 0},
        // "-K" followed by the gateway's switch: keep running with the gateway on.
        {{"-K", "-M"}, false, true, true, 502},
        {{"/k", "/m", "1502"}, false, true, true, 1502},
        {{"-K", "-M", "0"}, false, true, true, 0},
        {{"-K", "1502"}, false, true, true, 0},
        {{"-M", "-K"}, false, false, false, 0},
    };
    for (const Case& c : cases) {
        const TServerCommandLine line = ParseServerCommandLine(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(line.RegisterOnly, c.registerOnly) << what;
        EXPECT_EQ(line.Embedding, c.embedding) << what;
        EXPECT_EQ(line.KeepRunning, c.keepRunning) << what;
        EXPECT_EQ(line.ModbusPort, c.port) << what;
    }
}

TEST_F(ServerCore, RunsOnlyWhenThereIsSomethingToServe) {
    const struct {
        QStringList args;
        bool runs;
    } cases[] = {{{}, false},    {{"-REGSERVER"}, false}, {{"-M", "0"}, false},
                 {{"-M"}, true}, {{"-EMBEDDING"}, true},  {{"-K"}, true}};
    int registered = 0;
    TServerHooks hooks;
    hooks.RegisterOpc = [&](const QString& cls, const QString& prog, const platform::Clock& clock) {
        EXPECT_EQ(cls, "VEKOPC");
        EXPECT_EQ(prog, "VEKOPC");
        EXPECT_EQ(&clock, &clock_);  // the OPC objects run on the main object's clock
        ++registered;
    };
    for (const auto& c : cases) {
        TVekMain m(c.args, Environment(hooks));
        EXPECT_EQ(m.ShouldRun(), c.runs) << c.args.join(' ').toStdString();
    }
    EXPECT_EQ(registered, static_cast<int>(std::size(cases)));
}

TEST_F(ServerCore, PreparesProjectsSettingsAndGeometry) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 3);
        AddDevice(cfg, "10000000017", 1);
        cfg.Projects.back()->Address.clear();  // the built-in default server
    });
    testenv::WriteFile(platform::ProgramFile("DbgComDelay.txt"), "x=1\ndelay=50\n");
    platform::Registry reg(platform::RegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey("Software\\VEKOPC", true));
    reg.WriteInteger("LogOpcFun", 1);
    Boot();
    ASSERT_EQ(main_->Projects.size(), 2u);
    EXPECT_EQ(main_->Settings().MinCycleMs, 50);
    EXPECT_EQ(main_->Settings().OpcLogFile, platform::ProgramFile("LogOpcFun.txt"));
    EXPECT_EQ(main_->Settings().VarsPerDevice, 1000);
    EXPECT_EQ(Prj(0).Mode, nmServer);
    EXPECT_EQ(Prj(0).AddressBak, "login.test");
    EXPECT_EQ(Prj(0).PortBak, 7300);
    EXPECT_EQ(Prj(1).Address, "www.vek-b.example");
    EXPECT_EQ(Prj(1).Port, 7250);
    EXPECT_EQ(Prj(1).AddressBak, "www.vek-b.example");
    ASSERT_EQ(Prj(0).IO(0).VarItems.size(), 3u);
    EXPECT_EQ(Prj(0).IO(0).VarItems[2]->DataType, 3);
    EXPECT_EQ(Prj(0).IO(0).IOError, neNoLoginInfo);

    Step();  // the first start uses the primary server
    EXPECT_EQ(Prj(0).NetState, nsConnecting);
    EXPECT_EQ(Prj(1).NetState, nsConnecting);
    EXPECT_EQ(opened_, (QStringList{"login.test:7300", "www.vek-b.example:7250"}));
}

TEST_F(ServerCore, OptionsFallBackAndLargePlantsUseTheSmallGeometry) {
    WriteConfig([](TOpcCfgFile& cfg) {
        for (int i = 0; i < 33; ++i) {
            AddDevice(cfg, QString("1%1").arg(i), 0);
        }
    });
    testenv::WriteFile(platform::ProgramFile("DbgComDelay.txt"), "delay=fast\n");
    platform::Registry reg(platform::RegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey("Software\\VEKOPC", true));
    reg.WriteInteger("LogOpcFun", 2);
    Boot();
    EXPECT_EQ(main_->Settings().VarsPerDevice, 100);
    EXPECT_EQ(main_->Settings().MaxDevices, 320);
    EXPECT_EQ(main_->Settings().MinCycleMs, 500);
    EXPECT_TRUE(main_->Settings().OpcLogFile.isEmpty());
}

TEST_F(ServerCore, TheSchedulerCatchesUpAtMostThreeStepsPerPass) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 1); });
    Boot();
    TCoreScheduler scheduler(*main_);
    scheduler.Start();
    Prj().RetryTicks = 1000;  // count the steps through the retry countdown
    scheduler.RunDue();       // first pass: one step
    EXPECT_EQ(Prj().RetryTicks, 999);
    EXPECT_EQ(scheduler.RunDue(), clock_.NowMs() + 20);  // nothing due before the next step
    EXPECT_EQ(Prj().RetryTicks, 999);
    clock_.Advance(200);  // a stall of ten steps
    scheduler.RunDue();
    EXPECT_EQ(Prj().RetryTicks, 996);
    for (int pass = 0; pass < 3; ++pass) {
        clock_.Advance(20);
        scheduler.RunDue();
    }
    EXPECT_EQ(Prj().RetryTicks, 987);  // three steps per pass while behind
    clock_.Advance(20);
    scheduler.RunDue();
    EXPECT_EQ(Prj().RetryTicks, 985);  // caught up: 300 ms, 15 steps
}

// A plant that only polls is stepped when a read is due, not fifty times a second; its reads go
// out when they would on the 20 ms grid. A write queued by another thread wakes the scheduler,
// and goes out at the end of its collection window.
TEST_F(ServerCore, TheSchedulerSleepsUntilTheNextReadAndAWriteWakesIt) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(8);  // one read per scan; half the refresh interval is 500 ms
    TCoreScheduler scheduler(*main_);
    scheduler.Start();
    std::size_t answered = sent_.size();
    std::vector<std::int64_t> reads;
    std::vector<std::int64_t> writes;
    int passes = 0;
    // One pass of the timer at its deadline; the device answers at once.
    const auto pass = [&] {
        clock_.Set(std::max(clock_.NowMs(), scheduler.NextDueMs()));
        scheduler.RunDue();
        ++passes;
        for (; answered < sent_.size(); ++answered) {
            const TQmPacket request = sent_[answered];
            if (request.Type() == ptIORead) {
                reads.push_back(clock_.NowMs());
                AnswerRead(request, [](int id) { return static_cast<std::uint32_t>(id); });
            } else if (request.Type() == ptIOWrite) {
                writes.push_back(clock_.NowMs());
                Prj().OnReceive(linktest::Harness::Reply(request, ptIOWriteACK));
            }
        }
    };
    const std::int64_t start = clock_.NowMs();
    while (clock_.NowMs() - start < 3000) {
        pass();
    }
    ASSERT_GE(reads.size(), 6u);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 1], 500) << i;
        EXPECT_LT(reads[i] - reads[i - 1], 520) << i;
    }
    EXPECT_LE(passes, 3000 / TCoreScheduler::kMaxQuietMs + static_cast<int>(reads.size()) * 2) << passes;

    const std::int64_t queuedAt = clock_.NowMs();
    std::thread client([&] {
        const std::lock_guard lock(main_->CoreLock());
        io.WriteVar(*io.VarItems[0], 1);
    });
    client.join();
    QCoreApplication::processEvents();  // the wake posted by the client's thread
    EXPECT_LE(scheduler.NextDueMs(), queuedAt + TVekIOServer::kWriteCollectMs);
    while (writes.empty() && clock_.NowMs() - queuedAt < 1000) {
        pass();
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_GE(writes[0] - queuedAt, TVekIOServer::kWriteCollectMs);
    EXPECT_LT(writes[0] - queuedAt, TVekIOServer::kWriteCollectMs + 20);
}

// The OPC update cycle runs every 50 ms on the main object's clock while clients are connected,
// and does not wake the program while none is.
TEST_F(ServerCore, TheSchedulerRunsTheOpcCycleOnlyWhileClientsAreConnected) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 1); });
    int clients = 0;
    std::vector<std::int64_t> scans;
    TServerHooks hooks;
    hooks.OpcServerCount = [&] { return clients; };
    hooks.ScanOpcServers = [&] { scans.push_back(clock_.NowMs()); };
    main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, Environment(hooks));
    main_->Prepare();
    TCoreScheduler scheduler(*main_);
    scheduler.Start();
    const auto runFor = [&](int ms) {
        const std::int64_t end = clock_.NowMs() + ms;
        while (clock_.NowMs() < end) {
            scheduler.RunDue();
            clock_.Set(std::max(clock_.NowMs() + 1, scheduler.NextDueMs()));
        }
    };
    runFor(500);
    EXPECT_TRUE(scans.empty());
    clients = 1;
    runFor(1000);
    ASSERT_GE(scans.size(), 19u);
    for (std::size_t i = 2; i < scans.size(); ++i) {
        EXPECT_EQ(scans[i] - scans[i - 1], TCoreScheduler::kScanMs) << i;
    }
}

TEST_F(ServerCore, ErrorsBackOffAndAlternateServers) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 1); });
    Boot();
    const struct {
        std::uint16_t type;
        int code;
        int minTicks;
    } cases[] = {{ptNetNakEx, 3, 5000}, {ptNetNakEx, 5, 250}, {ptNetNakEx, 10, 5000}, {ptNetNakEx, 1, 5000}};
    for (const auto& c : cases) {
        Step();
        ASSERT_EQ(Last().Type(), ptLoginReq);
        Feed(c.type, Data().u16(c.code).bytes);
        EXPECT_EQ(Prj().NetState, nsError);
        EXPECT_GE(Prj().RetryTicks, c.minTicks) << c.code;
        EXPECT_LE(Prj().RetryTicks, c.minTicks + 24) << c.code;
        EXPECT_EQ(Prj().IO(0).IOState, isError);
        // The pause after a refusal: no step for 500 ms, the back-off waits too.
        const int ticks = Prj().RetryTicks;
        Step(TOpcBaseNetClient::kRefusalPauseMs / 20 - 1);
        EXPECT_EQ(Prj().RetryTicks, ticks);
        Step(Prj().RetryTicks);
        EXPECT_EQ(Prj().RetryTicks, 0);
    }
    // Each start flipped between the primary and the backup entry (both the same host here).
    EXPECT_EQ(opened_.size(), 4);
}

TEST_F(ServerCore, DeviceListPicksTheConfiguredIOServer) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 1);
        TOpcNetClientCfg& prj = *cfg.Projects.back();
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = QStringLiteral("Second");
    });
    Boot();
    Step();
    LogIn(0);
    FeedDeviceList({{5, "Second"}, {6, "Main"}});
    EXPECT_EQ(Prj().NetState, nsRunning);
    EXPECT_EQ(Prj().IO(1).IOState, isConnecting);
    EXPECT_EQ(Prj().IO(1).RemoteID, 5u);
    EXPECT_EQ(Prj().IO(0).IOState, isIdle);

    // A list whose first entry is not configured: error code 6, still running.
    Prj().QueryIOClients();
    FeedDeviceList({{7, "Other"}});
    EXPECT_EQ(Prj().NetError, neNoLoginInfo);
    EXPECT_EQ(Prj().NetState, nsRunning);

    // An empty list: IO error 1 and a pause.
    Prj().QueryIOClients();
    FeedDeviceList({});
    EXPECT_EQ(Prj().IO(0).IOError, neComm);
    EXPECT_GE(Prj().RetryTicks, 250);
}

TEST_F(ServerCore, ChangedOrMissingDictionaryIsAnError) {
    const struct {
        QString stored;
        QByteArray reported;
    } cases[] = {{kDigest, QByteArray(16, '\x7')}, {QString(), QByteArray(16, '\0')}};
    for (const auto& c : cases) {
        WriteConfig([&](TOpcCfgFile& cfg) {
            AddDevice(cfg, "10000000008", 2);
            cfg.Projects.back()->IOServers.back()->StrMD5 = c.stored;
        });
        Boot();
        Step();
        LogIn(0);
        FeedDeviceList({{kRemote, "Main"}});
        FeedConnectAck(4, 3, 2, 8, c.reported);
        TVekIOServer& io = Prj().IO(0);
        EXPECT_EQ(io.IOError, neVarConfig) << c.stored.toStdString();
        EXPECT_EQ(io.IOState, isError);
        EXPECT_GE(io.RetryTicks, 250);
        EXPECT_TRUE(Sent(ptIOEnumVar).empty());  // the server never fetches the dictionary itself
        main_.reset();
        sent_.clear();
    }
    EXPECT_EQ(
        notices_.Boxes(),
        QStringList(2, QStringLiteral(
                           "OPC Server 错误|模块10000000008:变量配置错误!\n需要重新刷新设备(或导入变量)")));
    EXPECT_EQ(notices_.Kinds(), std::vector<TNoticeKind>(2, TNoticeKind::DictionaryChanged));
}

TEST_F(ServerCore, ReadsScanWithinWindowAndPeriod) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(/*maxReadIds=*/4, 3, /*window=*/1);
    EXPECT_EQ(io.HalfRefreshMs, 500);  // half of the 1000 ms the login reported
    Step();
    auto reads = Sent(ptIORead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].DataU16(0), 4);
    Step(3);
    EXPECT_EQ(Sent(ptIORead).size(), 1u);  // the window of one is full
    AnswerRead(reads[0], [](int id) { return static_cast<std::uint32_t>(id); });
    reads = Sent(ptIORead);
    ASSERT_EQ(reads.size(), 2u);        // the next read follows the reply at once
    EXPECT_EQ(reads[1].DataU16(0), 2);  // the scan ends at the last variable
    EXPECT_EQ(io.ReadAllCount, 1);
    AnswerRead(reads[1], [](int id) { return static_cast<std::uint32_t>(id); });
    Step(20);
    EXPECT_EQ(Sent(ptIORead).size(), 2u);  // the next scan waits for the period
    Step(6);
    EXPECT_EQ(Sent(ptIORead).size(), 3u);
    EXPECT_EQ(io.VarItems[1]->Value, 2.0);
    EXPECT_TRUE(io.VarItems[1]->Valid);
    EXPECT_EQ(Quality(*io.VarItems[1]), 192);

    io.ForceRefresh = 1;
    AnswerRead(Sent(ptIORead).back(), [](int) { return 0u; });
    EXPECT_EQ(Sent(ptIORead).size(), 4u);  // forced: no waiting for the period
}

TEST_F(ServerCore, VariablesAreNotReadAgainWhileTheirReadIsUnanswered) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(/*maxReadIds=*/4, 3, /*window=*/8);
    Step();
    auto reads = Sent(ptIORead);
    ASSERT_EQ(reads.size(), 2u);  // one scan: 4 + 2 variables
    Step(30);
    EXPECT_EQ(Sent(ptIORead).size(), 2u);  // the period is over, but nothing was answered
    AnswerRead(reads[0], [](int id) { return static_cast<std::uint32_t>(id); });
    reads = Sent(ptIORead);
    ASSERT_EQ(reads.size(), 3u);  // the first part of the next scan replaces the answered one
    EXPECT_EQ(reads[2].DataU16(0), 4);
    EXPECT_EQ(reads[2].DataU16(2), reads[0].DataU16(2));
    EXPECT_EQ(io.ReadAllCount, 1);

    io.ForceRefresh = 1;  // a forced refresh does not wait
    Step();
    EXPECT_EQ(Sent(ptIORead).size(), 4u);
}

TEST_F(ServerCore, WritesAreCheckedBatchedAndShownOnlyOnceAcknowledged) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(4, /*maxWrites=*/3);
    TVekVarItem& sw = *io.VarItems[0];   // switch
    TVekVarItem& num = *io.VarItems[1];  // integer
    TVekVarItem& flt = *io.VarItems[2];  // float

    // What a variable cannot hold exactly is refused and queues nothing.
    const struct {
        TVekVarItem* var;
        double value;
        TWriteCheck check;
    } refused[] = {{&num, 2.7, TWriteCheck::NotWhole},
                   {&num, 3e9, TWriteCheck::OutOfRange},
                   {&num, -2147483649.0, TWriteCheck::OutOfRange},
                   {&sw, 0.5, TWriteCheck::NotSwitch},
                   {&sw, 2, TWriteCheck::NotSwitch},
                   {&flt, 1e300, TWriteCheck::OutOfRange},
                   {&flt, -std::numeric_limits<double>::infinity(), TWriteCheck::OutOfRange},
                   {&flt, std::numeric_limits<double>::quiet_NaN(), TWriteCheck::NotANumber}};
    for (const auto& r : refused) {
        EXPECT_EQ(io.WriteVar(*r.var, r.value), r.check) << r.value;
    }
    EXPECT_TRUE(io.WriteQueue.empty());
    EXPECT_EQ(num.WriteCnt, 0);

    ASSERT_EQ(io.WriteVar(num, 2), TWriteCheck::Ok);
    ASSERT_EQ(io.WriteVar(num, -2147483648.0), TWriteCheck::Ok);
    ASSERT_EQ(io.WriteVar(sw, 1), TWriteCheck::Ok);
    ASSERT_EQ(io.WriteVar(flt, 0.1), TWriteCheck::Ok);
    // Until the device acknowledges, the variable shows what the device holds: nothing yet.
    EXPECT_FALSE(num.HasValue);
    EXPECT_EQ(Quality(num), kQualityWaitingForInitialData);
    EXPECT_EQ(num.WriteCnt, 2);
    EXPECT_TRUE(Sent(ptIOWrite).empty());  // collected for 150 ms
    Step(7);
    EXPECT_TRUE(Sent(ptIOWrite).empty());
    Step(1);
    auto writes = Sent(ptIOWrite);
    ASSERT_EQ(writes.size(), 1u);
    const TQmPacket first = writes[0];
    ASSERT_EQ(first.DataU16(0), 3);
    EXPECT_EQ(first.DataLen(), 2 + 6 * 3);
    EXPECT_EQ(first.DataU16(2), 2);
    EXPECT_EQ(static_cast<std::int32_t>(first.DataU32(8)), 2);
    EXPECT_EQ(static_cast<std::int32_t>(first.DataU32(12)), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(first.DataU32(16), 1u);

    // A read reply between the write and its acknowledgement changes nothing of a written variable.
    const TQmPacket read = Sent(ptIORead).front();
    AnswerRead(read, [](int id) { return id == 2 ? 77u : 0u; });
    EXPECT_FALSE(num.HasValue);
    EXPECT_TRUE(num.Valid);

    // The acknowledgement makes the written values the variables', and a late reply to a read sent
    // before the write cannot put an older value back.
    Prj().OnReceive(linktest::Harness::Reply(first, ptIOWriteACK));
    EXPECT_TRUE(num.HasValue);
    EXPECT_EQ(num.Value, -2147483648.0);
    EXPECT_EQ(sw.Value, 1.0);
    EXPECT_EQ(Quality(num), kQualityGood);
    AnswerRead(read, [](int) { return 77u; });
    EXPECT_EQ(num.Value, -2147483648.0);
    EXPECT_EQ(io.WriteAckTimes.Count, 3u);

    writes = Sent(ptIOWrite);
    ASSERT_EQ(writes.size(), 2u);  // the next batch chains at once
    EXPECT_EQ(writes[1].DataU16(0), 1);
    EXPECT_EQ(writes[1].DataU32(2 + 2), std::bit_cast<std::uint32_t>(0.1f));
    EXPECT_EQ(num.WriteCnt, 0);
    EXPECT_EQ(flt.WriteCnt, 1);
    Prj().OnReceive(linktest::Harness::Reply(writes[1], ptIOWriteACK));
    EXPECT_EQ(flt.WriteCnt, 0);
    EXPECT_EQ(flt.Value, static_cast<double>(0.1f));  // as the device holds it
    EXPECT_TRUE(io.WriteQueue.empty());
    EXPECT_TRUE(io.WriteInProcess.empty());
}

// Every face names a device and a variable by its key; a name a device repeats is told once.
TEST_F(ServerCore, DevicesAndVariablesGetTheirKeysAtTheStart) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 3);
        AddDevice(cfg, "10000000016", 3);
        AddDevice(cfg, "10000000024", 1);
        cfg.Projects[0]->DispName = QStringLiteral("Pump");
        cfg.Projects[1]->DispName = QStringLiteral("Pump");
        TOpcIOServerCfg& io = *cfg.Projects[0]->IOServers.back();
        io.Vars[1].Name = io.Vars[0].Name;
        io.Vars[2].Name = io.Vars[0].Name;
    });
    QStringList log;
    SetLinkLogObserver([&](const QString& line) { log << line; });
    Boot();
    SetLinkLogObserver(nullptr);
    EXPECT_EQ(Prj(0).Key, QStringLiteral("Pump~1"));
    EXPECT_EQ(Prj(1).Key, QStringLiteral("Pump~2"));
    EXPECT_EQ(Prj(2).Key, QStringLiteral("10000000024")) << "no display name: the device name";
    QStringList keys;
    for (const auto& var : Prj(0).IO(0).VarItems) {
        keys << var->Key;
    }
    EXPECT_EQ(keys, (QStringList{"v1", "v1~2", "v1~3"}));
    EXPECT_EQ(log.filter(QStringLiteral("more than one variable is named v1")).size(), 1)
        << log.join('|').toStdString();
}

TEST_F(ServerCore, QueueKeepsTheNewest512Writes) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    std::vector<std::uint64_t> dropped;
    main_->SetWriteSettled([&](std::uint64_t ticket, TWriteOutcome outcome) {
        EXPECT_EQ(outcome, TWriteOutcome::Dropped);
        dropped.push_back(ticket);
    });
    TVekIOServer& io = Prj().IO(0);  // never connected: the device is away
    for (int i = 0; i < 600; ++i) {
        // Even writes go to the switch (on for every fourth), odd ones to the integer.
        const double value = i % 2 == 0 ? (i % 4 == 0 ? 1 : 0) : i;
        io.WriteVar(*io.VarItems[static_cast<std::size_t>(i % 2)], value, static_cast<std::uint64_t>(i) + 1);
    }
    EXPECT_EQ(io.WriteQueue.size(), 512u);
    ASSERT_EQ(dropped.size(), 88u) << "every dropped write is told, oldest first";
    EXPECT_EQ(dropped.front(), 1u);
    EXPECT_EQ(dropped.back(), 88u);
    // A queued write can be taken back while unsent; its variable is no longer held by it.
    const int held = io.VarItems[1]->WriteCnt;
    {
        const std::lock_guard core(main_->CoreLock());
        EXPECT_TRUE(main_->CancelQueuedWrite(600));
        EXPECT_FALSE(main_->CancelQueuedWrite(600)) << "once";
        EXPECT_FALSE(main_->CancelQueuedWrite(1)) << "already dropped";
    }
    EXPECT_EQ(io.VarItems[1]->WriteCnt, held - 1);
    EXPECT_EQ(io.WriteQueue.size(), 511u);
    io.WriteVar(*io.VarItems[1], 599, 601);
    EXPECT_EQ(io.WriteQueue.front().Value, 1.0);  // the switch of write 88
    EXPECT_EQ(io.VarItems[0]->WriteCnt + io.VarItems[1]->WriteCnt, 512);
    EXPECT_FALSE(io.VarItems[1]->HasValue) << "a queued write is no value of the device";
}

TEST_F(ServerCore, OlderRepliesAndBadValuesDoNotWinOverNewer) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 3); });
    Boot();
    TVekIOServer& io = Connect(3, 3, /*window=*/2, /*varCount=*/3);
    Step();
    const TQmPacket older = Sent(ptIORead).back();
    io.ForceRefresh = 1;
    Step();
    const TQmPacket newer = Sent(ptIORead).back();
    ASSERT_GT(newer.Seq(), older.Seq());
    AnswerRead(newer, [](int) { return 20u; });
    AnswerRead(older, [](int) { return 10u; });
    EXPECT_EQ(io.VarItems[1]->Value, 20.0);

    QStringList log;
    SetLinkLogObserver([&](const QString& line) { log << line; });
    io.ForceRefresh = 1;
    Step();
    AnswerRead(Sent(ptIORead).back(), [](int id) { return id == 3 ? 0x7FC00000u : 5u; });  // NaN float
    SetLinkLogObserver(nullptr);
    EXPECT_EQ(io.VarItems[2]->Value, 0.0);
    EXPECT_FALSE(io.VarItems[2]->Valid);
    EXPECT_EQ(Quality(*io.VarItems[2]), 0);
    EXPECT_TRUE(log.contains("Value=NAN: VarName=v3")) << log.join('|').toStdString();

    // An IO error invalidates every value and forgets the sequence numbers.
    Prj().OnReceive(linktest::Harness::Reply(newer, ptDevNAK));
    EXPECT_FALSE(io.VarItems[1]->Valid);
    EXPECT_EQ(io.VarItems[1]->LastSeq, 0u);
}

TEST_F(ServerCore, BatchesNeverExceedWhatOnePacketHolds) {
    // The device allows 300 values per write and 1000 IDs per read; one packet holds 253 values
    // or 759 IDs. Every write leaves, every ID is read.
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 800); });
    Boot();
    TVekIOServer& io = Connect(/*maxReadIds=*/1000, /*maxWrites=*/300, 8, /*varCount=*/800);
    for (int i = 0; i < 300; ++i) {
        io.WriteVar(*io.VarItems[static_cast<std::size_t>(i)], 1);  // fits every type
    }
    Step(8);
    int written = 0;
    for (int batch = 0; batch < 3 && !Sent(ptIOWrite).empty(); ++batch) {
        const TQmPacket write = Sent(ptIOWrite).back();
        written += write.DataU16(0);
        EXPECT_LE(write.DataU16(0), TOpcBaseIOServer::kMaxWriteValues);
        Prj().OnReceive(linktest::Harness::Reply(write, ptIOWriteACK));
        if (io.WriteInProcess.empty()) {
            break;
        }
    }
    EXPECT_EQ(written, 300);
    EXPECT_EQ(Sent(ptIOWrite).size(), 2u);
    EXPECT_TRUE(io.WriteQueue.empty());
    EXPECT_EQ(io.VarItems[299]->WriteCnt, 0);

    std::set<int> requested;
    for (const TQmPacket& read : Sent(ptIORead)) {
        for (int i = 0; i < read.DataU16(0); ++i) {
            requested.insert(read.DataU16(2 + 2 * i));
        }
    }
    EXPECT_EQ(requested.size(), 800u);
    EXPECT_EQ(io.ReadAllCount, 1);
}

TEST_F(ServerCore, ARedirectThatCannotBeFollowedEndsInACommunicationFault) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 1); });
    resolver_->Missing << "nowhere.test";
    Boot();
    Step();
    Feed(ptLoginChallenge, QByteArray(128, '\x2'));
    Prj().OnReceive(linktest::ReplyWith(Last(), ptLoginRedirect, [](TQmPacket& p) {
        PutLoginAccepted(p, TLoginAccepted{2, 500, 0, QStringLiteral("nowhere.test:7260")}, true);
    }));
    // Nothing would answer at the data server: the fault comes at once, not after time-outs.
    EXPECT_EQ(Prj().NetState, nsError);
    EXPECT_EQ(Prj().NetError, neComm);
    EXPECT_GE(Prj().RetryTicks, StepsOf(5000) - 5);
    Step(Prj().RetryTicks + 1);
    EXPECT_EQ(Prj().NetState, nsConnectingBak);  // the next attempt
}

namespace {

// Steps a connected project and answers every read and write its IO servers send.
class AnsweringDevice {
  public:
    explicit AnsweringDevice(std::vector<TQmPacket>& sent) : sent_(sent), answered_(sent.size()) {}
    void Answer(TVekPrjGroup& prj, const std::function<std::uint32_t(int)>& raw) {
        while (answered_ < sent_.size()) {
            const TQmPacket request = sent_[answered_++];
            if (request.Type() == ptIOWrite) {
                prj.OnReceive(linktest::Harness::Reply(request, ptIOWriteACK));
            } else if (request.Type() == ptIORead) {
                Data d;
                const int n = request.DataU16(0);
                d.u16(n).u16(0);
                for (int i = 0; i < n; ++i) {
                    d.u16(request.DataU16(2 + 2 * i));
                }
                for (int i = 0; i < n; ++i) {
                    d.u32(raw(request.DataU16(2 + 2 * i)));
                }
                prj.OnReceive(linktest::Harness::Reply(request, ptIOReadACK, d.bytes));
            }
        }
    }

  private:
    std::vector<TQmPacket>& sent_;
    std::size_t answered_;
};

}  // namespace

// A refusal holds the refused project alone, for 500 ms on the clock (nothing sleeps): its back-off
// waits, while the running device of another project is read and written as before, its replies
// are taken, and the scheduler does not sleep through the pause.
TEST_F(ServerCore, ARefusalHoldsTheRefusedProjectAloneForThePause) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 6);
        AddDevice(cfg, "10000000017", 1);
    });
    Boot();
    TVekIOServer& io = Connect();
    ASSERT_EQ(Prj(1).NetState, nsConnecting);  // started by the same step
    const std::vector<TQmPacket> logins = Sent(ptLoginReq);
    ASSERT_EQ(logins.size(), 2u);
    Prj(1).OnReceive(linktest::Harness::Reply(logins[1], ptNetNakEx, Data().u16(3).bytes));
    ASSERT_EQ(Prj(1).NetError, nePassword);
    const std::int64_t refusedAt = clock_.NowMs();
    const int backOff = Prj(1).RetryTicks;
    EXPECT_TRUE(Prj(1).Hold.IsHeld(refusedAt));
    EXPECT_FALSE(Prj(0).Hold.IsHeld(refusedAt));
    EXPECT_LE(main_->QuietUntilMs(), refusedAt) << "the running device's first read is due now";

    ASSERT_EQ(io.WriteVar(*io.VarItems[0], 1), TWriteCheck::Ok);
    AnsweringDevice device(sent_);
    const std::size_t before = sent_.size();
    std::int64_t writtenAt = 0;
    while (clock_.NowMs() - refusedAt < TOpcBaseNetClient::kRefusalPauseMs - 20) {
        Step();
        if (writtenAt == 0 && !Sent(ptIOWrite).empty()) {
            writtenAt = clock_.NowMs();
        }
        device.Answer(Prj(0), [](int) { return 0u; });
    }
    const std::vector<TQmPacket> during(sent_.begin() + static_cast<std::ptrdiff_t>(before), sent_.end());
    EXPECT_TRUE(
        std::any_of(during.begin(), during.end(), [](const TQmPacket& p) { return p.Type() == ptIORead; }));
    EXPECT_EQ(Sent(ptIOWrite).size(), 1u);
    EXPECT_GE(writtenAt - refusedAt, TVekIOServer::kWriteCollectMs);
    EXPECT_LT(writtenAt - refusedAt, TVekIOServer::kWriteCollectMs + 20);
    EXPECT_TRUE(io.VarItems[0]->HasValue);
    EXPECT_EQ(io.VarItems[0]->Value, 1.0) << "the write was acknowledged and taken";
    EXPECT_EQ(io.IOState, isExchange);
    EXPECT_TRUE(std::none_of(during.begin(), during.end(),
                             [](const TQmPacket& p) { return p.Type() == ptLoginReq; }));
    EXPECT_EQ(Prj(1).RetryTicks, backOff) << "held: its back-off waits";
    Step(2);
    EXPECT_LT(Prj(1).RetryTicks, backOff) << "the pause over, its back-off counts down";
}

TEST_F(ServerCore, ASecondIOServerNeitherDisturbsTheFirstNorTakesItsPackets) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 6);
        TOpcNetClientCfg& prj = *cfg.Projects.back();
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = QStringLiteral("Second");
        prj.IOServers.back()->StrMD5 = kDigest;
        prj.IOServers.back()->Vars = prj.IOServers.front()->Vars;
    });
    Boot();
    TVekIOServer& main = Connect();  // "Main" is listed alone: RemoteID 9
    TVekIOServer& second = Prj().IO(1);
    // Main fails; its re-query lists "Second" first and "Main" second.
    Feed(ptDevNAK, {});
    ASSERT_EQ(main.IOState, isError);
    Step(main.RetryTicks);
    ASSERT_EQ(Last().Type(), ptQueryIOClient);
    FeedDeviceList({{5, "Second"}, {kRemote, "Main"}});
    EXPECT_EQ(main.IOState, isIdle);
    EXPECT_EQ(main.RemoteID, 0u);
    FeedConnectAck(4, 3, 6, 8);
    ASSERT_EQ(second.IOState, isExchange);

    // A packet for Main's old device reaches nobody.
    const auto received = main.Stats.PacketsReceived;
    TQmPacket stray = linktest::Harness::Reply(Last(), ptIOReadACK, Data().u16(0).u16(0).bytes);
    stray.SetRemoteID(kRemote);
    Prj().OnReceive(stray);
    EXPECT_EQ(main.Stats.PacketsReceived, received);

    // Half a minute of polling with a write waiting: Second is never reset and nobody searches.
    const std::size_t connects = Sent(ptIOConnect).size();
    const std::size_t queries = Sent(ptQueryIOClient).size();
    AnsweringDevice device(sent_);
    second.WriteVar(*second.VarItems[0], 1);
    for (int i = 0; i < 1500; ++i) {
        Step();
        device.Answer(Prj(), [](int) { return 1u; });
    }
    EXPECT_EQ(Sent(ptIOConnect).size(), connects);
    EXPECT_EQ(Sent(ptQueryIOClient).size(), queries);
    EXPECT_EQ(second.IOState, isExchange);
    EXPECT_EQ(Prj().NetState, nsRunning);
    EXPECT_GE(second.ReadAllCount, 10);

    // A device list that still names Second first leaves it be, its write in flight included.
    second.WriteVar(*second.VarItems[0], 0);
    Step(8);
    ASSERT_TRUE(second.IsInWrite());
    Prj().QueryIOClients();
    FeedDeviceList({{5, "Second"}, {kRemote, "Main"}});
    EXPECT_EQ(Sent(ptIOConnect).size(), connects);
    EXPECT_TRUE(second.IsInWrite());
    EXPECT_EQ(second.WriteInProcess.size(), 1u);
    EXPECT_EQ(second.IOState, isExchange);
}

TEST_F(ServerCore, UnacknowledgedWritesSurviveALostDeviceAndLeaveWhenItAnswers) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(4, /*maxWrites=*/2);
    TVekVarItem& num = *io.VarItems[1];
    io.WriteVar(num, 11);
    io.WriteVar(num, 12);
    io.WriteVar(*io.VarItems[4], 13);
    Step(8);
    ASSERT_EQ(io.WriteInProcess.size(), 2u);  // 11 and 12 in flight, 13 waiting
    EXPECT_TRUE(io.IsCommunicating());

    // The device stops answering: the write is sent four times, then the IO server fails.
    for (int i = 0; i < 1000 && io.IOState != isError; ++i) {
        Step();
    }
    ASSERT_EQ(io.IOState, isError);
    EXPECT_FALSE(io.IsCommunicating());
    EXPECT_FALSE(IsUsable(num));
    EXPECT_EQ(io.WriteQueue.size(), 3u);
    EXPECT_EQ(num.WriteCnt, 2);
    EXPECT_FALSE(num.HasValue) << "writes the device has not acknowledged are not its value";

    // It answers again: after the back-off and a new connection the writes leave in order.
    Step(io.RetryTicks);
    ASSERT_EQ(Last().Type(), ptQueryIOClient);
    FeedDeviceList({{kRemote, "Main"}});
    FeedConnectAck(4, 2, 6, 8);
    ASSERT_TRUE(io.IsCommunicating());
    const std::size_t before = Sent(ptIOWrite).size();
    AnsweringDevice device(sent_);
    for (int i = 0; i < 50; ++i) {
        Step();
        device.Answer(Prj(), [](int) { return 0u; });
    }
    const auto writes = Sent(ptIOWrite);
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(static_cast<std::int32_t>(writes[before].DataU32(2 + 4)), 11);
    EXPECT_EQ(static_cast<std::int32_t>(writes[before].DataU32(2 + 4 + 4)), 12);
    EXPECT_EQ(static_cast<std::int32_t>(writes[before + 1].DataU32(2 + 2)), 13);
    EXPECT_EQ(num.WriteCnt, 0);
    EXPECT_TRUE(io.WriteQueue.empty());
}

TEST_F(ServerCore, ARefusedWriteCostsOnlyItselfItsNeighboursInThePacketArrive) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
    Boot();
    TVekIOServer& io = Connect(4, /*maxWrites=*/3);
    std::map<std::uint64_t, TWriteOutcome> settled;
    main_->SetWriteSettled([&](std::uint64_t ticket, TWriteOutcome outcome) { settled[ticket] = outcome; });
    TVekVarItem& sw = *io.VarItems[0];
    TVekVarItem& num = *io.VarItems[1];
    TVekVarItem& flt = *io.VarItems[2];
    io.WriteVar(num, 11, 1);
    io.WriteVar(flt, 22.5, 2);
    io.WriteVar(sw, 1, 3);
    Step(8);
    ASSERT_EQ(Sent(ptIOWrite).size(), 1u);
    ASSERT_EQ(Sent(ptIOWrite)[0].DataU16(0), 3);

    // The packet is refused: its writes go again, one a packet, at once.
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptDevNakEx, Data().u16(12).bytes));
    EXPECT_EQ(io.IOState, isExchange) << "the device answered: the link stays up";
    const auto single = [&](std::size_t index, int id) {
        const auto writes = Sent(ptIOWrite);
        ASSERT_EQ(writes.size(), index + 1);
        EXPECT_EQ(writes[index].DataU16(0), 1);
        EXPECT_EQ(writes[index].DataU16(2), id);
    };
    single(1, 2);
    EXPECT_EQ(static_cast<std::int32_t>(Sent(ptIOWrite)[1].DataU32(4)), 11);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    single(2, 3);
    // Only the float is refused: it is dropped, its variable no longer held and still showing the
    // device's value.
    flt.Value = 7.5;
    flt.HasValue = true;
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptDevNAK));
    EXPECT_EQ(flt.WriteCnt, 0);
    EXPECT_EQ(flt.Value, 7.5);
    single(3, 1);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    EXPECT_EQ(num.WriteCnt, 0);
    EXPECT_EQ(sw.WriteCnt, 0);
    EXPECT_TRUE(io.WriteQueue.empty());
    EXPECT_TRUE(io.WriteInProcess.empty());
    EXPECT_TRUE(io.IsCommunicating());
    const std::map<std::uint64_t, TWriteOutcome> expected{
        {1, TWriteOutcome::Acknowledged}, {2, TWriteOutcome::Refused}, {3, TWriteOutcome::Acknowledged}};
    EXPECT_EQ(settled, expected) << "each waiting client learns its own write's outcome, once";

    // Later writes are batched again.
    io.WriteVar(num, 5);
    io.WriteVar(sw, 0);
    Step(8);
    ASSERT_EQ(Sent(ptIOWrite).size(), 5u);
    EXPECT_EQ(Sent(ptIOWrite).back().DataU16(0), 2);
}

TEST_F(ServerCore, ValuesStayCurrentAfterTheSequenceCounterWraps) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 3); });
    Boot();
    TVekIOServer& io = Connect(3, 3, 8, /*varCount=*/3);
    Prj().SeqCounter = 0xFFFFFFFCu;
    AnsweringDevice device(sent_);
    std::uint32_t value = 100;
    for (int i = 0; i < 1000 && Prj().NetState != nsError; ++i) {
        Step();
        device.Answer(Prj(), [&](int) { return value; });
    }
    ASSERT_EQ(Prj().NetState, nsError);  // the wrap is reported as a communication fault
    EXPECT_EQ(io.VarItems[1]->Value, 100.0);

    Step(Prj().RetryTicks + 1);
    LogIn();
    FeedDeviceList({{kRemote, "Main"}});
    FeedConnectAck(3, 3, 3, 8);
    ASSERT_EQ(io.IOState, isExchange);
    ASSERT_LT(Prj().SeqCounter, 0x20000000u);
    value = 200;
    device.Answer(Prj(), [](int) { return 0u; });  // nothing pending from before
    Step();
    device.Answer(Prj(), [&](int) { return value; });
    EXPECT_EQ(io.VarItems[1]->Value, 200.0);
    EXPECT_EQ(Quality(*io.VarItems[1]), 192);
}

TEST_F(ServerCore, AReconnectedIOServerReadsWithoutWaitingOutAnOldBackOff) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 3); });
    Boot();
    TVekIOServer& io = Connect(3, 3, 8, 3);
    Feed(ptDevNAK, {});  // IO error: the IO server backs off
    ASSERT_GE(io.RetryTicks, StepsOf(5000));
    // Before its back-off ends, the whole link fails and the project connects again.
    Prj().SetNetError(neComm);
    Step(Prj().RetryTicks + 1);
    LogIn();
    FeedDeviceList({{kRemote, "Main"}});
    FeedConnectAck(3, 3, 3, 8);
    ASSERT_EQ(io.IOState, isExchange);
    EXPECT_EQ(io.RetryTicks, 0);
    const std::size_t reads = Sent(ptIORead).size();
    Step();
    EXPECT_EQ(Sent(ptIORead).size(), reads + 1);
}

TEST_F(ServerCore, AnInconsistentReplyIsShownWithADumpOfIt) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 3); });
    Boot();
    Connect(3, 3, 8, 3);
    Step();
    // The device reports ID 77, which no variable has, as without a value.
    const TQmPacket reply =
        linktest::Harness::Reply(Sent(ptIORead).back(), ptIOReadACK, Data().u16(0).u16(1).u16(77).bytes);
    Prj().OnReceive(reply);
    EXPECT_EQ(notices_.Kinds(), std::vector<TNoticeKind>{TNoticeKind::InconsistentReply});
    EXPECT_EQ(notices_.Boxes(), QStringList{"DEBUG ERROR:|DEBUG ERROR:" + PacketText(reply)});
    const QByteArray wire(reinterpret_cast<const char*>(reply.Buf.data()), reply.Length);
    EXPECT_EQ(notices_.Dumps(), QStringList{"vekopc_dbg.bin:" + QString::fromLatin1(wire.toHex())});
}

TEST_F(ServerCore, ClosingSaysGoodbyeForEveryLoggedInNetProject) {
    WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 1); });
    Boot();
    Connect(1, 1, 8, 1);
    Prj().ComType = pkLan;  // a stored kind that does not match the project's class
    main_->DisconnectAll();
    const auto goodbyes = Sent(ptNetNAK);
    ASSERT_EQ(goodbyes.size(), 1u);
    EXPECT_EQ(goodbyes[0].RemoteID(), 0u);
}

// A stop sends the writes clients were told were taken at once and waits for their
// acknowledgements, on the clock and for two seconds at most; what could not be sent is logged.
TEST_F(ServerCore, AStopSendsPendingWritesAtOnceAndWaitsForThemTwoSecondsAtMost) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 6);
        AddDevice(cfg, "10000000017", 6);  // never found: its write cannot leave
    });
    Boot();
    TVekIOServer& io = Connect(4, 3);
    Prj(1).IO(0).WriteVar(*Prj(1).IO(0).VarItems[1], 7);
    io.WriteVar(*io.VarItems[1], 11);
    main_->BeginStop();
    Step();
    ASSERT_EQ(Sent(ptIOWrite).size(), 1u) << "no collection window while stopping";
    EXPECT_FALSE(main_->StopMayFinish());
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    EXPECT_TRUE(main_->StopMayFinish()) << "the device that is not communicating holds nothing up";

    // A write the device does not acknowledge holds the stop until two seconds after it began.
    io.WriteVar(*io.VarItems[1], 12);
    Step();
    ASSERT_EQ(Sent(ptIOWrite).size(), 2u);
    Step(StepsOf(TVekMain::kStopWriteWaitMs) - 3);
    EXPECT_FALSE(main_->StopMayFinish());
    Step();
    EXPECT_TRUE(main_->StopMayFinish());

    QStringList lines;
    SetLinkLogObserver([&](const QString& line) { lines << line; });
    main_->ReportUnsentWrites();
    SetLinkLogObserver(nullptr);
    EXPECT_EQ(lines, (QStringList{"NetClient:10000000008:Error:1 writes not sent before the stop",
                                  "NetClient:10000000017:Error:1 writes not sent before the stop"}));
}

// A write that went to the device may be held by it although no acknowledgement came back: put back
// in the queue by an IO server that failed or was reset, it waits to be sent again and is never
// taken back as unsent. A write queued behind it and never sent still can be.
TEST_F(ServerCore, AWriteSentOnceIsNeverTakenBackAsUnsent) {
    enum class Requeue { DeviceFallsSilent, DeviceListedAgain };
    const struct {
        const char* name;
        Requeue requeue;
    } cases[] = {{"the device falls silent", Requeue::DeviceFallsSilent},
                 {"the device is listed under another ID", Requeue::DeviceListedAgain}};
    for (const auto& c : cases) {
        WriteConfig([](TOpcCfgFile& cfg) { AddDevice(cfg, "10000000008", 6); });
        main_.reset();
        sent_.clear();
        Boot();
        TVekIOServer& io = Connect(4, 3);
        TVekVarItem& num = *io.VarItems[1];
        io.WriteVar(num, 11, 1);
        Step(8);
        ASSERT_EQ(io.WriteInProcess.size(), 1u) << c.name;
        io.WriteVar(num, 12, 2);
        if (c.requeue == Requeue::DeviceFallsSilent) {
            for (int i = 0; i < 1000 && io.IOState != isError; ++i) {
                Step();
            }
            ASSERT_EQ(io.IOState, isError) << c.name;
            EXPECT_GT(Sent(ptIOWrite).size(), 1u) << c.name << ": sent again before the IO server failed";
        } else {
            Prj().QueryIOClients();
            FeedDeviceList({{kRemote + 1, "Main"}});
            ASSERT_EQ(io.IOState, isConnecting) << c.name;
        }
        ASSERT_EQ(io.WriteQueue.size(), 2u) << c.name;
        EXPECT_EQ(num.WriteCnt, 2) << c.name;
        const std::lock_guard core(main_->CoreLock());
        EXPECT_TRUE(io.WaitsToBeSentAgain(1)) << c.name;
        EXPECT_FALSE(main_->CancelQueuedWrite(1)) << c.name;
        EXPECT_FALSE(io.WaitsToBeSentAgain(2)) << c.name << ": never sent";
        EXPECT_TRUE(main_->CancelQueuedWrite(2)) << c.name;
        ASSERT_EQ(io.WriteQueue.size(), 1u) << c.name;
        EXPECT_EQ(io.WriteQueue.front().Value, 11) << c.name;
        EXPECT_EQ(num.WriteCnt, 1) << c.name;
    }
}
