// The session never goes quietly dead: adapter read failures, a Disconnect while
// connecting, liveness on the steady clock, a server sending packets the adapter refuses,
// and automatic reconnection (keeping the adapter), driven by fake clocks against scripted
// servers with in-memory adapters.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "client/core/client.h"
#include "client/core/connector.h"
#include "shared/protocol/timestamp.h"
#include "tests/session/session_fixture.h"
#include "tests/support/capture.h"

namespace veyra::sessiontest {
namespace {

const IP kClient = IP::V4(10, 8, 0, 2);
const IP kElsewhere = IP::V4(10, 9, 9, 9);

// Clocks the test moves by hand; they start far from zero, as real ones do.
struct FakeClocks {
  std::atomic<int64_t> steady{1'000'000'000'000};
  std::atomic<int64_t> wall{1'700'000'000'000'000'000};
  std::atomic<int64_t> boot{2'000'000'000'000};

  core::SessionClock Clock() {
    return {[this] { return steady.load(); }, [this] { return wall.load(); },
            [this] { return boot.load(); }};
  }
  // Time passing while the machine is awake: every clock moves alike.
  void Pass(std::chrono::nanoseconds d) {
    steady += d.count();
    wall += d.count();
    boot += d.count();
  }
};

// How many of the adapter events contain part.
size_t EventsWith(FakeTunnels& t, const std::string& part) {
  size_t n = 0;
  for (const auto& e : t.Events()->Events()) n += e.find(part) != std::string::npos;
  return n;
}

std::string AllEvents(FakeTunnels& t) {
  std::string s;
  for (const auto& e : t.Events()->Events()) s += e + "\n";
  return s;
}

// Answers Handshakes with an Accept; answers Pings only while `pong` holds.
ScriptedServer::Handler Answering(std::atomic<bool>& pong, IP addr = kClient) {
  return [&pong, addr](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) {
        peer.Send(PacketType::Accept, AcceptPayload(addr, 24));
      } else if (p->Type == PacketType::Ping && pong.load()) {
        peer.Send(PacketType::Pong, p->Bytes());
      }
    }
  };
}

// Accepts Handshakes while `accept` holds and turns them away with a Disconnect otherwise,
// counting them in `handshakes` when given; answers Pings.
ScriptedServer::Handler AcceptingWhile(std::atomic<bool>& accept,
                                       std::atomic<int>* handshakes = nullptr) {
  return [&accept, handshakes](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) {
        if (handshakes != nullptr) ++*handshakes;
        peer.Send(accept.load() ? PacketType::Accept : PacketType::Disconnect,
                  accept.load() ? AcceptPayload(kClient, 24) : std::vector<uint8_t>{});
      } else if (p->Type == PacketType::Ping) {
        peer.Send(PacketType::Pong, p->Bytes());
      }
    }
  };
}

// Accepts, answers Pings, and adds up the TunnelData bytes that reach it.
ScriptedServer::Handler Recording(std::atomic<size_t>& tunnelBytes) {
  return [&tunnelBytes](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake)
        peer.Send(PacketType::Accept, AcceptPayload(kClient, 24));
      if (p->Type == PacketType::Ping) peer.Send(PacketType::Pong, p->Bytes());
      if (p->Type == PacketType::TunnelData) tunnelBytes += p->Bytes().size();
    }
  };
}

class RecoveryTest : public ::testing::Test {
 protected:
  FakeTunnels tunnels;
  FakeClocks clocks;
  std::vector<Error> failures;  // reported through the failure callback
  std::mutex failuresMu;

  // Short real intervals (the monitor's tick, the backoff) so that a test takes well under
  // a second per step; liveness and probes run on the fake clocks.
  core::ClientOptions Options(bool reconnect, std::chrono::milliseconds ping) {
    core::ClientOptions o;
    o.clock = clocks.Clock();
    o.pingInterval = ping;
    o.reconnect = reconnect;
    o.backoffBase = 10ms;
    o.backoffCap = 40ms;
    return o;
  }
  std::unique_ptr<core::VeyraClient> NewClient(bool reconnect,
                                               std::chrono::milliseconds ping = 20ms) {
    auto c = std::make_unique<core::VeyraClient>(Context::Background(), tunnels.Factory(),
                                                 Options(reconnect, ping));
    c->SetFailureCallback([this](const Error& e) {
      std::lock_guard lock(failuresMu);
      failures.push_back(e);
    });
    return c;
  }
  size_t Failures() {
    std::lock_guard lock(failuresMu);
    return failures.size();
  }
};

