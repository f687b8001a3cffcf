// Start-up of the client on the main task: the order in which its main objects come
// into being, the two modes of a start, the scoped clean-ups and the crash handler.
//
// The steps that belong to other modules are hooks. An empty hook is a step this build
// does not have (yet); the sequence then goes on without it:
//   - no installVeyraConnect: install mode reports "the installer is not part of this
//     build" as its error;
//   - no checkForUpdates / newClient: that step is skipped;
//   - no newApplication: start-up ends after the root context (and client) exist, and the
//     process ends with exit code 0 after its clean-ups;
//   - no isSingleton: this process counts as the first instance;
//   - no openWindow: nothing to wait for, so the main task does not block.
//
// Ownership: RunStartup borrows the hooks for its run. Hooks are called on the main task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/sync.h"

namespace veyra::client {

// A release registered during start-up: runs on every way out of the start-up
// function, last registered first (not when the process is ended outright).
using Cleanup = std::function<void()>;

struct StartupHooks {
  // Lines about this build, logged as warnings right after the start line (for example a
  // driver library that is only our test stand-in).
  std::vector<std::string> notices;

  // Install mode: copies the program into place and makes the desktop shortcut.
  std::function<Status()> installVeyraConnect;

  // Normal mode, in this order.
  // Asks the version service whether this version is current; may end the process.
  std::function<Status()> checkForUpdates;
  // Makes the VeyraClient holding the root context; returns its Close() as clean-up.
  std::function<Result<Cleanup>(const ContextPtr& root)> newClient;
  // Makes the VeyraApplication for that client; returns its Close() (which ends the
  // process with exit code 0) as clean-up.
  std::function<Result<Cleanup>()> newApplication;
  // True when this process is the first instance.
  std::function<Result<bool>()> isSingleton;
  // Tray, page, statistics model, update callback.
  std::function<Status()> initialize;
  // Opens the main window; its event loop runs on a task of its own.
  std::function<Status()> openWindow;
  // Holds the main task once the window is open. Empty: for ever.
  std::function<void()> blockForever;
};

// The whole start-up: logs "VeyraConnect Client starting...", then the notices, runs the
// sequence and hands a failure that escapes it to the crash handler (which ends the
// process with -2).
// Returns the exit code of an orderly end: 0.
int RunStartup(const StartupHooks& hooks, bool install);

// The sequence after the first log line, with its scoped clean-ups, which have all run
// when it returns. A failure escaping it (an error value returned by a hook, an
// exception thrown by one, or by a clean-up) is returned as its description; none when
// start-up ended in order.
std::optional<std::string> runSequence(const StartupHooks& hooks, bool install);

// The crash handler: ERROR "PANIC: <failure>", then the fatal box "A critical error
// occurred: <failure>" (FATAL line, box, exit code -2).
[[noreturn]] void crashHandler(const std::string& failure);

}  // namespace veyra::client
