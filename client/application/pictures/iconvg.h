// IconVG: the compact vector format of the header's round-button icons. Parse checks the
// magic identifier and the metadata (view box, suggested palette); Rasterize runs the
// drawing program into an 8-bit coverage mask of any size, so an icon is drawn in any
// colour by tinting the mask.
//
// Supported: every styling opcode, and in drawing mode the line, curve (Q, T, C, S, in
// absolute and relative forms), H, V and close/move opcodes. Elliptical arcs and
// gradients are reported as unsupported; colours are ignored (one mask per icon: the
// caller chooses the paint).
//
// Thread safety: pure functions on immutable data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/base/error.h"

namespace veyra::app::iconvg {

struct ViewBox {
  float minX = -32, minY = -32, maxX = 32, maxY = 32;
};

struct Metadata {
  ViewBox viewBox;
  size_t programOffset = 0;  // where the drawing program starts in the file
};

// Checks the header and the metadata chunks.
Result<Metadata> Parse(std::span<const uint8_t> file);

// How outlines meet the pixel grid. kSnapRectangles moves the edges of every
// axis-aligned rectangle onto whole pixels (keeping its centre and at least one pixel of
// thickness), so a thin bar drawn small is crisp instead of a dim smear over two rows;
// other shapes stay as they are.
enum class Hinting { kNone, kSnapRectangles };

// Coverage mask of width x height pixels, row-major, 0 (outside) to 255 (inside), with
// the view box stretched over the whole mask. Errors: whatever Parse reports, a program
// that ends early, reserved or unsupported opcodes.
Result<std::vector<uint8_t>> Rasterize(std::span<const uint8_t> file, int width, int height,
                                       Hinting hinting = Hinting::kNone);

}  // namespace veyra::app::iconvg
