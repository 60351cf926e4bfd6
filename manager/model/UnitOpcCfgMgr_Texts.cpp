/*
 * Formats projects and their IO servers for display: tree node texts that carry any error in
 * brackets, and the detail lines built from each object's status and statistics.
 */
#include "manager/model/UnitOpcCfgMgr_Texts.h"

#include "link/dmNetClient.h"

// Any kind other than Net or Com reads as Lan, unknown kinds included.
QString ProjectKindName(std::int32_t kind) {
    switch (kind) {
        case pkNet:
            return QStringLiteral("Net");
        case pkCom:
            return QStringLiteral("Com");
        default:
            return QStringLiteral("Lan");
    }
}

bool ShowsNetError(const TOpcBaseNetClient& prj) {
    // The error index is compared as a number, so only values above 0 show; a project without a
    // network module never shows its error.
    return prj.Net != nullptr && static_cast<int>(prj.NetError) > 0;
}

QString ProjectNodeText(const TOpcBaseNetClient& prj) {
    if (!ShowsNetError(prj)) {
        return prj.DispName;
    }
    return prj.DispName + QLatin1Char('(') + NetErrorText(prj.NetError) + QLatin1Char(')');
}

QString IOServerNodeText(const TOpcBaseIOServer& io) {
    QString text = io.Name + QLatin1Char('(');
    if (io.IOError != neNone) {
        text += NetErrorText(io.IOError) + QLatin1Char(',');
    }
    // No variables reads as an error fetching them, even without an IO error; with 3 variables and
    // no error the text is Name(3个变量).
    if (io.Vars.empty()) {
        return text + QStringLiteral("获取变量出错)");
    }
    return text + QString::asprintf("%d个变量)", static_cast<int>(io.Vars.size()));
}

void AppendProjectInfo(const TOpcBaseNetClient& prj, QStringList& lines) {
    lines << QStringLiteral("<服务器连接:>") + prj.DispName;
    prj.StatusText(lines);
    prj.StatsText(lines);
    for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
        const TOpcBaseIOServer& io = prj.IOServer(i);
        lines << QStringLiteral("<VEK设备连接:>") + io.Name;
        io.StatusText(lines);
        io.StatsText(lines);
    }
}
