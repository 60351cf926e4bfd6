/*
 * Maps each refusal code to a name and a user text through one table indexed by code, and to the
 * project error index it leads to.
 */
#include "link/QmErrorCodes.h"

#include "link/dmNetClient.h"

namespace {

struct Refusal {
    const char* name;
    const char* text;
};

// Entry i belongs to code i. The last entry, 21, serves every code outside 0 to 20.
const Refusal kRefusals[kRefusalCodeCount] = {
    {"OK", "#NO_ERROR"},
    {"VekID", "设备序号输入错误"},
    {"PassBlank", "设备密码不可为空"},
    {"PassError", "设备密码错误"},
    {"Rsvd4", "Rsvd4"},
    {"NotSupport", "设备不支持此功能"},
    {"SysDisable", "当前设备序号未开通此功能"},
    {"PriDisable", "用户当前权限不足，不可登录"},
    {"SessionID", "网络异常或者您太久没有操作，请重新登录"},
    {"NoInfo", "该设备没有登录信息，请确认您的设备是否已经开机并连接到网络"},
    {"ModeTrans", "该设备是透传状态，无变量信息"},
    {"ModeNonTrans", "该设备是非透传状态"},
    {"Write", "变量无法写入"},
    {"WriteValue", "写入的变量值非法"},
    {"NoConn", "设备已经失去连接"},
    {"ClientCount", "客户端数目过多"},
    {"ParamError", "参数错误"},
    {"InternalError", "服务器内部错误"},
    {"PassLocked", "密码被锁定,10分钟后自动解锁"},
    {"PassDisable", "设备密码被禁用"},
    {"PriDisable", "权限不足，无法使用此功能"},
    {"#ERROR#", "#UNKNOWN_ERROR"},
};

const Refusal& Entry(int code) {
    // Code 21 itself, and codes such as -1 or 300, all land on entry 21.
    return kRefusals[(code >= 0 && code < kRefusalUnknown) ? code : kRefusalUnknown];
}

}  // namespace

QString RefusalName(int code) {
    return QString::fromUtf8(Entry(code).name);
}

QString RefusalText(int code) {
    return QString::fromUtf8(Entry(code).text);
}

TNetErrorIndex RefusalToNetError(int code) {
    // Codes 2, 3, 18 and 19 all give nePassword. Code 0 and every unlisted code fall to neComm.
    switch (code) {
        case 1:
            return neSerial;
        case 2:
        case 3:
        case 18:
        case 19:
            return nePassword;
        case 10:
            return neTransparent;
        default:
            return neComm;
    }
}
