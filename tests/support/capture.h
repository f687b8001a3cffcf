// Captures what the process writes to its standard output while the object lives.
#pragma once

#include <memory>
#include <string>

namespace veyra::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops capturing (if still on) and returns everything written meanwhile.
  std::string Take();
  // Everything written so far, capturing on (Linux).
  std::string Peek();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Exit code of a process ended by a fatal notice, as the test harness sees it.
int FatalExitCode();

// Sends this process's standard output to its standard error from now on: inside a death
// test, log lines then reach the text the test matches.
void RedirectStdoutToStderr();

}  // namespace veyra::testing
