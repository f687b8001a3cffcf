// The command runner on Linux: PATH lookup, start errors, signals, resolvectl.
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

// The true and false utilities are found by name on PATH, and a nonzero exit comes back as an
// error whose text names the status.
TEST_F(ExecCommandTest, ProgramsAreFoundOnThePath) {
  EXPECT_TRUE(ExecCommand("true", {}));
  auto st = ExecCommand("false", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1");

  // LookPath is asked before PATH changes, so found must be empty while the probe's folder is not
  // yet on PATH.
  const auto found = LookPath("exec_probe");
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The probe's folder goes in front of the old PATH. PATH is put back before any assertion runs,
  // so a failing check cannot leave the changed PATH to later tests.
  const std::string dir = std::filesystem::path(kProbe).parent_path().string();
  ::setenv("PATH", (dir + ":" + old).c_str(), 1);
  auto byName = ExecCommand("exec_probe", {"exit", "0"});
  const auto foundNow = LookPath("exec_probe");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(byName) << byName.error().Text();
  EXPECT_FALSE(found);
  ASSERT_TRUE(foundNow);
  // canonical resolves links and relative parts on both sides, so the paths match however the
  // folder was spelled in PATH.
  EXPECT_EQ(std::filesystem::canonical(*foundNow), std::filesystem::canonical(kProbe));
}

TEST_F(ExecCommandTest, MissingProgramIsAStartError) {
  auto st = ExecCommand("veyra-no-such-program", {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "exec: \"veyra-no-such-program\": executable file not found in $PATH");
  // The fixture's folder exists but is no program, so running it must fail as well.
  auto dirAsProgram = ExecCommand(dir_.string(), {});
  EXPECT_FALSE(dirAsProgram);
}

TEST_F(ExecCommandTest, ASignalEndingTheChildIsAnError) {
  auto st = ExecCommand(kProbe, {"abort"});
  ASSERT_FALSE(st);
  // rfind from position 0 matches only at the start, so this checks the prefix whatever signal
  // name follows.
  EXPECT_EQ(st.error().Text().rfind("signal: ", 0), 0u) << st.error().Text();
}

TEST_F(ExecCommandTest, FlushDNSAsksResolvectlWhenThereIsOne) {
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto absent = FlushDNS();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "no resolver cache to flush: resolvectl not found");

  // A stand-in resolvectl of ours that records its arguments.
  const auto script = dir_ / "resolvectl";
  // The script writes its arguments, joined by blanks and ended by echo's newline, to calls.
  // owner_all then makes it executable.
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" > " << path("calls") << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("PATH", (dir_.string() + ":" + old).c_str(), 1);
  auto st = FlushDNS();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(st) << st.error().Text();
  // A single line "flush-caches" shows resolvectl ran once with exactly that one argument.
  EXPECT_EQ(slurp(path("calls")), "flush-caches\n");
}

}  // namespace
}  // namespace veyra::utils
