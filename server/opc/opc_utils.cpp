/*
 * Every block handed to a client goes through one replaceable allocator: taskMemAlloc sizes its
 * request by kind and zero-fills it, and TaskStrDup and TaskStrFromQString copy strings through
 * the same allocator. Error texts come from a fixed table of OPC codes first, and otherwise from
 * the system message text, trimmed. The function log keeps its on-switch and file name in one
 * mutex-guarded object; each line reopens the file in append mode. The type descriptions are
 * linked through their last field: VEKOPC to IDA2 to IDispatch, and OPCGroup to IOPCGroup.
 */
#include "server/opc/opc_utils.h"

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/com/SysMessages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

std::size_t taskMemElementSize(TTaskMemAllocKind kind) {
    switch (kind) {
        case tmHResult:
            return sizeof(HRESULT);
        case tmItemState:
            return sizeof(OPCITEMSTATE);
        case tmItemResult:
            return sizeof(OPCITEMRESULT);
        case tmServerStatus:
            return sizeof(OPCSERVERSTATUS);
        case tmDWORD:
            return sizeof(DWORD);
        case tmPOleStr:
            return sizeof(LPWSTR);
        case tmVarType:
            return sizeof(VARTYPE);
        case tmOleVariant:
            return sizeof(VARIANT);
        case tmWord:
            return sizeof(WORD);
        case tmFileTime:
            return sizeof(FILETIME);
        case tmItemAttribute:
            return sizeof(OPCITEMATTRIBUTES);
        case tmLCID:
            return sizeof(LCID);
    }
    // A kind outside the enumeration gives 0, which makes taskMemAlloc return null.
    return 0;
}

namespace {

// The allocator is atomic so SetTaskAllocator can swap it while other threads allocate.
std::atomic<TTaskAllocator> g_taskAllocator{&CoTaskMemAlloc};

void* TaskAlloc(std::size_t bytes) {
    return g_taskAllocator.load(std::memory_order_acquire)(bytes);
}

}  // namespace

TTaskAllocator SetTaskAllocator(TTaskAllocator allocator) {
    return g_taskAllocator.exchange(allocator != nullptr ? allocator : &CoTaskMemAlloc,
                                    std::memory_order_acq_rel);
}

void* taskMemAlloc(std::size_t count, TTaskMemAllocKind kind) {
    const std::size_t element = taskMemElementSize(kind);
    // The check stops the size from wrapping: with a 4-byte DWORD, any count above max/4 answers
    // null. A count of 0 asks the allocator for 0 bytes.
    if (element == 0 || count > std::numeric_limits<std::size_t>::max() / element) {
        return nullptr;
    }
    void* block = TaskAlloc(count * element);
    if (block != nullptr) {
        // Zero-filling starts the pointer fields of returned structures as null.
        std::memset(block, 0, count * element);
    }
    return block;
}

LPWSTR TaskStrDup(LPCWSTR text) {
    // Passing TaskAlloc makes a replaced allocator apply to strings too.
    return CoTaskStrDup(text, &TaskAlloc);
}

HRESULT ConvertVariant(const VARIANT& value, VARTYPE vt, VARIANT* result) {
    // VariantInit comes first so *result is VT_EMPTY whatever VariantChangeType does.
    VariantInit(result);
    const HRESULT hr = VariantChangeType(result, &value, 0, vt);
    // Overflow is reported with the DISP_E_TYPEMISMATCH number as well, not DISP_E_OVERFLOW.
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
        *result = MakeVariantI4(DISP_E_TYPEMISMATCH);
        return S_OK;
    }
    return hr;
}

FILETIME DataTimeToOPCTime(DATE dateTime) {
    SYSTEMTIME st{};
    FILETIME local{};
    FILETIME utc{};
    // The chain stops at the first failed conversion and gives a zero FILETIME. The local-to-UTC
    // step uses the current bias of the machine.
    if (VariantTimeToSystemTime(dateTime, &st) == TRUE && SystemTimeToFileTime(&st, &local) == TRUE &&
        LocalFileTimeToFileTime(&local, &utc) == TRUE) {
        return utc;
    }
    return FILETIME{0, 0};
}

namespace {

struct OpcErrorText {
    DWORD code;
    const char16_t* text;
};

// Codes are held as DWORDs and searched linearly, so the first matching entry wins.
constexpr OpcErrorText kOpcErrorTexts[] = {
    {0x0004000D,
     u"The server does not support the requested data rate but will use the closest available rate."},
    {0x0004000E, u"A value passed to WRITE was accepted but the output was clamped."},
    {0x0004000F, u"The operation cannot be completed because the object still has references that exist."},
    {0x00040200, u"The condition has already been acknowleged."},
    {0x00040201, u"The buffer time parameter was invalid."},
    {0x00040202, u"The max size parameter was invalid."},
    {0xC0040001, u"The value of the handle is invalid."},
    {0xC0040004,
     u"The server cannot convert the data between the requested data type and the canonical data type."},
    {0xC0040005, u"The requested operation cannot be done on a public group."},
    {0xC0040006, u"The Items AccessRights do not allow the operation."},
    {0xC0040007, u"The item is no longer available in the server address space."},
    {0xC0040008, u"The item definition does not conform to the server's syntax."},
    {0xC0040009, u"The filter string was not valid."},
    {0xC004000A, u"The item's access path is not known to the server."},
    {0xC004000B, u"The value was out of range."},
    {0xC004000C, u"Duplicate name not allowed."},
    {0xC0040010, u"The server's configuration file is an invalid format."},
    {0xC0040011, u"The server could not locate the requested object."},
    {0xC0040203, u"The server does not recognise the passed property ID."},
    {0xC0040204, u"The time does not match the latest active time."},
    {0xC0040205, u"A refresh is currently in progress."},
    {0xC0040206, u"Information is not available."},
};

bool IsTrimmedTail(char16_t c) {
    // Control characters, spaces and periods are trimmed, so a system text's final period and line
    // break are dropped.
    return c < 0x20 || c == u' ' || c == u'.';
}

}  // namespace

