// Starts the built client as a user would and reads its standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/application/singleton/singleton.h"
#include "tests/support/capture.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"

namespace veyra {
namespace {

// Runs the built client as a child process with a controlled environment, then checks its exit
// code and the exact text of its log. The tests cover the first log line, rejected settings, help,
// the update check, the single-instance guard and install mode. quietStart builds an environment
// that cuts the child off from the network, the display and the session bus, and with overrides
// one entry of such a list. expectInOrder checks that fragments appear in sequence. kHasWindow
// decides which exit code a start without a display gives and which tray and window lines follow.
// InstallMode gives each test its own temporary folders and removes them afterwards.
const char* kClient = VEYRA_CLIENT_EXE;
// Whether this build has the window (else start-up ends after the guard).
constexpr bool kHasWindow = VEYRA_TEST_WINDOW != 0;

// A first instance without a display: a build with the window cannot open it and ends
// with a fatal notice; a build without the window ends in order after start-up.
int noDisplayExit() { return kHasWindow ? testing::FatalExitCode() : 0; }

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A start that meets nothing outside the test: no version service (a closed loopback
// port: the check fails at once), a single-instance port of its own, no display and no
// session bus (no window, no tray: the program ends after start-up).
Env quietStart() {
  // Stays 0 if Listen fails.
  uint16_t closed = 0;
  {
    // Binding port 0 lets the system pick a free port. The listener is destroyed at the end of
    // this block, so the port was free a moment ago and now has no listener, and the child's
    // version check is refused at once instead of waiting.
    auto l = net::tcp::Listen("127.0.0.1", 0);
    if (l) closed = (*l)->Port();
  }
  // A singleton port of 0 gives the child's guard a system-chosen port, so it never meets another
  // run's guard. The std::nullopt values leave DISPLAY and WAYLAND_DISPLAY without a value, unlike
  // the empty strings the install failure test sets.
  return {{"VEYRA_VERSION_URL", "http://127.0.0.1:" + std::to_string(closed) + "/version"},
          {"VEYRA_SINGLETON_PORT", "0"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// Returns a copy of env with name set to value. The first entry with that name is overwritten in
// place and keeps its position; otherwise the pair is appended. For example, with(quietStart(),
// "VEYRA_SINGLETON_PORT", "4000") changes the second of the five entries and adds no sixth.
// Because env is taken by value, calls can be chained on temporaries.
Env with(Env env, const std::string& name, std::optional<std::string> value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return env;
    }
  }
  env.emplace_back(name, std::move(value));
  return env;
}

// Positions of lines in the log, which must come in the given order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // at moves past the end of each match, so each fragment must begin after the previous one ends.
  // With lines {"a", "b"} and log "ba", "a" is found at 1 and at becomes 2, so the search for "b"
  // from 2 fails.
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t found = log.find(l, at);
    // An ASSERT failure returns only from this helper, not from the calling test. The message
    // prints the whole log so the actual order can be seen.
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << l << "\n"
                                        << log;
    at = found + l.size();
  }
}

TEST(ClientProcess, FirstLineIsTheStartLineInTheConsoleFormat) {
  const auto r = testing::RunProcess(kClient, {}, quietStart());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, noDisplayExit()) << r->out;
  // The ^ anchor makes the start line the very first output. The line has a UTC timestamp with
  // milliseconds, the level, the source file and line, and ends in CRLF.
  const std::regex first(
      R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\] )"
      R"(\[INFO\] \[startup\.cpp:[0-9]+\] VeyraConnect Client starting\.\.\.\r\n)");
  EXPECT_TRUE(std::regex_search(r->out, first)) << r->out;
  // A DEBUG line from startup.cpp shows that debug lines are printed with no settings given.
  EXPECT_NE(r->out.find("] [DEBUG] [startup.cpp:"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Creating main context.\r\n"), std::string::npos) << r->out;
}

TEST(ClientProcess, BadSettingsEndWithExitCodeTwoAndNoLogLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };
  // Each case is rejected for a different reason: an empty host, an unknown option, an IPv4 part
  // above 255, and a port above 65535 that comes from the environment rather than the command
  // line.
  const std::vector<Case> cases = {
      {{"--server", ":7000"}, {}},
      {{"--bogus"}, {}},
      {{"--voice-server", "300.1.1.1"}, {}},
      {{}, {{"VEYRA_SERVER", "host.example:99999"}}},
  };
  for (const Case& c : cases) {
    const auto r = testing::RunProcess(kClient, c.args, c.env);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 2);
    // Empty standard output shows that the settings are rejected before the start line is logged.
    EXPECT_EQ(r->out, "");
  }
}

