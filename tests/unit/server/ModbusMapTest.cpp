// The Modbus register map over a prepared server's run-time variables.

#include "common/OpcCfgPlain.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/modbus/ModbusAddressTable.h"
#include "server/modbus/uModbusTCPServer_Map.h"
#include "unit/server/CoreTestSupport.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// A prepared server over the configuration of modbustest::FillConfig.
std::unique_ptr<TVekMain> Server(int projects, int vars, int withoutIO = -1) {
    TOpcPlainCfgFile cfg;
    modbustest::FillConfig(cfg, projects, vars, withoutIO);
    EXPECT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
    auto server = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")});
    server->Prepare();
    return server;
}

TVekIOServer& IO(TVekMain& server, int d) {
    return static_cast<TVekPrjGroup&>(*server.Projects[static_cast<std::size_t>(d)]).IO(0);
}

}  // namespace

// Reads and writes are checked alike: whole variables, the last of them in a configured project
// that the map reaches.
TEST(ModbusMap, AddressChecksOnTheConnectionThread) {
    struct Case {
        int reg, count, perDevice, maxDevices, projects;
        int code, g0, n;
    };
    const Case cases[] = {
        {1, 2, 1000, 32, 2, 0, 0, 1},
        {2, 2, 1000, 32, 2, 2, 0, 0},
        {1, 3, 1000, 32, 2, 2, 0, 0},
        {1, 0, 1000, 32, 2, 2, 0, 0},
        {403, 2, 100, 320, 33, 0, 201, 1},  // second variable of project 2 with 33 projects
        {3997, 2, 1000, 32, 2, 0, 1998, 1},
        {3999, 2, 1000, 32, 2, 0, 1999, 1},  // the last slot of the last project
        {3997, 4, 1000, 32, 2, 0, 1998, 2},
        {3999, 4, 1000, 32, 2, 2, 0, 0},    // one slot past the last project
        {1999, 4, 1000, 32, 2, 0, 999, 2},  // across two projects
        {2001, 2, 1000, 32, 1, 2, 0, 0},
        {4001, 2, 1000, 32, 2, 2, 0, 0},
        {63999, 2, 1000, 32, 32, 0, 31999, 1},
        {64001, 2, 1000, 32, 32, 2, 0, 0},
        {63999, 2, 100, 320, 322, 0, 31999, 1},  // the last project the map reaches
        {64001, 2, 100, 320, 322, 2, 0, 0},      // project 320 exists, beyond the map
        {1, 2, 1000, 0, 2, 2, 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool isRead : {true, false}) {
            TModbusRequest request;
            const int code =
                isRead ? PrepareModbusRead(c.reg, c.count, c.perDevice, c.maxDevices, c.projects, request)
                       : PrepareModbusWrite(c.reg, c.count, c.perDevice, c.maxDevices, c.projects, request);
            EXPECT_EQ(code, c.code) << c.reg << "/" << c.count << (isRead ? " read" : " write");
            if (c.code == 0) {
                EXPECT_EQ(request.FirstVar, c.g0) << c.reg;
                EXPECT_EQ(request.Count, c.n) << c.reg;
                EXPECT_EQ(request.IsRead, isRead) << c.reg;
            }
        }
    }
}

