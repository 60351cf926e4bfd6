/*
 * Tests the COM registration of the OPC server against the registry store of the ComRegistryTest
 * fixture. One registerOPCServer call writes the ProgID, CLSID, category, type-library and
 * enumerator entries, and registers class objects that serve until revokeOPCServer. Each test
 * starts with RegisterAtStart, and the fixture's TearDown revokes before the base teardown, so no
 * class object outlives a test. Other tests check that a second registration replaces the first
 * and that an empty ProgID is refused before anything is written. A store that cannot be written
 * gives REGDB_E_WRITEREGDB and leaves the store unchanged, while classes still serve in-process
 * clients.
 */
#include "unit/com/ComRegistrySupport.h"

#include "server/opc/opc_da.h"
#include "server/opc/opc_enum.h"
#include "server/opc/opc_register.h"

#include "platform/com/ClassObjects.h"
#include "platform/com/ComGuid.h"
#include "platform/com/ProgId.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>

namespace {

// The two class GUIDs are formatted from the server's own constants, so the expected key names
// follow them; the other GUIDs are fixed text that the registration must write verbatim.
const QString kServer = GuidToString(CLASS_VEKOPC);
const QString kGroup = GuidToString(CLASS_OPCGroup);
const QString kCategory = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";
const QString kLib = "{4805B7D2-8281-445F-BCB4-F3B22906EE3E}";
const QString kUnknownEnum = "{00000100-0000-0000-C000-000000000046}";
const QString kItemAttEnum = "{39C13A55-011E-11D0-9675-0020AFD8ADB3}";
const QString kStringEnum = "{00000101-0000-0000-C000-000000000046}";

// What the start-up registers: the fake server object stands for the server class.
HRESULT RegisterAtStart(TComObjectCreator groupCreator = nullptr) {
    return registerOPCServer("VEKOPC", "VEKOPC", TFakeThing::Create, CLASS_OPCGroup, std::move(groupCreator),
                             CLASS_VEKOPC);
}

class OpcRegister : public ComRegistryTest {
  protected:
    // Revoking before the base teardown releases the class objects while the fixture's store still
    // exists; tests that already revoked rely on a second revoke being harmless.
    void TearDown() override {
        revokeOPCServer();
        ComRegistryTest::TearDown();
    }
};

TEST_F(OpcRegister, OneCallWritesEveryEntryInItsOrder) {
    ASSERT_EQ(RegisterAtStart(), S_OK);
    const QString exe = QCoreApplication::applicationFilePath();
    const QString server = "CLSID\\" + kServer;
    const QString group = "CLSID\\" + kGroup;
    struct Entry {
        QString key;
        QString name;
        QString value;
    };
    // An empty name reads the key's default value. The group class and its ProgID carry an empty
    // default, and the enumerator classes get only a name, LocalServer32 and ProgID.
    const Entry entries[] = {
        {"VEKOPC", "", "VEKOPC"},
        {"VEKOPC\\CLSID", "", kServer},
        {"VEKOPC\\OPC", "Vendor", "VEKOPC"},
        {server, "", "Vek Net OPC Server"},
        {server + "\\ProgID", "", "VekOpcServer.VEKOPC"},
        {server + "\\LocalServer32", "", exe},
        {server + "\\Version", "", "2.0"},
        {server + "\\TypeLib", "", kLib},
        {"Component Categories\\" + kCategory, "409", "OPC Data Access Servers Version 2.0"},
        {"VekOpcServer.VEKOPC", "", "Vek Net OPC Server"},
        {"VekOpcServer.VEKOPC\\Clsid", "", kServer},
        {group, "", ""},
        {group + "\\LocalServer32", "", exe},
        {group + "\\ProgID", "", "VekOpcServer.OPCGroup"},
        {group + "\\Version", "", "2.0"},
        {group + "\\TypeLib", "", kLib},
        {"VekOpcServer.OPCGroup", "", ""},
        {"VekOpcServer.OPCGroup\\Clsid", "", kGroup},
        {"CLSID\\" + kUnknownEnum, "", "Unknown Enumerator"},
        {"CLSID\\" + kUnknownEnum + "\\LocalServer32", "", exe},
        {"CLSID\\" + kUnknownEnum + "\\ProgID", "", "VekOpcServer.TS3UnknownEnumerator"},
        {"VekOpcServer.TS3UnknownEnumerator", "", "Unknown Enumerator"},
        {"VekOpcServer.TS3UnknownEnumerator\\Clsid", "", kUnknownEnum},
        {"CLSID\\" + kItemAttEnum, "", "Item Attribute Enumerator"},
        {"CLSID\\" + kItemAttEnum + "\\LocalServer32", "", exe},
        {"CLSID\\" + kItemAttEnum + "\\ProgID", "", "VekOpcServer.TOPCItemAttEnumerator"},
        {"VekOpcServer.TOPCItemAttEnumerator", "", "Item Attribute Enumerator"},
        {"VekOpcServer.TOPCItemAttEnumerator\\Clsid", "", kItemAttEnum},
        {"CLSID\\" + kStringEnum, "", "String Enumerator"},
        {"CLSID\\" + kStringEnum + "\\LocalServer32", "", exe},
        {"CLSID\\" + kStringEnum + "\\ProgID", "", "VekOpcServer.TOPCStringsEnumerator"},
        {"VekOpcServer.TOPCStringsEnumerator", "", "String Enumerator"},
        {"VekOpcServer.TOPCStringsEnumerator\\Clsid", "", kStringEnum},
        {"TypeLib\\" + kLib + "\\2.0", "", "Vek Net OPC Server Library"},
        {"TypeLib\\" + kLib + "\\2.0\\409\\win32", "", exe},
        {"TypeLib\\" + kLib + "\\2.0\\FLAGS", "", "0"},
        {"TypeLib\\" + kLib + "\\2.0\\HELPDIR", "", QFileInfo(exe).path()},
    };
    // The message names the key and value name, so a failing row in the table can be identified.
    for (const Entry& e : entries) {
        EXPECT_EQ(ReadValue(e.key, e.name), e.value) << e.key.toStdString() << " " << e.name.toStdString();
    }
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    // Implemented Categories is written as a key without a value, so only its existence is
    // checked.
    EXPECT_TRUE(reg.KeyExists(server + "\\Implemented Categories\\" + kCategory));
    // The enumerator classes must not get the Version and TypeLib subkeys that the server and
    // group classes have.
    for (const QString& plain : {kUnknownEnum, kItemAttEnum, kStringEnum}) {
        EXPECT_FALSE(reg.KeyExists("CLSID\\" + plain + "\\Version")) << plain.toStdString();
        EXPECT_FALSE(reg.KeyExists("CLSID\\" + plain + "\\TypeLib")) << plain.toStdString();
    }

    // The store lists keys in the order they were first created.
    const QString store = QString::fromUtf8(StoreText());
    // Where a value is written together with its key, the expected text includes the header and
    // the first value line, so the key's position and its first value are checked together. The
    // order shows, for example, that the TypeLib key is created before the server's LocalServer32
    // key.
    const QString inOrder[] = {
        "[VEKOPC]",
        "[VEKOPC\\CLSID]\n@=\"" + kServer + "\"",
        "[VEKOPC\\OPC]\n\"Vendor\"=\"VEKOPC\"",
        "[" + server + "]\n@=\"Vek Net OPC Server\"",
        "[" + server + "\\ProgID]\n@=\"VekOpcServer.VEKOPC\"",
        "[Component Categories\\" + kCategory + "]\n\"409\"=\"OPC Data Access Servers Version 2.0\"",
        "[" + server + "\\Implemented Categories\\" + kCategory + "]",
        "[TypeLib\\" + kLib + "\\2.0]",
        "[" + server + "\\LocalServer32]\n@=\"" + exe + "\"",
        "[VekOpcServer.VEKOPC]",
        "[" + server + "\\Version]\n@=\"2.0\"",
        "[" + group + "]",
        "[CLSID\\" + kUnknownEnum + "]",
        "[CLSID\\" + kItemAttEnum + "]",
        "[CLSID\\" + kStringEnum + "]",
    };
    // last starts at -1 so a text at offset 0 still passes. A missing text gives indexOf -1, which
    // fails EXPECT_GT. std::max keeps the highest offset seen: with offsets 10, 5, 30, the 5 fails
    // and 30 is still compared against 10.
    qsizetype last = -1;
    for (const QString& text : inOrder) {
        const qsizetype at = store.indexOf(text);
        EXPECT_GT(at, last) << "missing or out of order: " << text.toStdString();
        last = std::max(last, at);
    }
}

TEST_F(OpcRegister, ProgIdsResolveToTheirClasses) {
    ASSERT_EQ(RegisterAtStart(), S_OK);
    struct Case {
        const char16_t* progId;
        CLSID clsid;
    };
    // The ProgIDs resolve through their Clsid subkeys. Both the bare "VEKOPC" and
    // "VekOpcServer.VEKOPC" lead to the server class, and each enumerator's ProgID leads to the
    // interface ID it implements.
    const Case cases[] = {
        {u"VEKOPC", CLASS_VEKOPC},
        {u"VekOpcServer.VEKOPC", CLASS_VEKOPC},
        {u"VekOpcServer.OPCGroup", CLASS_OPCGroup},
        {u"VekOpcServer.TS3UnknownEnumerator", IID_IEnumUnknown},
        {u"VekOpcServer.TOPCItemAttEnumerator", IID_IEnumOPCItemAttributes},
        {u"VekOpcServer.TOPCStringsEnumerator", IID_IEnumString},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.progId).toStdString());
        CLSID clsid = GUID_NULL;
        ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK);
        EXPECT_EQ(GuidToString(clsid), GuidToString(c.clsid));
    }
    // A client finds the server by its ProgID and gets a new server object each time.
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(CLSIDFromProgID(u"VekOpcServer.VEKOPC", &clsid), S_OK);
    void* first = nullptr;
    void* second = nullptr;
    // Both the local-server and the all-contexts request reach the registered class object. The
    // two pointers differ, so each creation makes a new object rather than sharing one.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IFakeThing, &first), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IFakeThing, &second), S_OK);
    EXPECT_NE(first, second);
    static_cast<IFakeThing*>(first)->Release();
    static_cast<IFakeThing*>(second)->Release();
}

