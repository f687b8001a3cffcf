// Parts of the window that need no display: the drag queue between the event loop and
// the window mover, and the font metrics that turn em sizes into the atlas's heights.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/application/window/app.h"
#include "client/application/window/fonts.h"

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

TEST(Fonts, EveryBuiltInFaceHasLineMetrics) {
  for (const char* path :
       {"fonts/Go-Regular.ttf", "fonts/Go-Bold.ttf", "fonts/Go-Mono.ttf", "fonts/Go-Mono-Bold.ttf",
        "fonts/JetBrainsMono-Light.ttf", "fonts/DejaVuSans.ttf"}) {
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

}  // namespace
}  // namespace veyra::app
