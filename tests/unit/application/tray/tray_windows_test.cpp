// The Windows tray under Wine on a private X display: the hidden window, the icon, the
// menu as built, and the handlers when the icon's messages and the menu's command ids
// reach the window (what Windows sends on clicks).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/application/tray/tray.h"
#include "client/application/tray/tray_windows.h"
#include "client/install/veyra_desktop_icons_embedded.h"
#include "tests/support/capture.h"

namespace veyra::app::tray {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::wstring menuText(HMENU menu, int pos) {
  wchar_t buf[64] = {};
  GetMenuStringW(menu, static_cast<UINT>(pos), buf, 64, MF_BYPOSITION);
  return buf;
}

class WindowsTray : public ::testing::Test {
 protected:
  void SetUp() override {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    const auto icon = *veyra::desktop_icons::Find("icons/appicon.ico");
    auto record = [this](std::atomic<int>& n) {
      return [this, &n] {
        handlerThread_.store(GetCurrentThreadId());
        n.fetch_add(1);
      };
    };
    tray_ =
        std::make_unique<SysTray>(TrayActions{record(open_), record(disconnect_), record(close_)},
                                  flag_, std::vector<uint8_t>(icon.begin(), icon.end()));
  }

  WindowsFacility* facility() { return dynamic_cast<WindowsFacility*>(tray_->facility()); }

  // Opens the tray and waits until the menu is built.
  void open() {
    tray_->OpenSysTray();
    ASSERT_TRUE(flag_->load());
    ASSERT_NE(facility(), nullptr);
    ASSERT_TRUE(eventually([&] {
      HMENU m = facility()->PopupMenu();
      return facility()->Window() != nullptr && m != nullptr && GetMenuItemCount(m) == 4;
    }));
  }

  std::shared_ptr<std::atomic<bool>> flag_;
  std::unique_ptr<SysTray> tray_;
  std::atomic<int> open_{0}, disconnect_{0}, close_{0};
  std::atomic<DWORD> handlerThread_{0};
};

TEST_F(WindowsTray, IconMenuAndHandlersOnTheTrayThread) {
  veyra::testing::StdoutCapture cap;
  open();
  WindowsFacility* f = facility();
  HWND hwnd = f->Window();
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // Wine's shell has a system tray on the display: it takes the icon.
  EXPECT_TRUE(f->IconShown());

  // The menu: three entries and one separator between "Disconnect" and "Exit".
  HMENU menu = f->PopupMenu();
  ASSERT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(menuText(menu, 0), L"Open App");
  EXPECT_EQ(menuText(menu, 1), L"Disconnect");
  EXPECT_EQ(menuText(menu, 3), L"Exit");
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_FTYPE;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 2, TRUE, &info));
  EXPECT_NE(info.fType & MFT_SEPARATOR, 0u);
  const std::vector<MenuEntry> entries = f->Menu();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tooltip, "Open the application");
  EXPECT_EQ(entries[1].tooltip, "Disconnect from Connect");
  EXPECT_EQ(entries[3].tooltip, "Quit the application");

  // What Windows sends: the icon's callback message, the menu's command ids.
  const DWORD loopThread = GetWindowThreadProcessId(hwnd, nullptr);
  SendMessageW(hwnd, WindowsFacility::kCallbackMessage, 1, WM_LBUTTONUP);
  EXPECT_EQ(open_.load(), 1);
  EXPECT_EQ(handlerThread_.load(), loopThread);
  SendMessageW(hwnd, WindowsFacility::kCallbackMessage, 1, WM_MOUSEMOVE);  // nothing
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entries[0].id, 0), 0);
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entries[1].id, 0), 0);
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entries[2].id, 0), 0);  // the separator
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entries[3].id, 0), 0);
  EXPECT_EQ(open_.load(), 2);
  EXPECT_EQ(disconnect_.load(), 1);
  EXPECT_EQ(close_.load(), 1);
  EXPECT_EQ(handlerThread_.load(), loopThread);

  // The user session ends: the exit handler runs and the flag falls.
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_FALSE(flag_->load());
  tray_->closeSystray();  // already closed: nothing
  tray_.reset();
  const std::string log = cap.Take();
  for (const char* line :
       {"[SYSTRAY] Opening systray.", "[SYSTRAY] Tray is ready. Setting icon and menu items.",
        "[SYSTRAY] Menu items created.", "[SYSTRAY] Tray icon clicked.",
        "[SYSTRAY] 'Open App' menu item clicked.", "[SYSTRAY] 'Disconnect' menu item clicked.",
        "[SYSTRAY] 'Exit' menu item clicked. Closing application.",
        "[SYSTRAY] Systray event loop finished."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Closing systray"), std::string::npos) << log;
  size_t finished = 0;
  for (size_t at = log.find("loop finished"); at != std::string::npos;
       at = log.find("loop finished", at + 1)) {
    ++finished;
  }
  EXPECT_EQ(finished, 1u) << "the exit handler runs once";
}

TEST_F(WindowsTray, CloseRemovesTheWindowAndEndsTheLoopOnce) {
  open();
  HWND hwnd = facility()->Window();
  veyra::testing::StdoutCapture cap;
  tray_->closeSystray();
  EXPECT_FALSE(flag_->load());
  EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
  EXPECT_TRUE(eventually([&] { return facility()->Window() == nullptr; }));
  facility()->Quit();  // a second quit has no effect
  tray_.reset();
  const std::string log = cap.Take();
  EXPECT_NE(log.find("[INFO] [tray.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("[SYSTRAY] Closing systray."), std::string::npos) << log;
  EXPECT_NE(log.find("[SYSTRAY] Systray event loop finished."), std::string::npos) << log;
}

}  // namespace
}  // namespace veyra::app::tray
