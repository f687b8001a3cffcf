/*
 * Tests tunnel bring-up and tear-down against a fake adapter platform. TunnelDeps injects
 * interface creation, command running, gateway discovery and DNS flushing, and every fake appends
 * to a shared EventLog. The tests compare that log and the captured stdout lines with the expected
 * order: adapter set up, gateway found, each route deleted then added, then one flush. Close
 * removes the routes in reverse, flushes and closes the service. Failure cases check the reset,
 * and a threaded test checks that Close ends a blocked Read.
 */
#include "client/tun/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "adapter/gateway/gateway.h"
#include "tests/support/capture.h"
#include "tests/support/log_lines.h"
#include "tests/unit/adapter/fake_adapter.h"

namespace veyra::tun {
namespace {

using adapter::testing::EventLog;
using adapter::testing::FakePlatform;
using adapter::testing::FakeService;

// Lines containing "[TUNNEL-WIN]" or "Tunnel closed": what the tunnel itself logs.
std::vector<std::string> tunnelLines(const std::string& out) {
  std::vector<std::string> r;
  for (auto& m : testing::LogMessages(out)) {
    if (m.find("[TUNNEL-WIN]") != std::string::npos ||
        m.find("Tunnel closed") != std::string::npos) {
      r.push_back(m);
    }
  }
  return r;
}

IPNet subnet24() { return *IPNet::Parse("10.8.0.0/24"); }

// Its address becomes the bypass route; its port appears only in the Initializing log line.
const UDPAddr kServer{IP::V4(203, 0, 113, 9), 7000};

// The deps lambdas capture this and read the fields at call time, so a test may change gateway,
// failing_prefix or platform faults after deps() and before NewVeyraTunnel. The returned
// TunnelDeps must not outlive the fixture.
class TunnelTest : public ::testing::Test {
 public:
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  FakePlatform platform{events};
  Result<IP> gateway = IP::V4(192, 168, 1, 1);
  // Commands whose text starts with this fail with runner_error.
  std::string failing_prefix;
  Error runner_error{"exit status 1"};

  TunnelDeps deps(RouteFlavor flavor = RouteFlavor::WindowsRoute) {
    TunnelDeps d;
    d.new_interface = [this](const adapter::Config& c) {
      return adapter::NewCorvelInterface(&c, platform);
    };
    d.run_command = [this](std::string_view program,
                           const std::vector<std::string>& args) -> Status {
      std::string text(program);
      for (const auto& a : args) text += " " + a;
      events->Add("run " + text);
      // rfind(prefix, 0) == 0 is a starts-with test; while failing_prefix is empty, every command
      // succeeds.
      if (!failing_prefix.empty() && text.rfind(failing_prefix, 0) == 0) return Fail(runner_error);
      return Ok();
    };
    d.discover_gateway = [this]() -> Result<IP> {
      events->Add("discover gateway");
      return gateway;
    };
    d.flush_dns = [this]() -> Status {
      events->Add("flush");
      return Fail("no resolver cache to flush");  // ignored by every caller
    };
    d.route_flavor = flavor;
    return d;
  }

  // Returns the events recorded after the first `first`; the index is clamped, so a position past
  // the end yields an empty list rather than an invalid iterator.
  std::vector<std::string> eventsFrom(size_t first) {
    auto all = events->Events();
    return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
  }
};

TEST_F(TunnelTest, BringUpStepsAndLogInOrder) {
  testing::StdoutCapture cap;
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps());
  const std::string out = cap.Take();
  ASSERT_TRUE(t) << t.error().Text();

  EXPECT_EQ(events->Events(),
            (std::vector<std::string>{
                "NewWintunService VeyraConnect Veyra Tunnel 8FC6674B-4060-4F19-9169-1B20F740DC2D",
                "SetUnicastIpAddressEntry 10.8.0.2/24 dad 4",
                "SetMTU 1350",
                "SetStatus 0",
                "SetDNS 8.8.8.8,1.1.1.1 domain ",
                "discover gateway",
                "run route delete 203.0.113.9",
                "run route add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 5",
                "run route delete 10.8.0.0 mask 255.255.255.0",
                "run route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5",
                "flush",
            }));
  EXPECT_EQ(tunnelLines(out),
            (std::vector<std::string>{
                "DEBUG [TUNNEL-WIN] Creating and initializing new tunnel instance.",
                "INFO [TUNNEL-WIN] Initializing with IP=10.8.0.2 CIDR=10.8.0.0/24 "
                "Server=203.0.113.9:7000",
                "DEBUG [TUNNEL-WIN] 2. Setting interface status to UP...",
                "DEBUG [TUNNEL-WIN] 3. Setting DNS servers...",
                "DEBUG [TUNNEL-WIN] 4. Discovering default gateway...",
                "INFO [TUNNEL-WIN] Discovered default gateway: 192.168.1.1",
                "DEBUG [TUNNEL-WIN] 5. Adding server bypass route...",
                "DEBUG [TUNNEL-WIN] Adding server bypass route: route add 203.0.113.9 mask "
                "255.255.255.255 192.168.1.1 metric 5",
                "DEBUG [TUNNEL-WIN] 6. Adding LAN subnet route...",
                "DEBUG [TUNNEL-WIN] Adding subnet route: route add 10.8.0.0 mask 255.255.255.0 "
                "10.8.0.2 metric 5",
                "DEBUG [TUNNEL-WIN] Flushing DNS cache...",
                "INFO [TUNNEL-WIN] Initialization complete.",
            }));
  EXPECT_EQ((*t)->DefaultGatewayIPv4(), IP::V4(192, 168, 1, 1));

