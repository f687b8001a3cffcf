/*
 * Builds and tears down the tunnel adapter and its routes through injected system bindings
 * (TunnelDeps). NewVeyraTunnel validates its input, builds the adapter configuration and removes a
 * leftover adapter when it can. It then creates the interface, brings it up, sets DNS, finds the
 * default gateway, adds the server's bypass route and the subnet route, and flushes the resolver
 * cache. When a required step fails, Close runs: it deletes both routes and closes the interface.
 * Every route command goes through run() and deps_.run_command. The gateway found at start-up is
 * kept in defaultGatewayIPv4_ for the bypass route and for RepointServerRoute. Read, Write and the
 * adapter queries forward to the interface.
 */
#include "client/tun/tunnel.h"

#include <utility>

#include "shared/log/log.h"

namespace veyra::tun {

std::vector<IP> TunnelDNSServers() {
  // Both resolvers are returned in 16-byte form.
  return {IP::V4(8, 8, 8, 8).To16(), IP::V4(1, 1, 1, 1).To16()};
}

namespace {

std::string serverText(const std::optional<UDPAddr>& server) {
  // Lets the log line show a missing server as "<nil>".
  return server ? server->String() : "<nil>";
}

}  // namespace

VeyraTunnel::VeyraTunnel(std::unique_ptr<adapter::CorvelInterface> iface, IP address,
                         std::optional<IPNet> cidr, TunnelDeps deps)
    : CorvelInterface_(std::move(iface)),
      address_(std::move(address)),
      cidr_(std::move(cidr)),
      deps_(std::move(deps)) {
  // The adapter name is the device that Linux subnet routes name. It falls back to kAdapterName
  // when there is no interface or the interface reports no name or an empty one.
  if (CorvelInterface_) {
    if (auto name = CorvelInterface_->GetAdapterName()) adapterName_ = *name;
  }
  if (adapterName_.empty()) adapterName_ = kAdapterName;
}

VeyraTunnel::~VeyraTunnel() = default;

Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP& address,
                                                    const std::optional<IPNet>& subnet,
                                                    const std::optional<UDPAddr>& server,
                                                    TunnelDeps deps) {
  log::Debugf("[TUNNEL-WIN] Creating and initializing new tunnel instance.");
  if (address.Empty() || !subnet) return Fail("NewVeyraTunnel requires a valid IP and CIDR");

  adapter::UnicastConfig unicast;
  unicast.IP = address;
  unicast.IPNet = *subnet;
  unicast.DadState = 4;
  auto config = adapter::New({
      adapter::WithMTU(kTunnelMTU),
      adapter::WithAdapterName(std::string(kAdapterName)),
      adapter::WithAdapterType(adapter::AdapterTypeTUN),
      adapter::WithAdapterTypeName(std::string(kAdapterTypeName)),
      adapter::WithDriverType(adapter::DriverTypeWintun),
      adapter::WithGUIDStr(std::string(kAdapterGUID)),
      adapter::WithUnicastConfig(unicast),
  });
  if (!config) return Fail(Error::Wrap(config.error(), "interface config failed"));

  // All four required bindings are checked before anything touches the system. The
  // leftover-adapter remover is optional.
  if (!deps.new_interface || !deps.run_command || !deps.discover_gateway || !deps.flush_dns) {
    return Fail(Error::Wrap(Error("the tunnel's system bindings are incomplete"),
                            "interface create failed"));
  }
  // A crashed run's adapter holds our name and GUID: the new one could not be made.
  if (deps.remove_leftover_adapter) {
    // An error here is only logged and creation goes on. true means an adapter was removed; false
    // means there was none.
    if (auto removed = deps.remove_leftover_adapter(kAdapterName); !removed) {
      log::Warnf("[TUNNEL-WIN] Could not remove the adapter {} of an earlier run: {}", kAdapterName,
                 removed.error());
    } else if (*removed) {
      log::Infof("[TUNNEL-WIN] Removed the adapter {} left behind by an earlier run.",
                 kAdapterName);
    }
  }
  auto iface = deps.new_interface(*config);
  if (!iface) return Fail(Error::Wrap(iface.error(), "interface create failed"));

  // deps is moved into the tunnel here, so every later step must use t->deps_.
  auto t = std::make_shared<VeyraTunnel>(std::move(*iface), address, subnet, std::move(deps));
  log::Infof("[TUNNEL-WIN] Initializing with IP={} CIDR={} Server={}", address.String(),
             subnet->String(), serverText(server));

  log::Debugf("[TUNNEL-WIN] 2. Setting interface status to UP...");
  if (auto st = t->CorvelInterface_->SetStatus(adapter::StatusUp); !st) {
    log::Errorf("[TUNNEL-WIN] Failed to set interface up: {}", st.error());
    (void)t->Close(server);
    return Fail(Error::Wrap(st.error(), "failed to set interface up"));
  }

  log::Debugf("[TUNNEL-WIN] 3. Setting DNS servers...");
  adapter::DNSConfig dns;
  dns.DnsServers = TunnelDNSServers();
  // A DNS failure is only a warning; the tunnel still comes up.
  if (auto st = t->CorvelInterface_->SetDNS(dns); !st) {
    log::Warnf("[TUNNEL-WIN] Failed to set DNS servers: {}", st.error());
  }

  log::Debugf("[TUNNEL-WIN] 4. Discovering default gateway...");
  // The gateway must be stored before the bypass route is added, because addServerBypassRoute
  // reads defaultGatewayIPv4_.
  auto gateway = t->deps_.discover_gateway();
  if (!gateway) {
    log::Errorf("[TUNNEL-WIN] Failed to discover gateway: {}", gateway.error());
    (void)t->Close(server);
    return Fail(gateway.error());
  }
  t->defaultGatewayIPv4_ = *gateway;
  log::Infof("[TUNNEL-WIN] Discovered default gateway: {}", gateway->String());

  // With no server there is no bypass route, and Close(server) then skips deleting one.
  if (server) {
    log::Debugf("[TUNNEL-WIN] 5. Adding server bypass route...");
    if (auto st = t->addServerBypassRoute(server->ip); !st) {
      (void)t->Close(server);
      return Fail(st.error());
    }
  }

  log::Debugf("[TUNNEL-WIN] 6. Adding LAN subnet route...");
  if (auto st = t->addSubnetRoute(); !st) {
    (void)t->Close(server);
    return Fail(st.error());
  }

  log::Debugf("[TUNNEL-WIN] Flushing DNS cache...");
  (void)t->flushDNS();

  log::Infof("[TUNNEL-WIN] Initialization complete.");
  return t;
}

