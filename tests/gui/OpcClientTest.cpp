// An OPC client in this process finds the server by its ProgID, the way a client on the machine
// does, and uses it while the main object serves the simulated plant on the event loop.

#include "integration/RefreshedPlant.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ProgId.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_register.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"
#include "server/ui/uMain.h"
#include "unit/com/ComTestSupport.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

// The bound is in milliseconds and generous, because COM activation and the device link both run
// in real time.
constexpr int kWaitMs = 30000;

// QTest::qWaitFor spins the Qt event loop while polling, so server work queued on this thread
// keeps running during the wait.
bool RunUntil(const std::function<bool()>& cond, int ms = kWaitMs) {
    return QTest::qWaitFor(cond, ms);
}

// Runs a client's calls on a thread of its own while this thread serves the event loop.
void OnClientThread(const std::function<void()>& calls) {
    // The flag is atomic because the client thread sets it while this thread polls it. The join
    // follows the wait, so the thread has always ended before the captured references go out of
    // scope.
    std::atomic<bool> done{false};
    std::thread client([&] {
        calls();
        done = true;
    });
    RunUntil([&] { return done.load(); }, 60000);
    client.join();
}

// The enumerator is drained one string at a time until Next stops returning S_OK or fetches
// nothing. Each string is freed, since the caller owns it, and the enumerator is released, so
// callers must not use it afterwards. An empty enumerator yields an empty list.
QStringList Names(IEnumString* names) {
    QStringList list;
    LPOLESTR text = nullptr;
    ULONG fetched = 0;
    while (names->Next(1, &text, &fetched) == S_OK && fetched == 1) {
        list << QString::fromUtf16(text);
        CoTaskMemFree(text);
    }
    names->Release();
    return list;
}

class OpcClient : public ComLeakCheck {
  protected:
    // The order of steps is significant. The client's object goes first, then the window, then the
    // OPC servers are killed and revoked. The devices are disconnected before the main object is
    // destroyed, the simulator stops after that, and the leak check comes last so that it sees
    // every reference already released.
    void TearDown() override {
        SafeRelease(server_);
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

    // The program's start on the plant's configuration (none when plant is false): registration,
    // the main object and its window with the OPC layer plugged in.
    void Start(const QStringList& args, bool plant) {
        // Removing the saved configuration means a run without the plant starts with no
        // configuration at all. With the plant, the simulator starts first, because the written
        // configuration needs its login port.
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
        if (plant) {
            ASSERT_TRUE(sim_.Start(kPlant));
            WriteRefreshedConfig(sim_.LoginPort());
        }
        TServerEnvironment env;
        // Registration goes through the real RegisterOpc on the supplied clock, and anything other
        // than S_OK fails the test. The scan hook is the real ScanOPCServers, so here the window's
        // timer drives the updates.
        env.Hooks.RegisterOpc = [](const QString& progId, const QString& description,
                                   const platform::Clock& clock) {
            EXPECT_EQ(RegisterOpc(progId, description, clock), S_OK);
        };
        env.Hooks.OpcServerCount = [] {
            const TLock lock(g_OpcServersLock);
            return static_cast<int>(g_OpcServers.size());
        };
        env.Hooks.ScanOpcServers = ScanOPCServers;
        main_ = std::make_unique<TVekMain>(args, std::move(env));
        main_->Prepare();
        window_ = std::make_unique<TfrmOpcServerMain>(*main_);
        // The spy counts the window's Closed signal, so a test can see when the program would end.
        closed_ = std::make_unique<QSignalSpy>(window_.get(), &TfrmOpcServerMain::Closed);
    }

    // What a client does first: the class by its ProgID, then a new server object of it.
    static IOPCServer* CreateByProgId(const char16_t* progId) {
        // The ProgID must map to CLASS_VEKOPC before an instance is asked for out of process. If
        // creation fails, the returned pointer stays null, and callers check for that.
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_EQ(clsid, CLASS_VEKOPC);
        IOPCServer* server = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                   reinterpret_cast<void**>(&server)),
                  S_OK);
        return server;
    }

    // This takes the first IO server of the first project and requires that project to be a
    // TVekPrjGroup.
    TVekIOServer& IO() const { return static_cast<TVekPrjGroup&>(*main_->Projects[0]).IO(0); }
    // The lbClient label shows the count of connected clients, in the form checked below.
    QString ClientText() const { return window_->findChild<QLabel*>(QStringLiteral("lbClient"))->text(); }

    DevSimRunner sim_;
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TfrmOpcServerMain> window_;
    std::unique_ptr<QSignalSpy> closed_;
    IOPCServer* server_ = nullptr;
};

}  // namespace

