// The IconVG reader and rasteriser: headers and metadata that must be rejected, the
// shapes of the two header icons, and the drawing opcodes agreeing with each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/application/pictures/iconvg.h"
#include "client/application/pictures/veyra_icons_embedded.h"
#include "tests/support/fails_with.h"

namespace veyra::app::iconvg {
namespace {

using testing::FailsWith;
using Bytes = std::vector<uint8_t>;

// 1-byte coordinate: integers in [-64, 64).
uint8_t c1(int v) { return static_cast<uint8_t>((v + 64) << 1); }

// Magic, one metadata chunk with a view box of 0..16 on both axes, then the program.
Bytes file16(const Bytes& program) {
  Bytes b = {0x89, 'I', 'V', 'G', 0x02, 0x0a, 0x00, c1(0), c1(0), c1(16), c1(16)};
  b.insert(b.end(), program.begin(), program.end());
  return b;
}

std::span<const uint8_t> embedded(std::string_view path) {
  auto f = embedded_icons::Find(path);
  EXPECT_TRUE(f.has_value()) << path;
  return f.value_or(std::span<const uint8_t>{});
}

// Bytes the reader must refuse, with the error it must give.
struct Refused {
  const char* name;
  Bytes bytes;
  const char* error;
};
const char* const kTruncated = "iconvg: unexpected end of data";

uint8_t at(const std::vector<uint8_t>& mask, int w, int x, int y) {
  return mask[static_cast<size_t>(y) * w + x];
}

TEST(IconVG, BuiltInIconsHaveTheFortyEightUnitViewBoxCentredOnTheOrigin) {
  for (const char* path : {"icons/close.ivg", "icons/minimize.ivg"}) {
    SCOPED_TRACE(path);
    auto md = Parse(embedded(path));
    ASSERT_TRUE(md.has_value()) << md.error().Text();
    EXPECT_EQ(md->viewBox.minX, -24);
    EXPECT_EQ(md->viewBox.minY, -24);
    EXPECT_EQ(md->viewBox.maxX, 24);
    EXPECT_EQ(md->viewBox.maxY, 24);
  }
}

TEST(IconVG, RejectsBrokenHeadersAndMetadata) {
  const std::vector<Refused> cases = {
      {"empty", {}, "iconvg: invalid magic identifier"},
      {"wrong magic", {0x89, 'P', 'N', 'G', 0x00}, "iconvg: invalid magic identifier"},
      {"no metadata count", {0x89, 'I', 'V', 'G'}, kTruncated},
      {"chunk cut short", {0x89, 'I', 'V', 'G', 0x02, 0x0a, 0x00, c1(0)}, kTruncated},
      {"min greater than max",
       {0x89, 'I', 'V', 'G', 0x02, 0x0a, 0x00, c1(10), c1(0), c1(0), c1(16)},
       "iconvg: invalid view box"},
      {"chunk length disagrees",
       {0x89, 'I', 'V', 'G', 0x02, 0x0c, 0x00, c1(0), c1(0), c1(16), c1(16), 0x00},
       "iconvg: metadata chunk length does not match its contents"},
      {"unknown metadata identifier",
       {0x89, 'I', 'V', 'G', 0x02, 0x02, 0x0e},
       "iconvg: unsupported metadata identifier 7"},
      // A palette chunk (one 1-byte colour), then the view box, whose identifier is lower.
      {"chunks out of order",
       {0x89, 'I', 'V', 'G', 0x04, 0x06, 0x02, 0x00, 0x00, 0x0a, 0x00, c1(0), c1(0), c1(16),
        c1(16)},
       "iconvg: metadata chunks out of order or repeated"},
      {"reserved palette format",
       {0x89, 'I', 'V', 'G', 0x02, 0x04, 0x02, 0xc0, 0x00},
       "iconvg: invalid palette colour format"},
  };
  for (const Refused& c : cases) EXPECT_TRUE(FailsWith(Parse(c.bytes), c.error)) << c.name;
  // A palette chunk of its own is fine: 1 colour in the 1-byte format.
  EXPECT_TRUE(Parse(Bytes{0x89, 'I', 'V', 'G', 0x02, 0x06, 0x02, 0x00, 0x7f}).has_value());
}

TEST(IconVG, MinimizeIsACentredBarTwentyEightByThreeUnits) {
  auto mask = Rasterize(embedded("icons/minimize.ivg"), 48, 48);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  // Units map 1:1 to pixels: the bar covers x 10..38, y 22.5..25.5.
  EXPECT_EQ(at(*mask, 48, 24, 23), 255);
  EXPECT_EQ(at(*mask, 48, 11, 24), 255);
  EXPECT_EQ(at(*mask, 48, 36, 24), 255);
  EXPECT_GT(at(*mask, 48, 24, 22), 100);  // half covered: anti-aliased edge
  EXPECT_LT(at(*mask, 48, 24, 22), 160);
  EXPECT_EQ(at(*mask, 48, 9, 24), 0);
  EXPECT_EQ(at(*mask, 48, 38, 24), 0);
  EXPECT_EQ(at(*mask, 48, 24, 20), 0);
  EXPECT_EQ(at(*mask, 48, 24, 26), 0);
}

// At the header's 20 pixels the 3-unit bar is 1.25 pixels: unhinted it smears over two
// dim rows; snapped it is one full row, as long as before and still centred.
TEST(IconVG, SnappingPutsTheMinimizeBarOnWholePixels) {
  auto plain = Rasterize(embedded("icons/minimize.ivg"), 20, 20);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_LT(at(*plain, 20, 10, 9), 255);
  EXPECT_LT(at(*plain, 20, 10, 10), 255);
  EXPECT_GT(at(*plain, 20, 10, 9), 0);

  auto mask = Rasterize(embedded("icons/minimize.ivg"), 20, 20, Hinting::kSnapRectangles);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      const bool bar = y == 10 && x >= 4 && x < 16;
      EXPECT_EQ(at(*mask, 20, x, y), bar ? 255 : 0) << x << "," << y;
    }
  }
}

