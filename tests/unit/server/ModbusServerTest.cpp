// The gateway's server in this process on loopback: libmodbus clients on their own threads while
// this (the main) thread serves its event loop, a prepared main object behind it.

#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/modbus/ModbusSettings.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_utils.h"
#include "unit/server/CoreTestSupport.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

using modbustest::TClient;
using modbustest::TReply;
using modbustest::WhileServing;

// A main object whose IO servers fail on a read when told to.
class TFailingReads : public TVekMain {
  public:
    using TVekMain::TVekMain;
    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override {
        return std::make_unique<Prj>(this, Context(), failNext_);
    }
    void FailNextRead() { failNext_ = true; }

  private:
    class FailingIO : public TVekIOServer {
      public:
        FailingIO(TOpcBaseNetClient* owner, bool& failNext) : TVekIOServer(owner), failNext_(failNext) {}
        double GetValue(const TVekVarItem& var) const override {
            if (std::exchange(failNext_, false)) {
                throw std::runtime_error("read failed");
            }
            return TVekIOServer::GetValue(var);
        }

      private:
        bool& failNext_;
    };
    class Prj : public TVekPrjGroup {
      public:
        Prj(TOpcCfgFile* owner, const TServerContext& context, bool& failNext)
            : TVekPrjGroup(owner, context), failNext_(failNext) {}
        std::unique_ptr<TOpcIOServerCfg> NewIOServer() override {
            return std::make_unique<FailingIO>(this, failNext_);
        }

      private:
        bool& failNext_;
    };
    bool failNext_ = false;
};

class ModbusServer : public ::testing::Test {
  protected:
    // A prepared main object on `projects` projects of 3 variables and its gateway on a free port.
    // The environment and a change of the configuration may be given.
    void Open(int projects, TServerEnvironment env = {},
              const std::function<void(TOpcCfgFile&)>& change = nullptr) {
        TOpcPlainCfgFile cfg;
        modbustest::FillConfig(cfg, projects, 3);
        if (change) {
            change(cfg);
        }
        ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
        main_ = std::make_unique<TFailingReads>(QStringList{QStringLiteral("-K")}, std::move(env));
        main_->Prepare();
        server_ = std::make_unique<TModbusTcpServer>(*main_);
        std::string why;
        ASSERT_TRUE(server_->Start(0, &why)) << why;
        ASSERT_GT(server_->Port(), 0);
    }
    void TearDown() override {
        server_.reset();
        main_.reset();
    }

    // Collects the texts of the exceptions the main thread's dispatcher catches into caught.
    static void CatchDispatcherExceptions(QStringList& caught) {
        platform::dispatcher::SetExceptionHandler([&caught](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                caught << QString::fromUtf8(ex.what());
            }
        });
    }

    TVekIOServer& IO(int d) {
        return static_cast<TVekPrjGroup&>(*main_->Projects[static_cast<std::size_t>(d)]).IO(0);
    }

    std::unique_ptr<TFailingReads> main_;
    std::unique_ptr<TModbusTcpServer> server_;
};

bool WaitFor(const std::function<bool()>& pred) {
    const QDeadlineTimer deadline(20000);
    while (!pred() && !deadline.hasExpired()) {
        QThread::msleep(5);
    }
    return pred();
}

}  // namespace

