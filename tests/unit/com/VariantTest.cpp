/*
 * Tests the COM layer's VARIANT conversions, BSTR storage, time conversions, task-memory counting
 * and system message texts. Most checks build a VARIANT with a small helper and convert it with
 * VariantChangeType. They then read the result back as text through a second conversion, so a
 * failure can come from either step. Each test clears or frees what it allocates. The time-zone
 * test also changes TZ in the process environment and puts it back before returning.
 */
#include "platform/com/ComInterfaces.h"
#include "platform/com/SysMessages.h"
#include "platform/com/TaskMem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// One table row. It holds the source value, the type to convert to, and the HRESULT
// VariantChangeType must return. For S_OK rows it also holds the text the converted value reads
// back as; failing rows leave the text empty.
struct CastCase {
    VARIANT source;
    VARTYPE target;
    HRESULT expected;
    std::u16string text;  // result read back as text, for successes
};

// VariantInit puts r in a defined empty state before the type tag and payload are set.
VARIANT I8(LONGLONG v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_I8;
    r.llVal = v;
    return r;
}

// Returns a variant with only its type tag set. The VT_EMPTY and VT_NULL rows use it directly, and
// the other helpers start from it.
VARIANT Typed(VARTYPE vt) {
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    return r;
}

// Takes CY's scaled 64-bit integer, not a decimal value. The table's Cy(25'000) stands for 2.5,
// the ten-thousandths scale of CY.
VARIANT Cy(LONGLONG scaled) {
    VARIANT r = Typed(VT_CY);
    r.cyVal.int64 = scaled;
    return r;
}

VARIANT Error(SCODE code) {
    VARIANT r = Typed(VT_ERROR);
    r.scode = code;
    return r;
}

VARIANT R4(float v) {
    VARIANT r = Typed(VT_R4);
    r.fltVal = v;
    return r;
}

// Converts any variant to BSTR and copies it by SysStringLen rather than by searching for a null,
// so embedded nulls survive. It then clears the temporary BSTR.
std::u16string AsText(const VARIANT& v) {
    VARIANT text;
    VariantInit(&text);
    EXPECT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
    std::u16string out(text.bstrVal, SysStringLen(text.bstrVal));
    VariantClear(&text);
    return out;
}

// On success the result must carry exactly the requested type and read back as the expected text.
// On failure the destination must still be VT_EMPTY. The first three rows show ties rounding to
// the even integer: 2.5 to 2, 3.5 to 4 and -2.5 to -2.
TEST(Variant, CastTable) {
    const CastCase cases[] = {
        {MakeVariantR8(2.5), VT_I4, S_OK, u"2"},  // half to even
        {MakeVariantR8(3.5), VT_I2, S_OK, u"4"},
        {MakeVariantR8(-2.5), VT_I4, S_OK, u"-2"},
        {MakeVariantI4(70000), VT_I2, DISP_E_OVERFLOW, u""},
        {MakeVariantI4(-1), VT_UI4, DISP_E_OVERFLOW, u""},
        {MakeVariantI4(256), VT_UI1, DISP_E_OVERFLOW, u""},
        {MakeVariantR8(3e10), VT_I4, DISP_E_OVERFLOW, u""},
        {MakeVariantR8(1e39), VT_R4, DISP_E_OVERFLOW, u""},
        {MakeVariantR8(1e300), VT_CY, DISP_E_OVERFLOW, u""},
        {I8(9'000'000'000'000'000'000LL), VT_I4, DISP_E_OVERFLOW, u""},
        {MakeVariantBool(true), VT_I4, S_OK, u"-1"},
        {MakeVariantBool(false), VT_R8, S_OK, u"0"},
        {MakeVariantBool(true), VT_BSTR, S_OK, u"True"},
        {MakeVariantI4(7), VT_BOOL, S_OK, u"True"},
        {MakeVariantBstr(u" 42 "), VT_I4, S_OK, u"42"},
        {MakeVariantBstr(u"1.5"), VT_R8, S_OK, u"1.5"},
        {MakeVariantBstr(u"false"), VT_BOOL, S_OK, u"False"},
        {MakeVariantBstr(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        {MakeVariantBstr(u"99999"), VT_I2, DISP_E_OVERFLOW, u""},
        {MakeVariantBstr(u"2024-02-29 13:45:10"), VT_DATE, S_OK, u"2024-02-29 13:45:10"},
        {MakeVariantR8(45351.5), VT_DATE, S_OK, u"2024-02-29 12:00:00"},
        {MakeVariantR8(1.25), VT_CY, S_OK, u"1.25"},
        {Cy(25'000), VT_I4, S_OK, u"2"},  // 2.5 to even
        {Cy(35'000), VT_I4, S_OK, u"4"},
        {R4(0.1F), VT_BSTR, S_OK, u"0.1"},
        {MakeVariantR8(0.1), VT_BSTR, S_OK, u"0.1"},
        {Typed(VT_EMPTY), VT_I4, S_OK, u"0"},
        {Typed(VT_EMPTY), VT_BSTR, S_OK, u""},
        {Typed(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, u""},
        {Error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, u""},
        {MakeVariantI4(5), VT_ERROR, DISP_E_TYPEMISMATCH, u""},
        {MakeVariantI4(5), VT_UNKNOWN, DISP_E_TYPEMISMATCH, u""},
        {MakeVariantI4(5), VT_UI8, DISP_E_BADVARTYPE, u""},
        {I8(-5), VT_I1, S_OK, u"-5"},
        {MakeVariantI4(65535), VT_UI2, S_OK, u"65535"},
    };
    // SCOPED_TRACE(k) attaches the row index to any failure, which is how a failing row in the
    // table is identified.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        CastCase c = cases[k];
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.source, 0, c.target), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(out.vt, c.target);
            EXPECT_EQ(AsText(out), c.text);
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);
        }
        // Both variants are cleared on every row, so strings held by the result or by a BSTR
        // source are released before the next row.
        VariantClear(&out);
        VariantClear(&c.source);
    }
}

// Converting with the same variant as source and destination must work in both directions.
// VariantCopy must give the copy its own BSTR: a different pointer with the same text, so clearing
// one leaves the other valid.
TEST(Variant, CastInPlaceAndCopyOwnText) {
    VARIANT v = MakeVariantI4(123);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"123");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_R8), S_OK);
    EXPECT_EQ(v.dblVal, 123.0);
    VariantClear(&copy);
    VariantClear(&v);
}

