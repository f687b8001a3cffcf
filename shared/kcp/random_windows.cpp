// windows.h first: bcrypt.h builds on its types.
#include <windows.h>

#include <bcrypt.h>

#include "shared/kcp/random.h"

namespace veyra::kcp {

Result<uint32_t> SecureRandomU32() {
  uint8_t b[4];
  // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's default
  // generator.
  const NTSTATUS st = BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Negative NTSTATUS values signal failure; the status is reported in hex.
  if (st < 0) {
    return Fail(NewError("BCryptGenRandom failed (status: {:#x})", static_cast<uint32_t>(st)));
  }
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace veyra::kcp
