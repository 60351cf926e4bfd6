#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

enum class RegRoot { LocalMachine, CurrentUser, ClassesRoot };

// Stand-in for the Windows registry: one store file per root in RegistryDir()
// ("HKEY_LOCAL_MACHINE.reg", "HKEY_CURRENT_USER.reg", "HKEY_CLASSES_ROOT.reg"). Keys are written
// with backslashes as on Windows and compared without regard to ASCII case; values are text or
// 32-bit integers. Each operation reads the store anew and each change rewrites it atomically under
// a lock file, so several processes may share a store.
//
// Use like the desktop library's registry class: open a key, then read or write its values.
class Registry {
  public:
    explicit Registry(RegRoot root);

    // Opens key (relative to the root); with canCreate the key is created when missing.
    bool OpenKey(const QString& key, bool canCreate);
    bool OpenKeyReadOnly(const QString& key);
    void CloseKey();
    QString CurrentKey() const { return key_; }

    bool KeyExists(const QString& key) const;
    bool DeleteKey(const QString& key);  // the key and everything below it

    // Values of the open key.
    bool ValueExists(const QString& name) const;
    std::optional<QString> ReadString(const QString& name) const;
    std::optional<int> ReadInteger(const QString& name) const;
    bool WriteString(const QString& name, const QString& value);
    bool WriteInteger(const QString& name, int value);
    bool DeleteValue(const QString& name);
    QStringList ValueNames() const;
    QStringList SubKeyNames() const;

    // Path of the store file of a root.
    static QString StorePath(RegRoot root);

  private:
    RegRoot root_;
    QString key_;
    bool open_ = false;
    bool readOnly_ = false;
};

// Reads a text value of a key without creating anything; empty when missing.
QString RegReadString(RegRoot root, const QString& key, const QString& name,
                      const QString& fallback = QString());

}  // namespace platform
