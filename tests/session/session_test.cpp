// The tunnel session against the reference server (a child process on loopback) and
// against scripted servers on the transport's listener; adapters are in-memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "client/core/client.h"
#include "client/core/connector.h"
#include "shared/constant/constant.h"
#include "shared/protocol/timestamp.h"
#include "tests/session/session_fixture.h"
#include "tests/support/capture.h"

namespace veyra::sessiontest {
namespace {

const IP kClientA = IP::V4(10, 8, 0, 2);
const IP kClientB = IP::V4(10, 8, 0, 3);
const IP kElsewhere = IP::V4(10, 9, 9, 9);

class SessionTest : public ::testing::Test {
 protected:
  // Declared before the clients: the tunnels' in-memory adapters outlive them.
  FakeTunnels tunnels;
  ContextPtr root = Context::Background();

  // Without automatic reconnection: these tests look at how one session ends.
  std::unique_ptr<core::VeyraClient> NewClient() {
    core::ClientOptions opts;
    opts.reconnect = false;
    return std::make_unique<core::VeyraClient>(root, tunnels.Factory(), opts);
  }
};

// Sends request to 127.0.0.1:port over TCP and returns everything the peer answers.
std::string HttpGet(uint16_t port, const std::string& request) {
  // SOCK_CLOEXEC closes this socket on exec, so a child process started while it is open does not
  // inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // The 10 s receive time-out bounds the read loop below: if the peer keeps the connection open
  // after answering, recv fails once the time-out runs out instead of blocking forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Reading happens only when the connection succeeds and the whole request leaves in one send.
  // Otherwise an empty string comes back, and the callers' find() checks then fail. MSG_NOSIGNAL
  // keeps a reset peer from raising SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[1024];
    // The loop ends when the peer closes (recv returns 0) or on an error or the time-out (recv
    // returns -1). Everything gathered up to then is returned, so a reply cut short still reaches
    // the assertions.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Waits until the adapter i has been written n packets; returns them.
std::vector<std::vector<uint8_t>> WrittenAtLeast(FakeTunnels& t, size_t i, size_t n) {
  // The result of WaitFor is ignored on purpose: after a time-out the packets written so far still
  // come back, and the caller's size assertion reports the shortfall with the actual contents.
  WaitFor([&] { return t.Service(i).Written().size() >= n; }, 10s);
  return t.Service(i).Written();
}

// ---- against the reference server ----

TEST_F(SessionTest, HandshakeAcceptAndClose) {
  // Each reference-server test starts its own child process, so assigned addresses always begin at
  // 10.8.0.2.
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  EXPECT_EQ(client->GetIP(), "N/A");
  EXPECT_FALSE(client->IsConnected());

  testing::StdoutCapture cap;
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Connect(server->Addr());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Text();
  // Connect returns only after the Accept, so the measured time includes the wait for the first
  // tick.
  EXPECT_GE(took, 450ms);  // the first attempt waits for the ticker's first tick
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetIP(), "10.8.0.2");
  ASSERT_EQ(tunnels.Count(), 1u);
  EXPECT_EQ(tunnels.Address(0), kClientA);
  ASSERT_TRUE(tunnels.Subnet(0));
  EXPECT_EQ(tunnels.Subnet(0)->String(), "10.8.0.0/24");
  // Payload bytes only: the Handshake is empty, the Accept carries 7 bytes.
  auto conn = client->CurrentConnection();
  EXPECT_EQ(conn->SendBytes(), 0u);
  // The counters hold payload bytes only. Frame headers and transport overhead are left out, so
  // the empty Handshake adds nothing and the Accept adds exactly its payload.
  EXPECT_EQ(conn->ReceiveBytes(), 7u);

  EXPECT_TRUE(client->Close());
  // A second Close on an already closed client still reports success.
  EXPECT_TRUE(client->Close());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->GetIP(), "10.8.0.2");  // the last address stays
  EXPECT_TRUE(tunnels.Service(0).Closed());
  // A write on the closed connection fails and counts nothing.
  Packet ping(PacketType::Ping, protocol::NewTimestamp(1));
  auto w = conn->WritePacket(ping);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedConn()));
  EXPECT_EQ(conn->SendBytes(), 0u);
  // The client is destroyed before the capture is taken, so lines logged while it shuts down are
  // checked too.
  client.reset();
  const std::string out = cap.Take();

  // Matching keeps only the [CLIENT] lines, in order. Exactly three means no retry, warning or
  // failure line from the client appeared on the way to the address.
  EXPECT_EQ(Matching(out, "[CLIENT]"),
            (std::vector<std::string>{"DEBUG [CLIENT] Connection attempt 1/3...",
                                      "DEBUG [CLIENT] Sending Handshake packet.",
                                      "INFO [CLIENT] IP Assigned: 10.8.0.2"}));
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 1u);
  EXPECT_EQ(Count(out, "[KCP] Read error"), 0u);
  EXPECT_EQ(Count(out, "[TUNNEL-WIN] Initialization complete."), 1u);
  // The raw string keeps the regex escapes; \d+ stands for whatever source port the client's
  // socket got.
  EXPECT_TRUE(
      server->WaitForLine(R"(\[SERVER\] Session 127\.0\.0\.1:\d+ assigned 10\.8\.0\.2)", 5s));
}

