// The command runner on Windows: argument quoting as the child reads it back, the hidden
// window, PATH lookup with program extensions (batch files never), and the resolver-cache
// flush bound by name.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/base/win32.h"
#include "shared/utils/dns.h"
#include "shared/utils/exec.h"
#include "shared/utils/exec_windows.h"
#include "tests/unit/utils/exec_fixture.h"

namespace veyra::utils {
namespace {

using exectest::ExecCommandTest;
using exectest::kProbe;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32767];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0 && n < 32767) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

std::wstring probeDir() { return std::filesystem::path(kProbe).parent_path().wstring(); }

// What reaches the child: the C runtime's argv and CommandLineToArgvW's reading of the
// same command line.
TEST_F(ExecCommandTest, EveryArgumentReachesTheChildAsOne) {
  const std::vector<std::string> tricky = {"two words",
                                           "it's \"quoted\"",
                                           "trailing\\",
                                           "dir with space\\",
                                           "a\\\"b",
                                           "\\\\\"",
                                           "",
                                           " leading",
                                           "tab\tinside",
                                           "%PATH%",
                                           "&& echo pwned > " + path("pwned"),
                                           "a|b>c<d^e",
                                           "back\\slash"};
  for (const char* mode : {"args", "wargs"}) {
    SCOPED_TRACE(mode);
    expectArgumentsArrive(mode, tricky);
  }
  EXPECT_FALSE(std::filesystem::exists(path("pwned"))) << "no shell may see the arguments";
}

TEST_F(ExecCommandTest, TextsThatAreNotASCIIArriveIntact) {
  const std::vector<std::string> words = {"Grüße", "ПРИВЕТ мир", "日本語\\"};
  expectArgumentsArrive("wargs", words);
}

TEST_F(ExecCommandTest, TheChildsWindowIsHidden) {
  auto st = ExecCommand(kProbe, {"startup", path("startup")});
  ASSERT_TRUE(st) << st.error().Text();
  const std::string info = slurp(path("startup"));
  unsigned long flags = 0;
  unsigned show = 99;
  ASSERT_EQ(std::sscanf(info.c_str(), "flags=%lx show=%u", &flags, &show), 2) << info;
  EXPECT_NE(flags & STARTF_USESHOWWINDOW, 0u) << info;
  EXPECT_NE(flags & STARTF_USESTDHANDLES, 0u) << info;
  EXPECT_EQ(show, static_cast<unsigned>(SW_HIDE)) << info;
}

TEST_F(ExecCommandTest, ProgramsAreFoundOnThePathWithTheirExtension) {
  EXPECT_FALSE(LookPath("exec_probe")) << "the probe's folder is not on PATH yet";
  {
    // A quoted folder, as PATH may carry it.
    ScopedEnv onPath(L"PATH", L"\"" + probeDir() + L"\";C:\\windows\\system32");
    const auto found = LookPath("exec_probe");
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::filesystem::equivalent(*found, kProbe)) << *found;
    EXPECT_TRUE(LookPath("exec_probe.exe"));
    EXPECT_TRUE(LookPath("EXEC_PROBE"));
    auto st = ExecCommand("exec_probe", {"exit", "0"});
    EXPECT_TRUE(st) << st.error().Text();
    auto failing = ExecCommand("exec_probe", {"exit", "7"});
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().Text(), "exit status 7");
  }
}

TEST_F(ExecCommandTest, BatchFilesAndTheCurrentFolderAreNeverUsed) {
  // A batch file would be run by cmd.exe, which reads the arguments by rules of its own.
  for (const char* name : {"evil.bat", "evil.cmd"}) {
    std::ofstream(dir_ / name) << "@echo off\r\necho ran > \"" << path("ran") << "\"\r\n";
  }
  std::filesystem::copy_file(kProbe, dir_ / "localprobe.exe");
  ScopedEnv onPath(L"PATH", dir_.wstring() + L";C:\\windows\\system32");
  for (const std::string& program : {std::string("evil"), path("evil.bat"), path("evil.cmd")}) {
    auto st = ExecCommand(program, {});
    ASSERT_FALSE(st) << program;
    EXPECT_EQ(st.error().Text(), "exec: \"" + program + "\": executable file not found in %PATH%");
  }
  EXPECT_FALSE(std::filesystem::exists(path("ran")));

  // Found on PATH, but not from the current folder alone.
  EXPECT_TRUE(LookPath("localprobe"));
  ScopedEnv other(L"PATH", L"C:\\windows\\system32");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto fromHere = LookPath("localprobe");
  std::filesystem::current_path(old);
  EXPECT_FALSE(fromHere);
}

TEST_F(ExecCommandTest, StartErrors) {
  auto missing = ExecCommand("veyra-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "exec: \"veyra-no-such-program\": executable file not found in %PATH%");
  // A folder is no program, and a text file with a program's name does not start.
  EXPECT_FALSE(ExecCommand(dir_.string(), {}));
  std::ofstream(dir_ / "notreally.exe") << "plain text";
  auto bad = ExecCommand(path("notreally.exe"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("fork/exec ", 0), 0u) << bad.error().Text();
  auto zero = ExecCommand(kProbe, {std::string("a\0b", 3)});
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().Text().find("zero character"), std::string::npos);
}

TEST_F(ExecCommandTest, AnAbortedChildIsAnExitStatus) {
  auto st = ExecCommand(kProbe, {"abort"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 3");
}

BOOL WINAPI flushOk() { return TRUE; }
BOOL WINAPI flushFails() { return FALSE; }

TEST(FlushDNS, AnswersByTheNativeResult) {
  EXPECT_TRUE(FlushDNSWith(flushOk));
  auto failed = FlushDNSWith(flushFails);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to flush dns cache via native api");
  auto missing = FlushDNSWith(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to find procedure DnsFlushResolverCache in dnsapi.dll");
}

TEST(FlushDNS, TheSystemFunctionIsFoundByName) {
  // Wine has DnsFlushResolverCache; what it answers is its own affair, but the call must
  // return one of our two answers and never end the process.
  ASSERT_TRUE(win32::SystemProc(L"dnsapi.dll", "DnsFlushResolverCache"));
  auto st = FlushDNS();
  if (!st) {
    EXPECT_EQ(st.error().Text(), "failed to flush dns cache via native api");
  }
}

}  // namespace
}  // namespace veyra::utils
