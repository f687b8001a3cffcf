/*
 * Drives the notice boxes through RecordingPresenter so no real dialog appears, checking each
 * kind's log line, the title and flags it is shown with, and the thread that shows it. Non-waiting
 * calls return a Done at once and show the box on another thread; the Wait forms show it on the
 * caller's thread and return after it closes. Exception appends CallStack's frames, text with a
 * zero character is logged but not shown, a presenter failure becomes a WARN line, and Fatalf
 * logs, waits for its box and exits.
 */
#include "client/box/box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/log_lines.h"
#include "tests/unit/box/box_fixture.h"

namespace veyra::box {

// Outside the anonymous namespace so that the stack can name it.
[[gnu::noinline]] std::string StackProbeForBoxTest() {
  std::string s = CallStack();
  // Work after the call keeps it from being a tail call, so this frame is still on the stack when
  // CallStack runs.
  asm volatile("" ::: "memory");
  return s;
}

namespace {

using testing::RecordingPresenter;

using veyra::testing::OutputLines;

// Matches a log line of the given level whose source tag is box.cpp.
bool hasLine(const std::string& out, const std::string& level, const std::string& message) {
  return veyra::testing::HasLogLine(out, level, "box.cpp", message);
}

struct KindCase {
  const char* name;
  std::function<Done()> show;
  std::function<void()> showWaiting;
  std::string level;
  std::string_view title;
  uint32_t flags;
  std::string text;  // the box text (for Exception: its first line)
};

std::vector<KindCase> kindCases() {
  const Error err("dial udp: connection refused");
  return {
      {"Infof", [] { return Infof("Copied to clipboard: {}", "10.8.0.2"); },
       [] { InfofWait("Copied to clipboard: {}", "10.8.0.2"); }, "INFO", kTitleInfo, 0x40,
       "Copied to clipboard: 10.8.0.2"},
      {"Warnf", [] { return Warnf("A new version ({}) is available!", "1.1.0"); },
       [] { WarnfWait("A new version ({}) is available!", "1.1.0"); }, "WARN", kTitleWarning, 0x30,
       "A new version (1.1.0) is available!"},
      {"Errorf", [] { return Errorf("Error: failed to resolve address: {}", "no such host"); },
       [] { ErrorfWait("Error: failed to resolve address: {}", "no such host"); }, "ERROR",
       kTitleError, 0x10, "Error: failed to resolve address: no such host"},
      {"Exception", [err] { return Exception(err); }, [err] { ExceptionWait(err); }, "ERROR",
       kTitleException, 0x10, "dial udp: connection refused"},
  };
}

TEST(BoxNotices, EachKindLogsItsLevelAndShowsItsTitleAndIcon) {
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.name);
    RecordingPresenter presenter;
    veyra::testing::StdoutCapture cap;
    c.show()->Wait();
    const std::string out = cap.Take();
    const auto shown = presenter.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].flags, c.flags);
    // Non-waiting forms present from another thread, so the recorded thread id must differ from
    // the test's.
    EXPECT_NE(shown[0].thread, std::this_thread::get_id()) << "non-waiting box on the caller";
    // Exception's text gains the stack, so only its start is matched: the message, a line feed and
    // frame #0, written as CR LF in the log.
    if (std::string(c.name) == "Exception") {
      EXPECT_EQ(shown[0].text.rfind(c.text + "\n#0 ", 0), 0u) << shown[0].text;
      EXPECT_NE(out.find("] [ERROR] [box.cpp:"), std::string::npos) << out;
      EXPECT_NE(out.find("] " + c.text + "\r\n#0 "), std::string::npos) << out;
    } else {
      EXPECT_EQ(shown[0].text, c.text);
      EXPECT_TRUE(hasLine(out, c.level, c.text)) << out;
    }
  }
}

TEST(BoxNotices, NonWaitingFormReturnsWhileTheBoxIsOpen) {
  RecordingPresenter presenter(/*hold=*/true);
  veyra::testing::StdoutCapture cap;
  Done done = Errorf("Error: failed to resolve address: {}", "lookup x: no such host");
  // The caller is back; the line is already written though the box is still open.
  presenter.WaitShown();
  // The held presenter keeps the box open, so Done is not yet closed although the log line is
  // already out.
  EXPECT_FALSE(done->IsClosed());
  EXPECT_TRUE(
      hasLine(cap.Take(), "ERROR", "Error: failed to resolve address: lookup x: no such host"));
  presenter.Release();
  EXPECT_TRUE(done->Wait());
}

TEST(BoxNotices, SeveralBoxesCanBeOpenAtOnce) {
  RecordingPresenter presenter(/*hold=*/true);
  veyra::testing::StdoutCapture cap;
  Done a = Infof("one");
  Done b = Warnf("two");
  // Both reach the presenter while neither has been closed.
  for (int i = 0; i < 2000 && presenter.Shown().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both records arriving while the first box is still held shows the second did not queue behind
  // it.
  EXPECT_EQ(presenter.Shown().size(), 2u);
  presenter.Release();
  a->Wait();
  b->Wait();
}

TEST(BoxNotices, WaitingFormReturnsOnlyAfterTheBoxIsClosed) {
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.name);
    RecordingPresenter presenter(/*hold=*/true);
    veyra::testing::StdoutCapture cap;
    std::atomic<bool> returned{false};
    std::thread::id caller;
    std::thread t([&] {
      caller = std::this_thread::get_id();
      c.showWaiting();
      returned = true;
    });
    presenter.WaitShown();
    // The thread is still inside the held presenter, so the waiting call cannot have returned.
    EXPECT_FALSE(returned.load());
    presenter.Release();
    t.join();
    EXPECT_TRUE(returned.load());
    const auto shown = presenter.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].thread, caller) << "waiting box not on the caller's thread";
    EXPECT_EQ(shown[0].title, c.title);
  }
}