TEST_F(OpcRegister, ClassObjectsServeUntilRevoked) {
    ASSERT_EQ(RegisterAtStart(), S_OK);
    struct Case {
        const char* label;
        CLSID clsid;
        IID riid;
        bool aggregate;
        HRESULT expected;
    };
    const Case cases[] = {
        {"server object", CLASS_VEKOPC, IID_IFakeThing, false, S_OK},
        {"server object, aggregated", CLASS_VEKOPC, IID_IUnknown, true, CLASS_E_NOAGGREGATION},
        {"group made on its own", CLASS_OPCGroup, IID_IUnknown, false, CLASS_E_CLASSNOTAVAILABLE},
        {"enumerator of unknowns", IID_IEnumUnknown, IID_IEnumUnknown, false, S_OK},
        {"enumerator of item attributes", IID_IEnumOPCItemAttributes, IID_IEnumOPCItemAttributes, false,
         S_OK},
        {"enumerator of strings", IID_IEnumString, IID_IEnumString, false, S_OK},
        {"enumerator asked for what it lacks", IID_IEnumString, IID_IEnumUnknown, false, E_NOINTERFACE},
    };
    // The outer object is used only as the aggregating outer in the aggregated case; its AddRef is
    // balanced by the Release after the loop.
    auto* outer = static_cast<IFakeThing*>(TFakeThing::Create());
    outer->AddRef();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(c.clsid, c.aggregate ? outer : nullptr, CLSCTX_ALL, c.riid, &object),
                  c.expected);
        // A failed creation must leave the out pointer null, and a successful one must fill it.
        EXPECT_EQ(object != nullptr, c.expected == S_OK);
        if (object != nullptr) {
            static_cast<IUnknown*>(object)->Release();
        }
    }
    outer->Release();

    // The enumerators a client makes on its own are empty.
    IEnumString* strings = nullptr;
    ASSERT_EQ(CoCreateInstance(IID_IEnumString, nullptr, CLSCTX_ALL, IID_IEnumString,
                               reinterpret_cast<void**>(&strings)),
              S_OK);
    LPOLESTR text = nullptr;
    // fetched starts at a non-zero value, so the check proves that Next writes 0 rather than
    // leaving it untouched.
    ULONG fetched = 9;
    EXPECT_EQ(strings->Next(1, &text, &fetched), OPC_ENUM_END);
    EXPECT_EQ(fetched, 0U);
    strings->Release();
    IEnumUnknown* unknowns = nullptr;
    ASSERT_EQ(CoCreateInstance(IID_IEnumUnknown, nullptr, CLSCTX_ALL, IID_IEnumUnknown,
                               reinterpret_cast<void**>(&unknowns)),
              S_OK);
    // Skip on an empty enumerator answers S_FALSE, as Next answers OPC_ENUM_END.
    EXPECT_EQ(unknowns->Skip(1), S_FALSE);
    unknowns->Release();

    // After revoking, every class answers REGDB_E_CLASSNOTREG, including those that failed for
    // other reasons before.
    revokeOPCServer();
    for (const Case& c : cases) {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, c.riid, &object), REGDB_E_CLASSNOTREG)
            << c.label;
    }
}

