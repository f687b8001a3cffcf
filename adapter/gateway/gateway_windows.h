// Gateway discovery on Windows with a given set of IP Helper functions: the system's in
// discoverGateway, a fake adapter list in tests.
//
// Windows only. Thread safety: as discoverGateway.
#pragma once

#include "adapter/winapi/iphlpapi.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter {

// The gateway Windows itself sends through when no more specific route applies: among the
// default routes of GetIpForwardTable2 (prefix length 0) that go through a gateway of the
// family on an interface that GetAdaptersAddresses lists as up, the one with the lowest
// metric (the route's own plus the interface's, as Windows adds them), the first listed on
// a tie. 4 bytes for IPv4, 16 for IPv6. ErrNoGateway() when there is no such route; the
// system error unchanged when either list cannot be had; MissingProc for a function the
// system lacks.
Result<IP> discoverGatewayWith(const winapi::IpHelperFunctions& ip, int family);

// The first GetAdaptersAddresses buffer: enough for most machines, so one call usually does.
inline constexpr ULONG kAdapterListFirstSize = 15000;
// Only the adapters' state and metrics are wanted from the list.
inline constexpr ULONG kAdapterListFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

}  // namespace veyra::adapter
