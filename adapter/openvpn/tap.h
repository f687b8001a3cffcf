// What the TAP-Windows driver binding sends and where it looks, as pure values: the
// registry locations, the device path, the three control codes and their input layouts,
// and the adapter GUID read from the registry. Portable, so it is tested everywhere; the
// calls themselves are in openvpn_windows.cpp.
//
// Pure functions; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/types/types.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter::openvpn {

// The driver's component id in the network adapter class.
inline constexpr std::string_view kTapComponentId = "tap0901";
// Under HKEY_LOCAL_MACHINE, read only (KEY_READ, 0x20019).
inline constexpr std::string_view kAdapterClassKey =
    R"(SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318})";
inline constexpr std::string_view kNetworkKey =
    R"(SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318})";
inline constexpr uint32_t kRegistryReadAccess = 0x20019;

// The driver's control codes: device type 0x22, buffered, any access, function n.
constexpr uint32_t TapControlCode(uint32_t function) { return 0x22u << 16 | function << 2; }
inline constexpr uint32_t kTapGetMac = TapControlCode(1);          // 0x220004: out 6-byte MAC
inline constexpr uint32_t kTapSetMediaStatus = TapControlCode(6);  // 0x220018: in 4 bytes
inline constexpr uint32_t kTapConfigTun = TapControlCode(10);      // 0x220028: in 12 bytes

// "<kNetworkKey>\<instance id>\Connection": where the connection's "Name" lies.
std::string ConnectionKeyPath(std::string_view instance_id);
// "\\.\Global\<instance id>.tap", the identifier as the registry holds it.
std::string TapDevicePath(std::string_view instance_id);

// Set media status input: unsigned 32-bit little-endian, 1 = connected, 0 = disconnected.
std::array<uint8_t, 4> MediaStatusInput(bool connected);

// Configure-TUN input: local IPv4 address (4), network address (4), network mask (4).
// Errors: "TAP driver currently only supports IPv4 for TUN config" for an address that is
// not IPv4; "invalid TUN config data length: <number>" when the parts do not add up to 12 bytes
// (a subnet that is not IPv4 adds nothing, a 16-byte mask adds 16).
Result<std::vector<uint8_t>> TunConfigInput(const IP& address, const std::optional<IPNet>& subnet);

// Windows writes the instance identifier in braces ("{8FC6674B-...}"); the bare
// 36-character form is accepted as well. Errors are ParseGUID's.
Result<GUID> InstanceGUID(std::string_view instance_id);
// True when the identifier names the requested GUID, in either case, with or without
// braces.
bool InstanceMatchesGUID(std::string_view instance_id, const GUID& guid);

}  // namespace veyra::adapter::openvpn
