// The server goes away under a connected client started with --no-reconnect: the client
// closes the session by itself and removes its device and routes. One client namespace; a
// fresh server per test. (Re-dialling is tested in reconnect_e2e_test.)
#include <signal.h>

#include <optional>

#include "tests/e2e/e2e_bed.h"
#include "tests/support/log_lines.h"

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
                               ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               {"--no-reconnect"});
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

  std::unique_ptr<Bed> bed_;
  std::unique_ptr<LabProcess> client_;
  NetState before_;
};

// The wall-clock time of the first log line holding text.
std::optional<std::chrono::system_clock::time_point> logTime(const std::string& log,
                                                             const std::string& text) {
  for (const testing::LogLine& l : testing::ParseLogLines(log)) {
    if (l.message.find(text) != std::string::npos) return testing::LogLineTime(l);
  }
  return std::nullopt;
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
  expectCleanedUp(*bed_, 0, before_);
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
  expectCleanedUp(*bed_, 0, before_);
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) { return veyra::e2e::RunSupervised(argc, argv); }
