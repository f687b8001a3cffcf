// Headless mode in this process: the runner with in-memory adapters against the reference
// server, stopped by a real SIGINT.
#include "client/headless/headless.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "tests/session/session_fixture.h"
#include "tests/support/capture.h"

namespace veyra::sessiontest {
namespace {

headless::Options Opts(const std::string& endpoint) {
  headless::Options o;
  o.endpoint = endpoint;
  o.statusInterval = 200ms;
  return o;
}

// RunHeadless with `o` on its own thread, with in-memory adapters and its output captured.
// Destroying it waits for the run to end.
struct BackgroundRun {
  explicit BackgroundRun(const headless::Options& o)
      : run(std::async(std::launch::async,
                       [this, o] { return headless::RunHeadless(o, tunnels.Factory()); })) {}

  FakeTunnels tunnels;
  testing::StdoutCapture cap;
  std::future<int> run;  // last: started when the others exist, ended before they go
};

// Ctrl+C, kill and a closed terminal all stop the run the same way: adapter and routes go.
class HeadlessStop : public ::testing::TestWithParam<int> {};

TEST_P(HeadlessStop, RunsUntilAStopSignal) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  BackgroundRun r(Opts(server->Endpoint()));
  ASSERT_TRUE(WaitFor([&] { return r.tunnels.Count() == 1; }, 10s));
  std::this_thread::sleep_for(700ms);  // a few status lines
  ::kill(::getpid(), GetParam());
  ASSERT_EQ(r.run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.run.get(), 0);
  const std::string out = r.cap.Take();

  EXPECT_TRUE(r.tunnels.Service(0).Closed());  // adapter and routes removed
  std::vector<std::string> states = Matching(out, "[HEADLESS] State:");
  EXPECT_EQ(states, (std::vector<std::string>{"INFO [HEADLESS] State: CONNECTING...",
                                              "INFO [HEADLESS] State: CONNECTED",
                                              "INFO [HEADLESS] State: DISCONNECTED"}));
  const auto status = Matching(out, "[HEADLESS] Status: state=CONNECTED ip=10.8.0.2 ping=--");
  EXPECT_GE(status.size(), 2u) << out;
  const std::regex line(
      R"(INFO \[HEADLESS\] Status: state=CONNECTED ip=10\.8\.0\.2 ping=-- received=7 B sent=0 B )"
      R"(retransmissions=\d+ fec_rebuilt=\d+ loss=\d+\.\d% loss_after_fec=\d+\.\d% jitter=\d+ms)");
  for (const auto& s : status) EXPECT_TRUE(std::regex_match(s, line)) << s;
  EXPECT_EQ(Count(out, "[CONNECTOR] Starting connection process to " + server->Endpoint()), 1u);
  EXPECT_EQ(Count(out, "[CONNECTOR] Connection process completed successfully."), 1u);
  EXPECT_EQ(Count(out, "[CONNECTOR] Disconnection process completed."), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST(Headless, SigintWhileConnectingEndsAtOnce) {
  // Nobody answers: the connect would take 15.8 s.
  auto sink = net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sink);
  BackgroundRun r(Opts((*sink)->LocalAddr()->String()));
  std::this_thread::sleep_for(1500ms);  // inside the first attempt's handshake
  ::kill(::getpid(), SIGINT);
  // A generous bound: what shows "at once" is that no second attempt began.
  ASSERT_EQ(r.run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(r.run.get(), 0);
  const std::string out = r.cap.Take();
  EXPECT_EQ(Count(out, "[CLIENT] Connection attempt 1/3"), 1u) << out;
  EXPECT_EQ(Count(out, "[CLIENT] Connection attempt 2/3"), 0u) << out;
  EXPECT_EQ(Matching(out, "[HEADLESS] State:").back(), "INFO [HEADLESS] State: DISCONNECTED");
}

TEST(Headless, FailedConnectExitsNonZero) {
  FakeTunnels tunnels;
  testing::StdoutCapture cap;
  const int code = headless::RunHeadless(Opts("nowhere"), tunnels.Factory());
  const std::string out = cap.Take();
  EXPECT_EQ(code, headless::kExitConnectFailed);
  const auto errors = Matching(out, "ERROR [HEADLESS] Error: failed to resolve address: ");
  EXPECT_EQ(errors.size(), 1u) << out;
  EXPECT_EQ(Matching(out, "[HEADLESS] State:"),
            (std::vector<std::string>{"INFO [HEADLESS] State: CONNECTING...",
                                      "INFO [HEADLESS] State: DISCONNECTED"}));
}

// The program itself: --headless with a server that cannot be resolved ends with an
// error line and a non-zero exit code, without a window or a box.
TEST(Headless, ProgramExitsNonZeroWhenTheConnectFails) {
  auto child =
      testing::Child::Spawn({VEYRA_CONNECT_BIN, "--headless", "--server", "nowhere.invalid:7000"});
  ASSERT_TRUE(child);
  std::string out;
  while (auto line = (*child)->ReadLine(30s)) out += *line + "\n";
  auto code = (*child)->Wait(30s);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, headless::kExitConnectFailed);
  EXPECT_EQ(Count(out, "INFO VeyraConnect Client starting..."), 1u) << out;
  EXPECT_EQ(Count(out, "ERROR [CONNECTOR] Failed to resolve server address: "), 1u) << out;
  EXPECT_EQ(Count(out, "ERROR [HEADLESS] Error: failed to resolve address: "), 1u) << out;
}

// --no-reconnect: the server going away ends the run with its own exit code.
TEST(Headless, ServerGoingAwayEndsTheRunWithoutReconnect) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto o = Opts(server->Endpoint());
  o.reconnect = false;
  BackgroundRun r(o);
  ASSERT_TRUE(WaitFor([&] { return r.tunnels.Count() == 1; }, 10s));
  server->Signal(SIGTERM);
  ASSERT_EQ(r.run.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(r.run.get(), headless::kExitSessionLost);
  const std::string out = r.cap.Take();
  EXPECT_EQ(Count(out, "[CLIENT] Received Disconnect."), 1u);
  EXPECT_TRUE(r.tunnels.Service(0).Closed());
}

// With reconnection (the default) a server that says Disconnect is re-dialled: the run
// says RECONNECTING, keeps the adapter and is CONNECTED again.
TEST(Headless, LostSessionIsReconnected) {
  ScriptedServer server(Accepting());
  auto o = Opts(server.Addr().String());
  o.client.backoffBase = 10ms;
  BackgroundRun r(o);
  ASSERT_TRUE(WaitFor([&] { return r.tunnels.Count() == 1 && server.Latest(); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return Count(r.cap.Peek(), "State: CONNECTED") == 1; }, 10s));
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  ASSERT_TRUE(WaitFor([&] { return Count(r.cap.Peek(), "State: CONNECTED") == 2; }, 10s));
  ::kill(::getpid(), SIGINT);
  ASSERT_EQ(r.run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.run.get(), 0);
  const std::string out = r.cap.Take();
  EXPECT_EQ(Matching(out, "[HEADLESS] State:"),
            (std::vector<std::string>{
                "INFO [HEADLESS] State: CONNECTING...", "INFO [HEADLESS] State: CONNECTED",
                "INFO [HEADLESS] State: RECONNECTING", "INFO [HEADLESS] State: CONNECTED",
                "INFO [HEADLESS] State: DISCONNECTED"}))
      << out;
  EXPECT_EQ(r.tunnels.Count(), 1u);  // one adapter throughout
  EXPECT_EQ(server.Sessions(), 2);
}

}  // namespace
}  // namespace veyra::sessiontest
