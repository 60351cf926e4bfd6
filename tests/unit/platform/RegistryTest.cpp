/*
 * Exercises the file-backed registry. Each test points VEKOPC_REGISTRY_DIR at a fresh folder,
 * opens keys through Registry objects for one root, writes and reads typed values, and checks both
 * the API results and the bytes of the file that StorePath names. Several Registry objects on the
 * same root see each other's changes at once, so the store file is the shared state. A key has to
 * be opened with OpenKey or OpenKeyReadOnly before any value can be read or written.
 */
#include "platform/Registry.h"

#include "ScopedEnv.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <memory>
#include <thread>

namespace {

using platform::Registry;
using platform::RegRoot;

class RegistryTest : public ::testing::Test {
  protected:
    // The folder is named after the running test, so each test starts with no stores and sees none
    // from other tests.
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = testenv::FreshDir("registry-" + name);
        // StorePath follows this variable, so every Registry in a test works inside dir_; env_
        // puts the old value back when the fixture is destroyed.
        env_ = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR", QFile::encodeName(dir_));
    }

    QString dir_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RegistryTest, StoresOneFilePerRootInTheRegistryFolder) {
    struct Case {
        RegRoot root;
        QString file;
    };
    const Case cases[] = {
        {RegRoot::LocalMachine, "HKEY_LOCAL_MACHINE.reg"},
        {RegRoot::CurrentUser, "HKEY_CURRENT_USER.reg"},
        {RegRoot::ClassesRoot, "HKEY_CLASSES_ROOT.reg"},
    };
    for (const Case& c : cases) {
        // The store name is the root's full name plus ".reg", directly in the folder, e.g. dir_ +
        // "/HKEY_CURRENT_USER.reg".
        EXPECT_EQ(Registry::StorePath(c.root), dir_ + "/" + c.file);
        Registry reg(c.root);
        ASSERT_TRUE(reg.OpenKey("Software\\VEKOPC", true));
        ASSERT_TRUE(reg.WriteInteger("LogOpcFun", 1));
        EXPECT_TRUE(QFileInfo::exists(dir_ + "/" + c.file));
    }
    // Roots are separate stores.
    Registry user(RegRoot::CurrentUser);
    // The same path was written to all three roots in the loop, so deleting it from the
    // current-user store must leave the local-machine copy in place.
    ASSERT_TRUE(user.DeleteKey("Software\\VEKOPC"));
    EXPECT_FALSE(user.KeyExists("Software\\VEKOPC"));
    EXPECT_TRUE(Registry(RegRoot::LocalMachine).KeyExists("Software\\VEKOPC"));
}