// The ends of both maps as a client meets them: the request decoded against the server's geometry,
// then run. Every variable is served; a read and a write of the same registers get the same answer,
// and a write that is taken reaches the variable its registers name.
TEST(ModbusMap, ReadsAndWritesMeetTheSameEdgesOfTheMap) {
    struct Case {
        const char* what;
        int address;  // 0-based, as on the wire
        int quantity;
        int exception;
        int project, var;  // of the last variable, when taken
    };
    struct Map {
        int projects, vars;
        std::vector<Case> cases;
    };
    const Map maps[] = {
        {32,
         1000,
         {
             {"last variable of the last project", 63998, 2, 0, 31, 999},
             {"last two variables", 63996, 4, 0, 31, 999},
             {"across projects 30 and 31", 61998, 4, 0, 31, 0},
             {"one register pair past the end", 64000, 2, kModbusIllegalAddress, 0, 0},
             {"reaching past the end", 63998, 4, kModbusIllegalAddress, 0, 0},
             {"end of the address space", 65534, 2, kModbusIllegalAddress, 0, 0},
         }},
        {322,
         100,
         {
             {"last variable of project 319", 63998, 2, 0, 319, 99},
             {"project 32", 6400, 2, 0, 32, 0},
             {"project 320, beyond the map", 64000, 2, kModbusIllegalAddress, 0, 0},
             {"project 321, beyond the map", 64200, 2, kModbusIllegalAddress, 0, 0},
             {"reaching into project 320", 63998, 4, kModbusIllegalAddress, 0, 0},
         }},
    };
    for (const Map& map : maps) {
        auto server = Server(map.projects, map.vars);
        for (int d = 0; d < map.projects; ++d) {
            coretest::MarkServing(IO(*server, d));
        }
        const TModbusGeometry geometry = ModbusGeometryOf(*server);
        for (const Case& c : map.cases) {
            for (const bool isRead : {true, false}) {
                std::vector<std::uint8_t> frame = {0,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   kModbusUnitId,
                                                   isRead ? std::uint8_t{3} : std::uint8_t{16},
                                                   static_cast<std::uint8_t>(c.address >> 8),
                                                   static_cast<std::uint8_t>(c.address),
                                                   0,
                                                   static_cast<std::uint8_t>(c.quantity)};
                if (!isRead) {
                    frame.push_back(static_cast<std::uint8_t>(2 * c.quantity));
                    for (int w = 0; w < c.quantity; ++w) {
                        frame.insert(frame.end(), {0, static_cast<std::uint8_t>(w % 2 == 0 ? 1 : 0)});
                    }
                }
                frame[5] = static_cast<std::uint8_t>(frame.size() - 6);
                TModbusAdu adu = DecodeModbusAdu(frame, geometry);
                if (adu.Action == TModbusAction::Execute) {
                    adu.Request.Registers = adu.Words.data();
                    ExecuteModbusRequest(*server, adu.Request);
                    adu.Exception = adu.Request.Exception;
                }
                const std::string label =
                    std::to_string(map.projects) + " projects, " + c.what + (isRead ? ", read" : ", write");
                ASSERT_NE(adu.Action, TModbusAction::Drop) << label;
                EXPECT_EQ(adu.Exception, c.exception) << label;
                if (c.exception != 0 || isRead) {
                    continue;
                }
                const TVekIOServer& io = IO(*server, c.project);
                ASSERT_FALSE(io.WriteQueue.empty()) << label;
                EXPECT_EQ(io.WriteQueue.back().pVar, io.VarItems[static_cast<std::size_t>(c.var)].get())
                    << label;
            }
        }
        // Nothing of a refused write was queued anywhere.
        std::size_t queued = 0;
        for (int d = 0; d < map.projects; ++d) {
            queued += IO(*server, d).WriteQueue.size();
        }
        std::size_t taken = 0;
        for (const Case& c : map.cases) {
            taken += c.exception == 0 ? static_cast<std::size_t>(c.quantity / 2) : 0;
        }
        EXPECT_EQ(queued, taken) << map.projects << " projects";
    }
}

