// The per-platform half of the message boxes (box_linux.cpp / box_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "shared/base/error.h"

namespace veyra::box::platform {

// Shows the native dialog and returns once it is closed. Texts hold no zero character.
Status showDialog(const std::string& text, const std::string& title, uint32_t flags);

// The calling thread's stack as text, leaving out the innermost `skip` frames.
std::string captureStack(int skip);

}  // namespace veyra::box::platform