// The length is stored beside the characters, so the null at index 1 does not shorten the string.
// A terminating null still follows at index 3. SysStringLen on nullptr yields 0.
TEST(Variant, BstrCarriesItsLength) {
    const char16_t text[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(s), 3U);
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);
    EXPECT_EQ(SysStringLen(nullptr), 0U);
}

// An array type is named as VT_ARRAY joined to its element type with '|'.
TEST(Variant, VarTypeNames) {
    EXPECT_EQ(VarTypeName(VT_I4), "VT_I4");
    EXPECT_EQ(VarTypeName(VT_ARRAY | VT_R4), "VT_ARRAY|VT_R4");
}

// Local to UTC uses the zone's offset; TZ is fixed for the test and restored.
TEST(FileTime, LocalToUtcFollowsTimeZone) {
    // old keeps the null result so the end can tell an unset TZ from an empty one. saved is a copy
    // made before setenv changes the environment.
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // In POSIX TZ syntax "XYZ-3" is three hours east of UTC. Local minus UTC is therefore 3 * 3600
    // * 10^7 in 100-ns FILETIME units. tzset makes the C library reread TZ after each change.
    setenv("TZ", "XYZ-3", 1);  // UTC+3
    tzset();
    // SYSTEMTIME fields are year, month, day of week, day, hour, minute, second and milliseconds.
    // A day of week of 0 is accepted on input.
    SYSTEMTIME st{2024, 1, 0, 15, 12, 30, 0, 250};
    FILETIME local{};
    FILETIME utc{};
    ASSERT_EQ(SystemTimeToFileTime(&st, &local), TRUE);
    ASSERT_EQ(LocalFileTimeToFileTime(&local, &utc), TRUE);
    EXPECT_EQ(FileTimeToUInt64(local) - FileTimeToUInt64(utc), 3ULL * 3600 * 10'000'000);
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The DATE round trip must keep the calendar fields and seconds and fill in the day of week on the
// way back. The SYSTEMTIME built as origin must map to FILETIME 0, the start of the FILETIME
// count.
TEST(FileTime, DateRoundTrip) {
    SYSTEMTIME st{1999, 12, 0, 31, 23, 59, 58, 0};
    DATE d = 0;
    ASSERT_EQ(SystemTimeToVariantTime(&st, &d), TRUE);
    SYSTEMTIME back{};
    ASSERT_EQ(VariantTimeToSystemTime(d, &back), TRUE);
    EXPECT_EQ(back.wYear, 1999);
    EXPECT_EQ(back.wMonth, 12);
    EXPECT_EQ(back.wDay, 31);
    EXPECT_EQ(back.wDayOfWeek, 5);  // a Friday
    EXPECT_EQ(back.wSecond, 58);
    FILETIME ft{};
    SYSTEMTIME origin{1601, 1, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(SystemTimeToFileTime(&origin, &ft), TRUE);
    EXPECT_EQ(FileTimeToUInt64(ft), 0ULL);
}

// Each of CoTaskMemAlloc and CoTaskStrDup adds one live block and each free removes one. Freeing
// nullptr leaves the count as it was. ComLeakCheck relies on the same counter.
TEST(TaskMem, CountsLiveBlocks) {
    const long before = CoTaskMemLiveBlocks();
    void* a = CoTaskMemAlloc(16);
    LPWSTR s = CoTaskStrDup(u"abc");
    EXPECT_EQ(CoTaskMemLiveBlocks(), before + 2);
    EXPECT_EQ(std::u16string(s), u"abc");
    CoTaskMemFree(a);
    CoTaskMemFree(s);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(CoTaskMemLiveBlocks(), before);
}

// A bare Win32 code and its HRESULT_FROM_WIN32 form give the same text. Texts keep their trailing
// CRLF, and an unknown code gives an empty string.
TEST(SysMessages, StandardTexts) {
    EXPECT_EQ(SystemMessageText(0x80070057), u"The parameter is incorrect.\r\n");
    EXPECT_EQ(SystemMessageText(87), u"The parameter is incorrect.\r\n");
    EXPECT_EQ(SystemMessageText(0x80004002), u"No such interface supported\r\n");
    EXPECT_EQ(SystemMessageText(0x80010108), u"The object invoked has disconnected from its clients.\r\n");
    EXPECT_EQ(SystemMessageText(0xC0FFEE01), u"");
}

}  // namespace