// 1350 bytes is the largest packet the pump forwards. A longer one is dropped before it is sent,
// with no log line.
TEST_F(SessionTest, PumpSendsUpTo1350BytesAndCountsPayload) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server->Addr()));
  auto conn = client->CurrentConnection();
  const uint64_t received0 = conn->ReceiveBytes();

  testing::StdoutCapture cap;
  // Nobody holds 10.9.9.9: the --no-tun server sends such packets back to their sender.
  const auto tooLong = IPv4Packet(kClientA, kElsewhere, 1351);
  const auto largest = IPv4Packet(kClientA, kElsewhere, 1350);
  const auto small = IPv4Packet(kClientA, kElsewhere, 100, 0x5A);
  FakeService& svc = tunnels.Service(0);
  svc.Inject(tooLong);
  svc.Inject(largest);
  svc.Inject(small);
  // Two packets come back rather than three: the 1351-byte packet never left, and the other two
  // keep their injection order.
  auto back = WrittenAtLeast(tunnels, 0, 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], largest);  // travelled compressed, arrives whole
  EXPECT_EQ(back[1], small);
  // Counted at their uncompressed sizes; the dropped packet not at all.
  EXPECT_EQ(conn->SendBytes(), 1350u + 100u);
  // received0 removes the Accept and anything else counted before the capture. 1450 = 1350 + 100,
  // the two echoed packets at their uncompressed sizes.
  EXPECT_TRUE(WaitFor([&] { return conn->ReceiveBytes() == received0 + 1450; }, 5s))
      << conn->ReceiveBytes();
  // The short sleep followed by a recount catches a late third write, which would show that the
  // long packet went through after all.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc.Written().size(), 2u);
  const std::string out = cap.Take();
  EXPECT_EQ(LogMessages(out), std::vector<std::string>{});  // the drop leaves no trace
}

TEST_F(SessionTest, PumpSendsWhatTheAdapterHoldsTogetherAndInOrder) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server->Addr()));
  FakeService& svc = tunnels.Service(0);
  // More than one burst's worth, queued before the pump wakes, with one packet too
  // long for the tunnel among them: the rest arrive once each, in order.
  std::vector<std::vector<uint8_t>> sent;
  // The sizes run from 60 (i = 0) to 60 + 39 × 31 = 1269 (i = 39), all under the 1350 limit, so
  // each of the 40 packets must arrive.
  for (int i = 0; i < 40; ++i) {
    sent.push_back(IPv4Packet(kClientA, kElsewhere, 60 + i * 31, static_cast<uint8_t>(i + 1)));
  }
  auto queued = sent;
  // The long packet sits at index 5 of the queue but not in sent. back == sent therefore proves
  // both that it was dropped and that the 40 others kept their order around it.
  queued.insert(queued.begin() + 5, IPv4Packet(kClientA, kElsewhere, 1351));
  svc.InjectAll(queued);
  const auto back = WrittenAtLeast(tunnels, 0, sent.size());
  EXPECT_EQ(back, sent);
  EXPECT_GE(svc.TryReads(), 2) << "the pump read the queue one wake-up at a time";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc.Written().size(), sent.size());
}

