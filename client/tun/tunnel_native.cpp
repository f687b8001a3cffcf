#include "adapter/gateway/gateway.h"
#include "adapter/interface.h"
#include "client/tun/tunnel.h"
#include "shared/utils/dns.h"
#include "shared/utils/exec.h"

namespace veyra::tun {

// The real system: the adapter library, the command runner with the route tool, gateway discovery
// and the resolver-cache flush.
TunnelDeps NativeTunnelDeps() {
  TunnelDeps d;
  d.new_interface = [](const adapter::Config& config) {
    return adapter::NewCorvelInterface(&config);
  };
  d.run_command = [](std::string_view program, const std::vector<std::string>& args) {
    return utils::ExecCommand(program, args);
  };
  d.discover_gateway = [] { return adapter::DiscoverGatewayIPv4(); };
  d.flush_dns = [] { return utils::FlushDNS(); };
  d.route_flavor = NativeRouteFlavor();
  return d;
}

// Apart from tunnel.cpp so that tests, which bring their own system, link without the OS
// bindings.
Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP& address,
                                                    const std::optional<IPNet>& subnet,
                                                    const std::optional<UDPAddr>& server) {
  return NewVeyraTunnel(address, subnet, server, NativeTunnelDeps());
}

}  // namespace veyra::tun
