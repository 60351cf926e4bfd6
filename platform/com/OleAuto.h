#pragma once

// Automation types: BSTR, VARIANT with its type cast, DATE, FILETIME and SYSTEMTIME.

#include "platform/com/ComBase.h"

#include <string>

class IDispatch;

// ---- BSTR: length-prefixed UTF-16 text; the 32-bit byte length sits before the first character.
using BSTR = OLECHAR*;
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// ---- VARIANT
using VARTYPE = WORD;
using VARIANT_BOOL = SHORT;
using DATE = double;  // days since 1899-12-30, local time; the fraction is the time of day

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

// Currency: a 64-bit integer scaled by 10 000.
struct CY {
    LONGLONG int64;
};

struct BRECORD {
    void* pvRecord;
    void* pRecInfo;
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BRECORD brecVal;
    };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, interface reference) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// dest (cleared first) becomes a deep copy of src.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// The variant type cast: dest (cleared first; may be src itself) receives src converted to vt.
// Covers VT_EMPTY to VT_I8 except the object and decimal types. Numbers convert with range checks
// (DISP_E_OVERFLOW) and round half to even; VT_BOOL is -1/0 as a number and "True"/"False" as text;
// text converts to and from numbers in the invariant form ("1.5", "-3") and to and from dates in
// the form "YYYY-MM-DD HH:MM:SS"; VT_ERROR converts only to itself; anything else gives
// DISP_E_TYPEMISMATCH. VT_NULL converts only to VT_NULL and VT_EMPTY. flags are not used.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Name of a variant type as automation tools print it ("VT_I4", "VT_ARRAY|VT_R4").
std::string VarTypeName(VARTYPE vt);

// Convenience constructors for tests and the OPC layer.
VARIANT MakeVariantI2(SHORT value);
VARIANT MakeVariantI4(LONG value);
VARIANT MakeVariantR4(FLOAT value);
VARIANT MakeVariantR8(DOUBLE value);
VARIANT MakeVariantBool(bool value);
VARIANT MakeVariantBstr(const std::u16string& text);

// ---- time
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// FILETIME as one 64-bit count of 100 ns since 1601-01-01 and back.
ULONGLONG FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(ULONGLONG value);

BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);
BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Local file time to UTC, with the offset of the local time zone in effect at that moment.
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// Current local date-time.
DATE NowAsDate();