TEST_F(ModbusServer, RequestsAreAnsweredAndCounted) {
    Open(2);
    coretest::MarkServing(IO(1));
    coretest::SetDeviceValue(*IO(1).VarItems[0], 1.5);  // float
    coretest::SetDeviceValue(*IO(1).VarItems[1], -7);   // integer
    ModbusIdleSeconds = 100;

    struct Replies {
        TReply busy, coils, inputs, coil, write, read, odd;
    };
    const int port = server_->Port();
    const Replies r = WhileServing([port] {
        TClient client(port);
        Replies out;
        out.busy = client.Read(0, 2);  // project 0 never found its device
        out.coils = client.ReadCoils(0, 8);
        out.inputs = client.ReadInputBits(0, 8);
        out.coil = client.WriteCoil(0, true);
        out.write = client.Write(2002, {0x0005, 0x0000});  // project 1, variable 1 := 5
        out.read = client.Read(2000, 6);
        out.odd = client.Write(2001, {1, 2});
        return out;
    });
    EXPECT_EQ(r.busy.Exception, kModbusDeviceBusy);
    EXPECT_EQ(r.coils.Exception, kModbusIllegalFunction);
    EXPECT_EQ(r.inputs.Exception, kModbusIllegalFunction);
    EXPECT_EQ(r.coil.Exception, kModbusIllegalFunction);
    EXPECT_TRUE(r.write.Ok());
    ASSERT_TRUE(r.read.Ok());
    // The write waits for the device: until it acknowledges, the variable reads as the device holds it.
    EXPECT_EQ(r.read.Words, (std::vector<std::uint16_t>{0x0000, 0x3FC0, 0xFFF9, 0xFFFF, 0, 0}));
    EXPECT_EQ(r.odd.Exception, kModbusIllegalAddress);
    EXPECT_EQ(IO(1).WriteQueue.size(), 1u);

    // Coil and discrete-input reads are read errors without being reads; coil writes likewise.
    EXPECT_EQ(server_->Counters.ReadCount, 2u);
    EXPECT_EQ(server_->Counters.ReadErrors, 3u);
    EXPECT_EQ(server_->Counters.WriteCount, 2u);
    EXPECT_EQ(server_->Counters.WriteErrors, 2u);
    EXPECT_EQ(ModbusIdleSeconds, 0);
}

TEST_F(ModbusServer, ThirtyThreeProjectsPutTheSecondVariableOfProject2AtRegister403) {
    Open(33);
    coretest::MarkServing(IO(2));
    coretest::SetDeviceValue(*IO(2).VarItems[1], -123456);  // integer
    const TReply reply = WhileServing([port = server_->Port()] { return TClient(port).Read(402, 2); });
    ASSERT_TRUE(reply.Ok()) << reply.Exception;
    EXPECT_EQ(reply.Words, (std::vector<std::uint16_t>{0x1DC0, 0xFFFE}));  // -123456 = 0xFFFE1DC0
}

TEST_F(ModbusServer, ConnectionsAreServedTogetherAndClosedConnectionsForgotten) {
    Open(1);
    coretest::MarkServing(IO(0));
    const int port = server_->Port();
    const int failures = WhileServing([port] {
        std::vector<std::future<int>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::async(std::launch::async, [port] {
                TClient client(port);
                int failed = 0;
                for (int k = 0; k < 50; ++k) {
                    failed += client.Read(0, 6).Ok() ? 0 : 1;
                }
                return failed;
            }));
        }
        int failed = 0;
        for (auto& c : clients) {
            failed += c.get();
        }
        return failed;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server_->Counters.ReadCount, 400u);
    EXPECT_TRUE(WaitFor([this] { return server_->Connections() == 0; }));
}

TEST_F(ModbusServer, StopsWhileARoundWaitsForTheCoreLockThatTheStoppingThreadHolds) {
    Open(1);
    coretest::MarkServing(IO(0));
    // This thread is in the middle of a step: the decoded request waits for the core lock.
    const std::lock_guard step(main_->CoreLock());
    auto client =
        std::async(std::launch::async, [port = server_->Port()] { return TClient(port).Read(0, 2); });
    ASSERT_TRUE(WaitFor([this] { return server_->Counters.ReadCount == 1u; }));
    server_->Stop();
    EXPECT_FALSE(server_->IsActive());
    EXPECT_EQ(client.get().Exception, -1);  // connection closed without an answer
}

