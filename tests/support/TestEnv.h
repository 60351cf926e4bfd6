#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace testenv {

// Folder private to this test process; VEKOPC_HOME, VEKOPC_REGISTRY_DIR and VEKOPC_RUNTIME_DIR
// point below it so that no test touches the real folders.
QString Root();

// A fresh empty folder below Root() for one test.
QString FreshDir(const QString& name);

// Writes bytes to a file, creating or replacing it.
void WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

// The permission bits of a file or folder (as 0644).
mode_t PermissionBits(const QString& path);

// Sets the process's file creation mask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

}  // namespace testenv
