#include "client/application/window/app.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "client/application/pictures/icons.h"
#include "client/application/tray/tray.h"
#include "client/application/window/client_session.h"
#include "client/application/window/dota2page.h"
#include "client/application/window/palette.h"
#include "client/application/window/window_native.h"
#include "client/application/window/window_scale.h"
#include "client/box/box.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

// Frames drawn after an input event, so that the toolkit settles hover, press and
// release states that it learns one frame late.
constexpr int kFramesAfterInput = 3;

VeyraApplication* appOf(GLFWwindow* w) {
  return static_cast<VeyraApplication*>(glfwGetWindowUserPointer(w));
}

void onGlfwError(int code, const char* description) {
  log::Warnf("[APP] Window toolkit error {}: {}", code, description != nullptr ? description : "");
}

ImVec2 v2(float x, float y) { return ImVec2(x, y); }

}  // namespace

// --- PointQueue ---

bool PointQueue::TryPush(Point p) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || items_.size() >= capacity_) return false;
    items_.push_back(p);
  }
  cv_.notify_one();
  return true;
}

std::optional<Point> PointQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !items_.empty(); });
  if (stopped_) return std::nullopt;
  Point p = items_.front();
  items_.pop_front();
  return p;
}

void PointQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

size_t PointQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// --- construction, initialisation ---

VeyraApplication::VeyraApplication(core::VeyraClient& client)
    : ownSession_(std::make_unique<ClientSession>(client)), session_(*ownSession_) {
  start();
}

VeyraApplication::VeyraApplication(SessionPort& session) : session_(session) { start(); }

void VeyraApplication::start() {
  log::Debugf("[APP] Creating new application instance.");
  // initWindowMover
  mover_ = std::thread([this] {
    SetThreadName("window-mover");
    windowMoverRoutine();
  });
}

VeyraApplication::~VeyraApplication() {
  moveChan_.Stop();
  if (mover_.joinable()) mover_.join();
}

void VeyraApplication::Initialize() {
  log::Debugf("[APP] Initializing application components (SysTray, Dota2Page).");
  isSystrayOpen_ = std::make_shared<std::atomic<bool>>(false);
  if (trayFactory_) {
    tray_ = trayFactory_(*this, isSystrayOpen_);
    if (tray_) tray_->OpenSysTray();
  }
  // Both callbacks are the redraw request: a frame if a window is open, else nothing.
  dota2Stats_ = std::make_unique<core::Dota2Stats>([this] { Invalidate(); });
  dota2Page_ = std::make_unique<Dota2Page>(*this, painter_, session_, *dota2Stats_);
  session_.SetUpdateCallback([this] {
    sessionChanged();
    showStatusInTray();
  });
  // A session that ends on its own for good must not look connected in silence.
  session_.SetFailureCallback([this](const Error& err) {
    Invalidate();
    box::Errorf("Connection lost: {}", err);
  });
}

Status VeyraApplication::InitToolkit() {
  if (toolkitReady_.load()) return Ok();
  glfwSetErrorCallback(onGlfwError);
  if (glfwInit() != GLFW_TRUE) {
    const char* why = nullptr;
    glfwGetError(&why);
    return Fail(Error(fmt::format("the window toolkit could not start: {}",
                                  why != nullptr ? why : "no display")));
  }
  // Lengths are in dp: the primary monitor's scale turns them into pixels.
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(m, &sx, &sy);
    scale_ = DrawScale(sx);
  }
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing to remember between runs: the window is fixed
  io.LogFilename = nullptr;
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = v2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.ItemSpacing = v2(0, 0);
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(backgroundColor);
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(textColor);
  if (Status st = painter_.BuildFonts(*io.Fonts, scale_); !st) return st;
  imguiReady_ = true;
  toolkitReady_ = true;
  return Ok();
}

// --- cross-thread requests ---

void VeyraApplication::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  if (toolkitReady_.load()) glfwPostEmptyEvent();
}

void VeyraApplication::runPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void VeyraApplication::Run(std::function<void()> fn) { post(std::move(fn)); }

void VeyraApplication::Perform(WindowAction action) {
  post([this, action] { applyAction(action); });
}

bool VeyraApplication::HasWindow() const {
  std::lock_guard lock(mu_);
  return windowState_ != WindowState::kNone;
}

void VeyraApplication::showStatusInTray() {
  if (!tray_) return;
  const SessionView v = session_.View();
  tray::TooltipState state = tray::TooltipState::kDisconnected;
  if (v.connected) {
    state = tray::TooltipState::kConnected;
  } else if (v.reconnecting) {
    state = tray::TooltipState::kReconnecting;
  } else if (v.connecting) {
    state = tray::TooltipState::kConnecting;
  }
  tray_->SetStatusTooltip(tray::StatusTooltip(state, v.reconnectAttempt, v.latencyMs));
}

