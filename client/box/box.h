// Message boxes: notices the user must see. Each function writes its notice to the
// console log on the caller's thread first (so the line exists even if the process ends
// while the box is open), then shows a modal box with one OK button and no owner window,
// so it appears whether or not the main window is open.
//
//   function    log level  title                                      icon flag
//   Infof       INFO       "Information"                              0x40
//   Warnf       WARN       "Warning!"                                 0x30
//   Errorf      ERROR      "An error occurred"                        0x10
//   Exception   ERROR      "An exception occurred"                    0x10
//   Fatalf      FATAL      "A fatal error occurred - please report"   0x10
//
// Infof, Warnf, Errorf and Exception show their box on a thread of its own ("msgbox") and
// return at once; several boxes may be open together. They return a Done signal that
// closes once the box is gone, which callers may ignore.
//
// Waiting form: InfofWait, WarnfWait, ErrorfWait and ExceptionWait log the same line and
// show the same box, but on the caller's thread, and return only once the user has
// closed it. A caller that ends the process right after a notice uses these (install
// mode, the update notice); a non-waiting box would vanish with the process.
//
// Fatalf writes the FATAL line, shows its box on the caller's thread, and once the box
// is closed ends the process with exit code -2.
//
// Formats use fmt syntax ({} for every value). Log lines written here carry a position
// inside this module, not the caller's.
//
// Where the box comes from: Windows uses MessageBoxW from user32.dll, bound by name on
// first use. Linux, when a display is present, uses the desktop's own dialog: zenity, else
// kdialog (run directly with the texts as plain arguments, never through a shell, and
// told to show them as plain text), and SDL2's simple message box when neither is
// installed or it failed; without a display it shows nothing (the log line only).
// SetPresenter replaces the dialog for headless runs and tests.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shared/base/error.h"
#include "shared/base/sync.h"

namespace veyra::box {

// Icon flags as MessageBoxW takes them (MB_ICONINFORMATION, MB_ICONWARNING,
// MB_ICONERROR); MB_OK is zero, so the single OK button adds no bit.
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr uint32_t kIconWarning = 0x30;
inline constexpr uint32_t kIconError = 0x10;

inline constexpr std::string_view kTitleInfo = "Information";
inline constexpr std::string_view kTitleWarning = "Warning!";
inline constexpr std::string_view kTitleError = "An error occurred";
inline constexpr std::string_view kTitleException = "An exception occurred";
inline constexpr std::string_view kTitleFatal = "A fatal error occurred - please report";

// Closed once the box has gone: closed by the user, or never shown (no display, a text
// that cannot be shown, a dialog failure). Shared between the caller and the box thread.
using Done = std::shared_ptr<Signal>;

enum class Kind { kInfo, kWarn, kError, kException };

namespace detail {
// Logs text at the level of kind and shows its box; on the caller's thread when wait.
Done notify(Kind kind, std::string text, bool wait);
[[noreturn]] void fatal(std::string text);
}  // namespace detail

template <typename... Args>
Done Infof(fmt::format_string<Args...> f, Args&&... args) {
  return detail::notify(Kind::kInfo, fmt::format(f, std::forward<Args>(args)...), false);
}
template <typename... Args>
Done Warnf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::notify(Kind::kWarn, fmt::format(f, std::forward<Args>(args)...), false);
}
template <typename... Args>
Done Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::notify(Kind::kError, fmt::format(f, std::forward<Args>(args)...), false);
}
template <typename... Args>
void InfofWait(fmt::format_string<Args...> f, Args&&... args) {
  detail::notify(Kind::kInfo, fmt::format(f, std::forward<Args>(args)...), true);
}
template <typename... Args>
void WarnfWait(fmt::format_string<Args...> f, Args&&... args) {
  detail::notify(Kind::kWarn, fmt::format(f, std::forward<Args>(args)...), true);
}
template <typename... Args>
void ErrorfWait(fmt::format_string<Args...> f, Args&&... args) {
  detail::notify(Kind::kError, fmt::format(f, std::forward<Args>(args)...), true);
}

// The error's text, a line feed and the calling thread's call stack, logged
// at ERROR as it stands (not as a format: a '%' or '{' in the error stays intact).
Done Exception(const Error& err);
void ExceptionWait(const Error& err);

// Writes the FATAL line, shows the fatal box on the caller's thread until it is closed,
// then ends the process with exit code -2 (no clean-ups run).
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  detail::fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Shows one box and returns once the user has closed it. A title or text with a zero
// character cannot be shown: an ERROR line names which one and no box appears. A dialog
// that fails is reported as a WARN line "MessageBoxW failed: ..."; the caller is not told.
void messageBox(std::string_view text, std::string_view title, uint32_t flags);

// Puts one box on the screen and returns when it is closed, or an error when it could
// not be shown. Called with texts free of zero characters.
using Presenter =
    std::function<Status(const std::string& text, const std::string& title, uint32_t flags)>;
// Replaces the platform dialog (headless runs, tests); an empty presenter restores it.
// Boxes already on their way keep the presenter they started with.
void SetPresenter(Presenter presenter);

// The calling thread's call stack, one frame per line ("#0 module+0x1a2b symbol"),
// innermost first, starting at the caller of CallStack.
std::string CallStack();

}  // namespace veyra::box