// During a project's pause after a refusal nothing holds the core lock: a Modbus client and an OPC
// client, each on a thread of its own, are answered from the current values at once.
TEST_F(ModbusServer, ClientsAreAnsweredDuringThePauseAfterARefusal) {
    Open(1, {}, [](TOpcCfgFile& cfg) { cfg.Projects[0]->DispName = QStringLiteral("dev0"); });
    coretest::MarkServing(IO(0));
    coretest::SetDeviceValue(*IO(0).VarItems[0], 1.5);  // float
    TLinkHold& hold = static_cast<TVekPrjGroup&>(*main_->Projects[0]).Hold;
    hold.HoldFor(main_->Clock().NowMs(), 60'000);  // longer than the test: it is still held at the end
    main_->StepProjects();                         // a step in the pause does nothing and returns
    TQmBaseOPCServer* opc = CreateServerObject<TQmBaseOPCServer>(platform::SystemClock());
    opc->AddRef();
    TOPCItemProxy* leaf = opc->FindProxy(QStringLiteral("dev0.<v0>"));
    ASSERT_NE(leaf, nullptr);

    struct Seen {
        bool lockFree = false;
        TReply modbus;
        double opc = 0;
    };
    const Seen seen = WhileServing([&, port = server_->Port()] {
        Seen out;
        std::unique_lock<TCoreLock> lock(main_->CoreLock(), std::defer_lock);
        out.lockFree = lock.try_lock();
        if (lock) {
            lock.unlock();
        }
        out.modbus = TClient(port).Read(0, 2);
        VARIANT value = leaf->value();
        VARIANT r8;
        VariantInit(&r8);
        if (VariantChangeType(&r8, &value, 0, VT_R8) == S_OK) {
            out.opc = r8.dblVal;
        }
        VariantClear(&value);
        return out;
    });
    opc->Release();
    EXPECT_TRUE(hold.IsHeld(main_->Clock().NowMs()));
    EXPECT_TRUE(seen.lockFree);
    ASSERT_TRUE(seen.modbus.Ok()) << seen.modbus.Exception;
    EXPECT_EQ(seen.modbus.Words, (std::vector<std::uint16_t>{0x0000, 0x3FC0}));  // 1.5
    EXPECT_EQ(seen.opc, 1.5);
}

// A host name whose lookup does not answer holds up nothing: the other projects log in and the
// gateway answers meanwhile; the project waits for its lookup until the time-out on the clock and
// then reports the communication fault. The answer that comes later serves its next attempt.
TEST_F(ModbusServer, ALookupThatDoesNotAnswerHoldsUpNeitherTheGatewayNorTheOtherProjects) {
    platform::FakeClock clock(1'000'000);
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    int lookups = 0;
    TServerEnvironment env;
    env.Link.Clock = &clock;
    env.Link.Resolver = std::make_shared<TSystemResolver>(clock, [&](const QString& host) {
        std::unique_lock lock(mutex);
        ++lookups;
        released.wait(lock, [&] { return answer; });
        return host == "slow.test" ? std::optional<TIPv4Address>(0x7F000001) : std::nullopt;
    });
    Open(2, std::move(env), [](TOpcCfgFile& cfg) {
        cfg.Projects[0]->Address = QStringLiteral("slow.test");
        cfg.Projects[0]->Password = QStringLiteral("pw");
        cfg.Projects[1]->Password = QStringLiteral("pw");
    });
    const auto step = [&](int ms) {
        for (int i = 0; i < ms / 20; ++i) {
            clock.Advance(20);
            main_->StepProjects();
        }
    };
    const auto prj = [&](int i) -> TVekPrjGroup& { return static_cast<TVekPrjGroup&>(*main_->Projects[i]); };
    step(20);
    EXPECT_EQ(prj(0).NetState, nsConnecting);
    EXPECT_EQ(prj(0).Stats.PacketsSent, 0u);
    EXPECT_EQ(prj(1).NetState, nsConnecting);
    EXPECT_EQ(prj(1).Stats.PacketsSent, 1u);  // its login request

    coretest::MarkServing(IO(1));
    coretest::SetDeviceValue(*IO(1).VarItems[0], 1.5);  // float
    const TReply reply = WhileServing([port = server_->Port()] { return TClient(port).Read(2000, 2); });
    ASSERT_TRUE(reply.Ok()) << reply.Exception;
    EXPECT_EQ(reply.Words, (std::vector<std::uint16_t>{0x0000, 0x3FC0}));

    step(TOpcBaseNetClient::kLookupTimeoutMs - 100);
    EXPECT_EQ(prj(0).NetState, nsConnecting);
    step(120);
    EXPECT_EQ(prj(0).NetState, nsError);
    EXPECT_EQ(prj(0).NetError, neComm);
    EXPECT_EQ(prj(0).Stats.PacketsSent, 0u);
    ASSERT_TRUE(WaitFor([&] {
        const std::lock_guard lock(mutex);
        return lookups == 1;  // still waiting for its answer
    }));
    {
        const std::lock_guard lock(mutex);
        answer = true;
    }
    released.notify_all();
    // The late answer is remembered: the next attempt connects at once without asking again.
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return main_->Context().Link.Resolver->Known("slow.test").State == TKnownHost::TState::Found;
    }));
    step((prj(0).RetryTicks + 1) * 20);
    EXPECT_EQ(prj(0).NetState, nsConnectingBak);
    EXPECT_EQ(prj(0).Stats.PacketsSent, 1u);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(lookups, 1);
}