TEST_F(RegistryTest, StoresAndTheirFoldersAreTheOwnersAlone) {
    // Under the usual mask a new file or folder would be readable by everyone.
    const testenv::ScopedUmask mask(022);
    const QString config = dir_ + "/config";
    const QString dir = config + "/vekopc/registry";
    // This override replaces the fixture's for the rest of the test and names three folders that
    // do not exist yet, so the registry has to create config, config/vekopc and the registry
    // folder itself.
    ScopedEnv env("VEKOPC_REGISTRY_DIR", QFile::encodeName(dir));
    // Taken after the override, since StorePath follows the variable's current value.
    const QString store = Registry::StorePath(RegRoot::LocalMachine);
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey("Software\\QSTOR\\DAZA", true));
    ASSERT_TRUE(reg.WriteString("12345678903", "A1B2"));
    // Every folder the registry created, not only the innermost, must be 0700 despite the 022
    // mask.
    for (const QString& folder : {dir, config + "/vekopc", config}) {
        EXPECT_EQ(testenv::PermissionBits(folder), static_cast<mode_t>(0700)) << folder.toStdString();
    }
    // 0600 rather than the 0644 the mask alone would give.
    EXPECT_EQ(testenv::PermissionBits(store), static_cast<mode_t>(0600));

    // A store that is readable by others, as older versions left it, is narrowed when it is rewritten.
    ASSERT_TRUE(QFile::setPermissions(store, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_EQ(testenv::PermissionBits(store), static_cast<mode_t>(0644));
    // The rewrite narrows the mode back to 0600 and keeps the value written before it.
    ASSERT_TRUE(reg.WriteString("12345678904", "C3D4"));
    EXPECT_EQ(testenv::PermissionBits(store), static_cast<mode_t>(0600));
    EXPECT_EQ(reg.ReadString("12345678903"), QString("A1B2"));
}

TEST_F(RegistryTest, TextAndIntegersRoundTrip) {
    // The texts cover non-ASCII letters, quotes, backslashes including a trailing one, both
    // line-end styles, the empty string, and a sequence that looks like escapes but must come back
    // literally.
    const QString texts[] = {
        "plain",
        QString::fromUtf8("设备密码 12345"),
        "say \"hi\"",
        "C:\\Vek\\bin\\",
        "line1\nline2\r\nline3",
        "",
        "\\\"\\n",
    };
    // Both ends of int are included, so -1 and INT_MIN must survive the dword form.
    const int integers[] = {0, 42, -1, INT_MIN, INT_MAX};

    Registry writer(RegRoot::LocalMachine);
    ASSERT_TRUE(writer.OpenKey("Software\\QSTOR\\ZOR", true));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        ASSERT_TRUE(writer.WriteString(QString("Text%1").arg(i), texts[i]));
    }
    for (std::size_t i = 0; i < std::size(integers); ++i) {
        ASSERT_TRUE(writer.WriteInteger(QString("Int%1").arg(i), integers[i]));
    }

    // A second object, opened read-only, reads the values back from the shared store.
    Registry reader(RegRoot::LocalMachine);
    ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\QSTOR\\ZOR"));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(reader.ReadString(QString("Text%1").arg(i)), texts[i]) << i;
        // A string value never reads as an integer.
        EXPECT_FALSE(reader.ReadInteger(QString("Text%1").arg(i)).has_value());
    }
    for (std::size_t i = 0; i < std::size(integers); ++i) {
        EXPECT_EQ(reader.ReadInteger(QString("Int%1").arg(i)), integers[i]) << i;
        // An integer value never reads as a string either, so each value keeps its type.
        EXPECT_FALSE(reader.ReadString(QString("Int%1").arg(i)).has_value());
    }
    // Twelve names, 7 texts and 5 integers, none lost or doubled.
    EXPECT_EQ(reader.ValueNames().size(), static_cast<qsizetype>(std::size(texts) + std::size(integers)));

    const QByteArray store = testenv::ReadFile(Registry::StorePath(RegRoot::LocalMachine));
    // The leading newlines show these are whole lines: a bracketed key path starts a section, and
    // "name"=value lines follow it.
    EXPECT_TRUE(store.contains("\n[Software\\QSTOR\\ZOR]\n"));
    // Int1 holds 42 = 0x2a, written as eight hex digits: dword:0000002a.
    EXPECT_TRUE(store.contains("\n\"Int1\"=dword:0000002a\n"));
    EXPECT_TRUE(store.contains("\n\"Text2\"=\"say \\\"hi\\\"\"\n"));
    EXPECT_TRUE(store.contains("\n\"Text3\"=\"C:\\\\Vek\\\\bin\\\\\"\n"));
    // Non-ASCII text is stored as plain UTF-8, not escaped.
    EXPECT_TRUE(store.contains(QString::fromUtf8("设备密码").toUtf8()));
}

TEST_F(RegistryTest, CreatesParentKeysAndRefusesWritesToReadOnlyKeys) {
    Registry reg(RegRoot::LocalMachine);
    // Creating a three-level key also creates the two levels above it, and CurrentKey keeps the
    // path as given.
    ASSERT_TRUE(reg.OpenKey("Software\\QSTOR\\DAZA", true));
    EXPECT_EQ(reg.CurrentKey(), "Software\\QSTOR\\DAZA");
    EXPECT_TRUE(reg.KeyExists("Software"));
    EXPECT_TRUE(reg.KeyExists("Software\\QSTOR"));
    ASSERT_TRUE(reg.OpenKey("Software\\QSTOR", false));
    // Only direct children are listed.
    EXPECT_EQ(reg.SubKeyNames(), QStringList{"DAZA"});

    // On a key opened read-only the write methods return false and store nothing, as the
    // ValueExists check shows.
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\QSTOR\\DAZA"));
    EXPECT_FALSE(reg.WriteString("Pwd", "x"));
    EXPECT_FALSE(reg.WriteInteger("N", 1));
    EXPECT_FALSE(reg.ValueExists("Pwd"));
    // After CloseKey no key is current, so both writes and reads fail.
    reg.CloseKey();
    EXPECT_FALSE(reg.WriteString("Pwd", "x"));
    EXPECT_FALSE(reg.ReadString("Pwd").has_value());
}

