#include "adapter/gateway/gateway.h"
#include "adapter/interface.h"
#include "adapter/wintun/wintun.h"
#include "client/tun/tunnel.h"
#include "shared/utils/dns.h"
#include "shared/utils/exec.h"

namespace veyra::tun {

// The real system: the adapter library, the command runner with the `route` command, gateway
// discovery and the resolver-cache flush.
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
  d.route_flavor = RouteFlavor::WindowsRoute;
  d.remove_leftover_adapter = [](std::string_view name) {
    return adapter::wintun::RemoveLeftoverAdapter(name);
  };
  return d;
}

}  // namespace veyra::tun