TEST_F(ModbusServer, PortInUseIsReported) {
    Open(1);
    TModbusTcpServer second(*main_);
    std::string why;
    EXPECT_FALSE(second.Start(server_->Port(), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(second.IsActive());
}

TEST_F(ModbusServer, ANewClientTakesThePlaceOfTheQuietestWhenAllConnectionsAreTaken) {
    Open(1);
    coretest::MarkServing(IO(0));
    const int port = server_->Port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Clients that connected and then fell silent hold every place.
    std::vector<int> silent;
    for (std::size_t i = 0; i < TModbusTcpServer::kMaxConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        silent.push_back(fd);
        if (i == 0) {
            ASSERT_TRUE(WaitFor([this] { return server_->Connections() == 1; }));  // the quietest
        }
    }
    ASSERT_TRUE(WaitFor([this] { return server_->Connections() == TModbusTcpServer::kMaxConnections; }));

    const TReply reply = WhileServing([port] { return TClient(port).Read(0, 2); });
    EXPECT_TRUE(reply.Ok()) << reply.Exception;
    // The first of them was closed to make room; the others are still served.
    pollfd closed{silent.front(), POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0);
    pollfd open{silent.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&open, 1, 0), 0);
    for (const int fd : silent) {
        ::close(fd);
    }
    EXPECT_TRUE(WaitFor([this] { return server_->Connections() == 0; }));
}

TEST_F(ModbusServer, ARequestThatFailsIsRefusedReportedOnTheMainThreadAndTheGatewayServesOn) {
    Open(1);
    coretest::MarkServing(IO(0));
    coretest::SetDeviceValue(*IO(0).VarItems[1], 42);  // integer
    QStringList caught;
    CatchDispatcherExceptions(caught);
    main_->FailNextRead();
    const int port = server_->Port();
    const auto replies = WhileServing([port] {
        TClient client(port);
        return std::pair{client.Read(2, 2), client.Read(2, 2)};
    });
    EXPECT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return !caught.isEmpty();
    }));
    platform::dispatcher::SetExceptionHandler(nullptr);
    EXPECT_EQ(replies.first.Exception, kModbusDeviceFailure);
    ASSERT_TRUE(replies.second.Ok()) << replies.second.Exception;
    EXPECT_EQ(replies.second.Words, (std::vector<std::uint16_t>{42, 0}));
    EXPECT_EQ(caught, QStringList{"read failed"});
}