// ---- adapter read failures ----

TEST_F(RecoveryTest, OneFailedAdapterReadDropsOnlyThatPacket) {
  std::atomic<size_t> tunnelBytes{0};
  ScriptedServer server(Recording(tunnelBytes));
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  testing::StdoutCapture cap;
  // Wintun hands over a packet larger than the buffer: that read fails, the next works.
  tunnels.Service(0).InjectReadError(Error("destination buffer is too small"));
  tunnels.Service(0).Inject(IPv4Packet(kClient, kElsewhere, 60));
  EXPECT_TRUE(WaitFor([&] { return tunnelBytes.load() == 60; }, 10s));
  EXPECT_EQ(client->AdapterReadErrors(), 1u);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->State(), core::SessionState::kConnected);
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "WARN [TUNNEL] Read error, packet dropped: destination buffer is too small"),
            1u)
      << out;
  EXPECT_EQ(Failures(), 0u);
}

TEST_F(RecoveryTest, AdapterThatKeepsFailingEndsTheSessionVisibly) {
  ScriptedServer server(Accepting());
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  testing::StdoutCapture cap;
  tunnels.Service(0).FailEveryRead(Error("The adapter was removed."));
  ASSERT_TRUE(WaitFor([&] { return Failures() == 1u; }, 10s));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->State(), core::SessionState::kIdle);  // no re-dial: the adapter is broken
  EXPECT_TRUE(tunnels.Service(0).Closed());
  ASSERT_TRUE(client->LastFailure());
  EXPECT_EQ(client->LastFailure()->Text(), "adapter read failed: The adapter was removed.");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Sessions(), 1);
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out,
                  "ERROR [TUNNEL] The adapter keeps failing; the session ends: adapter read "
                  "failed: The adapter was removed."),
            1u)
      << out;
}

// ---- Disconnect while connecting ----

TEST_F(RecoveryTest, CloseDuringTheHandshakeEndsTheWholeConnect) {
  std::atomic<int> handshakes{0};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) ++handshakes;  // never accepted
    }
  });
  auto client = NewClient(true);
  auto connect = std::async(std::launch::async, [&] { return client->Connect(server.Addr()); });
  ASSERT_TRUE(WaitFor([&] { return handshakes.load() == 1; }, 10s));
  ASSERT_TRUE(client->Close());
  ASSERT_EQ(connect.wait_for(3s), std::future_status::ready);
  auto r = connect.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Text();
  std::this_thread::sleep_for(1s);  // attempt 2 would have started by now
  EXPECT_EQ(server.Sessions(), 1);
  EXPECT_EQ(client->State(), core::SessionState::kIdle);
}

TEST_F(RecoveryTest, CloseDuringTheBringUpLeavesNoTunnelAndNoLaterAttempt) {
  ScriptedServer server(Accepting());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> bringUps{0};
  tunnels.before_bring_up = [&] {
    if (++bringUps == 1) {
      entered.set_value();
      released.wait();
    }
  };
  auto client = NewClient(true);
  auto connect = std::async(std::launch::async, [&] { return client->Connect(server.Addr()); });
  entered.get_future().wait();
  ASSERT_TRUE(client->Close());
  release.set_value();
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  auto r = connect.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bringUps.load(), 1);
  EXPECT_EQ(server.Sessions(), 1);
  EXPECT_FALSE(client->IsConnected());
  ASSERT_EQ(tunnels.Count(), 1u);
  EXPECT_TRUE(tunnels.Service(0).Closed());
}

// ---- liveness on the steady clock ----