TEST(BoxException, KeepsPercentSignsAndBracesAndAppendsTheStack) {
  RecordingPresenter presenter;
  veyra::testing::StdoutCapture cap;
  // Percent signs and braces come through unchanged, so the error text is not used as a format
  // string.
  ExceptionWait(Error("100% lost {0} %v %s"));
  const std::string out = cap.Take();
  const auto shown = presenter.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("100% lost {0} %v %s\n#0 ", 0), 0u) << shown[0].text;
  // The log line carries the same text, every line feed as CR LF.
  EXPECT_NE(out.find("[ERROR] [box.cpp:"), std::string::npos);
  EXPECT_NE(out.find("] 100% lost {0} %v %s\r\n#0 "), std::string::npos) << out;
}

TEST(BoxMessageBox, ZeroCharacterMeansNoBoxAndOneErrorLine) {
  struct Case {
    std::string text;
    std::string title;
    std::string line;
  };
  // A zero character in the caption or the text makes messageBox stop with one ERROR line before
  // reaching the presenter.
  const std::vector<Case> cases = {
      {"fine", std::string("Infor\0mation", 12),
       "Failed to create caption for messagebox: invalid argument"},
      {std::string("bad\0text", 8), "Information",
       "Failed to create text for messagebox: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingPresenter presenter;
    veyra::testing::StdoutCapture cap;
    messageBox(c.text, c.title, kIconInformation);
    const std::string out = cap.Take();
    EXPECT_TRUE(presenter.Shown().empty());
    EXPECT_EQ(OutputLines(out).size(), 1u) << out;
    EXPECT_TRUE(hasLine(out, "ERROR", c.line)) << out;
  }
}

TEST(BoxMessageBox, NoticeWithZeroCharacterIsStillLogged) {
  RecordingPresenter presenter;
  veyra::testing::StdoutCapture cap;
  ErrorfWait("value: {}", std::string("a\0b", 3));
  const std::string out = cap.Take();
  EXPECT_TRUE(presenter.Shown().empty());
  const auto l = OutputLines(out);
  // The notice's own ERROR line keeps the zero byte, then the refused box adds a second line.
  ASSERT_EQ(l.size(), 2u) << out;
  EXPECT_NE(l[0].find("] [ERROR] [box.cpp:"), std::string::npos);
  EXPECT_NE(l[0].find(std::string("value: a\0b", 10)), std::string::npos);
  EXPECT_TRUE(hasLine(out, "ERROR", "Failed to create text for messagebox: invalid argument"));
}

TEST(BoxMessageBox, DialogFailureIsAWarningAndTheCallerGoesOn) {
  RecordingPresenter presenter;
  // The presenter's error becomes a WARN line naming MessageBoxW, and InfofWait still returns.
  presenter.FailWith(Error("Access is denied."));
  veyra::testing::StdoutCapture cap;
  InfofWait("hello");
  const std::string out = cap.Take();
  EXPECT_TRUE(hasLine(out, "INFO", "hello")) << out;
  EXPECT_TRUE(hasLine(out, "WARN", "MessageBoxW failed: Access is denied.")) << out;
}

TEST(BoxCallStack, ListsFramesInnermostFirst) {
  const std::string stack = CallStack();
  // Frames are numbered from #0 for the innermost, one per line, with no line feed after the last.
  EXPECT_EQ(stack.rfind("#0 ", 0), 0u) << stack;
  EXPECT_NE(stack.find("\n#1 "), std::string::npos) << stack;
  EXPECT_NE(stack.back(), '\n');
}

TEST(BoxFatalDeathTest, WritesTheLineThenWaitsForTheBoxThenExitsMinusTwo) {
  // The threadsafe style runs the child as a fresh run of the test program instead of a fork of
  // this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto output = ::testing::Truly([](const std::string& err) {
    // The FATAL line first, then the box; nothing after the box but the exit. (The
    // harness may read the child's output in text mode: CR LF can arrive as LF.)
    const std::regex order(
        R"(\[FATAL\] \[box\.cpp:[0-9]+\] boom 7 at 10\.8\.0\.2\r?\n)"
        R"(box: A fatal error occurred - please report\|boom 7 at 10\.8\.0\.2\|16\r?\n$)");
    return std::regex_search(err, order);
  });
  // The child's stdout goes to stderr so the FATAL line and the presenter's print can be matched
  // in order in one stream.
  EXPECT_EXIT(
      {
        veyra::testing::RedirectStdoutToStderr();
        SetPresenter([](const std::string& text, const std::string& title, uint32_t flags) {
          // The flags print in decimal, so the error icon 0x10 appears as 16.
          std::fprintf(stderr, "box: %s|%s|%u\n", title.c_str(), text.c_str(), flags);
          std::fflush(stderr);
          return Ok();
        });
        Fatalf("boom {} at {}", 7, "10.8.0.2");
      },
      ::testing::ExitedWithCode(veyra::testing::FatalExitCode()), output);
}

TEST(Box, CallStackStartsAtItsCaller) {
  const std::string stack = StackProbeForBoxTest();
  // Only frame #0 is checked, which must be the probe itself rather than CallStack.
  const std::string first = stack.substr(0, stack.find('\n'));
#ifdef _WIN32
  // The program file carries no symbol table: frames are module-relative.
  EXPECT_NE(first.find(".exe+0x"), std::string::npos) << stack;
#else
  EXPECT_NE(first.find("StackProbeForBoxTest"), std::string::npos) << stack;
#endif
}

}  // namespace
}  // namespace veyra::box
