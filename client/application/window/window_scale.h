// Display scaling: the program is per-monitor DPI aware (PerMonitorV2 on Windows), so the
// system hands it physical pixels and the monitor's content scale (1.5 at 150 %), and the
// window turns its dp and sp sizes into pixels itself. Fonts are rasterised at the scaled
// pixel size, never stretched.
//
// Thread safety: pure functions.
#pragma once

#include <cmath>

namespace veyra::app {

// The scale to draw with for a monitor's reported content scale: 1 when the report is
// missing or out of any real monitor's range (below 50 %, above 800 %, not a number).
inline float DrawScale(float contentScale) {
  if (!(contentScale >= 0.5f && contentScale <= 8.0f)) return 1.0f;
  return contentScale;
}

// A length in dp as whole pixels at scale.
inline int DpToPixels(float dp, float scale) { return static_cast<int>(std::lround(dp * scale)); }

// The toolkit's pixel height (ascent to descent) of a font of em size `size` (in sp) at
// scale, for a face whose line height per em is lineHeightPerEm.
inline float FontPixelHeight(float size, float scale, float lineHeightPerEm) {
  return std::round(size * scale * lineHeightPerEm);
}

}  // namespace veyra::app
