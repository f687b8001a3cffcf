/*
 * Tests NewCorvelInterface, which validates a Config, asks an AdapterPlatform for a driver service
 * and then configures that service step by step. It also tests the CorvelInterface that forwards
 * reads, writes and queries to the service. A FakePlatform writes each platform call into an
 * EventLog, so the tests compare the exact order of steps. They also check that nothing is created
 * when validation fails, and that a failed configuration step closes the service before the error
 * is returned.
 */
#include "adapter/interface.h"

#include <gtest/gtest.h>

#include "tests/unit/adapter/fake_adapter.h"

namespace veyra::adapter {
namespace {

using testing::EventLog;
using testing::FakePlatform;

Config configWith(std::vector<Option> extra) {
  UnicastConfig u;
  u.IP = IP::V4(10, 8, 0, 2);
  u.IPNet = *IPNet::Parse("10.8.0.0/24");
  extra.push_back(WithUnicastConfig(u));
  auto c = New(extra);
  EXPECT_TRUE(c);
  return *c;
}

class InterfaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  FakePlatform platform{log};
};

TEST_F(InterfaceTest, WintunCreatesThenSetsAddressThenMTUThenDNS) {
  Config c = configWith({WithMTU(1350), WithAdapterName("VeyraConnect"),
                         WithAdapterTypeName("Veyra Tunnel"),
                         WithGUIDStr("8fc6674b-4060-4f19-9169-1b20f740dc2d")});
  c.DNSConfig = DNSConfig{"", {IP::V4(8, 8, 8, 8), IP::V4(1, 1, 1, 1)}};
  auto iface = NewCorvelInterface(&c, platform);
  ASSERT_TRUE(iface) << iface.error().Text();
  // The expected order is create, address, MTU, DNS. The "dad 4" appears because the address left
  // DadState at zero, which EffectiveDadState turns into 4. The domain is empty, so the DNS line
  // ends with a blank.
  EXPECT_EQ(log->Events(), (std::vector<std::string>{
                               "NewWintunService VeyraConnect Veyra Tunnel "
                               "8FC6674B-4060-4F19-9169-1B20F740DC2D",
                               "SetUnicastIpAddressEntry 10.8.0.2/24 dad 4",
                               "SetMTU 1350",
                               "SetDNS 8.8.8.8,1.1.1.1 domain ",
                           }));
  EXPECT_TRUE((*iface)->HasService());
}

TEST_F(InterfaceTest, ZeroMTUAndNoDNSSkipThoseSteps) {
  Config c = configWith({});
  // MTU 0 skips the SetMTU step, and a Config without DNSConfig skips SetDNS, leaving only
  // creation and the address.
  c.MTU = 0;
  auto iface = NewCorvelInterface(&c, platform);
  ASSERT_TRUE(iface);
  EXPECT_EQ(log->Events(), (std::vector<std::string>{
                               "NewWintunService Corvel VPN Corvel "
                               "00000000-0000-0000-0000-000000000000",
                               "SetUnicastIpAddressEntry 10.8.0.2/24 dad 4",
                           }));
}

TEST_F(InterfaceTest, DriverDispatchErrorsComeBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    Config config;
    const Error* sentinel;
    const char* text;
  };
  Config tapOnWintun = configWith({WithAdapterType(AdapterTypeTAP)});
  // A driver value that New accepts but the interface does not dispatch; its error must be the
  // ErrUnknownDriverType sentinel itself, not only the same text.
  Config unknown = configWith({WithDriverType(static_cast<DriverType>(2))});
  Config openvpnNoAddress = configWith({WithDriverType(DriverTypeOpenVPN)});
  openvpnNoAddress.UnicastConfig.reset();
  const std::vector<Case> cases = {
      {"tap on wintun", tapOnWintun, nullptr, "TAP adapter not supported on Wintun driver"},
      {"driver 2", unknown, &ErrUnknownDriverType(), "unknown driver type"},
      {"openvpn without address", openvpnNoAddress, nullptr,
       "unicast IP must be specified for TAP driver"},
  };
  for (const auto& c : cases) {
    auto r = NewCorvelInterface(&c.config, platform);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.name;
    }
  }
  // The log stays empty across all three cases, so these checks happen before the platform is
  // asked to create anything.
  EXPECT_TRUE(log->Events().empty()) << "nothing may be created";

  auto nil = NewCorvelInterface(nullptr, platform);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "config cannot be nil");
}