// Shapes other than rectangles are drawn as they are, hinted or not: the close icon's
// diagonals, an L shape.
TEST(IconVG, SnappingLeavesOtherShapesAlone) {
  for (int size : {20, 33}) {
    auto a = Rasterize(embedded("icons/close.ivg"), size, size);
    auto b = Rasterize(embedded("icons/close.ivg"), size, size, Hinting::kSnapRectangles);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b) << size;
  }
  // An L of view-box units (1,1) (9,1) (9,3) (3,3) (3,9) (1,9) drawn at 10 of 16.
  const Bytes l = {0xb0, c1(1), c1(1), 0xe6,  c1(9), 0xe8,  c1(3),
                   0xe6, c1(3), 0xe8,  c1(9), 0xe6,  c1(1), 0xe1};
  auto a = Rasterize(file16(l), 10, 10);
  auto b = Rasterize(file16(l), 10, 10, Hinting::kSnapRectangles);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // A rectangle of the same program family is snapped: (1,1)..(9,3) at 10 of 16 is
  // 0.625..5.625 x 0.625..1.875, on whole pixels 1..6 x 1..2.
  const Bytes r = {0xb0, c1(1), c1(1), 0xe6, c1(9), 0xe8, c1(3), 0xe6, c1(1), 0xe1};
  auto snapped = Rasterize(file16(r), 10, 10, Hinting::kSnapRectangles);
  ASSERT_TRUE(snapped.has_value());
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      const bool in = y == 1 && x >= 1 && x < 6;
      EXPECT_EQ(at(*snapped, 10, x, y), in ? 255 : 0) << x << "," << y;
    }
  }
}

TEST(IconVG, CloseIsTwoCrossingDiagonalsTwentyEightUnitsWide) {
  auto mask = Rasterize(embedded("icons/close.ivg"), 48, 48);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  EXPECT_EQ(at(*mask, 48, 23, 23), 255);  // the crossing
  EXPECT_EQ(at(*mask, 48, 12, 12), 255);  // both ends of both bars
  EXPECT_EQ(at(*mask, 48, 35, 12), 255);
  EXPECT_EQ(at(*mask, 48, 12, 35), 255);
  EXPECT_EQ(at(*mask, 48, 35, 35), 255);
  EXPECT_EQ(at(*mask, 48, 24, 12), 0);  // between the arms
  EXPECT_EQ(at(*mask, 48, 12, 24), 0);
  EXPECT_EQ(at(*mask, 48, 8, 8), 0);  // outside the 28-unit square
  EXPECT_EQ(at(*mask, 48, 40, 40), 0);
}

