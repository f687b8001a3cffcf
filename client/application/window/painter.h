// Painter: what every view of the window draws and clicks with. Text in the built-in
// fonts, images and tinted vector icons, clickable areas (the toolkit's click records),
// the round icon button, clickable labels, the clipboard, and the list of rectangles that
// took pointer input in the last frame (everything else is the window's drag handle).
//
// Ownership: one per application, which hands it to its pages. It owns the fonts (built
// once with the toolkit) and, while a window is open, that window's textures.
//
// Thread safety: the main-loop thread only; the textures need the window's context
// current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/application/window/fonts.h"
#include "shared/base/error.h"

struct GLFWwindow;
struct ImDrawList;
struct ImFontAtlas;

namespace veyra::app {

struct Image;
struct VectorIcon;
class TextureCache;

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

struct Size {
  float w = 0, h = 0;
};

// The toolkit's per-element click record: set by the element's layout in one frame.
struct Clickable {
  bool hovered = false;
  bool clicked = false;
};

// A text's face, weight and em size (in sp).
struct TextStyle {
  Face face = Face::kDefault;
  Weight weight = Weight::kBold;
  float size = 11;
};

// What one frame draws with: the pixel scale (pixels per dp and per sp), the frame's size
// in pixels and its drawing list.
struct FrameContext {
  float scale = 1;
  float width = 0;
  float height = 0;
  ImDrawList* ops = nullptr;
  // A length in dp as pixels.
  float Pixels(float dp) const { return dp * scale; }
};

class Painter {
 public:
  Painter();
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Once, with the toolkit: rasterises every font the views use at scale.
  Status BuildFonts(ImFontAtlas& atlas, float scale);
  // The window being drawn (its context current), or none once it is gone: its textures
  // are made on first use and released with it.
  void AttachWindow(GLFWwindow* window);
  void DetachWindow();

  // Around each frame's layout: the areas laid out in between replace the last frame's.
  void BeginFrame();
  void EndFrame();
  // True if (x, y), in window pixels, lies on an element of the last frame that takes
  // pointer input itself.
  bool OnElement(float x, float y) const;

  Size MeasureText(const TextStyle& style, std::string_view text) const;
  void DrawText(FrameContext& frame, const TextStyle& style, float x, float y, uint32_t color,
                std::string_view text);
  // Distance in whole pixels from the top of a text drawn by DrawText to its baseline.
  float Ascent(const TextStyle& style) const;
  void DrawImage(FrameContext& frame, const Image& img, float x, float y, float w, float h);

  // The click area of one element at r, recorded as taking pointer input; true when it
  // was clicked since the last frame. id names the element within the window.
  bool ClickableArea(Clickable& click, const char* id, Rect r);
  // The toolkit's round icon button: transparent background, a light disc while hovered,
  // a stronger one while pressed, the icon tinted with color, size pixels square.
  void RoundIconButton(FrameContext& frame, Clickable& click, const char* id,
                       const VectorIcon& icon, uint32_t color, float x, float y, float size);
  // A clickable text with an optional leading image at (x, y), in a row rowH high (items
  // centred in it); hovered, it turns textColor, is underlined and asks for the hand
  // cursor. Returns its size; measureOnly only measures.
  Size ClickableLabel(FrameContext& frame, float x, float y, float rowH, const std::string& text,
                      uint32_t color, const Image* icon, Clickable& click, const char* id,
                      bool measureOnly, const TextStyle& style = {});

  // Puts text on the clipboard and confirms it in an information box (nothing for an
  // empty text).
  void CopyToClipboard(const std::string& text);

 private:
  FontSet fonts_;
  GLFWwindow* window_ = nullptr;
  std::unique_ptr<TextureCache> textures_;
  std::vector<Rect> interactive_, lastInteractive_;
};

}  // namespace veyra::app
