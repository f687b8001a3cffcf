#include "client/tun/tunnel.h"

namespace veyra::tun {

RouteFlavor NativeRouteFlavor() { return RouteFlavor::LinuxIp; }

// A TUN device goes with its descriptor: a crashed run leaves none behind.
std::function<Result<bool>(std::string_view name)> NativeLeftoverAdapterRemoval() { return {}; }

}  // namespace veyra::tun
