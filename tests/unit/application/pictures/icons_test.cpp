// The pictures built into the program: all nine are there and decode to the sizes the
// views rely on, and a broken build stops at start with the reason and the file's path.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/application/pictures/icons.h"
#include "client/application/pictures/veyra_icons_embedded.h"

namespace veyra::app {
namespace {

TEST(Icons, AllNineFilesAreBuiltIn) {
  const std::vector<std::string> want = {
      "icons/appicon.ico",    "icons/appicon.png",   "icons/close.ivg",
      "icons/minimize.ivg",   "icons/connect.png",   "icons/connecting.png",
      "icons/disconnect.png", "icons/dota2icon.png", "icons/teamspeak.png"};
  for (const std::string& path : want) {
    auto f = embedded_icons::Find(path);
    ASSERT_TRUE(f.has_value()) << path;
    EXPECT_GT(f->size(), 20u) << path;
  }
  EXPECT_EQ(embedded_icons::Files().size(), want.size());
}

TEST(Icons, DecodedPicturesHaveTheSizesTheViewsUse) {
  const Icons i = LoadIcons(EmbeddedIcons());
  struct Want {
    const Image* img;
    int side;
  };
  const std::map<std::string, Want> images = {
      {"connect", {&i.connectImage, 116}},       {"connecting", {&i.connectingImage, 116}},
      {"disconnect", {&i.disconnectImage, 116}}, {"dota2", {&i.dota2Image, 256}},
      {"teamspeak", {&i.teamspeakImage, 256}},   {"app", {&i.appImage, 256}},
  };
  for (const auto& [name, w] : images) {
    EXPECT_EQ(w.img->width, w.side) << name;
    EXPECT_EQ(w.img->height, w.side) << name;
    EXPECT_EQ(w.img->rgba.size(), static_cast<size_t>(w.side) * w.side * 4) << name;
  }
  // The three button states are different pictures of the same size.
  EXPECT_NE(i.connectImage.rgba, i.connectingImage.rgba);
  EXPECT_NE(i.connectImage.rgba, i.disconnectImage.rgba);
  // Unique identities, so the window caches each upload separately.
  EXPECT_NE(i.connectImage.id, i.connectingImage.id);
  EXPECT_NE(i.closeIcon.id, i.minimizeIcon.id);
  EXPECT_FALSE(i.closeIcon.bytes.empty());
  ASSERT_GE(i.appIconBytes.size(), 6u);
  EXPECT_EQ(i.appIconBytes[2], 1);  // ICO header: type 1 (icon)
  EXPECT_EQ(i.appIconBytes[4], 6);  // six images
}

// The embedded folder with one file replaced (or removed, when bytes is empty).
FileLookup withFile(std::string_view path, std::vector<uint8_t> bytes) {
  auto stored = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  return [path = std::string(path),
          stored](std::string_view p) -> std::optional<std::span<const uint8_t>> {
    if (p == path) {
      if (stored->empty()) return std::nullopt;
      return std::span<const uint8_t>(*stored);
    }
    return embedded_icons::Find(p);
  };
}

// The button pictures' square glow ends in nothing at the inscribed circle: the picture's
// edge rows and columns are clear, the round button inside is untouched, and the glow
// between thins out without a step.
TEST(Icons, TheButtonGlowFadesOutBeforeThePictureEdge) {
  const Icons i = LoadIcons(EmbeddedIcons());
  const Image plain = mustReadImage(EmbeddedIcons(), "icons/connect.png");
  for (const Image* img : {&i.connectImage, &i.connectingImage, &i.disconnectImage}) {
    ASSERT_EQ(img->width, 116);
    auto alpha = [&](const Image& m, int x, int y) {
      return m.rgba[(static_cast<size_t>(y) * m.width + x) * 4 + 3];
    };
    for (int k = 0; k < 116; ++k) {
      EXPECT_EQ(alpha(*img, k, 0), 0) << k;
      EXPECT_EQ(alpha(*img, k, 115), 0) << k;
      EXPECT_EQ(alpha(*img, 0, k), 0) << k;
      EXPECT_EQ(alpha(*img, 115, k), 0) << k;
    }
    EXPECT_EQ(alpha(*img, 58, 58), 255);  // the button itself
    // Along the middle row, from the button's rim outwards: never more opaque further out.
    for (int x = 100; x < 115; ++x) EXPECT_LE(alpha(*img, x + 1, 58), alpha(*img, x, 58)) << x;
  }
  // The plain picture does carry a glow up to its edge: the fade is what clears it.
  EXPECT_GT(plain.rgba[(58 * 116 + 115) * 4 + 3], 20);
  EXPECT_EQ(i.connectImage.rgba[(58 * 116 + 58) * 4 + 0], plain.rgba[(58 * 116 + 58) * 4 + 0]);
}

TEST(IconsDeathTest, ABrokenBuildStopsAtStartNamingTheFile) {
  struct Case {
    const char* path;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"icons/close.ivg",
       {'n', 'o', 't', ' ', 'i', 'v', 'g'},
       "failed to parse icon: icons/close.ivg"},
      {"icons/minimize.ivg", {}, "failed to read icon file: icons/minimize.ivg"},
      {"icons/connect.png",
       {0x89, 'P', 'N', 'G', 1, 2, 3},
       "failed to decode icon: icons/connect.png"},
      {"icons/dota2icon.png", {}, "failed to open icon: icons/dota2icon.png"},
  };
  for (const Case& c : cases) {
    const FileLookup files = withFile(c.path, c.bytes);
    EXPECT_EXIT(LoadIcons(files), ::testing::ExitedWithCode(2), c.message) << c.path;
  }
}

TEST(Icons, AMissingIconFileOnlyLeavesTheTrayWithoutBytes) {
  const Icons i = LoadIcons(withFile("icons/appicon.ico", {}));
  EXPECT_TRUE(i.appIconBytes.empty());
  EXPECT_EQ(i.appImage.width, 256);
}

}  // namespace
}  // namespace veyra::app
