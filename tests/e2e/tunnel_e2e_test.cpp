// The client and the reference server end to end, with real devices, routes and `ping`:
// two client namespaces and a server namespace (see e2e_bed.h), one server and two relays
// (clean, and 5% loss each way) shared by every test here.
#include <signal.h>

#include <regex>
#include <thread>

#include "tests/e2e/e2e_bed.h"

namespace veyra::e2e {
namespace {

constexpr const char* kConnected = "[HEADLESS] State: CONNECTED";
constexpr const char* kSubnetRoute = R"(^10\.8\.0\.0/24 dev VeyraConnect .*metric 5)";
constexpr const char* kAnySubnetRoute = R"(^10\.8\.0\.0/24 )";
constexpr const char* kHostRoute = R"(^198\.51\.100\.10 )";

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SkipReason().empty()) return;
    auto made = Bed::Create(2);
    if (!made) {
      setUpError_ = made.error().Text();
      return;
    }
    bed_ = made->release();
    auto clean = bed_->StartRelay(kCleanPort, 0, 1);
    auto lossy = bed_->StartRelay(kLossyPort, kLossEachWay, 6);
    if (!clean || !lossy) setUpError_ = (!clean ? clean.error() : lossy.error()).Text();
    if (lossy) lossyRelay_ = *lossy;
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    if (!SkipReason().empty()) VEYRA_BED_SKIP(SkipReason());
    ASSERT_TRUE(setUpError_.empty()) << setUpError_;
    before_ = ReadNetState(*bed_, 0);
  }

  // Starts client i and waits until it reports the tunnel up.
  std::unique_ptr<LabProcess> connect(int i, int port, const std::string& tag) {
    auto c = bed_->StartClient(i, port, tag);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->WaitForText(kConnected, kConnectTimeout)) << Tail((*c)->Log());
    return std::move(*c);
  }

  // SIGTERM; the client ends with code 0 after closing the tunnel.
  static void stop(LabProcess& c) {
    c.Signal(SIGTERM);
    const auto code = c.Wait(kExitTimeout);
    ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM\n" << Tail(c.Log());
    EXPECT_EQ(*code, 0) << Tail(c.Log());
  }

  // count pings from client to `to` with a short interval; every one is sent and answered.
  static void expectEveryPingAnswered(int client, const std::string& to, int count) {
    int code = -1;
    const std::string out =
        bed_->Run(bed_->ClientNs(client),
                  {"ping", "-n", "-c", std::to_string(count), "-i", "0.05", "-W", "10", to}, &code);
    const testing::PingSummary p = testing::ParsePing(out);
    EXPECT_EQ(p.sent, count) << "to " << to << "\n" << out;
    EXPECT_EQ(p.received, count) << "to " << to << "\n" << out;
  }

  static Bed* bed_;
  static std::string setUpError_;
  static LabProcess* lossyRelay_;
  NetState before_;
};

Bed* EndToEnd::bed_ = nullptr;
std::string EndToEnd::setUpError_;
LabProcess* EndToEnd::lossyRelay_ = nullptr;

TEST_F(EndToEnd, ConnectedClientRoutesTheSubnetPingsAndCleansUpOnSigterm) {
  ASSERT_FALSE(before_.device);
  ASSERT_NE(before_.defaultRoute.find("default via 192.0.2.1 "), std::string::npos)
      << before_.defaultRoute;
  auto c = connect(0, kCleanPort, "routes");
  ASSERT_TRUE(c);

  const NetState up = ReadNetState(*bed_, 0);
  EXPECT_TRUE(up.device);
  EXPECT_EQ(RouteLines(up.routes, kSubnetRoute).size(), 1u) << up.routes << Tail(c->Log());
  const std::string dev = bed_->Lab().ClientDevice(0);
  const auto host = RouteLines(up.routes, kHostRoute);
  ASSERT_EQ(host.size(), 1u) << up.routes;
  EXPECT_TRUE(std::regex_search(
      host[0], std::regex("^198\\.51\\.100\\.10 via 192\\.0\\.2\\.1 dev " + dev + " .*metric 5")))
      << host[0];
  EXPECT_EQ(up.defaultRoute, before_.defaultRoute) << "the default route is never changed";

  expectEveryPingAnswered(0, "10.8.0.1", 20);

  stop(*c);
  expectCleanedUp(*bed_, 0, before_);
  const std::string log = c->Log();
  EXPECT_NE(log.find("[HEADLESS] State: DISCONNECTED"), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("[TUNNEL-WIN] Resetting routes..."), std::string::npos) << Tail(log);
}