TEST_F(RecoveryTest, WallClockStepsNeitherEndNorKeepASession) {
  for (const int64_t step : {int64_t{3600}, int64_t{-3600}}) {
    SCOPED_TRACE(step);
    std::atomic<bool> pong{false};  // the server stays silent
    ScriptedServer server(Answering(pong));
    auto client = NewClient(false);
    ASSERT_TRUE(client->Connect(server.Addr()));
    // The wall clock jumps by an hour: the session is as healthy as before.
    clocks.wall += step * 1'000'000'000;
    std::this_thread::sleep_for(200ms);  // ten ticks of the monitor
    EXPECT_TRUE(client->IsConnected());
    // 19 s of silence on the steady clock are within the limit, 21 s are not.
    clocks.steady += int64_t{19'000'000'000};
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client->IsConnected());
    clocks.steady += int64_t{2'000'000'000};
    EXPECT_TRUE(WaitFor([&] { return !client->IsConnected(); }, 5s));
    EXPECT_TRUE(WaitFor([&] { return tunnels.Service(tunnels.Count() - 1).Closed(); }, 5s));
  }
}

TEST_F(RecoveryTest, PingStampsStayWallClock) {
  std::promise<std::vector<uint8_t>> stamp;
  std::atomic<bool> once{false};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake)
        peer.Send(PacketType::Accept, AcceptPayload(kClient, 24));
      if (p->Type == PacketType::Ping && !once.exchange(true)) {
        auto b = p->Bytes();
        stamp.set_value(std::vector<uint8_t>(b.begin(), b.end()));
      }
    }
  });
  auto client = NewClient(false);
  ASSERT_TRUE(client->Connect(server.Addr()));
  auto f = stamp.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto got = protocol::ReadTimestamp(f.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, clocks.wall.load());
}

// ---- a server sending packets the adapter refuses ----

TEST_F(RecoveryTest, RefusedIncomingPacketsLogTheFirstThenACount) {
  ScriptedServer server(Accepting());
  auto client = NewClient(false, 1h);  // no Pong among the bytes counted below
  ASSERT_TRUE(client->Connect(server.Addr()));
  tunnels.Service(0).FailWrites(Error("invalid IP packet"));
  testing::StdoutCapture cap;
  const auto packet = IPv4Packet(kElsewhere, kClient, 40);
  auto peer = server.Latest();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(peer->Send(PacketType::TunnelData, packet));
  ASSERT_TRUE(WaitFor([&] { return client->CurrentConnection()->ReceiveBytes() >= 50 * 40; }, 10s));
  clocks.Pass(6s);
  ASSERT_TRUE(peer->Send(PacketType::TunnelData, packet));
  ASSERT_TRUE(WaitFor([&] { return client->CurrentConnection()->ReceiveBytes() >= 51 * 40; }, 10s));
  std::this_thread::sleep_for(50ms);
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "[TUNNEL] Write failed"), 2u) << out;
  EXPECT_EQ(Count(out, "ERROR [TUNNEL] Write failed: invalid IP packet"), 1u) << out;
  EXPECT_EQ(Count(out,
                  "ERROR [TUNNEL] Write failed: 50 more since the last report, the latest: "
                  "invalid IP packet"),
            1u)
      << out;
  EXPECT_TRUE(client->IsConnected());
}

// ---- automatic reconnection ----

TEST_F(RecoveryTest, ServerDisconnectIsFollowedByAReconnectThatKeepsTheAdapter) {
  std::atomic<size_t> tunnelBytes{0};
  ScriptedServer server(Recording(tunnelBytes));
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  auto first = client->CurrentConnection();
  testing::StdoutCapture cap;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  ASSERT_TRUE(WaitFor(
      [&] { return server.Sessions() == 2 && client->State() == core::SessionState::kConnected; },
      10s));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_NE(client->CurrentConnection(), first);
  // The same adapter, never closed: games keep their interface and sockets.
  ASSERT_EQ(tunnels.Count(), 1u);
  EXPECT_FALSE(tunnels.Service(0).Closed());
  // The adapter's pump sends through the new connection.
  tunnels.Service(0).Inject(IPv4Packet(kClient, kElsewhere, 60));
  EXPECT_TRUE(WaitFor([&] { return tunnelBytes.load() == 60; }, 10s));
  // The line follows the state change: the session may already carry packets before it.
  EXPECT_TRUE(WaitFor([&] { return Count(cap.Peek(), "INFO [CLIENT] Reconnected.") == 1; }, 10s));
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "WARN [CLIENT] Session lost (connection closed); reconnecting."), 1u) << out;
  EXPECT_EQ(Count(out, "INFO [CLIENT] Reconnected."), 1u) << out;
}

TEST_F(RecoveryTest, ReconnectKeepsTryingWithBackoffUntilClose) {
  std::atomic<bool> accept{true};
  std::atomic<int> handshakes{0};
  // Once `accept` is cleared, the server turns sessions away: each re-dial fails at once.
  ScriptedServer server(AcceptingWhile(accept, &handshakes));
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  accept = false;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  // More attempts than Connect's three, each after a longer wait (10, 20, 40, 40 ms).
  ASSERT_TRUE(WaitFor([&] { return client->ReconnectAttempt() >= 5; }, 20s));
  EXPECT_EQ(client->State(), core::SessionState::kReconnecting);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(tunnels.Service(0).Closed());  // the adapter waits for the session
  const int before = handshakes.load();
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(client->State(), core::SessionState::kIdle);
  EXPECT_TRUE(tunnels.Service(0).Closed());
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(handshakes.load(), before + 1);  // at most the one under way as Close ran
  EXPECT_EQ(client->ReconnectAttempt(), 0);
}

