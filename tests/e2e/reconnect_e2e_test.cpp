// The client comes back by itself: after a link outage, after the server was killed and
// started again, and after the default route moved to another link. The same client
// process (real TUN device, real routes) is CONNECTED again and pings pass through the
// tunnel. Prints "seconds from link back to CONNECTED" and "seconds from network change to
// CONNECTED".
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/e2e_bed.h"

namespace veyra::e2e {
namespace {

// A second link between the client and the server namespace, for the network change.
constexpr const char* kSecondClientIP = "203.0.113.2";
constexpr const char* kSecondGateway = "203.0.113.1";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SkipReason().empty()) GTEST_SKIP() << SkipReason();
    auto made = Bed::Create(1);
    ASSERT_TRUE(made) << made.error().Text();
    bed_ = std::move(*made);
    auto relay = bed_->StartRelay(kCleanPort, 0, 1);
    ASSERT_TRUE(relay) << relay.error().Text();
    auto c = bed_->StartClient(0, kCleanPort,
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    ASSERT_TRUE(client_->WaitForText("[HEADLESS] State: CONNECTED", kConnectTimeout))
        << Tail(client_->Log());
    expectPings();
  }
  void TearDown() override {
    client_.reset();
    bed_.reset();
  }

  void expectPings() {
    int code = -1;
    const std::string out = bed_->Run(
        bed_->ClientNs(0), {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "5", "10.8.0.1"}, &code);
    EXPECT_EQ(code, 0) << out << Tail(client_->Log());
  }
  // Waits until the client has said CONNECTED `times` times in all; the seconds it took.
  double waitConnected(size_t times, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (Occurrences(client_->Log(), "[HEADLESS] State: CONNECTED") >= times) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      if (!client_->Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "not CONNECTED again\n" << Tail(client_->Log());
    return -1;
  }
  void ip(const std::string& ns, std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {"ip"};
    for (const auto& a : args) argv.push_back(a);
    int code = -1;
    const std::string out = bed_->Run(ns, argv, &code);
    ASSERT_EQ(code, 0) << out;
  }

  std::unique_ptr<Bed> bed_;
  std::unique_ptr<LabProcess> client_;
};

// The cable is pulled on the far side for longer than the liveness limit, then put back:
// the session is lost, the adapter stays, and the re-dial that follows brings it back.
TEST_F(Reconnect, LinkOutageThenTheLinkBack) {
  const std::string srv = bed_->Lab().ServerNs();
  const std::string dev = bed_->Lab().ServerDevice(0);
  ip(srv, {"link", "set", dev, "down"});
  ASSERT_TRUE(client_->WaitForText("[HEADLESS] State: RECONNECTING", 40s)) << Tail(client_->Log());
  EXPECT_TRUE(ReadNetState(*bed_, 0).device) << "the adapter stays while re-dialling";
  ip(srv, {"link", "set", dev, "up"});
  const double secs = waitConnected(2, 45s);
  std::printf("seconds from link back to CONNECTED: %.2f\n", secs);
  EXPECT_TRUE(client_->Running());
  expectPings();
}

TEST_F(Reconnect, ServerKilledAndStartedAgain) {
  bed_->Server()->Signal(SIGKILL);
  ASSERT_TRUE(bed_->StartServer());
  const double secs = waitConnected(2, 50s);
  std::printf("seconds from server restart to CONNECTED: %.2f\n", secs);
  EXPECT_TRUE(client_->Running());
  expectPings();
}

// Another link takes over the default route (and the old one dies, as when the laptop
// moves from cable to Wi-Fi): the client re-points its server route at once and is back
// well before the 20 s liveness limit.
TEST_F(Reconnect, DefaultRouteMovesToASecondLink) {
  const std::string cns = bed_->ClientNs(0);
  const std::string srv = bed_->Lab().ServerNs();
  // Names need only be unique inside this run's namespaces.
  const std::string cdev = "alt0";
  const std::string sdev = "alt0s";
  int code = -1;
  std::string out = bed_->Run(
      "",
      {"ip", "link", "add", cdev, "netns", cns, "type", "veth", "peer", "name", sdev, "netns", srv},
      &code);
  ASSERT_EQ(code, 0) << out;
  ip(cns, {"addr", "add", std::string(kSecondClientIP) + "/30", "dev", cdev});
  ip(srv, {"addr", "add", std::string(kSecondGateway) + "/30", "dev", sdev});
  ip(cns, {"link", "set", cdev, "up"});
  ip(srv, {"link", "set", sdev, "up"});

  const auto changed = std::chrono::steady_clock::now();
  ip(cns, {"route", "replace", "default", "via", kSecondGateway, "dev", cdev});
  ip(srv, {"link", "set", bed_->Lab().ServerDevice(0), "down"});
  const double secs = waitConnected(2, 40s);
  const double sinceChange =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
  std::printf("seconds from network change to CONNECTED: %.2f\n", sinceChange);
  EXPECT_GE(secs, 0);
  EXPECT_LT(sinceChange, 15.0) << "waited for the liveness limit\n" << Tail(client_->Log());
  const std::string route =
      bed_->Run(cns, {"ip", "-4", "route", "show", std::string(testing::kLabServerIP)});
  EXPECT_NE(route.find(std::string("via ") + kSecondGateway), std::string::npos) << route;
  expectPings();
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) { return veyra::e2e::RunSupervised(argc, argv); }
