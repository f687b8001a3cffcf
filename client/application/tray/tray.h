// The tray icon and its menu.
//
// Facility is the platform's notification-area icon: Shell_NotifyIcon with a hidden
// window and its message loop on Windows; a StatusNotifierItem with its DBusMenu over the
// D-Bus session bus on Linux, when a tray host is registered there. SysTray is what the
// client does with it: the icon, the tooltip "Veyra Connect - Connect to VeyraConnect", a
// left click that opens the window, and the menu "Open App", "Disconnect", a separator,
// "Exit". The handlers are the application's actions, handed in as callbacks.
//
// While the tray is open (the shared flag isSystrayOpen), closing the window leaves the
// process running in the tray. The flag falls back to false when the tray ends: closed,
// its window destroyed, the user session ended, or, on Linux, when there is no tray host
// at all (closing the window then ends the program).
//
// Threads: OpenSysTray starts the "tray" thread, which runs the facility's loop; clicks
// and menu choices run their handlers there, one at a time. The ready handler runs on a
// thread of its own ("tray-ready"). closeSystray may be called from any thread.
//
// Ownership: the application owns its SysTray for the life of the process; the tray's
// handlers refer back to the application. Destroying a SysTray (tests) quits the tray and
// waits for its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/sync.h"

namespace veyra::app::tray {

inline constexpr const char* kTooltip = "Veyra Connect - Connect to VeyraConnect";

// Where the session stands, as the tooltip tells it once the user has started one.
enum class TooltipState { kConnecting, kConnected, kReconnecting, kDisconnected };
// "VeyraConnect - connected, 38 ms" (latencyMs < 0: no figure yet, "VeyraConnect -
// connected"), "VeyraConnect - reconnecting (attempt 2)", "VeyraConnect - connecting",
// "VeyraConnect - disconnected". Until the first session the tray shows kTooltip.
std::string StatusTooltip(TooltipState state, int attempt, int32_t latencyMs);

// One entry of the menu as the facility keeps it.
struct MenuEntry {
  int id = 0;  // > 0; separators too have one
  bool separator = false;
  std::string title;
  std::string tooltip;
};

class Facility {
 public:
  virtual ~Facility() = default;
  // Creates the tray and its icon, calls ready once they exist (on another thread), then
  // runs the loop on the calling thread until the tray ends, and calls exit then (also
  // when the user session ends). An error: the tray could not be set up at all; exit has
  // been called and ready has not.
  virtual Status Run(std::function<void()> ready, std::function<void()> exit) = 0;
  // The bytes of an .ico file; empty or undecodable bytes leave the icon empty.
  virtual void SetIcon(std::span<const uint8_t> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Called on the loop's thread each time the icon is clicked with the left button.
  virtual void SetLeftClick(std::function<void()> handler) = 0;
  // Appends an entry; onClick runs on the loop's thread when it is chosen. Returns its id.
  virtual int AddMenuItem(const std::string& title, const std::string& tooltip,
                          std::function<void()> onClick) = 0;
  virtual void AddSeparator() = 0;
  // Ends the tray: removes the icon, calls exit, ends the loop. Only the first call has
  // an effect. Any thread, also before or during Run.
  virtual void Quit() = 0;
  // The menu as built so far (tests, and hosts that ask for it).
  virtual std::vector<MenuEntry> Menu() const = 0;
};

using FacilityFactory = std::function<std::unique_ptr<Facility>()>;

// The platform's facility.
std::unique_ptr<Facility> NewPlatformFacility();

// What the tray's clicks do: the application's OpenWindow, disconnectFromConn and Close.
struct TrayActions {
  std::function<void()> openWindow;
  std::function<void()> disconnect;
  std::function<void()> close;
};

class SysTray {
 public:
  // isSystrayOpen: the flag shared with the application (false at first). icon: the
  // bytes of "icons/appicon.ico" (empty when they could not be read).
  SysTray(TrayActions actions, std::shared_ptr<std::atomic<bool>> isSystrayOpen,
          std::vector<uint8_t> icon, FacilityFactory factory = NewPlatformFacility);
  ~SysTray();
  SysTray(const SysTray&) = delete;
  SysTray& operator=(const SysTray&) = delete;

  // Starts the tray on its thread unless it is open; returns once the tray is up or has
  // given up (so that the flag then tells whether closing the window ends the program).
  void OpenSysTray();
  // Ends the tray unless it is closed.
  void closeSystray();
  bool IsOpen() const { return isSystrayOpen_->load(); }

  // The facility (tests); null before OpenSysTray.
  Facility* facility() const { return facility_.get(); }

  // The ready handler: icon, tooltip, left click and menu.
  void onTrayReady();

  // Shows text as the tooltip from now on, also in a tray opened later; a text equal to
  // the one shown changes nothing. Any thread.
  void SetStatusTooltip(const std::string& text);

 private:
  const TrayActions actions_;
  const std::shared_ptr<std::atomic<bool>> isSystrayOpen_;
  const std::vector<uint8_t> icon_;
  const FacilityFactory factory_;
  // Guards facility_ (replaced when the tray opens again) against SetStatusTooltip, and
  // the status texts.
  mutable std::mutex statusMu_;
  std::unique_ptr<Facility> facility_;
  bool ready_ = false;               // the facility's ready handler has run
  std::string status_;               // the latest status text; empty: none yet (kTooltip)
  std::string shown_;                // what the facility was last given
  std::shared_ptr<Signal> settled_;  // the tray is up, or gave up
  std::thread thread_;
};

// An icon's image as StatusNotifierItem carries it: ARGB32, network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// The uncompressed 32-bit images of an .ico file (PNG-compressed entries are left out);
// none for bytes that are not an icon file.
std::vector<Pixmap> IcoPixmaps(std::span<const uint8_t> ico);

// The .ico entry that fits a square of the given size best: its bytes (a PNG or a DIB
// with its AND mask) and its size; empty when none.
struct IcoImage {
  std::span<const uint8_t> bytes;
  int width = 0;
  int height = 0;
};
IcoImage BestIcoImage(std::span<const uint8_t> ico, int size);

}  // namespace veyra::app::tray
