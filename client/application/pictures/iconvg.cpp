/*
 * Reads and rasterises IconVG files. Reader decodes the format's 1-, 2- or 4-byte numbers for both
 * entry points. Parse checks the header and the metadata chunks and returns the view box and the
 * offset of the program. Rasterize parses again, then walks the styling opcodes from that offset,
 * skipping register writes. At each path opcode it runs drawPath, which feeds PathBuilder so that
 * curves are flattened into polygons. Whenever the level-of-detail range contains the raster
 * height, fill adds that path's coverage to one shared mask.
 */
#include "client/application/pictures/iconvg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace veyra::app::iconvg {
namespace {

// Parse compares the file's first four bytes with these before it reads anything else.
constexpr uint8_t kMagic[4] = {0x89, 'I', 'V', 'G'};

struct Point {
  float x = 0, y = 0;
};

// Reads the variable-length numbers of the format from a byte span.
class Reader {
 public:
  // pos lets a second Reader resume at Metadata::programOffset, so the header is not read again.
  explicit Reader(std::span<const uint8_t> b, size_t pos = 0) : b_(b), pos_(pos) {}

  size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= b_.size(); }

  std::optional<uint8_t> Byte() {
    if (pos_ >= b_.size()) return std::nullopt;
    return b_[pos_++];
  }
  bool Skip(size_t n) {
    // Every move of pos_ is checked against the size, so pos_ never passes the end and this
    // subtraction cannot wrap.
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  // The raw value and its encoded length (1, 2 or 4 bytes): the low bits of the first
  // byte tell the length; the value is the rest, little endian.
  std::optional<std::pair<uint32_t, int>> raw() {
    if (pos_ >= b_.size()) return std::nullopt;
    const uint8_t first = b_[pos_];
    // Example: a first byte of 0x06 has bit 0 clear, so the number takes 1 byte. A first byte of
    // 0x05 has bit 0 set and bit 1 clear, so it takes 2 bytes. When both bits are set it takes 4
    // bytes.
    const int len = (first & 0x01) == 0 ? 1 : ((first & 0x02) == 0 ? 2 : 4);
    if (b_.size() - pos_ < static_cast<size_t>(len)) return std::nullopt;
    uint32_t u = 0;
    for (int i = 0; i < len; ++i) u |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += len;
    return std::pair{u, len};
  }

  std::optional<uint32_t> Natural() {
    auto r = raw();
    if (!r) return std::nullopt;
    // The tag bits are shifted away. One byte 0x06 gives 3; two bytes 0x05 0x01 (u = 0x0105) give
    // 0x41 = 65.
    return r->second == 1 ? r->first >> 1 : r->first >> 2;
  }
  std::optional<float> Real() {
    auto r = raw();
    if (!r) return std::nullopt;
    if (r->second == 1) return static_cast<float>(r->first >> 1);
    if (r->second == 2) return static_cast<float>(r->first >> 2);
    // In the 4-byte form, the low two tag bits are cleared and the rest is read as an IEEE float,
    // so the float loses its two lowest mantissa bits.
    return std::bit_cast<float>(r->first & ~uint32_t{3});
  }
  std::optional<float> Coordinate() {
    auto r = raw();
    if (!r) return std::nullopt;
    // The short forms are centred on zero. One byte 0x80 gives 64 - 64 = 0; the 2-byte form has
    // 1/64 steps, from -128 upwards.
    if (r->second == 1) return static_cast<float>(r->first >> 1) - 64.0f;
    if (r->second == 2) return static_cast<float>(r->first >> 2) / 64.0f - 128.0f;
    return std::bit_cast<float>(r->first & ~uint32_t{3});
  }
  std::optional<float> ZeroToOne() {
    auto r = raw();
    if (!r) return std::nullopt;
    // The 1-byte form steps by 1/120 and the 2-byte form by 1/15120, so one byte 0xf0 (120) gives
    // exactly 1.0.
    if (r->second == 1) return static_cast<float>(r->first >> 1) / 120.0f;
    if (r->second == 2) return static_cast<float>(r->first >> 2) / 15120.0f;
    return std::bit_cast<float>(r->first & ~uint32_t{3});
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_;
};

Error errBadMagic() { return Error("iconvg: invalid magic identifier"); }
Error errTruncated() { return Error("iconvg: unexpected end of data"); }

bool finite(float v) { return std::isfinite(v); }

// The byte count of a colour in the palette format given by the top two bits.
std::optional<size_t> colorSize(uint8_t format) {
  switch (format) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 4;
    default:
      return std::nullopt;
  }
}

// The filled outlines of one path, flattened to polygons in view-box units.
using Polygon = std::vector<Point>;

// Builds the outlines of the drawing mode, flattening curves into short line segments.
class PathBuilder {
 public:
  // Starting a new contour first ends the previous one, so the contours never join up.
  void MoveTo(Point p) {
    closeContour();
    cur_ = start_ = p;
    contour_.push_back(p);
  }
  void LineTo(Point p) {
    // A line with no MoveTo before it starts from the current point, so its first segment is not
    // lost.
    if (contour_.empty()) contour_.push_back(cur_);
    contour_.push_back(p);
    cur_ = p;
  }
  void QuadTo(Point c, Point p) {
    const Point p0 = cur_;
    // The curve is replaced by 16 straight segments, and t reaches exactly 1 on the last one, so
    // the contour ends exactly on p.
    constexpr int kSteps = 16;
    for (int i = 1; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps, u = 1 - t;
      LineTo({u * u * p0.x + 2 * u * t * c.x + t * t * p.x,
              u * u * p0.y + 2 * u * t * c.y + t * t * p.y});
    }
  }
  void CubeTo(Point c1, Point c2, Point p) {
    const Point p0 = cur_;
    // Cubic curves get 24 segments, since they can bend twice.
    constexpr int kSteps = 24;
    for (int i = 1; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps, u = 1 - t;
      const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      LineTo({a * p0.x + b * c1.x + c * c2.x + d * p.x, a * p0.y + b * c1.y + c * c2.y + d * p.y});
    }
  }
  void Close() {
    closeContour();
    cur_ = start_;
  }
  Point Current() const { return cur_; }
  std::vector<Polygon> Take() {
    closeContour();
    return std::move(polys_);
  }

