// The seam between the application and its tray controller. The application creates the
// tray in Initialize through a factory it was given (none: no tray on this build or
// platform), opens it there and closes it in Close; when the window is destroyed it reads
// the shared open flag to decide whether the process goes on in the tray.
//
// Ownership: the application owns the tray; the tray keeps a reference to the
// application (both live until the process ends) and shares the open flag with it.
// Thread safety: OpenSysTray runs on the start-up thread; closeSystray on whichever
// thread calls the application's Close; the flag is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace veyra::app {

class VeyraApplication;

class VeyraSysTray {
 public:
  virtual ~VeyraSysTray() = default;
  // Starts the tray on a thread of its own unless it is open already; sets the flag.
  virtual void OpenSysTray() = 0;
  // Ends the tray unless it is closed already; clears the flag.
  virtual void closeSystray() = 0;
  // The session's state and latency as the icon's tooltip. Any thread.
  virtual void SetStatusTooltip(const std::string& /*text*/) {}
};

// Makes the tray for app with the shared open flag (initially false).
using SysTrayFactory = std::function<std::unique_ptr<VeyraSysTray>(
    VeyraApplication& app, std::shared_ptr<std::atomic<bool>> isSystrayOpen)>;

}  // namespace veyra::app
