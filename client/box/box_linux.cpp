#include <SDL2/SDL.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "client/box/box.h"
#include "client/box/box_platform.h"

namespace veyra::box::platform {
namespace {

bool hasDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

Uint32 sdlFlags(uint32_t flags) {
  switch (flags) {
    case kIconInformation:
      return SDL_MESSAGEBOX_INFORMATION;
    case kIconWarning:
      return SDL_MESSAGEBOX_WARNING;
    default:
      return SDL_MESSAGEBOX_ERROR;
  }
}

std::string baseName(const char* path) {
  std::string_view p = path != nullptr ? path : "";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? std::string("?") : std::string(p);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

Status showDialog(const std::string& text, const std::string& title, uint32_t flags) {
  // Without a display there is nowhere to show a box: the log line is the notice.
  if (!hasDisplay()) return Ok();
  // SDL needs no initialisation for this; it opens its own connection to the display.
  if (SDL_ShowSimpleMessageBox(sdlFlags(flags), title.c_str(), text.c_str(), nullptr) != 0) {
    return Fail(std::string(SDL_GetError()));
  }
  return Ok();
}

std::vector<void*> stackFrames() {
  std::vector<void*> frames(64);
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  // Leave out this function's own frame.
  frames.erase(frames.begin() + (n > 0 ? n : 0), frames.end());
  if (!frames.empty()) frames.erase(frames.begin());
  return frames;
}

uintptr_t functionStart(void* frame) {
  Dl_info info{};
  if (dladdr(frame, &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_saddr);
}

std::string frameText(void* frame) {
  Dl_info info{};
  if (dladdr(frame, &info) == 0) return "";
  const auto addr = reinterpret_cast<uintptr_t>(frame);
  std::string text = fmt::format("{}+{:#x}", baseName(info.dli_fname),
                                 addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
  if (info.dli_sname != nullptr) {
    text += fmt::format(" {}+{:#x}", demangle(info.dli_sname),
                        addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
  }
  return text;
}

}  // namespace veyra::box::platform
