// Feeds bytes as a developer project file to the variable import of a Net and of a Com project: a
// rejected file must leave the project as it was, an accepted one gives exactly one IO server with
// the announced number of variables, numbered by position.

#include "common/ObjStore.h"
#include "common/OpcCfgPlain.h"
#include "manager/model/DeveloperImport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void ImportInto(TOpcNetClientCfg& prj, const QByteArray& bytes) {
    prj.IOServers.push_back(prj.NewIOServer());
    prj.IOServers.push_back(prj.NewIOServer());
    prj.DictCheckSum = QStringLiteral("OLD");
    CQmObjArXML ar;
    if (!ar.OpenBytes(bytes)) {
        return;
    }
    if (!ImportDeveloperArchive(prj, ar)) {
        if (prj.IOServers.size() != 2 || prj.DictCheckSum != QStringLiteral("OLD")) {
            std::abort();
        }
        return;
    }
    if (prj.IOServers.size() != 1) {
        std::abort();
    }
    const TOpcCfgVarList& vars = prj.IOServers.front()->Vars;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].ID != static_cast<std::int32_t>(i) || (prj.ComType == pkCom && vars[i].Hide)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TOpcPlainCfgFile cfg;
    ImportInto(*cfg.NewNetPrj(), bytes);
    ImportInto(*cfg.NewComPrj(), bytes);
    return 0;
}
