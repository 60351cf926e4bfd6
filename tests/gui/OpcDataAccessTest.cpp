// An OPC client in this process with a data-callback sink, against the server's main object and
// window on the simulated plant. The update cycles run on a fake clock that the test advances
// before each scan; the device link runs on the event loop in real time.

#include "integration/RefreshedPlant.h"
#include "platform/com/ClassObjects.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_register.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"
#include "server/ui/uMain.h"
#include "unit/com/ComTestSupport.h"
#include "unit/opc/OpcDataSink.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// This bound is longer than in the client test, because waits here cover device faults and
// recovery.
constexpr int kWaitMs = 60000;
const QString kBranch = QStringLiteral("锅炉房");

bool RunUntil(const std::function<bool()>& cond, int ms = kWaitMs) {
    return QTest::qWaitFor(cond, ms);
}

class OpcDataAccess : public ComLeakCheck {
  protected:
    // SetUp proceeds in order: the simulator and its configuration; the main object and window; a
    // wait for live values; a server object with one 1000 ms group (client handle 5) and five
    // items; and finally the sink advised on IOPCDataCallback.
    void SetUp() override {
        ComLeakCheck::SetUp();
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
        ASSERT_TRUE(sim_.Start(kPlant));
        WriteRefreshedConfig(sim_.LoginPort());
        TServerEnvironment env;
        // The devices run on the system's clock, the OPC objects on the test's (which runs the scan).
        env.Hooks.RegisterOpc = [this](const QString& progId, const QString& description,
                                       const platform::Clock&) {
            EXPECT_EQ(RegisterOpc(progId, description, clock_), S_OK);
        };
        env.Hooks.OpcServerCount = [] {
            const TLock lock(g_OpcServersLock);
            return static_cast<int>(g_OpcServers.size());
        };
        // No scan hook: the test runs the scan itself, on the fake clock.
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, std::move(env));
        main_->Prepare();
        window_ = std::make_unique<TfrmOpcServerMain>(*main_);
        ASSERT_TRUE(RunUntil([&] { return IO().IsCommunicating() && IO().VarItems.front()->Valid; }));

        IUnknown* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLASS_VEKOPC, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        // The pointer obtained for IID_IOPCServer is converted through void* into the IOPCServer
        // type it was requested as.
        server_ = static_cast<IOPCServer*>(static_cast<void*>(object));
        OPCHANDLE h = 0;
        DWORD rate = 0;
        ASSERT_EQ(server_->AddGroup(u"g", TRUE, 1000, 5, nullptr, nullptr, 0, &h, &rate, IID_IOPCItemMgt,
                                    reinterpret_cast<IUnknown**>(&group_)),
                  S_OK);
        std::vector<std::u16string> ids;
        for (const char* name : {"Var001", "Var002", "变量004", "$$RegState", "$$ForceRefresh"}) {
            ids.push_back((kBranch + "." + QString::fromUtf8(name)).toStdU16String());
        }
        std::vector<OPCITEMDEF> defs;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            defs.push_back(
                OPCITEMDEF{nullptr, ids[i].data(), TRUE, static_cast<OPCHANDLE>(i), 0, nullptr, VT_EMPTY, 0});
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group_->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors), S_OK);
        for (std::size_t i = 0; i < defs.size(); ++i) {
            // The server handles are stored in the same order as the IDs, matching the comment on
            // handles_.
            handles_.push_back(results[i].hServer);
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);

        // The AddRef gives the test its own reference, which SafeRelease in TearDown gives back.
        sink_ = new TDataSink;
        sink_->AddRef();
        IConnectionPointContainer* container = nullptr;
        ASSERT_EQ(group_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
                  S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point_), S_OK);
        container->Release();
        ASSERT_EQ(point_->Advise(sink_, &cookie_), S_OK);
    }

    void TearDown() override {
        // Unadvise runs first, so no callback reaches the sink while the group, the server and the
        // sink are released.
        if (point_ != nullptr) {
            point_->Unadvise(cookie_);
        }
        SafeRelease(point_);
        SafeRelease(group_);
        SafeRelease(server_);
        SafeRelease(sink_);
        window_.reset();
        KillOPCServers();
        revokeOPCServer();
        if (main_) {
            main_->DisconnectAll();
        }
        main_.reset();
        sim_.Stop();
        ComLeakCheck::TearDown();
    }

    TVekIOServer& IO() const { return static_cast<TVekPrjGroup&>(*main_->Projects[0]).IO(0); }
    // This is a linear search by Id. It throws when no variable has the id, so a wrong id fails
    // the test instead of yielding a reference to nothing.
    TVekVarItem& Var(int id) const {
        for (const auto& var : IO().VarItems) {
            if (var->Id == id) {
                return *var;
            }
        }
        throw std::out_of_range("no such variable");
    }

    // One update cycle of the 1000 ms group: the time passes, the window's scan timer fires.
    std::vector<TDataSink::TCall> Cycle() {
        // Advancing 1050 ms passes the group's 1000 ms rate, so one scan gives exactly one
        // periodic update, and the sink's calls are taken from it.
        clock_.Advance(1050);
        ScanOPCServers();
        return sink_->Take();
    }

    // The device's received writes to variable id, as values.
    std::vector<double> DeviceWrites(int id) {
        // The simulator reports every write it received. Only those for this id that it answered
        // with "ack" are kept, in order.
        std::vector<double> values;
        for (const QJsonValue& w : sim_.Control(R"({"cmd":"writes"})")["writes"].toArray()) {
            if (w.toObject()["id"].toInt() == id && w.toObject()["result"].toString() == "ack") {
                values.push_back(w.toObject()["value"].toDouble());
            }
        }
        return values;
    }

    // The fake clock starts at 1000 and moves only inside Cycle.
    platform::FakeClock clock_{1000};
    DevSimRunner sim_;
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TfrmOpcServerMain> window_;
    IOPCServer* server_ = nullptr;
    IOPCItemMgt* group_ = nullptr;
    std::vector<OPCHANDLE> handles_;  // Var001, Var002, 变量004, $$RegState, $$ForceRefresh
    TDataSink* sink_ = nullptr;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
};

