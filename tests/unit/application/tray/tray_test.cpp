// The tray's own logic over a scripted facility, and the icon file reading (both
// platforms).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/application/tray/tray.h"
#include "client/install/veyra_desktop_icons_embedded.h"
#include "shared/base/sync.h"
#include "tests/support/capture.h"

namespace veyra::app::tray {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> appIcon() { return *veyra::desktop_icons::Find("icons/appicon.ico"); }

// A facility that records what it is told and lets the test click. fail: Run gives up at
// once (no tray host).
class ScriptedFacility final : public Facility {
 public:
  // fail_ chooses between Run giving up at once and Run serving until Quit.
  explicit ScriptedFacility(bool fail) : fail_(fail) {}
  // On failure exit runs before the failure is returned and ready never runs. Otherwise ready runs
  // on a separate thread and is joined, so it has finished before readyDone_ is closed; Run then
  // blocks until Quit closes quit_ and calls exit last.
  Status Run(std::function<void()> ready, std::function<void()> exit) override {
    runs_.fetch_add(1);
    if (fail_) {
      exit();
      return Fail("no tray host");
    }
    std::thread([&ready] { ready(); }).join();
    readyDone_.Close();
    quit_.Wait();
    exit();
    return Ok();
  }
  // Only the icon's byte count is recorded, enough to compare with appIcon().size().
  void SetIcon(std::span<const uint8_t> ico) override {
    std::lock_guard lock(mu_);
    calls_.push_back("icon:" + std::to_string(ico.size()));
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    calls_.push_back("tooltip:" + text);
  }
  void SetLeftClick(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    calls_.push_back("leftclick");
    left_ = std::move(handler);
  }
  // Ids start at 1 and separators take ids too, so the tray's menu gets Open App 1, Disconnect 2,
  // separator 3, Exit 4.
  int AddMenuItem(const std::string& title, const std::string& tooltip,
                  std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    calls_.push_back("item:" + title + "|" + tooltip);
    const int id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back({MenuEntry{id, false, title, tooltip}, std::move(onClick)});
    return id;
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    calls_.push_back("separator");
    const int id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back({MenuEntry{id, true, "", ""}, nullptr});
  }
  // Closing quit_ releases the Run blocked on it, which then calls exit.
  void Quit() override {
    quits_.fetch_add(1);
    quit_.Close();
  }
  // Entries are returned without their handlers.
  std::vector<MenuEntry> Menu() const override {
    std::lock_guard lock(mu_);
    std::vector<MenuEntry> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

  // The last entry with that title wins. The handler is copied under the lock and called after it
  // is released, so a handler that calls back into the facility cannot block on mu_.
  void Click(const std::string& title) {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      for (const auto& e : entries_) {
        if (e.first.title == title) h = e.second;
      }
    }
    ASSERT_TRUE(h) << title;
    h();
  }
  void LeftClick() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = left_;
    }
    ASSERT_TRUE(h);
    h();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Public so tests read the counters and wait on readyDone_ directly.
  const bool fail_;
  std::atomic<int> runs_{0};
  std::atomic<int> quits_{0};
  Signal readyDone_;

 private:
  Signal quit_;
  // Mutable so the const Calls and Menu can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> left_;
  std::vector<std::pair<MenuEntry, std::function<void()>>> entries_;
};

struct Counts {
  std::atomic<int> open{0}, disconnect{0}, close{0};
  TrayActions Actions() {
    return {[this] { open.fetch_add(1); }, [this] { disconnect.fetch_add(1); },
            [this] { close.fetch_add(1); }};
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // The factory records a raw pointer to each facility SysTray builds. facility_ stays null until
  // OpenSysTray calls it, and after a reopen it points at the newer facility, whose call list
  // starts empty.
  std::unique_ptr<SysTray> make(bool fail) {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<uint8_t> icon(appIcon().begin(), appIcon().end());
    return std::make_unique<SysTray>(counts_.Actions(), flag_, icon, [this, fail] {
      auto f = std::make_unique<ScriptedFacility>(fail);
      facility_ = f.get();
      return f;
    });
  }
  Counts counts_;
  std::shared_ptr<std::atomic<bool>> flag_;
  ScriptedFacility* facility_ = nullptr;
};

TEST_F(TrayTest, ReadySetsIconTooltipLeftClickAndTheMenuInOrder) {
  auto tray = make(false);
  veyra::testing::StdoutCapture cap;
  tray->OpenSysTray();
  EXPECT_TRUE(flag_->load());
  ASSERT_NE(facility_, nullptr);
  ASSERT_TRUE(facility_->readyDone_.Wait());
  const std::string log = cap.Take();
  EXPECT_EQ(facility_->Calls(),
            (std::vector<std::string>{"icon:" + std::to_string(appIcon().size()),
                                      "tooltip:Veyra Connect - Connect to VeyraConnect",
                                      "leftclick", "item:Open App|Open the application",
                                      "item:Disconnect|Disconnect from Connect", "separator",
                                      "item:Exit|Quit the application"}));
  // Each search starts where the previous match began, so the lines must appear in this order;
  // every log line ends in "\r\n" and its level tag precedes the message.
  const std::vector<std::string> lines = {
      "] [INFO] [tray.cpp:", "[SYSTRAY] Opening systray.\r\n",
      "] [DEBUG] [tray.cpp:", "[SYSTRAY] Tray is ready. Setting icon and menu items.\r\n",
      "[SYSTRAY] Menu items created.\r\n"};
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t found = log.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << log;
    at = found;
  }
}

