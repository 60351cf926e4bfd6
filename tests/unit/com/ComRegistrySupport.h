#pragma once

// Support of the tests of class objects and COM registration: a registry folder of each test's
// own, ways to make the classes-root store unwritable, and a small fake COM object.

#include "ComTestSupport.h"

#include "platform/Registry.h"
#include "platform/com/ComInterfaces.h"
#include "platform/com/ComObject.h"
#include "support/TestEnv.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// ---- a fake COM object with an interface of its own; every object gets the next serial number.
inline constexpr IID IID_IFakeThing = {
    0x6A1F0C3E, 0x52B7, 0x4D0A, {0x9E, 0x11, 0x3C, 0x5D, 0x7B, 0x20, 0x44, 0x81}};

class IFakeThing : public IUnknown {
  public:
    virtual int Serial() const = 0;

  protected:
    ~IFakeThing() = default;
};

class TFakeThing final : public TComObject<IFakeThing> {
  public:
    TFakeThing() : _serial(NextSerial().fetch_add(1) + 1) {}
    int Serial() const override { return _serial; }

    // A new object as a class factory's creator gives it (reference count 0).
    static IUnknown* Create() { return static_cast<IFakeThing*>(new TFakeThing); }

  protected:
    IUnknown* GetInterface(REFIID riid) override {
        return riid == IID_IUnknown || riid == IID_IFakeThing ? static_cast<IFakeThing*>(this) : nullptr;
    }

  private:
    static std::atomic<int>& NextSerial() {
        static std::atomic<int> serial{0};
        return serial;
    }
    const int _serial;
};

// ---- ways a start finds the classes-root store unwritable, also when the tests run as root
enum class TBlockedStore {
    StoreIsFolder,        // a folder stands where the store file would be
    FolderBelowFile,      // the registry folder would lie below a regular file
    ReadOnlyFolderStore,  // folder and store without write permission (has no effect for root)
};

// Each test gets a fresh folder of its own with the registry folder below it.
class ComRegistryTest : public ComLeakCheck {
  protected:
    void SetUp() override {
        ComLeakCheck::SetUp();
        NewCase(0);
    }
    void TearDown() override {
        AllowWrites();
        _env.reset();
        ComLeakCheck::TearDown();
    }

    // Starts over in a fresh folder of its own (for one case of a table) with the registry below it.
    void NewCase(int index) {
        AllowWrites();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        _base = testenv::FreshDir(
            QStringLiteral("com-%1-%2-%3").arg(info->test_suite_name(), info->name()).arg(index));
        PointRegistryAt(_base + QStringLiteral("/registry"));
    }

    void PointRegistryAt(const QString& folder) {
        _env.reset();
        _env = std::make_unique<ScopedEnv>("VEKOPC_REGISTRY_DIR", QFile::encodeName(folder));
    }
    QString RegistryFolder() const { return _base + QStringLiteral("/registry"); }

    static bool RunningAsRoot() { return ::geteuid() == 0; }

    // Makes the classes-root store unwritable; false when that cannot be done for this user.
    bool Block(TBlockedStore how) {
        const QString store = platform::Registry::StorePath(platform::RegRoot::ClassesRoot);
        switch (how) {
            case TBlockedStore::StoreIsFolder:
                QFile::remove(store);
                return QDir().mkpath(store);
            case TBlockedStore::FolderBelowFile:
                testenv::WriteFile(_base + QStringLiteral("/plain-file"), "not a folder");
                PointRegistryAt(_base + QStringLiteral("/plain-file/registry"));
                return true;
            case TBlockedStore::ReadOnlyFolderStore:
                return !RunningAsRoot() && ::chmod(QFile::encodeName(store).constData(), S_IRUSR) == 0 &&
                       ::chmod(QFile::encodeName(RegistryFolder()).constData(), S_IRUSR | S_IXUSR) == 0;
        }
        return false;
    }

    // Every file and folder below the test's folder with the files' contents.
    QMap<QString, QByteArray> Snapshot() const {
        QMap<QString, QByteArray> files;
        QDirIterator it(_base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (it.fileInfo().isDir()) {
                files.insert(path, "<folder>");
            } else {
                files.insert(path,
                             file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
            }
        }
        return files;
    }

    // The literal classes-root store.
    static QByteArray StoreText() {
        QFile file(platform::Registry::StorePath(platform::RegRoot::ClassesRoot));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A text value under the classes root (an empty name is the default value); nothing when the
    // key or the value is missing.
    static std::optional<QString> ReadValue(const QString& key, const QString& name = QString()) {
        platform::Registry reg(platform::RegRoot::ClassesRoot);
        if (!reg.OpenKeyReadOnly(key)) {
            return std::nullopt;
        }
        return reg.ReadString(name);
    }

  private:
    void AllowWrites() {
        if (!_base.isEmpty()) {
            ::chmod(QFile::encodeName(RegistryFolder()).constData(), S_IRWXU);
        }
    }

    QString _base;
    std::unique_ptr<ScopedEnv> _env;
};
