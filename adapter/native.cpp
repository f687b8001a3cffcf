#include "adapter/interface.h"

namespace veyra::adapter {

// Kept apart from interface.cpp so that programs and tests that bring their own platform
// link without the OS bindings.
Result<std::unique_ptr<CorvelInterface>> NewCorvelInterface(const Config* config) {
  return NewCorvelInterface(config, NativePlatform());
}

}  // namespace veyra::adapter
