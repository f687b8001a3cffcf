// Liveness: the monitor pings every 5 s and closes the client after more than 20 s without a
// Pong. Slow by nature; the two cases run side by side.
#include <gtest/gtest.h>

#include <future>

#include "client/core/client.h"
#include "shared/protocol/timestamp.h"
#include "tests/session/session_fixture.h"

namespace veyra::sessiontest {
namespace {

// The server stops (SIGSTOP): no Pong, no Disconnect. The client must give up between 20
// and 25 s after the last Pong, which is the end of the handshake here.
void SilentServerEndsTheSession() {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  FakeTunnels tunnels;
  core::ClientOptions opts;
  opts.reconnect = false;  // the session's own end; re-dialling is tested on its own
  core::VeyraClient client(Context::Background(), tunnels.Factory(), opts);
  ASSERT_TRUE(client.Connect(server->Addr()));
  const int64_t lastPong = client.LastPongReceived();
  server->Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return !client.IsConnected(); }, 40s));
  const double after = static_cast<double>(protocol::NowUnixNanos() - lastPong) / 1e9;
  EXPECT_GT(after, 19.5);
  EXPECT_LT(after, 27.0);  // the limit plus one ping interval, and some slack
  EXPECT_TRUE(WaitFor([&] { return tunnels.Service(0).Closed(); }, 5s));
  EXPECT_EQ(client.LastPongReceived(), lastPong);
  server->Signal(SIGCONT);
}

// A quick reconnect must not leave the first session's monitor running beside the new
// one: the server sees one Ping per interval on the new session, not two.
void ReconnectKeepsOneMonitor() {
  std::atomic<int> pings{0};
  std::atomic<int> session{0};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    const int me = ++session;
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) {
        peer.Send(PacketType::Accept, AcceptPayload(IP::V4(10, 8, 0, 2), 24));
      } else if (p->Type == PacketType::Ping) {
        if (me == 2) ++pings;
        peer.Send(PacketType::Pong, p->Bytes());
      }
    }
  });
  FakeTunnels tunnels;
  core::VeyraClient client(Context::Background(), tunnels.Factory());
  ASSERT_TRUE(client.Connect(server.Addr()));
  // Let the first monitor settle into its wait for the next tick.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.Close());
  ASSERT_TRUE(client.Connect(server.Addr()));
  // The new monitor pings 5 s and 10 s after the reconnect; the first session's monitor,
  // were it still running, would add a ping about 10 s after its own start.
  std::this_thread::sleep_for(12500ms);
  EXPECT_EQ(pings.load(), 2);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_NE(client.CurrentConnection()->GetPing(), "--");
}

TEST(SessionLiveness, SilentServerAndQuickReconnect) {
  auto a = std::async(std::launch::async, SilentServerEndsTheSession);
  auto b = std::async(std::launch::async, ReconnectKeepsOneMonitor);
  a.get();
  b.get();
}

}  // namespace
}  // namespace veyra::sessiontest