TEST_F(OpcDataAccess, DeviceValuesAndQualityArriveInTheNextUpdate) {
    // The first cycle brings one callback for group handle 5, covering all five items. Entry 0 is
    // Var001.
    auto calls = Cycle();
    ASSERT_EQ(calls.size(), 1U);
    ASSERT_EQ(calls[0].entries.size(), 5U);
    EXPECT_EQ(calls[0].group, 5U);
    EXPECT_EQ(calls[0].entries[0].number, PlantValues().at(1));
    EXPECT_EQ(calls[0].entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(calls[0].master, S_OK);

    sim_.Control(QStringLiteral(R"({"cmd":"set","serial":"%1","id":1,"value":77})").arg(kSerial).toUtf8());
    // The wait comes before the cycle, because the device link runs in real time while the update
    // waits on the fake clock.
    ASSERT_TRUE(RunUntil([&] { return Var(1).Value == 77; }));
    calls = Cycle();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].entries[0].number, 77);

    // The device is lost: its items keep their values with quality 0; back, they are good again.
    sim_.Control(
        QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"silent","on":true})").arg(kSerial).toUtf8());
    // While the device is silent, both variables turn bad, and the master result is S_FALSE
    // because not every item is good.
    ASSERT_TRUE(RunUntil([&] { return !IO().IsCommunicating(); }));
    calls = Cycle();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].entries[0].number, 77);
    EXPECT_EQ(calls[0].entries[0].quality, OPC_QUALITY_BAD);
    EXPECT_EQ(calls[0].entries[1].quality, OPC_QUALITY_BAD);
    EXPECT_EQ(calls[0].master, S_FALSE);
    sim_.Control(
        QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"silent","on":false})").arg(kSerial).toUtf8());
    // The wait covers both variables being valid again, so the next update cannot still report
    // them bad.
    ASSERT_TRUE(RunUntil([&] { return IO().IsCommunicating() && Var(1).Valid && Var(2).Valid; }));
    calls = Cycle();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(calls[0].master, S_OK);
}

