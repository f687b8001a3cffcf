// VeyraApplication: the desktop side of the client. It owns the one main window, its
// event loop, theme and fonts, the click states behind the window's elements and the
// machinery that moves the frameless window when the user drags it; the connect button
// drives the tunnel session through the connection controller (connectToVeyra,
// disconnectFromConn).
//
// The window toolkit (GLFW + Dear ImGui over OpenGL 3) wants its event loop on the
// process's main thread, so the main thread runs RunMainLoop once start-up is done: it
// waits for window events and posted requests, draws a frame only after input, an
// exposure or a redraw request, and sleeps otherwise. OpenWindow, Invalidate, Perform,
// Run and Close may be called from any thread; they post to that loop. Closing the window
// leaves the loop running without a window while the tray is open; otherwise the process
// ends (exit code 0).
//
// Ownership: made once by start-up for the process's VeyraClient; lives until the process
// ends (the destructor exists for tests: it stops the window mover). Borrows the client
// (or, in tests, the scripted session), which outlives it; owns the painter that every
// view draws with, the statistics model and the page (which owns its own widgets).
//
// Thread safety: as stated per member. Frame code (Layout, handleInput, the views) runs on
// the main-loop thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/application/tray/systray.h"
#include "client/application/window/painter.h"
#include "client/application/window/session_port.h"
#include "client/core/client.h"
#include "client/core/match_stats.h"
#include "shared/base/error.h"

struct GLFWwindow;

namespace veyra::app {

class Dota2Page;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A fixed-capacity queue between one producer that never waits and one consumer that
// blocks: TryPush drops the value when full. Thread-safe.
class PointQueue {
 public:
  explicit PointQueue(size_t capacity) : capacity_(capacity) {}
  bool TryPush(Point p);
  // Waits for a point; nullopt once Stop was called.
  std::optional<Point> Pop();
  void Stop();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Point> items_;
  bool stopped_ = false;
};

// Window actions that can be requested from any thread.
enum class WindowAction { kMinimize, kRaise, kCenter, kClose };

// The fixed window.
inline constexpr const char* kWindowTitle = "Veyra Connect - Client";
inline constexpr int kWindowWidthDp = 1024;
inline constexpr int kWindowHeightDp = 650;
inline constexpr size_t kMoveQueueCapacity = 5;

class VeyraApplication {
 public:
  // NewVeyraApplication: logs "[APP] Creating new application instance.", starts the
  // window mover. No window yet. The window shows and drives this client.
  explicit VeyraApplication(core::VeyraClient& client);
  // The same over another session (tests script the session's outcomes with it).
  explicit VeyraApplication(SessionPort& session);
  ~VeyraApplication();
  VeyraApplication(const VeyraApplication&) = delete;
  VeyraApplication& operator=(const VeyraApplication&) = delete;

  // The tray Initialize creates (before Initialize; none: no tray).
  void SetSysTrayFactory(SysTrayFactory factory) { trayFactory_ = std::move(factory); }

  // Once, on the start-up thread: tray (opened), statistics model, page, the session's
  // update callback.
  void Initialize();

  // On the thread that will run RunMainLoop (the main thread), before OpenWindow: starts
  // the window toolkit and builds the fonts. Error: no display, no OpenGL 3.
  Status InitToolkit();

  // Opens the main window, or raises and centres the open one. Returns at once; the
  // window appears once the main loop runs. Any thread.
  void OpenWindow();

  // The main loop; never returns. On the thread that called InitToolkit.
  [[noreturn]] void RunMainLoop();

  // Closes the session and the tray and ends the process with exit code 0. Any thread.
  [[noreturn]] void Close();

  // The redraw request: a new frame if a window is open, else nothing. Any thread.
  void Invalidate();
  // A window action (nothing without a window). Any thread.
  void Perform(WindowAction action);
  // Runs fn on the main loop's thread. Any thread.
  void Run(std::function<void()> fn);

  // The connection controller (connector.cpp). Blocking; the connect button starts them
  // on threads of their own, the tray calls disconnectFromConn on its own thread.
  void connectToVeyra();
  void disconnectFromConn();

  // The connect button's click: a disconnect while connected, a connect while neither
  // connected nor connecting (each on a thread of its own, `connecting` set first),
  // nothing while an action is under way. Main-loop thread (tests: any one thread).
  void onConnectButtonClicked();

  // True while a connect or disconnect started from the window is under way.
  bool Connecting() const { return connecting_.load(); }
  // The panel saw the session connected: the action under way has reached its goal.
  void ClearConnecting() { connecting_ = false; }
  bool HasWindow() const;

  // Moves the window to p if nativeWindow is still the open window's (the mover's
  // request, carried out on the main loop). Main-loop thread only.
  void moveNow(uintptr_t nativeWindow, Point p);

  // For tests: how many redraw requests (Invalidate) were made so far, with or without a
  // window.
  uint64_t RedrawRequests() const { return redrawRequests_.load(); }

 private:
  enum class WindowState { kNone, kOpening, kOpen };

  void start();
  void post(std::function<void()> fn);
  void runPosted();
  void createWindow();
  void destroyWindow();
  void setWindowIcon();
  void drawFrame();
  void applyAction(WindowAction action);
  void centerWindow();
  void windowMoverRoutine();
  void wantFrames(int n);
  // The session's state and latency as the tray's tooltip (any thread; the tray sends
  // only a changed text on).
  void showStatusInTray();

  // Frame code, main-loop thread only: the whole window, the header (title and its two
  // buttons) across x0..x1 from y0, and window dragging (before the layout).
  void Layout(FrameContext& frame);
  void Header(FrameContext& frame, float x0, float y0, float x1);
  float HeaderHeight(const FrameContext& frame) const;
  void handleInput();
  Point windowPos();

  static void onCursorPos(GLFWwindow* w, double x, double y);
  static void onMouseButton(GLFWwindow* w, int button, int action, int mods);
  static void onRefresh(GLFWwindow* w);
  static void onOtherEvent(GLFWwindow* w);

  std::unique_ptr<SessionPort> ownSession_;  // the client's view, when made for a client
  SessionPort& session_;
  SysTrayFactory trayFactory_;
  std::unique_ptr<VeyraSysTray> tray_;
  std::shared_ptr<std::atomic<bool>> isSystrayOpen_;
  Painter painter_;
  std::unique_ptr<core::Dota2Stats> dota2Stats_;
  std::unique_ptr<Dota2Page> dota2Page_;

  // The header's click states, main-loop thread only.
  Clickable closeButton_, minimizeButton_;

  std::atomic<bool> connecting_{false};
  // The open window's native handle (HWND on Windows, the X11 window id on Linux); 0 when
  // none is known.
  std::atomic<uintptr_t> nativeWindow_{0};
  PointQueue moveChan_{kMoveQueueCapacity};
  bool isDragging_ = false;
  Point initDragPoint_;

  // Main-loop state.
  std::atomic<bool> toolkitReady_{false};
  mutable std::mutex mu_;  // guards windowState_, posted_
  WindowState windowState_ = WindowState::kNone;
  std::deque<std::function<void()>> posted_;
  GLFWwindow* window_ = nullptr;  // main-loop thread only
  std::atomic<bool> redraw_{false};
  std::atomic<uint64_t> redrawRequests_{0};
  int framesWanted_ = 0;
  float scale_ = 1;
  bool imguiReady_ = false;
  struct PointerEvent {
    enum Kind { kPress, kRelease, kMove } kind;
    double x, y;
  };
  std::vector<PointerEvent> pointerEvents_;
  std::thread mover_;
};

}  // namespace veyra::app
