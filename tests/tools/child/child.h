// A child process with its standard output on a pipe: tests start peers (the kcp-go
// peer, the lossy relay) and read what they print. Standard error is inherited, so a
// peer's complaints show in the test's output.
//
// Thread safety: one thread per Child.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/error.h"

namespace veyra::testing {

class Child {
 public:
  static Result<std::unique_ptr<Child>> Spawn(const std::vector<std::string>& argv);
  // Kills the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output (without its newline); an error at end of output or when
  // nothing complete arrives in time.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit status; an error when the child runs on past the timeout.
  Result<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  // The child's process id (for signals other than the kill).
  int Pid() const { return pid_; }

 private:
  Child(int pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  int pid_;
  int out_fd_;
  bool reaped_ = false;
  std::string buffered_;
};

}  // namespace veyra::testing