TEST_F(SessionTest, ALonePacketLeavesBeforeThePumpAsksTheAdapterForMore) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server->Addr()));
  FakeService& svc = tunnels.Service(0);
  // The pump's look for more finds nothing and is held there for a while: the packet's
  // echo comes back meanwhile only if the packet had left already.
  svc.HoldEmptyTryReads(2s);
  for (int i = 0; i < 3; ++i) {
    svc.Inject(IPv4Packet(kClientA, kElsewhere, 80, static_cast<uint8_t>(i + 1)));
    // Each packet is waited for before the next is injected, so the pump wakes three times with a
    // single packet each time.
    ASSERT_TRUE(WaitFor([&] { return svc.Written().size() == static_cast<size_t>(i + 1); }, 10s));
  }
  EXPECT_EQ(svc.AnsweredInTryRead(), 3);
}

TEST_F(SessionTest, LinkIsSampledWhileConnectedKeptAfterCloseAndClearedByConnect) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  // Short sampling and ping intervals let the link figures fill with readings and a latency within
  // the 10 s wait.
  core::ClientOptions opts;
  opts.reconnect = false;
  opts.sampleInterval = 100ms;
  opts.pingInterval = 300ms;
  std::atomic<int> updates{0};
  core::VeyraClient client(root, tunnels.Factory(), opts);
  // The callback counts every update sent to the window and tray, including one per link reading.
  client.SetUpdateCallback([&] { ++updates; });
  ASSERT_TRUE(client.Connect(server->Addr()));
  // Packets to nobody come back from the --no-tun server: traffic both ways.
  for (int i = 0; i < 20; ++i) tunnels.Service(0).Inject(IPv4Packet(kClientA, kElsewhere, 400));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto f = client.Link().Figures(core::LinkQuality::kLongWindow);
        // The condition waits for enough samples in the long window, at least the 20 injected
        // packets received back, and a latency reading.
        return f.seconds >= 5 && f.received >= 20 && f.latencyMs >= 0;
      },
      10s));
  const auto samples = client.Link().Samples();
  EXPECT_TRUE(samples.back().up);
  EXPECT_GE(samples.back().srttMs, 0);  // loopback: under a millisecond
  EXPECT_GE(updates.load(), 5);         // the window and tray hear of every reading

  ASSERT_TRUE(client.Close());
  // Close stops the sampling but keeps the readings already taken. The sleep spans three sample
  // intervals, and the count must not grow during it.
  const size_t kept = client.Link().Samples().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.Link().Samples().size(), kept) << "no readings after the session ended";

  ASSERT_TRUE(client.Connect(server->Addr()));
  // The new Connect clears the old readings, so right after it there are fewer samples than were
  // kept.
  EXPECT_LT(client.Link().Samples().size(), kept) << "a new Connect starts the graph afresh";
  ASSERT_TRUE(client.Close());
}

// Both clients share one FakeTunnels, so the adapters are numbered in connect order: Service(0)
// belongs to a and Service(1) to b.
TEST_F(SessionTest, TwoClientsReachEachOtherThroughTheServer) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto a = NewClient();
  auto b = NewClient();
  ASSERT_TRUE(a->Connect(server->Addr()));
  ASSERT_TRUE(b->Connect(server->Addr()));
  ASSERT_EQ(a->GetIP(), "10.8.0.2");
  ASSERT_EQ(b->GetIP(), "10.8.0.3");
  FakeService& adapterA = tunnels.Service(0);
  FakeService& adapterB = tunnels.Service(1);

  const auto aToB = IPv4Packet(kClientA, kClientB, 600, 1);
  const auto bToA = IPv4Packet(kClientB, kClientA, 64, 2);
  const auto aToNobody = IPv4Packet(kClientA, IP::V4(10, 8, 0, 77), 80, 3);
  // A packet from A that claims B's address goes nowhere.
  const auto spoofed = IPv4Packet(kClientB, kClientA, 70, 4);
  // The spoofed packet goes in first. If the server forwarded it, B would hold two packets instead
  // of the single aToB.
  adapterA.Inject(spoofed);
  adapterA.Inject(aToB);
  adapterB.Inject(bToA);
  adapterA.Inject(aToNobody);

  auto atB = WrittenAtLeast(tunnels, 1, 1);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0], aToB);
  auto atA = WrittenAtLeast(tunnels, 0, 2);
  ASSERT_EQ(atA.size(), 2u);
  // Two senders: the order between them is not fixed.
  EXPECT_TRUE((atA[0] == bToA && atA[1] == aToNobody) || (atA[0] == aToNobody && atA[1] == bToA));
  // After the waits, a pause and a recount show that no extra or duplicate packets arrive later.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(adapterA.Written().size(), 2u);
  EXPECT_EQ(adapterB.Written().size(), 1u);
}

