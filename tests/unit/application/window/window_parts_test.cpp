// Parts of the window that need no display: the drag queue between the event loop and
// the window mover, the font metrics that turn em sizes into the atlas's heights, and the
// display-scale arithmetic (100 % to 200 %).
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "client/application/window/app.h"
#include "client/application/window/fonts.h"
#include "client/application/window/link_graph.h"
#include "client/application/window/window_scale.h"

namespace veyra::app {
namespace {

using namespace std::chrono_literals;

TEST(MoveQueue, HoldsFivePositionsAndDropsFurtherOnesWithoutWaiting) {
  PointQueue q(kMoveQueueCapacity);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.TryPush({i, -i}));
  EXPECT_FALSE(q.TryPush({99, 99}));
  EXPECT_EQ(q.Size(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto p = q.Pop();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, (Point{i, -i}));
  }
  EXPECT_TRUE(q.TryPush({7, 7}));  // room again once the mover took them
}

TEST(MoveQueue, TheMoverWaitsForAPositionAndStopsWhenTold) {
  PointQueue q(kMoveQueueCapacity);
  auto got = std::async(std::launch::async, [&] { return q.Pop(); });
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  q.TryPush({3, 4});
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Point{3, 4}));
  auto stopped = std::async(std::launch::async, [&] { return q.Pop(); });
  q.Stop();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
  EXPECT_FALSE(q.TryPush({1, 1}));
}

TEST(LinkGraph, AxisTopIsTheNextRoundFigureWithHeadroom) {
  const struct {
    int32_t maxMs, top;
  } cases[] = {
      {-1, 10},  {0, 10},   {9, 10},   {10, 20},   {19, 20},    {20, 50},        {46, 50},
      {47, 100}, {91, 100}, {92, 200}, {455, 500}, {460, 1000}, {60000, 100000},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkGraph::AxisTopMs(c.maxMs), c.top) << c.maxMs;
}

TEST(Fonts, EveryBuiltInFaceHasLineMetrics) {
  for (const char* path : {"fonts/Go-Regular.ttf", "fonts/Go-Bold.ttf",
                           "fonts/JetBrainsMono-Light.ttf", "fonts/JetBrainsMono-Regular.ttf",
                           "fonts/JetBrainsMono-Bold.ttf", "fonts/DejaVuSans.ttf"}) {
    SCOPED_TRACE(path);
    const auto file = FontFile(path);
    ASSERT_TRUE(file.has_value());
    auto perEm = LineHeightPerEm(*file);
    ASSERT_TRUE(perEm.has_value()) << perEm.error().Text();
    // Ascent plus descent of a text face: a little more than one em.
    EXPECT_GT(*perEm, 1.0f);
    EXPECT_LT(*perEm, 1.6f);
  }
}

TEST(Fonts, MetricsOfBrokenFilesAreErrors) {
  const std::vector<uint8_t> tooShort = {0, 1, 0, 0};
  EXPECT_FALSE(LineHeightPerEm(tooShort).has_value());
  // A table directory that claims more tables than the file holds.
  std::vector<uint8_t> cut = {0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(LineHeightPerEm(cut).has_value());
  // A directory with one table that is neither head nor hhea.
  std::vector<uint8_t> none = {0,   1,   0, 0, 0, 1, 0, 0, 0, 0,  0, 0, 'c', 'm',
                               'a', 'p', 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0,   0};
  EXPECT_FALSE(LineHeightPerEm(none).has_value());
}

TEST(Scale, MonitorReportsOutsideAnyRealMonitorDrawAt100Percent) {
  struct Case {
    float reported, used;
  };
  for (const Case c :
       {Case{1.0f, 1.0f}, Case{1.25f, 1.25f}, Case{1.5f, 1.5f}, Case{2.0f, 2.0f}, Case{0.5f, 0.5f},
        Case{8.0f, 8.0f}, Case{0.0f, 1.0f}, Case{-1.5f, 1.0f}, Case{0.49f, 1.0f}, Case{8.5f, 1.0f},
        Case{std::nanf(""), 1.0f}, Case{INFINITY, 1.0f}}) {
    EXPECT_EQ(DrawScale(c.reported), c.used) << c.reported;
  }
}

TEST(Scale, TheWindowAndItsInsetsInPixels) {
  struct Case {
    float scale;
    int w, h, inset20;
  };
  for (const Case c :
       {Case{1.0f, 1024, 650, 20}, Case{1.25f, 1280, 813, 25}, Case{1.5f, 1536, 975, 30},
        Case{1.75f, 1792, 1138, 35}, Case{2.0f, 2048, 1300, 40}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(DpToPixels(kWindowWidthDp, c.scale), c.w);
    EXPECT_EQ(DpToPixels(kWindowHeightDp, c.scale), c.h);
    EXPECT_EQ(DpToPixels(20, c.scale), c.inset20);
  }
}

// Fonts are rasterised at the scaled size: at 150 % the atlas holds fonts one and a half
// times as tall, whose glyphs are one and a half times as wide, not stretched copies.
TEST(Scale, FontsAreRasterisedAtTheScaledSize) {
  const auto bold = FontFile("fonts/Go-Bold.ttf");
  ASSERT_TRUE(bold.has_value());
  const auto perEm = LineHeightPerEm(*bold);
  ASSERT_TRUE(perEm.has_value());
  EXPECT_EQ(FontPixelHeight(18, 1.0f, *perEm), std::round(18 * *perEm));
  EXPECT_EQ(FontPixelHeight(18, 1.5f, *perEm), std::round(27 * *perEm));

  ImFontAtlas at100, at150;
  FontSet fonts100, fonts150;
  ASSERT_TRUE(fonts100.Build(at100, 1.0f).has_value());
  ASSERT_TRUE(fonts150.Build(at150, 1.5f).has_value());
  ImFont* title100 = fonts100.Get(Face::kDefault, Weight::kBold, 18);
  ImFont* title150 = fonts150.Get(Face::kDefault, Weight::kBold, 18);
  ASSERT_NE(title100, nullptr);
  ASSERT_NE(title150, nullptr);
  EXPECT_EQ(title100->FontSize, FontPixelHeight(18, 1.0f, *perEm));
  EXPECT_EQ(title150->FontSize, FontPixelHeight(18, 1.5f, *perEm));
  const char* text = "Veyra Connect";
  const float w100 = title100->CalcTextSizeA(title100->FontSize, 1e9f, 0, text).x;
  const float w150 = title150->CalcTextSizeA(title150->FontSize, 1e9f, 0, text).x;
  EXPECT_NEAR(w150 / w100, 1.5f, 0.05f);
  // The atlas itself grew: glyphs drawn from more pixels.
  EXPECT_GT(at150.TexHeight * at150.TexWidth, at100.TexHeight * at100.TexWidth);
}

}  // namespace
}  // namespace veyra::app
