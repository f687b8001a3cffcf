/*
 * Rasterises every text style the views use into an ImGui font atlas from font files built into
 * the program, and keeps a lookup from face, weight and em size to the resulting font. Build walks
 * kWanted in order, and for each entry it finds the file's bytes, reads its line height per em
 * from the file's own tables to size it, and adds it to the atlas. It then merges a check-mark
 * glyph into the 11 sp default font, builds the atlas and adds a zero-width variation selector
 * wherever one is missing. Get finds only what the last Build recorded.
 */
#include "client/application/window/fonts.h"

#include <imgui.h>

#include <cmath>

#include "client/application/window/veyra_fonts_embedded.h"
#include "client/application/window/window_scale.h"

namespace veyra::app {
namespace {

struct Wanted {
  Face face;
  Weight weight;
  float size;  // em size in sp
};

// Every text style the views draw (header, footer, panel, statistics area).
constexpr Wanted kWanted[] = {
    {Face::kDefault, Weight::kNormal, 11},    // host credit text
    {Face::kDefault, Weight::kNormal, 12},    // card row labels
    {Face::kDefault, Weight::kNormal, 16},    // "Coming soon."
    {Face::kDefault, Weight::kBold, 11},      // clickable labels
    {Face::kDefault, Weight::kBold, 12},      // connection state
    {Face::kDefault, Weight::kBold, 18},      // title
    {Face::kDefault, Weight::kBold, 24},      // "Live Match Stats"
    {Face::kMonospace, Weight::kNormal, 11},  // traffic counters
    {Face::kMonospace, Weight::kBold, 12},    // card values (address, ping)
    {Face::kMonospace, Weight::kLight, 20},   // traffic arrows
};

// The default face picks bold or regular, so light falls back to regular; the monospaced face
// picks light, bold or otherwise regular.
std::string_view fileOf(Face face, Weight weight) {
  if (face == Face::kDefault)
    return weight == Weight::kBold ? "fonts/Go-Bold.ttf" : "fonts/Go-Regular.ttf";
  switch (weight) {
    case Weight::kLight:
      return "fonts/JetBrainsMono-Light.ttf";
    case Weight::kBold:
      return "fonts/JetBrainsMono-Bold.ttf";
    case Weight::kNormal:
      break;
  }
  return "fonts/JetBrainsMono-Regular.ttf";
}

// These are big-endian reads, as font files store numbers: bytes 0x01 0x02 give 258. The callers
// check the bounds first.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// Latin-1 everywhere; the monospaced face also carries the arrows of the traffic row.
constexpr ImWchar kLatin[] = {0x0020, 0x00FF, 0};
constexpr ImWchar kLatinArrows[] = {0x0020, 0x00FF, 0x2190, 0x2195, 0};
constexpr ImWchar kCheckMark[] = {0x2714, 0x2714, 0};
constexpr ImWchar kVariationSelector16 = 0xFE0F;

}  // namespace

std::optional<std::span<const uint8_t>> FontFile(std::string_view path) {
  return embedded_fonts::Find(path);
}

Result<float> LineHeightPerEm(std::span<const uint8_t> ttf) {
  if (ttf.size() < 12) return Fail(Error("font file too short"));
  const uint16_t tables = be16(ttf, 4);
  // The offset table is 12 bytes, followed by 16-byte records of tag, checksum, offset and length,
  // and the whole directory must fit in the file.
  if (ttf.size() < 12 + size_t{tables} * 16) return Fail(Error("font table directory cut short"));
  std::optional<size_t> head, hhea;
  for (uint16_t i = 0; i < tables; ++i) {
    const size_t rec = 12 + size_t{i} * 16;
    const uint32_t off = be32(ttf, rec + 8), len = be32(ttf, rec + 12);
    // Records that point outside the file are skipped. The length check is written as a
    // subtraction so that offset plus length cannot overflow.
    if (off > ttf.size() || len > ttf.size() - off) continue;
    if (std::memcmp(&ttf[rec], "head", 4) == 0 && len >= 20) head = off;
    if (std::memcmp(&ttf[rec], "hhea", 4) == 0 && len >= 8) hhea = off;
  }
  if (!head || !hhea) return Fail(Error("font has no head or hhea table"));
  // unitsPerEm sits 18 bytes into head, and ascender and descender sit 4 and 6 bytes into hhea as
  // signed values; the length checks above keep these reads in range. Example: ascender 900,
  // descender -300 and unitsPerEm 1000 give 1.2.
  const uint16_t upem = be16(ttf, *head + 18);
  const auto ascent = static_cast<int16_t>(be16(ttf, *hhea + 4));
  const auto descent = static_cast<int16_t>(be16(ttf, *hhea + 6));
  if (upem == 0 || ascent - descent <= 0) return Fail(Error("font metrics out of range"));
  return static_cast<float>(ascent - descent) / upem;
}

Status FontSet::Build(ImFontAtlas& atlas, float scale) {
  // count_ is reset so that a rebuild replaces the entries. On any failure the function returns at
  // once, with only the fonts added so far recorded.
  count_ = 0;
  for (const Wanted& w : kWanted) {
    const std::string_view path = fileOf(w.face, w.weight);
    const auto file = FontFile(path);
    if (!file) return Fail(Error(fmt::format("font {} is not built in", path)));
    auto perEm = LineHeightPerEm(*file);
    if (!perEm) return std::unexpected(Error::Wrap(perEm.error(), std::string(path)));
    ImFontConfig cfg;
    // The atlas only reads the embedded bytes; it must not free them.
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    const float px = FontPixelHeight(w.size, scale, *perEm);
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(file->data()),
                                              static_cast<int>(file->size()), px, &cfg,
                                              w.face == Face::kMonospace ? kLatinArrows : kLatin);
    if (font == nullptr) return Fail(Error(fmt::format("font {} was rejected", path)));
    // Only this entry gets the merge. It must directly follow the AddFontFromMemoryTTF call for
    // its font, because merge mode adds glyphs to the most recently added font.
    if (w.face == Face::kDefault && w.weight == Weight::kNormal && w.size == 11) {
      const auto check = FontFile("fonts/DejaVuSans.ttf");
      if (!check) return Fail(Error("font fonts/DejaVuSans.ttf is not built in"));
      auto checkPerEm = LineHeightPerEm(*check);
      if (!checkPerEm) return std::unexpected(Error::Wrap(checkPerEm.error(), "DejaVuSans"));
      ImFontConfig merge;
      merge.FontDataOwnedByAtlas = false;
      merge.MergeMode = true;
      merge.OversampleH = 2;
      merge.OversampleV = 1;
      if (atlas.AddFontFromMemoryTTF(
              const_cast<uint8_t*>(check->data()), static_cast<int>(check->size()),
              FontPixelHeight(w.size, scale, *checkPerEm), &merge, kCheckMark) == nullptr) {
        return Fail(Error("font fonts/DejaVuSans.ttf was rejected"));
      }
    }
    entries_[count_++] = {w.face, w.weight, w.size, font};
  }
  if (!atlas.Build()) return Fail(Error("the font atlas could not be built"));
  // The host credit's check mark is followed by the emoji presentation selector, which
  // has no glyph of its own: make it an invisible zero-width one instead of '?'.
  for (int i = 0; i < count_; ++i) {
    ImFont* f = entries_[i].font;
    if (f->FindGlyphNoFallback(kVariationSelector16) == nullptr) {
      // The glyph is added after Build with zero size and advance, and BuildLookupTable must then
      // run so that lookups can find it.
      f->AddGlyph(nullptr, kVariationSelector16, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      f->BuildLookupTable();
    }
  }
  return Ok();
}

// A linear search with exact float comparison, so sizes must be given exactly as they appear in
// kWanted.
ImFont* FontSet::Get(Face face, Weight weight, float size) const {
  for (int i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    if (e.face == face && e.weight == weight && e.size == size) return e.font;
  }
  return nullptr;
}

}  // namespace veyra::app