std::u16string OPCErrorCodeToString(HRESULT code) {
    // Casting to DWORD lets negative HRESULTs match the 0xC... entries.
    const auto key = static_cast<DWORD>(code);
    for (const auto& entry : kOpcErrorTexts) {
        if (entry.code == key) {
            return entry.text;
        }
    }
    // The text is cut to 512 UTF-16 units before trimming. An unknown code gives whatever
    // SystemMessageText returns, possibly empty.
    std::u16string text = SystemMessageText(key).substr(0, 512);
    while (!text.empty() && IsTrimmedTail(text.back())) {
        text.pop_back();
    }
    return text;
}

QString FromOleStr(LPCWSTR text) {
    return text == nullptr ? QString() : QString::fromUtf16(text);
}

LPWSTR TaskStrFromQString(const QString& text) {
    // utf16() yields a zero-terminated buffer; the copy belongs to the receiver, who frees it with
    // CoTaskMemFree.
    return TaskStrDup(reinterpret_cast<LPCWSTR>(text.utf16()));
}

// ---------------------------------------------------------------- OPC function log

namespace {

// Every log function takes the mutex, so the switch and the file name change together.
struct OpcLog {
    std::mutex mutex;
    bool on = false;
    std::string file;
};

OpcLog& Log() {
    static OpcLog log;
    return log;
}

std::string TimePrefix() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The millisecond part is the epoch count in milliseconds modulo 1000.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d.%03d]", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

}  // namespace

void OpcLogInit() {
    platform::Registry reg(platform::RegRoot::CurrentUser);
    bool on = false;
    if (reg.OpenKeyReadOnly(QStringLiteral("Software\\VEKOPC"))) {
        // Only exactly 1 turns the log on; a missing value counts as 0, and a key that cannot be
        // opened also leaves it off.
        on = reg.ReadInteger(QStringLiteral("LogOpcFun")).value_or(0) == 1;
    }
    if (on) {
        OpcLogStart(platform::ProgramFile(QStringLiteral("LogOpcFun.txt")));
    } else {
        OpcLogDone();
    }
}

void OpcLogStart(const QString& file) {
    OpcLog& log = Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.on = true;
    log.file = file.toLocal8Bit().toStdString();
    // The temporary stream truncates the file to empty and closes it at once.
    std::ofstream(log.file, std::ios::binary | std::ios::trunc);
}

void OpcLogDone() {
    OpcLog& log = Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.on = false;
    log.file.clear();
}

// Callers test this to skip building text. OpcLogStr checks again, since the switch may change in
// between.
bool OpcIsLog() {
    OpcLog& log = Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    return log.on;
}

void OpcLogStr(const QString& text) {
    OpcLog& log = Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    if (!log.on) {
        return;
    }
    // Each line reaches the file at once; the file holds every line of this run.
    std::ofstream out(log.file, std::ios::binary | std::ios::app);
    // Lines are written in binary mode as UTF-8 with "\r\n". Holding the mutex keeps concurrent
    // lines from interleaving, and a file that cannot be opened drops the line silently.
    out << TimePrefix() << text.toUtf8().toStdString() << "\r\n";
}

// ---------------------------------------------------------------- automation face

const TTypeDesc kTypeDescIDA2 = {IID_IDA2,
                                 TKIND_DISPATCH,
                                 TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE,
                                 2,
                                 0,
                                 u"IDA2",
                                 nullptr,
                                 &kTypeDescIDispatch};
const TTypeDesc kTypeDescVEKOPC = {
    CLASS_VEKOPC,
    TKIND_COCLASS,
    TYPEFLAG_FAPPOBJECT | TYPEFLAG_FCANCREATE | TYPEFLAG_FPREDECLID | TYPEFLAG_FHIDDEN,
    2,
    0,
    u"VEKOPC",
    u"Vek Net OPC Server",
    &kTypeDescIDA2};
// IOPCGroup has no type flags and links to no other description.
const TTypeDesc kTypeDescIOPCGroup = {IID_IOPCGroup, TKIND_INTERFACE, 0,      2, 0,
                                      u"IOPCGroup",  nullptr,         nullptr};
const TTypeDesc kTypeDescOPCGroup = {CLASS_OPCGroup, TKIND_COCLASS, TYPEFLAG_FCANCREATE, 2, 0,
                                     u"OPCGroup",    nullptr,       &kTypeDescIOPCGroup};
