// The command runner on every OS, with the probe program as child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/utils/dns.h"
#include "shared/utils/exec.h"
#include "tests/support/capture.h"
#include "tests/unit/utils/exec_fixture.h"

namespace veyra::utils {
namespace {

using exectest::ExecCommandTest;
using exectest::kProbe;

// Runs the probe with each exit status. 0 must be success, and any other status must come back as
// "exit status N".
TEST_F(ExecCommandTest, ExitStatusDecides) {
  struct Case {
    const char* status;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"0", nullptr}, {"1", "exit status 1"}, {"3", "exit status 3"}, {"255", "exit status 255"}};
  for (const auto& c : cases) {
    auto st = ExecCommand(kProbe, {"exit", c.status});
    if (c.error == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a failed result.
      EXPECT_TRUE(st) << c.status << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST_F(ExecCommandTest, LotsOfOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds (64 KiB): a runner that waits before draining would hang.
  auto st = ExecCommand(kProbe, {"spam", std::to_string(4 << 20)});
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(ExecCommandTest, ArgumentsReachTheChildUnchangedAndUnsplit) {
  // Each word holds a blank, a quote, a shell metacharacter or a backslash, or is empty. The test
  // passes only if each word arrives byte for byte as one argument.
  const std::vector<std::string> tricky = {"two words",
                                           "it's \"quoted\"",
                                           "$(touch " + path("pwned") + ")",
                                           ";",
                                           "a|b>c",
                                           "",
                                           "back\\slash",
                                           "*"};
  expectArgumentsArrive("args", tricky);
  // pwned would exist only if a shell had carried out the command substitution in the third word.
  EXPECT_FALSE(std::filesystem::exists(path("pwned"))) << "no shell may see the arguments";
}

TEST_F(ExecCommandTest, StandardInputIsTheNullDevice) {
  // The probe counts bytes until end of input. "0" means the child's standard input reached its
  // end at once and did not carry the test's own input.
  auto st = ExecCommand(kProbe, {"stdin", path("count")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(slurp(path("count")), "0");
}

TEST_F(ExecCommandTest, LogsTheCommandLineAtDebug) {
  // Capture starts before both runs, so it takes the log line of the successful run and that of
  // the failed start.
  testing::StdoutCapture cap;
  (void)ExecCommand(kProbe, {"exit", "0"});
  (void)ExecCommand("veyra-no-such-program", {});
  const std::string out = cap.Take();
  // Only this prefix is checked, because the text between "exec_" and the closing bracket is not
  // fixed here.
  EXPECT_NE(out.find("[DEBUG] [exec_"), std::string::npos) << out;
  EXPECT_NE(out.find("] Running command: " + kProbe + " exit 0\r\n"), std::string::npos) << out;
  // With no arguments the line still has a blank before \r\n, just as CommandLineText gives "route
  // " for an empty list.
  EXPECT_NE(out.find("] Running command: veyra-no-such-program \r\n"), std::string::npos) << out;
}

TEST(CommandLineText, JoinsWithSingleBlanks) {
  EXPECT_EQ(CommandLineText("route", {"add", "10.8.0.0", "mask", "255.255.255.0"}),
            "route add 10.8.0.0 mask 255.255.255.0");
  EXPECT_EQ(CommandLineText("route", {}), "route ");
}

}  // namespace
}  // namespace veyra::utils
