/*
 * Looks up the message text for a numeric code in two fixed tables and returns it with a CRLF
 * appended. Codes whose high 16 bits are 0x8007 or zero are looked up by their low 16 bits in the
 * Win32 table. Every other code is looked up whole in the COM table. A code found in neither gives
 * an empty string.
 */
#include "platform/com/SysMessages.h"

namespace {

// One table row: a code and its zero-terminated UTF-16 text, a literal with static storage, so the
// returned pointer stays valid.
struct MessageEntry {
    DWORD code;
    const char16_t* text;
};

// Win32 error codes (also reached as HRESULT 0x8007xxxx).
constexpr MessageEntry kWin32Messages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {14, u"Not enough storage is available to complete this operation."},
    {31, u"A device attached to the system is not functioning."},
    {87, u"The parameter is incorrect."},
    {122, u"The data area passed to a system call is too small."},
    {1722, u"The RPC server is unavailable."},
    {1781, u"The enumeration value is out of range."},
};

// COM and automation HRESULTs outside the Win32 facility.
constexpr MessageEntry kComMessages[] = {
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x8000FFFF, u"Catastrophic failure"},
    {0x80010108, u"The object invoked has disconnected from its clients."},
    {0x80020001, u"Unknown interface."},
    {0x80020003, u"Member not found."},
    {0x80020005, u"Type mismatch."},
    {0x80020006, u"Unknown name."},
    {0x80020008, u"Bad variable type."},
    {0x8002000A, u"Out of present range."},
    {0x8002000B, u"Invalid index."},
    {0x8002802B, u"Element not found."},
    {0x80040110, u"Class does not support aggregation (or class object is remote)"},
    {0x80040154, u"Class not registered"},
    {0x800401F0, u"CoInitialize has not been called."},
};

// A linear search that returns the text of the first row whose code matches, or null. count must
// not exceed the table's length.
const char16_t* Find(const MessageEntry* table, std::size_t count, DWORD code) {
    for (std::size_t k = 0; k < count; ++k) {
        if (table[k].code == code) {
            return table[k].text;
        }
    }
    return nullptr;
}

}  // namespace

std::u16string SystemMessageText(DWORD code) {
    const char16_t* text = nullptr;
    // For example, 0x80070005 masks to 0x80070000, so its low part 5 is looked up and yields
    // "Access is denied.".
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        text = Find(kWin32Messages, std::size(kWin32Messages), code & 0xFFFFu);
    } else if ((code & 0xFFFF0000u) == 0) {
        text = Find(kWin32Messages, std::size(kWin32Messages), code);
    } else {
        text = Find(kComMessages, std::size(kComMessages), code);
    }
    if (text == nullptr) {
        return {};
    }
    // The CRLF is added only to found text, so an unknown code still gives an empty string that
    // callers can test for.
    return std::u16string(text) + u"\r\n";
}
