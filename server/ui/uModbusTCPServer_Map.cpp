#include "server/ui/uModbusTCPServer_Map.h"

#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"

namespace {

// The first IO server of project d, or null when d is no project or has none.
TVekIOServer* FirstIOServer(const TVekMain& server, int d) {
    if (d < 0 || d >= static_cast<int>(server.Projects.size())) {
        return nullptr;
    }
    const auto& prj = static_cast<const TVekPrjGroup&>(*server.Projects[static_cast<std::size_t>(d)]);
    return prj.IOServers.empty() ? nullptr : &prj.IO(0);
}

const char* TypeText(const TVekVarItem& var) {
    switch (var.DataType) {
        case 3:
            return "FLOAT32";
        case 1:
            return "BOOL32";
        default:
            return "INT32";
    }
}

}  // namespace

int PrepareModbusRead(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                      TModbusRequest& request) {
    const int r = registerNumber - 1;
    if (r < 0 || r % 2 != 0 || count % 2 != 0) {
        return kModbusIllegalAddress;
    }
    const int g0 = r / 2;
    const int n = count / 2;
    const int device = (g0 + n) / varsPerDevice;
    if (device >= maxDevices || device >= projects) {
        return kModbusIllegalAddress;
    }
    request = TModbusRequest{g0, n, true, 0, request.Registers};
    return 0;
}

int PrepareModbusWrite(int registerNumber, int count, TModbusRequest& request) {
    const int r = registerNumber - 1;
    if (r < 0 || r % 2 != 0 || count % 2 != 0) {
        return kModbusIllegalAddress;
    }
    request = TModbusRequest{r / 2, count / 2, false, 0, request.Registers};
    return 0;
}

void ExecuteModbusRequest(TVekMain& server, TModbusRequest& request) {
    const int perDevice = server.Settings().VarsPerDevice;
    request.Exception = 0;
    for (int i = 0; i < request.Count; ++i) {
        const int g = request.FirstVar + i;
        TVekIOServer* io = FirstIOServer(server, g / perDevice);
        const auto v = static_cast<std::size_t>(g % perDevice);
        std::uint16_t* words = request.Registers + 2 * i;
        if (io == nullptr || (!request.IsRead && v >= io->VarItems.size())) {
            request.Exception = kModbusIllegalAddress;
            continue;
        }
        if (request.IsRead && v >= io->VarItems.size()) {
            words[0] = 0;
            words[1] = 0;
            continue;
        }
        if (io->IOError != 0) {
            request.Exception = kModbusDeviceBusy;
            continue;
        }
        TVekVarItem& var = *io->VarItems[v];
        if (request.IsRead) {
            const std::uint32_t raw = VarValueToRaw(var, io->GetValue(var));
            words[0] = static_cast<std::uint16_t>(raw);
            words[1] = static_cast<std::uint16_t>(raw >> 16);
        } else {
            io->WriteVar(var, VarValueFromRaw(var, static_cast<std::uint32_t>(words[0]) |
                                                       (static_cast<std::uint32_t>(words[1]) << 16)));
        }
    }
}

QStringList ModbusAddressTable(const TVekMain& server) {
    const int perDevice = server.Settings().VarsPerDevice;
    QStringList lines = {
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
    const int devices = std::min(static_cast<int>(server.Projects.size()), server.Settings().MaxDevices);
    for (int d = 0; d < devices; ++d) {
        const TVekIOServer* io = FirstIOServer(server, d);
        const QString ioName = io != nullptr ? io->Name : QStringLiteral("(未连接)");
        lines << QStringLiteral("<H1>%1,序号:%2</h1>")
                     .arg(ioName.toHtmlEscaped(),
                          server.Projects[static_cast<std::size_t>(d)]->Name.toHtmlEscaped());
        if (io == nullptr) {
            continue;
        }
        lines << QStringLiteral("<table border=1><tr><th>地址</th><th>数据类型</th><th>变量</th></tr>");
        for (std::size_t v = 0; v < io->VarItems.size(); ++v) {
            const TVekVarItem& var = *io->VarItems[v];
            if (var.Hidden) {
                continue;
            }
            if (static_cast<int>(v) >= perDevice) {
                break;
            }
            lines << QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
                         .arg(2 * (d * perDevice + static_cast<int>(v)) + 1)
                         .arg(QLatin1String(TypeText(var)), var.Name.toHtmlEscaped());
        }
        lines << QStringLiteral("</table>");
    }
    lines << QStringLiteral("</body></html>");
    return lines;
}
