// The per-platform half of the message boxes (box_linux.cpp / box_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "shared/base/error.h"

namespace veyra::box::platform {

// Shows the native dialog and returns once it is closed. Texts hold no zero character.
Status showDialog(const std::string& text, const std::string& title, uint32_t flags);

// The calling thread's stack as text, starting at the caller of the function that
// begins at `from` (a frame of it must be on the stack). Where the platform cannot tell
// which frame that is, the innermost `skip` frames are left out instead.
std::string captureStack(uintptr_t from, int skip);

}  // namespace veyra::box::platform
