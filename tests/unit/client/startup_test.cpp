/*
 * Drives the client's startup sequence through StartupHooks, where each step is a replaceable
 * function: update check, client, application, singleton guard, initialize, open window, block and
 * install. Recorder fills every hook with one that appends a name to events. The client and
 * application hooks return clean-ups that append a close event, so a test can compare the full
 * order of steps and clean-ups. runSequence returns nullopt on success or the failure text.
 * RunStartup takes an install flag and returns an exit code. In install mode it waits for the
 * message box shown through RecordingPresenter before returning.
 */
#include "client/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/log_lines.h"
#include "tests/unit/box/box_fixture.h"

namespace veyra::client {
namespace {

using box::testing::RecordingPresenter;

// Hooks that record the order of every step and clean-up.
struct Recorder {
  std::vector<std::string> events;
  // Kept so that the client's clean-up can report whether the root context was already cancelled
  // when it ran.
  ContextPtr root;

  StartupHooks All() {
    StartupHooks h;
    h.checkForUpdates = [this] { return step("update"); };
    h.newClient = [this](const ContextPtr& ctx) -> Result<Cleanup> {
      root = ctx;
      events.push_back("client");
      // The clean-up reads root when it runs, so the event records the context's state at close
      // time, not at creation.
      return Cleanup(
          [this] { events.push_back(root->Done() ? "client-close(root done)" : "client-close"); });
    };
    h.newApplication = [this]() -> Result<Cleanup> {
      events.push_back("app");
      return Cleanup([this] { events.push_back("app-close"); });
    };
    h.isSingleton = [this]() -> Result<bool> {
      events.push_back("singleton");
      return true;
    };
    h.initialize = [this] { return step("initialize"); };
    h.openWindow = [this] { return step("open"); };
    h.blockForever = [this] { events.push_back("block"); };
    h.installVeyraConnect = [this] { return step("install"); };
    return h;
  }
  Status step(const char* name) {
    events.push_back(name);
    return Ok();
  }
};

TEST(Startup, FirstInstanceRunsEveryStepInOrderAndBlocks) {
  Recorder r;
  testing::StdoutCapture cap;
  EXPECT_EQ(runSequence(r.All(), false), std::nullopt);
  const std::string out = cap.Take();
  // Clean-ups run in reverse order of creation: app-close before client-close, and only after
  // block has returned.
  EXPECT_THAT(r.events, ::testing::ElementsAre("update", "client", "app", "singleton", "initialize",
                                               "open", "block", "app-close", "client-close"));
  EXPECT_TRUE(r.root->Done()) << "the root context is cancelled last";
  EXPECT_TRUE(testing::HasLogLine(out, "DEBUG", "startup.cpp", "Creating main context."));
  EXPECT_TRUE(testing::HasLogLine(out, "DEBUG", "startup.cpp",
                                  "Checking for existing singleton instance."));
  // The main context is logged as created before the singleton check starts.
  EXPECT_LT(out.find("Creating main context."), out.find("Checking for existing singleton"));
  EXPECT_EQ(out.find("Another instance"), std::string::npos);
}

TEST(Startup, SecondInstanceLeavesWithoutWindowAndCleansUpLastFirst) {
  Recorder r;
  StartupHooks h = r.All();
  // Returning false means another instance holds the guard. Initialize, open and block are then
  // skipped, and both clean-ups still run in reverse order.
  h.isSingleton = [&]() -> Result<bool> {
    r.events.push_back("singleton");
    return false;
  };
  testing::StdoutCapture cap;
  EXPECT_EQ(runSequence(h, false), std::nullopt);
  EXPECT_THAT(r.events, ::testing::ElementsAre("update", "client", "app", "singleton", "app-close",
                                               "client-close"));
  EXPECT_TRUE(r.root->Done());
  EXPECT_TRUE(testing::HasLogLine(cap.Take(), "INFO", "startup.cpp",
                                  "Another instance is already running. Exiting."));
}

TEST(Startup, AFailureStopsTheSequenceAndRunsOnlyTheCleanUpsRegisteredSoFar) {
  struct Case {
    const char* name;
    std::function<void(StartupHooks&, Recorder&)> breakIt;
    std::string failure;
    std::vector<std::string> events;
  };
  // Each expected event list shows which clean-ups had been registered when the failure happened.
  // After an update check failure nothing exists, so the list is empty. When newApplication
  // throws, only the client's clean-up exists, so the list ends with client-close.
  const std::vector<Case> cases = {
      {"update check error",
       [](StartupHooks& h, Recorder&) {
         h.checkForUpdates = [] { return Status(Fail("version service exploded")); };
       },
       "version service exploded",
       {}},
      {"update check throws",
       [](StartupHooks& h, Recorder&) {
         // The exception's what() text becomes the returned failure.
         h.checkForUpdates = []() -> Status { throw std::runtime_error("bad json"); };
       },
       "bad json",
       {}},
      {"client fails",
       [](StartupHooks& h, Recorder&) {
         h.newClient = [](const ContextPtr&) -> Result<Cleanup> { return Fail("no client"); };
       },
       "no client",
       {"update"}},
      {"application throws",
       [](StartupHooks& h, Recorder&) {
         h.newApplication = []() -> Result<Cleanup> { throw std::logic_error("no window"); };
       },
       "no window",
       {"update", "client", "client-close"}},
      {"singleton guard fails",
       [](StartupHooks& h, Recorder&) {
         h.isSingleton = []() -> Result<bool> { return Fail("port in use"); };
       },
       "port in use",
       {"update", "client", "app", "app-close", "client-close"}},
      {"open window throws something odd",
       [](StartupHooks& h, Recorder&) { h.openWindow = []() -> Status { throw 42; }; },
       "unknown exception",
       {"update", "client", "app", "singleton", "initialize", "app-close", "client-close"}},
      {"a clean-up throws; the others still run",
       [](StartupHooks& h, Recorder& r) {
         h.newApplication = [&r]() -> Result<Cleanup> {
           r.events.push_back("app");
           return Cleanup([]() { throw std::runtime_error("close failed"); });
         };
       },
       "close failed",
       {"update", "client", "app", "singleton", "initialize", "open", "block", "client-close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    StartupHooks h = r.All();
    c.breakIt(h, r);
    testing::StdoutCapture cap;
    EXPECT_EQ(runSequence(h, false), c.failure);
    EXPECT_EQ(r.events, c.events);
  }
}

TEST(Startup, WithoutHooksItMakesTheRootContextAndEndsInOrder) {
  testing::StdoutCapture cap;
  EXPECT_EQ(runSequence(StartupHooks{}, false), std::nullopt);
  const std::string out = cap.Take();
  EXPECT_TRUE(testing::HasLogLine(out, "DEBUG", "startup.cpp", "Creating main context."));
  // With every hook empty, only the root context is made, and no guard check is logged.
  EXPECT_EQ(out.find("Checking for existing singleton"), std::string::npos);
}

TEST(Startup, InstallModeShowsTheOutcomeAndReturnsOnlyAfterTheBoxIsClosed) {
  struct Case {
    const char* name;
    std::function<Status()> install;  // empty: no installer in the build
    std::string level;
    std::string line;     // the entry point's own line
    std::string boxText;  // also logged by the box at `level`
    std::string_view title;
  };
  const std::vector<Case> cases = {
      {"success", [] { return Ok(); }, "INFO", "Installation completed successfully.",
       "Application installed successfully", box::kTitleInfo},
      {"failure", [] { return Status(Fail("%AppData% is not defined")); }, "ERROR",
       "Installation failed: %AppData% is not defined",
       "Error installing Application: %AppData% is not defined", box::kTitleError},
      {"no installer", nullptr, "ERROR",
       "Installation failed: the installer is not part of this build",
       "Error installing Application: the installer is not part of this build", box::kTitleError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    StartupHooks h = r.All();
    h.installVeyraConnect = c.install;
    // hold=true keeps the box open until Release is called.
    RecordingPresenter presenter(/*hold=*/true);
    testing::StdoutCapture cap;
    std::atomic<bool> returned{false};
    int code = -1;
    // RunStartup runs on its own thread because it does not return while the held box is shown.
    std::thread main([&] {
      code = RunStartup(h, /*install=*/true);
      returned = true;
    });
    presenter.WaitShown();
    // While the box is shown and held, the thread must still be inside RunStartup.
    EXPECT_FALSE(returned.load()) << "left before the box was closed";
    presenter.Release();
    main.join();
    EXPECT_EQ(code, 0);
    const std::string out = cap.Take();
    // With install set, none of Recorder's other hooks are called.
    EXPECT_TRUE(r.events.empty()) << "no update check, client or window in install mode";
    const auto shown = presenter.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].text, c.boxText);
    EXPECT_TRUE(testing::HasLogLine(out, "INFO", "startup.cpp", "VeyraConnect Client starting..."));
    EXPECT_TRUE(testing::HasLogLine(out, "INFO", "startup.cpp",
                                    "Install flag detected. Starting installation process."));
    EXPECT_TRUE(testing::HasLogLine(out, c.level, "startup.cpp", c.line)) << out;
    EXPECT_TRUE(testing::HasLogLine(out, c.level, "box.cpp", c.boxText)) << out;
    // boxText is searched from the end of the entry point's line, so the box's log line must come
    // after it.
    EXPECT_LT(out.find(c.line), out.find(c.boxText, out.find(c.line) + c.line.size()));
  }
}

// The crash handler ends the process: these run in a child (death test).
void printBoxesToStderr() {
  // A death test matches only the child's stderr, so log lines sent to stdout are moved there.
  testing::RedirectStdoutToStderr();
  // Prints title|text instead of showing a box, so the box's content can be matched.
  box::SetPresenter([](const std::string& text, const std::string& title, uint32_t) {
    std::fprintf(stderr, "box: %s|%s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return Ok();
  });
}

TEST(StartupDeathTest, AFailureInTheUpdateCheckReachesTheCrashHandler) {
  // The threadsafe style runs the child as a fresh start of the test binary instead of a fork of
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto output = ::testing::Truly([](const std::string& err) {
    // Because . does not match a newline, each .* only skips a timestamp, so the four lines must
    // follow each other directly. The $ makes the box line the last output.
    const std::regex order(
        R"(\[INFO\] \[startup\.cpp:[0-9]+\] VeyraConnect Client starting\.\.\.\r?\n)"
        R"(.*\[ERROR\] \[startup\.cpp:[0-9]+\] PANIC: version check blew up\r?\n)"
        R"(.*\[FATAL\] \[box\.cpp:[0-9]+\] A critical error occurred: version check blew up\r?\n)"
        R"(box: A fatal error occurred - please report\|A critical error occurred: version check blew up\r?\n$)");
    return std::regex_search(err, order);
  });
  EXPECT_EXIT(
      {
        printBoxesToStderr();
        StartupHooks h;
        h.checkForUpdates = []() -> Status { throw std::runtime_error("version check blew up"); };
        RunStartup(h, false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(testing::FatalExitCode()), output);
}

TEST(StartupDeathTest, AFailureAfterTheApplicationExistsEndsThroughItsClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto output = ::testing::Truly([](const std::string& err) {
    // The output must contain app-close and neither PANIC nor a box. This shows that the
    // initialize failure ended through the application's clean-up, which exits before any crash
    // handling.
    return err.find("app-close") != std::string::npos && err.find("PANIC") == std::string::npos &&
           err.find("box:") == std::string::npos;
  });
  EXPECT_EXIT(
      {
        printBoxesToStderr();
        StartupHooks h;
        // The application's Close ends the process with exit code 0, as the real one does.
        h.newApplication = []() -> Result<Cleanup> {
          return Cleanup([] {
            std::fprintf(stderr, "app-close\n");
            std::fflush(stderr);
            // _Exit ends the child at once with code 0, skipping destructors and atexit handlers.
            std::_Exit(0);
          });
        };
        h.initialize = [] { return Status(Fail("tray failed")); };
        RunStartup(h, false);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), output);
}

}  // namespace
}  // namespace veyra::client
