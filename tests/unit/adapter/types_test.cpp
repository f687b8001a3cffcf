/*
 * Checks GUID parsing, upper-case printing and in-memory byte order, plus LUID text and the split
 * of a 64-bit value into its two halves.
 */
#include "adapter/types/types.h"

#include <gtest/gtest.h>

#include "tests/support/fails_with.h"

namespace veyra::adapter {
namespace {

TEST(GUID, ParsesTheTunnelGUIDAndPrintsItInUpperCase) {
  auto g = ParseGUID("8fc6674b-4060-4f19-9169-1b20f740dc2d");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Data1, 0x8fc6674bu);
  EXPECT_EQ(g->Data2, 0x4060);
  EXPECT_EQ(g->Data3, 0x4f19);
  // Data4 holds the last two groups as eight bytes in written order: 91 69 from "9169", then 1b 20
  // f7 40 dc 2d.
  EXPECT_EQ(g->Data4[0], 0x91);
  EXPECT_EQ(g->Data4[1], 0x69);
  EXPECT_EQ(g->Data4[7], 0x2d);
  EXPECT_EQ(g->String(), "8FC6674B-4060-4F19-9169-1B20F740DC2D");
  EXPECT_FALSE(g->IsZero());

  // Round trip through the upper-case text, and the platform byte layout (little-endian
  // numbers, Data4 as bytes).
  auto again = ParseGUID(g->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *g);
  uint8_t raw[16];
  std::memcpy(raw, &*g, 16);
  // Data1 0x8fc6674b is stored little-endian, so byte 0 is 0x4b and byte 3 is 0x8f; byte 4 is
  // Data2's low byte 0x60, and Data4 starts unchanged at byte 8.
  EXPECT_EQ(raw[0], 0x4b);
  EXPECT_EQ(raw[3], 0x8f);
  EXPECT_EQ(raw[4], 0x60);
  EXPECT_EQ(raw[8], 0x91);
}

TEST(GUID, ZeroPrintsAsZeros) {
  EXPECT_EQ(GUID{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(GUID{}.IsZero());
}

TEST(GUID, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Only the dashed 36-character form is accepted. A dash that leaves a group the wrong length
  // gives the length error, and a bad digit is reported with its group, the last group in
  // two-character pieces ("zz"), a leading sign included.
  const Case cases[] = {
      {"{8fc6674b-4060-4f19-9169-1b20f740dc2d}", "invalid GUID format"},
      {"8fc6674b40604f1991691b20f740dc2d", "invalid GUID format"},
      {"8fc6674b-4060-4f19-9169-1b20f740dc2", "invalid GUID format"},
      {"8fc6674b_4060-4f19-9169-1b20f740dc2d", "invalid GUID format"},
      {"", "invalid GUID format"},
      {"8fc6674b-4060-4f19-9169-1b20f740-c2d", "invalid GUID length"},
      {"8fc6674g-4060-4f19-9169-1b20f740dc2d", "parsing GUID group \"8fc6674g\": invalid syntax"},
      {"8fc6674b-40+0-4f19-9169-1b20f740dc2d", "parsing GUID group \"40+0\": invalid syntax"},
      {"8fc6674b-4060-4f19-9169-1b20f740dczz", "parsing GUID group \"zz\": invalid syntax"},
      {"+fc6674b-4060-4f19-9169-1b20f740dc2d", "parsing GUID group \"+fc6674b\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_TRUE(testing::FailsWith(ParseGUID(c.text), c.error)) << c.text;
}

TEST(LUID, TextAndSixtyFourBitForm) {
  EXPECT_EQ((LUID{26, 5}).String(), "LUID{LowPart: 0x1a, HighPart: 0x5}");
  // HighPart is printed as signed hex, so -1 shows as "0x-1".
  EXPECT_EQ((LUID{0, -1}).String(), "LUID{LowPart: 0x0, HighPart: 0x-1}");

  // The low 32 bits become LowPart and the high 32 bits HighPart: 0x5'0000001a gives 26 and 5.
  const LUID l = NewLUID(0x0000'0005'0000'001aull);
  EXPECT_EQ(l.LowPart, 26u);
  EXPECT_EQ(l.HighPart, 5);
  EXPECT_EQ(l.ToUint64(), 0x0000'0005'0000'001aull);

  // A top half of 0xffffffff reads as a signed HighPart of -1, and ToUint64 puts the original bits
  // back.
  const LUID neg = NewLUID(0xffff'ffff'8000'0001ull);
  EXPECT_EQ(neg.HighPart, -1);
  EXPECT_EQ(neg.LowPart, 0x8000'0001u);
  EXPECT_EQ(neg.ToUint64(), 0xffff'ffff'8000'0001ull);
}

}  // namespace
}  // namespace veyra::adapter