  const size_t before = events->Events().size();
  testing::StdoutCapture cap2;
  // Close undoes the routes in reverse order of adding: the subnet route first, then the server
  // bypass route, then a flush, and finally the service is closed.
  EXPECT_TRUE((*t)->Close(kServer));
  const std::string closing = cap2.Take();
  EXPECT_EQ(eventsFrom(before), (std::vector<std::string>{
                                    "run route delete 10.8.0.0 mask 255.255.255.0",
                                    "run route delete 203.0.113.9",
                                    "flush",
                                    "service.Close",
                                }));
  EXPECT_EQ(
      tunnelLines(closing),
      (std::vector<std::string>{
          "INFO [TUNNEL-WIN] Resetting routes...",
          "DEBUG [TUNNEL-WIN] Deleting subnet route: route delete 10.8.0.0 mask 255.255.255.0",
          "DEBUG [TUNNEL-WIN] Deleting server bypass route: route delete 203.0.113.9",
          "DEBUG [TUNNEL-WIN] Flushing DNS cache after reset.",
          "DEBUG Tunnel closed",
      }));
}

TEST_F(TunnelTest, LinuxRoutesNameTheDevice) {
  testing::StdoutCapture cap;
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps(RouteFlavor::LinuxIp));
  const std::string out = cap.Take();
  ASSERT_TRUE(t) << t.error().Text();
  const auto ev = events->Events();
  // Dropping the first six events (five adapter steps and discover gateway) and the final flush
  // leaves only the route commands. On Linux no delete precedes the subnet replace, and the device
  // is the fake interface's name.
  const std::vector<std::string> runs(ev.begin() + 6, ev.end() - 1);
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "run ip route del 203.0.113.9/32 metric 5",
                      "run ip route replace 203.0.113.9/32 via 192.168.1.1 metric 5",
                      "run ip route replace 10.8.0.0/24 dev fake0 metric 5",
                  }));
  // The debug lines keep the form operators know from the Windows client.
  EXPECT_NE(out.find("Adding subnet route: route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 "
                     "metric 5"),
            std::string::npos);
  const size_t before = ev.size();
  (void)(*t)->Close(kServer);
  EXPECT_EQ(eventsFrom(before), (std::vector<std::string>{
                                    "run ip route del 10.8.0.0/24 dev fake0 metric 5",
                                    "run ip route del 203.0.113.9/32 metric 5",
                                    "flush",
                                    "service.Close",
                                }));
}

// A killed run leaves both routes; `route add` refuses a route that exists, so each is
// deleted first, and a deletion that fails (no such route) stops nothing.
TEST_F(TunnelTest, RoutesAreDeletedBeforeTheyAreAddedAndAFailedDeletionStopsNothing) {
  // Every route delete fails with runner_error, yet bring-up still succeeds and reaches both adds.
  failing_prefix = "route delete";
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps());
  ASSERT_TRUE(t) << t.error().Text();
  const auto ev = events->Events();
  const auto at = [&ev](const std::string& e) { return std::find(ev.begin(), ev.end(), e); };
  // Asserting first ensures the order checks below never compare against end() for a delete that
  // was missing.
  ASSERT_NE(at("run route delete 10.8.0.0 mask 255.255.255.0"), ev.end());
  EXPECT_LT(at("run route delete 10.8.0.0 mask 255.255.255.0"),
            at("run route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5"));
  EXPECT_LT(at("run route delete 203.0.113.9"),
            at("run route add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 5"));
  (void)(*t)->Close(kServer);
}

