#pragma once

// Helpers of the whole OPC layer: task-allocated results, value conversion, time stamps, error
// texts, the OPC function log and the type descriptions of the automation face.

#include "server/opc/opc_da.h"

#include "platform/com/TaskMem.h"
#include "platform/com/TypeInfo.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

enum TTaskMemAllocKind {
    tmHResult,
    tmItemState,
    tmItemResult,
    tmServerStatus,
    tmDWORD,
    tmPOleStr,
    tmVarType,
    tmOleVariant,
    tmWord,
    tmFileTime,
    tmItemAttribute,
    tmLCID,
};

// Bytes of one element of a kind: the size of the structure or value on this platform.
std::size_t taskMemElementSize(TTaskMemAllocKind kind);

// The allocator of every block the OPC layer hands to a client: CoTaskMemAlloc unless replaced. A
// replacement returns blocks that CoTaskMemFree frees, or null; tests install one that fails to
// walk the out-of-memory paths. Returns the allocator it replaces (null restores CoTaskMemAlloc).
using TTaskAllocator = void* (*)(std::size_t bytes);
TTaskAllocator SetTaskAllocator(TTaskAllocator allocator);

// count elements of kind from the task allocator, zero-filled; null when it cannot be had.
void* taskMemAlloc(std::size_t count, TTaskMemAllocKind kind);

template <class T>
T* taskMemAllocAs(std::size_t count, TTaskMemAllocKind kind) {
    return static_cast<T*>(taskMemAlloc(count, kind));
}

// A task-allocated, zero-terminated copy of a UTF-16 text (null text: empty); null when out of memory.
LPWSTR TaskStrDup(LPCWSTR text);

// Owns a task-allocated block until it is handed to the client (release()).
struct TTaskMemFree {
    void operator()(void* block) const { CoTaskMemFree(block); }
};
template <class T>
using TTaskPtr = std::unique_ptr<T, TTaskMemFree>;

// The body of a COM method: no exception leaves it. An allocation failure answers E_OUTOFMEMORY,
// any other exception E_UNEXPECTED; the body leaves its out-parameters cleared until it succeeds.
template <class Body>
HRESULT ComMethod(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The variant cast of value to vt into *result. A value that does not convert (type mismatch or
// overflow) gives S_OK with a VT_I4 holding DISP_E_TYPEMISMATCH as a number; other failures are
// returned, *result then VT_EMPTY.
HRESULT ConvertVariant(const VARIANT& value, VARTYPE vt, VARIANT* result);

// Local date-time to the UTC FILETIME that OPC reports.
FILETIME DataTimeToOPCTime(DATE dateTime);

// The text of an OPC or system code, as both GetErrorString methods return it.
std::u16string OPCErrorCodeToString(HRESULT code);

// Text conversions between QString and the UTF-16 strings of the interfaces.
QString FromOleStr(LPCWSTR text);
LPWSTR TaskStrFromQString(const QString& text);

// ---- OPC function log. OpcLogInit switches it on when the current user's "Software\VEKOPC" value
// "LogOpcFun" is 1, into "LogOpcFun.txt" in the program folder, and off otherwise. OpcLogStart
// switches it on into any file, which it empties first; OpcLogDone switches it off. Each line,
// "[hh:nn:ss.zzz]" and the text, reaches the file at once.
void OpcLogInit();
void OpcLogStart(const QString& file);
void OpcLogDone();
bool OpcIsLog();
void OpcLogStr(const QString& text);

// ---- automation face (type library entries)
extern const TTypeDesc kTypeDescIDA2;
extern const TTypeDesc kTypeDescVEKOPC;
extern const TTypeDesc kTypeDescIOPCGroup;
extern const TTypeDesc kTypeDescOPCGroup;
