#include "adapter/wintun/wintun.h"
#include "client/tun/tunnel.h"

namespace veyra::tun {

RouteFlavor NativeRouteFlavor() { return RouteFlavor::WindowsRoute; }

std::function<Result<bool>(std::string_view name)> NativeLeftoverAdapterRemoval() {
  return [](std::string_view name) { return adapter::wintun::RemoveLeftoverAdapter(name); };
}

}  // namespace veyra::tun
