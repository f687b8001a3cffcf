/*
 * Checks address text handling: IP::Parse accepts IPv4 and IPv6 text and rejects malformed forms,
 * String prints v4-mapped addresses as IPv4 and compresses zero runs, and IPNet and UDPAddr build
 * their printed forms on IP's.
 */
#include "shared/base/ip.h"

#include <gtest/gtest.h>

namespace veyra {
namespace {

// Only one zero run is compressed: the first of two equal runs, as in 2001:db8::1:0:0:1, and lone
// zero groups stay as they are.
TEST(IP, PrintedForms) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"10.8.0.2", "10.8.0.2"},
      {"::ffff:10.8.0.2", "10.8.0.2"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(IP, RejectsMalformedText) {
  // Rejected: wrong part counts, an octet over 255, a leading zero, two :: runs, nine groups, a
  // trailing space, five hex digits in a group.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1::2::3",
                          ":::", "1:2:3:4:5:6:7:8:9", "abcd", "1.2.3.4 ", "12345::"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
}

TEST(IP, V4MappedConversions) {
  const IP v4 = IP::V4(192, 0, 2, 10);
  EXPECT_TRUE(v4.IsV4());
  EXPECT_EQ(v4.To16().Size(), 16u);
  EXPECT_TRUE(v4.To16().IsV4());
  // To16 widens to the 16-byte v4-mapped form, which still counts as IPv4, and To4 narrows it back
  // to an equal value.
  EXPECT_EQ(v4.To16().To4(), v4);
  EXPECT_FALSE(IP::Parse("2001:db8::1")->IsV4());
}

TEST(IPNet, StringAndPrefix) {
  IPNet n;
  n.ip = IP::V4(10, 8, 0, 0);
  const uint8_t m24[] = {255, 255, 255, 0};
  SetMask(n, m24);
  EXPECT_EQ(n.String(), "10.8.0.0/24");
  const uint8_t odd[] = {255, 255, 0, 255};
  SetMask(n, odd);
  // Ones that are not contiguous give no prefix length, so String prints the mask in hex instead.
  EXPECT_FALSE(n.PrefixLength());
  EXPECT_EQ(n.String(), "10.8.0.0/ffff00ff");
}

TEST(IPNet, ParsesPrefixNotation) {
  struct Case {
    const char* in;
    const char* printed;  // nullptr: rejected
    size_t maskBytes;
  };
  // Mask size follows the family, 4 or 16 bytes; the prefix must be plain decimal in range, and
  // host bits are kept.
  const Case cases[] = {
      {"10.8.0.0/24", "10.8.0.0/24", 4},
      {"10.8.0.7/24", "10.8.0.7/24", 4},  // host bits kept as written
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"192.0.2.1/32", "192.0.2.1/32", 4},
      {"10.0.0.0/13", "10.0.0.0/13", 4},
      {"2001:db8::/32", "2001:db8::/32", 16},
      {"::/128", "::/128", 16},
      {"10.8.0.0", nullptr, 0},
      {"10.8.0.0/", nullptr, 0},
      {"10.8.0.0/33", nullptr, 0},
      {"10.8.0.0/-1", nullptr, 0},
      {"10.8.0.0/024", nullptr, 0},
      {"10.8.0.0/2x", nullptr, 0},
      {"2001:db8::/129", nullptr, 0},
      {"10.8.0/24", nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<IPNet> n = IPNet::Parse(c.in);
    if (c.printed == nullptr) {
      EXPECT_FALSE(n.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->String(), c.printed) << c.in;
    EXPECT_EQ(n->Mask().size(), c.maskBytes) << c.in;
  }
}

TEST(UDPAddr, Strings) {
  EXPECT_EQ((UDPAddr{IP::V4(127, 0, 0, 1), 7000}).String(), "127.0.0.1:7000");
  EXPECT_EQ((UDPAddr{*IP::Parse("::1"), 7000}).String(), "[::1]:7000");
}

}  // namespace
}  // namespace veyra