void VeyraApplication::sessionChanged() {
  {
    // The view is read under the lock, so of two callers at once the later one compares
    // with the newer view: a change is never lost, at worst it gets a second frame.
    std::lock_guard lock(shownMu_);
    const SessionView v = session_.View();
    std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}", v.connected, v.connecting, v.reconnecting,
                                  v.reconnectAttempt, v.ip, v.ping, v.linkVersion);
    if (shownKey_ == key) return;
    shownKey_ = std::move(key);
  }
  Invalidate();
}

void VeyraApplication::Invalidate() {
  redrawRequests_.fetch_add(1);
  if (!HasWindow() || !toolkitReady_.load()) return;
  // Every request wakes the loop, also while one is pending: under X11 a wake-up can be
  // swallowed (the GL library may read the event off the connection during a buffer swap
  // while the loop then waits on the socket), and waking only on the first request would
  // then leave the window frozen until the next input. A frame still serves every request
  // that came before it.
  redraw_.store(true);
  glfwPostEmptyEvent();
}

void VeyraApplication::OpenWindow() {
  {
    std::lock_guard lock(mu_);
    if (windowState_ != WindowState::kNone) {
      log::Debugf("[APP] Window already open. Raising and centering.");
      posted_.push_back([this] { applyAction(WindowAction::kRaise); });
      posted_.push_back([this] { applyAction(WindowAction::kCenter); });
    } else {
      log::Infof("[APP] Opening main window.");
      windowState_ = WindowState::kOpening;
      posted_.push_back([this] { createWindow(); });
    }
  }
  if (toolkitReady_.load()) glfwPostEmptyEvent();
}

void VeyraApplication::Close() {
  log::Infof("[APP] Close called. Shutting down all components.");
  session_.Close();
  if (tray_) tray_->closeSystray();
  native::EndProcess(0);
}

// --- the window and its loop ---

void VeyraApplication::createWindow() {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once centred
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  const int w = DpToPixels(kWindowWidthDp, scale_);
  const int h = DpToPixels(kWindowHeightDp, scale_);
  window_ = glfwCreateWindow(w, h, kWindowTitle, nullptr, nullptr);
  if (window_ == nullptr) {
    const char* why = nullptr;
    const int code = glfwGetError(&why);
    const std::string detail = why != nullptr ? why : "unknown error";
    log::Errorf("[APP] Failed to create the window: {}", detail);
    // Without its window the program has nothing to show: say why in the fatal box (exit
    // code -2) rather than end as if all had gone well.
    const bool noContext = code == GLFW_VERSION_UNAVAILABLE || code == GLFW_API_UNAVAILABLE ||
                           code == GLFW_FORMAT_UNAVAILABLE || detail.starts_with("WGL:") ||
                           detail.starts_with("GLX:") || detail.starts_with("EGL:");
    if (noContext) {
      box::Fatalf(
          "The window cannot be opened: this computer offers no OpenGL 3 context. Update the "
          "graphics driver; some remote desktop sessions offer no OpenGL 3 either. ({})",
          detail);
    }
    box::Fatalf("The window cannot be opened: {}", detail);
  }
  glfwSetWindowSizeLimits(window_, w, h, w, h);
  setWindowIcon();
  glfwSetWindowAttrib(window_, GLFW_DECORATED, GLFW_FALSE);
  glfwSetWindowUserPointer(window_, this);
  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);
  // Our callbacks first: the toolkit's backend calls them after its own.
  glfwSetCursorPosCallback(window_, onCursorPos);
  glfwSetMouseButtonCallback(window_, onMouseButton);
  glfwSetWindowRefreshCallback(window_, onRefresh);
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* win, int) { onOtherEvent(win); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* win, int) { onOtherEvent(win); });
  glfwSetScrollCallback(window_, [](GLFWwindow* win, double, double) { onOtherEvent(win); });
  glfwSetKeyCallback(window_, [](GLFWwindow* win, int, int, int, int) { onOtherEvent(win); });
  glfwSetCharCallback(window_, [](GLFWwindow* win, unsigned) { onOtherEvent(win); });
  glfwSetWindowIconifyCallback(window_, [](GLFWwindow* win, int) { onOtherEvent(win); });
  ImGui_ImplGlfw_InitForOpenGL(window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  painter_.AttachWindow(window_);
  centerWindow();
  glfwShowWindow(window_);
  nativeWindow_ = native::Handle(window_);
  {
    std::lock_guard lock(mu_);
    windowState_ = WindowState::kOpen;
  }
  log::Debugf("[APP] Starting event loop.");
  wantFrames(kFramesAfterInput);
}

