// Finds a message box on the display by its title, reads it and closes it, as a user
// would: from outside the code that showed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace veyra::box::gui {

// The box's window, once one with exactly this title is on the display; nullopt when
// none appeared within the time.
std::optional<uint64_t> FindBox(const std::string& title, std::chrono::milliseconds within);
// True where another party can read a box's text (Windows); then BoxText must succeed.
bool BoxTextReadable();
// The box's text, where the platform lets another party read it; else nullopt.
std::optional<std::string> BoxText(uint64_t box);
// Presses OK (Windows) or asks the window to close (X11).
bool CloseBox(uint64_t box);

}  // namespace veyra::box::gui
