/*
 * Shows the tray icon through a hidden window. Run registers a window class of its own, creates
 * the window with `this` attached so wndProc can forward to handle, and pumps messages on the
 * calling thread until the window is destroyed. Setters store under mu_ and post kRefresh, so the
 * shell icon and the popup menu are rebuilt only on the window's thread. Posts made before the
 * window exists are dropped, which Run's own refresh makes up for. Left clicks run the click
 * handler, right clicks show the menu, and menu commands map back to entries through kFirstId.
 * callExit makes sure exit runs once, whether the end comes from WM_DESTROY, WM_ENDSESSION or the
 * end of Run.
 */
#include "client/application/tray/tray_windows.h"

// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <thread>

#include "shared/base/thread.h"
#include "shared/base/win32.h"

namespace veyra::app::tray {
namespace {

// Identifies the icon to the shell, together with the window, in the add, modify and delete calls.
constexpr UINT kIconId = 1;

// A window class per facility: two trays in one process (tests) do not share one.
std::wstring className() {
  static std::atomic<int> n{0};
  return L"VeyraConnectTray" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(n.fetch_add(1));
}

}  // namespace

std::unique_ptr<Facility> NewPlatformFacility() { return std::make_unique<WindowsFacility>(); }

WindowsFacility::WindowsFacility() = default;

// The icon handle belongs to the facility. The menu is destroyed by Run instead.
WindowsFacility::~WindowsFacility() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

// The handle stays owned by the facility; callers must not destroy it.
HMENU WindowsFacility::PopupMenu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

// Before Run stores the window and after it ends, hwnd_ is null and the message is dropped.
void WindowsFacility::post(UINT msg) {
  if (HWND h = hwnd_.load()) PostMessageW(h, msg, 0, 0);
}

void WindowsFacility::SetIcon(std::span<const uint8_t> ico) {
  // Uses the system's small-icon width, or 16 when that metric is unavailable.
  const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
  const IcoImage img = BestIcoImage(ico, size);
  HICON icon = nullptr;
  if (!img.bytes.empty()) {
    // 0x00030000 is the icon format version that CreateIconFromResourceEx expects. If the
    // conversion fails, icon stays null, and showIcon then sends no icon.
    icon = CreateIconFromResourceEx(const_cast<PBYTE>(img.bytes.data()),
                                    static_cast<DWORD>(img.bytes.size()), TRUE, 0x00030000, size,
                                    size, LR_DEFAULTCOLOR);
  }
  {
    std::lock_guard lock(mu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
  }
  post(kRefresh);
}

void WindowsFacility::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    tooltip_ = win32::Widen(text);
  }
  post(kRefresh);
}

void WindowsFacility::SetLeftClick(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  leftClick_ = std::move(handler);
}

// Ids are kFirstId + index, so runHandler recovers the index by subtraction. They also serve as
// the menu command ids.
int WindowsFacility::AddMenuItem(const std::string& title, const std::string& tooltip,
                                 std::function<void()> onClick) {
  int id = 0;
  {
    std::lock_guard lock(mu_);
    id = kFirstId + static_cast<int>(items_.size());
    items_.push_back({MenuEntry{id, false, title, tooltip}, std::move(onClick)});
  }
  post(kRefresh);
  return id;
}

void WindowsFacility::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    const int id = kFirstId + static_cast<int>(items_.size());
    items_.push_back({MenuEntry{id, true, "", ""}, nullptr});
  }
  post(kRefresh);
}

std::vector<MenuEntry> WindowsFacility::Menu() const {
  std::lock_guard lock(mu_);
  std::vector<MenuEntry> out;
  for (const Item& i : items_) out.push_back(i.entry);
  return out;
}

void WindowsFacility::Quit() {
  if (quit_.exchange(true)) return;
  post(WM_CLOSE);  // before Run made the window, Run sees quit_ and ends at once
}

// The flag is checked and set under the lock, so only the first caller gets the exit handler. It
// is called outside the lock.
void WindowsFacility::callExit() {
  std::function<void()> exit;
  {
    std::lock_guard lock(mu_);
    if (exitCalled_) return;
    exitCalled_ = true;
    exit = exit_;
  }
  if (exit) exit();
}

// NIF_MESSAGE makes the shell report clicks as kCallbackMessage. NIF_ICON is set only when an icon
// exists.
void WindowsFacility::showIcon(bool add) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_.load();
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kCallbackMessage;
  {
    std::lock_guard lock(mu_);
    if (icon_ != nullptr) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    // Copies at most capacity − 1 characters. The zero-initialized struct keeps the terminator, so
    // longer tooltips are cut off.
    wcsncpy(nid.szTip, tooltip_.c_str(), sizeof(nid.szTip) / sizeof(wchar_t) - 1);
  }
  if (add || !iconShown_.load()) {
    // Refused while the taskbar is not there yet; its restart message brings us back.
    iconShown_.store(Shell_NotifyIconW(NIM_ADD, &nid) != FALSE);
  } else {
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }
}

