// The ts clock of every KCP session of the process: milliseconds since process start,
// truncated to 32 bits (one reference point for all sessions, so that echoed ts values
// compare across them).
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "shared/base/sync.h"

namespace veyra::kcp {

// The process's reference point (taken during static initialisation).
Clock::time_point ProcessStart();

inline uint32_t MsSinceStart(Clock::time_point t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - ProcessStart()).count());
}

inline uint32_t NowMs() { return MsSinceStart(Clock::now()); }

}  // namespace veyra::kcp