TEST_F(RecoveryTest, AnotherAddressOnReconnectMakesTheAdapterAgain) {
  std::atomic<int> sessions{0};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    const IP addr = ++sessions == 1 ? kClient : IP::V4(10, 8, 0, 7);
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) peer.Send(PacketType::Accept, AcceptPayload(addr, 24));
      if (p->Type == PacketType::Ping) peer.Send(PacketType::Pong, p->Bytes());
    }
  });
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  ASSERT_TRUE(WaitFor([&] { return tunnels.Count() == 2 && client->IsConnected(); }, 10s));
  EXPECT_TRUE(tunnels.Service(0).Closed());
  EXPECT_FALSE(tunnels.Service(1).Closed());
  EXPECT_EQ(tunnels.Address(1), IP::V4(10, 8, 0, 7));
  EXPECT_EQ(client->GetIP(), "10.8.0.7");
}

// A network change: the server route moves to the new gateway at once, and a probe that
// goes unanswered ends the old session long before the liveness limit.
TEST_F(RecoveryTest, NetworkChangeRepointsTheServerRouteAndProbes) {
  // The first session's server stops answering Pings (its path is gone); the liveness
  // clock stands still, so only the probe can end that session.
  std::atomic<int> sessions{0};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    const bool answers = ++sessions > 1;
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake)
        peer.Send(PacketType::Accept, AcceptPayload(kClient, 24));
      if (p->Type == PacketType::Ping && answers) peer.Send(PacketType::Pong, p->Bytes());
    }
  });
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  const std::string routeVia = "via 192.168.7.1";
  ASSERT_EQ(EventsWith(tunnels, routeVia), 0u);
  tunnels.gateway = 0xC0A80701;  // 192.168.7.1
  testing::StdoutCapture cap;
  client->NotifyNetworkChange();
  ASSERT_TRUE(WaitFor([&] { return EventsWith(tunnels, routeVia) == 1; }, 5s))
      << AllEvents(tunnels);
  EXPECT_TRUE(client->IsConnected());
  clocks.steady += 4'000'000'000;  // past the probe's 3 s, far from the 20 s limit
  ASSERT_TRUE(WaitFor(
      [&] { return server.Sessions() == 2 && client->State() == core::SessionState::kConnected; },
      10s));
  EXPECT_FALSE(tunnels.Service(0).Closed());
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "Session lost (no answer to the probe); reconnecting."), 1u) << out;
}

TEST_F(RecoveryTest, ResumeFromSleepProbesAndAnAnsweredProbeKeepsTheSession) {
  std::atomic<bool> pong{true};
  ScriptedServer server(Answering(pong));
  auto client = NewClient(true);
  ASSERT_TRUE(client->Connect(server.Addr()));
  // The monitor is under way once a Ping has been answered.
  ASSERT_TRUE(WaitFor([&] { return client->CurrentConnection()->GetPing() != "--"; }, 5s));
  testing::StdoutCapture cap;
  clocks.boot += int64_t{3600} * 1'000'000'000;  // an hour asleep: the steady clock stood
  std::this_thread::sleep_for(300ms);
  clocks.steady += 4'000'000'000;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(server.Sessions(), 1);
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "INFO [CLIENT] The machine resumed from sleep; probing the session."), 1u)
      << out;
  EXPECT_EQ(Count(out, "Session lost"), 0u) << out;
}

// The system's resume notice (WM_POWERBROADCAST on Windows) probes at once: with pings
// an hour apart, the Ping that reaches the server is the probe.
TEST_F(RecoveryTest, TheSystemsResumeNoticeProbesAtOnce) {
  std::atomic<int> pings{0};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake)
        peer.Send(PacketType::Accept, AcceptPayload(kClient, 24));
      if (p->Type == PacketType::Ping) {
        ++pings;
        peer.Send(PacketType::Pong, p->Bytes());
      }
    }
  });
  std::function<void()> resumed;
  auto options = Options(true, std::chrono::hours(1));
  options.watchResume =
      [&](std::function<void()> onResume) -> Result<std::unique_ptr<core::NetworkWatch>> {
    resumed = std::move(onResume);
    return std::make_unique<core::NetworkWatch>();
  };
  auto client =
      std::make_unique<core::VeyraClient>(Context::Background(), tunnels.Factory(), options);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(client->Connect(server.Addr()));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(pings.load(), 0);
  testing::StdoutCapture cap;
  resumed();
  ASSERT_TRUE(WaitFor([&] { return pings.load() == 1; }, 10s));
  EXPECT_TRUE(client->IsConnected());
  const std::string out = cap.Take();
  EXPECT_EQ(
      Count(out, "INFO [CLIENT] The system reports a resume from sleep; probing the session."), 1u)
      << out;
}

