/*
 * Supplies a tunnel factory that builds real adapters by passing its arguments to
 * tun::NewVeyraTunnel.
 */
#include "client/core/tunnel_factory.h"

namespace veyra::core {

TunnelFactory NativeTunnelFactory() {
  return [](const IP& address, const std::optional<IPNet>& subnet,
            const std::optional<UDPAddr>& server) {
    return tun::NewVeyraTunnel(address, subnet, server);
  };
}

}  // namespace veyra::core