// Two requests of one round, sent together: the read that fails gets exception 4, the write after
// it is answered and queued as usual.
TEST_F(ModbusServer, AFailingRequestCostsOnlyItselfInItsRound) {
    Open(1);
    coretest::MarkServing(IO(0));
    QStringList caught;
    CatchDispatcherExceptions(caught);
    main_->FailNextRead();
    const int port = server_->Port();
    const std::vector<std::uint8_t> answers = WhileServing([port] {
        // Read registers 0..1 (variable 0), then write 55 to registers 2..3 (variable 1, an integer).
        const std::vector<std::uint8_t> requests = {
            0, 1, 0, 0, 0, 6,  1, 3,  0, 0, 0, 2,                  //
            0, 2, 0, 0, 0, 11, 1, 16, 0, 2, 0, 2, 4, 0, 55, 0, 0,  //
        };
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::uint8_t> in;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::send(fd, requests.data(), requests.size(), 0) == static_cast<ssize_t>(requests.size())) {
            std::uint8_t buffer[64];
            while (in.size() < 21) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 10000) != 1) {
                    break;
                }
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                in.insert(in.end(), buffer, buffer + n);
            }
        }
        ::close(fd);
        return in;
    });
    EXPECT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return !caught.isEmpty();
    }));
    platform::dispatcher::SetExceptionHandler(nullptr);
    const std::vector<std::uint8_t> expected = {
        0, 1, 0, 0, 0, 3, 1, 0x83, kModbusDeviceFailure,  //
        0, 2, 0, 0, 0, 6, 1, 16,   0,
        2, 0, 2,  //
    };
    EXPECT_EQ(answers, expected);
    ASSERT_EQ(IO(0).WriteQueue.size(), 1u);
    EXPECT_EQ(IO(0).WriteQueue.front().pVar, IO(0).VarItems[1].get());
    EXPECT_EQ(IO(0).WriteQueue.front().Value, 55);
}

// From the start of a stop every write is refused and nothing is queued; reads are answered on.
TEST_F(ModbusServer, WritesAreRefusedFromTheStartOfAStop) {
    Open(1);
    coretest::MarkServing(IO(0));
    coretest::SetDeviceValue(*IO(0).VarItems[1], 42);  // integer
    main_->BeginStop();
    const auto replies = WhileServing([port = server_->Port()] {
        TClient client(port);
        return std::pair{client.Write(2, {5, 0}), client.Read(2, 2)};
    });
    EXPECT_EQ(replies.first.Exception, kModbusDeviceBusy);
    ASSERT_TRUE(replies.second.Ok()) << replies.second.Exception;
    EXPECT_EQ(replies.second.Words, (std::vector<std::uint16_t>{42, 0}));
    EXPECT_EQ(IO(0).PendingWrites(), 0u);
    EXPECT_EQ(server_->Counters.WriteErrors, 1u);
}

// The InvalidValue the gateway read from the store when it was made decides what a read of a
// variable its device reports invalid answers; the other variables are served as usual.
TEST_F(ModbusServer, TheStoredInvalidValueDecidesHowAnInvalidVariableReads) {
    const auto restore = qScopeGuard([] { WriteModbusSettings(TModbusSettings{}, nullptr); });
    ASSERT_TRUE(WriteModbusSettings(TModbusSettings{TModbusInvalidValue::Exception}, nullptr));
    Open(1);
    EXPECT_EQ(server_->Settings().InvalidValue, TModbusInvalidValue::Exception);
    coretest::MarkServing(IO(0));
    coretest::SetDeviceValue(*IO(0).VarItems[0], 1.5);  // float
    coretest::SetDeviceValue(*IO(0).VarItems[1], 42);   // integer
    IO(0).VarItems[0]->Valid = false;                   // delivered, now reported invalid
    const auto replies = WhileServing([port = server_->Port()] {
        TClient client(port);
        return std::pair{client.Read(0, 4), client.Read(2, 2)};
    });
    EXPECT_EQ(replies.first.Exception, kModbusDeviceBusy);
    ASSERT_TRUE(replies.second.Ok()) << replies.second.Exception;
    EXPECT_EQ(replies.second.Words, (std::vector<std::uint16_t>{42, 0}));
}
