/*
 * Linux builds plan their routes for the `ip` tool.
 */
#include "client/tun/tunnel.h"

namespace veyra::tun {

RouteFlavor NativeRouteFlavor() { return RouteFlavor::LinuxIp; }

}  // namespace veyra::tun