// The new menu is built first and swapped in under the lock. If CreatePopupMenu fails, the old
// menu stays in use.
void WindowsFacility::refresh() {
  showIcon(false);
  HMENU menu = CreatePopupMenu();
  std::lock_guard lock(mu_);
  if (menu == nullptr) return;
  for (const Item& i : items_) {
    if (i.entry.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i.entry.id),
                  win32::Widen(i.entry.title).c_str());
    }
  }
  if (menu_ != nullptr) DestroyMenu(menu_);
  menu_ = menu;
}

void WindowsFacility::showMenuAtPointer() {
  POINT pt{};
  GetCursorPos(&pt);
  HWND hwnd = hwnd_.load();
  HMENU menu = PopupMenu();
  if (menu == nullptr) return;
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_LEFTALIGN, pt.x, pt.y, 0, hwnd,
                 nullptr);
  // The posted message lets the window handle one more message after the menu closes, which the
  // foreground-window popup pattern needs.
  PostMessageW(hwnd, WM_NULL, 0, 0);
}

void WindowsFacility::runHandler(int id) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    const int index = id - kFirstId;
    // Ids outside the range of stored entries run nothing.
    if (index < 0 || index >= static_cast<int>(items_.size())) return;
    handler = items_[static_cast<size_t>(index)].onClick;
  }
  if (handler) handler();
}

LRESULT CALLBACK WindowsFacility::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE carries the `this` passed to CreateWindowExW. Messages that arrive before it find
  // no pointer and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WindowsFacility*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT WindowsFacility::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallbackMessage) {
    // With the default notify-icon version, the low word of lp holds the mouse message.
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP: {
        std::function<void()> click;
        {
          std::lock_guard lock(mu_);
          click = leftClick_;
        }
        if (click) click();
        break;
      }
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        showMenuAtPointer();
        break;
      default:
        break;
    }
    return 0;
  }
  if (msg == kRefresh) {
    refresh();
    return 0;
  }
  // RegisterWindowMessageW returns 0 on failure, so a 0 must never match.
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    showIcon(true);  // Explorer restarted: the icon is gone
    return 0;
  }
  switch (msg) {
    case WM_COMMAND:
      // A high word of 0 marks a menu command rather than an accelerator or a control
      // notification.
      if (HIWORD(wp) == 0) runHandler(LOWORD(wp));
      return 0;
    case WM_ENDSESSION:
      // A nonzero wp means the session really ends, so exit runs even if WM_DESTROY never arrives.
      if (wp != 0) callExit();
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = hwnd;
      nid.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      iconShown_.store(false);
      callExit();
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

Status WindowsFacility::Run(std::function<void()> ready, std::function<void()> exit) {
  {
    std::lock_guard lock(mu_);
    // Stored before anything can fail, so every path out of Run can reach callExit.
    exit_ = std::move(exit);
  }
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  const std::wstring cls = className();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.lpszClassName = cls.c_str();
  if (RegisterClassExW(&wc) == 0) {
    const DWORD err = GetLastError();
    callExit();
    return Fail(NewError("tray window class: error {}", err));
  }
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  HWND hwnd = CreateWindowExW(0, cls.c_str(), L"VeyraConnect tray", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, inst, this);
  if (hwnd == nullptr) {
    const DWORD err = GetLastError();
    UnregisterClassW(cls.c_str(), inst);
    callExit();
    return Fail(NewError("tray window: error {}", err));
  }
  hwnd_.store(hwnd);
  // Shows the icon and builds the menu from state set before the window existed, since those
  // setters' posts were dropped.
  refresh();
  if (quit_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);  // Quit came before the window

  // The ready handler sets icon and menu through the setters, which post to this loop.
  std::thread readyThread([ready = std::move(ready)] {
    SetThreadName("tray-ready");
    if (ready) ready();
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The join waits for a ready handler that is still running after the window closed.
  readyThread.join();
  hwnd_.store(nullptr);
  {
    std::lock_guard lock(mu_);
    if (menu_ != nullptr) DestroyMenu(menu_);
    menu_ = nullptr;
  }
  UnregisterClassW(cls.c_str(), inst);
  callExit();  // in case the loop ended without WM_DESTROY
  return Ok();
}

}  // namespace veyra::app::tray
