// The platform-independent half of the adapter's IP settings: what goes into the OS's
// address row and DNS settings record, worked out from a UnicastConfig or DNSConfig. The
// per-OS code (IP Helper rows on Windows, netlink and resolvectl on Linux) only copies
// these results into its own records.
//
// Pure functions; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "adapter/config.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter {

enum class AddressFamily { IPv4, IPv6 };

// The address as the OS row holds it: 4 bytes for IPv4 (an IPv4-mapped 16-byte address
// included), 16 bytes for IPv6.
struct UnicastAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;

  std::span<const uint8_t> Bytes() const { return {bytes.data(), len}; }
};

// "invalid IP address: %s" for anything but 4 or 16 bytes.
Result<UnicastAddress> UnicastAddressOf(const IP& ip);

// True for 4 bytes, or 16 bytes with ten zero bytes then 0xff 0xff.
bool IsIPv4Address(std::span<const uint8_t> ip);

// Leading one-bits of the mask. An empty mask, or one whose one-bits are not all at the
// front, fails with "invalid subnet mask: <mask>", the mask as lower-case hex ("ffff00ff").
Result<int> PrefixLengthFromMask(std::span<const uint8_t> mask);

// The row's duplicate-address-detection state: 0 means 4 (preferred).
uint32_t EffectiveDadState(uint32_t dad_state);

// Flag bits of the DNS interface settings record.
inline constexpr uint64_t kDnsSettingIPv6 = 0x1;        // the name servers are IPv6
inline constexpr uint64_t kDnsSettingNameServer = 0x2;  // name servers are set
inline constexpr uint64_t kDnsSettingDomain = 0x20;     // domain is set

// What SetDNS submits: the fields to replace (absent: hand back what was read) and the
// flags to OR onto the flags read.
struct DnsSettingsPlan {
  std::optional<std::string> domain;
  // "8.8.8.8,1.1.1.1": list order, one comma, no blanks; IPv4-mapped as dotted decimal.
  std::optional<std::string> name_servers;
  uint64_t flags = 0;
};
DnsSettingsPlan PlanDnsSettings(const DNSConfig& d);

}  // namespace veyra::adapter
