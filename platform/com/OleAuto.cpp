/*
 * Implements a subset of OLE Automation: length-prefixed BSTR strings, VARIANT initialisation,
 * clearing and copying, conversions among DATE, SYSTEMTIME and FILETIME, and VariantChangeType. A
 * VT_BSTR variant owns its string, and a VT_UNKNOWN or VT_DISPATCH variant owns one reference;
 * VariantClear gives these back and VariantCopy duplicates them. Date conversions pass through
 * days since 1970 as a common axis, with fixed day offsets to the DATE and FILETIME origins.
 * VariantChangeType reduces the source to a Scalar in ReadSource, and Convert then builds and
 * range-checks the target from it.
 */
#include "platform/com/OleAuto.h"

#include "platform/Clock.h"
#include "platform/com/ComInterfaces.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

// ---------------------------------------------------------------- BSTR

BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
    // The block holds a 4-byte prefix, the characters and a terminating zero, two bytes each:
    // length 3 takes 4 + 8 = 12 bytes.
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(std::uint32_t) + (std::size_t{length} + 1) * 2));
    if (block == nullptr) {
        return nullptr;
    }
    // The prefix counts bytes, not characters, so length 3 stores 6; SysStringLen halves it back.
    const std::uint32_t bytes = length * 2;
    std::memcpy(block, &bytes, sizeof bytes);
    // The caller gets a pointer past the prefix; since the length lives in the prefix, the string
    // may contain embedded zeros.
    auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
    if (text != nullptr && length > 0) {
        std::memcpy(chars, text, std::size_t{length} * 2);
    } else if (length > 0) {
        std::memset(chars, 0, std::size_t{length} * 2);
    }
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (text == nullptr) {
        return nullptr;
    }
    UINT len = 0;
    while (text[len] != 0) {
        ++len;
    }
    return SysAllocStringLen(text, len);
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        // Steps back over the prefix to the start of the malloc'd block, so text must be a pointer
        // SysAllocStringLen returned.
        std::free(reinterpret_cast<BYTE*>(text) - sizeof(std::uint32_t));
    }
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<BYTE*>(text) - sizeof(std::uint32_t), sizeof bytes);
    return bytes / 2;
}

// ---------------------------------------------------------------- VARIANT basics