TEST_F(OpcRegister, ALaterRegistrationReplacesTheEarlierOne) {
    ASSERT_EQ(RegisterAtStart(), S_OK);
    // The live-object count is taken after the first registration, so it includes that call's
    // class objects.
    const long objects = ComLiveObjects();
    // The second call must succeed even though the first call's classes are still registered.
    ASSERT_EQ(RegisterAtStart(TFakeThing::Create), S_OK)
        << "the classes of the first call are not in the way";
    // An equal count means the second call released the first call's class objects as it made its
    // own.
    EXPECT_EQ(ComLiveObjects(), objects) << "the five factories of the first call are gone";
    void* group = nullptr;
    ASSERT_EQ(CoCreateInstance(CLASS_OPCGroup, nullptr, CLSCTX_ALL, IID_IFakeThing, &group), S_OK)
        << "a group creator given to the registration makes groups";
    static_cast<IFakeThing*>(group)->Release();

    // Snapshot takes the whole store, so the comparison shows that the refused call wrote nothing
    // at all.
    const auto before = Snapshot();
    EXPECT_EQ(registerOPCServer("", "VEKOPC", TFakeThing::Create, CLASS_OPCGroup, nullptr, CLASS_VEKOPC),
              E_INVALIDARG);
    EXPECT_EQ(Snapshot(), before) << "an empty ProgID writes nothing";
}

