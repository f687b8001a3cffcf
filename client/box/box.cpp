#include "client/box/box.h"

#include <exception>
#include <mutex>
#include <thread>

#include "client/box/box_platform.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::box {
namespace {

struct Style {
  std::string_view level;
  std::string_view title;
  uint32_t flags;
};

Style styleOf(Kind kind) {
  switch (kind) {
    case Kind::kInfo:
      return {"INFO", kTitleInfo, kIconInformation};
    case Kind::kWarn:
      return {"WARN", kTitleWarning, kIconWarning};
    case Kind::kError:
      return {"ERROR", kTitleError, kIconError};
    case Kind::kException:
      break;
  }
  return {"ERROR", kTitleException, kIconError};
}

// A text with a zero character cannot become the zero-terminated string a dialog takes.
const Error& errInvalidArgument() { return Sentinel<"invalid argument">(); }

std::mutex presenterMu;
Presenter& presenterSlot() {
  static Presenter p;
  return p;
}

Presenter currentPresenter() {
  std::lock_guard lock(presenterMu);
  return presenterSlot();
}

void showAndSignal(const std::string& text, Style style, const Done& done) {
  messageBox(text, style.title, style.flags);
  done->Close();
}

}  // namespace

void SetPresenter(Presenter presenter) {
  std::lock_guard lock(presenterMu);
  presenterSlot() = std::move(presenter);
}

void messageBox(std::string_view text, std::string_view title, uint32_t flags) {
  if (title.find('\0') != std::string_view::npos) {
    log::Errorf("Failed to create caption for messagebox: {}", errInvalidArgument());
    return;
  }
  if (text.find('\0') != std::string_view::npos) {
    log::Errorf("Failed to create text for messagebox: {}", errInvalidArgument());
    return;
  }
  const std::string t(text);
  const std::string c(title);
  const Presenter presenter = currentPresenter();
  const Status shown = presenter ? presenter(t, c, flags) : platform::showDialog(t, c, flags);
  if (!shown) log::Warnf("MessageBoxW failed: {}", shown.error());
}

namespace detail {

Done notify(Kind kind, std::string text, bool wait) {
  const Style style = styleOf(kind);
  log::WriteLine(style.level, text);
  auto done = std::make_shared<Signal>();
  if (wait) {
    showAndSignal(text, style, done);
    return done;
  }
  try {
    std::thread([text = std::move(text), style, done] {
      SetThreadName("msgbox");
      showAndSignal(text, style, done);
    }).detach();
  } catch (const std::exception& e) {
    // No thread for the box (resources exhausted): the notice is in the log already.
    log::Warnf("MessageBoxW failed: {}", e.what());
    done->Close();
  }
  return done;
}

void fatal(std::string text) {
  log::WriteLine("FATAL", text);
  messageBox(text, kTitleFatal, kIconError);
  log::ExitFatal();
}

}  // namespace detail

namespace {

// The calling thread's stack as text, starting at the caller of the function that begins
// at `from` (a frame of it must be on the stack). Where the system cannot tell which frame
// that is, the innermost `skip` frames (this function's among them) are left out instead.
std::string captureStack(uintptr_t from, int skip) {
  const std::vector<void*> frames = platform::stackFrames();
  const int n = static_cast<int>(frames.size());
  for (int i = 0; i < n; ++i) {
    if (platform::functionStart(frames[i]) == from) {
      skip = i + 1;
      break;
    }
  }
  std::string out;
  for (int i = skip; i < n; ++i) {
    const std::string where = platform::frameText(frames[i]);
    if (!out.empty()) out += '\n';
    out += where.empty()
               ? fmt::format("#{} {:#x}", i - skip, reinterpret_cast<uintptr_t>(frames[i]))
               : fmt::format("#{} {}", i - skip, where);
  }
  return out;
}

}  // namespace

[[gnu::noinline]] std::string CallStack() {
  // Leave out captureStack itself and this function (sanitizers may add a frame of
  // their own below them, so they are found by address). The barrier keeps the call out
  // of tail position, so this frame really is on the stack.
  std::string stack = captureStack(reinterpret_cast<uintptr_t>(&CallStack), 2);
  asm volatile("" ::: "memory");
  return stack;
}

[[gnu::noinline]] Done Exception(const Error& err) {
  return detail::notify(Kind::kException, fmt::format("{}\n{}", err.Text(), CallStack()), false);
}

[[gnu::noinline]] void ExceptionWait(const Error& err) {
  detail::notify(Kind::kException, fmt::format("{}\n{}", err.Text(), CallStack()), true);
}

}  // namespace veyra::box
