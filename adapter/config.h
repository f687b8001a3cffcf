// Configuration of one virtual adapter, filled through option functions:
//   auto cfg = New({WithMTU(1350), WithAdapterName("VeyraConnect"), WithUnicastConfig(u)});
// Options are applied in order; the first that rejects its value ends New with its error.
//
// Value types; a Config is only read while an adapter is created.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapter/types/types.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter {

// Kind of adapter: layer 3 (bare IP packets) or layer 2 (TAP driver only).
enum AdapterType : int {
  AdapterTypeTUN = 0,
  AdapterTypeTAP = 1,
};

// Which driver binding creates the adapter. On Linux, DriverTypeWintun is served by the
// kernel's TUN driver (the same layer-3 packet service) and DriverTypeOpenVPN is refused.
enum DriverType : int {
  DriverTypeWintun = 0,
  DriverTypeOpenVPN = 1,
};

// The adapter's own address.
struct UnicastConfig {
  std::optional<veyra::IPNet> IPNet;  // network and mask; the prefix length comes from the mask
  veyra::IP Gateway;                  // carried, read by nothing
  veyra::IP IP;                       // 4 or 16 bytes; IPv4-mapped counts as IPv4
  uint32_t DadState = 0;              // duplicate-address-detection state; 0 means 4 (preferred)
};

struct DNSConfig {
  std::string Domain;                 // may be empty
  std::vector<veyra::IP> DnsServers;  // may be empty
};

inline constexpr uint32_t kDefaultRingBuffer = 0x800000;  // 8 MiB Wintun ring

struct Config {
  std::string AdapterName = "Corvel VPN";
  std::string AdapterTypeName = "Corvel";
  GUID AdapterGUID{};  // all zero: the driver chooses
  adapter::AdapterType AdapterType = AdapterTypeTUN;
  adapter::DriverType DriverType = DriverTypeWintun;
  uint32_t RingBuffer = kDefaultRingBuffer;  // no option sets it
  int MTU = 1500;                            // 0 or less leaves the adapter's MTU alone
  std::optional<adapter::DNSConfig> DNSConfig;
  std::optional<adapter::UnicastConfig> UnicastConfig;
};

// One option: sets one field or rejects its value.
using Option = std::function<Status(Config&)>;

Option WithMTU(int mtu);                       // "MTU must be between 576 and 65535"
Option WithAdapterName(std::string name);      // "AdapterName cannot be empty"
Option WithAdapterTypeName(std::string name);  // "adapter type name cannot be empty"
Option WithAdapterType(AdapterType type);
Option WithDriverType(DriverType type);
Option WithGUIDStr(std::string text);  // ParseGUID's error, unchanged
// nullopt leaves the configuration without an address (New then refuses it).
Option WithUnicastConfig(std::optional<UnicastConfig> config);

// Defaults, then the options in order. Fails with the first rejection, or with
// "unicast configuration (IP/Net) is required" when no address was given.
Result<Config> New(const std::vector<Option>& options);

}  // namespace veyra::adapter
