#pragma once

// Helpers of the whole OPC layer: task-allocated results, value conversion, time stamps, error
// texts, the OPC function log and the type descriptions of the automation face.

#include "server/opc/opc_da.h"

#include "platform/com/TaskMem.h"
#include "platform/com/TypeInfo.h"

#include <QString>

#include <cstddef>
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

// count elements of kind from the COM task allocator, zero-filled; null when it cannot be had.
void* taskMemAlloc(std::size_t count, TTaskMemAllocKind kind);

template <class T>
T* taskMemAllocAs(std::size_t count, TTaskMemAllocKind kind) {
    return static_cast<T*>(taskMemAlloc(count, kind));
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

// ---- OPC function log: on when the current user's "Software\VEKOPC" value "LogOpcFun" is 1; the
// lines go to "LogOpcFun.txt" in the program folder.
void OpcLogInit();
void OpcLogDone();
bool OpcIsLog();
void OpcLogStr(const QString& text);

// ---- automation face (type library entries)
extern const TTypeDesc kTypeDescIDA2;
extern const TTypeDesc kTypeDescVEKOPC;
extern const TTypeDesc kTypeDescIOPCGroup;
extern const TTypeDesc kTypeDescOPCGroup;