TEST_F(OpcClient, FindsThePlantByProgIdBrowsesItAndAddsTheItemsItFound) {
    Start({QStringLiteral("-K")}, true);
    // The test waits for live, valid device values, so the browse and the reads meet items that
    // already hold data.
    ASSERT_TRUE(RunUntil([&] { return IO().IsCommunicating() && IO().VarItems.front()->Valid; }));
    const QString branch = QStringLiteral("锅炉房");

    QStringList branches;
    QStringList leaves;
    QStringList ids;
    OnClientThread([&] {
        server_ = CreateByProgId(u"VekOpcServer.VEKOPC");
        ASSERT_NE(server_, nullptr);
        IOPCBrowseServerAddressSpace* browse = nullptr;
        ASSERT_EQ(
            server_->QueryInterface(IID_IOPCBrowseServerAddressSpace, reinterpret_cast<void**>(&browse)),
            S_OK);
        IEnumString* names = nullptr;
        // The browse lists the root branches, moves down into the plant's branch, lists its
        // leaves, and then turns each leaf into its full item ID with GetItemID.
        ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, &names), S_OK);
        branches = Names(names);
        EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, branch.toStdU16String().c_str()), S_OK);
        ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, &names), S_OK);
        leaves = Names(names);
        for (const QString& leaf : leaves) {
            std::u16string name = leaf.toStdU16String();
            LPWSTR id = nullptr;
            EXPECT_EQ(browse->GetItemID(name.data(), &id), S_OK) << leaf.toStdString();
            ids << QString::fromUtf16(id);
            CoTaskMemFree(id);
        }
        browse->Release();
    });
    EXPECT_EQ(branches, QStringList{branch});
    // The branch holds 7 leaves besides the device's variables, and the first ID is the system
    // leaf because leaves come back sorted.
    EXPECT_EQ(leaves.size(), 7 + static_cast<qsizetype>(IO().VarItems.size()));
    EXPECT_TRUE(leaves.contains("变量004"));
    EXPECT_EQ(ids.front(), branch + ".$$ForceRefresh");  // leaves in sorted order
    EXPECT_TRUE(RunUntil([&] { return ClientText() == QStringLiteral("1个客户端连接"); }));

    // Every ID the browse returned names an item; a leaf's type and access follow its variable.
    QStringList readOnly;
    // The full IDs of read-only variables are collected. Var010 must be among them, so the access
    // check below meets both writable and read-only variables.
    for (const auto& var : IO().VarItems) {
        if (var->ReadOnly) {
            readOnly << branch + "." + var->Name;
        }
    }
    ASSERT_TRUE(readOnly.contains(branch + ".Var010"));
    OnClientThread([&] {
        IOPCItemMgt* items = nullptr;
        OPCHANDLE group = 0;
        DWORD rate = 0;
        ASSERT_EQ(server_->AddGroup(u"g", TRUE, 1000, 1, nullptr, nullptr, 0, &group, &rate, IID_IOPCItemMgt,
                                    reinterpret_cast<IUnknown**>(&items)),
                  S_OK);
        std::vector<std::u16string> texts;
        for (const QString& id : ids) {
            texts.push_back(id.toStdU16String());
        }
        std::vector<OPCITEMDEF> defs(texts.size());
        for (std::size_t i = 0; i < defs.size(); ++i) {
            // Each item's client handle is its index. VT_EMPTY asks for the item's canonical type,
            // which the type checks below read.
            defs[i] = OPCITEMDEF{nullptr, texts[i].data(), TRUE,     static_cast<OPCHANDLE>(i),
                                 0,       nullptr,         VT_EMPTY, 0};
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors), S_OK);
        for (std::size_t i = 0; i < defs.size(); ++i) {
            EXPECT_EQ(errors[i], S_OK) << ids[i].toStdString();
            const bool system = ids[i].contains("$$");
            // Items with "$$" in the ID are writable only for $$ForceRefresh, and variables are
            // writable unless read-only. Access 3 is OPC_READABLE|OPC_WRITEABLE, and 1 is readable
            // only.
            const bool writable = system ? ids[i].endsWith("$$ForceRefresh") : !readOnly.contains(ids[i]);
            EXPECT_EQ(results[i].dwAccessRights, writable ? 3u : 1u) << ids[i].toStdString();
        }
        const auto type = [&](const QString& shortName) {
            return results[ids.indexOf(branch + "." + shortName)].vtCanonicalDataType;
        };
        EXPECT_EQ(type("Var001"), VT_I4);
        EXPECT_EQ(type("Var002"), VT_R4);
        EXPECT_EQ(type("Var003"), VT_BOOL);
        EXPECT_EQ(type("$$RegInfo"), VT_BSTR);
        // Both result arrays were allocated by the server, so the client frees them with
        // CoTaskMemFree.
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        items->Release();
        EXPECT_EQ(server_->RemoveGroup(group, FALSE), S_OK);
    });

    // The leaves reach the plant's values; the device goes, its leaves keep their values with
    // quality 0.
    auto* da = static_cast<TDA2*>(server_);
    const auto read = [&](const QString& id, double* number, WORD* quality) {
        TOPCItemProxy* leaf = da->FindProxy(id);
        ASSERT_NE(leaf, nullptr) << id.toStdString();
        // The value is converted to VT_R8 for one numeric comparison, and the copy is cleared
        // afterwards. The quality is taken from the same proxy.
        VARIANT value = leaf->value();
        VARIANT r8;
        VariantInit(&r8);
        EXPECT_EQ(VariantChangeType(&r8, &value, 0, VT_R8), S_OK);
        VariantClear(&value);
        *number = r8.dblVal;
        *quality = leaf->quality();
    };
    double number = 0;
    WORD quality = 0;
    read(QStringLiteral("$$count"), &number, &quality);
    EXPECT_EQ(number, 1);
    // "var001" here and "Var001" below both reach variable 1's value. Quality 192 is OPC good.
    read(branch + ".var001", &number, &quality);
    EXPECT_EQ(number, PlantValues().at(1));
    EXPECT_EQ(quality, 192);
    // After the link drops, the leaf keeps its last value and its quality becomes 0.
    sim_.Stop();
    EXPECT_TRUE(RunUntil([&] { return !IO().IsCommunicating(); }, 60000));
    read(branch + ".Var001", &number, &quality);
    EXPECT_EQ(number, PlantValues().at(1));
    EXPECT_EQ(quality, 0);
}

TEST_F(OpcClient, EmbeddingServerStaysWhileAClientHoldsItsObject) {
    // The program is started as an embedded server with no plant configuration.
    Start({QStringLiteral("-EMBEDDING")}, false);
    // The client that had the server started creates its object before the first timer fires.
    server_ = CreateByProgId(u"VEKOPC");
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(RunUntil([&] { return ClientText() == QStringLiteral("1个客户端连接"); }));
    // The half-second pause shows the window stays open while the client still holds the object.
    QTest::qWait(500);
    EXPECT_EQ(closed_->count(), 0);

    // The release is made from a client thread. The count then drops to 0, and the window closes
    // exactly once.
    OnClientThread([&] { SafeRelease(server_); });
    EXPECT_TRUE(RunUntil([&] { return closed_->count() == 1; }));
    EXPECT_EQ(ClientText(), QStringLiteral("0个客户端连接"));
}
