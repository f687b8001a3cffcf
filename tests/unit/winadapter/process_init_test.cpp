// The program places the Wintun library while the process initialises: at every start,
// in every mode, and a failure ends it with exit status 2 and the error on standard error
// before anything else happens.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "adapter/wintun/placement.h"
#include "adapter/wintun/wintun.h"
#include "shared/base/win32.h"
#include "tests/support/process.h"

namespace veyra {
namespace {

namespace fs = std::filesystem;

const char* kClient = VEYRA_CLIENT_EXE;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class ProcessInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("veyra-init-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ProcessInitTest, EveryStartPlacesTheLibrary) {
  const auto r = testing::RunProcess(kClient, {"--help"}, {{"LOCALAPPDATA", dir_.string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const fs::path dll = dir_ / "corvel" / "driver" / "wintun.dll";
  ASSERT_TRUE(fs::exists(dll));
  std::ifstream in(dll, std::ios::binary);
  const std::vector<uint8_t> placed(std::istreambuf_iterator<char>(in), {});
  const auto held = adapter::wintun::HeldLibrary();
  EXPECT_EQ(placed, std::vector<uint8_t>(held.begin(), held.end()));
}

TEST_F(ProcessInitTest, AFailedPlacementEndsTheProcessWithStatusTwo) {
  std::ofstream(dir_ / "corvel") << "in the way";
  const auto r = testing::RunProcess(kClient, {}, {{"LOCALAPPDATA", dir_.string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_EQ(r->out, "") << "nothing is started, not even the log";
  EXPECT_EQ(trimmed(r->err), "failed to create dir: mkdir " + (dir_ / "corvel").string() + ": " +
                                 win32::SystemErrorText(ERROR_ALREADY_EXISTS));

  const auto undefined = testing::RunProcess(kClient, {"--install"}, {{"LOCALAPPDATA", ""}});
  ASSERT_TRUE(undefined);
  EXPECT_EQ(undefined->exit_code, 2);
  EXPECT_EQ(trimmed(undefined->err), "%LocalAppData% is not defined");
}

TEST_F(ProcessInitTest, TheStartLogSaysWhenTheLibraryIsOurStandIn) {
  // Without a display the window cannot be made: the start ends with the fatal notice
  // (-2) after the lines this test reads.
  const auto r = testing::RunProcess(kClient, {},
                                     {{"LOCALAPPDATA", dir_.string()}, {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, -2) << r->err;
  const std::regex start(
      R"(^\[[^\]]+\] \[INFO\] \[startup\.cpp:[0-9]+\] VeyraConnect Client starting\.\.\.\r\n)");
  EXPECT_TRUE(std::regex_search(r->out, start)) << r->out;
  const bool notice = r->out.find("] [WARN] [startup.cpp:") != std::string::npos &&
                      r->out.find("test stand-in of wintun.dll") != std::string::npos;
  EXPECT_EQ(notice, adapter::wintun::HeldLibraryIsStandIn()) << r->out;
}

}  // namespace
}  // namespace veyra
