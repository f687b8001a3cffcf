// OpenGL textures of the images and icons, uploaded on first use in the current window's
// context and released with it.
//
// Thread safety: main-loop thread only, with the window's context current.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "client/application/pictures/icons.h"

namespace veyra::app {

class TextureCache {
 public:
  TextureCache() = default;
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // The texture of an image (its pixels as they are).
  void* Image(const app::Image& img);
  // A white texture whose alpha is the icon's coverage at size x size pixels; drawn
  // tinted, it paints the icon in any colour. nullptr if the icon cannot be drawn.
  void* Icon(const VectorIcon& icon, int size);

 private:
  unsigned upload(int w, int h, const uint8_t* rgba);
  std::unordered_map<uint64_t, unsigned> textures_;  // image id or icon id + size
};

}  // namespace veyra::app
