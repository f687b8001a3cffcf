// Gateway discovery on Windows with a given set of IP Helper functions: the system's in
// discoverGateway, a fake adapter list in tests.
//
// Windows only. Thread safety: as discoverGateway.
#pragma once

#include "adapter/winapi/iphlpapi.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter {

// The first gateway address of the first adapter (in the system's order) that has one: 4
// bytes for an IPv4 socket address, 16 for IPv6. Adapters without a gateway are skipped;
// their state and metrics are not looked at. ErrNoGateway() when none has one; the system
// error of GetAdaptersAddresses unchanged when the list cannot be had.
Result<IP> discoverGatewayWith(const winapi::IpHelperFunctions& ip, int family);

// The first GetAdaptersAddresses buffer: enough for most machines, so one call usually does.
inline constexpr ULONG kAdapterListFirstSize = 15000;

}  // namespace veyra::adapter
