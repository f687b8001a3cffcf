// The window palette shared by every view of the desktop window (RGBA bytes, alpha not
// premultiplied), in the toolkit's packed form.
#pragma once

#include <cstdint>

namespace veyra::app {

// ImGui's packed colour: R in the low byte, A in the high byte.
constexpr uint32_t rgba(uint32_t hex) {
  return ((hex >> 24) & 0xFF) | (((hex >> 16) & 0xFF) << 8) | (((hex >> 8) & 0xFF) << 16) |
         ((hex & 0xFF) << 24);
}

inline constexpr uint32_t backgroundColor = rgba(0x1D1E20FF);    // window, theme background
inline constexpr uint32_t panelColor = rgba(0x2C2E33FF);         // statistics card
inline constexpr uint32_t dividerColor = rgba(0x3C3F44FF);       // sidebar | statistics line
inline constexpr uint32_t textColor = rgba(0xD2D6DCFF);          // primary text, hover
inline constexpr uint32_t mutedTextColor = rgba(0x949CA5FF);     // labels, footer, idle state
inline constexpr uint32_t connectedColor = rgba(0x55BC59FF);     // "CONNECTED"
inline constexpr uint32_t connectingColor = rgba(0xF2B530FF);    // "CONNECTING..."
inline constexpr uint32_t closeIconColor = rgba(0xE34747FF);     // header close icon
inline constexpr uint32_t minimizeIconColor = rgba(0x6D7DFFFF);  // header minimise icon

}  // namespace veyra::app
