/*
 * Carries out the native window operations on Windows. SetWindowPos and GetWindowRect are looked
 * up by name in user32.dll, and each lookup is kept in a function-local static, so it happens once
 * per process. WindowPos and MoveWindow do nothing when their function could not be found.
 */
#include <windows.h>

#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <atomic>

#include "client/application/window/app.h"
#include "client/application/window/window_native.h"

namespace veyra::app::native {
namespace {

using SetWindowPosFn = BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT);
using GetWindowRectFn = BOOL(WINAPI*)(HWND, LPRECT);

// SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS
constexpr UINT kMoveFlags = 0x4015;

// Through void*: the exported address has a generic function type.
void* user32(const char* name) {
  HMODULE m = GetModuleHandleW(L"user32.dll");
  // If the module is not loaded yet, it is loaded here.
  if (m == nullptr) m = LoadLibraryW(L"user32.dll");
  return m != nullptr ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

SetWindowPosFn setWindowPos() {
  // The static is initialised once, even across threads. A failed lookup stays cached as nullptr
  // and is not retried.
  static const auto fn = reinterpret_cast<SetWindowPosFn>(user32("SetWindowPos"));
  return fn;
}

GetWindowRectFn getWindowRect() {
  static const auto fn = reinterpret_cast<GetWindowRectFn>(user32("GetWindowRect"));
  return fn;
}

}  // namespace

uintptr_t Handle(GLFWwindow* window) {
  return window != nullptr ? reinterpret_cast<uintptr_t>(glfwGetWin32Window(window)) : 0;
}

std::optional<Point> WindowPos(uintptr_t handle, GLFWwindow*) {
  const GetWindowRectFn fn = getWindowRect();
  if (handle == 0 || fn == nullptr) return std::nullopt;
  RECT r{};
  if (!fn(reinterpret_cast<HWND>(handle), &r)) return std::nullopt;
  // This is the top-left of the window's outer rectangle, in screen coordinates.
  return Point{static_cast<int>(r.left), static_cast<int>(r.top)};
}

void MoveWindow(VeyraApplication&, uintptr_t handle, Point to) {
  if (const SetWindowPosFn fn = setWindowPos()) {
    // The zero size and the null insert-after window are ignored because of the NOSIZE and
    // NOZORDER flags.
    fn(reinterpret_cast<HWND>(handle), nullptr, to.x, to.y, 0, 0, kMoveFlags);
  }
}

void EndProcess(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  // ExitProcess follows in case TerminateProcess returns, so the function keeps its noreturn
  // promise.
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace veyra::app::native
