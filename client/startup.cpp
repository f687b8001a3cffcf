#include "client/startup.h"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "client/box/box.h"
#include "shared/log/log.h"

namespace veyra::client {
namespace {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Releases registered in one run of the sequence.
class ScopedCleanups {
 public:
  void Add(Cleanup c) {
    if (c) stack_.push_back(std::move(c));
  }
  // Runs them last registered first. A release that throws does not stop the others;
  // the first such failure is returned.
  std::optional<std::string> RunAll() noexcept {
    std::optional<std::string> failure;
    while (!stack_.empty()) {
      Cleanup c = std::move(stack_.back());
      stack_.pop_back();
      try {
        c();
      } catch (...) {
        if (!failure) failure = describe(std::current_exception());
      }
    }
    return failure;
  }

 private:
  std::vector<Cleanup> stack_;
};

const Error& errNoInstaller() { return Sentinel<"the installer is not part of this build">(); }

void installMode(const StartupHooks& hooks) {
  log::Infof("Install flag detected. Starting installation process.");
  const Status st =
      hooks.installVeyraConnect ? hooks.installVeyraConnect() : Fail(errNoInstaller());
  // The process ends right after the box, so wait for the user to close it.
  if (!st) {
    log::Errorf("Installation failed: {}", st.error());
    box::ErrorfWait("Error installing Application: {}", st.error());
  } else {
    log::Infof("Installation completed successfully.");
    box::InfofWait("Application installed successfully");
  }
}

Status normalMode(const StartupHooks& hooks, ScopedCleanups& cleanups) {
  if (hooks.checkForUpdates) {
    if (Status st = hooks.checkForUpdates(); !st) return st;
  }

  log::Debugf("Creating main context.");
  auto [root, cancel] = Context::WithCancel(Context::Background());
  cleanups.Add(cancel);

  if (hooks.newClient) {
    Result<Cleanup> closeClient = hooks.newClient(root);
    if (!closeClient) return std::unexpected(closeClient.error());
    cleanups.Add(std::move(*closeClient));
  }

  if (!hooks.newApplication) {
    log::Debugf("No desktop application in this build; start-up ends here.");
    return Ok();
  }
  Result<Cleanup> closeApp = hooks.newApplication();
  if (!closeApp) return std::unexpected(closeApp.error());
  cleanups.Add(std::move(*closeApp));

  log::Debugf("Checking for existing singleton instance.");
  bool first = true;
  if (hooks.isSingleton) {
    Result<bool> r = hooks.isSingleton();
    if (!r) return std::unexpected(r.error());
    first = *r;
  }
  if (!first) {
    // Leaving runs the clean-ups; the application's Close ends the process with 0.
    log::Infof("Another instance is already running. Exiting.");
    return Ok();
  }
  if (hooks.initialize) {
    if (Status st = hooks.initialize(); !st) return st;
  }
  if (!hooks.openWindow) return Ok();
  if (Status st = hooks.openWindow(); !st) return st;
  log::Infof("Main window open; entering the main loop.");
  if (hooks.blockForever) {
    hooks.blockForever();
  } else {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  return Ok();
}

}  // namespace

std::optional<std::string> runSequence(const StartupHooks& hooks, bool install) {
  if (install) {
    // Install mode registers no clean-ups.
    try {
      installMode(hooks);
    } catch (...) {
      return describe(std::current_exception());
    }
    return std::nullopt;
  }
  ScopedCleanups cleanups;
  std::optional<std::string> failure;
  try {
    if (Status st = normalMode(hooks, cleanups); !st) failure = st.error().Text();
  } catch (...) {
    failure = describe(std::current_exception());
  }
  std::optional<std::string> cleanupFailure = cleanups.RunAll();
  return failure ? failure : cleanupFailure;
}

void crashHandler(const std::string& failure) {
  log::Errorf("PANIC: {}", failure);
  box::Fatalf("A critical error occurred: {}", failure);
}

int RunStartup(const StartupHooks& hooks, bool install) {
  log::Infof("VeyraConnect Client starting...");
  for (const std::string& notice : hooks.notices) log::Warnf("{}", notice);
  // From here on a failure that escapes the sequence reaches the crash handler, after
  // the clean-ups registered inside it have run.
  if (std::optional<std::string> failure = runSequence(hooks, install)) crashHandler(*failure);
  return 0;
}

}  // namespace veyra::client
