/*
 * Keeps one OpenGL texture per image id or per icon and pixel size, uploading it the first time it
 * is asked for. The texture name is returned as the toolkit's void* texture id. The destructor
 * deletes every texture, so it must run with the same context current.
 */
#include "client/application/window/texture_cache.h"

#include <GLFW/glfw3.h>

#include <cstdint>
#include <vector>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace veyra::app {

TextureCache::~TextureCache() {
  for (auto& [key, tex] : textures_) glDeleteTextures(1, &tex);
}

unsigned TextureCache::upload(int w, int h, const uint8_t* rgba) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are read with no padding between them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return tex;
}

void* TextureCache::Image(const app::Image& img) {
  auto it = textures_.find(img.id);
  if (it == textures_.end()) {
    it = textures_.emplace(img.id, upload(img.width, img.height, img.rgba.data())).first;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(it->second));
}

void* TextureCache::Icon(const VectorIcon& icon, int size) {
  // The key sets the top bit, puts the icon id above the low 16 bits and the size in them. For id
  // 3 at 24 px the key is 0x8000000000030018.
  const uint64_t key = (uint64_t{1} << 63) | (icon.id << 16) | static_cast<uint16_t>(size);
  auto it = textures_.find(key);
  if (it == textures_.end()) {
    auto mask = iconvg::Rasterize(icon.bytes, size, size, iconvg::Hinting::kSnapRectangles);
    // A failed rasterisation is not cached, so it is tried again on the next call.
    if (!mask) return nullptr;
    // Every pixel is white, and alpha takes the coverage, so the tint alone decides the colour.
    std::vector<uint8_t> rgba(mask->size() * 4, 0xFF);
    for (size_t i = 0; i < mask->size(); ++i) rgba[i * 4 + 3] = (*mask)[i];
    it = textures_.emplace(key, upload(size, size, rgba.data())).first;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(it->second));
}

}  // namespace veyra::app
