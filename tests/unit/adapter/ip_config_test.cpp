/*
 * Table tests for the address helpers: converting a subnet mask to a prefix length, picking the
 * family and bytes of a unicast IP, and recognising IPv4 and IPv4-mapped byte forms. They also
 * cover defaulting the DAD state and planning DNS settings as a server list, a search domain and a
 * flags word.
 */
#include "adapter/ip_config.h"

#include <gtest/gtest.h>

namespace veyra::adapter {
namespace {

TEST(PrefixLengthFromMask, CanonicalMasksAndHoles) {
  struct Case {
    std::vector<uint8_t> mask;
    int prefix;         // -1: rejected
    const char* error;  // text when rejected
  };
  const std::vector<Case> cases = {
      {{255, 255, 255, 0}, 24, nullptr},
      {{255, 255, 255, 224}, 27, nullptr},
      {{0, 0, 0, 0}, 0, nullptr},
      {{255, 255, 255, 255}, 32, nullptr},
      {std::vector<uint8_t>(16, 0xff), 128, nullptr},
      {{255, 255, 0, 255}, -1, "invalid subnet mask: ffff00ff"},
      {{255, 0, 255, 0}, -1, "invalid subnet mask: ff00ff00"},
      {{0x7f, 0, 0, 0}, -1, "invalid subnet mask: 7f000000"},
      {{255, 254, 1, 0}, -1, "invalid subnet mask: fffe0100"},
      {{}, -1, "invalid subnet mask: "},
  };
  for (const auto& c : cases) {
    auto p = PrefixLengthFromMask(c.mask);
    if (c.prefix >= 0) {
      ASSERT_TRUE(p) << HexString(c.mask);
      EXPECT_EQ(*p, c.prefix) << HexString(c.mask);
    } else {
      ASSERT_FALSE(p) << HexString(c.mask);
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
}

TEST(UnicastAddressOf, IPv4MappedCountsAsIPv4) {
  auto v4 = UnicastAddressOf(IP::V4(10, 8, 0, 2));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family, AddressFamily::IPv4);
  EXPECT_EQ(HexString(v4->Bytes()), "0a080002");

  // To16 yields the 16-byte IPv4-mapped form, yet the result is still IPv4 with only the 4 address
  // bytes.
  auto mapped = UnicastAddressOf(IP::V4(10, 8, 0, 2).To16());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->family, AddressFamily::IPv4);
  EXPECT_EQ(HexString(mapped->Bytes()), "0a080002");

  auto v6 = UnicastAddressOf(*IP::Parse("fd00::2"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, AddressFamily::IPv6);
  EXPECT_EQ(v6->len, 16u);

  auto none = UnicastAddressOf(IP());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid IP address: <nil>");
}

TEST(IsIPv4Address, OnlyTheMappedPrefixCounts) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  const uint8_t compat[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  // Only bytes 10 and 11 may be 0xff ahead of the IPv4 part; a set byte 9, or an all-zero prefix,
  // does not count.
  const uint8_t almost[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4};
  const uint8_t four[4] = {1, 2, 3, 4};
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(IsIPv4Address(mapped));
  EXPECT_TRUE(IsIPv4Address(four));
  EXPECT_FALSE(IsIPv4Address(compat));
  EXPECT_FALSE(IsIPv4Address(almost));
  EXPECT_FALSE(IsIPv4Address(five));
}

TEST(EffectiveDadState, ZeroMeansPreferred) {
  EXPECT_EQ(EffectiveDadState(0), 4u);
  EXPECT_EQ(EffectiveDadState(1), 1u);
  EXPECT_EQ(EffectiveDadState(4), 4u);
}

TEST(PlanDnsSettings, ServersDomainAndFlags) {
  struct Case {
    const char* name;
    DNSConfig config;
    std::optional<std::string> servers;
    std::optional<std::string> domain;
    uint64_t flags;
  };
  // Flags add up per case: a server list sets 0x2, any IPv6 server adds 0x1 and a domain adds
  // 0x20, so a server plus a domain gives 0x22. Mapped servers print in dotted form.
  const std::vector<Case> cases = {
      {"two mapped ipv4",
       {"", {IP::V4(8, 8, 8, 8).To16(), IP::V4(1, 1, 1, 1).To16()}},
       "8.8.8.8,1.1.1.1",
       std::nullopt,
       0x2},
      {"ipv6 among them",
       {"", {IP::V4(8, 8, 8, 8), *IP::Parse("2606:4700:4700::1111")}},
       "8.8.8.8,2606:4700:4700::1111",
       std::nullopt,
       0x3},
      {"domain only", {"corp.example", {}}, std::nullopt, "corp.example", 0x20},
      {"both", {"corp.example", {IP::V4(1, 1, 1, 1)}}, "1.1.1.1", "corp.example", 0x22},
      {"nothing", {}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto plan = PlanDnsSettings(c.config);
    EXPECT_EQ(plan.name_servers, c.servers) << c.name;
    EXPECT_EQ(plan.domain, c.domain) << c.name;
    EXPECT_EQ(plan.flags, c.flags) << c.name;
  }
  EXPECT_EQ(kDnsSettingIPv6, 0x1u);
  EXPECT_EQ(kDnsSettingNameServer, 0x2u);
  EXPECT_EQ(kDnsSettingDomain, 0x20u);
}

}  // namespace
}  // namespace veyra::adapter
