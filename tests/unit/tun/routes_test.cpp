/*
 * Tests how route commands are planned for each RouteFlavor. The Windows route tool takes a
 * network address plus a dotted mask, while Linux ip route takes CIDR notation and names the
 * device for subnet routes. DescribeSubnet produces the network address and dotted mask, and the
 * tests show which masks each flavor can express.
 */
#include "client/tun/routes.h"

#include <gtest/gtest.h>

namespace veyra::tun {
namespace {

// Builds an IPNet from an address and raw mask bytes through SetMask, so the tests can supply
// masks of any length or shape.
IPNet net(IP ip, std::vector<uint8_t> mask) {
  IPNet n;
  n.ip = ip;
  SetMask(n, mask);
  return n;
}

using Args = std::vector<std::string>;

TEST(RoutePlan, WindowsCommands) {
  const IP server = IP::V4(203, 0, 113, 9);
  const IP gw = IP::V4(192, 168, 1, 1);
  EXPECT_EQ(ServerRouteDelete(RouteFlavor::WindowsRoute, server),
            (Command{"route", Args{"delete", "203.0.113.9"}}));
  EXPECT_EQ(ServerRouteAdd(RouteFlavor::WindowsRoute, server, gw),
            (Command{"route", Args{"add", "203.0.113.9", "mask", "255.255.255.255", "192.168.1.1",
                                   "metric", "5"}}));
  const IPNet subnet = net(IP::V4(192, 0, 2, 0), {255, 255, 255, 0});
  EXPECT_EQ(SubnetRouteAdd(RouteFlavor::WindowsRoute, subnet, IP::V4(192, 0, 2, 10), "x").value(),
            (Command{"route", Args{"add", "192.0.2.0", "mask", "255.255.255.0", "192.0.2.10",
                                   "metric", "5"}}));
  EXPECT_EQ(SubnetRouteDelete(RouteFlavor::WindowsRoute, subnet, "x").value(),
            (Command{"route", Args{"delete", "192.0.2.0", "mask", "255.255.255.0"}}));
}

TEST(RoutePlan, LinuxCommands) {
  const IP server = IP::V4(203, 0, 113, 9);
  const IP gw = IP::V4(192, 168, 1, 1);
  EXPECT_EQ(ServerRouteDelete(RouteFlavor::LinuxIp, server),
            (Command{"ip", Args{"route", "del", "203.0.113.9/32", "metric", "5"}}));
  EXPECT_EQ(ServerRouteAdd(RouteFlavor::LinuxIp, server, gw),
            (Command{"ip", Args{"route", "replace", "203.0.113.9/32", "via", "192.168.1.1",
                                "metric", "5"}}));
  const IPNet subnet = net(IP::V4(10, 8, 0, 2), {255, 255, 255, 0});
  EXPECT_EQ(
      SubnetRouteAdd(RouteFlavor::LinuxIp, subnet, IP::V4(10, 8, 0, 2), "VeyraConnect").value(),
      (Command{"ip",
               Args{"route", "replace", "10.8.0.0/24", "dev", "VeyraConnect", "metric", "5"}}));
  EXPECT_EQ(
      SubnetRouteDelete(RouteFlavor::LinuxIp, subnet, "VeyraConnect").value(),
      (Command{"ip", Args{"route", "del", "10.8.0.0/24", "dev", "VeyraConnect", "metric", "5"}}));
}

TEST(DescribeSubnet, NetworkAddressAndDottedMask) {
  struct Case {
    IPNet cidr;
    const char* network;
    const char* mask;
  };
  const std::vector<Case> cases = {
      {net(IP::V4(192, 0, 2, 0), {255, 255, 255, 0}), "192.0.2.0", "255.255.255.0"},
      // host bits set in the address are cleared
      {net(IP::V4(192, 0, 2, 77), {255, 255, 255, 0}), "192.0.2.0", "255.255.255.0"},
      {net(IP::V4(10, 8, 3, 200), {255, 255, 252, 0}), "10.8.0.0", "255.255.252.0"},
      {net(IP::V4(10, 8, 0, 2).To16(), {255, 255, 255, 224}), "10.8.0.0", "255.255.255.224"},
      // a 16-byte mask in IPv4-mapped form is read from its IPv4 part
      {net(IP::V4(10, 8, 0, 2),
           {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0}),
       "10.8.0.0", "255.255.255.0"},
      // a mask with holes still has a dotted form
      {net(IP::V4(10, 8, 0, 2), {255, 255, 0, 255}), "10.8.0.2", "255.255.0.255"},
  };
  for (const auto& c : cases) {
    auto s = DescribeSubnet(c.cidr);
    ASSERT_TRUE(s) << c.cidr.String() << ": " << s.error().Text();
    EXPECT_EQ(s->network, c.network) << c.cidr.String();
    EXPECT_EQ(s->dotted_mask, c.mask) << c.cidr.String();
  }
}

TEST(DescribeSubnet, WhatCannotBeRouted) {
  IPNet shortMask;
  shortMask.ip = IP::V4(10, 8, 0, 2);
  const uint8_t two[2] = {255, 255};
  SetMask(shortMask, two);
  // A two-byte mask fits neither the 4-byte nor the 16-byte form, and an IPv6 network has no
  // dotted IPv4 form, so both return errors.
  EXPECT_FALSE(DescribeSubnet(shortMask));
  EXPECT_FALSE(DescribeSubnet(net(*IP::Parse("fd00::1"), std::vector<uint8_t>(16, 0xff))));

  // Linux needs a prefix length: holes in the mask are refused there, not on Windows.
  const IPNet holes = net(IP::V4(10, 8, 0, 2), {255, 255, 0, 255});
  auto onLinux = SubnetRouteAdd(RouteFlavor::LinuxIp, holes, IP::V4(10, 8, 0, 2), "tun0");
  ASSERT_FALSE(onLinux);
  EXPECT_EQ(onLinux.error().Text(), "invalid subnet mask: ffff00ff");
  EXPECT_TRUE(SubnetRouteAdd(RouteFlavor::WindowsRoute, holes, IP::V4(10, 8, 0, 2), "tun0"));
}

}  // namespace
}  // namespace veyra::tun
