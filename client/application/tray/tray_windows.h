// The Windows tray facility: a hidden top-level window (it receives WM_ENDSESSION and the
// taskbar's restart message, which a message-only window would not), its message loop on
// the tray thread, Shell_NotifyIconW for the icon and a popup menu. Everything that
// touches the icon or the menu runs on the loop's thread: setters store their value and
// post kRefresh.
//
// Thread safety: as Facility; the accessors for tests may be called from any thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "client/application/tray/tray.h"

namespace veyra::app::tray {

class WindowsFacility final : public Facility {
 public:
  // The message the icon sends to the window (mouse events in lParam's low word).
  static constexpr UINT kCallbackMessage = WM_APP + 1;
  // Asks the loop to bring icon and menu up to date.
  static constexpr UINT kRefresh = WM_APP + 2;
  // Command ids of menu entries start here.
  static constexpr int kFirstId = 1000;

  WindowsFacility();
  ~WindowsFacility() override;

  Status Run(std::function<void()> ready, std::function<void()> exit) override;
  void SetIcon(std::span<const uint8_t> ico) override;
  void SetTooltip(const std::string& text) override;
  void SetLeftClick(std::function<void()> handler) override;
  int AddMenuItem(const std::string& title, const std::string& tooltip,
                  std::function<void()> onClick) override;
  void AddSeparator() override;
  void Quit() override;
  std::vector<MenuEntry> Menu() const override;

  // For tests: the hidden window (null outside Run), the popup menu, whether the shell
  // took the icon.
  HWND Window() const { return hwnd_.load(); }
  HMENU PopupMenu() const;
  bool IconShown() const { return iconShown_.load(); }

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void refresh();            // loop thread
  void showIcon(bool add);   // loop thread
  void showMenuAtPointer();  // loop thread
  void runHandler(int id);   // loop thread
  void callExit();
  void post(UINT msg);

  mutable std::mutex mu_;  // guards the fields below up to the atomics
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  std::function<void()> leftClick_;
  struct Item {
    MenuEntry entry;
    std::function<void()> onClick;
  };
  std::vector<Item> items_;
  HMENU menu_ = nullptr;
  std::function<void()> exit_;
  bool exitCalled_ = false;

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> quit_{false};
  std::atomic<bool> iconShown_{false};
  UINT taskbarCreated_ = 0;
};

}  // namespace veyra::app::tray
