/*
 * Tests COM server registration against a file-backed registry. The tests cover writing the type
 * library and class keys, holding class objects in the running table, category descriptions per
 * locale and implemented-category membership. They also check that an unwritable classes-root
 * store fails every write and leaves the files as they were. TestLib and AddFactories build the
 * same server everywhere: a typed factory, a plain one and one whose class name is empty.
 * ComRegistryTest gives each test, and each case of a table, a registry folder of its own.
 */
#include "ComRegistrySupport.h"

#include "platform/com/ClassObjects.h"
#include "platform/com/ComGuid.h"
#include "platform/com/ComRegKey.h"
#include "platform/com/ComServer.h"
#include "platform/com/ComponentCategories.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <string>

namespace {

// The IDs differ only in their first field, so each one yields distinct key names.
constexpr GUID LIBID_Test = {0x1C2B3A49, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr CLSID CLSID_Typed = {0x1C2B3A4A, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr CLSID CLSID_Plain = {0x1C2B3A4B, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr CLSID CLSID_Nameless = {
    0x1C2B3A4C, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr CATID CATID_Test = {0x1C2B3A4D, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

TTypeLibInfo TestLib() {
    // Gives library ID, version 3.10, locale 0x0407 and a name that prefixes each ProgID. The
    // tests expect version key 3.a (minor version in hex), locale key 407 and ProgIDs such as
    // TestServer.Typed.
    return {LIBID_Test, 3, 10, 0x0407, "TestServer", "Test Server Library"};
}

// A COM server of three factories: typed, plain, and one without a class name.
void AddFactories(TComServer& server) {
    // A typed factory also writes Version and TypeLib under its class; the plain one does not. The
    // empty class name yields no ProgID at all.
    server.AddFactory(new TClassFactory(CLSID_Typed, "Typed", "Typed Thing", TFactoryKind::TypedComObject,
                                        TFakeThing::Create));
    server.AddFactory(
        new TClassFactory(CLSID_Plain, "Plain", "Plain Thing", TFactoryKind::ComObject, TFakeThing::Create));
    server.AddFactory(
        new TClassFactory(CLSID_Nameless, "", "Nameless Thing", TFactoryKind::ComObject, TFakeThing::Create));
}

CATEGORYINFO Category(REFGUID catid, LCID lcid, const std::u16string& text) {
    CATEGORYINFO info{catid, lcid, {}};
    // Copies at most one character less than the field holds, and the zeroed field keeps the
    // terminator. The 200-character text of the category test therefore ends up as 127 characters.
    std::copy_n(text.begin(), std::min(text.size(), std::size(info.szDescription) - 1), info.szDescription);
    return info;
}

using ComServerRegistry = ComRegistryTest;

TEST_F(ComServerRegistry, WritesTheTypeLibraryAndEveryFactorysClass) {
    TComServer server(TestLib());
    AddFactories(server);
    ASSERT_EQ(server.UpdateRegistry(), S_OK);

    const QString exe = QCoreApplication::applicationFilePath();
    const QString lib = GuidToString(LIBID_Test);
    const QString typed = "CLSID\\" + GuidToString(CLSID_Typed);
    const QString plain = "CLSID\\" + GuidToString(CLSID_Plain);
    const QString nameless = "CLSID\\" + GuidToString(CLSID_Nameless);
    struct Entry {
        QString key;
        QString name;
        QString value;
    };
    // Each row is a key, a value name (empty means the default value) and the expected text.
    const Entry entries[] = {
        {"TypeLib\\" + lib + "\\3.a", "", "Test Server Library"},
        {"TypeLib\\" + lib + "\\3.a\\407\\win32", "", exe},
        {"TypeLib\\" + lib + "\\3.a\\FLAGS", "", "0"},
        {"TypeLib\\" + lib + "\\3.a\\HELPDIR", "", QFileInfo(exe).path()},
        {typed, "", "Typed Thing"},
        {typed + "\\LocalServer32", "", exe},
        {"TestServer.Typed", "", "Typed Thing"},
        {"TestServer.Typed\\Clsid", "", GuidToString(CLSID_Typed)},
        {typed + "\\ProgID", "", "TestServer.Typed"},
        {typed + "\\Version", "", "3.10"},
        {typed + "\\TypeLib", "", lib},
        {plain, "", "Plain Thing"},
        {plain + "\\LocalServer32", "", exe},
        {"TestServer.Plain", "", "Plain Thing"},
        {"TestServer.Plain\\Clsid", "", GuidToString(CLSID_Plain)},
        {plain + "\\ProgID", "", "TestServer.Plain"},
        {nameless, "", "Nameless Thing"},
        {nameless + "\\LocalServer32", "", exe},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(ReadValue(e.key, e.name), e.value) << e.key.toStdString();
    }
    struct Missing {
        const char* label;
        QString key;
    };
    const Missing missing[] = {
        {"a plain class names no version", plain + "\\Version"},
        {"a plain class names no type library", plain + "\\TypeLib"},
        {"a class without a name has no ProgID", nameless + "\\ProgID"},
        {"nor a ProgID key", "TestServer."},
    };
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    for (const Missing& m : missing) {
        EXPECT_FALSE(reg.KeyExists(m.key)) << m.label;
    }
    // Checks the raw store text as well, where a key appears as its full path in brackets.
    EXPECT_TRUE(StoreText().contains("[TypeLib\\" + lib.toUtf8() + "\\3.a\\407\\win32]"));
}

TEST_F(ComServerRegistry, ClassObjectsLiveWhileRegistered) {
    {
        // Scoped so that both servers are destroyed before the last check, which then expects the
        // class to be gone from the table.
        TComServer server(TestLib());
        AddFactories(server);
        ASSERT_EQ(server.RegisterClassObjects(), S_OK);
        for (const CLSID& clsid : {CLSID_Typed, CLSID_Plain, CLSID_Nameless}) {
            void* thing = nullptr;
            // Each of the three classes, typed or not, is expected to create through its
            // registered class object.
            ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFakeThing, &thing), S_OK);
            static_cast<IFakeThing*>(thing)->Release();
        }
        // A second server of the same classes is refused by the table and keeps nothing.
        TComServer second(TestLib());
        AddFactories(second);
        // Fails with CO_E_OBJISREG because the first server's classes are still registered.
        EXPECT_EQ(second.RegisterClassObjects(), CO_E_OBJISREG);
    }
    void* thing = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Typed, nullptr, CLSCTX_ALL, IID_IFakeThing, &thing),
              REGDB_E_CLASSNOTREG);
}

using Categories = ComRegistryTest;

TEST_F(Categories, CategoryDescriptionsPerLocaleAndMembership) {
    const std::u16string longText(200, u'x');
    const CATEGORYINFO infos[] = {
        Category(CATID_Test, 0x0409, u"Test Servers"),
        Category(CATID_Test, 0x0407, u"Testserver"),
        Category(CLSID_Plain, 0x0409, longText),
    };
    // Writes two locales of one category and a second category, CLSID_Plain, which shows that any
    // GUID can serve as a category ID.
    ASSERT_EQ(RegisterCategories(3, infos), S_OK);
    ASSERT_EQ(RegisterClassImplCategories(CLSID_Typed, 1, &CATID_Test), S_OK);
    const CATID both[] = {CATID_Test, CLSID_Plain};
    ASSERT_EQ(RegisterClassImplCategories(CLSID_Nameless, 2, both), S_OK);

    const QString category = "Component Categories\\" + GuidToString(CATID_Test);
    // Locale IDs become value names in hex without a prefix: 0x0409 gives 409.
    EXPECT_EQ(ReadValue(category, "409"), "Test Servers");
    EXPECT_EQ(ReadValue(category, "407"), "Testserver");
    EXPECT_EQ(ReadValue("Component Categories\\" + GuidToString(CLSID_Plain), "409"), QString(127, 'x'))
        << "a description holds at most 127 characters";
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    const QString typedImpl = "CLSID\\" + GuidToString(CLSID_Typed) + "\\Implemented Categories";
    ASSERT_TRUE(reg.OpenKeyReadOnly(typedImpl));
    // Membership is stored as one subkey per category ID under Implemented Categories.
    EXPECT_EQ(reg.SubKeyNames(), QStringList{GuidToString(CATID_Test)});
    ASSERT_TRUE(reg.OpenKeyReadOnly("CLSID\\" + GuidToString(CLSID_Nameless) + "\\Implemented Categories"));
    EXPECT_EQ(reg.SubKeyNames(), (QStringList{GuidToString(CATID_Test), GuidToString(CLSID_Plain)}));
    EXPECT_TRUE(
        StoreText().contains("[" + typedImpl.toUtf8() + "\\" + GuidToString(CATID_Test).toUtf8() + "]"));

    // A null array with a nonzero count is rejected.
    EXPECT_EQ(RegisterCategories(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterClassImplCategories(CLSID_Typed, 1, nullptr), E_INVALIDARG);
}

TEST_F(ComServerRegistry, AnUnwritableStoreFailsEveryWriteAndChangesNothing) {
    struct Case {
        const char* label;
        TBlockedStore how;
    };
    const Case cases[] = {
        {"the store is a folder", TBlockedStore::StoreIsFolder},
        {"the registry folder lies below a file", TBlockedStore::FolderBelowFile},
        {"folder and store are read-only", TBlockedStore::ReadOnlyFolderStore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case's index (0, 1, 2), taken from its place in the table, names a fresh folder, so
        // no case sees another case's files.
        NewCase(static_cast<int>(&c - cases));
        // Written while the store is still writable; the snapshot must still hold it after the
        // failed writes.
        ASSERT_EQ(CreateRegKey("Earlier\\Entry", "", "stays"), S_OK);
        // A case that cannot be blocked is accepted only when running as root, since permissions
        // do not stop root from writing.
        if (!Block(c.how)) {
            ASSERT_TRUE(RunningAsRoot()) << "only root cannot be kept from writing by permissions";
            continue;
        }
        const auto before = Snapshot();
        TComServer server(TestLib());
        AddFactories(server);
        const CATEGORYINFO info = Category(CATID_Test, 0x0409, u"Test Servers");
        // Every write, with or without a value, and every registration is expected to fail with
        // REGDB_E_WRITEREGDB.
        EXPECT_EQ(CreateRegKey("Vek.Thing", "", "Thing"), REGDB_E_WRITEREGDB);
        EXPECT_EQ(CreateRegKey("Vek.Thing"), REGDB_E_WRITEREGDB);
        EXPECT_EQ(RegisterCategories(1, &info), REGDB_E_WRITEREGDB);
        EXPECT_EQ(RegisterClassImplCategories(CLSID_Typed, 1, &CATID_Test), REGDB_E_WRITEREGDB);
        EXPECT_EQ(server.UpdateRegistry(), REGDB_E_WRITEREGDB);
        // Nothing below the test's folder may change, not even as a partly written store.
        EXPECT_EQ(Snapshot(), before);
    }
}

}  // namespace