 private:
  void closeContour() {
    // Contours of fewer than three points enclose no area and are dropped. An unclosed contour
    // counts as closed, because fill joins the last point to the first.
    if (contour_.size() >= 3) polys_.push_back(std::move(contour_));
    contour_.clear();
  }
  Point cur_, start_;
  Polygon contour_;
  std::vector<Polygon> polys_;
};

// One extent [lo, hi] of a rectangle on whole pixels: the same centre, the thickness
// rounded (at least one pixel).
std::pair<float, float> snapExtent(float lo, float hi) {
  // Example: lo = 2.6 and hi = 4.9 give thickness round(2.3) = 2 and centre 3.75, so start =
  // round(2.75) = 3 and the result is [3, 5]. A 0.8-wide bar still gets 1 pixel.
  const float thickness = std::max(1.0f, std::round(hi - lo));
  const float start = std::round((lo + hi) / 2 - thickness / 2);
  return {start, start + thickness};
}

// A polygon (in pixels) that is an axis-aligned rectangle moved onto whole pixels;
// anything else unchanged.
void snapRectangle(Polygon& poly) {
  constexpr float kEps = 1e-3f;
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point a = poly[i], b = poly[(i + 1) % poly.size()];
    // An edge that moves in both x and y by more than kEps is slanted, so the shape is not an
    // axis-aligned rectangle and is left as it is.
    if (std::fabs(a.x - b.x) > kEps && std::fabs(a.y - b.y) > kEps) return;  // a slanted edge
    x0 = std::min(x0, a.x);
    y0 = std::min(y0, a.y);
    x1 = std::max(x1, a.x);
    y1 = std::max(y1, a.y);
  }
  // Every corner must lie on the bounding box's corners: an L or a U shape is left alone.
  for (const Point& p : poly) {
    const bool onX = std::fabs(p.x - x0) <= kEps || std::fabs(p.x - x1) <= kEps;
    const bool onY = std::fabs(p.y - y0) <= kEps || std::fabs(p.y - y1) <= kEps;
    if (!onX || !onY) return;
  }
  const auto [nx0, nx1] = snapExtent(x0, x1);
  const auto [ny0, ny1] = snapExtent(y0, y1);
  for (Point& p : poly) {
    // Each corner goes to whichever snapped side matches its old side; this is exact because the
    // loop above proved that every corner lies on the box.
    p.x = std::fabs(p.x - x0) <= kEps ? nx0 : nx1;
    p.y = std::fabs(p.y - y0) <= kEps ? ny0 : ny1;
  }
}

