// How the session brings up its virtual adapter after the server's Accept. The product
// passes NativeTunnelFactory() (the real adapter, routes and DNS of this machine); tests
// pass a factory that builds real VeyraTunnels over in-memory adapters.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/tun/tunnel.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::core {

// Called on the connection controller's thread with the assigned address and subnet and
// the tunnel server's address; returns the tunnel or the bring-up's error (after removing
// whatever it made).
using TunnelFactory = std::function<Result<std::shared_ptr<tun::VeyraTunnel>>(
    const IP& address, const std::optional<IPNet>& subnet, const std::optional<UDPAddr>& server)>;

// tun::NewVeyraTunnel with the real system. In its own library (veyra_core_native) so that
// code that never brings up a real adapter links without the platform's bindings.
TunnelFactory NativeTunnelFactory();

}  // namespace veyra::core