void VariantInit(VARIANT* v) {
    std::memset(static_cast<void*>(v), 0, sizeof(VARIANT));
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) {
        return E_INVALIDARG;
    }
    // Only these three types own something; the other types hold plain values with nothing to
    // release.
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) {
                v->punkVal->Release();
            }
            break;
        case VT_DISPATCH:
            if (v->pdispVal != nullptr) {
                v->pdispVal->Release();
            }
            break;
        default:
            break;
    }
    // Resetting to VT_EMPTY makes a second VariantClear on the same variant do nothing.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) {
        return E_INVALIDARG;
    }
    // Copying a variant onto itself changes nothing and allocates nothing.
    if (dest == src) {
        return S_OK;
    }
    // Arrays and by-reference variants are refused before dest is touched.
    if ((src->vt & (VT_ARRAY | VT_BYREF)) != 0) {
        return DISP_E_BADVARTYPE;
    }
    // The copy is built in a local first, so a failed string allocation leaves dest as it was.
    VARIANT copy = *src;
    switch (src->vt) {
        case VT_BSTR:
            // The length comes from the prefix, so a string with embedded zeros copies whole; a
            // null BSTR stays null.
            copy.bstrVal = src->bstrVal == nullptr
                               ? nullptr
                               : SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (src->bstrVal != nullptr && copy.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
            break;
        case VT_UNKNOWN:
            if (copy.punkVal != nullptr) {
                copy.punkVal->AddRef();
            }
            break;
        case VT_DISPATCH:
            if (copy.pdispVal != nullptr) {
                copy.pdispVal->AddRef();
            }
            break;
        default:
            break;
    }
    // dest's old contents are released only once the copy holds its own string or reference.
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

// Each maker returns an initialised variant that the caller owns; only the BSTR one holds
// something VariantClear must free.
VARIANT MakeVariantI2(SHORT value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANT MakeVariantI4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT MakeVariantR8(DOUBLE value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

VARIANT MakeVariantR4(FLOAT value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = value;
    return v;
}

VARIANT MakeVariantBool(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

VARIANT MakeVariantBstr(const std::u16string& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
}

// ---------------------------------------------------------------- time

namespace {

// FILETIME counts 100-nanosecond ticks: 10 000 per millisecond and 86 400 × 10 000 000 per day.
constexpr ULONGLONG kTicksPerMs = 10'000;
constexpr ULONGLONG kTicksPerDay = 864'000'000'000ULL;
// Days from 1601-01-01 (FILETIME origin) to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134'774;
// Days from 1899-12-30 (DATE origin) to 1970-01-01.
constexpr LONGLONG kDays1899To1970 = 25'569;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls last; 400-year eras of 146097 days keep the division right for negative years.
    // Tracing 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 −
    // 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    // The inverse of DaysFromCivil: shifts day 0 back to the March-based era start, then finds the
    // era, year of era, day of year and month. Finally it moves January and February back into the
    // next calendar year.
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

// DATE as whole days and milliseconds of the day. For dates before 1899-12-30 the integer part is
// negative while the fraction still counts forward from midnight.
bool SplitDate(DATE date, LONGLONG& days, LONGLONG& msOfDay) {
    // Non-finite values, and values outside the range that Convert also accepts for VT_DATE, are
    // refused.
    if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) {
        return false;
    }
    const double whole = std::trunc(date);
    // The fraction is taken as a magnitude so that it counts forward from midnight even for
    // negative dates: -1.25 gives days -1 and 21 600 000 ms, six in the morning.
    LONGLONG ms = std::llround(std::fabs(date - whole) * 86'400'000.0);
    days = static_cast<LONGLONG>(whole);
    // Rounding can reach a whole day, as for 2.9999999999; the extra day then moves the date one
    // day away from zero and sets the time to midnight.
    if (ms >= 86'400'000) {
        ms -= 86'400'000;
        days += date < 0 ? -1 : 1;
    }
    msOfDay = ms;
    return true;
}

DATE JoinDate(LONGLONG days, LONGLONG msOfDay) {
    const double frac = static_cast<double>(msOfDay) / 86'400'000.0;
    // Reverses SplitDate: for negative days the fraction is subtracted, so days -1 and 21 600 000
    // ms give -1.25.
    return days < 0 ? static_cast<double>(days) - frac : static_cast<double>(days) + frac;
}

}  // namespace

ULONGLONG FileTimeToUInt64(const FILETIME& ft) {
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The DATE is split, moved to days since 1970 and turned into calendar fields; the milliseconds
// come from the rounded day fraction.
BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
    LONGLONG days = 0;
    LONGLONG ms = 0;
    if (st == nullptr || !SplitDate(date, days, ms)) {
        return FALSE;
    }
    LONGLONG y = 0;
    unsigned m = 0;
    unsigned d = 0;
    const LONGLONG unixDays = days - kDays1899To1970;
    CivilFromDays(unixDays, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // % keeps the sign of negative days, and adding 11 before the last % corrects for that: day 0
    // gives 4 (Thursday, with Sunday as 0), and day -1 gives (−1 + 11) % 7 = 3.
    st->wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(ms / 3'600'000);
    st->wMinute = static_cast<WORD>(ms / 60'000 % 60);
    st->wSecond = static_cast<WORD>(ms / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(ms % 1000);
    return TRUE;
}

BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
    if (st == nullptr || date == nullptr || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > 31 || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        return FALSE;
    }
    // Adding the 1899-to-1970 offset turns days since 1970 into a DATE day number, so 1970-01-01
    // gives 25 569.
    const LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1899To1970;
    const LONGLONG ms = ((st->wHour * 60LL + st->wMinute) * 60 + st->wSecond) * 1000 + st->wMilliseconds;
    *date = JoinDate(days, ms);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // Years before 1601 are refused, which keeps the day count, and so the unsigned tick count,
    // non-negative.
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > 31) {
        return FALSE;
    }
    const LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
    // Midnight of 1601-01-01 gives days 0 and therefore 0 ticks; each later millisecond adds 10
    // 000.
    const LONGLONG ms = ((st->wHour * 60LL + st->wMinute) * 60 + st->wSecond) * 1000 + st->wMilliseconds;
    *ft = UInt64ToFileTime(static_cast<ULONGLONG>(days) * kTicksPerDay +
                           static_cast<ULONGLONG>(ms) * kTicksPerMs);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (local == nullptr || utc == nullptr) {
        return FALSE;
    }
    const ULONGLONG ticks = FileTimeToUInt64(*local);
    // Whole local seconds are moved to the 1970 origin and the sub-second ticks are set aside,
    // because mktime works in whole seconds.
    const auto localSeconds = static_cast<LONGLONG>(ticks / 10'000'000) - kDays1601To1970 * 86'400;
    const ULONGLONG subSecond = ticks % 10'000'000;
    LONGLONG y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // Floor division keeps secOfDay in 0..86399 before 1970: -1 s gives day -1 and second 86399,
    // which is 1969-12-31 23:59:59.
    LONGLONG dayOf = localSeconds >= 0 ? localSeconds / 86'400 : -((-localSeconds + 86'399) / 86'400);
    const LONGLONG secOfDay = localSeconds - dayOf * 86'400;
    CivilFromDays(dayOf, y, m, d);
    std::tm fields{};
    fields.tm_year = static_cast<int>(y - 1900);
    fields.tm_mon = static_cast<int>(m - 1);
    fields.tm_mday = static_cast<int>(d);
    fields.tm_hour = static_cast<int>(secOfDay / 3600);
    fields.tm_min = static_cast<int>(secOfDay / 60 % 60);
    fields.tm_sec = static_cast<int>(secOfDay % 60);
    // With tm_isdst -1, mktime decides from the local zone rules whether daylight saving applies
    // to the given wall time.
    fields.tm_isdst = -1;
    const std::time_t utcSeconds = std::mktime(&fields);
    // mktime also returns -1 for a valid time one second before 1970 UTC, so -1 counts as failure
    // only outside 1969 (tm_year 69).
    if (utcSeconds == static_cast<std::time_t>(-1) && fields.tm_year != 69) {
        return FALSE;
    }
    const LONGLONG since1601 = static_cast<LONGLONG>(utcSeconds) + kDays1601To1970 * 86'400;
    // Results earlier than the FILETIME origin cannot be stored as unsigned ticks and are refused.
    // Otherwise the set-aside sub-second ticks are added back unchanged, since mktime shifts only
    // by whole seconds.
    if (since1601 < 0) {
        return FALSE;
    }
    *utc = UInt64ToFileTime(static_cast<ULONGLONG>(since1601) * 10'000'000 + subSecond);
    return TRUE;
}

DATE NowAsDate() {
    // The clock's milliseconds are split into whole days and the remaining milliseconds of the day
    // before JoinDate combines them.
    const std::int64_t ms = platform::WallClockMs();
    const std::int64_t days = ms / platform::kMsPerDay;
    return JoinDate(days, ms - days * platform::kMsPerDay);
}

// ---------------------------------------------------------------- the type cast

namespace {

// A source value reduced to what the target conversions need.
struct Scalar {
    // kind says which member holds the value: i for Int, Currency (scaled by 10 000) and Error, d
    // for Real, and text for Text.
    enum Kind { Int, Real, Currency, Text, Error } kind = Int;
    LONGLONG i = 0;
    double d = 0;
    std::u16string text;
};

bool IsTextSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Strips spaces, tabs, CR and LF at both ends; a character above 0x7E anywhere inside sets ok to
// false and yields an empty string.
std::string TrimmedAscii(const std::u16string& text, bool& ok) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsTextSpace(text[b])) {
        ++b;
    }
    while (e > b && IsTextSpace(text[e - 1])) {
        --e;
    }
    std::string out;
    ok = true;
    for (std::size_t k = b; k < e; ++k) {
        if (text[k] > 0x7E) {
            ok = false;
            return {};
        }
        out.push_back(static_cast<char>(text[k]));
    }
    return out;
}

// Only a is lower-cased, so b must be given in lower case: "TRUE" matches "true" but not "True".
bool EqualsNoCase(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const char x = a[k] >= 'A' && a[k] <= 'Z' ? static_cast<char>(a[k] - 'A' + 'a') : a[k];
        if (x != b[k]) {
            return false;
        }
    }
    return true;
}

// Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS".
bool ParseDateText(const std::string& s, DATE& out) {
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int se = 0;
    int used = 0;
    SYSTEMTIME st{};
    // The longest pattern is tried first. %n records how many characters were read, and requiring
    // all of them rejects trailing text such as milliseconds. used is reset before each further
    // attempt, so a count left by a failed pattern cannot pass the length check.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) == 6 &&
        static_cast<std::size_t>(used) == s.size()) {
    } else if (used = 0, std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d%n", &y, &mo, &d, &h, &mi, &used) == 5 &&
                             static_cast<std::size_t>(used) == s.size()) {
        se = 0;
    } else if (used = 0, std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
                             static_cast<std::size_t>(used) == s.size()) {
        h = mi = se = 0;
    } else {
        return false;
    }
    // Month and day are range-checked later by SystemTimeToVariantTime, which produces the final
    // result.
    if (y < 100 || y > 9999 || h > 23 || mi > 59 || se > 59) {
        return false;
    }
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(se);
    return SystemTimeToVariantTime(&st, &out) == TRUE;
}

