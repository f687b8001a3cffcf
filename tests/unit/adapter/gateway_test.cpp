/*
 * Tests GatewayFromProcNetRoute, which reads the text of the Linux /proc/net/route table and
 * returns the gateway of the best default route, or the ErrNoGateway sentinel when none qualifies.
 * Addresses and masks in that table are hexadecimal in little-endian byte order, and flags combine
 * RTF_UP (1), RTF_GATEWAY (2) and RTF_HOST (4).
 */
#include "adapter/gateway/gateway.h"

#include <gtest/gtest.h>

namespace veyra::adapter {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Prepends the column header row and ends each row with a newline; a table holding only the header
// yields no gateway.
std::string table(std::initializer_list<const char*> rows) {
  std::string t = kHeader;
  for (const char* r : rows) t += std::string(r) + "\n";
  return t;
}

TEST(GatewayFromProcNetRoute, PicksTheDefaultRouteThroughAGateway) {
  // eth0: default via 192.168.1.1 metric 100; 192.168.1.0/24 on link.
  auto gw = GatewayFromProcNetRoute(table({
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0",
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
  }));
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(gw->String(), "192.168.1.1");
  EXPECT_EQ(gw->Size(), 4u);
}

// Worked: eth0 and eth1 both have metric 100, below wlan0's 600; eth0 comes first, and 010010AC
// read in reverse byte order is 172.16.0.1.
TEST(GatewayFromProcNetRoute, LowestMetricWinsAndTiesGoToTheFirst) {
  auto gw = GatewayFromProcNetRoute(table({
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0",
      "eth0\t00000000\t010010AC\t0003\t0\t0\t100\t00000000\t0\t0\t0",
      "eth1\t00000000\t010011AC\t0003\t0\t0\t100\t00000000\t0\t0\t0",
  }));
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->String(), "172.16.0.1");
}

TEST(GatewayFromProcNetRoute, NoGatewayCases) {
  const std::vector<std::string> tables = {
      kHeader,
      "",
      // on-link default route (no gateway flag), a route that is not up, a host route
      table({"tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0",
             "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0",
             "eth0\t0200080A\t0101A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0"}),
      // garbage lines are skipped, not fatal
      table({"eth0 zz yy", "eth0\t00000000\t0101A8C0"}),
  };
  for (const auto& t : tables) {
    auto gw = GatewayFromProcNetRoute(t);
    ASSERT_FALSE(gw) << t;
    EXPECT_TRUE(Is(gw.error(), ErrNoGateway())) << t;
    EXPECT_EQ(gw.error().Text(), "no gateway found");
  }
}

}  // namespace
}  // namespace veyra::adapter
