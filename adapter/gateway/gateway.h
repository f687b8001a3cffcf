// Finds the IPv4 gateway that traffic uses before the tunnel exists, so that the route to
// the tunnel server can be kept on it.
//
// Windows: the default route the system itself uses: lowest metric (route plus interface)
// among the default routes through a gateway on adapters that are up (gateway_windows.h).
// Linux: the default route of the kernel's main routing table (/proc/net/route, which is
// the calling process's network namespace): among the default routes that are up and go
// through a gateway, the one with the lowest metric, the first listed on a tie - the one
// the kernel itself uses.
//
// Nothing is logged here. Thread safety: may be called from any thread.
#pragma once

#include <string_view>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter {

// "no gateway found": one shared value, compared by identity.
const Error& ErrNoGateway();

// The IPv4 default gateway (4 bytes): discoverGateway(AF_INET).
Result<IP> DiscoverGatewayIPv4();

// The per-OS search for a gateway of one address family (the OS's AF_ value; AF_INET is 2
// everywhere).
Result<IP> discoverGateway(int family);

// Picks the default gateway from the text of /proc/net/route (header line, then one
// route per line with hexadecimal fields in the kernel's memory order). ErrNoGateway()
// when no default route through a gateway is up. Portable, so it is tested everywhere.
Result<IP> GatewayFromProcNetRoute(std::string_view table);

}  // namespace veyra::adapter
