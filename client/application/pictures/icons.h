// The pictures the window shows, built into the program (folder "icons/") and decoded
// once at start, before start-up proper: PNG images into RGBA pixels (stb_image), the
// IconVG icons checked and kept as bytes, the application icon file kept undecoded for
// the tray.
//
// Thread safety: LoadIcons runs once on the main thread before any other thread starts;
// Icons() is immutable afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/application/pictures/iconvg.h"

namespace veyra::app {

// Decoded pixels: width x height, 4 bytes per pixel (RGBA, not premultiplied). id is
// unique per image in the process, so the window can cache its upload.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  uint64_t id = 0;
};

// An IconVG file, checked; drawn at any size in any colour (see iconvg.h).
struct VectorIcon {
  std::vector<uint8_t> bytes;
  iconvg::Metadata metadata;
  uint64_t id = 0;
};

struct Icons {
  VectorIcon minimizeIcon;
  VectorIcon closeIcon;
  Image teamspeakImage;
  Image connectImage;
  Image connectingImage;
  Image disconnectImage;
  Image dota2Image;
  Image appImage;
  std::vector<uint8_t> appIconBytes;  // "icons/appicon.ico" as it is; empty if unreadable
};

// Finds an embedded file by its path ("icons/x.png").
using FileLookup = std::function<std::optional<std::span<const uint8_t>>(std::string_view)>;

// The lookup over the program's own embedded folder.
FileLookup EmbeddedIcons();

// Both end the process (exit code 2, the message on standard error) when the file is
// missing or not what it should be: "failed to open icon: <path>" / "failed to decode
// icon: <path>", "failed to read icon file: <path>" / "failed to parse icon: <path>".
Image mustReadImage(const FileLookup& files, std::string_view path);
VectorIcon mustReadIcon(const FileLookup& files, std::string_view path);

// The picture with its outer glow faded out towards the circle inscribed in it: full
// alpha up to three quarters of that circle's radius, nothing outside the circle, a
// smooth falloff between. The connect button's pictures carry a square glow whose edge
// would otherwise show as a hard square around the round button.
Image FadeToInscribedCircle(Image img);

// Decodes every picture in the order the window needs them (icons, images, icon file).
Icons LoadIcons(const FileLookup& files);

// The process's pictures: loaded from the embedded folder on first use (start-up calls
// it before anything else, so a broken build stops there).
const Icons& ProgramIcons();

}  // namespace veyra::app