// Number from text: an integer when it is one, else a real.
HRESULT ParseNumber(const std::u16string& text, Scalar& out) {
    bool ascii = false;
    const std::string s = TrimmedAscii(text, ascii);
    if (!ascii || s.empty()) {
        return DISP_E_TYPEMISMATCH;
    }
    errno = 0;
    char* end = nullptr;
    // Whole-string base-10 integers are tried first; errno catches values beyond 64 bits, which
    // then fall through to strtod as reals.
    const long long asInt = std::strtoll(s.c_str(), &end, 10);
    if (*end == 0 && errno == 0) {
        out.kind = Scalar::Int;
        out.i = asInt;
        return S_OK;
    }
    errno = 0;
    end = nullptr;
    const double asReal = std::strtod(s.c_str(), &end);
    // strtod would accept "nan" and "inf", so any n in the text is refused. "1e400" overflows to
    // infinity with ERANGE and gives DISP_E_OVERFLOW, while "12abc" gives DISP_E_TYPEMISMATCH.
    if (*end != 0 || !std::isfinite(asReal) || s.find_first_of("nN") != std::string::npos) {
        return errno == ERANGE ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    out.kind = Scalar::Real;
    out.d = asReal;
    return S_OK;
}

// Fills out from the source variant; the target type decides how VT_EMPTY, VT_BOOL and VT_BSTR
// sources are read. kind stays Int unless a case sets it.
HRESULT ReadSource(const VARIANT& src, VARTYPE target, Scalar& out) {
    switch (src.vt) {
        case VT_EMPTY:
            // Empty reads as empty text for a VT_BSTR target and as 0 otherwise.
            out.kind = target == VT_BSTR ? Scalar::Text : Scalar::Int;
            return S_OK;
        case VT_I1:
            out.i = src.cVal;
            return S_OK;
        case VT_I2:
            out.i = src.iVal;
            return S_OK;
        case VT_I4:
            out.i = src.lVal;
            return S_OK;
        case VT_I8:
            out.i = src.llVal;
            return S_OK;
        case VT_UI1:
            out.i = src.bVal;
            return S_OK;
        case VT_UI2:
            out.i = src.uiVal;
            return S_OK;
        case VT_UI4:
            out.i = src.ulVal;
            return S_OK;
        case VT_BOOL:
            // VARIANT_TRUE is -1, so a true Boolean converts to -1 in integer targets; a VT_BSTR
            // target gets "True" or "False" instead.
            out.i = src.boolVal != 0 ? -1 : 0;
            if (target == VT_BSTR) {
                out.kind = Scalar::Text;
                out.text = src.boolVal != 0 ? u"True" : u"False";
            }
            return S_OK;
        case VT_R4:
            out.kind = Scalar::Real;
            out.d = src.fltVal;
            return S_OK;
        case VT_R8:
        // The date and dblVal members hold the same double, so a date reads as a real day number.
        case VT_DATE:
            out.kind = Scalar::Real;
            out.d = src.dblVal;
            return S_OK;
        case VT_CY:
            out.kind = Scalar::Currency;
            // Currency stays as its scaled integer, 10 000 units per whole: 1.5 is 15 000.
            out.i = src.cyVal.int64;
            return S_OK;
        case VT_ERROR:
            out.kind = Scalar::Error;
            out.i = src.scode;
            return S_OK;
        case VT_BSTR: {
            const std::u16string text(src.bstrVal == nullptr ? u"" : src.bstrVal, SysStringLen(src.bstrVal));
            if (target == VT_BSTR) {
                out.kind = Scalar::Text;
                out.text = text;
                return S_OK;
            }
            bool ascii = false;
            const std::string s = TrimmedAscii(text, ascii);
            // Boolean words are recognised only for a VT_BOOL target, ignoring case and
            // surrounding blanks; other targets parse them as numbers and fail.
            if (target == VT_BOOL && ascii && (EqualsNoCase(s, "true") || EqualsNoCase(s, "false"))) {
                out.i = EqualsNoCase(s, "true") ? -1 : 0;
                return S_OK;
            }
            // Date text is tried only for a VT_DATE target; if it does not parse, the text is
            // still tried as a number, taken as a day count.
            if (target == VT_DATE && ascii && ParseDateText(s, out.d)) {
                out.kind = Scalar::Real;
                return S_OK;
            }
            return ParseNumber(text, out);
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Rounds half to even, as the automation casts do.
double RoundEven(double value) {
    // std::round takes halves away from zero, so exact halves are rounded as v/2 and then doubled:
    // 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
    const double r = std::round(value);
    if (std::fabs(value - std::trunc(value)) == 0.5) {
        return 2.0 * std::round(value / 2.0);
    }
    return r;
}

// The integer of a scalar, rounded; false when it does not fit a 64-bit signed integer.
bool ToInteger(const Scalar& s, LONGLONG& out) {
    switch (s.kind) {
        case Scalar::Int:
            out = s.i;
            return true;
        case Scalar::Real: {
            const double r = RoundEven(s.d);
            // The negated comparison also refuses NaN; the upper bound is exclusive because 2^63
            // itself does not fit.
            if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
                return false;
            }
            out = static_cast<LONGLONG>(r);
            return true;
        }
        case Scalar::Currency: {
            // Currency rounds its remainder half to even: 25 000 (2.5) gives 2, 35 000 gives 4,
            // and -15 000 gives -2.
            LONGLONG q = s.i / 10000;
            const LONGLONG rem = s.i % 10000;
            const LONGLONG absRem = rem < 0 ? -rem : rem;
            if (absRem > 5000 || (absRem == 5000 && (q % 2) != 0)) {
                q += rem < 0 ? -1 : 1;
            }
            out = q;
            return true;
        }
        default:
            return false;
    }
}

double ToReal(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Real:
            return s.d;
        case Scalar::Currency:
            return static_cast<double>(s.i) / 10000.0;
        default:
            return static_cast<double>(s.i);
    }
}

std::u16string Ascii16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string FormatReal(double value, int digits) {
    char buf[64];
    // %G uses the given number of significant digits and drops trailing zeros, switching to
    // exponent form for large or small values: 1e20 prints as 1E+20.
    std::snprintf(buf, sizeof buf, "%.*G", digits, value);
    return buf;
}

std::string FormatCurrency(LONGLONG value) {
    const bool negative = value < 0;
    // The magnitude is negated in unsigned arithmetic, so the most negative value does not
    // overflow.
    const ULONGLONG mag = negative ? 0 - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
    std::string out = std::to_string(mag / 10000);
    ULONGLONG frac = mag % 10000;
    if (frac != 0) {
        // Adding 10 000 pads the fraction to four digits before the leading 1 is cut, so 5 becomes
        // "0005". Trailing zeros then go, so 15 000 prints "1.5".
        std::string digits = std::to_string(frac + 10000).substr(1);
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out += "." + digits;
    }
    return negative ? "-" + out : out;
}

std::string FormatDate(DATE date) {
    SYSTEMTIME st{};
    // An out-of-range date gives an empty string, which Convert reports as DISP_E_OVERFLOW.
    if (VariantTimeToSystemTime(date, &st) != TRUE) {
        return {};
    }
    char buf[48];
    // Milliseconds are not printed, so a date converted to text and back loses them.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                  unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
    return buf;
}

template <class T>
bool FitsInteger(LONGLONG v) {
    // Compares against T's limits in 64-bit signed arithmetic, which holds every limit of the
    // types used, ULONG's 4 294 967 295 included.
    return v >= static_cast<LONGLONG>(std::numeric_limits<T>::min()) &&
           v <= static_cast<LONGLONG>(std::numeric_limits<T>::max());
}

HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT& out) {
    VariantInit(&out);
    if (vt == VT_EMPTY) {
        return S_OK;
    }
    // An equal type is a plain copy; VT_BSTR to VT_BSTR instead goes through ReadSource and gets a
    // freshly allocated string.
    if (src.vt == vt && vt != VT_BSTR) {
        return VariantCopy(&out, &src);
    }
    // VT_NULL converts only to VT_NULL, from VT_NULL or VT_EMPTY; every other pairing involving it
    // is a type mismatch.
    if (vt == VT_NULL || src.vt == VT_NULL) {
        if ((src.vt == VT_NULL || src.vt == VT_EMPTY) && vt == VT_NULL) {
            out.vt = VT_NULL;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    // These target types can be built from a scalar; interfaces and VT_DECIMAL are a mismatch, and
    // anything else is an unknown type.
    switch (vt) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BOOL:
        case VT_BSTR:
        case VT_ERROR:
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
        case VT_DECIMAL:
            return DISP_E_TYPEMISMATCH;
        default:
            return DISP_E_BADVARTYPE;
    }
    Scalar s;
    const HRESULT read = ReadSource(src, vt, s);
    if (FAILED(read)) {
        return read;
    }
    if (s.kind == Scalar::Error || vt == VT_ERROR) {
        return DISP_E_TYPEMISMATCH;  // an error code converts only to itself
    }
    if (vt == VT_BSTR) {
        std::u16string text;
        switch (s.kind) {
            case Scalar::Text:
                text = s.text;
                break;
            case Scalar::Currency:
                text = Ascii16(FormatCurrency(s.i));
                break;
            case Scalar::Real:
                // A DATE source prints as a calendar date; reals use 7 significant digits for a
                // VT_R4 source and 15 otherwise.
                text =
                    Ascii16(src.vt == VT_DATE ? FormatDate(s.d) : FormatReal(s.d, src.vt == VT_R4 ? 7 : 15));
                if (src.vt == VT_DATE && text.empty()) {
                    return DISP_E_OVERFLOW;
                }
                break;
            default:
                text = Ascii16(std::to_string(s.i));
                break;
        }
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (out.bstrVal == nullptr) {
            return E_OUTOFMEMORY;
        }
        out.vt = VT_BSTR;
        return S_OK;
    }
    if (s.kind == Scalar::Text) {
        return DISP_E_TYPEMISMATCH;
    }
    switch (vt) {
        case VT_R4: {
            const double d = ToReal(s);
            // Finite values beyond the float range, such as 1e39, overflow; infinities and NaN
            // pass through as float.
            if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
                return DISP_E_OVERFLOW;
            }
            out.fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            out.dblVal = ToReal(s);
            break;
        case VT_DATE: {
            const double d = ToReal(s);
            // The negated test also refuses NaN; the bounds match those of SplitDate.
            if (!(d >= -657434.0 && d < 2958466.0)) {
                return DISP_E_OVERFLOW;
            }
            out.date = d;
            break;
        }
        case VT_CY: {
            if (s.kind == Scalar::Real) {
                // A real is scaled and rounded half to even: 1.23456 becomes 12 345.6 and then 12
                // 346.
                const double scaled = RoundEven(s.d * 10000.0);
                if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) {
                    return DISP_E_OVERFLOW;
                }
                out.cyVal.int64 = static_cast<LONGLONG>(scaled);
            } else {
                LONGLONG v = 0;
                if (!ToInteger(s, v) || __builtin_mul_overflow(v, LONGLONG{10000}, &out.cyVal.int64)) {
                    return DISP_E_OVERFLOW;
                }
            }
            break;
        }
        case VT_BOOL: {
            // Any nonzero value is true, including a fraction such as 0.1 or a currency of one
            // unit.
            const bool nonZero = s.kind == Scalar::Real ? s.d != 0.0 : s.i != 0;
            out.boolVal = nonZero ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
        default: {
            LONGLONG v = 0;
            // Reals round half to even first, so 2.5 converted to VT_I2 gives 2.
            if (!ToInteger(s, v)) {
                return DISP_E_OVERFLOW;
            }
            bool fits = false;
            switch (vt) {
                case VT_I1:
                    fits = FitsInteger<CHAR>(v);
                    // The narrowed value is stored before the range check; a misfit resets out
                    // below.
                    out.cVal = static_cast<CHAR>(v);
                    break;
                case VT_I2:
                    fits = FitsInteger<SHORT>(v);
                    out.iVal = static_cast<SHORT>(v);
                    break;
                case VT_I4:
                    fits = FitsInteger<LONG>(v);
                    out.lVal = static_cast<LONG>(v);
                    break;
                case VT_I8:
                    fits = true;
                    out.llVal = v;
                    break;
                case VT_UI1:
                    fits = FitsInteger<BYTE>(v);
                    out.bVal = static_cast<BYTE>(v);
                    break;
                case VT_UI2:
                    fits = FitsInteger<USHORT>(v);
                    out.uiVal = static_cast<USHORT>(v);
                    break;
                default:
                    // The remaining target here is VT_UI4, since the outer switch leaves only the
                    // integer types for this branch.
                    fits = FitsInteger<ULONG>(v);
                    out.ulVal = static_cast<ULONG>(v);
                    break;
            }
            if (!fits) {
                // For example, 300 into VT_UI1 or -1 into VT_UI4 ends here with out emptied.
                VariantInit(&out);
                return DISP_E_OVERFLOW;
            }
            break;
        }
    }
    out.vt = vt;
    return S_OK;
}

}  // namespace

// The flags are ignored. The conversion is built apart from dest, so dest may equal src, and dest
// stays unchanged on failure.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) {
        return E_INVALIDARG;
    }
    VARIANT result;
    const HRESULT hr = Convert(*src, vt, result);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // dest is cleared only after result is complete; when dest is src, result already holds its
    // own copy of any string or reference.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

std::string VarTypeName(VARTYPE vt) {
    // Indexed by the base type number; a number past the table's end prints as VT_ followed by the
    // number.
    static const char* const kNames[] = {"VT_EMPTY", "VT_NULL", "VT_I2",      "VT_I4",      "VT_R4",
                                         "VT_R8",    "VT_CY",   "VT_DATE",    "VT_BSTR",    "VT_DISPATCH",
                                         "VT_ERROR", "VT_BOOL", "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL",
                                         "VT_15",    "VT_I1",   "VT_UI1",     "VT_UI2",     "VT_UI4",
                                         "VT_I8",    "VT_UI8",  "VT_INT",     "VT_UINT"};
    std::string out;
    if ((vt & VT_BYREF) != 0) {
        out += "VT_BYREF|";
    }
    if ((vt & VT_ARRAY) != 0) {
        out += "VT_ARRAY|";
    }
    // The flag bits are cut off here, so VT_BYREF combined with VT_I4 prints "VT_BYREF|VT_I4".
    const VARTYPE base = vt & 0x0FFF;
    if (base < std::size(kNames)) {
        out += kNames[base];
    } else {
        out += "VT_" + std::to_string(base);
    }
    return out;
}
