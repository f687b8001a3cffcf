#include <SDL2/SDL.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

// The full path of an executable program found on PATH, or nothing.
std::optional<std::string> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (dir.empty()) continue;  // never the current folder
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// kdialog reads its text as Qt rich text when it looks like markup; "<qt>" makes it always
// rich text, and the escaped text then shows exactly as written.
std::string kdialogText(const std::string& text) {
  std::string out = "<qt>";
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        out += c;
    }
  }
  return out + "</qt>";
}

// Runs a dialog program and waits until it ends. Its arguments are handed over as they
// are (no shell), its standard streams go nowhere (a toolkit's warnings must not land in
// the console log), and it gets none of this process's other open files. True when the
// user saw the box and closed it (OK, or the window's close button); false when the
// program could not run or could not show anything.
bool runDialog(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // 0: OK; 1: the window was closed. Anything else (no display, a crash) is a failure.
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

// The desktop's own dialog: zenity (GNOME and most others), else kdialog (KDE). False
// when neither is installed or it failed to show the box.
bool desktopDialog(const std::string& text, const std::string& title, uint32_t flags) {
  if (auto zenity = findOnPath("zenity")) {
    const char* kind = flags == kIconInformation ? "--info"
                       : flags == kIconWarning   ? "--warning"
                                                 : "--error";
    // --no-markup: the text is shown as written, never read as Pango markup.
    if (runDialog(*zenity, {kind, "--title=" + title, "--no-markup", "--text=" + text})) {
      return true;
    }
  }
  if (auto kdialog = findOnPath("kdialog")) {
    const char* kind = flags == kIconInformation ? "--msgbox"
                       : flags == kIconWarning   ? "--sorry"
                                                 : "--error";
    if (runDialog(*kdialog, {"--title", title, kind, kdialogText(text)})) return true;
  }
  return false;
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
  if (desktopDialog(text, title, flags)) return Ok();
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