TEST(ClientProcess, HelpPrintsTheOptions) {
  const auto r = testing::RunProcess(kClient, {"--help"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->out.find("--server HOST[:PORT]"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("--install"), std::string::npos);
}

TEST(ClientStartup, NormalStartChecksForUpdatesThenBecomesTheFirstInstance) {
  // Answers every request with version 1.0.0. The expected log shows this equals the client's own
  // version, so the check reports up to date.
  app::testing::TestHttpServer service([](const std::string&) {
    return app::testing::HttpAnswer{app::testing::HttpResponse(200, R"({"version":"1.0.0"})")};
  });
  const auto r =
      testing::RunProcess(kClient, {}, with(quietStart(), "VEYRA_VERSION_URL", service.Url()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, noDisplayExit()) << r->out;
  // The update check finishes before the main context is made. The guard logs its configured port,
  // so the literal 0 from quietStart appears in the log.
  expectInOrder(r->out, {"VeyraConnect Client starting...",
                         "[VERSION] Checking for updates... Current version: 1.0.0",
                         "[VERSION] Latest version reported by server: 1.0.0",
                         "[VERSION] Application is up to date.", "Creating main context.",
                         "Checking for existing singleton instance.",
                         "[SINGLETON] Checking for existing instance on 127.0.0.1:0",
                         "[SINGLETON] This is the first instance. Listening for signals."});
  if (kHasWindow) {
    // Initialize opens the tray (no session bus here, so no tray); without a display the
    // window cannot open, which is fatal.
    expectInOrder(
        r->out, {"[SINGLETON] This is the first instance.", "[SYSTRAY] Opening systray.",
                 "[SYSTRAY] No tray on this desktop (", "[APP] Failed to open the main window: "});
  }
  // Exactly one request reached the service.
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(r->out.find("[WARN] [version.cpp"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("[WARN] [singleton.cpp"), std::string::npos) << r->out;
}

TEST(ClientStartup, AnUnreachableVersionServiceIsAWarningAndTheStartGoesOn) {
  // quietStart's closed port makes the check fail. That failure is only a WARN from version.cpp,
  // so the exit code matches a normal start without a display.
  const auto r = testing::RunProcess(kClient, {}, quietStart());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, noDisplayExit()) << r->out;
  expectInOrder(r->out, {"] [WARN] [version.cpp:", "[VERSION] Failed to check for updates from ",
                         "Creating main context.", "[SINGLETON] This is the first instance."});
}

TEST(ClientStartup, ANewVersionEndsTheStartAfterTheNotice) {
  app::testing::TestHttpServer service([](const std::string&) {
    return app::testing::HttpAnswer{app::testing::HttpResponse(200, R"({"version":"1.0.1"})")};
  });
  Env env = with(quietStart(), "VEYRA_VERSION_URL", service.Url());
  // The download site is overridden so the notice text can be matched in full.
  env = with(env, "VEYRA_DOWNLOAD_SITE", "https://downloads.example/veyra");
  const auto r = testing::RunProcess(kClient, {}, env);
  ASSERT_TRUE(r.has_value());
  // The exit code is 0 even in a window build, because the start ends after the notice, before the
  // main context or the guard exist.
  EXPECT_EQ(r->exit_code, 0) << r->out;
  expectInOrder(r->out, {"[VERSION] Latest version reported by server: 1.0.1",
                         "Update available. Current: 1.0.0, Latest: 1.0.1",
                         "A new version (1.0.1) is available!\r\n\r\nYou are currently using "
                         "version 1.0.0. Please visit https://downloads.example/veyra to download "
                         "the latest update."});
  EXPECT_EQ(r->out.find("Creating main context."), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("[SINGLETON]"), std::string::npos) << r->out;
}

TEST(ClientStartup, ASecondInstanceSignalsTheFirstAndEnds) {
  // This test is the first instance.
  std::atomic<int> shown{0};
  app::SingletonOptions opts;
  opts.port = 0;
  // The callback counts SHOW signals. It is called from the guard rather than from the test
  // thread's loop below, so the counter is atomic.
  app::SingletonCheck first = app::CheckSingleton([&shown] { shown.fetch_add(1); }, opts);
  // first.first is true when this process became the first instance; its listener's real port is
  // then given to the child.
  ASSERT_TRUE(first.first);
  const std::string port = std::to_string(first.listener->Port());
  const auto r = testing::RunProcess(kClient, {}, with(quietStart(), "VEYRA_SINGLETON_PORT", port));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out;
  expectInOrder(r->out, {"[VERSION] Checking for updates...", "Creating main context.",
                         "Checking for existing singleton instance.",
                         "[SINGLETON] Checking for existing instance on 127.0.0.1:" + port,
                         "[SINGLETON] Port is already in use. Another instance is likely running.",
                         "[SINGLETON] Sending 'SHOW' signal to existing instance.",
                         "Another instance is already running. Exiting."});
  if (kHasWindow) {
    expectInOrder(r->out, {"Another instance is already running. Exiting.",
                           "[APP] Close called. Shutting down all components."});
  }
  // The second instance never reaches the tray.
  EXPECT_EQ(r->out.find("[SYSTRAY]"), std::string::npos) << r->out;
  // The second instance has ended, but its connection may still wait in the backlog of the
  // first one's listener: give the listener time to take it before closing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s and stops as soon as the signal has been counted.
  while (shown.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The listener is released before the count is checked; the test expects exactly one SHOW.
  first.listener.reset();
  EXPECT_EQ(shown.load(), 1);
}

class InstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name comes from a hash of the test name, so the two InstallMode tests get
    // different roots. remove_all first clears anything left by a run that ended before TearDown.
    root_ = std::filesystem::temp_directory_path() /
            ("veyra-install-mode-" +
             std::to_string(std::hash<std::string>{}(
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "profile" / "Desktop");
    std::filesystem::create_directories(root_ / "appdata");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing in TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Both platforms' folders point into the test's own.
  Env installEnv() {
    Env env = quietStart();
    env = with(env, "AppData", (root_ / "appdata").string());
    env = with(env, "USERPROFILE", (root_ / "profile").string());
    env = with(env, "XDG_DATA_HOME", (root_ / "xdg").string());
    env = with(env, "HOME", (root_ / "profile").string());
    return env;
  }
  std::filesystem::path root_;
};

TEST_F(InstallMode, InstallsWithoutUpdateCheckGuardOrClient) {
  const auto r = testing::RunProcess(kClient, {"--install"}, installEnv());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out;
  // The message box logs its own text at INFO from box.cpp after the installer's lines, ending in
  // CRLF.
  expectInOrder(
      r->out,
      {"VeyraConnect Client starting...", "Install flag detected. Starting installation process.",
       "Calling platform-specific installer.", "Application installed successfully to ",
       "Installation completed successfully.",
       "] [INFO] [box.cpp:", "Application installed successfully\r\n"});
  // Install mode skips the update check, the guard, the main context and the tray.
  for (const char* absent : {"[VERSION]", "[SINGLETON]", "Creating main context.", "[SYSTRAY]"}) {
    EXPECT_EQ(r->out.find(absent), std::string::npos) << absent << "\n" << r->out;
  }
  // The installed copy keeps the executable's file name. Either platform's target folder is
  // accepted, since only one of them applies.
  const std::string name = std::filesystem::path(kClient).filename().string();
  EXPECT_TRUE(std::filesystem::exists(root_ / "appdata" / ".veyra" / name) ||
              std::filesystem::exists(root_ / "xdg" / "veyra" / name))
      << r->out;
}

TEST_F(InstallMode, AFailureIsLoggedTwiceAndShownAndTheExitCodeIsStillZero) {
  Env env = installEnv();
  // Emptying the data-folder variables makes the installer fail on either platform. USERPROFILE is
  // left set, and the exit code is still expected to be 0.
  for (const char* var : {"AppData", "XDG_DATA_HOME", "HOME"}) env = with(env, var, "");
  const auto r = testing::RunProcess(kClient, {"--install"}, env);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out;
  // The capture group takes the failure reason. That reason must then appear word for word in the
  // box's error text, which ties the two lines together without knowing the platform's message.
  const std::regex failed(R"(\[ERROR\] \[startup\.cpp:[0-9]+\] Installation failed: (.+)\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r->out, m, failed)) << r->out;
  EXPECT_NE(r->out.find("[ERROR] [box.cpp:"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Error installing Application: " + m[1].str() + "\r\n"), std::string::npos)
      << r->out;
  EXPECT_EQ(r->out.find("Installation completed successfully."), std::string::npos);
}

}  // namespace
}  // namespace veyra
