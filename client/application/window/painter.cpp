/*
 * Wraps the toolkit's drawing and hit testing for the window's views. Text goes through the built
 * font set, falling back to the toolkit's current font when a style has no built font. Images and
 * icons go through a texture cache that exists only between AttachWindow and DetachWindow, so they
 * draw nothing without a window. Each frame must run BeginFrame, then layout, then EndFrame.
 * ClickableArea records its rectangles during layout, and EndFrame turns them into the list
 * OnElement tests until the next EndFrame.
 */
#include "client/application/window/painter.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "client/application/pictures/icons.h"
#include "client/application/window/palette.h"
#include "client/application/window/texture_cache.h"
#include "client/box/box.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

ImVec2 v2(float x, float y) { return ImVec2(x, y); }

}  // namespace

Painter::Painter() = default;
Painter::~Painter() = default;

Status Painter::BuildFonts(ImFontAtlas& atlas, float scale) { return fonts_.Build(atlas, scale); }

void Painter::AttachWindow(GLFWwindow* window) {
  window_ = window;
  // A new cache per window, because its textures belong to that window's GL context.
  textures_ = std::make_unique<TextureCache>();
}

void Painter::DetachWindow() {
  // The cache's destructor deletes its GL textures, so this must run while the window's context is
  // still current.
  textures_.reset();
  window_ = nullptr;
  // Both lists are emptied, so OnElement answers false until a frame has been laid out in a new
  // window.
  interactive_.clear();
  lastInteractive_.clear();
}

void Painter::BeginFrame() { interactive_.clear(); }

// After the swap, lastInteractive_ holds this frame's areas. The old list ends up in interactive_
// and is cleared at the next BeginFrame, keeping its storage.
void Painter::EndFrame() { lastInteractive_.swap(interactive_); }

// Rect::Contains is half-open, so a point exactly on an area's right or bottom edge is not on it.
bool Painter::OnElement(float x, float y) const {
  return std::any_of(lastInteractive_.begin(), lastInteractive_.end(),
                     [&](const Rect& r) { return r.Contains(x, y); });
}

Size Painter::MeasureText(const TextStyle& style, std::string_view text) const {
  ImFont* f = fonts_.Get(style.face, style.weight, style.size);
  if (f == nullptr) f = ImGui::GetFont();
  // The huge maximum width and a wrap width of 0 measure the text as one unclipped line. Rounding
  // up keeps a layout built on the result from cutting into the text.
  const ImVec2 s = f->CalcTextSizeA(f->FontSize, 1e9f, 0, text.data(), text.data() + text.size());
  return {std::ceil(s.x), std::ceil(s.y)};
}

void Painter::DrawText(FrameContext& frame, const TextStyle& style, float x, float y,
                       uint32_t color, std::string_view text) {
  ImFont* f = fonts_.Get(style.face, style.weight, style.size);
  if (f == nullptr) f = ImGui::GetFont();
  // Whole-pixel positions keep the glyphs on the pixel grid rather than blurred across two pixels.
  frame.ops->AddText(f, f->FontSize, v2(std::round(x), std::round(y)), color, text.data(),
                     text.data() + text.size());
}

float Painter::Ascent(const TextStyle& style) const {
  ImFont* f = fonts_.Get(style.face, style.weight, style.size);
  if (f == nullptr) f = ImGui::GetFont();
  // The atlas places every glyph relative to the rounded ascent.
  return std::round(f->Ascent);
}

void Painter::DrawImage(FrameContext& frame, const Image& img, float x, float y, float w, float h) {
  if (!textures_) return;
  // Only the corner is rounded; w and h are added as given.
  frame.ops->AddImage(textures_->Image(img), v2(std::round(x), std::round(y)),
                      v2(std::round(x) + w, std::round(y) + h));
}

