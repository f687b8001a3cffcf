// Windows: the console control handler runs on a thread the system starts for it, so it
// may close the Signal itself. A program started without a console joins its parent's or
// makes one, so that Ctrl+C reaches the handler at all. For closing the console window (and logoff
// or shutdown) the process ends when the handler returns, so the handler waits a little for the
// clean-up.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/headless/stop_signals.h"

namespace veyra::headless {

namespace {

std::atomic<Signal*> g_stop{nullptr};
std::atomic<bool> g_released{false};
// Handlers running right now: removing the handler does not wait for one that already
// started, so the destructor does, before the Signal it points at can go away.
std::atomic<int> g_inFlight{0};

struct InFlight {
  InFlight() { g_inFlight.fetch_add(1); }
  ~InFlight() { g_inFlight.fetch_sub(1); }
};

BOOL WINAPI onConsoleEvent(DWORD event) {
  InFlight running;
  Signal* stop = g_stop.load();
  if (stop == nullptr) return FALSE;
  stop->Close();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system allows a few seconds; the adapter and routes should be gone by then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!g_released.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return TRUE;
}

// The program is built for the GUI subsystem, so it starts without a console, and without
// one no Ctrl+C ever reaches the handler. Join the console of whoever started it (cmd,
// PowerShell), or make one. The standard handles it inherited (a file, a pipe) stay where
// they were: making or joining a console would point them at the console instead.
void ensureConsole() {
  if (GetConsoleWindow() != nullptr) return;
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE inherited[3];
  for (int i = 0; i < 3; ++i) inherited[i] = GetStdHandle(which[i]);
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole()) return;
  for (int i = 0; i < 3; ++i) {
    if (inherited[i] != nullptr && inherited[i] != INVALID_HANDLE_VALUE) {
      SetStdHandle(which[i], inherited[i]);
    }
  }
}

}  // namespace

struct StopOnSignals::Impl {};

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Install(Signal& stop) {
  g_released.store(false);
  g_stop.store(&stop);
  ensureConsole();
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    g_stop.store(nullptr);
    return Fail(NewError("SetConsoleCtrlHandler failed (error {})", GetLastError()));
  }
  return std::unique_ptr<StopOnSignals>(new StopOnSignals(std::make_unique<Impl>()));
}

StopOnSignals::StopOnSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopOnSignals::~StopOnSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  g_stop.store(nullptr);
  g_released.store(true);
  while (g_inFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace veyra::headless
