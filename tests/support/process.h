// Runs a program as a child process and collects what it writes to standard output and
// standard error (each through a file, so the child's streams are redirected handles as a
// user's "program > log.txt 2> err.txt" would make them).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::testing {

struct ProcessResult {
  int exit_code = -1;  // as the platform reports it (FatalExitCode() for a fatal end)
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

// env: variables to set (value) or remove (nullopt) on top of this process's environment.
// Returns nullopt when the program could not be started.
std::optional<ProcessResult> RunProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace veyra::testing