bool Painter::ClickableArea(Clickable& click, const char* id, Rect r) {
  ImGui::SetCursorScreenPos(v2(r.x0, r.y0));
  // The toolkit rejects a zero-sized button, so each side is at least one pixel. An empty or
  // inverted r still gets a 1x1 area at its corner.
  const bool clicked =
      ImGui::InvisibleButton(id, v2(std::max(1.0f, r.x1 - r.x0), std::max(1.0f, r.y1 - r.y0)));
  click.hovered = ImGui::IsItemHovered();
  click.clicked = clicked;
  // r is recorded as given, not clamped, so OnElement uses the caller's rectangle.
  interactive_.push_back(r);
  return clicked;
}

void Painter::RoundIconButton(FrameContext& frame, Clickable& click, const char* id,
                              const VectorIcon& icon, uint32_t color, float x, float y,
                              float size) {
  ClickableArea(click, id, Rect{x, y, x + size, y + size});
  // The toolkit's standard feedback for round buttons: a light disc while hovered,
  // stronger while pressed; the background itself is transparent.
  const ImVec2 centre = v2(x + size / 2, y + size / 2);
  // IsItemActive refers to the item ClickableArea just created, so it must come right after that
  // call.
  if (ImGui::IsItemActive()) {
    frame.ops->AddCircleFilled(centre, size / 2, rgba(0xFFFFFF40), 32);
  } else if (click.hovered) {
    frame.ops->AddCircleFilled(centre, size / 2, rgba(0xFFFFFF20), 32);
  }
  if (!textures_) return;
  // The icon is rasterised and drawn at whole pixels: a size of 23.6 gives a 24x24 texture.
  // Tinting the white texture with color paints the icon.
  const int px = static_cast<int>(std::lround(size));
  if (void* tex = textures_->Icon(icon, px)) {
    frame.ops->AddImage(tex, v2(std::round(x), std::round(y)),
                        v2(std::round(x) + px, std::round(y) + px), v2(0, 0), v2(1, 1), color);
  }
}

Size Painter::ClickableLabel(FrameContext& frame, float x, float y, float rowH,
                             const std::string& text, uint32_t color, const Image* icon,
                             Clickable& click, const char* id, bool measureOnly,
                             const TextStyle& style) {
  const Size t = MeasureText(style, text);
  // At scale 1.5, 13 dp is 19.5, rounded to 20, and the gap is 6. A 50x15 text then gives a size
  // of {76, 20}.
  const float iconSide = icon != nullptr ? std::round(frame.Pixels(13)) : 0;
  const float gap = icon != nullptr ? frame.Pixels(4) : 0;
  const Size size{iconSide + gap + t.w, std::max(iconSide, t.h)};
  if (measureOnly) return size;
  // This centres the label in its row: with rowH 24 and a height of 20, top is y + 2.
  const float top = y + (rowH - size.h) / 2;
  ClickableArea(click, id, Rect{x, top, x + size.w, top + size.h});
  const bool hovered = click.hovered;
  const uint32_t c = hovered ? textColor : color;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (icon != nullptr) {
    DrawImage(frame, *icon, x, top + (size.h - iconSide) / 2, iconSide, iconSide);
  }
  const float tx = std::round(x + iconSide + gap);
  const float ty = std::round(top + (size.h - t.h) / 2);
  DrawText(frame, style, tx, ty, c, text);
  if (hovered) {
    // One device pixel on the bottom row of the text's box.
    frame.ops->AddRectFilled(v2(tx, ty + t.h - 1), v2(tx + t.w, ty + t.h), c);
  }
  return size;
}

void Painter::CopyToClipboard(const std::string& text) {
  // An empty text returns here, before the log line, the clipboard and the box.
  if (text.empty()) return;
  log::Debugf("[APP-UI] Copying '{}' to clipboard.", text);
  if (window_ != nullptr) glfwSetClipboardString(window_, text.c_str());
  box::Infof("Copied to clipboard: {}", text);
}

}  // namespace veyra::app
