/*
 * Turns UnicastConfig and DNSConfig values into address bytes, prefix lengths,
 * duplicate-address-detection states and DNS settings plans, which per-OS code copies into its own
 * records.
 */
#include "adapter/ip_config.h"

#include <algorithm>
#include <bit>

namespace veyra::adapter {

bool IsIPv4Address(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

Result<UnicastAddress> UnicastAddressOf(const IP& ip) {
  const auto b = ip.Bytes();
  UnicastAddress a;
  if (IsIPv4Address(b)) {
    a.family = AddressFamily::IPv4;
    std::copy(b.end() - 4, b.end(), a.bytes.begin());
    a.len = 4;
    return a;
  }
  if (b.size() == 16) {
    a.family = AddressFamily::IPv6;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    a.len = 16;
    return a;
  }
  return Fail(NewError("invalid IP address: {}", ip.String()));
}

Result<int> PrefixLengthFromMask(std::span<const uint8_t> mask) {
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t m : mask) {
    // lead counts the byte's leading ones, and shifting them out must leave zero. So 0xf0 gives 4,
    // 0xf8 gives 5, and 0xf4 fails.
    const int lead = std::countl_one(m);
    // Every bit after the first zero must be zero as well.
    if (zero_seen ? m != 0 : static_cast<uint8_t>(m << lead) != 0) {
      return Fail(NewError("invalid subnet mask: {}", HexString(mask)));
    }
    if (!zero_seen) ones += lead;
    if (lead < 8) zero_seen = true;
  }
  // This is checked after the loop because an empty mask passes the loop with ones still 0.
  if (mask.empty()) return Fail(NewError("invalid subnet mask: {}", HexString(mask)));
  return ones;
}

uint32_t EffectiveDadState(uint32_t dad_state) { return dad_state == 0 ? 4 : dad_state; }

DnsSettingsPlan PlanDnsSettings(const DNSConfig& d) {
  DnsSettingsPlan plan;
  if (!d.Domain.empty()) {
    plan.domain = d.Domain;
    plan.flags |= kDnsSettingDomain;
  }
  if (!d.DnsServers.empty()) {
    std::string text;
    bool any_v6 = false;
    for (const IP& server : d.DnsServers) {
      if (!text.empty()) text += ',';
      text += server.String();
      // One IPv6 server is enough to set the IPv6 flag for the whole list.
      if (!IsIPv4Address(server.Bytes())) any_v6 = true;
    }
    plan.name_servers = std::move(text);
    plan.flags |= kDnsSettingNameServer;
    if (any_v6) plan.flags |= kDnsSettingIPv6;
  }
  return plan;
}

}  // namespace veyra::adapter
