// The resume watch's hidden window under Wine on a private X display: the power notices
// the system sends on a resume reach the callback, other power notices do not, and the
// window is a top-level one (a broadcast reaches it, as the system's notice does).
#include "client/core/resume_watch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace veyra::core {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(ResumeWatch, ResumeNoticesReachTheCallbackAndNothingElseDoes) {
  std::atomic<int> resumes{0};
  std::atomic<DWORD> thread{0};
  auto w = WatchResume([&] {
    thread.store(GetCurrentThreadId());
    ++resumes;
  });
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE(*w != nullptr);
  const HWND hwnd = FindWindowW(kResumeWatchWindowClass, nullptr);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));

  // SendMessage returns once the window has handled the notice.
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0), TRUE);
  EXPECT_EQ(resumes.load(), 0);
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), TRUE);
  EXPECT_EQ(resumes.load(), 2);
  // The callback runs on the watch's own thread, not the sender's.
  EXPECT_NE(thread.load(), GetCurrentThreadId());

  // The system's notice goes to every top-level window.
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
  EXPECT_TRUE(eventually([&] { return resumes.load() == 3; })) << resumes.load();

  // Once the watch is gone, its window is too, and no callback comes.
  w->reset();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(resumes.load(), 3);
}

TEST(ResumeWatch, TwoWatchesOneAfterTheOther) {
  // The window class is registered once per process; a second watch still starts.
  for (int i = 0; i < 2; ++i) {
    std::atomic<int> resumes{0};
    auto w = WatchResume([&] { ++resumes; });
    ASSERT_TRUE(w) << w.error().Text();
    const HWND hwnd = FindWindowW(kResumeWatchWindowClass, nullptr);
    ASSERT_NE(hwnd, nullptr);
    SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    EXPECT_EQ(resumes.load(), 1);
  }
}

}  // namespace
}  // namespace veyra::core
