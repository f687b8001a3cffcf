// VeyraTunnel: the client's virtual adapter together with the routes around it.
//
// NewVeyraTunnel first removes an adapter of our name that a crashed run left behind
// (Windows), then creates the adapter ("VeyraConnect", MTU 1350, the fixed GUID) with the
// address the server assigned, raises it, sets its DNS servers (8.8.8.8, 1.1.1.1), finds
// the machine's IPv4 default gateway, keeps the tunnel server's host route on that gateway,
// routes the assigned subnet through the adapter and flushes the resolver cache. Each
// Windows route is deleted before it is added, so routes a killed run left behind never
// stop a new bring-up. Close
// removes the routes and the adapter. The machine's default route is never changed.
//
// Ownership: the client session holds the tunnel (through the shared_ptr NewVeyraTunnel
// returns); the tunnel owns its CorvelInterface, which owns the packet service.
//
// Threads: NewVeyraTunnel and Close run on their caller's thread. After bring-up the
// outgoing pump calls Read and the connection's read loop calls Write, at the same time;
// the tunnel adds no lock. Close may come from a third thread while a Read waits: it
// ends the packet service, which makes that Read return promptly with the service's
// closed error ("tun device is closed" on Linux, "session handle is invalid or closed"
// with Wintun), and every later Read or Write fails the same way. Close never releases
// the service, so a Read racing with Close never touches freed memory; the service goes
// when the last shared_ptr to the tunnel goes. Contract for callers: every thread that
// calls Read or Write holds its own shared_ptr to the tunnel for the duration of the call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/config.h"
#include "adapter/interface.h"
#include "client/tun/routes.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::tun {

// The tunnel's fixed adapter identity and DNS servers.
inline constexpr int kTunnelMTU = 1350;
inline constexpr std::string_view kAdapterName = "VeyraConnect";
inline constexpr std::string_view kAdapterTypeName = "Veyra Tunnel";
inline constexpr std::string_view kAdapterGUID = "8fc6674b-4060-4f19-9169-1b20f740dc2d";
// Google Public DNS, then Cloudflare's resolver, as 16-byte IPv4-mapped addresses.
std::vector<IP> TunnelDNSServers();

// What the tunnel needs from the system. NativeTunnelDeps() is the real one (adapter
// library, command runner, gateway discovery, resolver flush, the OS's route tool); tests
// pass in-memory ones.
struct TunnelDeps {
  std::function<Result<std::unique_ptr<adapter::CorvelInterface>>(const adapter::Config&)>
      new_interface;
  std::function<Status(std::string_view program, const std::vector<std::string>& args)> run_command;
  std::function<Result<IP>()> discover_gateway;
  std::function<Status()> flush_dns;
  RouteFlavor route_flavor = RouteFlavor::WindowsRoute;
  // Removes an adapter of the given name that a crashed run left behind (Wintun); whether
  // there was one. Empty where nothing outlives its process (Linux: a TUN device goes with
  // its descriptor).
  std::function<Result<bool>(std::string_view name)> remove_leftover_adapter;
};
TunnelDeps NativeTunnelDeps();
// The route tool of this system: `ip` on Linux, `route` on Windows.
RouteFlavor NativeRouteFlavor();
// The clean-up of a crashed run's adapter on this system: Wintun's on Windows, none on Linux.
std::function<Result<bool>(std::string_view name)> NativeLeftoverAdapterRemoval();

class VeyraTunnel {
 public:
  // Made by NewVeyraTunnel; public so that tests can wrap an interface of their own.
  VeyraTunnel(std::unique_ptr<adapter::CorvelInterface> iface, IP address,
              std::optional<IPNet> cidr, TunnelDeps deps);
  ~VeyraTunnel();
  VeyraTunnel(const VeyraTunnel&) = delete;
  VeyraTunnel& operator=(const VeyraTunnel&) = delete;

  // Resets the routes (server's host route only when server is given), then closes the
  // adapter; returns the adapter's close result.
  Status Close(const std::optional<UDPAddr>& server);
  // Deletes both routes (as far as known) and flushes the resolver cache; never fails.
  void ResetRoutes(const std::optional<UDPAddr>& server);

  // After a change of the machine's networks: discovers the default gateway again and,
  // when it moved, puts the server's host route on the new one. Returns whether the route
  // moved; the discovery's or the route tool's error otherwise. The adapter, its address
  // and the subnet route stay. Runs on the session's monitor thread (not at the same time
  // as DefaultGatewayIPv4() on another thread).
  Result<bool> RepointServerRoute(const UDPAddr& server);

  // Pass-throughs to the CorvelInterface; "cannot find adapter" without a packet service.
  Result<size_t> Read(std::span<uint8_t> buf);
  // A packet only if one is waiting: 0 when none is (see corvelService::TryRead).
  Result<size_t> TryRead(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> packet);
  Result<adapter::GUID> GetAdapterGUID();
  Result<int> GetAdapterIndex();
  Result<adapter::LUID> GetAdapterLUID();

  const IP& DefaultGatewayIPv4() const { return defaultGatewayIPv4_; }
  const IP& Address() const { return address_; }
  const std::optional<IPNet>& CIDR() const { return cidr_; }

 private:
  friend Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP&, const std::optional<IPNet>&,
                                                             const std::optional<UDPAddr>&,
                                                             TunnelDeps);
  Status addServerBypassRoute(const IP& server);
  Status addSubnetRoute();
  Status run(const Command& c);
  Status flushDNS();

  std::unique_ptr<adapter::CorvelInterface> CorvelInterface_;
  IP defaultGatewayIPv4_;
  IP address_;
  std::optional<IPNet> cidr_;
  std::string adapterName_;  // the device's name, for the Linux route tool
  TunnelDeps deps_;
};

// Brings the tunnel up with the real system (NativeTunnelDeps()). address: as the server
// assigned it; an empty address or an absent subnet fails with "NewVeyraTunnel requires a
// valid IP and CIDR". server: the tunnel server's UDP address, or nullopt (then no host
// route is made). Errors: "interface config failed: <cause>", "interface create failed: <cause>",
// "failed to set interface up: <cause>", the gateway error unchanged ("no gateway found"), the
// command runner's error unchanged; every failure after the adapter exists closes it
// (routes reset, adapter removed) before returning.
Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP& address,
                                                    const std::optional<IPNet>& subnet,
                                                    const std::optional<UDPAddr>& server);
// The same with the given system (tests).
Result<std::shared_ptr<VeyraTunnel>> NewVeyraTunnel(const IP& address,
                                                    const std::optional<IPNet>& subnet,
                                                    const std::optional<UDPAddr>& server,
                                                    TunnelDeps deps);

}  // namespace veyra::tun