TEST_F(RegistryTest, KeysAndValueNamesIgnoreAsciiCaseAndKeepTheirSpelling) {
    Registry reg(RegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey("Software\\VEKOPC", true));
    ASSERT_TRUE(reg.WriteString("LogPath", "/var/log"));

    Registry other(RegRoot::CurrentUser);
    // Path parts match without regard to ASCII case.
    ASSERT_TRUE(other.OpenKey("SOFTWARE\\vekopc", false));
    EXPECT_EQ(other.ReadString("logpath"), "/var/log");
    // Writing under another spelling replaces the existing value; reg sees the new text at once,
    // and the name keeps its first spelling, LogPath.
    ASSERT_TRUE(other.WriteString("LOGPATH", "/tmp"));
    EXPECT_EQ(reg.ReadString("LogPath"), "/tmp");
    EXPECT_EQ(reg.ValueNames(), QStringList{"LogPath"});
    ASSERT_TRUE(other.OpenKey("software", false));
    // SubKeyNames reports the stored spelling, not the one used to open the parent.
    EXPECT_EQ(other.SubKeyNames(), QStringList{"VEKOPC"});

    // Only ASCII letters fold: other letters keep their case as part of the name.
    ASSERT_TRUE(reg.OpenKey(QString::fromUtf8("Software\\Ä"), true));
    // Ä and ä are different names here, so the lookup fails.
    EXPECT_FALSE(reg.KeyExists(QString::fromUtf8("software\\ä")));
}

TEST_F(RegistryTest, ReadOnlyOpenOfAMissingKeyCreatesNothing) {
    const QString store = Registry::StorePath(RegRoot::LocalMachine);
    Registry reg(RegRoot::LocalMachine);

    // Neither a read-only open nor a non-creating OpenKey of a missing key succeeds, and
    // RegReadString then returns the default it was given.
    EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\QSTOR\\ZOR"));
    EXPECT_FALSE(reg.OpenKey("Software\\QSTOR\\ZOR", false));
    EXPECT_EQ(platform::RegReadString(RegRoot::LocalMachine, "Software\\QSTOR\\ZOR", "Pwd", "none"), "none");
    // Failed opens alone never create the store file.
    EXPECT_FALSE(QFileInfo::exists(store));

    ASSERT_TRUE(reg.OpenKey("Software\\Other", true));
    ASSERT_TRUE(reg.WriteString("A", "1"));
    const QByteArray before = testenv::ReadFile(store);
    EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\QSTOR\\ZOR"));
    // Without a default, RegReadString gives an empty string.
    EXPECT_EQ(platform::RegReadString(RegRoot::LocalMachine, "Software\\QSTOR\\ZOR", "Pwd"), QString());
    EXPECT_FALSE(reg.KeyExists("Software\\QSTOR"));
    // The failed open created no parent key and left the store byte for byte as it was.
    EXPECT_EQ(testenv::ReadFile(store), before);
}

TEST_F(RegistryTest, DeleteKeyRemovesEverythingBelowIt) {
    Registry reg(RegRoot::ClassesRoot);
    // Each key's default value (the name "") is set to its own path, so the surviving keys can be
    // told apart later.
    for (const char* key : {"CLSID\\{A}\\LocalServer32", "CLSID\\{A}\\ProgID", "CLSID\\{A}X", "CLSID\\{B}"}) {
        ASSERT_TRUE(reg.OpenKey(key, true));
        ASSERT_TRUE(reg.WriteString("", key));
    }

    // Deletion matches the path case-insensitively and takes both children with it; the second
    // call returns false because the key is gone.
    EXPECT_TRUE(reg.DeleteKey("clsid\\{a}"));
    EXPECT_FALSE(reg.DeleteKey("CLSID\\{A}"));

    struct Case {
        const char* key;
        bool exists;
    };
    // {A}X shares the text prefix of {A} but is a sibling, so deletion goes by whole path parts;
    // the parent CLSID stays.
    const Case cases[] = {
        {"CLSID\\{A}", false},         {"CLSID\\{A}\\LocalServer32", false},
        {"CLSID\\{A}\\ProgID", false}, {"CLSID\\{A}X", true},
        {"CLSID\\{B}", true},          {"CLSID", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reg.KeyExists(c.key), c.exists) << c.key;
    }
    ASSERT_TRUE(reg.OpenKeyReadOnly("CLSID"));
    EXPECT_EQ(reg.SubKeyNames(), (QStringList{"{A}X", "{B}"}));
    ASSERT_TRUE(reg.OpenKeyReadOnly("CLSID\\{B}"));
    // The surviving key's default value is intact.
    EXPECT_EQ(reg.ReadString(""), "CLSID\\{B}");
}