TEST_F(TrayTest, StatusTooltipFollowsTheSessionAndOutlivesAReopenedTray) {
  auto tray = make(false);
  auto tooltips = [this] {
    std::vector<std::string> out;
    for (const auto& c : facility_->Calls()) {
      // The first 8 characters are "tooltip:", stripped to leave the text.
      if (c.rfind("tooltip:", 0) == 0) out.push_back(c.substr(8));
    }
    return out;
  };
  // Said before the tray was up: the tray starts with it instead of the invitation.
  tray->SetStatusTooltip("VeyraConnect - connecting");
  tray->OpenSysTray();
  ASSERT_TRUE(facility_->readyDone_.Wait());
  EXPECT_EQ(tooltips(), std::vector<std::string>{"VeyraConnect - connecting"});
  tray->SetStatusTooltip("VeyraConnect - connected, 38 ms");
  tray->SetStatusTooltip("VeyraConnect - connected, 38 ms");  // once a second, unchanged
  tray->SetStatusTooltip("VeyraConnect - connected, 41 ms");
  EXPECT_EQ(tooltips(), (std::vector<std::string>{"VeyraConnect - connecting",
                                                  "VeyraConnect - connected, 38 ms",
                                                  "VeyraConnect - connected, 41 ms"}));
  // The status set while closed is kept, so the reopened tray starts with it and not the default
  // tooltip.
  tray->closeSystray();
  tray->SetStatusTooltip("VeyraConnect - reconnecting (attempt 2)");
  tray->OpenSysTray();
  ASSERT_TRUE(facility_->readyDone_.Wait());
  EXPECT_EQ(tooltips(), std::vector<std::string>{"VeyraConnect - reconnecting (attempt 2)"});
}

TEST(TrayTooltip, TextsOfEveryState) {
  const struct {
    TooltipState state;
    int attempt;
    int32_t latency;
    const char* text;
  } cases[] = {
      {TooltipState::kConnected, 0, 38, "VeyraConnect - connected, 38 ms"},
      {TooltipState::kConnected, 0, 0, "VeyraConnect - connected, 0 ms"},
      {TooltipState::kConnected, 0, -1, "VeyraConnect - connected"},
      {TooltipState::kReconnecting, 3, 38, "VeyraConnect - reconnecting (attempt 3)"},
      {TooltipState::kReconnecting, 0, -1, "VeyraConnect - reconnecting (attempt 1)"},
      {TooltipState::kConnecting, 0, -1, "VeyraConnect - connecting"},
      {TooltipState::kDisconnected, 0, 38, "VeyraConnect - disconnected"},
  };
  // Latency -1 drops the ms part while 0 still shows it; a reconnecting attempt of 0 shows as
  // attempt 1; disconnected ignores the latency.
  for (const auto& c : cases) EXPECT_EQ(StatusTooltip(c.state, c.attempt, c.latency), c.text);
}

TEST_F(TrayTest, ClicksRunTheirActionsWithTheirLogLines) {
  auto tray = make(false);
  tray->OpenSysTray();
  ASSERT_TRUE(facility_->readyDone_.Wait());
  struct Case {
    std::function<void()> click;
    std::string line;
    int open, disconnect, close;
  };
  // Counts carry over between rows, so each row holds running totals; a click appears twice to
  // look for its level tag and its message separately. A left click counts as Open, and each Exit
  // adds one close.
  const std::vector<Case> cases = {
      {[&] { facility_->LeftClick(); }, "] [DEBUG] [tray.cpp:", 1, 0, 0},
      {[&] { facility_->LeftClick(); }, "[SYSTRAY] Tray icon clicked.\r\n", 2, 0, 0},
      {[&] { facility_->Click("Open App"); }, "[SYSTRAY] 'Open App' menu item clicked.\r\n", 3, 0,
       0},
      {[&] { facility_->Click("Disconnect"); }, "[SYSTRAY] 'Disconnect' menu item clicked.\r\n", 3,
       1, 0},
      {[&] { facility_->Click("Exit"); }, "] [INFO] [tray.cpp:", 3, 1, 1},
      {[&] { facility_->Click("Exit"); },
       "[SYSTRAY] 'Exit' menu item clicked. Closing application.\r\n", 3, 1, 2},
  };
  for (const Case& c : cases) {
    veyra::testing::StdoutCapture cap;
    c.click();
    const std::string log = cap.Take();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
    EXPECT_EQ(counts_.open.load(), c.open);
    EXPECT_EQ(counts_.disconnect.load(), c.disconnect);
    EXPECT_EQ(counts_.close.load(), c.close);
  }
}

