/*
 * Covers UnpackAddr, which reads a payload made of a length byte (4 or 16), that many address
 * bytes, a prefix length and a mask width. The address comes back as a view into the payload,
 * starting right after the length byte. A mask is built only when the width is 32, giving 4 bytes,
 * or 128, giving 16 bytes; other widths give no mask. The refusals are checked in a fixed order:
 * first the payload's size, then the address length, then the prefix against the width. PackAddr
 * builds the 32-bit form of this payload, and the last test reads it back.
 */
#include "shared/protocol/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/support/fails_with.h"

namespace veyra::protocol {
namespace {

using V = std::vector<uint8_t>;

TEST(UnpackAddr, Accepts) {
  struct Case {
    const char* name;
    V data;
    V addr;
    V mask;
  };
  const V v6addr = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // Builds a 19-byte IPv6 payload: the length byte 16, the 16 address bytes, then the prefix and
  // the width.
  auto v6 = [&](uint8_t prefix, uint8_t width) {
    V d(19);
    d[0] = 16;
    std::copy(v6addr.begin(), v6addr.end(), d.begin() + 1);
    d[17] = prefix;
    d[18] = width;
    return d;
  };
  // The mask has its first prefix bits set. For example /27 gives three full bytes and then 224,
  // because the top three bits of the fourth byte are set.
  const Case cases[] = {
      {"10.8.0.2/24", {4, 10, 8, 0, 2, 24, 32}, {10, 8, 0, 2}, {255, 255, 255, 0}},
      {"/27", {4, 10, 8, 0, 2, 27, 32}, {10, 8, 0, 2}, {255, 255, 255, 224}},
      {"/0", {4, 10, 8, 0, 2, 0, 32}, {10, 8, 0, 2}, {0, 0, 0, 0}},
      {"/32", {4, 10, 8, 0, 2, 32, 32}, {10, 8, 0, 2}, {255, 255, 255, 255}},
      {"/1", {4, 10, 8, 0, 2, 1, 32}, {10, 8, 0, 2}, {128, 0, 0, 0}},
      {"extra bytes ignored", {4, 10, 8, 0, 2, 24, 32, 9, 9, 9}, {10, 8, 0, 2}, {255, 255, 255, 0}},
      {"width 24 gives no mask", {4, 10, 8, 0, 2, 24, 24}, {10, 8, 0, 2}, {}},
      {"width 0, prefix 0", {4, 10, 8, 0, 2, 0, 0}, {10, 8, 0, 2}, {}},
      {"IPv6 /64", v6(64, 128), v6addr,
       V{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"IPv6 /127", v6(127, 128), v6addr,
       V{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 254}},
      {"IPv4 mask for a 16-byte address", v6(20, 32), v6addr, V{255, 255, 240, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UnpackedAddr> r = UnpackAddr(c.data);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(V(r->addr.begin(), r->addr.end()), c.addr);
    EXPECT_EQ(r->mask, c.mask);
    // The address is not copied: it points at the payload's second byte, so the payload must
    // outlive the result.
    EXPECT_EQ(r->addr.data(), c.data.data() + 1) << "a view into the payload";
  }
}

TEST(UnpackAddr, RefusesInOrder) {
  struct Case {
    V data;
    const char* error;
  };
  // A short payload is reported before an unknown length byte: an empty payload fails on the
  // length byte itself, and {6} fails as unsupported even though it is also short. A prefix above
  // the width fails, and so does a width of 128 under a 4-byte address.
  const Case cases[] = {
      {{}, "data too short for IP length"},
      {{4}, "data too short for IPv4 address + mask"},
      {{4, 10, 8, 0, 2, 24}, "data too short for IPv4 address + mask"},
      {{16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 64},
       "data too short for IPv6 address + mask"},
      {{6}, "unsupported IP length"},
      {{6, 1, 2, 3, 4, 5, 6, 7, 8}, "unsupported IP length"},
      {{0, 1, 2}, "unsupported IP length"},
      {{255}, "unsupported IP length"},
      {{4, 10, 8, 0, 2, 33, 32}, "invalid subnet mask"},
      {{4, 10, 8, 0, 2, 25, 24}, "invalid subnet mask"},
      {{4, 10, 8, 0, 2, 255, 128}, "invalid subnet mask"},
  };
  for (const Case& c : cases) EXPECT_TRUE(testing::FailsWith(UnpackAddr(c.data), c.error));
}

// What the server packs, the client reads back: address bytes and mask.
TEST(PackAddr, RoundTripsThroughUnpackAddr) {
  struct Case {
    uint32_t addr;
    uint8_t prefix;
    V bytes;
    V mask;
  };
  // The 32-bit address is packed with its most significant byte first, so 0x0A080002 becomes 10,
  // 8, 0, 2, and the width is always 32.
  const Case cases[] = {
      {0x0A080002, 24, {4, 10, 8, 0, 2, 24, 32}, {255, 255, 255, 0}},
      {0xC0A80101, 30, {4, 192, 168, 1, 1, 30, 32}, {255, 255, 255, 252}},
      {0x01020304, 0, {4, 1, 2, 3, 4, 0, 32}, {0, 0, 0, 0}},
      {0xFFFFFFFF, 32, {4, 255, 255, 255, 255, 32, 32}, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    pool::Bytes b = PackAddr(c.addr, c.prefix);
    EXPECT_EQ(V(b.begin(), b.end()), c.bytes);
    // std::as_const selects the read-only Span.
    auto u = UnpackAddr(std::as_const(b).Span());
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(V(u->addr.begin(), u->addr.end()), V(c.bytes.begin() + 1, c.bytes.begin() + 5));
    EXPECT_EQ(u->mask, c.mask);
    // The packed buffer goes back to the pool once the test has checked it.
    pool::PutBytes(std::move(b));
  }
}

}  // namespace
}  // namespace veyra::protocol
