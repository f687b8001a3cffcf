// Turns the operating system's requests to stop a console program into a Signal: SIGINT,
// SIGTERM and SIGHUP (the terminal closed) on Linux; Ctrl+C, Ctrl+Break and closing the console
// window on Windows.
//
// Thread safety: one StopOnSignals at a time per process (it owns the process's handlers
// while it lives). The Signal is closed from a thread of the watcher's own.
#pragma once

#include <memory>

#include "shared/base/error.h"
#include "shared/base/sync.h"

namespace veyra::headless {

class StopOnSignals {
 public:
  // Installs the handlers; `stop` must outlive this object.
  static Result<std::unique_ptr<StopOnSignals>> Install(Signal& stop);
  // Puts the previous handlers back.
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  struct Impl;

 private:
  explicit StopOnSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::headless
