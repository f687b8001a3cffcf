// The adapter front on Windows: Wintun and TAP-Windows bindings, and the adapter's IP
// settings through the IP Helper functions (bound by name; a function the system lacks is
// an error value, never the end of the process). NativePlatform() is this with the
// system's functions; tests hand in a table of their own.
//
// Windows only. Thread safety: as AdapterPlatform (platform.h).
#pragma once

#include <memory>

#include "adapter/platform.h"
#include "adapter/winapi/iphlpapi.h"

namespace veyra::adapter {

// ip must outlive the platform.
std::unique_ptr<AdapterPlatform> NewWindowsPlatform(const winapi::IpHelperFunctions& ip);

// CreateUnicastIpAddressEntry's answer when the address is already on the adapter.
inline constexpr DWORD kErrorObjectAlreadyExists = 5010;

}  // namespace veyra::adapter
