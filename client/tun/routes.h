// The route plan of the tunnel as data: which commands add and delete the server's host
// route and the assigned subnet's route, for the route tool of each OS.
//
//   Windows (`route`):                              Linux (`ip`):
//   route delete <server>                           ip route del <server>/32 metric 5
//   route add <server> mask 255.255.255.255 <gw>    ip route replace <server>/32 via <gw>
//         metric 5                                        metric 5
//   route add <net> mask <dotted> <adapter addr>    ip route replace <net>/<prefix>
//         metric 5                                        dev <adapter name> metric 5
//   route delete <net> mask <dotted>                ip route del <net>/<prefix>
//                                                         dev <adapter name> metric 5
//
// Neither route is persistent and the default route is never touched. IPv4 only. On Linux
// the deletions name our metric (and device), so they never take away a route the user
// made; `replace` makes the adds idempotent.
//
// Pure functions; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::tun {

enum class RouteFlavor { WindowsRoute, LinuxIp };

struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

inline constexpr int kRouteMetric = 5;

// The assigned subnet in the forms the commands use.
struct SubnetText {
  std::string network;      // the address with every host bit cleared: "192.0.2.0"
  std::string dotted_mask;  // "255.255.255.0"
  std::array<uint8_t, 4> mask{};
};
// Fails for a subnet that is not IPv4 or whose mask has fewer than four bytes. A 16-byte
// mask in IPv4-mapped form (twelve 0xff bytes first) is read from its last four bytes,
// any other mask from its first four.
Result<SubnetText> DescribeSubnet(const IPNet& cidr);

Command ServerRouteDelete(RouteFlavor flavor, const IP& server);
Command ServerRouteAdd(RouteFlavor flavor, const IP& server, const IP& gateway);
// adapter_address serves the Windows form, adapter_name the Linux one. The Linux form
// needs a prefix: a mask with holes fails with "invalid subnet mask: <mask>".
Result<Command> SubnetRouteAdd(RouteFlavor flavor, const IPNet& cidr, const IP& adapter_address,
                               const std::string& adapter_name);
Result<Command> SubnetRouteDelete(RouteFlavor flavor, const IPNet& cidr,
                                  const std::string& adapter_name);

}  // namespace veyra::tun
