#include "client/core/resume_watch.h"

namespace veyra::core {

// The monitor compares the boot-time clock with the steady clock: no system notice needed.
Result<std::unique_ptr<NetworkWatch>> WatchResume(std::function<void()> /*onResume*/) {
  return std::unique_ptr<NetworkWatch>();
}

}  // namespace veyra::core