TEST(IconVG, AbsoluteRelativeAndAxisOpcodesDrawTheSameSquare) {
  const Bytes start = {0xb0, c1(4), c1(4)};  // start path at (4, 4)
  const std::vector<Bytes> programs = {
      {0x02, c1(12), c1(4), c1(12), c1(12), c1(4), c1(12), 0xe1},  // L x3
      {0x22, c1(8), c1(0), c1(0), c1(8), c1(-8), c1(0), 0xe1},     // l x3
      {0xe6, c1(12), 0xe8, c1(12), 0xe6, c1(4), 0xe1},             // H V H
      {0xe7, c1(8), 0xe9, c1(8), 0xe7, c1(-8), 0xe1},              // h v h
  };
  std::optional<std::vector<uint8_t>> first;
  for (size_t i = 0; i < programs.size(); ++i) {
    Bytes prog = start;
    prog.insert(prog.end(), programs[i].begin(), programs[i].end());
    auto mask = Rasterize(file16(prog), 16, 16);
    ASSERT_TRUE(mask.has_value()) << i << ": " << mask.error().Text();
    EXPECT_EQ(at(*mask, 16, 8, 8), 255) << i;
    EXPECT_EQ(at(*mask, 16, 2, 8), 0) << i;
    if (!first) {
      first = *mask;
    } else {
      EXPECT_EQ(*mask, *first) << "program " << i << " differs";
    }
  }
}

TEST(IconVG, CurvesBulgeTheOutline) {
  // From (2, 8) a quadratic to (14, 8) with its control point at (8, -4), closed: a
  // dome whose top reaches y = 2.
  const Bytes prog = {0xb0, c1(2), c1(8), 0x60, c1(8), c1(-4), c1(14), c1(8), 0xe1};
  auto mask = Rasterize(file16(prog), 16, 16);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  EXPECT_EQ(at(*mask, 16, 8, 5), 255);
  EXPECT_EQ(at(*mask, 16, 8, 0), 0);
  EXPECT_EQ(at(*mask, 16, 2, 3), 0);  // outside the dome's flank
  EXPECT_EQ(at(*mask, 16, 8, 10), 0);
}

TEST(IconVG, LevelOfDetailSkipsPathsOutsideItsHeights) {
  // LOD 0..10 (reals 0 and 10), then a full square: drawn at 8 px, skipped at 16 px.
  const Bytes prog = {0xb7,   0x00, 0x14,   0xb0, c1(0), c1(0), 0xe6,
                      c1(16), 0xe8, c1(16), 0xe6, c1(0), 0xe1};
  auto small = Rasterize(file16(prog), 8, 8);
  auto large = Rasterize(file16(prog), 16, 16);
  ASSERT_TRUE(small.has_value() && large.has_value());
  EXPECT_EQ(at(*small, 8, 4, 4), 255);
  EXPECT_EQ(at(*large, 16, 8, 8), 0);
}

TEST(IconVG, RejectsProgramsItCannotDraw) {
  // Each program stands in a file of its own (file16).
  const std::vector<Refused> cases = {
      {"path never ends", {0xb0, c1(0), c1(0), 0x00, c1(4), c1(4)}, kTruncated},
      {"coordinate cut short", {0xb0, c1(0)}, kTruncated},
      {"elliptical arc",
       {0xb0, c1(0), c1(0), 0xc0, c1(2), c1(2), 0x00, 0x00, c1(4), c1(4), 0xe1},
       "iconvg: elliptical arcs are not supported"},
      {"reserved drawing opcode",
       {0xb0, c1(0), c1(0), 0xe4, 0xe1},
       "iconvg: reserved drawing opcode 0xe4"},
      {"reserved styling opcode", {0xb8}, "iconvg: reserved styling opcode 0xb8"},
  };
  for (const Refused& c : cases) {
    EXPECT_TRUE(FailsWith(Rasterize(file16(c.bytes), 16, 16), c.error)) << c.name;
  }
  const auto empty = Rasterize(file16({}), 0, 16);
  ASSERT_FALSE(empty.has_value()) << "empty raster";
  EXPECT_EQ(empty.error().Text(), "iconvg: invalid raster size");
}

}  // namespace
}  // namespace veyra::app::iconvg
