// Runs a program as a child process and collects what it writes to standard output
// (through a file, so the child's standard output is a redirected handle as a user's
// "program > log.txt" would make it). Standard error is inherited.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::testing {

struct ProcessResult {
  int exit_code = -1;  // as the platform reports it (FatalExitCode() for a fatal end)
  std::string out;     // everything written to standard output
};

// env: variables to set (value) or remove (nullopt) on top of this process's environment.
// Returns nullopt when the program could not be started.
std::optional<ProcessResult> RunProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace veyra::testing
