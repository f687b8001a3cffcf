// Small helpers for code that talks to the Windows API (Windows builds only; included only
// by *_windows.cpp files): the system's text for an error code, UTF-8 <-> UTF-16, and
// looking a function up by name in a system library.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace veyra::win32 {

// The system's message for an error code, line breaks trimmed ("Access is denied.");
// "winapi error #N" when the system has no message for it.
std::string SystemErrorText(uint32_t code);
// An Error whose text is SystemErrorText(code).
Error SystemError(uint32_t code);

// UTF-16 form of a UTF-8 text for the system's W functions (invalid sequences replaced).
std::wstring Widen(std::string_view text);
// Zero-terminated UTF-16 form of a UTF-8 text. A text that contains a zero character
// cannot be handed to the system as one string: "invalid argument".
Result<std::wstring> ToUTF16(std::string_view text);
// UTF-8 form of a UTF-16 text (invalid sequences replaced).
std::string FromUTF16(std::wstring_view text);

// The address of function `proc` in the system library `library` (loaded from the system
// folder only). A library or function that is not there is the error
// "failed to find procedure <proc> in <library>".
Result<void*> SystemProc(const wchar_t* library, const char* proc);

}  // namespace veyra::win32