TEST_F(TunnelTest, WithoutServerTheBypassStepIsLeftOut) {
  testing::StdoutCapture cap;
  // With no server, no bypass route is planned or removed, and the log prints Server=<nil>.
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), std::nullopt, deps());
  ASSERT_TRUE(t);
  (void)(*t)->Close(std::nullopt);
  const std::string out = cap.Take();
  EXPECT_NE(out.find("Server=<nil>"), std::string::npos) << out;
  EXPECT_EQ(out.find("5. Adding server bypass route"), std::string::npos);
  EXPECT_EQ(out.find("Deleting server bypass route"), std::string::npos);
  for (const auto& e : events->Events()) {
    EXPECT_EQ(e.find("203.0.113.9"), std::string::npos) << e;
  }
  EXPECT_TRUE(events->Contains("run route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5"));
  EXPECT_TRUE(events->Contains("run route delete 10.8.0.0 mask 255.255.255.0"));
}

TEST_F(TunnelTest, DNSFailureOnlyWarns) {
  // A failing SetDNS only produces a WARN line carrying its source position; the routes are still
  // added and the service stays open.
  platform.dns_error = Error("resolvectl not found");
  testing::StdoutCapture cap;
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps());
  const std::string out = cap.Take();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_NE(out.find("[WARN] [tunnel.cpp:"), std::string::npos);
  EXPECT_NE(out.find("] [TUNNEL-WIN] Failed to set DNS servers: resolvectl not found\r\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(events->Contains("run route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5"));
  EXPECT_FALSE(platform.last_service->Closed());
  (void)(*t)->Close(kServer);
}

// Each failure after the adapter exists: the error, the ERROR line (if any), routes reset
// and the adapter closed before returning.
TEST_F(TunnelTest, FailuresAfterCreationCleanUp) {
  struct Case {
    const char* name;
    std::function<void(TunnelTest&, FakePlatform&)> arrange;
    const char* error;
    const char* log_line;  // nullptr: no ERROR line
    // The error the result must match under Is; nullptr means the runner's own error is expected
    // unchanged.
    const Error* sentinel;
  };
  // Must outlive cases, because the link-up case captures it by reference and its sentinel points
  // at it.
  const Error statusCause("The parameter is incorrect.");
  const std::vector<Case> cases = {
      {"link up", [&](TunnelTest&, FakePlatform& p) { p.status_error = statusCause; },
       "failed to set interface up: The parameter is incorrect.",
       "ERROR [TUNNEL-WIN] Failed to set interface up: The parameter is incorrect.", &statusCause},
      {"gateway", [](TunnelTest& f, FakePlatform&) { f.gateway = Fail(adapter::ErrNoGateway()); },
       "no gateway found", "ERROR [TUNNEL-WIN] Failed to discover gateway: no gateway found",
       &adapter::ErrNoGateway()},
      {"server route",
       [](TunnelTest& f, FakePlatform&) { f.failing_prefix = "route add 203.0.113.9"; },
       "exit status 1", nullptr, nullptr},
      {"subnet route",
       [](TunnelTest& f, FakePlatform&) { f.failing_prefix = "route add 10.8.0.0"; },
       "exit status 1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new EventLog and its own FakePlatform so that earlier events and faults do
    // not carry over; new_interface is rebound to fresh because deps() binds the fixture's
    // platform.
    events = std::make_shared<EventLog>();
    FakePlatform fresh(events);
    gateway = IP::V4(192, 168, 1, 1);
    failing_prefix.clear();
    auto d = deps();
    d.new_interface = [&fresh](const adapter::Config& cfg) {
      return adapter::NewCorvelInterface(&cfg, fresh);
    };
    // Runs after the defaults are restored and sets the single fault this case needs.
    c.arrange(*this, fresh);

    testing::StdoutCapture cap;
    auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, d);
    const auto msgs = testing::LogMessages(cap.Take());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.error);
    if (c.sentinel) {
      EXPECT_TRUE(Is(t.error(), *c.sentinel));
    } else {
      EXPECT_TRUE(Is(t.error(), runner_error)) << "the runner's error, unchanged";
    }
    bool logged = false;
    for (const auto& m : msgs) {
      if (m.rfind("ERROR ", 0) == 0) {
        // At most one ERROR line may appear and it must match exactly; the route cases expect
        // none, returning the runner's error silently.
        EXPECT_EQ(c.log_line ? std::string(c.log_line) : "", m);
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.log_line != nullptr);
    // The failed tunnel is gone with its service; the log shows the service was closed.
    const auto ev = events->Events();
    // The last four events must be the reset: both route deletes, the reset's flush, then
    // service.Close. The flush count proves the bring-up's own flush never ran.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[ev.size() - 4], "run route delete 10.8.0.0 mask 255.255.255.0");
    EXPECT_EQ(ev[ev.size() - 3], "run route delete 203.0.113.9");
    EXPECT_EQ(ev[ev.size() - 2], "flush");
    EXPECT_EQ(ev[ev.size() - 1], "service.Close");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "flush"), 1) << "no flush after a failed bring-up"
                                                            << " except the reset's";
  }
}