// The application icon on the window (title bar, task switcher, taskbar): the program's
// own picture, as RGBA pixels.
void VeyraApplication::setWindowIcon() {
  const Image& icon = ProgramIcons().appImage;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window_, 1, &image);
}

void VeyraApplication::destroyWindow() {
  glfwMakeContextCurrent(window_);
  painter_.DetachWindow();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  nativeWindow_ = 0;
  glfwDestroyWindow(window_);
  window_ = nullptr;
  pointerEvents_.clear();
  framesWanted_ = 0;
  log::Infof("[APP] Window destroy event received.");
  {
    std::lock_guard lock(mu_);
    windowState_ = WindowState::kNone;
  }
  if (!tray_ || !isSystrayOpen_ || !isSystrayOpen_->load()) {
    log::Infof("[APP] No systray open, closing application.");
    Close();
  }
  log::Debugf("[APP] Exiting event loop.");
}

void VeyraApplication::RunMainLoop() {
  for (;;) {
    runPosted();
    if (window_ != nullptr && glfwWindowShouldClose(window_)) {
      destroyWindow();
      continue;
    }
    // The request is taken on every turn, also when input already asked for this frame:
    // one left standing would keep later requests from waking the loop (they only wake it
    // when they set the flag), and the window would wait for input to show them.
    const bool requested = redraw_.exchange(false);
    if (window_ != nullptr && (framesWanted_ > 0 || requested)) {
      if (framesWanted_ > 0) --framesWanted_;
      drawFrame();
    }
    if (window_ != nullptr && framesWanted_ > 0) {
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
  }
}

void VeyraApplication::wantFrames(int n) { framesWanted_ = std::max(framesWanted_, n); }

void VeyraApplication::onCursorPos(GLFWwindow* w, double x, double y) {
  VeyraApplication* app = appOf(w);
  app->pointerEvents_.push_back({PointerEvent::kMove, x, y});
  app->wantFrames(kFramesAfterInput);
}

void VeyraApplication::onMouseButton(GLFWwindow* w, int, int action, int) {
  VeyraApplication* app = appOf(w);
  double x = 0, y = 0;
  glfwGetCursorPos(w, &x, &y);
  app->pointerEvents_.push_back(
      {action == GLFW_PRESS ? PointerEvent::kPress : PointerEvent::kRelease, x, y});
  app->wantFrames(kFramesAfterInput);
}

void VeyraApplication::onRefresh(GLFWwindow* w) { appOf(w)->wantFrames(1); }

void VeyraApplication::onOtherEvent(GLFWwindow* w) { appOf(w)->wantFrames(kFramesAfterInput); }

void VeyraApplication::applyAction(WindowAction action) {
  if (window_ == nullptr) return;
  switch (action) {
    case WindowAction::kMinimize:
      glfwIconifyWindow(window_);
      break;
    case WindowAction::kRaise:
      if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(window_);
      glfwShowWindow(window_);
      glfwFocusWindow(window_);
      break;
    case WindowAction::kCenter:
      centerWindow();
      break;
    case WindowAction::kClose:
      glfwSetWindowShouldClose(window_, GLFW_TRUE);
      glfwPostEmptyEvent();
      break;
  }
  wantFrames(1);
}

void VeyraApplication::centerWindow() {
  GLFWmonitor* m = glfwGetPrimaryMonitor();
  if (m == nullptr || window_ == nullptr) return;
  int ax = 0, ay = 0, aw = 0, ah = 0;
  glfwGetMonitorWorkarea(m, &ax, &ay, &aw, &ah);
  if (aw <= 0 || ah <= 0) {
    const GLFWvidmode* mode = glfwGetVideoMode(m);
    if (mode == nullptr) return;
    aw = mode->width;
    ah = mode->height;
  }
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  glfwSetWindowPos(window_, ax + (aw - w) / 2, ay + (ah - h) / 2);
}

void VeyraApplication::moveNow(uintptr_t nativeWindow, Point p) {
  if (window_ == nullptr || nativeWindow == 0 || nativeWindow_.load() != nativeWindow) return;
  glfwSetWindowPos(window_, p.x, p.y);
}

void VeyraApplication::drawFrame() {
  glfwMakeContextCurrent(window_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(v2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##veyra", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoBackground);
  FrameContext frame;
  frame.scale = scale_;
  frame.width = io.DisplaySize.x;
  frame.height = io.DisplaySize.y;
  frame.ops = ImGui::GetWindowDrawList();
  handleInput();
  painter_.BeginFrame();
  Layout(frame);
  painter_.EndFrame();
  ImGui::End();
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  // The clear is the window's background: no layer fills the whole window again (the
  // toolkit's window has no background of its own). A software renderer pays for every
  // pixel of every fill, and a full-window one cost most of a frame.
  const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(backgroundColor);
  glClearColor(bg.x, bg.y, bg.z, bg.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

// --- dragging ---

void VeyraApplication::handleInput() {
  // The whole window is the drag handle, below every element that takes pointer input
  // itself: those are the areas the last frame laid out.
  auto onElement = [&](double x, double y) {
    return painter_.OnElement(static_cast<float>(x), static_cast<float>(y));
  };
  for (const PointerEvent& e : pointerEvents_) {
    const Point at{static_cast<int>(std::lround(e.x)), static_cast<int>(std::lround(e.y))};
    switch (e.kind) {
      case PointerEvent::kPress:
        if (!onElement(e.x, e.y)) {
          isDragging_ = true;
          initDragPoint_ = at;
        }
        break;
      case PointerEvent::kRelease:
        isDragging_ = false;
        break;
      case PointerEvent::kMove: {
        if (!isDragging_) break;
        const Point offset{at.x - initDragPoint_.x, at.y - initDragPoint_.y};
        if (offset == Point{}) break;
        const Point corner = windowPos();
        // Never waits: with 5 positions pending this one is dropped, and the next drag
        // event starts again from where the window really is.
        moveChan_.TryPush({corner.x + offset.x, corner.y + offset.y});
        break;
      }
    }
  }
  pointerEvents_.clear();
}

Point VeyraApplication::windowPos() {
  return native::WindowPos(nativeWindow_.load(), window_).value_or(Point{});
}

void VeyraApplication::windowMoverRoutine() {
  while (std::optional<Point> p = moveChan_.Pop()) {
    const uintptr_t nativeWindow = nativeWindow_.load();
    if (nativeWindow == 0) continue;
    native::MoveWindow(*this, nativeWindow, *p);
  }
}

// --- top-level layout ---

void VeyraApplication::Layout(FrameContext& frame) {
  const float headerH = HeaderHeight(frame);
  Header(frame, frame.Pixels(20), frame.Pixels(10), frame.width - frame.Pixels(20));
  const float top = frame.Pixels(10) + headerH + frame.Pixels(10);
  if (dota2Page_) {
    dota2Page_->Layout(frame, Rect{frame.Pixels(20), top, frame.width - frame.Pixels(20),
                                   frame.height - frame.Pixels(15)});
  }
}

// --- header ---

namespace {
constexpr TextStyle kTitle{Face::kDefault, Weight::kBold, 18};
}  // namespace

float VeyraApplication::HeaderHeight(const FrameContext& frame) const {
  const float logo = std::floor(ProgramIcons().appImage.height * 0.13f * frame.scale);
  const float title = painter_.MeasureText(kTitle, "Veyra Connect").h;
  return std::max({logo, title, frame.Pixels(20)});
}

void VeyraApplication::Header(FrameContext& frame, float x0, float y0, float x1) {
  const float h = HeaderHeight(frame);
  const Image& logo = ProgramIcons().appImage;
  const float logoSize = std::floor(logo.width * 0.13f * frame.scale);
  painter_.DrawImage(frame, logo, x0, y0 + (h - logoSize) / 2, logoSize, logoSize);
  const Size title = painter_.MeasureText(kTitle, "Veyra Connect");
  painter_.DrawText(frame, kTitle, x0 + logoSize + frame.Pixels(8), y0 + (h - title.h) / 2,
                    textColor, "Veyra Connect");

  const float b = frame.Pixels(20);
  const float by = y0 + (h - b) / 2;
  const float closeX = x1 - b;
  const float minX = closeX - frame.Pixels(8) - b;
  // Each button: its click (known once its area is laid out), then the cursor.
  painter_.RoundIconButton(frame, minimizeButton_, "Minimize", ProgramIcons().minimizeIcon,
                           minimizeIconColor, minX, by, b);
  if (minimizeButton_.clicked) {
    log::Debugf("[APP-UI] Minimize button clicked.");
    applyAction(WindowAction::kMinimize);
  }
  if (minimizeButton_.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  painter_.RoundIconButton(frame, closeButton_, "Close", ProgramIcons().closeIcon, closeIconColor,
                           closeX, by, b);
  if (closeButton_.clicked) {
    log::Debugf("[APP-UI] Close button clicked.");
    applyAction(WindowAction::kClose);
  }
  if (closeButton_.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace veyra::app
