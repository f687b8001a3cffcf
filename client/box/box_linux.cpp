#include <SDL2/SDL.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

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

std::string captureStack(uintptr_t from, int skip) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && reinterpret_cast<uintptr_t>(info.dli_saddr) == from) {
      skip = i + 1;
      break;
    }
  }
  std::string out;
  for (int i = skip; i < n; ++i) {
    const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    std::string line;
    if (dladdr(frames[i], &info) != 0) {
      const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      line = fmt::format("#{} {}+{:#x}", i - skip, baseName(info.dli_fname), addr - base);
      if (info.dli_sname != nullptr) {
        line += fmt::format(" {}+{:#x}", demangle(info.dli_sname),
                            addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
      }
    } else {
      line = fmt::format("#{} {:#x}", i - skip, addr);
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace veyra::box::platform