Status VeyraTunnel::run(const Command& c) {
  // The error wording follows that of a failed program launch.
  if (!deps_.run_command) return Fail(NewError("exec: \"{}\": no command runner", c.program));
  return deps_.run_command(c.program, c.args);
}

Status VeyraTunnel::flushDNS() {
  if (!deps_.flush_dns) return Fail("no resolver cache to flush");
  return deps_.flush_dns();
}

Status VeyraTunnel::addServerBypassRoute(const IP& server) {
  log::Debugf(
      "[TUNNEL-WIN] Adding server bypass route: route add {} mask 255.255.255.255 {} "
      "metric 5",
      server.String(), defaultGatewayIPv4_.String());
  // Clears a host route an earlier run may have left behind; failing is the normal case.
  (void)run(ServerRouteDelete(deps_.route_flavor, server));
  // Traffic to the server leaves through the physical gateway instead of the tunnel.
  return run(ServerRouteAdd(deps_.route_flavor, server, defaultGatewayIPv4_));
}

// Returns false when the gateway is unchanged. Otherwise it records the new gateway, re-adds the
// bypass route through it and returns true. A failure to discover the gateway or to add the route
// is returned as an error.
Result<bool> VeyraTunnel::RepointServerRoute(const UDPAddr& server) {
  auto gateway = deps_.discover_gateway();
  if (!gateway) return Fail(gateway.error());
  if (*gateway == defaultGatewayIPv4_) return false;
  log::Infof("[TUNNEL-WIN] Default gateway changed from {} to {}; moving the server route.",
             defaultGatewayIPv4_.String(), gateway->String());
  defaultGatewayIPv4_ = *gateway;
  if (auto r = addServerBypassRoute(server.ip); !r) return Fail(r.error());
  return true;
}

