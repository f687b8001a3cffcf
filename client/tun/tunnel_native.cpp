#include "client/tun/tunnel.h"

namespace veyra::tun {

// Apart from tunnel.cpp so that tests, which bring their own system, link without the OS
// bindings.
Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP& address,
                                                    const std::optional<IPNet>& subnet,
                                                    const std::optional<UDPAddr>& server) {
  return NewVeyraTunnel(address, subnet, server, NativeTunnelDeps());
}

}  // namespace veyra::tun