TEST_F(OpcDataAccess, SyncAndAsyncWritesReachTheDevice) {
    IOPCSyncIO* sync = nullptr;
    IOPCAsyncIO2* async = nullptr;
    ASSERT_EQ(group_->QueryInterface(IID_IOPCSyncIO, reinterpret_cast<void**>(&sync)), S_OK);
    ASSERT_EQ(group_->QueryInterface(IID_IOPCAsyncIO2, reinterpret_cast<void**>(&async)), S_OK);
    // Disabling the group's asynchronous callbacks keeps periodic updates out, so the cycle below
    // brings only the write completion.
    ASSERT_EQ(async->SetEnable(FALSE), S_OK);
    DeviceWrites(0);  // forget what came before

    // Var001 takes 55; a text converts neither to a number (变量004) nor to an integer
    // ("$$ForceRefresh").
    BSTR text = SysAllocString(u"abc");
    // One BSTR serves both text values and is freed once at the end, not per variant.
    VARIANT values[3] = {MakeVariantI4(55), {}, {}};
    for (VARIANT* v : {&values[1], &values[2]}) {
        v->vt = VT_BSTR;
        v->bstrVal = text;
    }
    OPCHANDLE handles[3] = {handles_[0], handles_[2], handles_[4]};
    HRESULT* errors = nullptr;
    // The call returns S_FALSE because two of the three items fail with a type error, while Var001
    // succeeds.
    ASSERT_EQ(sync->Write(3, handles, values, &errors), S_FALSE);
    EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
              (std::vector<HRESULT>{S_OK, OPC_E_BADTYPE, OPC_E_BADTYPE}));
    CoTaskMemFree(errors);
    EXPECT_TRUE(RunUntil([&] { return DeviceWrites(1) == std::vector<double>{55}; }));

    // Asynchronously 变量004 takes 44; "$$RegState" is read-only.
    VARIANT async_values[2] = {MakeVariantR8(44), MakeVariantI4(1)};
    OPCHANDLE async_handles[2] = {handles_[2], handles_[3]};
    DWORD cancelId = 0;
    // Transaction id 21 has to come back in the write-complete callback.
    ASSERT_EQ(async->Write(2, async_handles, async_values, 21, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    const auto calls = Cycle();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].kind, TDataSink::kWriteComplete);
    EXPECT_EQ(calls[0].transId, 21U);
    // The master result is S_FALSE because the read-only $$RegState is refused with
    // OPC_E_BADRIGHTS.
    EXPECT_EQ(calls[0].master, S_FALSE);
    ASSERT_EQ(calls[0].entries.size(), 2U);
    EXPECT_EQ(calls[0].entries[0].error, S_OK);
    EXPECT_EQ(calls[0].entries[1].error, OPC_E_BADRIGHTS);
    // The asynchronous write to 变量004 arrives at device id 4.
    EXPECT_TRUE(RunUntil([&] { return DeviceWrites(4) == std::vector<double>{44}; }));
    SysFreeString(text);
    sync->Release();
    async->Release();
}

// A sink that takes its time does not keep the device link from the run-time variables: no core
// lock is held while it runs.
TEST_F(OpcDataAccess, CallbacksRunWithoutTheCoreLock) {
    int checked = 0;
    bool free = true;
    sink_->onCall = [&](const TDataSink::TCall&) {
        // The lock is tried from a fresh thread, so a lock held by the callback's own thread
        // counts as taken. The join finishes the check before the callback returns.
        std::thread([&] {
            TCoreLock& core = main_->CoreLock();
            if (core.try_lock()) {
                core.unlock();
            } else {
                free = false;
            }
        }).join();
        ++checked;
    };
    IOPCAsyncIO2* async = nullptr;
    ASSERT_EQ(group_->QueryInterface(IID_IOPCAsyncIO2, reinterpret_cast<void**>(&async)), S_OK);
    DWORD cancelId = 0;
    // A device refresh (transaction 3) and a read of the first two items (transaction 4) are
    // queued, so one cycle delivers three callbacks.
    ASSERT_EQ(async->Refresh2(OPC_DS_DEVICE, 3, &cancelId), S_OK);
    HRESULT* errors = nullptr;
    ASSERT_EQ(async->Read(2, handles_.data(), 4, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    Cycle();
    EXPECT_EQ(checked, 3);  // refresh, read and the periodic update
    EXPECT_TRUE(free);
    sink_->onCall = nullptr;
    async->Release();
}

}  // namespace
