// The per-platform half of the message boxes (box_linux.cpp / box_windows.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/error.h"

namespace veyra::box::platform {

// Shows the native dialog and returns once it is closed. Texts hold no zero character.
Status showDialog(const std::string& text, const std::string& title, uint32_t flags);

// The calling thread's return addresses, innermost first (this function's caller first).
std::vector<void*> stackFrames();
// The start of the function a return address lies in; 0 when the system cannot tell.
uintptr_t functionStart(void* frame);
// Where a return address lies, as "module+0x1a2b" with " function+0x1f" where the name
// is known; empty when not even the module is.
std::string frameText(void* frame);

}  // namespace veyra::box::platform
