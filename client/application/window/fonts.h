// The window's fonts, built into the program: a proportional default face (Go) and a
// face selected by the family name "monospace" (JetBrains Mono in its light, regular and
// bold weights: a plain sans-serif face for figures and the traffic arrows), rasterised
// into the toolkit's atlas at every text size the views use. The default face at 11 sp
// carries the heavy check mark of the host credit (from DejaVu Sans) and a zero-width
// emoji variation selector.
//
// Sizes are em sizes in sp, as the views give them; 1 sp is `scale` pixels.
//
// Thread safety: the event-loop thread only (the toolkit's atlas is not shared).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "shared/base/error.h"

struct ImFont;
struct ImFontAtlas;

namespace veyra::app {

enum class Face { kDefault, kMonospace };
enum class Weight { kLight, kNormal, kBold };

// The font files by role.
std::optional<std::span<const uint8_t>> FontFile(std::string_view path);

// The line height (ascent - descent) of a font file per em, from its hhea and head
// tables: what turns an em size into the toolkit's pixel height.
Result<float> LineHeightPerEm(std::span<const uint8_t> ttf);

class FontSet {
 public:
  // Adds every font the views use to atlas (which must be empty) at the given scale and
  // builds it.
  Status Build(ImFontAtlas& atlas, float scale);
  // The font of that face, weight and em size; nullptr if the views never asked for it
  // at build time (then the caller falls back to the atlas default).
  ImFont* Get(Face face, Weight weight, float size) const;

 private:
  struct Entry {
    Face face;
    Weight weight;
    float size;  // em size in sp
    ImFont* font;
  };
  Entry entries_[12] = {};
  int count_ = 0;
};

}  // namespace veyra::app
