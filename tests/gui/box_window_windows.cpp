/*
 * Windows side of the box_window calls, run in the test process itself: it finds a visible message
 * box by the dialog class and its exact title, polling every 50 ms until the deadline, reads the
 * box's text control, and closes it by posting an OK command. Window handles travel to the caller
 * as uint64_t and are cast back to HWND on each call.
 */
#include <windows.h>

#include <thread>

#include "shared/base/win32.h"
#include "tests/gui/box_window.h"

namespace veyra::box::gui {
namespace {

std::wstring wide(const std::string& s) {
  // The first call only counts the UTF-16 units; for an empty title n is 0 and the result is
  // empty.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The static control that holds a message box's text.
constexpr int kTextControlId = 0xFFFF;

}  // namespace

std::optional<uint64_t> FindBox(const std::string& title, std::chrono::milliseconds within) {
  const std::wstring t = wide(title);
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    // "#32770" is the dialog class every message box has.
    if (HWND h = FindWindowW(L"#32770", t.c_str()); h != nullptr && IsWindowVisible(h)) {
      return reinterpret_cast<uint64_t>(h);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool BoxTextReadable() { return true; }

std::optional<std::string> BoxText(uint64_t box) {
  wchar_t buf[4096];
  const UINT n = GetDlgItemTextW(reinterpret_cast<HWND>(box), kTextControlId, buf, 4096);
  if (n == 0) return std::nullopt;
  return win32::FromUTF16(std::wstring_view(buf, n));
}

bool CloseBox(uint64_t box) {
  // The post returns at once, so true means only that the command was queued; the caller waits for
  // the box to close by other means.
  return PostMessageW(reinterpret_cast<HWND>(box), WM_COMMAND, IDOK, 0) != 0;
}

}  // namespace veyra::box::gui