TEST(ModbusMap, ReadsValuesOfTheMap) {
    auto server = Server(2, 3, /*withoutIO=*/-1);
    TVekIOServer& io = IO(*server, 1);
    coretest::MarkCommunicating(io);
    coretest::SetDeviceValue(*io.VarItems[0], 1.5);  // float
    coretest::SetDeviceValue(*io.VarItems[1], -7);   // integer
    coretest::SetDeviceValue(*io.VarItems[2], 1);    // switch
    std::array<std::uint16_t, 8> words{};
    words.fill(0xAAAA);
    TModbusRequest request{1000, 4, true, 0, words.data()};  // project 1, variables 0..3
    ExecuteModbusRequest(*server, request);
    EXPECT_EQ(request.Exception, 0);
    EXPECT_EQ(words[0], 0x0000);
    EXPECT_EQ(words[1], 0x3FC0);
    EXPECT_EQ(words[2], 0xFFF9);  // -7 low word
    EXPECT_EQ(words[3], 0xFFFF);
    EXPECT_EQ(words[4], 1);
    EXPECT_EQ(words[5], 0);
    EXPECT_EQ(words[6], 0);  // beyond the device's variables: 0, no error
    EXPECT_EQ(words[7], 0);

    // A device never found answers busy; the other words are still filled.
    std::array<std::uint16_t, 2> first{};
    TModbusRequest busy{0, 1, true, 0, first.data()};
    ExecuteModbusRequest(*server, busy);
    EXPECT_EQ(busy.Exception, kModbusDeviceBusy);

    // Nor is a number shown that the device never delivered.
    io.VarItems[2]->HasValue = false;
    TModbusRequest none{1002, 1, true, 0, first.data()};
    ExecuteModbusRequest(*server, none);
    EXPECT_EQ(none.Exception, kModbusDeviceBusy);
}

