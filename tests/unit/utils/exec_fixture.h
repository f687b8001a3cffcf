// The command runner's test fixture: a folder of the test's own, and the probe program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/utils/exec.h"
#include "tests/support/files.h"

namespace veyra::utils::exectest {

inline const std::string kProbe = EXEC_PROBE;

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
  static std::string slurp(const std::string& p) { return testing::ReadWholeFile(p); }

  // Runs the probe in `mode` ("args"; "wargs": the wide-character start on Windows),
  // which writes every argument it got, each followed by a zero byte, to a file: the
  // file must hold exactly words.
  void expectArgumentsArrive(const char* mode, const std::vector<std::string>& words) {
    std::vector<std::string> args = {mode, path("argv")};
    args.insert(args.end(), words.begin(), words.end());
    auto st = ExecCommand(kProbe, args);
    ASSERT_TRUE(st) << st.error().Text();
    std::string expected;
    for (const auto& a : words) expected += a + '\0';
    EXPECT_EQ(slurp(path("argv")), expected);
  }

  std::filesystem::path dir_;
};

}  // namespace veyra::utils::exectest