// Adds the coverage of one filled path (non-zero winding) to the mask, with 4 x 4
// samples per pixel.
void fill(const std::vector<Polygon>& polys, const ViewBox& vb, int w, int h, Hinting hinting,
          std::vector<uint8_t>& mask) {
  // sx and sy map view-box units to pixels. Rasterize has already rejected zero-width or
  // zero-height boxes, so neither divisor is zero.
  const float sx = w / (vb.maxX - vb.minX), sy = h / (vb.maxY - vb.minY);
  struct Edge {
    float x0, y0, x1, y1;
  };
  std::vector<Edge> edges;
  for (const Polygon& poly : polys) {
    Polygon px;
    px.reserve(poly.size());
    for (const Point& p : poly) px.push_back({(p.x - vb.minX) * sx, (p.y - vb.minY) * sy});
    if (hinting == Hinting::kSnapRectangles) snapRectangle(px);
    for (size_t i = 0; i < px.size(); ++i) {
      const Point a = px[i], b = px[(i + 1) % px.size()];
      edges.push_back({a.x, a.y, b.x, b.y});
    }
  }
  constexpr int kSub = 4;
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      int inside = 0;
      for (int j = 0; j < kSub; ++j) {
        const float y = py + (j + 0.5f) / kSub;
        for (int i = 0; i < kSub; ++i) {
          const float x = px + (i + 0.5f) / kSub;
          int winding = 0;
          for (const Edge& e : edges) {
            // The crossing test is half-open (<= on both ends), so a vertex shared by two edges is
            // counted once, and horizontal edges never count.
            if ((e.y0 <= y) == (e.y1 <= y)) continue;
            const float t = (y - e.y0) / (e.y1 - e.y0);
            // Each edge that crosses the sample's row to its right adds +1 or -1 by its direction;
            // any non-zero total means inside (non-zero winding).
            if (e.x0 + t * (e.x1 - e.x0) > x) winding += e.y1 > e.y0 ? 1 : -1;
          }
          if (winding != 0) ++inside;
        }
      }
      uint8_t& m = mask[static_cast<size_t>(py) * w + px];
      // Sixteen samples are turned into 0..255 with rounding: 8 inside gives (2040 + 8) / 16 =
      // 128, and 16 inside gives 255.
      const int cover = (inside * 255 + kSub * kSub / 2) / (kSub * kSub);
      // Paths paint over each other: the union of their coverage.
      m = static_cast<uint8_t>(std::min(255, m + cover - m * cover / 255));
    }
  }
}

