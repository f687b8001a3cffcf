// A small Windows program run beside the client under Wine, in the same Wine session, to
// do what the shell or the user would do to the client's windows from outside:
//
//   wine_window_tool.exe ready                    nothing (makes the Wine prefix)
//   wine_window_tool.exe tray-click [ms]          a left click on the tray icon: the
//                                                 notification the shell sends the tray
//   wine_window_tool.exe find-box <title> [ms]    prints the text of a message box
//   wine_window_tool.exe close-box <title> [ms]   presses its OK button
//   wine_window_tool.exe window-state <title>     prints "none", "hidden", "minimized"
//                                                 or "shown" for a top-level window
//
// Exit code 0 when done, 1 when the window did not appear within ms (default 30000), 2 on
// a usage error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shared/base/win32.h"

namespace {

// The tray's hidden window and its notification message (see the tray's Windows part).
constexpr const wchar_t* kTrayWindowTitle = L"VeyraConnect tray";
constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// "#32770" is the class of every message box; 0xFFFF the id of its text.
constexpr const wchar_t* kBoxClass = L"#32770";
constexpr int kBoxTextId = 0xFFFF;

std::wstring wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

HWND waitFor(const wchar_t* cls, const std::wstring& title, int ms, bool visible) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    HWND h = FindWindowW(cls, title.c_str());
    if (h != nullptr && (!visible || IsWindowVisible(h))) return h;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: wine_window_tool ready | tray-click [ms] | find-box <title> [ms] | "
               "close-box <title> [ms] | window-state <title>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "ready") return 0;
  if (cmd == "tray-click") {
    const int ms = argc > 2 ? std::atoi(argv[2]) : 30000;
    HWND tray = waitFor(nullptr, kTrayWindowTitle, ms, false);
    if (tray == nullptr) return 1;
    PostMessageW(tray, kTrayCallbackMessage, 0, WM_LBUTTONDOWN);
    PostMessageW(tray, kTrayCallbackMessage, 0, WM_LBUTTONUP);
    return 0;
  }
  if (cmd == "window-state" && argc >= 3) {
    HWND w = FindWindowW(nullptr, wide(argv[2]).c_str());
    const char* state = w == nullptr          ? "none"
                        : IsIconic(w)         ? "minimized"
                        : !IsWindowVisible(w) ? "hidden"
                                              : "shown";
    std::printf("%s\n", state);
    std::fflush(stdout);
    return 0;
  }
  if ((cmd == "find-box" || cmd == "close-box") && argc >= 3) {
    const int ms = argc > 3 ? std::atoi(argv[3]) : 30000;
    HWND box = waitFor(kBoxClass, wide(argv[2]), ms, true);
    if (box == nullptr) return 1;
    if (cmd == "close-box") return PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
    wchar_t buf[4096];
    const UINT n = GetDlgItemTextW(box, kBoxTextId, buf, 4096);
    std::printf("%s\n", veyra::win32::FromUTF16(std::wstring_view(buf, n)).c_str());
    std::fflush(stdout);
    return 0;
  }
  return usage();
}
