#include <string>

#include "tests/gui/box_window.h"
#include "tests/support/process.h"

namespace veyra::box::gui {

// Xlib is used only in a separate process (x11_box_tool): see there why.
std::optional<uint64_t> FindBox(const std::string& title, std::chrono::milliseconds within) {
  const auto r =
      testing::RunProcess(VEYRA_X11_BOX_TOOL, {"find", title, std::to_string(within.count())});
  if (!r || r->exit_code != 0 || r->out.empty()) return std::nullopt;
  return std::stoull(r->out);
}

// The dialog draws its text; X11 keeps no copy another client could read.
bool BoxTextReadable() { return false; }
std::optional<std::string> BoxText(uint64_t) { return std::nullopt; }

bool CloseBox(uint64_t box) {
  const auto r = testing::RunProcess(VEYRA_X11_BOX_TOOL, {"close", std::to_string(box)});
  return r && r->exit_code == 0;
}

}  // namespace veyra::box::gui