// Runs the drawing mode from just after the path's start point until the end-path
// opcode; returns the outlines.
Result<std::vector<Polygon>> drawPath(Reader& r, Point start) {
  // The start point comes from the styling opcode, so the path opens with a MoveTo there.
  PathBuilder path;
  path.MoveTo(start);
  // The reflection point for the smooth curve forms (T, S) is the previous control point
  // when the previous op was of the same kind, else the current point.
  Point lastQuadCtrl, lastCubeCtrl;
  enum class Prev { kNone, kQuad, kCube } prev = Prev::kNone;

  auto coord = [&]() -> Result<float> {
    auto v = r.Coordinate();
    if (!v) return Fail(errTruncated());
    return *v;
  };
  // In relative forms both coordinates are offsets from the point current at the time of reading,
  // which moves after every segment in a repeat.
  auto point = [&](bool relative) -> Result<Point> {
    auto x = coord();
    if (!x) return std::unexpected(x.error());
    auto y = coord();
    if (!y) return std::unexpected(y.error());
    Point p{*x, *y};
    if (relative) {
      p.x += path.Current().x;
      p.y += path.Current().y;
    }
    return p;
  };
  auto reflect = [&](Point ctrl, bool valid) -> Point {
    const Point c = path.Current();
    if (!valid) return c;
    return {2 * c.x - ctrl.x, 2 * c.y - ctrl.y};
  };

  for (;;) {
    auto op = r.Byte();
    if (!op) return Fail(errTruncated());
    const uint8_t o = *op;
    Prev now = Prev::kNone;
    // The low bits of the opcode hold the repeat count minus one, so 0x00 draws one line and 0x1f
    // draws 32. The upper half of each range is the relative form.
    if (o <= 0x3f) {  // L / l, repeat 1..32
      const bool rel = o >= 0x20;
      const int rc = (o & 0x1f) + 1;
      for (int i = 0; i < rc; ++i) {
        auto p = point(rel);
        if (!p) return std::unexpected(p.error());
        path.LineTo(*p);
      }
    } else if (o <= 0x5f) {  // T / t, repeat 1..16
      const bool rel = o >= 0x50;
      const int rc = (o & 0x0f) + 1;
      for (int i = 0; i < rc; ++i) {
        // Inside a repeat, later curves always reflect the control point of the one before them.
        // The first curve reflects only when the op before it was also a quadratic curve.
        const Point c = reflect(lastQuadCtrl, prev == Prev::kQuad || i > 0);
        auto p = point(rel);
        if (!p) return std::unexpected(p.error());
        path.QuadTo(c, *p);
        lastQuadCtrl = c;
        prev = Prev::kQuad;
      }
      now = Prev::kQuad;
    } else if (o <= 0x7f) {  // Q / q
      const bool rel = o >= 0x70;
      const int rc = (o & 0x0f) + 1;
      for (int i = 0; i < rc; ++i) {
        auto c = point(rel);
        if (!c) return std::unexpected(c.error());
        auto p = point(rel);
        if (!p) return std::unexpected(p.error());
        path.QuadTo(*c, *p);
        // prev is left alone inside the loop and set from now after the op, so a following T
        // reflects the last Q control point.
        lastQuadCtrl = *c;
      }
      now = Prev::kQuad;
    } else if (o <= 0x9f) {  // S / s
      const bool rel = o >= 0x90;
      const int rc = (o & 0x0f) + 1;
      for (int i = 0; i < rc; ++i) {
        const Point c1 = reflect(lastCubeCtrl, prev == Prev::kCube || i > 0);
        auto c2 = point(rel);
        if (!c2) return std::unexpected(c2.error());
        auto p = point(rel);
        if (!p) return std::unexpected(p.error());
        path.CubeTo(c1, *c2, *p);
        lastCubeCtrl = *c2;
        prev = Prev::kCube;
      }
      now = Prev::kCube;
    } else if (o <= 0xbf) {  // C / c
      const bool rel = o >= 0xb0;
      const int rc = (o & 0x0f) + 1;
      for (int i = 0; i < rc; ++i) {
        auto c1 = point(rel);
        if (!c1) return std::unexpected(c1.error());
        auto c2 = point(rel);
        if (!c2) return std::unexpected(c2.error());
        auto p = point(rel);
        if (!p) return std::unexpected(p.error());
        path.CubeTo(*c1, *c2, *p);
        lastCubeCtrl = *c2;
      }
      now = Prev::kCube;
    } else if (o <= 0xdf) {
      return Fail(Error("iconvg: elliptical arcs are not supported"));
    } else if (o == 0xe1) {
      return path.Take();
    } else if (o == 0xe2 || o == 0xe3) {  // z, then M / m
      // The close comes first, so the current point returns to the contour's start before the next
      // point is read.
      path.Close();
      auto p = point(false);
      if (!p) return std::unexpected(p.error());
      if (o == 0xe3) {
        // Relative to the point where the closed contour ended: its start.
        p->x += path.Current().x;
        p->y += path.Current().y;
      }
      path.MoveTo(*p);
    } else if (o >= 0xe6 && o <= 0xe9) {  // H, h, V, v
      auto v = coord();
      if (!v) return std::unexpected(v.error());
      Point p = path.Current();
      switch (o) {
        case 0xe6:
          p.x = *v;
          break;
        case 0xe7:
          p.x += *v;
          break;
        case 0xe8:
          p.y = *v;
          break;
        default:
          p.y += *v;
          break;
      }
      path.LineTo(p);
    } else {
      return Fail(Error(fmt::format("iconvg: reserved drawing opcode 0x{:02x}", o)));
    }
    // Lines, H/V and moves set now to kNone, so a T or S that follows them uses the current point
    // as its control point.
    prev = now;
  }
}

}  // namespace

