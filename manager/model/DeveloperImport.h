#pragma once

// A device's variable dictionary taken from a project file of the device-programming tool (an
// object archive, in practice XML): "BasicOpt" names the device project and its dictionary
// checksum, "DictMgr" holds "VCount" variables as "Var0", "Var1", ...

#include "common/OpcCfgFile.h"

#include <QString>

class CQmObjAr;

// The largest variable count a developer project may announce.
inline constexpr int kMaxDeveloperVars = 65536;

// Replaces the project's IO servers by one new IO server named after the device project, holding
// the file's variables (ID = index, read-only unless network clients may write it, hidden unless
// they may read or write it, except that a Com project shows every variable), with an empty
// digest so that the next refresh fetches the dictionary again. False (why) when the file is not
// an archive, a node is missing, the count is out of range or reading fails: the project is then
// unchanged.
bool ImportDeveloperProject(TOpcNetClientCfg& prj, const QString& fileName, QString* why = nullptr);
// The same from an archive open for reading.
bool ImportDeveloperArchive(TOpcNetClientCfg& prj, CQmObjAr& ar, QString* why = nullptr);
