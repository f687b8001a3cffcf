#include "adapter/gateway/gateway_windows.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "adapter/gateway/gateway.h"
#include "shared/base/win32.h"

namespace veyra::adapter {

namespace {

struct InterfaceState {
  bool up = false;
  ULONG metric = 0;  // the interface's metric for the family, added to every route's own
};

// The next hop of a route as an address of the family, or nullopt when the route has none
// (an on-link route) or it is of another family.
std::optional<IP> nextHop(const SOCKADDR_INET& hop, int family) {
  if (hop.si_family != family) return std::nullopt;
  std::span<const uint8_t> bytes;
  if (family == AF_INET) {
    bytes = {reinterpret_cast<const uint8_t*>(&hop.Ipv4.sin_addr), 4};
  } else if (family == AF_INET6) {
    bytes = {reinterpret_cast<const uint8_t*>(&hop.Ipv6.sin6_addr), 16};
  } else {
    return std::nullopt;
  }
  bool zero = true;
  for (uint8_t b : bytes) zero = zero && b == 0;
  if (zero) return std::nullopt;
  return IP::FromBytes(bytes);
}

}  // namespace

Result<IP> discoverGatewayWith(const winapi::IpHelperFunctions& ip, int family) {
  if (ip.GetIpForwardTable2 == nullptr) return Fail(winapi::MissingProc("GetIpForwardTable2"));
  if (ip.FreeMibTable == nullptr) return Fail(winapi::MissingProc("FreeMibTable"));

  // Which interfaces are up, and their metrics.
  auto list = winapi::GetAdapterList(ip, static_cast<ULONG>(family), kAdapterListFlags,
                                     kAdapterListFirstSize);
  if (!list) return Fail(list.error());
  std::map<uint64_t, InterfaceState> interfaces;
  for (const IP_ADAPTER_ADDRESSES* a = list->First(); a != nullptr; a = a->Next) {
    interfaces[a->Luid.Value] = {a->OperStatus == IfOperStatusUp,
                                 family == AF_INET6 ? a->Ipv6Metric : a->Ipv4Metric};
  }

  MIB_IPFORWARD_TABLE2* table = nullptr;
  const DWORD st = ip.GetIpForwardTable2(static_cast<ADDRESS_FAMILY>(family), &table);
  if (st == ERROR_NOT_FOUND) return Fail(ErrNoGateway());  // no route at all
  if (st != ERROR_SUCCESS) return Fail(win32::SystemError(st));
  struct Release {
    const winapi::IpHelperFunctions& ip;
    MIB_IPFORWARD_TABLE2* t;
    ~Release() {
      if (t != nullptr) ip.FreeMibTable(t);
    }
  } release{ip, table};
  if (table == nullptr) return Fail(ErrNoGateway());

  std::optional<IP> best;
  uint64_t best_metric = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0) continue;  // not a default route
    const auto hop = nextHop(r.NextHop, family);
    if (!hop) continue;
    const auto it = interfaces.find(r.InterfaceLuid.Value);
    if (it == interfaces.end() || !it->second.up) continue;
    const uint64_t metric = uint64_t{r.Metric} + it->second.metric;
    if (!best || metric < best_metric) {
      best = *hop;
      best_metric = metric;
    }
  }
  if (!best) return Fail(ErrNoGateway());
  return *best;
}

Result<IP> discoverGateway(int family) { return discoverGatewayWith(winapi::IpHelper(), family); }

}  // namespace veyra::adapter