TEST_F(SessionTest, ServerShutdownDisconnectsTheClient) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server->Addr()));
  testing::StdoutCapture cap;
  // SIGTERM asks the server to shut down in an orderly way: it sends Disconnect to each session
  // and then exits with status 0, which Wait checks below.
  server->Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !client->IsConnected(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return tunnels.Service(0).Closed(); }, 10s));
  auto code = server->Wait(10s);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0);
  client.reset();
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "INFO [CLIENT] Received Disconnect."), 1u);
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 1u);
  // No transport read error is logged, so the session ended on the Disconnect and not on a broken
  // read.
  EXPECT_EQ(Count(out, "[KCP] Read error"), 0u);
  EXPECT_NE(server->Output().find("[SERVER] Shutting down: disconnecting 1 session(s)"),
            std::string::npos);
}

TEST_F(SessionTest, ServerClosesSilentSessionsAndReturnsTheirAddress) {
  // The small subnet leaves room for a single client address, and a one-second idle time-out ends
  // the first session soon after it goes silent.
  auto server = ServerProcess::Start({"--idle-timeout", "1", "--subnet", "10.8.0.0/30"});
  ASSERT_TRUE(server);
  // A /30 holds one client address: the second client gets it only once the first
  // session's address came back.
  auto first = NewClient();
  ASSERT_TRUE(first->Connect(server->Addr()));
  EXPECT_EQ(first->GetIP(), "10.8.0.2");
  // The client pings every 5 s; the server gives up after 1 s of silence.
  EXPECT_TRUE(WaitFor([&] { return !first->IsConnected(); }, 10s));
  // The second client connects only after the release line; otherwise it could find the address
  // still taken and fail.
  EXPECT_TRUE(server->WaitForLine(R"(address 10\.8\.0\.2 released)", 10s)) << server->Output();
  auto second = NewClient();
  ASSERT_TRUE(second->Connect(server->Addr()));
  EXPECT_EQ(second->GetIP(), "10.8.0.2");
}