// A watch that cannot start costs the feature, never the session.
TEST_F(RecoveryTest, AResumeWatchThatFailsIsLoggedAndTheSessionGoesOn) {
  ScriptedServer server(Accepting());
  auto options = Options(true, 20ms);
  options.watchResume = [](std::function<void()>) -> Result<std::unique_ptr<core::NetworkWatch>> {
    return Fail("failed to create the power notice window: no desktop");
  };
  testing::StdoutCapture cap;
  auto client =
      std::make_unique<core::VeyraClient>(Context::Background(), tunnels.Factory(), options);
  EXPECT_TRUE(client->Connect(server.Addr()));
  EXPECT_EQ(Count(cap.Take(),
                  "WARN [CLIENT] Resume from sleep is not watched: failed to create the power "
                  "notice window: no desktop"),
            1u);
}

// The window and the tray redraw from the update callback alone: it must come when the
// session turns to reconnecting and again at every re-dial, or the window keeps showing
// CONNECTED through an outage.
TEST_F(RecoveryTest, TheUpdateCallbackFollowsTheReconnectionAndItsAttempts) {
  std::atomic<bool> accept{true};
  ScriptedServer server(AcceptingWhile(accept));
  // Declared before the client: its last callbacks may come while it is destroyed.
  std::mutex mu;
  std::vector<std::pair<core::SessionState, int>> seen;
  auto client = NewClient(true, std::chrono::hours(1));
  client->SetUpdateCallback([&] {
    std::lock_guard lock(mu);
    seen.emplace_back(client->State(), client->ReconnectAttempt());
  });
  ASSERT_TRUE(client->Connect(server.Addr()));
  accept = false;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  auto attemptsSeen = [&] {
    std::lock_guard lock(mu);
    std::set<int> attempts;
    for (const auto& [state, attempt] : seen) {
      if (state == core::SessionState::kReconnecting) attempts.insert(attempt);
    }
    return attempts;
  };
  ASSERT_TRUE(WaitFor([&] { return attemptsSeen().count(3) == 1; }, 10s));
  EXPECT_EQ(attemptsSeen().count(1), 1u);
  EXPECT_EQ(attemptsSeen().count(2), 1u);
  accept = true;
  ASSERT_TRUE(WaitFor([&] { return client->State() == core::SessionState::kConnected; }, 10s));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty() && seen.back().first == core::SessionState::kConnected;
      },
      10s));
  ASSERT_TRUE(client->Close());
}

// While the session waits out a long backoff, a network change (or a resume) re-dials at
// once: the path may just have come back.
TEST_F(RecoveryTest, ANetworkChangeDuringTheBackoffReDialsAtOnce) {
  std::atomic<bool> accept{true};
  std::atomic<int> handshakes{0};
  ScriptedServer server(AcceptingWhile(accept, &handshakes));
  auto options = Options(true, 20ms);
  options.backoffBase = std::chrono::hours(1);
  options.backoffCap = std::chrono::hours(1);
  auto client =
      std::make_unique<core::VeyraClient>(Context::Background(), tunnels.Factory(), options);
  ASSERT_TRUE(client->Connect(server.Addr()));
  accept = false;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  ASSERT_TRUE(WaitFor([&] { return client->ReconnectAttempt() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handshakes.load(), 1);  // the first session's; the re-dial waits its hour
  accept = true;
  testing::StdoutCapture cap;
  client->NotifyNetworkChange();
  ASSERT_TRUE(WaitFor([&] { return client->State() == core::SessionState::kConnected; }, 10s));
  EXPECT_EQ(handshakes.load(), 2);
  EXPECT_EQ(Count(cap.Take(), "INFO [CLIENT] The network changed; re-dialling now."), 1u);
  EXPECT_FALSE(tunnels.Service(0).Closed());
}

}  // namespace
}  // namespace veyra::sessiontest