TEST_F(TunnelTest, FailuresBeforeTheAdapterExistsLeaveNothing) {
  // An empty IP or a missing subnet is refused before any adapter exists, so the event log stays
  // empty.
  auto noAddress = NewVeyraTunnel(IP(), subnet24(), kServer, deps());
  ASSERT_FALSE(noAddress);
  EXPECT_EQ(noAddress.error().Text(), "NewVeyraTunnel requires a valid IP and CIDR");
  auto noSubnet = NewVeyraTunnel(IP::V4(10, 8, 0, 2), std::nullopt, kServer, deps());
  ASSERT_FALSE(noSubnet);
  EXPECT_EQ(noSubnet.error().Text(), "NewVeyraTunnel requires a valid IP and CIDR");
  EXPECT_TRUE(events->Events().empty());

  const Error denied(
      "failed to create wintun adapter: failed to create adapter: Access is "
      "denied.");
  // The creation error gains the prefix "interface create failed: " but still matches the original
  // under Is, and no route command may run.
  platform.create_error = denied;
  auto t = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            "interface create failed: failed to create wintun adapter: failed to create adapter: "
            "Access is denied.");
  EXPECT_TRUE(Is(t.error(), denied));
  for (const auto& e : events->Events()) {
    EXPECT_EQ(e.rfind("run ", 0), std::string::npos) << "no route command may run: " << e;
  }
}

TEST(VeyraTunnelWithoutService, ReadAndWriteSayCannotFindAdapter) {
  for (bool withInterface : {false, true}) {
    // With no interface or a default-constructed one, every adapter operation reports
    // ErrCannotFindAdapter. Close succeeds without calling anything in the empty TunnelDeps.
    auto iface = withInterface ? std::make_unique<adapter::CorvelInterface>() : nullptr;
    VeyraTunnel t(std::move(iface), IP::V4(10, 8, 0, 2), subnet24(), TunnelDeps{});
    uint8_t buf[64];
    auto r = t.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), adapter::ErrCannotFindAdapter()));
    auto w = t.Write(buf);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), adapter::ErrCannotFindAdapter()));
    EXPECT_TRUE(Is(t.GetAdapterGUID().error(), adapter::ErrCannotFindAdapter()));
    EXPECT_TRUE(Is(t.GetAdapterIndex().error(), adapter::ErrCannotFindAdapter()));
    EXPECT_TRUE(Is(t.GetAdapterLUID().error(), adapter::ErrCannotFindAdapter()));
    EXPECT_TRUE(t.Close(std::nullopt)) << "nothing to close, nothing to run";
  }
}

TEST_F(TunnelTest, CloseFromAnotherThreadEndsABlockedRead) {
  testing::StdoutCapture cap;
  auto made = NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), kServer, deps());
  ASSERT_TRUE(made);
  // A shared_ptr copy goes into the pump thread, keeping the tunnel alive while its Read is
  // blocked.
  std::shared_ptr<VeyraTunnel> t = *made;
  FakeService* svc = platform.last_service;

  // The pump: holds its own reference for as long as it reads.
  std::promise<Result<size_t>> first, second;
  std::thread pump([t, &first, &second] {
    uint8_t buf[1606];
    first.set_value(t->Read(buf));
    second.set_value(t->Read(buf));
  });
  auto got = first.get_future();
  // Injecting a packet into the fake service lets the first Read return it.
  svc->Inject({0x45, 0x00});
  ASSERT_TRUE(got.get());

  // The read loop writes while the pump waits.
  const uint8_t packet[] = {0x45, 0x00, 0x00, 0x14};
  EXPECT_TRUE(t->Write(packet));
  // Waiting for the reader means the pump's second Read is the one pending when Close runs.
  svc->WaitForReader();

  auto ended = second.get_future();
  EXPECT_TRUE(t->Close(kServer));
  // The 30 s bound turns a Close that never wakes the read into a failure instead of a hang.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = ended.get();
  ASSERT_FALSE(r);
  // The blocked Read ends with the fake's closed error, passed through by the tunnel unchanged.
  EXPECT_TRUE(Is(r.error(), adapter::testing::ErrFakeClosed()));
  pump.join();
  (void)cap.Take();

  uint8_t buf[16];
  // Both directions keep failing after Close; neither blocks nor reopens the service.
  EXPECT_FALSE(t->Read(buf)) << "reads after close keep failing";
  EXPECT_FALSE(t->Write(packet));
}

}  // namespace
}  // namespace veyra::tun
