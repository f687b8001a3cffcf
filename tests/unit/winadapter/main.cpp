// The test program's own start: the library the build holds is placed in a folder of the
// tests' own (the process-wide placement runs once, on the first use), never in the
// prefix's real local application-data folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

int main(int argc, char** argv) {
  const std::filesystem::path local = VEYRA_TEST_LOCALAPPDATA;
  std::filesystem::create_directories(local);
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.wstring().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
