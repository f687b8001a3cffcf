#include "adapter/gateway/gateway_windows.h"

#include "adapter/gateway/gateway.h"

namespace veyra::adapter {

Result<IP> discoverGatewayWith(const winapi::IpHelperFunctions& ip, int family) {
  auto list = winapi::GetAdapterList(ip, static_cast<ULONG>(family), GAA_FLAG_INCLUDE_GATEWAYS,
                                     kAdapterListFirstSize);
  if (!list) return Fail(list.error());
  for (const IP_ADAPTER_ADDRESSES* a = list->First(); a != nullptr; a = a->Next) {
    const IP_ADAPTER_GATEWAY_ADDRESS_LH* gw = a->FirstGatewayAddress;
    if (gw == nullptr) continue;
    const SOCKET_ADDRESS& sa = gw->Address;
    if (sa.lpSockaddr == nullptr) continue;
    if (sa.lpSockaddr->sa_family == AF_INET &&
        sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
      return IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    }
    if (sa.lpSockaddr->sa_family == AF_INET6 &&
        sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
      return IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
    // An entry that is neither a whole IPv4 nor a whole IPv6 address names no gateway we
    // could route through: look further down the list.
  }
  return Fail(ErrNoGateway());
}

Result<IP> discoverGateway(int family) { return discoverGatewayWith(winapi::IpHelper(), family); }

}  // namespace veyra::adapter