TEST_F(SessionTest, MalformedClientFramesEndOnlyThatSession) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server);
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server->Addr()));
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> junk = {
      {{1, 0, 3, 0}, "invalid packet length"},
      {{0xFF, 0xFF, 3, 0, 1, 2}, "packet too large"},
  };
  // Each pair holds a frame the server must refuse and the reason it is expected to log when it
  // ends that session.
  for (const auto& [bytes, why] : junk) {
    // Every junk frame gets a fresh raw transport session, so each ends its own session and the
    // expected reason can be matched separately.
    auto raw = kcp::DialWithOptions(server->Endpoint(), 10, 3);
    ASSERT_TRUE(raw);
    // The server takes a session only once it opens with a Handshake.
    ASSERT_TRUE((*raw)->Write(std::vector<uint8_t>{2, 0, 1, 0}));
    ASSERT_TRUE((*raw)->Write(bytes));
    EXPECT_TRUE(server->WaitForLine(R"(\[SERVER\] Session 127\.0\.0\.1:\d+ ended: )" + why, 5s))
        << server->Output();
    (void)(*raw)->Close();
  }
  // The well-behaved session is untouched.
  tunnels.Service(0).Inject(IPv4Packet(kClientA, kElsewhere, 40));
  EXPECT_EQ(WrittenAtLeast(tunnels, 0, 1).size(), 1u);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(SessionTest, VersionServiceAnswersOverHttp) {
  auto server = ServerProcess::Start({"--latest-version", "2.3.4"});
  ASSERT_TRUE(server);
  auto get = [&](const std::string& path) {
    // HTTP/1.1 requires a Host header; its value plays no part in the answers checked.
    return HttpGet(server->VersionAddr().port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  const std::string ok = get("/version");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos) << ok;
  EXPECT_NE(ok.find("{\"version\":\"2.3.4\"}"), std::string::npos) << ok;
  // Any path other than /version is answered with a 404.
  EXPECT_NE(get("/other").find("404"), std::string::npos);
}

// ---- against scripted servers ----

TEST_F(SessionTest, MalformedAcceptFailsTheAttempt) {
  ScriptedServer server([](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      const uint8_t cut[] = {4, 10, 8};  // an address block cut short
      if (p->Type == PacketType::Handshake) peer.Send(PacketType::Accept, cut);
    }
  });
  auto client = NewClient();
  testing::StdoutCapture cap;
  // ConnectToServer takes the address as text, resolves it and maps the result of Connect to an
  // outcome with a failure kind and a text for the user.
  core::ConnectOutcome o = core::ConnectToServer(*client, server.Addr().String());
  const std::string out = cap.Take();

  // All three attempts fail the same way because every Accept is cut short, so the outcome is the
  // retries-exhausted kind, not a time-out.
  EXPECT_EQ(o.failure, core::ConnectOutcome::Failure::kRetriesExhausted);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(Is(*o.error, constant::ErrSessionRetriesExhausted()));
  EXPECT_EQ(o.UserText(), "Connection failed: failed to establish session, after 3 retries");
  EXPECT_EQ(
      Matching(out, "[CLIENT] Failed to unpack address"),
      std::vector<std::string>(
          3, "ERROR [CLIENT] Failed to unpack address: data too short for IPv4 address + mask"));
  // Each attempt ended on the bad Accept (the session closed), none on the handshake
  // time-out.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Count(out, fmt::format("WARN [CLIENT] Connection attempt {} failed: connection "
                                     "closed during handshake",
                                     i)),
              1u);
  }
  EXPECT_EQ(Count(out,
                  "ERROR [CONNECTOR] Client connection failed: failed to establish session, "
                  "after 3 retries"),
            1u);
  // The address never parsed, so no adapter was created and GetIP still shows "N/A".
  EXPECT_EQ(tunnels.Count(), 0u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->GetIP(), "N/A");
}

TEST_F(SessionTest, PongUpdatesLivenessAndPing) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  auto conn = client->CurrentConnection();
  auto peer = server.Latest();
  // Before any Pong carrying a time stamp, the ping shows as "--".
  EXPECT_EQ(conn->GetPing(), "--");

  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> payload;
    std::function<void()> check;
  };
  auto stamp = [](int64_t nanos) {
    pool::Bytes b = protocol::NewTimestamp(nanos);
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  const std::vector<Case> cases = {
      {"4-byte payload refreshes liveness only",
       [] {
         // Four bytes are too short for a time stamp: the Pong only moves LastPongReceived, and
         // PingNanos stays 0.
         return std::vector<uint8_t>{1, 2, 3, 4};
       },
       [&] { EXPECT_EQ(conn->PingNanos(), 0); }},
      {"a time stamp in the future stores the floor",
       [&] { return stamp(protocol::NowUnixNanos() + 3'600'000'000'000); },
       [&] {
         // A stamp from the future would give a negative round trip. The stored value is held at
         // 1000 ns instead, which displays as "<1ms".
         EXPECT_EQ(conn->PingNanos(), 1000);
         EXPECT_EQ(conn->GetPing(), "<1ms");
       }},
      {"the most negative stamp wraps to the floor instead of overflowing",
       [&] { return stamp(std::numeric_limits<int64_t>::min()); },
       [&] { EXPECT_EQ(conn->PingNanos(), 1000); }},
      {"a past time stamp gives the round trip",
       [&] { return stamp(protocol::NowUnixNanos() - 30'000'000); },
       [&] {
         // A stamp taken 30 ms earlier yields a round trip of at least 30 ms. The 5 s upper bound
         // leaves room for slow delivery.
         EXPECT_GE(conn->PingNanos(), 30'000'000);
         EXPECT_LT(conn->PingNanos(), 5'000'000'000);
       }},
  };
  // The cases run in order on one connection, so each check reads the value left by that case's
  // Pong and not by an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = client->LastPongReceived();
    // The 2 ms pause makes the next Pong's receipt time strictly later than before, even with a
    // coarse clock.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(peer->Send(PacketType::Pong, c.payload()));
    ASSERT_TRUE(WaitFor([&] { return client->LastPongReceived() > before; }, 5s));
    c.check();
  }
}

