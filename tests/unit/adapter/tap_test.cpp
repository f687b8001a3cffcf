// The TAP-Windows binding's pure parts: control codes, input layouts, registry names and
// the braced instance identifier.
#include "adapter/openvpn/tap.h"

#include <gtest/gtest.h>

namespace veyra::adapter::openvpn {
namespace {

// The parsed IP is dereferenced unchecked, so the text must parse; the mask bytes go to SetMask as
// given, so passing sixteen bytes gives the network a 16-byte mask, which the error cases rely on.
IPNet net(std::string_view ip, std::vector<uint8_t> mask) {
  IPNet n;
  n.ip = *IP::Parse(ip);
  SetMask(n, mask);
  return n;
}

// Compared as unsigned 32-bit values.
TEST(Tap, ControlCodesAreTheDriversPublishedOnes) {
  EXPECT_EQ(kTapGetMac, 0x220004u);
  EXPECT_EQ(kTapSetMediaStatus, 0x220018u);
  EXPECT_EQ(kTapConfigTun, 0x220028u);
}

// The flag is widened to a 32-bit little-endian value, so true sets only the lowest byte.
TEST(Tap, MediaStatusIsFourLittleEndianBytes) {
  EXPECT_EQ(MediaStatusInput(true), (std::array<uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(MediaStatusInput(false), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Tap, TunConfigIsAddressNetworkAndMask) {
  // Twelve bytes: address, then network, then mask, four bytes each in network order.
  auto in = TunConfigInput(*IP::Parse("10.8.0.2"), net("10.8.0.0", {255, 255, 255, 0}));
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(*in, (std::vector<uint8_t>{10, 8, 0, 2, 10, 8, 0, 0, 255, 255, 255, 0}));

  // IPv4-mapped addresses count as IPv4; the network is passed as it is.
  auto mapped =
      TunConfigInput(IP::Parse("10.8.0.2")->To16(), net("::ffff:10.8.0.9", {255, 255, 0, 0}));
  ASSERT_TRUE(mapped) << mapped.error().Text();
  EXPECT_EQ(*mapped, (std::vector<uint8_t>{10, 8, 0, 2, 10, 8, 0, 9, 255, 255, 0, 0}));
}

TEST(Tap, TunConfigErrors) {
  struct Case {
    const char* what;
    IP address;
    std::optional<IPNet> subnet;
    const char* error;
  };
  // An all-ones 16-byte mask pushes the assembled length past twelve, for example 4 + 4 + 16 = 24
  // with an IPv4 address and network.
  std::vector<uint8_t> mask16(16, 0xff);
  const Case cases[] = {
      {"IPv6 address", *IP::Parse("fd00::2"), net("10.8.0.0", {255, 255, 255, 0}),
       "TAP driver currently only supports IPv4 for TUN config"},
      {"16-byte mask", *IP::Parse("10.8.0.2"), net("10.8.0.0", mask16),
       "invalid TUN config data length: 24"},
      {"IPv6 network", *IP::Parse("10.8.0.2"), net("fd00::", mask16),
       "invalid TUN config data length: 20"},
      {"no subnet", *IP::Parse("10.8.0.2"), std::nullopt, "invalid TUN config data length: 4"},
  };
  // Only exactly twelve assembled bytes are accepted, and the error quotes the count gathered; a
  // missing subnet leaves just the four address bytes.
  for (const Case& c : cases) {
    auto in = TunConfigInput(c.address, c.subnet);
    // ASSERT stops the loop on an unexpected success, before error() is read from a value that
    // holds none.
    ASSERT_FALSE(in) << c.what;
    EXPECT_EQ(in.error().Text(), c.error) << c.what;
  }
}

// The instance identifier is placed as is, braces included, between the fixed class key and
// "Connection".
TEST(Tap, RegistryNamesAndDevicePath) {
  EXPECT_EQ(ConnectionKeyPath("{8FC6674B-4060-4F19-9169-1B20F740DC2D}"),
            "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
            "\\{8FC6674B-4060-4F19-9169-1B20F740DC2D}\\Connection");
  // In C++ source each doubled backslash is one backslash, so the path starts with two
  // backslashes, a dot and "Global".
  EXPECT_EQ(TapDevicePath("{8FC6674B-4060-4F19-9169-1B20F740DC2D}"),
            "\\\\.\\Global\\{8FC6674B-4060-4F19-9169-1B20F740DC2D}.tap");
  EXPECT_EQ(kRegistryReadAccess, 0x20019u);
}

TEST(Tap, BracedInstanceIdentifiersNameTheirGUID) {
  const GUID want = *ParseGUID("8fc6674b-4060-4f19-9169-1b20f740dc2d");
  // Braces are optional and hex digits match in either case.
  for (const char* id :
       {"{8FC6674B-4060-4F19-9169-1B20F740DC2D}", "{8fc6674b-4060-4f19-9169-1b20f740dc2d}",
        "8FC6674B-4060-4F19-9169-1B20F740DC2D"}) {
    auto g = InstanceGUID(id);
    ASSERT_TRUE(g) << id;
    EXPECT_EQ(*g, want) << id;
    EXPECT_TRUE(InstanceMatchesGUID(id, want)) << id;
  }
  // Only the last digit differs, so the match fails.
  EXPECT_FALSE(InstanceMatchesGUID("{8FC6674B-4060-4F19-9169-1B20F740DC2E}", want));
  // An opening brace without its closing brace isn't stripped, so the text fails to parse and the
  // match is false.
  EXPECT_FALSE(InstanceMatchesGUID("{8FC6674B-4060-4F19-9169-1B20F740DC2D", want));
  // Empty input yields false from the match, not an error.
  EXPECT_FALSE(InstanceMatchesGUID("", want));
  // After one pair of braces is removed, the rest goes to ParseGUID, whose format error is passed
  // through.
  EXPECT_EQ(InstanceGUID("{tap0}").error().Text(), "invalid GUID format");
  // Only one pair of braces is stripped; the inner pair makes the format invalid.
  EXPECT_EQ(InstanceGUID("{{8FC6674B-4060-4F19-9169-1B20F740DC2D}}").error().Text(),
            "invalid GUID format");
}

}  // namespace
}  // namespace veyra::adapter::openvpn