Result<Metadata> Parse(std::span<const uint8_t> file) {
  // Files shorter than four bytes fail here, before the Reader is built.
  if (file.size() < 4 || std::memcmp(file.data(), kMagic, 4) != 0) return Fail(errBadMagic());
  Reader r(file, 4);
  Metadata md;
  auto count = r.Natural();
  if (!count) return Fail(errTruncated());
  // IDs must strictly increase, so a repeated or out-of-order chunk is refused. The -1 lets ID 0
  // come first.
  int64_t lastMID = -1;
  for (uint32_t i = 0; i < *count; ++i) {
    auto length = r.Natural();
    if (!length) return Fail(errTruncated());
    const size_t chunkStart = r.Pos();
    // Only the declared length is checked against the bytes left here; whether the contents really
    // fill it is checked after the switch.
    if (file.size() - chunkStart < *length) return Fail(errTruncated());
    auto mid = r.Natural();
    if (!mid) return Fail(errTruncated());
    if (static_cast<int64_t>(*mid) <= lastMID) {
      return Fail(Error("iconvg: metadata chunks out of order or repeated"));
    }
    lastMID = *mid;
    switch (*mid) {
      case 0: {  // view box: minX, minY, maxX, maxY
        float v[4];
        for (float& x : v) {
          auto c = r.Coordinate();
          if (!c) return Fail(errTruncated());
          x = *c;
        }
        if (!finite(v[0]) || !finite(v[1]) || !finite(v[2]) || !finite(v[3]) || v[0] > v[2] ||
            v[1] > v[3]) {
          return Fail(Error("iconvg: invalid view box"));
        }
        md.viewBox = {v[0], v[1], v[2], v[3]};
        break;
      }
      case 1: {  // suggested palette: N and the colour format, then N+1 colours
        auto head = r.Byte();
        if (!head) return Fail(errTruncated());
        auto size = colorSize(*head >> 6);
        if (!size) return Fail(Error("iconvg: invalid palette colour format"));
        // The palette is read only to skip past it: the low six bits hold the count minus one, and
        // each colour takes the size given by its format.
        if (!r.Skip(*size * ((*head & 0x3f) + 1))) return Fail(errTruncated());
        break;
      }
      default:
        return Fail(Error(fmt::format("iconvg: unsupported metadata identifier {}", *mid)));
    }
    if (r.Pos() - chunkStart != *length) {
      return Fail(Error("iconvg: metadata chunk length does not match its contents"));
    }
  }
  // With no view-box chunk, the ViewBox defaults (-32 to 32) stay in place.
  md.programOffset = r.Pos();
  return md;
}

Result<std::vector<uint8_t>> Rasterize(std::span<const uint8_t> file, int width, int height,
                                       Hinting hinting) {
  // The 4096 limit keeps width * height and the per-pixel loops bounded.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    return Fail(Error("iconvg: invalid raster size"));
  }
  auto md = Parse(file);
  if (!md) return std::unexpected(md.error());
  // A flat view box would make fill's scale divide by zero.
  if (md->viewBox.maxX == md->viewBox.minX || md->viewBox.maxY == md->viewBox.minY) {
    return Fail(Error("iconvg: empty view box"));
  }
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height, 0);
  Reader r(file, md->programOffset);
  // Until a level-of-detail op appears, every height lies in [0, infinity), so every path is
  // drawn.
  float lod0 = 0, lod1 = INFINITY;
  while (!r.AtEnd()) {
    // Dereferencing the byte is valid, because the loop condition has just checked that data
    // remains.
    const uint8_t o = *r.Byte();
    bool ok = true;
    if (o <= 0x7f) {
      // CSEL / NSEL: only colours and gradients use them.
    } else if (o <= 0x97) {  // colour registers: 1, 2 or 4 byte colours
      // Opcodes 0x80 to 0x87 carry 1-byte colours, 0x88 to 0x8f 2-byte colours, and 0x90 to 0x97
      // 4-byte colours; they are skipped because colours do not affect the mask.
      const size_t n = o < 0x88 ? 1 : (o < 0x90 ? 2 : 4);
      ok = r.Skip(n);
    } else if (o >= 0x98 && o <= 0x9f) {
      ok = r.Real().has_value();
    } else if (o >= 0xa0 && o <= 0xa7) {
      ok = r.Coordinate().has_value();
    } else if (o >= 0xa8 && o <= 0xaf) {
      ok = r.ZeroToOne().has_value();
    } else if (o >= 0xb0 && o <= 0xb6) {
      auto x = r.Coordinate();
      // y is read only if x was read, so a missing x is reported as truncation and no half-read
      // point is used.
      auto y = x ? r.Coordinate() : std::nullopt;
      if (!y) return Fail(errTruncated());
      auto polys = drawPath(r, {*x, *y});
      if (!polys) return std::unexpected(polys.error());
      const float h = static_cast<float>(height);
      // The range is half-open on the raster height: with lod0 = 0 and lod1 = 32, a 32-pixel mask
      // skips the path and a 31-pixel mask draws it. The path is still parsed either way, so the
      // reader stays in step.
      if (lod0 <= h && h < lod1) fill(*polys, md->viewBox, width, height, hinting, mask);
    } else if (o == 0xb7) {
      auto a = r.Real();
      auto b = a ? r.Real() : std::nullopt;
      if (!b) return Fail(errTruncated());
      lod0 = *a;
      lod1 = *b;
    } else {
      return Fail(Error(fmt::format("iconvg: reserved styling opcode 0x{:02x}", o)));
    }
    if (!ok) return Fail(errTruncated());
  }
  return mask;
}

}  // namespace veyra::app::iconvg
