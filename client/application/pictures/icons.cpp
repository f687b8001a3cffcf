/*
 * Loads the program's built-in pictures. Each mustRead function fetches bytes through the given
 * FileLookup, decodes or checks them, and stamps them with an id from one process-wide counter; a
 * missing or broken file ends the process with exit code 2 before anything is shown. LoadIcons
 * reads the pictures in a fixed order and fades the three connect-button images. ProgramIcons runs
 * LoadIcons over the embedded folder once and keeps the result.
 */
#include "client/application/pictures/icons.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <stb_image.h>

#include "client/application/pictures/veyra_icons_embedded.h"

namespace veyra::app {
namespace {

// Images and vector icons share this counter, and it starts at 1, so every loaded picture gets a
// distinct non-zero id. Being atomic, two threads that load at once never get the same value.
std::atomic<uint64_t> nextID{1};

// The pictures are part of the program: one that is missing or broken means a broken
// build, so the program stops before it shows anything.
[[noreturn]] void abortStart(std::string_view message, std::string_view path) {
  std::string text = std::string(message) + std::string(path) + "\n";
  std::fputs(text.c_str(), stderr);
  // std::_Exit runs no atexit handlers and no static destructors, so standard error is flushed
  // here to make sure the message is out before the process ends.
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

FileLookup EmbeddedIcons() {
  return [](std::string_view path) { return embedded_icons::Find(path); };
}

Image mustReadImage(const FileLookup& files, std::string_view path) {
  const auto bytes = files(path);
  if (!bytes) abortStart("failed to open icon: ", path);
  int w = 0, h = 0, channels = 0;
  // The last argument asks for 4 channels whatever the file holds. channels then reports the
  // file's own count, and px always holds w*h*4 bytes; a 16x16 RGB PNG, for example, gives 1024.
  stbi_uc* px =
      stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &channels, 4);
  if (px == nullptr || w <= 0 || h <= 0) {
    if (px != nullptr) stbi_image_free(px);
    abortStart("failed to decode icon: ", path);
  }
  Image img;
  img.width = w;
  img.height = h;
  // The pixels are copied out before stbi_image_free, because px belongs to stb_image.
  img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  img.id = nextID++;
  return img;
}

VectorIcon mustReadIcon(const FileLookup& files, std::string_view path) {
  const auto bytes = files(path);
  if (!bytes) abortStart("failed to read icon file: ", path);
  auto md = iconvg::Parse(*bytes);
  if (!md) abortStart("failed to parse icon: ", path);
  VectorIcon icon;
  icon.bytes.assign(bytes->begin(), bytes->end());
  icon.metadata = *md;
  icon.id = nextID++;
  return icon;
}

Image FadeToInscribedCircle(Image img) {
  // Anything that is not a consistent width x height x 4 buffer comes back untouched rather than
  // being indexed out of range.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return img;
  }
  const float cx = img.width / 2.0f, cy = img.height / 2.0f;
  const float outer = std::min(cx, cy), inner = outer * 0.75f;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const float r = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
      if (r <= inner) continue;
      // Example for 64x64: the centre is (32, 32), outer is 32 and inner is 24. A pixel at r = 28
      // gives t = 0.5 and keep = 0.5 (smoothstep), so an alpha of 200 becomes 100. At r >= 32, t =
      // 0 and the alpha becomes 0.
      const float t = std::clamp((outer - r) / (outer - inner), 0.0f, 1.0f);
      const float keep = t * t * (3 - 2 * t);
      uint8_t& a = img.rgba[(static_cast<size_t>(y) * img.width + x) * 4 + 3];
      a = static_cast<uint8_t>(std::lround(a * keep));
    }
  }
  return img;
}

Icons LoadIcons(const FileLookup& files) {
  Icons i;
  i.minimizeIcon = mustReadIcon(files, "icons/minimize.ivg");
  i.closeIcon = mustReadIcon(files, "icons/close.ivg");
  i.teamspeakImage = mustReadImage(files, "icons/teamspeak.png");
  i.connectImage = FadeToInscribedCircle(mustReadImage(files, "icons/connect.png"));
  i.connectingImage = FadeToInscribedCircle(mustReadImage(files, "icons/connecting.png"));
  i.disconnectImage = FadeToInscribedCircle(mustReadImage(files, "icons/disconnect.png"));
  i.dota2Image = mustReadImage(files, "icons/dota2icon.png");
  i.appImage = mustReadImage(files, "icons/appicon.png");
  // Only the tray uses it, and a tray without an icon still works.
  if (const auto ico = files("icons/appicon.ico")) i.appIconBytes.assign(ico->begin(), ico->end());
  return i;
}

const Icons& ProgramIcons() {
  // A function-local static is initialised on the first call only, so the pictures are decoded
  // once and every later call returns the same object.
  static const Icons icons = LoadIcons(EmbeddedIcons());
  return icons;
}

}  // namespace veyra::app
