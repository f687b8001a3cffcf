# Dear ImGui 1.86 and GLFW 3.3.8 for the Windows build, from Debian's source packages
# that scripts/install-deps unpacks into third_party/ (the versions the Linux build
# links). Both become static libraries, built once per build tree: GLFW for Win32 with
# WGL contexts, ImGui's core with its GLFW and OpenGL 3 backends. Defines the targets
# veyra_glfw and veyra_imgui; sets VEYRA_WINDOW_TOOLKIT_FOUND.

set(VEYRA_WINDOW_TOOLKIT_FOUND OFF)
set(_imgui ${PROJECT_SOURCE_DIR}/third_party/imgui)
set(_glfw ${PROJECT_SOURCE_DIR}/third_party/glfw3)
if(NOT EXISTS ${_imgui}/imgui.h OR NOT EXISTS ${_glfw}/src/win32_window.c)
  return()
endif()

set(_glfw_src context.c init.c input.c monitor.c vulkan.c window.c win32_init.c win32_joystick.c
    win32_monitor.c win32_time.c win32_thread.c win32_window.c wgl_context.c egl_context.c
    osmesa_context.c)
list(TRANSFORM _glfw_src PREPEND ${_glfw}/src/)
add_library(veyra_glfw STATIC ${_glfw_src})
target_include_directories(veyra_glfw SYSTEM PUBLIC ${_glfw}/include)
target_compile_definitions(veyra_glfw PRIVATE _GLFW_WIN32 UNICODE _UNICODE)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(veyra_glfw PRIVATE -O2 -w)
target_link_libraries(veyra_glfw PUBLIC opengl32 gdi32)

add_library(veyra_imgui STATIC
  ${_imgui}/imgui.cpp ${_imgui}/imgui_draw.cpp ${_imgui}/imgui_tables.cpp
  ${_imgui}/imgui_widgets.cpp ${_imgui}/backends/imgui_impl_glfw.cpp
  ${_imgui}/backends/imgui_impl_opengl3.cpp)
# <imgui.h> and <backends/imgui_impl_glfw.h>, as with Debian's libimgui-dev.
target_include_directories(veyra_imgui SYSTEM PUBLIC ${_imgui})
target_compile_options(veyra_imgui PRIVATE -O2 -w)
target_link_libraries(veyra_imgui PUBLIC veyra_glfw opengl32)

set(VEYRA_WINDOW_TOOLKIT_FOUND ON)