TEST_F(RegistryTest, SeparateObjectsShareTheStore) {
    Registry first(RegRoot::LocalMachine);
    Registry second(RegRoot::LocalMachine);
    ASSERT_TRUE(first.OpenKey("Software\\QSTOR\\ZOR", true));
    ASSERT_TRUE(second.OpenKey("Software\\QSTOR\\ZOR", false));

    // A write through one object is read through the other, and a delete through one is seen by
    // the other; deleting a value that is missing returns false.
    ASSERT_TRUE(second.WriteString("12345678901", "secret"));
    EXPECT_EQ(first.ReadString("12345678901"), "secret");
    ASSERT_TRUE(first.DeleteValue("12345678901"));
    EXPECT_FALSE(second.ValueExists("12345678901"));
    EXPECT_FALSE(second.DeleteValue("12345678901"));

    // Writers in parallel, each with its own object, lose nothing.
    constexpr int kPerWriter = 40;
    // Each thread builds its own Registry; a failing ASSERT returns only from this lambda, ending
    // that thread's writes.
    const auto writeMany = [](const QString& prefix) {
        Registry reg(RegRoot::LocalMachine);
        ASSERT_TRUE(reg.OpenKey("Software\\QSTOR\\ZOR", true));
        for (int i = 0; i < kPerWriter; ++i) {
            ASSERT_TRUE(reg.WriteInteger(prefix + QString::number(i), i));
        }
    };
    std::thread a(writeMany, QStringLiteral("a"));
    std::thread b(writeMany, QStringLiteral("b"));
    a.join();
    b.join();
    // All 80 values are there, so neither writer's rewrite of the store dropped the other's
    // values.
    for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_EQ(first.ReadInteger("a" + QString::number(i)), i);
        EXPECT_EQ(first.ReadInteger("b" + QString::number(i)), i);
    }
}

TEST_F(RegistryTest, CorruptedStoreStillLoadsTheGoodLines) {
    // Good lines are mixed with malformed ones; each bad value name below is checked to be absent.
    QByteArray bytes;
    bytes += "; hand-edited\n";
    bytes += "\"Orphan\"=\"before any key\"\n";
    // CRLF line ends are accepted, as Good1 shows.
    bytes += "[Software\\QSTOR\\ZOR]\r\n";
    bytes += "\"Good1\"=\"one\"\r\n";
    bytes += "\"Unterminated=\"x\n";
    bytes += "\"NoValue\"=\n";
    bytes += "\"BadEscape\"=\"a\\qb\"\n";
    bytes += "\"TooLong\"=dword:123456789\n";
    bytes += "\"NotHex\"=dword:zz\n";
    bytes += "\"Trailing\"=\"x\" junk\n";
    bytes += "garbage line without quotes\n";
    // The length is given because the bytes contain a NUL, which would otherwise end the literal
    // at \x00.
    bytes += QByteArray("\"Bin\xff\xfe\"=\"\x00\x01\"\n", 13);
    bytes += "\"Good2\"=dword:0000002a\n";
    // A section line without its closing bracket: Lost beneath it is dropped and is not added to
    // the ZOR key before it.
    bytes += "[Broken section\n";
    bytes += "\"Lost\"=\"under a broken section\"\n";
    bytes += "[Software\\QSTOR\\DAZA]\n";
    // @ names the key's default value, read back with ReadString("").
    bytes += "@=\"default\"\n";
    bytes += "\"Good3\"=\"three\"";  // no final newline
    testenv::WriteFile(Registry::StorePath(RegRoot::LocalMachine), bytes);

    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\QSTOR\\ZOR"));
    EXPECT_EQ(reg.ReadString("Good1"), "one");
    EXPECT_EQ(reg.ReadInteger("Good2"), 42);
    // Orphan comes before any section and the rest are malformed in name, value or trailing text;
    // each is dropped alone, and the good lines around it still load.
    for (const char* bad :
         {"Orphan", "Unterminated", "NoValue", "BadEscape", "TooLong", "NotHex", "Trailing", "Lost"}) {
        EXPECT_FALSE(reg.ValueExists(bad)) << bad;
    }
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\QSTOR\\DAZA"));
    EXPECT_EQ(reg.ReadString(""), "default");
    EXPECT_EQ(reg.ReadString("Good3"), "three");

    // A change rewrites the store in the clean format and keeps the good lines.
    ASSERT_TRUE(reg.OpenKey("Software\\QSTOR\\DAZA", false));
    ASSERT_TRUE(reg.WriteString("Good4", "four"));
    // The rewrite keeps Good1 in the other key and no longer contains the garbage line.
    EXPECT_EQ(platform::RegReadString(RegRoot::LocalMachine, "Software\\QSTOR\\ZOR", "Good1"), "one");
    EXPECT_FALSE(testenv::ReadFile(Registry::StorePath(RegRoot::LocalMachine)).contains("garbage"));
}

}  // namespace