// A variable the device delivered once and now reports invalid reads as the setting says; one it
// never delivered, or of a device that does not communicate, answers busy whatever the setting.
TEST(ModbusMap, InvalidVariablesReadAsTheSettingSays) {
    enum class State { Valid, Invalid, NeverDelivered, DeviceSilent };
    using Words = std::array<std::uint16_t, 2>;
    constexpr Words kFloat = {0x0000, 0x3FC0};    // 1.5
    constexpr Words kNan = {0x0000, 0x7FC0};      // quiet NaN
    constexpr Words kInteger = {0xFFF9, 0xFFFF};  // -7
    constexpr Words kSwitch = {1, 0};
    constexpr int kBusy = kModbusDeviceBusy;
    struct Case {
        TModbusInvalidValue setting;
        State state;
        int exception;
        Words floatWords, integerWords, switchWords;  // when no exception
    };
    const Case cases[] = {
        {TModbusInvalidValue::Nan, State::Valid, 0, kFloat, kInteger, kSwitch},
        {TModbusInvalidValue::Last, State::Valid, 0, kFloat, kInteger, kSwitch},
        {TModbusInvalidValue::Exception, State::Valid, 0, kFloat, kInteger, kSwitch},
        {TModbusInvalidValue::Nan, State::Invalid, 0, kNan, kInteger, kSwitch},
        {TModbusInvalidValue::Last, State::Invalid, 0, kFloat, kInteger, kSwitch},
        {TModbusInvalidValue::Exception, State::Invalid, kBusy, {}, {}, {}},
        {TModbusInvalidValue::Nan, State::NeverDelivered, kBusy, {}, {}, {}},
        {TModbusInvalidValue::Last, State::NeverDelivered, kBusy, {}, {}, {}},
        {TModbusInvalidValue::Exception, State::NeverDelivered, kBusy, {}, {}, {}},
        {TModbusInvalidValue::Nan, State::DeviceSilent, kBusy, {}, {}, {}},
        {TModbusInvalidValue::Last, State::DeviceSilent, kBusy, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto server = Server(2, 3);
        TVekIOServer& io = IO(*server, 1);
        coretest::MarkCommunicating(io);
        coretest::SetDeviceValue(*io.VarItems[0], 1.5);  // float
        coretest::SetDeviceValue(*io.VarItems[1], -7);   // integer
        coretest::SetDeviceValue(*io.VarItems[2], 1);    // switch
        for (auto& var : io.VarItems) {
            var->Valid = c.state != State::Invalid;
            var->HasValue = c.state != State::NeverDelivered;
        }
        if (c.state == State::DeviceSilent) {
            io.Project().NetState = nsError;
        }
        const std::string label =
            ModbusInvalidValueText(c.setting).toStdString() + " " + std::to_string(static_cast<int>(c.state));
        const Words expected[] = {c.floatWords, c.integerWords, c.switchWords};
        for (int v = 0; v < 3; ++v) {
            Words words = {0xAAAA, 0xAAAA};
            TModbusRequest request{1000 + v, 1, true, 0, words.data()};
            ExecuteModbusRequest(*server, request, c.setting);
            EXPECT_EQ(request.Exception, c.exception) << label << " variable " << v;
            if (c.exception == 0) {
                EXPECT_EQ(words, expected[v]) << label << " variable " << v;
            }
        }
        // The three in one request: answered whole, or refused whole.
        std::array<std::uint16_t, 6> all{};
        TModbusRequest together{1000, 3, true, 0, all.data()};
        ExecuteModbusRequest(*server, together, c.setting);
        EXPECT_EQ(together.Exception, c.exception) << label << " together";
    }

    // With "exception", a request is refused when it touches one invalid variable, not otherwise.
    auto server = Server(1, 3);
    TVekIOServer& io = IO(*server, 0);
    coretest::MarkServing(io);
    io.VarItems[0]->Valid = false;
    std::array<std::uint16_t, 6> words{};
    TModbusRequest good{1, 2, true, 0, words.data()};
    ExecuteModbusRequest(*server, good, TModbusInvalidValue::Exception);
    EXPECT_EQ(good.Exception, 0);
    TModbusRequest touching{0, 3, true, 0, words.data()};
    ExecuteModbusRequest(*server, touching, TModbusInvalidValue::Exception);
    EXPECT_EQ(touching.Exception, kModbusDeviceBusy);
}

TEST(ModbusMap, WritesGoThroughTheWriteQueue) {
    auto server = Server(1, 3);
    TVekIOServer& io = IO(*server, 0);
    std::array<std::uint16_t, 4> words = {0x0000, 0x4020, 0x0003, 0x0000};  // 2.5f, 3
    TModbusRequest never{0, 2, false, 0, words.data()};
    ExecuteModbusRequest(*server, never);
    EXPECT_EQ(never.Exception, kModbusDeviceBusy);
    EXPECT_TRUE(io.WriteQueue.empty());

    coretest::MarkCommunicating(io);
    TModbusRequest write{0, 2, false, 0, words.data()};
    ExecuteModbusRequest(*server, write);
    EXPECT_EQ(write.Exception, 0);
    ASSERT_EQ(io.WriteQueue.size(), 2u);
    EXPECT_EQ(io.WriteQueue[0].Value, 2.5);
    EXPECT_EQ(io.WriteQueue[1].Value, 3.0);
    EXPECT_FALSE(io.VarItems[0]->HasValue) << "the device's value until it acknowledges";

    // A float pair that is no finite number is refused (exception 3) and nothing of the request
    // is written; any pair that is not zero switches a switch on.
    const struct {
        std::array<std::uint16_t, 6> words;
        int exception;
        double switched;
    } pairs[] = {
        {{0x0000, 0x7FC0, 0x0003, 0x0000, 0x0001, 0x0000}, kModbusIllegalValue, 0},  // NaN
        {{0x0000, 0x7F80, 0x0003, 0x0000, 0x0001, 0x0000}, kModbusIllegalValue, 0},  // +inf
        {{0x0000, 0xFF80, 0x0003, 0x0000, 0x0001, 0x0000}, kModbusIllegalValue, 0},  // -inf
        {{0x0000, 0x4020, 0x0003, 0x0000, 0x0000, 0x8000}, 0, 1.0},
    };
    for (auto p : pairs) {
        io.WriteQueue.clear();
        TModbusRequest three{0, 3, false, 0, p.words.data()};
        ExecuteModbusRequest(*server, three);
        EXPECT_EQ(three.Exception, p.exception);
        if (p.exception == 0) {
            ASSERT_EQ(io.WriteQueue.size(), 3u);
            EXPECT_EQ(io.WriteQueue[2].Value, p.switched);
        } else {
            EXPECT_TRUE(io.WriteQueue.empty());
        }
    }
    io.WriteQueue.resize(2);

    // A request that cannot be written whole writes nothing: a variable that does not exist, a
    // read-only one.
    TModbusRequest beyond{2, 2, false, 0, words.data()};  // variable 3 does not exist
    ExecuteModbusRequest(*server, beyond);
    EXPECT_EQ(beyond.Exception, kModbusIllegalAddress);
    EXPECT_EQ(io.WriteQueue.size(), 2u);
    io.VarItems[1]->ReadOnly = true;
    TModbusRequest readOnly{0, 2, false, 0, words.data()};
    ExecuteModbusRequest(*server, readOnly);
    EXPECT_EQ(readOnly.Exception, kModbusIllegalAddress);
    EXPECT_EQ(io.WriteQueue.size(), 2u);
    TModbusRequest writable{0, 1, false, 0, words.data()};
    ExecuteModbusRequest(*server, writable);
    EXPECT_EQ(writable.Exception, 0);
    EXPECT_EQ(io.WriteQueue.size(), 3u);
}

// From the start of a stop no write is taken: the writes taken before are sent or logged as unsent,
// and a later one would be neither. Reads are answered on.
TEST(ModbusMap, WritesAreRefusedOnceTheServerIsStopping) {
    auto server = Server(1, 3);
    TVekIOServer& io = IO(*server, 0);
    coretest::MarkServing(io);
    std::array<std::uint16_t, 2> words = {0x0003, 0x0000};
    TModbusRequest before{1, 1, false, 0, words.data()};
    ExecuteModbusRequest(*server, before);
    ASSERT_EQ(before.Exception, 0);
    ASSERT_EQ(io.WriteQueue.size(), 1u);

    server->BeginStop();
    TModbusRequest after{1, 1, false, 0, words.data()};
    ExecuteModbusRequest(*server, after);
    EXPECT_EQ(after.Exception, kModbusDeviceBusy);
    EXPECT_EQ(io.PendingWrites(), 1u) << "only the write taken before the stop";
    TModbusRequest read{1, 1, true, 0, words.data()};
    ExecuteModbusRequest(*server, read);
    EXPECT_EQ(read.Exception, 0);
}

TEST(ModbusMap, ExportListsVisibleVariablesAndUnconnectedProjects) {
    auto server = Server(2, 3, /*withoutIO=*/0);
    std::array<std::uint16_t, 2> words{};
    TModbusRequest read{0, 1, true, 0, words.data()};
    ExecuteModbusRequest(*server, read);
    EXPECT_EQ(read.Exception, kModbusIllegalAddress);

    const QStringList page = ModbusAddressTable(*server);
    const QString text = page.join('\n');
    EXPECT_TRUE(page.front().startsWith("<!DOCTYPE html>"));
    EXPECT_EQ(page.back(), "</body></html>");
    EXPECT_TRUE(text.contains("<H1>(未连接),序号:dev0</h1>\n<H1>IO1,序号:dev1</h1>\n<table border=1>"));
    EXPECT_TRUE(text.contains("<tr><td>2001</td><td>FLOAT32</td><td>&lt;v0&gt;</td></tr>"));
    EXPECT_FALSE(text.contains("&lt;v1&gt;"));  // hidden
    EXPECT_TRUE(text.contains("<tr><td>2005</td><td>BOOL32</td><td>&lt;v2&gt;</td></tr>"));
    EXPECT_TRUE(text.contains("ModbusTCP从机号码是1"));

    // The page depends on the configuration alone.
    TOpcPlainCfgFile cfg;
    modbustest::FillConfig(cfg, 2, 3, /*withoutIO=*/0);
    EXPECT_EQ(ModbusAddressTable(cfg, ModbusGeometryFor(2)), page);
}

TEST(ModbusMap, ExportStopsAtTheSlotsOfAProjectAndAtTheLastReachableProject) {
    TOpcPlainCfgFile cfg;
    modbustest::FillConfig(cfg, 322, 103);
    const QString text = ModbusAddressTable(cfg, ModbusGeometryFor(cfg.Projects.size())).join('\n');
    // 100 slots per project: variable 99 of project 319 is the last one listed.
    EXPECT_TRUE(text.contains("<tr><td>63999</td><td>FLOAT32</td><td>&lt;v99&gt;</td></tr>\n</table>"));
    EXPECT_FALSE(text.contains("&lt;v100&gt;"));
    EXPECT_TRUE(text.contains("<H1>IO319,序号:dev319</h1>"));
    EXPECT_FALSE(text.contains("dev320"));
}
