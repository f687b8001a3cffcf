// The server goes away under a connected client: the client closes the session by itself
// and removes its device and routes. One client namespace; a fresh server per test.
#include <signal.h>

#include <ctime>
#include <optional>
#include <regex>

#include "tests/e2e/e2e_bed.h"

namespace veyra::e2e {
namespace {

class ServerGone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SkipReason().empty()) VEYRA_BED_SKIP(SkipReason());
    auto made = Bed::Create(1);
    ASSERT_TRUE(made) << made.error().Text();
    bed_ = std::move(*made);
    auto relay = bed_->StartRelay(kCleanPort, 0, 1);
    ASSERT_TRUE(relay) << relay.error().Text();
    before_ = ReadNetState(*bed_, 0);
    auto c = bed_->StartClient(0, kCleanPort,
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    ASSERT_TRUE(client_->WaitForText("[HEADLESS] State: CONNECTED", kConnectTimeout))
        << Tail(client_->Log());
    int code = -1;
    const std::string out =
        bed_->Run(bed_->ClientNs(0), {"ping", "-n", "-c", "3", "-i", "0.1", "10.8.0.1"}, &code);
    ASSERT_EQ(code, 0) << out;
  }
  void TearDown() override {
    client_.reset();
    bed_.reset();
  }

  void expectCleanedUp() {
    const NetState now = ReadNetState(*bed_, 0);
    EXPECT_FALSE(now.device) << "VeyraConnect still exists";
    EXPECT_TRUE(RouteLines(now.routes, R"(^10\.8\.0\.0/24 )").empty()) << now.routes;
    EXPECT_TRUE(RouteLines(now.routes, R"(^198\.51\.100\.10 )").empty()) << now.routes;
    EXPECT_EQ(now.defaultRoute, before_.defaultRoute);
  }

  std::unique_ptr<Bed> bed_;
  std::unique_ptr<LabProcess> client_;
  NetState before_;
};

// The wall-clock time of the first log line holding text ("[2026-12-15T14:45:06.799Z] ...").
std::optional<std::chrono::system_clock::time_point> logTime(const std::string& log,
                                                             const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = log.rfind('\n', at);
  std::smatch m;
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 40);
  static const std::regex stamp(R"(^\[(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d+)Z\])");
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
         std::chrono::milliseconds(std::stoi(m[7]));
}

TEST_F(ServerGone, KilledServerEndsTheClientWithin25Seconds) {
  const auto killed = std::chrono::system_clock::now();
  bed_->Server()->Signal(SIGKILL);
  const auto code = client_->Wait(45s);
  ASSERT_TRUE(code.has_value()) << "still running 45 s after the server died\n"
                                << Tail(client_->Log());
  EXPECT_EQ(*code, 3) << Tail(client_->Log());
  // Pings go every 5 s and more than 20 s without a Pong end the session: the client
  // starts closing 15 to 25 s after the last Pong, which came before the kill. The
  // half second covers the ticker's wake-up on a loaded machine.
  const std::string log = client_->Log();
  const auto closing = logTime(log, "[CONN] Closing connection.");
  ASSERT_TRUE(closing.has_value()) << Tail(log);
  const double secs = std::chrono::duration<double>(*closing - killed).count();
  std::printf("the client started closing %.2f s after the server was killed\n", secs);
  EXPECT_GE(secs, 15.0);
  EXPECT_LE(secs, 25.5);
  EXPECT_NE(log.find("[HEADLESS] The session ended."), std::string::npos) << Tail(log);
  expectCleanedUp();
}

TEST_F(ServerGone, StoppedServerDisconnectsTheClientAtOnce) {
  const auto stopped = std::chrono::steady_clock::now();
  bed_->Server()->Signal(SIGTERM);
  const auto code = client_->Wait(kExitTimeout);
  ASSERT_TRUE(code.has_value()) << Tail(client_->Log());
  EXPECT_EQ(*code, 3) << Tail(client_->Log());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s) << "not the liveness limit";
  EXPECT_NE(client_->Log().find("[CLIENT] Received Disconnect."), std::string::npos)
      << Tail(client_->Log());
  expectCleanedUp();
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) { return veyra::e2e::RunSupervised(argc, argv); }