TEST_F(SessionTest, SecondAcceptReplacesTheAddressOnly) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  ASSERT_EQ(client->GetIP(), "10.8.0.2");
  testing::StdoutCapture cap;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Accept, AcceptPayload(IP::V4(10, 7, 3, 9), 16)));
  ASSERT_TRUE(WaitFor([&] { return client->GetIP() == "10.7.3.9"; }, 5s));
  auto cidr = client->CurrentConnection()->CIDR();
  ASSERT_TRUE(cidr);
  EXPECT_EQ(cidr->String(), "10.7.0.0/16");
  std::this_thread::sleep_for(100ms);
  const std::string out = cap.Take();
  // The only line logged is the new address: no close, reconnect or adapter line.
  EXPECT_EQ(LogMessages(out), std::vector<std::string>{"INFO [CLIENT] IP Assigned: 10.7.3.9"});
  EXPECT_EQ(tunnels.Count(), 1u);  // no second adapter
  EXPECT_FALSE(tunnels.Service(0).Closed());
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(SessionTest, GetIPIsNAUntilTheAccept) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type != PacketType::Handshake) continue;
      // The server holds back the Accept until release is set, which keeps Connect inside the
      // handshake while the checks below run.
      WaitFor([&] { return release.load(); }, 10s);
      peer.Send(PacketType::Accept, AcceptPayload(kClientA, 24));
    }
  });
  auto client = NewClient();
  std::thread connecting([&] { EXPECT_TRUE(client->Connect(server.Addr())); });
  ASSERT_TRUE(WaitFor([&] { return server.Sessions() == 1; }, 5s));
  EXPECT_EQ(client->GetIP(), "N/A");
  EXPECT_TRUE(client->IsConnected());  // the connection is open; the handshake waits
  EXPECT_EQ(tunnels.Count(), 0u);
  release = true;
  // Joining first makes sure Connect has returned, so the address is read after the Accept was
  // handled.
  connecting.join();
  EXPECT_EQ(client->GetIP(), "10.8.0.2");
}

TEST_F(SessionTest, DisconnectFromTheServerClosesEverything) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  testing::StdoutCapture cap;
  ASSERT_TRUE(server.Latest()->Send(PacketType::Disconnect));
  EXPECT_TRUE(WaitFor([&] { return !client->IsConnected() && tunnels.Service(0).Closed(); }, 5s));
  client.reset();  // waits for the pump and the monitor
  const std::string out = cap.Take();
  const auto msgs = LogMessages(out);
  const std::vector<std::string> expected = {"INFO [CLIENT] Received Disconnect.",
                                             "INFO [CONN] Closing connection."};
  ASSERT_GE(msgs.size(), 2u);
  // Only the first two lines are fixed: the Disconnect is logged before the connection closes, and
  // later lines may follow in any order.
  EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.begin() + 2), expected);
  EXPECT_EQ(Count(out, "[KCP] Read error"), 0u);
  // The adapter is closed exactly once, even though both the Disconnect and the client's
  // destruction lead toward closing it.
  EXPECT_EQ(Count(out, "Tunnel closed"), 1u);
}

TEST_F(SessionTest, InvalidFrameFromTheServerEndsTheSession) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  testing::StdoutCapture cap;
  const uint8_t lengthOne[] = {1, 0, 3, 0};
  // SendRaw writes bytes without framing them, so the client receives a frame with a length it
  // must reject.
  ASSERT_TRUE(server.Latest()->SendRaw(lengthOne));
  EXPECT_TRUE(WaitFor([&] { return !client->IsConnected(); }, 5s));
  // The read error closes only the connection; the monitor removes the adapter at its
  // next tick.
  EXPECT_TRUE(WaitFor([&] { return tunnels.Service(0).Closed(); }, 10s));
  client.reset();
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "ERROR [KCP] Read error: invalid packet length"), 1u);
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 1u);
}

