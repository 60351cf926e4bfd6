/*
 * Imports a developer project's variable dictionary into a Net project. ReadDeveloperProject fills
 * a new IO server from the archive's BasicOpt and DictMgr nodes. ImportDeveloperArchive swaps that
 * server in, with the file's checksum, only when every read succeeded, so a failure leaves the
 * project as it was. ImportDeveloperProject opens the file and closes the archive after either
 * outcome.
 */
#include "manager/model/DeveloperImport.h"

#include "common/ObjStore.h"

#include <memory>
#include <utility>

namespace {

// Reads what the import needs; false (why) at the first missing node or bad value.
bool ReadDeveloperProject(CQmObjAr& ar, TOpcNetClientCfg& prj, TOpcIOServerCfg& io, QString& checksum,
                          QString& why) {
    if (!ar.HasObject(QStringLiteral("BasicOpt"))) {
        why = QStringLiteral("no BasicOpt");
        return false;
    }
    ar.BeginObject(QStringLiteral("BasicOpt"));
    io.Name = ar.ReadString(QStringLiteral("PrjName"), QString());
    checksum = ar.ReadString(QStringLiteral("DictCheckSum"), QString());
    ar.EndObject();

    if (!ar.HasObject(QStringLiteral("DictMgr"))) {
        why = QStringLiteral("no DictMgr");
        return false;
    }
    ar.BeginObject(QStringLiteral("DictMgr"));
    const std::int32_t count = ar.ReadInt(QStringLiteral("VCount"), 0);
    // A count of 0 is accepted and yields an IO server without variables.
    if (count < 0 || count > kMaxDeveloperVars) {
        why = QStringLiteral("VCount %1 out of range").arg(count);
        return false;
    }
    // In a pkCom project no variable is hidden.
    const bool showAll = prj.ComType == pkCom;
    io.Vars.resize(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const QString node = QStringLiteral("Var") + QString::number(i);
        if (!ar.HasObject(node)) {
            why = QStringLiteral("no ") + node;
            return false;
        }
        ar.BeginObject(node);
        TOpcCfgVar& var = io.Vars[static_cast<std::size_t>(i)];
        var.ID = i;
        var.Name = ar.ReadString(QStringLiteral("Name"), QString());
        var.Type = ar.ReadInt(QStringLiteral("Type"), 0);
        var.NetType = ar.ReadInt(QStringLiteral("NetDataType"), 0);
        const bool netWrite = ar.ReadInt(QStringLiteral("NetW"), 0) != 0;
        const bool netRead = ar.ReadInt(QStringLiteral("NetR"), 0) != 0;
        ar.ReadInt(QStringLiteral("Pri"), 0);
        // RW is 0 when network clients may write the variable, else 1. A variable is hidden when
        // clients may neither read nor write it.
        var.RW = netWrite ? 0 : 1;
        var.Hide = !showAll && !netWrite && !netRead;
        ar.EndObject();
    }
    ar.EndObject();
    // The fault is checked once, after all reads, so a bad value in any node still refuses the
    // whole import.
    if (ar.HasFault()) {
        why = ar.Fault();
        return false;
    }
    return true;
}

}  // namespace

bool ImportDeveloperArchive(TOpcNetClientCfg& prj, CQmObjAr& ar, QString* why) {
    std::unique_ptr<TOpcIOServerCfg> io = prj.NewIOServer();
    QString checksum;
    QString reason;
    if (!ReadDeveloperProject(ar, prj, *io, checksum, reason)) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    prj.DictCheckSum = checksum;
    // The project's IO servers change only here, after a complete read, and always become a single
    // server.
    prj.IOServers.clear();
    prj.IOServers.push_back(std::move(io));
    return true;
}

bool ImportDeveloperProject(TOpcNetClientCfg& prj, const QString& fileName, QString* why) {
    const std::unique_ptr<CQmObjAr> ar = OpenArchiveForLoad(fileName, afDefault, why);
    if (ar == nullptr) {
        return false;
    }
    const bool imported = ImportDeveloperArchive(prj, *ar, why);
    ar->Close();
    return imported;
}
