/*
 * Windows builds plan their routes for the `route` tool.
 */
#include "client/tun/tunnel.h"

namespace veyra::tun {

RouteFlavor NativeRouteFlavor() { return RouteFlavor::WindowsRoute; }

}  // namespace veyra::tun
