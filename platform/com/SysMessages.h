#pragma once

#include "platform/com/ComBase.h"

#include <string>

// Stand-in for the system message table: the text that the system gives for a standard COM or
// Win32 code (HRESULTs of the Win32 facility map to their Win32 code), with the line end the system
// appends. Empty when the table has no text for the code.
std::u16string SystemMessageText(DWORD code);