Status VeyraTunnel::addSubnetRoute() {
  if (!cidr_) return Fail("NewVeyraTunnel requires a valid IP and CIDR");
  auto s = DescribeSubnet(*cidr_);
  if (!s) return Fail(s.error());
  log::Debugf("[TUNNEL-WIN] Adding subnet route: route add {} mask {} {} metric 5", s->network,
              s->dotted_mask, address_.String());
  // The command is built before the Windows clean-up delete, so a subnet that cannot be described
  // fails before any command runs.
  auto cmd = SubnetRouteAdd(deps_.route_flavor, *cidr_, address_, adapterName_);
  if (!cmd) return Fail(cmd.error());
  if (deps_.route_flavor == RouteFlavor::WindowsRoute) {
    // A run that was killed left its subnet route behind, and `route add` refuses a route
    // that exists; failing is the normal case. (`ip route replace` needs no such step.)
    if (auto del = SubnetRouteDelete(deps_.route_flavor, *cidr_, adapterName_)) (void)run(*del);
  }
  return run(*cmd);
}

// Every step is best effort and its result is ignored. The subnet delete is skipped when there is
// no subnet or it cannot be described.
void VeyraTunnel::ResetRoutes(const std::optional<UDPAddr>& server) {
  log::Infof("[TUNNEL-WIN] Resetting routes...");
  if (cidr_) {
    if (auto s = DescribeSubnet(*cidr_)) {
      log::Debugf("[TUNNEL-WIN] Deleting subnet route: route delete {} mask {}", s->network,
                  s->dotted_mask);
      if (auto cmd = SubnetRouteDelete(deps_.route_flavor, *cidr_, adapterName_)) (void)run(*cmd);
    }
  }
  if (server) {
    log::Debugf("[TUNNEL-WIN] Deleting server bypass route: route delete {}", server->ip.String());
    (void)run(ServerRouteDelete(deps_.route_flavor, server->ip));
  }
  log::Debugf("[TUNNEL-WIN] Flushing DNS cache after reset.");
  (void)flushDNS();
}

// Only the interface's close can fail this call; route reset never does. With no interface the
// result is Ok.
Status VeyraTunnel::Close(const std::optional<UDPAddr>& server) {
  ResetRoutes(server);
  log::Debugf("Tunnel closed");
  if (!CorvelInterface_) return Ok();
  return CorvelInterface_->Close();
}

Result<size_t> VeyraTunnel::Read(std::span<uint8_t> buf) {
  // Each forwarder below fails with ErrCannotFindAdapter when the tunnel holds no interface.
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->Read(buf);
}

Result<size_t> VeyraTunnel::TryRead(std::span<uint8_t> buf) {
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->TryRead(buf);
}

Result<size_t> VeyraTunnel::Write(std::span<const uint8_t> packet) {
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->Write(packet);
}

Result<adapter::GUID> VeyraTunnel::GetAdapterGUID() {
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->GetAdapterGUID();
}

Result<int> VeyraTunnel::GetAdapterIndex() {
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->GetAdapterIndex();
}

Result<adapter::LUID> VeyraTunnel::GetAdapterLUID() {
  if (!CorvelInterface_) return Fail(adapter::ErrCannotFindAdapter());
  return CorvelInterface_->GetAdapterLUID();
}

}  // namespace veyra::tun
