/*
 * Builds route commands as a program name plus an argument list, without running them.
 * DescribeSubnet turns an IPv4 subnet into its network address, dotted mask and mask bytes. Both
 * subnet builders call it, then choose the Windows or the Linux form. The Linux form also needs a
 * prefix length, which adapter::PrefixLengthFromMask derives from the mask bytes. Every command
 * that carries a metric uses kRouteMetric as text.
 */
#include "client/tun/routes.h"

#include <algorithm>
#include <array>

#include "adapter/ip_config.h"

namespace veyra::tun {

namespace {

// kRouteMetric is 5, so this returns "5".
std::string metric() { return std::to_string(kRouteMetric); }

// "<net>/<prefix>"; a mask with holes has no prefix ("invalid subnet mask: ffff00ff").
Result<std::string> linuxDestination(const SubnetText& s) {
  auto prefix = adapter::PrefixLengthFromMask(s.mask);
  if (!prefix) return Fail(prefix.error());
  return fmt::format("{}/{}", s.network, *prefix);
}

}  // namespace

Result<SubnetText> DescribeSubnet(const IPNet& cidr) {
  if (!cidr.ip.IsV4()) {
    return Fail(NewError("the route plan handles IPv4 only: {}", cidr.ip.String()));
  }
  const auto mask = cidr.Mask();
  if (mask.size() < 4) {
    return Fail(NewError("subnet mask {} cannot be written in dotted form", HexString(mask)));
  }
  std::array<uint8_t, 4> m;
  // For example, a 16-byte mask of twelve 0xff bytes followed by ff ff ff 00 is read from its last
  // four bytes, giving 255.255.255.0.
  const bool mapped = mask.size() == 16 && std::all_of(mask.begin(), mask.begin() + 12,
                                                       [](uint8_t b) { return b == 0xff; });
  std::copy_n(mapped ? mask.begin() + 12 : mask.begin(), 4, m.begin());

  const IP a4 = cidr.ip.To4();
  const auto a = a4.Bytes();
  std::array<uint8_t, 4> net;
  for (size_t i = 0; i < 4; ++i) net[i] = a[i] & m[i];

  SubnetText s;
  s.network = IP::FromBytes(net).String();
  s.dotted_mask = fmt::format("{}.{}.{}.{}", m[0], m[1], m[2], m[3]);
  s.mask = m;
  return s;
}

Command ServerRouteDelete(RouteFlavor flavor, const IP& server) {
  if (flavor == RouteFlavor::WindowsRoute) return {"route", {"delete", server.String()}};
  // The Linux delete names the /32 destination and our metric, so it removes only a host route
  // that carries metric 5.
  return {"ip", {"route", "del", server.String() + "/32", "metric", metric()}};
}

Command ServerRouteAdd(RouteFlavor flavor, const IP& server, const IP& gateway) {
  if (flavor == RouteFlavor::WindowsRoute) {
    return {
        "route",
        {"add", server.String(), "mask", "255.255.255.255", gateway.String(), "metric", metric()}};
  }
  return {
      "ip",
      {"route", "replace", server.String() + "/32", "via", gateway.String(), "metric", metric()}};
}

// On Windows the subnet is routed through the adapter's own address. On Linux it is routed by
// device name.
Result<Command> SubnetRouteAdd(RouteFlavor flavor, const IPNet& cidr, const IP& adapter_address,
                               const std::string& adapter_name) {
  auto s = DescribeSubnet(cidr);
  if (!s) return Fail(s.error());
  if (flavor == RouteFlavor::WindowsRoute) {
    return Command{
        "route",
        {"add", s->network, "mask", s->dotted_mask, adapter_address.String(), "metric", metric()}};
  }
  // This step is reached only for the Linux form, because only that form needs a prefix.
  auto dest = linuxDestination(*s);
  if (!dest) return Fail(dest.error());
  return Command{"ip", {"route", "replace", *dest, "dev", adapter_name, "metric", metric()}};
}

Result<Command> SubnetRouteDelete(RouteFlavor flavor, const IPNet& cidr,
                                  const std::string& adapter_name) {
  auto s = DescribeSubnet(cidr);
  if (!s) return Fail(s.error());
  if (flavor == RouteFlavor::WindowsRoute) {
    return Command{"route", {"delete", s->network, "mask", s->dotted_mask}};
  }
  auto dest = linuxDestination(*s);
  if (!dest) return Fail(dest.error());
  return Command{"ip", {"route", "del", *dest, "dev", adapter_name, "metric", metric()}};
}

}  // namespace veyra::tun
