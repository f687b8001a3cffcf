// WM_POWERBROADCAST through a hidden top-level window: the system sends power notices to
// top-level windows only (a message-only window never gets them), so the window is a
// plain one that is never shown.
#include <winsock2.h>

#include <windows.h>

#include <future>
#include <thread>

#include "client/core/resume_watch.h"
#include "shared/base/thread.h"
#include "shared/base/win32.h"

namespace veyra::core {

namespace {

class PowerWindowWatch final : public NetworkWatch {
 public:
  explicit PowerWindowWatch(std::function<void()> onResume) : onResume_(std::move(onResume)) {}
  ~PowerWindowWatch() override {
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  PowerWindowWatch(const PowerWindowWatch&) = delete;
  PowerWindowWatch& operator=(const PowerWindowWatch&) = delete;

  // Makes the window on the watch's thread and runs its loop there; 0 or the error code.
  DWORD Start() {
    auto result = made_.get_future();
    thread_ = std::thread([this] {
      SetThreadName("powerwatch");
      HWND hwnd =
          CreateWindowExW(0, kResumeWatchWindowClass, L"VeyraConnect power notices", WS_POPUP, 0, 0,
                          0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
      if (hwnd == nullptr) {
        const DWORD err = GetLastError();
        made_.set_value(err != 0 ? err : ERROR_INVALID_WINDOW_HANDLE);
        return;
      }
      hwnd_ = hwnd;
      made_.set_value(0);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    return result.get();
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<PowerWindowWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_POWERBROADCAST:
        // A resume the user caused brings both notices; the session probes once per
        // notice, which costs one Ping.
        if ((wp == PBT_APMRESUMEAUTOMATIC || wp == PBT_APMRESUMESUSPEND) && self != nullptr) {
          self->onResume_();
        }
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

 private:
  std::function<void()> onResume_;
  std::promise<DWORD> made_;  // the window's creation result, for Start
  std::thread thread_;
  HWND hwnd_ = nullptr;  // written before Start returns, read only after
};

// Registers the window class once per process; 0 or the error code.
DWORD registerClass() {
  static const DWORD result = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &PowerWindowWatch::WindowProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kResumeWatchWindowClass;
    if (RegisterClassExW(&c) != 0) return DWORD{0};
    const DWORD err = GetLastError();
    return err == ERROR_CLASS_ALREADY_EXISTS ? DWORD{0} : err;
  }();
  return result;
}

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchResume(std::function<void()> onResume) {
  if (const DWORD err = registerClass(); err != 0) {
    return Fail(Error::Wrap(win32::SystemError(err), "failed to register the power notice window"));
  }
  auto w = std::make_unique<PowerWindowWatch>(std::move(onResume));
  if (const DWORD err = w->Start(); err != 0) {
    return Fail(Error::Wrap(win32::SystemError(err), "failed to create the power notice window"));
  }
  return std::unique_ptr<NetworkWatch>(std::move(w));
}

}  // namespace veyra::core