TEST_F(SessionTest, BringUpFailureFailsTheAttempt) {
  ScriptedServer server(Accepting());
  // Every bring-up fails with this wrapped error. Each of the three attempts still opens and then
  // closes a server session, which is why three sessions are counted.
  tunnels.fail_with = Error::Wrap(Error("Access is denied."), "interface create failed");
  auto client = NewClient();
  testing::StdoutCapture cap;
  auto r = client->Connect(server.Addr());
  const std::string out = cap.Take();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), constant::ErrSessionRetriesExhausted()));
  EXPECT_EQ(Count(out, "failed: interface create failed: Access is denied."), 3u);
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 3u);
  EXPECT_EQ(server.Sessions(), 3);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(SessionTest, CancelledRootContextEndsConnect) {
  ScriptedServer server(Accepting());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  core::VeyraClient client(ctx, tunnels.Factory());
  // The context is cancelled before Connect, so no session reaches the server and the outcome is
  // the canceled kind.
  cancel();
  testing::StdoutCapture cap;
  core::ConnectOutcome o = core::ConnectToServer(client, server.Addr().String());
  cap.Take();
  EXPECT_EQ(o.failure, core::ConnectOutcome::Failure::kCanceled);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Text(), "context canceled");
  EXPECT_EQ(server.Sessions(), 0);
}

TEST_F(SessionTest, ConnectorReportsAnUnresolvableEndpoint) {
  auto client = NewClient();
  testing::StdoutCapture cap;
  // The text has no port and cannot be resolved, so the connector stops before Connect and logs
  // exactly two lines.
  core::ConnectOutcome o = core::ConnectToServer(*client, "no port here");
  const std::string out = cap.Take();
  EXPECT_EQ(o.failure, core::ConnectOutcome::Failure::kResolve);
  const auto msgs = LogMessages(out);
  ASSERT_EQ(msgs.size(), 2u) << out;
  EXPECT_EQ(msgs[0], "INFO [CONNECTOR] Starting connection process to no port here");
  EXPECT_TRUE(msgs[1].starts_with("ERROR [CONNECTOR] Failed to resolve server address: "));
  EXPECT_TRUE(o.UserText().starts_with("Error: failed to resolve address: "));
  EXPECT_EQ(client->CurrentConnection(), nullptr);  // Connect was never called

  testing::StdoutCapture cap2;
  // With no session to end, DisconnectFromServer returns false but still logs both its start and
  // completion lines.
  EXPECT_FALSE(core::DisconnectFromServer(*client));
  EXPECT_EQ(LogMessages(cap2.Take()),
            (std::vector<std::string>{"INFO [CONNECTOR] Starting disconnection process.",
                                      "INFO [CONNECTOR] Disconnection process completed."}));
}

TEST_F(SessionTest, ReconnectAfterCloseBringsUpAFreshSession) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  auto first = client->CurrentConnection();
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->Connect(server.Addr()));
  EXPECT_NE(client->CurrentConnection(), first);
  EXPECT_TRUE(client->IsConnected());
  // Each successful Connect creates its own adapter, and Close shuts the old one, so two adapters
  // exist and only the second is open.
  ASSERT_EQ(tunnels.Count(), 2u);
  EXPECT_TRUE(tunnels.Service(0).Closed());
  EXPECT_FALSE(tunnels.Service(1).Closed());
  // Only the new pump reads the new adapter, and its packets reach the server.
  tunnels.Service(1).Inject(IPv4Packet(kClientA, kElsewhere, 60));
  // The packet goes into the second adapter, and the new connection's send counter reaching 60
  // shows that its pump forwarded it.
  EXPECT_TRUE(WaitFor([&] { return client->CurrentConnection()->SendBytes() == 60; }, 5s));
}

TEST_F(SessionTest, CloseFromManyThreadsClosesTheTunnelOnce) {
  ScriptedServer server(Accepting());
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(server.Addr()));
  testing::StdoutCapture cap;
  std::vector<std::thread> closers;
  // Four threads call Close at once while this thread keeps reading state. Exactly one "Tunnel
  // closed" and one closing line show that the tunnel and the connection were each shut down only
  // once.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { (void)client->Close(); });
  // The window keeps reading meanwhile.
  for (int i = 0; i < 1000; ++i) (void)client->GetIP(), (void)client->IsConnected();
  for (auto& t : closers) t.join();
  client.reset();
  const std::string out = cap.Take();
  EXPECT_EQ(Count(out, "Tunnel closed"), 1u);
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 1u);
}

}  // namespace
}  // namespace veyra::sessiontest
