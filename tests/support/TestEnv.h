#pragma once

#include <QString>
#include <QTemporaryDir>

namespace testenv {

// Folder private to this test process; VEKOPC_HOME, VEKOPC_REGISTRY_DIR and VEKOPC_RUNTIME_DIR
// point below it so that no test touches the real folders.
QString Root();

// A fresh empty folder below Root() for one test.
QString FreshDir(const QString& name);

// Writes bytes to a file, creating or replacing it.
void WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

}  // namespace testenv
