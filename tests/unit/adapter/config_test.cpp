/*
 * Tests for New, which builds an adapter Config from a list of Option callables applied in order.
 * The tests cover the defaults New fills in and that each option sets its field. They also show
 * that the first option returning an error stops the build and supplies the error text, and that a
 * unicast address is required once every option has run. An Option is a plain callable taking
 * Config& and returning Status, so a test can pass its own.
 */
#include "adapter/config.h"

#include <gtest/gtest.h>

namespace veyra::adapter {
namespace {

UnicastConfig someAddress() {
  UnicastConfig u;
  u.IP = IP::V4(10, 8, 0, 2);
  u.IPNet = *IPNet::Parse("10.8.0.0/24");
  return u;
}

TEST(New, DefaultsWithOnlyAnAddress) {
  auto c = New({WithUnicastConfig(someAddress())});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AdapterName, "Corvel VPN");
  EXPECT_EQ(c->AdapterTypeName, "Corvel");
  EXPECT_TRUE(c->AdapterGUID.IsZero());
  EXPECT_EQ(c->AdapterType, AdapterTypeTUN);
  EXPECT_EQ(c->DriverType, DriverTypeWintun);
  EXPECT_EQ(c->RingBuffer, 8u * 1024 * 1024);
  EXPECT_EQ(c->MTU, 1500);
  EXPECT_FALSE(c->DNSConfig);
  ASSERT_TRUE(c->UnicastConfig);
  EXPECT_EQ(c->UnicastConfig->IP, IP::V4(10, 8, 0, 2));
}

TEST(New, TheTunnelsOptionsSetEveryField) {
  auto c =
      New({WithMTU(1350), WithAdapterName("VeyraConnect"), WithAdapterType(AdapterTypeTUN),
           WithAdapterTypeName("Veyra Tunnel"), WithDriverType(DriverTypeWintun),
           WithGUIDStr("8fc6674b-4060-4f19-9169-1b20f740dc2d"), WithUnicastConfig(someAddress())});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->MTU, 1350);
  EXPECT_EQ(c->AdapterName, "VeyraConnect");
  EXPECT_EQ(c->AdapterTypeName, "Veyra Tunnel");
  // The GUID is accepted in lower case without braces and printed back in upper case; the braced
  // form is rejected in the table test below.
  EXPECT_EQ(c->AdapterGUID.String(), "8FC6674B-4060-4F19-9169-1B20F740DC2D");
  EXPECT_EQ(c->RingBuffer, 0x800000u);
}

// The MTU range is inclusive, 576 through 65535. The paired cases with MTU 500 and an empty name
// show that whichever bad option comes first decides the error. The missing address is only
// reported when every option passed, and a later WithUnicastConfig(std::nullopt) withdraws an
// earlier address.
TEST(New, OptionsAreCheckedInOrderAndTheFirstRejectionWins) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"mtu 576", {WithMTU(576), WithUnicastConfig(someAddress())}, nullptr},
      {"mtu 65535", {WithMTU(65535), WithUnicastConfig(someAddress())}, nullptr},
      {"mtu 575",
       {WithMTU(575), WithUnicastConfig(someAddress())},
       "MTU must be between 576 and 65535"},
      {"mtu 65536",
       {WithMTU(65536), WithUnicastConfig(someAddress())},
       "MTU must be between 576 and 65535"},
      {"mtu before empty name",
       {WithMTU(500), WithAdapterName(""), WithUnicastConfig(someAddress())},
       "MTU must be between 576 and 65535"},
      {"empty name before mtu",
       {WithAdapterName(""), WithMTU(500), WithUnicastConfig(someAddress())},
       "AdapterName cannot be empty"},
      {"empty type name",
       {WithAdapterTypeName(""), WithUnicastConfig(someAddress())},
       "adapter type name cannot be empty"},
      {"bad guid",
       {WithGUIDStr("{8fc6674b-4060-4f19-9169-1b20f740dc2d}"), WithUnicastConfig(someAddress())},
       "invalid GUID format"},
      {"rejection before missing address", {WithMTU(100)}, "MTU must be between 576 and 65535"},
      {"no address",
       {WithMTU(1350), WithAdapterName("VeyraConnect")},
       "unicast configuration (IP/Net) is required"},
      {"address withdrawn",
       {WithUnicastConfig(someAddress()), WithUnicastConfig(std::nullopt)},
       "unicast configuration (IP/Net) is required"},
      {"nothing at all", {}, "unicast configuration (IP/Net) is required"},
  };
  for (const auto& c : cases) {
    auto r = New(c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(New, LaterOptionsAreNotAppliedAfterARejection) {
  int applied = 0;
  // Counts its own calls. It sits after a rejecting option, so a count of zero proves New stops at
  // the first failure instead of running the rest.
  Option counting = [&applied](Config&) -> Status {
    ++applied;
    return Ok();
  };
  auto r = New({WithMTU(1), counting, WithUnicastConfig(someAddress())});
  EXPECT_FALSE(r);
  EXPECT_EQ(applied, 0);
}

}  // namespace
}  // namespace veyra::adapter
