#include "client/application/window/desktop.h"

#include <memory>

#include "client/application/pictures/icons.h"
#include "client/application/tray/tray.h"
#include "client/application/window/app.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

// The one application of the process; lives until the process ends. Set on the start-up
// thread before the single-instance guard and the tray start their threads.
VeyraApplication* theApp = nullptr;

// The application's tray: the platform tray with the application's actions.
class PlatformSysTray final : public VeyraSysTray {
 public:
  PlatformSysTray(VeyraApplication& app, std::shared_ptr<std::atomic<bool>> isSystrayOpen)
      : tray_(tray::TrayActions{[&app] { app.OpenWindow(); }, [&app] { app.disconnectFromConn(); },
                                [&app] { app.Close(); }},
              std::move(isSystrayOpen), ProgramIcons().appIconBytes) {}
  void OpenSysTray() override { tray_.OpenSysTray(); }
  void closeSystray() override { tray_.closeSystray(); }
  void SetStatusTooltip(const std::string& text) override { tray_.SetStatusTooltip(text); }

 private:
  tray::SysTray tray_;
};

}  // namespace

SysTrayFactory NewSysTrayFactory() {
  return [](VeyraApplication& app, std::shared_ptr<std::atomic<bool>> isSystrayOpen) {
    return std::unique_ptr<VeyraSysTray>(new PlatformSysTray(app, std::move(isSystrayOpen)));
  };
}

void ShowWindow() {
  if (theApp != nullptr) theApp->OpenWindow();
}

void LoadPictures() { ProgramIcons(); }

void WireDesktop(client::StartupHooks& hooks, ClientSource client, SysTrayFactory tray) {
  hooks.newApplication = [client = std::move(client),
                          tray = std::move(tray)]() -> Result<client::Cleanup> {
    core::VeyraClient* session = client ? client() : nullptr;
    if (session == nullptr) return Fail(NewError("the window has no tunnel session to show"));
    theApp = new VeyraApplication(*session);  // never freed: the process ends through Close
    theApp->SetSysTrayFactory(tray);
    return client::Cleanup([] { theApp->Close(); });
  };
  hooks.initialize = []() -> Status {
    theApp->Initialize();
    return Ok();
  };
  hooks.openWindow = []() -> Status {
    if (Status st = theApp->InitToolkit(); !st) {
      // Without a window this program has nothing to show: a fatal notice (exit code -2).
      // Returned as an error, start-up's clean-up would run the application's Close first
      // and end the process with 0, as if all had gone well.
      log::Errorf("[APP] Failed to open the main window: {}", st.error());
      client::crashHandler(st.error().Text());
    }
    theApp->OpenWindow();
    return Ok();
  };
  // The window toolkit's loop runs on the main thread: that is where start-up blocks.
  hooks.blockForever = [] { theApp->RunMainLoop(); };
}

}  // namespace veyra::app
