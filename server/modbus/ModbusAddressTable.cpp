/*
 * Builds the register table page as a list of HTML lines and saves it to a file.
 * ModbusAddressTable starts from PageHead's fixed notes, then walks the configured projects up to
 * geometry.MaxDevices, adding a heading for each project and, when it has an IO server, a table of
 * that server's variables and their register addresses. SaveModbusAddressTable writes the lines
 * through QSaveFile, so the target file is only replaced when every write and the final commit
 * succeed.
 */
#include "server/modbus/ModbusAddressTable.h"

#include "common/OpcCfgFile.h"

#include <QSaveFile>

#include <algorithm>

namespace {

// The fixed start of the page: the document head with its style, then the notes on unit ID,
// function codes, 1-based addresses and two-word variables, closed by a rule.
QStringList PageHead() {
    return {
        QStringLiteral("<!DOCTYPE html>"),
        QStringLiteral("<html><head><meta charset=\"utf-8\"><title>ModbusTCP 变量地址表</title>"),
        QStringLiteral("<style>table{border-collapse:collapse}td,th{text-align:center;padding:2px 8px}"
                       "body{background:#f4f4f4}</style></head>"),
        QStringLiteral("<body class=\"smain\"><p><b>注意事项：</b></p><ul>"),
        QStringLiteral(
            "<li>ModbusTCP从机号码是1，只有可读写字（使用0x03功能码读，0x10功能码写），其他功能码不可用!</"
            "li>"),
        QStringLiteral(
            "<li>寄存器地址都是从1起的（地址范围1-65536）。如果您需要从0起的地址，请把地址减1</li>"),
        QStringLiteral("<li>变量类型INT32是整数，占2个字的长度，其中低字在变量地址，高字在变量地址加1</li>"),
        QStringLiteral(
            "<li>变量类型FLOAT32是32位浮点数，占2个字的长度，其中低字在变量地址，高字在变量地址加1</li>"),
        QStringLiteral("<li>变量类型BOOL32是32位整数，占2个字的长度，实际只有0和1</li>"),
        QStringLiteral("<li>对任何变量的读写必须以２个字为单位，如果只读写其中１个字会出错！</li>"),
        QStringLiteral("</ul><hr>"),
    };
}

}  // namespace

const char* ModbusTypeText(int dataType) {
    switch (dataType) {
        case 3:
            return "FLOAT32";
        case 1:
            return "BOOL32";
        default:
            return "INT32";
    }
}

QStringList ModbusAddressTable(const TOpcCfgFile& cfg, const TModbusGeometry& geometry) {
    const int perDevice = geometry.VarsPerDevice;
    QStringList lines = PageHead();
    // Projects past MaxDevices have no registers, so they are left off the page; with 40 projects,
    // ModbusGeometryFor gives MaxDevices 320, and all 40 are listed.
    const int devices = std::min(static_cast<int>(cfg.Projects.size()), geometry.MaxDevices);
    for (int d = 0; d < devices; ++d) {
        const TOpcNetClientCfg& prj = *cfg.Projects[static_cast<std::size_t>(d)];
        const TOpcIOServerCfg* io = prj.IOServers.empty() ? nullptr : prj.IOServers.front().get();
        const QString ioName = io != nullptr ? io->Name : QStringLiteral("(未连接)");
        // The heading shows the IO server's name, or the placeholder when there is none, then the
        // project name; both are HTML-escaped so configured names cannot break the markup.
        lines << QStringLiteral("<H1>%1,序号:%2</h1>").arg(ioName.toHtmlEscaped(), prj.Name.toHtmlEscaped());
        if (io == nullptr) {
            continue;
        }
        lines << QStringLiteral("<table border=1><tr><th>地址</th><th>数据类型</th><th>变量</th></tr>");
        for (std::size_t v = 0; v < io->Vars.size(); ++v) {
            const TOpcCfgVar& var = io->Vars[v];
            if (var.Hide) {
                continue;
            }
            // The slot index v counts hidden variables too, so hiding one leaves a gap in the
            // addresses instead of shifting the later ones down.
            if (static_cast<int>(v) >= perDevice) {
                break;
            }
            // Each slot takes two registers, and addresses count from 1: with 1000 slots per
            // project, project 1, slot 5 gives 2 x (1000 + 5) + 1 = 2011.
            lines << QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
                         .arg(2 * (d * perDevice + static_cast<int>(v)) + 1)
                         .arg(QLatin1String(ModbusTypeText(var.Type)), var.Name.toHtmlEscaped());
        }
        lines << QStringLiteral("</table>");
    }
    lines << QStringLiteral("</body></html>");
    return lines;
}

bool SaveModbusAddressTable(const QStringList& lines, const QString& fileName, QString* why) {
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        if (why != nullptr) {
            *why = file.errorString();
        }
        return false;
    }
    file.write("\xEF\xBB\xBF");
    for (const QString& line : lines) {
        file.write(line.toUtf8());
        file.write("\r\n");
    }
    // QSaveFile only replaces the target on commit, and an earlier write error also makes commit
    // fail, so errors are checked only here.
    if (!file.commit()) {
        if (why != nullptr) {
            *why = file.errorString();
        }
        return false;
    }
    return true;
}