TEST_F(OpcRegister, AStartWithoutWriteAccessToTheClassesRootGoesOnAndChangesNothing) {
    struct Case {
        const char* label;
        TBlockedStore how;
    };
    const Case cases[] = {
        {"the store is a folder", TBlockedStore::StoreIsFolder},
        {"the registry folder lies below a file", TBlockedStore::FolderBelowFile},
        {"an earlier registration in a read-only folder", TBlockedStore::ReadOnlyFolderStore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own store, numbered by its index in the table.
        NewCase(static_cast<int>(&c - cases));
        // A registration with write access leaves entries behind, so the blocked call runs against
        // an existing registration.
        ASSERT_EQ(RegisterAtStart(), S_OK) << "an earlier start with write access";
        revokeOPCServer();
        // Block returns false when permissions cannot stop writing. That is accepted only for
        // root, and then the case is skipped.
        if (!Block(c.how)) {
            ASSERT_TRUE(RunningAsRoot()) << "only root cannot be kept from writing by permissions";
            continue;
        }
        const auto before = Snapshot();
        HRESULT hr = S_OK;
        // The write failure must come back as an HRESULT, not as an exception.
        EXPECT_NO_THROW(hr = RegisterAtStart());
        EXPECT_EQ(hr, REGDB_E_WRITEREGDB);
        EXPECT_EQ(Snapshot(), before);
        // Only the read-only folder still holds a readable store, so the earlier ProgID mapping is
        // checked only there.
        if (c.how == TBlockedStore::ReadOnlyFolderStore) {
            CLSID clsid = GUID_NULL;
            EXPECT_EQ(CLSIDFromProgID(u"VEKOPC", &clsid), S_OK) << "the earlier registration still finds it";
            EXPECT_TRUE(clsid == CLASS_VEKOPC);
        }
        // The program goes on: its classes serve clients of this process all the same.
        void* server = nullptr;
        // The class objects are registered in-process despite the failed write.
        ASSERT_EQ(CoCreateInstance(CLASS_VEKOPC, nullptr, CLSCTX_ALL, IID_IFakeThing, &server), S_OK);
        static_cast<IFakeThing*>(server)->Release();
        // Revoking inside the loop lets the next case start without class objects.
        revokeOPCServer();
    }
}

}  // namespace
