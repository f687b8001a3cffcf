#include "shared/kcp/clock.h"

namespace veyra::kcp {

Clock::time_point ProcessStart() {
  static const Clock::time_point start = Clock::now();
  return start;
}

namespace {
// Fixes the reference point at start-up rather than at the first session.
[[maybe_unused]] const Clock::time_point g_fixed = ProcessStart();
}  // namespace

}  // namespace veyra::kcp
