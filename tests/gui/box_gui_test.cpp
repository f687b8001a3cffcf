// Message boxes on a real display (a private Xvfb; Wine's MessageBoxW on it for the
// Windows build): the box appears with its title and text, the non-waiting form returns
// while it is open, the waiting form only once it is closed, and Fatalf ends the process
// with -2 only after its box was closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "client/box/box.h"
#include "tests/gui/box_window.h"
#include "tests/support/capture.h"

namespace veyra::box {
namespace {

using namespace std::chrono_literals;
// Generous: the first box under Wine starts the prefix's desktop on a loaded machine.
constexpr auto kAppear = std::chrono::milliseconds(120s);

bool closedWithin(const Done& done, std::chrono::seconds s) {
  return SelectUntil({done.get()}, Clock::now() + s) == 0;
}

struct Case {
  const char* name;
  std::function<Done()> show;
  std::string_view title;
  std::string text;  // Exception: the first line
};

TEST(BoxOnScreen, NonWaitingBoxAppearsWithItsTitleAndTextWhileTheCallerGoesOn) {
  const std::vector<Case> cases = {
      {"Errorf",
       [] { return Errorf("Error: failed to resolve address: {}", "lookup x: no such host"); },
       kTitleError, "Error: failed to resolve address: lookup x: no such host"},
      {"Infof", [] { return Infof("Copied to clipboard: {}", "10.8.0.2"); }, kTitleInfo,
       "Copied to clipboard: 10.8.0.2"},
      {"Warnf", [] { return Warnf("A new version ({}) is available!", "1.1.0"); }, kTitleWarning,
       "A new version (1.1.0) is available!"},
      {"Exception", [] { return Exception(Error("50% of packets lost")); }, kTitleException,
       "50% of packets lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Done done = c.show();
    const auto box = gui::FindBox(std::string(c.title), kAppear);
    ASSERT_TRUE(box.has_value()) << "no box titled " << c.title;
    EXPECT_FALSE(done->IsClosed());
    const auto text = gui::BoxText(*box);
    EXPECT_EQ(text.has_value(), gui::BoxTextReadable());
    if (text) {
      if (std::string(c.name) == "Exception") {
        EXPECT_EQ(text->rfind(c.text + "\n", 0), 0u) << *text;
      } else {
        EXPECT_EQ(*text, c.text);
      }
    }
    ASSERT_TRUE(gui::CloseBox(*box));
    EXPECT_TRUE(closedWithin(done, 60s));
  }
}

TEST(BoxOnScreen, WaitingFormReturnsOnlyOnceTheUserClosedTheBox) {
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    InfofWait("Application installed successfully");
    returned = true;
  });
  const auto box = gui::FindBox(std::string(kTitleInfo), kAppear);
  ASSERT_TRUE(box.has_value());
  const auto text = gui::BoxText(*box);
  EXPECT_EQ(text.has_value(), gui::BoxTextReadable());
  if (text) {
    EXPECT_EQ(*text, "Application installed successfully");
  }
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(gui::CloseBox(*box));
  caller.join();
  EXPECT_TRUE(returned.load());
}

TEST(BoxOnScreenDeathTest, FatalfEndsTheProcessOnlyAfterItsBoxIsClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The box belongs to the child; this thread plays the user who presses OK.
  std::atomic<bool> seen{false};
  std::thread user([&] {
    if (const auto box = gui::FindBox(std::string(kTitleFatal), kAppear)) {
      seen = true;
      std::this_thread::sleep_for(300ms);
      gui::CloseBox(*box);
    }
  });
  EXPECT_EXIT(Fatalf("A critical error occurred: {}", "boom"),
              ::testing::ExitedWithCode(veyra::testing::FatalExitCode()), ::testing::_);
  user.join();
  EXPECT_TRUE(seen.load()) << "the fatal box never appeared";
}

}  // namespace
}  // namespace veyra::box