TEST_F(EndToEnd, FivePercentLossEachWayLosesNoPing) {
  auto c = connect(0, kLossyPort, "lossy");
  ASSERT_TRUE(c);
  expectEveryPingAnswered(0, "10.8.0.1", 100);
  stop(*c);
  expectCleanedUp(*bed_, 0, before_);

  // The relay really dropped datagrams both ways (it prints its counters when it ends).
  lossyRelay_->Signal(SIGTERM);
  ASSERT_TRUE(lossyRelay_->Wait(kExitTimeout).has_value());
  const std::string counters = lossyRelay_->Log();
  std::smatch up, down;
  ASSERT_TRUE(std::regex_search(counters, up, std::regex(R"(up in=(\d+) out=\d+ dropped=(\d+))")))
      << counters;
  ASSERT_TRUE(
      std::regex_search(counters, down, std::regex(R"(down in=(\d+) out=\d+ dropped=(\d+))")))
      << counters;
  EXPECT_GE(std::stoi(up[2]), 2) << counters;
  EXPECT_GE(std::stoi(down[2]), 2) << counters;
  std::printf("relay: %s", counters.c_str());
}

TEST_F(EndToEnd, KilledClientLeavesAHostRouteThatTheNextStartReplaces) {
  auto first = connect(0, kCleanPort, "killed");
  ASSERT_TRUE(first);
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(kExitTimeout).has_value());

  // The kernel removes the device (and the routes on it) with the last descriptor; the
  // host route on the old gateway stays behind.
  NetState stale = ReadNetState(*bed_, 0);
  for (int i = 0; i < 100 && stale.device; ++i) {
    std::this_thread::sleep_for(50ms);
    stale = ReadNetState(*bed_, 0);
  }
  EXPECT_FALSE(stale.device);
  ASSERT_EQ(RouteLines(stale.routes, kHostRoute).size(), 1u) << stale.routes;

  auto second = connect(0, kCleanPort, "restarted");
  ASSERT_TRUE(second);
  const NetState up = ReadNetState(*bed_, 0);
  EXPECT_EQ(RouteLines(up.routes, kHostRoute).size(), 1u) << up.routes;
  EXPECT_EQ(RouteLines(up.routes, kSubnetRoute).size(), 1u) << up.routes;
  const std::string log = second->Log();
  const size_t del = log.find("Running command: ip route del 198.51.100.10/32");
  const size_t add = log.find("Running command: ip route replace 198.51.100.10/32 via 192.0.2.1");
  EXPECT_NE(del, std::string::npos) << Tail(log);
  EXPECT_NE(add, std::string::npos) << Tail(log);
  EXPECT_LT(del, add) << "the stale host route is removed before the new one is added";
  expectEveryPingAnswered(0, "10.8.0.1", 5);

  stop(*second);
  expectCleanedUp(*bed_, 0, before_);
}

TEST_F(EndToEnd, TwoClientsPingEachOtherThroughTheServer) {
  auto a = connect(0, kCleanPort, "peer-a");
  auto b = connect(1, kCleanPort, "peer-b");
  ASSERT_TRUE(a && b);
  const std::string addrA = TunnelAddress(*bed_, 0);
  const std::string addrB = TunnelAddress(*bed_, 1);
  ASSERT_FALSE(addrA.empty());
  ASSERT_FALSE(addrB.empty());
  ASSERT_NE(addrA, addrB);

  expectEveryPingAnswered(0, addrB, 10);
  expectEveryPingAnswered(1, addrA, 10);
  // The namespaces are joined only through the server: without the tunnel there is no path.
  int code = -1;
  (void)bed_->Run(bed_->ClientNs(0),
                  {"ping", "-n", "-c", "1", "-W", "1", testing::Lab::ClientAddress(1)}, &code);
  EXPECT_NE(code, 0) << "client namespaces reach each other outside the tunnel";

  stop(*a);
  stop(*b);
  expectCleanedUp(*bed_, 0, before_);
  const NetState other = ReadNetState(*bed_, 1);
  EXPECT_FALSE(other.device);
  EXPECT_TRUE(RouteLines(other.routes, kAnySubnetRoute).empty()) << other.routes;
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) { return veyra::e2e::RunSupervised(argc, argv); }
