// The command runner's test fixture: a folder of the test's own, and the probe program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

  std::filesystem::path dir_;
};

}  // namespace veyra::utils::exectest
