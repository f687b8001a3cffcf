// The few window operations that differ per platform: the native handle of a window, its
// position on the screen, the window mover's asynchronous move, and ending the process.
// Windows binds SetWindowPos and GetWindowRect by name from user32.dll on first use.
//
// Thread safety: Handle and WindowPos run on the main-loop thread; MoveWindow on the
// mover thread; EndProcess anywhere.
#pragma once

#include <cstdint>
#include <optional>

struct GLFWwindow;

namespace veyra::app {

class VeyraApplication;
struct Point;

namespace native {

// HWND on Windows, the X11 window on Linux; 0 when there is none.
uintptr_t Handle(GLFWwindow* window);
// The window's top-left corner on the screen; nullopt when it cannot be read.
std::optional<Point> WindowPos(uintptr_t handle, GLFWwindow* window);
// Moves the window without resizing, reordering or activating it, and without waiting
// for the window's thread; the outcome is not looked at.
void MoveWindow(VeyraApplication& app, uintptr_t handle, Point to);
// Ends the process at once with code; no clean-ups of other threads run.
[[noreturn]] void EndProcess(int code);

}  // namespace native
}  // namespace veyra::app