TEST_F(TrayTest, OpenAndCloseHappenOnceAndTheLoopsEndClearsTheFlag) {
  auto tray = make(false);
  tray->OpenSysTray();
  ASSERT_TRUE(facility_->readyDone_.Wait());
  {
    veyra::testing::StdoutCapture cap;
    tray->OpenSysTray();  // already open: nothing, not even a line
    EXPECT_EQ(cap.Take(), "");
    // runs_ still 1 shows the second open never reached Run.
    EXPECT_EQ(facility_->runs_.load(), 1);
  }
  {
    veyra::testing::StdoutCapture cap;
    tray->closeSystray();
    const std::string log = cap.Take();
    EXPECT_NE(log.find("] [INFO] [tray.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("[SYSTRAY] Closing systray.\r\n"), std::string::npos) << log;
    EXPECT_FALSE(flag_->load());
    EXPECT_EQ(facility_->quits_.load(), 1);
  }
  {
    veyra::testing::StdoutCapture cap;
    tray->closeSystray();  // already closed
    EXPECT_EQ(cap.Take().find("Closing systray"), std::string::npos);
    EXPECT_EQ(facility_->quits_.load(), 1);
  }
}

TEST_F(TrayTest, TheTrayEndingOnItsOwnClearsTheFlag) {
  // As when the user session ends: the facility ends its loop and calls exit.
  auto tray = make(false);
  tray->OpenSysTray();
  ASSERT_TRUE(facility_->readyDone_.Wait());
  veyra::testing::StdoutCapture cap;
  // Quit alone, without closeSystray, lets Run return and call exit, which clears the flag on the
  // tray's thread; the flag is polled up to 2000 times at 5 ms.
  facility_->Quit();
  for (int i = 0; i < 2000 && flag_->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(flag_->load());
  tray.reset();
  const std::string log = cap.Take();
  EXPECT_NE(log.find("] [DEBUG] [tray.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("[SYSTRAY] Systray event loop finished.\r\n"), std::string::npos) << log;
}

// With a failing facility exit runs before Run returns, so the flag is already false when
// OpenSysTray returns.
TEST_F(TrayTest, WithoutATrayHostTheFlagIsFalseOnceOpenSysTrayReturns) {
  auto tray = make(true);
  veyra::testing::StdoutCapture cap;
  tray->OpenSysTray();
  EXPECT_FALSE(flag_->load());
  EXPECT_FALSE(tray->IsOpen());
  tray.reset();
  const std::string log = cap.Take();
  EXPECT_NE(log.find("[SYSTRAY] Opening systray.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[SYSTRAY] Systray event loop finished.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[SYSTRAY] No tray on this desktop (no tray host); closing the window ends "
                     "the program.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Tray is ready"), std::string::npos) << log;
}

TEST(TrayIcon, TheApplicationIconFileGivesItsImages) {
  const std::vector<Pixmap> px = IcoPixmaps(appIcon());
  // 128, 64, 48, 32 and 16 pixels as 32-bit images; the 256-pixel PNG is left out.
  ASSERT_EQ(px.size(), 5u);
  const int sizes[] = {128, 64, 48, 32, 16};
  for (size_t i = 0; i < px.size(); ++i) {
    EXPECT_EQ(px[i].width, sizes[i]);
    EXPECT_EQ(px[i].height, sizes[i]);
    // Four bytes per pixel: the 16-pixel image has 16*16*4 = 1024 bytes.
    EXPECT_EQ(px[i].argb.size(), static_cast<size_t>(sizes[i] * sizes[i] * 4));
  }
  // Alpha comes first: some pixels are opaque.
  const Pixmap& p = px.back();
  int opaque = 0;
  // Stepping by 4 reads each pixel's first byte, its alpha.
  for (size_t i = 0; i < p.argb.size(); i += 4) opaque += p.argb[i] == 0xff;
  EXPECT_GT(opaque, 0);

  // BestIcoImage takes an exact size (16), else the next larger (20 gives 32), else the largest
  // (300 gives 256), and unlike IcoPixmaps it includes the 256-pixel PNG.
  EXPECT_EQ(BestIcoImage(appIcon(), 16).width, 16);
  EXPECT_EQ(BestIcoImage(appIcon(), 20).width, 32);
  EXPECT_EQ(BestIcoImage(appIcon(), 200).width, 256);
  EXPECT_EQ(BestIcoImage(appIcon(), 300).width, 256);
}

TEST(TrayIcon, BrokenIconFilesGiveNothing) {
  const std::vector<uint8_t> empty;
  EXPECT_TRUE(IcoPixmaps(empty).empty());
  EXPECT_TRUE(BestIcoImage(empty, 16).bytes.empty());
  // The first 200 bytes keep the header and directory, but the image data lies beyond them.
  std::vector<uint8_t> cut(appIcon().begin(), appIcon().begin() + 200);
  EXPECT_TRUE(IcoPixmaps(cut).empty());  // every entry points past the end
  EXPECT_TRUE(BestIcoImage(cut, 16).bytes.empty());
  // A PNG signature alone is not an icon file, so no images come out.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(IcoPixmaps(png).empty());
}

}  // namespace
}  // namespace veyra::app::tray
