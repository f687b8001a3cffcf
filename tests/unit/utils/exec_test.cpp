#include "shared/utils/exec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/utils/dns.h"
#include "tests/support/capture.h"

namespace veyra::utils {
namespace {

const std::string kProbe = EXEC_PROBE;

class ExecCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("adp-exec-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
};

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
      EXPECT_TRUE(st) << c.status << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST_F(ExecCommandTest, ProgramsAreFoundOnThePath) {
  EXPECT_TRUE(ExecCommand("true", {}));
  auto st = ExecCommand("false", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1");

  const auto found = LookPath("exec_probe");
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string dir = std::filesystem::path(kProbe).parent_path().string();
  ::setenv("PATH", (dir + ":" + old).c_str(), 1);
  auto byName = ExecCommand("exec_probe", {"exit", "0"});
  const auto foundNow = LookPath("exec_probe");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(byName) << byName.error().Text();
  EXPECT_FALSE(found);
  ASSERT_TRUE(foundNow);
  EXPECT_EQ(std::filesystem::canonical(*foundNow), std::filesystem::canonical(kProbe));
}

TEST_F(ExecCommandTest, MissingProgramIsAStartError) {
  auto st = ExecCommand("veyra-no-such-program", {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "exec: \"veyra-no-such-program\": executable file not found in $PATH");
  auto dirAsProgram = ExecCommand(dir_.string(), {});
  EXPECT_FALSE(dirAsProgram);
}

TEST_F(ExecCommandTest, LotsOfOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds (64 KiB): a runner that waits before draining would hang.
  auto st = ExecCommand(kProbe, {"spam", std::to_string(4 << 20)});
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(ExecCommandTest, ArgumentsReachTheChildUnchangedAndUnsplit) {
  const std::vector<std::string> tricky = {"two words",
                                           "it's \"quoted\"",
                                           "$(touch " + path("pwned") + ")",
                                           ";",
                                           "a|b>c",
                                           "",
                                           "back\\slash",
                                           "*"};
  std::vector<std::string> args = {"args", path("argv")};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto st = ExecCommand(kProbe, args);
  ASSERT_TRUE(st) << st.error().Text();
  std::string expected;
  for (const auto& a : tricky) expected += a + '\0';
  EXPECT_EQ(slurp(path("argv")), expected);
  EXPECT_FALSE(std::filesystem::exists(path("pwned"))) << "no shell may see the arguments";
}

TEST_F(ExecCommandTest, StandardInputIsTheNullDevice) {
  auto st = ExecCommand(kProbe, {"stdin", path("count")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(slurp(path("count")), "0");
}

TEST_F(ExecCommandTest, ASignalEndingTheChildIsAnError) {
  auto st = ExecCommand(kProbe, {"abort"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("signal: ", 0), 0u) << st.error().Text();
}

TEST_F(ExecCommandTest, LogsTheCommandLineAtDebug) {
  testing::StdoutCapture cap;
  (void)ExecCommand(kProbe, {"exit", "0"});
  (void)ExecCommand("veyra-no-such-program", {});
  const std::string out = cap.Take();
  EXPECT_NE(out.find("[DEBUG] [exec_"), std::string::npos) << out;
  EXPECT_NE(out.find("] Running command: " + kProbe + " exit 0\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] Running command: veyra-no-such-program \r\n"), std::string::npos) << out;
}

TEST_F(ExecCommandTest, FlushDNSAsksResolvectlWhenThereIsOne) {
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto absent = FlushDNS();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "no resolver cache to flush: resolvectl not found");

  // A stand-in resolvectl of ours that records its arguments.
  const auto script = dir_ / "resolvectl";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" > " << path("calls") << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("PATH", (dir_.string() + ":" + old).c_str(), 1);
  auto st = FlushDNS();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(slurp(path("calls")), "flush-caches\n");
}

TEST(CommandLineText, JoinsWithSingleBlanks) {
  EXPECT_EQ(CommandLineText("route", {"add", "10.8.0.0", "mask", "255.255.255.0"}),
            "route add 10.8.0.0 mask 255.255.255.0");
  EXPECT_EQ(CommandLineText("route", {}), "route ");
}

}  // namespace
}  // namespace veyra::utils