TEST_F(InterfaceTest, OpenVPNGoesToItsBinding) {
  Config c = configWith({WithDriverType(DriverTypeOpenVPN), WithAdapterType(AdapterTypeTAP)});
  auto iface = NewCorvelInterface(&c, platform);
  ASSERT_TRUE(iface);
  EXPECT_EQ(log->Events().front(), "NewOpenVPNService Corvel VPN");
}

TEST_F(InterfaceTest, CreationErrorPassesThroughUnchanged) {
  const Error cause("failed to create wintun adapter: failed to create adapter: Access is denied.");
  platform.create_error = cause;
  Config c = configWith({});
  auto r = NewCorvelInterface(&c, platform);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), cause));
  EXPECT_EQ(r.error().Text(), cause.Text());
}

TEST_F(InterfaceTest, AConfigurationFailureClosesTheServiceAndWrapsTheCause) {
  struct Case {
    const char* name;
    // Pointer to the FakePlatform error field to arm, so one loop covers each configuration step.
    std::optional<Error> FakePlatform::*which;
    const char* text;
    size_t steps;  // platform calls before the close
  };
  const Case cases[] = {
      {"address", &FakePlatform::address_error, "failed to set IP address: boom", 2},
      {"mtu", &FakePlatform::mtu_error, "failed to set MTU: failed to set MTU: boom", 3},
      {"dns", &FakePlatform::dns_error, "failed to set DNS: boom", 4},
  };
  for (const auto& c : cases) {
    auto events = std::make_shared<EventLog>();
    FakePlatform p(events);
    // For MTU the cause already starts with "failed to set MTU: ", and the interface adds its own
    // prefix, so the expected text repeats it; Is must still find the original error inside the
    // wrap.
    const Error boom(c.which == &FakePlatform::mtu_error ? "failed to set MTU: boom" : "boom");
    p.*(c.which) = boom;
    Config cfg = configWith({});
    // A domain with no servers makes SetDNS run, and the default MTU of 1500 makes SetMTU run.
    // Each armed step is therefore reached: the address step after 2 calls, MTU after 3, DNS after
    // 4.
    cfg.DNSConfig = DNSConfig{"corp.example", {}};
    auto r = NewCorvelInterface(&cfg, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_TRUE(Is(r.error(), boom)) << c.name;
    const auto ev = events->Events();
    ASSERT_EQ(ev.size(), c.steps + 1) << c.name;
    EXPECT_EQ(ev.back(), "service.Close") << c.name << ": the adapter must not be left behind";
  }
}

TEST(CorvelInterfaceWithoutService, AnswersCannotFindAdapter) {
  // A default-constructed interface holds no service. Every operation must fail with the
  // ErrCannotFindAdapter sentinel, which Is matches by identity, while Close still succeeds.
  CorvelInterface iface;
  uint8_t buf[16];
  auto r = iface.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCannotFindAdapter()));
  auto w = iface.Write(buf);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrCannotFindAdapter()));
  EXPECT_TRUE(Is(iface.GetAdapterGUID().error(), ErrCannotFindAdapter()));
  EXPECT_TRUE(Is(iface.GetAdapterIndex().error(), ErrCannotFindAdapter()));
  EXPECT_TRUE(Is(iface.GetAdapterLUID().error(), ErrCannotFindAdapter()));
  EXPECT_TRUE(Is(iface.SetStatus(StatusUp).error(), ErrCannotFindAdapter()));
  EXPECT_EQ(ErrCannotFindAdapter().Text(), "cannot find adapter");
  EXPECT_FALSE(Is(Error("cannot find adapter"), ErrCannotFindAdapter())) << "identity, not text";
  EXPECT_TRUE(iface.Close());
}

TEST_F(InterfaceTest, ForwardersReachTheService) {
  Config c = configWith({});
  auto iface = NewCorvelInterface(&c, platform);
  ASSERT_TRUE(iface);
  auto* svc = platform.last_service;
  const uint8_t packet[] = {0x45, 0, 0, 20};
  auto w = (*iface)->Write(packet);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 4u);
  EXPECT_EQ(svc->Written().size(), 1u);
  svc->Inject({1, 2, 3});
  uint8_t buf[8];
  auto r = (*iface)->Read(buf);
  ASSERT_TRUE(r);
  // Three injected bytes fit the 8-byte buffer, so Read returns 3; the index 7 checked next is the
  // FakeService default.
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ((*iface)->GetAdapterIndex().value(), 7);
  EXPECT_TRUE((*iface)->Close());
  EXPECT_TRUE(svc->Closed());
  EXPECT_TRUE((*iface)->Close()) << "a second close is harmless";
}

}  // namespace
}  // namespace veyra::adapter
