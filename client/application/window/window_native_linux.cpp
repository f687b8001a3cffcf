// Our headers first: Xlib, which the native GLFW header pulls in, defines macros
// (Status, None, Bool) that would clash with names in them.
#include "client/application/window/app.h"
#include "client/application/window/window_native.h"

// Then the platform.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <unistd.h>

namespace veyra::app::native {

uintptr_t Handle(GLFWwindow* window) {
  return window != nullptr ? static_cast<uintptr_t>(glfwGetX11Window(window)) : 0;
}

std::optional<Point> WindowPos(uintptr_t handle, GLFWwindow* window) {
  if (handle == 0 || window == nullptr) return std::nullopt;
  Point p;
  glfwGetWindowPos(window, &p.x, &p.y);
  return p;
}

// GLFW moves windows only from the main thread: hand the move to the main loop, as an
// asynchronous window move hands it to the window's own thread.
void MoveWindow(VeyraApplication& app, uintptr_t handle, Point to) {
  app.Run([&app, handle, to] { app.moveNow(handle, to); });
}

void EndProcess(int code) { ::_exit(code); }

}  // namespace veyra::app::native
