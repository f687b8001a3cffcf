// The window's view of the real tunnel session (ClientSession over a VeyraClient) against
// the reference server on loopback, with in-memory adapters: what a frame shows before the
// first attempt, while connected and after a disconnect, that the redraw request reaches
// the session's pings, and how a connect that cannot start is reported.
#include <gtest/gtest.h>

#include <atomic>

#include "client/application/window/client_session.h"
#include "tests/session/session_fixture.h"
#include "tests/support/capture.h"

namespace veyra::app {
namespace {

using namespace std::chrono_literals;
using sessiontest::FakeTunnels;
using sessiontest::ServerProcess;
using sessiontest::WaitFor;

class ClientSessionTest : public ::testing::Test {
 protected:
  // Declared before the client: the tunnels' in-memory adapters outlive it.
  FakeTunnels tunnels;
  ContextPtr root = Context::Background();
  core::VeyraClient client{root, tunnels.Factory()};
  ClientSession session{client};
};

TEST_F(ClientSessionTest, ShowsTheSessionBeforeWhileAndAfterAConnection) {
  // Before the first attempt: the all-zero record.
  SessionView v = session.View();
  EXPECT_FALSE(v.connected);
  EXPECT_EQ(v.ip, "N/A");
  EXPECT_EQ(v.ping, "--");
  EXPECT_EQ(v.receive, "0 B");
  EXPECT_EQ(v.send, "0 B");

  auto server = ServerProcess::Start();
  ASSERT_NE(server, nullptr);
  std::atomic<int> redraws{0};
  session.SetUpdateCallback([&] { ++redraws; });
  testing::StdoutCapture out;
  const ConnectOutcome outcome = session.Connect(server->Endpoint());
  ASSERT_TRUE(outcome.ok()) << (outcome.error ? outcome.error->Text() : "");
  EXPECT_NE(out.Take().find("[CONNECTOR] Connection process completed successfully."),
            std::string::npos);

  // The session being up asks for a frame at once, not at the first ping five seconds on.
  EXPECT_GE(redraws.load(), 1);

  ASSERT_EQ(tunnels.Count(), 1u);
  const std::string assigned = tunnels.Address(0).String();
  EXPECT_TRUE(session.IsConnected());
  v = session.View();
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.ip, assigned);
  // The server's Accept came in: the receive counter moved off zero.
  EXPECT_NE(v.receive, "0 B");

  // The liveness monitor's pings (every 5 s) and their Pongs ask for frames, and once a
  // Pong is back the ping row shows a measured round trip.
  const int connected = redraws.load();
  ASSERT_TRUE(WaitFor([&] { return session.View().ping != "--"; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return redraws.load() >= connected + 2; }, 30s));
  EXPECT_NE(session.View().send, "0 B");  // the pings

  // After a disconnect the card keeps the last connection's address and figures, and the
  // end of the session asks for a frame.
  const int beforeClose = redraws.load();
  EXPECT_FALSE(session.Disconnect().has_value());
  EXPECT_GT(redraws.load(), beforeClose);
  EXPECT_FALSE(session.IsConnected());
  v = session.View();
  EXPECT_FALSE(v.connected);
  EXPECT_EQ(v.ip, assigned);
  EXPECT_NE(v.receive, "0 B");
  EXPECT_NE(v.ping, "--");
}

TEST_F(ClientSessionTest, AnEndpointThatCannotBeResolvedIsReportedWithoutAnAttempt) {
  testing::StdoutCapture out;
  const ConnectOutcome outcome = session.Connect("127.0.0.1:notaport");
  EXPECT_EQ(outcome.failure, ConnectOutcome::Failure::kResolve);
  ASSERT_TRUE(outcome.error.has_value());
  const std::string log = out.Take();
  EXPECT_NE(log.find("[CONNECTOR] Failed to resolve server address: "), std::string::npos) << log;
  EXPECT_EQ(log.find("[CLIENT]"), std::string::npos) << log;
  EXPECT_EQ(tunnels.Count(), 0u);
  EXPECT_EQ(session.View().ip, "N/A");
}

// A server that goes away: the window shows the re-dial (RECONNECTING... with its attempt
// number) and keeps Disconnect on offer, which stops it.
TEST_F(ClientSessionTest, ShowsAReconnectionAndLetsTheUserStopIt) {
  auto server = ServerProcess::Start();
  ASSERT_NE(server, nullptr);
  testing::StdoutCapture out;
  ASSERT_TRUE(session.Connect(server->Endpoint()).ok());
  server->Signal(SIGTERM);  // the server says Disconnect and is gone
  ASSERT_TRUE(WaitFor([&] { return session.View().reconnectAttempt >= 1; }, 30s)) << out.Take();
  SessionView v = session.View();
  EXPECT_FALSE(v.connected);
  EXPECT_TRUE(v.reconnecting);
  EXPECT_TRUE(session.IsConnected());  // the button offers Disconnect
  EXPECT_FALSE(tunnels.Service(0).Closed());
  EXPECT_FALSE(session.Disconnect().has_value());
  v = session.View();
  EXPECT_FALSE(v.reconnecting);
  EXPECT_FALSE(session.IsConnected());
  EXPECT_TRUE(tunnels.Service(0).Closed());
}

}  // namespace
}  // namespace veyra::app
