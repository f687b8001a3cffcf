// Conversation ids come from the operating system's cryptographically secure random
// source: getrandom on Linux, BCryptGenRandom on Windows.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

#include "shared/base/error.h"

namespace veyra::kcp {

// Four random bytes read as a little-endian unsigned 32-bit number.
Result<uint32_t> SecureRandomU32();

}  // namespace veyra::kcp
