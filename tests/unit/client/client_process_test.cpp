// Starts the built client as a user would and reads its standard output.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace veyra {
namespace {

const char* kClient = VEYRA_CLIENT_EXE;

// Without a display the program cannot open its window: a build with the window ends
// with a fatal notice, one without ends after start-up; with a display it would wait for
// the user.
const std::vector<std::pair<std::string, std::optional<std::string>>> kNoDisplay = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

TEST(ClientProcess, FirstLineIsTheStartLineInTheConsoleFormat) {
  const auto r = testing::RunProcess(kClient, {}, kNoDisplay);
  ASSERT_TRUE(r.has_value());
  if (r->out.find("[APP] Failed to open the main window: ") != std::string::npos) {
    EXPECT_EQ(r->exit_code, testing::FatalExitCode()) << r->out;
    EXPECT_NE(r->out.find("A critical error occurred: the window toolkit could not start"),
              std::string::npos)
        << r->out;
  } else {
    EXPECT_EQ(r->exit_code, 0) << r->out;
  }
  const std::regex first(
      R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\] )"
      R"(\[INFO\] \[startup\.cpp:[0-9]+\] VeyraConnect Client starting\.\.\.\r\n)");
  EXPECT_TRUE(std::regex_search(r->out, first)) << r->out;
  EXPECT_NE(r->out.find("] [DEBUG] [startup.cpp:"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Creating main context.\r\n"), std::string::npos) << r->out;
}

TEST(ClientProcess, BadSettingsEndWithExitCodeTwoAndNoLogLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };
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

}  // namespace
}  // namespace veyra
