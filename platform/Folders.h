#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Folder of the program files (VekOpc.Dat, loginfo.txt, ...): $VEKOPC_HOME, else the folder of the
// executable. No trailing separator.
QString ProgramDir();

// Folder of the registry stores: $VEKOPC_REGISTRY_DIR, else $XDG_CONFIG_HOME/vekopc/registry
// (XDG_CONFIG_HOME defaulting to ~/.config). Created owner-only on demand by the registry.
QString RegistryDir();

// Folder of locks and local sockets: $VEKOPC_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vekopc, else
// /tmp/vekopc-<uid>. Created with owner-only permissions when missing.
QString RuntimeDir();

// UDP port of the diagnostic log viewer: $VEKOPC_LOG_PORT, else 910.
int LogPort();

// The program folder joined with a file name, written as the Windows programs did with "\".
// Resolves a name such as "VekOpc.Dat" to a path of this platform.
QString ProgramFile(const QString& fileName);

// Creates dir and every missing folder above it, readable by the owner only (0700); folders that
// exist keep their permissions. True when dir is a folder afterwards.
bool MakePrivatePath(const QString& dir);

// Replaces path atomically with bytes (a temporary file renamed over it), readable and writable by
// the owner only (0600) even when the file existed with wider permissions. On failure the old file
// stays and error, when given, tells why.
bool SavePrivateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace platform
