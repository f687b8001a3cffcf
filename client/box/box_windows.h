// Windows pieces of the message boxes that tests reach directly.
#pragma once

#include <cstdint>
#include <string>

#include "shared/base/error.h"

namespace veyra::box::platform {

// Looks up an export of user32.dll by name; an error value when the library or the
// export is missing (never a crash).
Result<void*> bindUser32(const char* name);

// The system's text for a Windows error code, without the trailing line break
// ("The operation completed successfully." for 0).
std::string systemErrorText(uint32_t code);

}  // namespace veyra::box::platform
