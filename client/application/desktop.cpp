#include "client/application/desktop.h"

#include <memory>

#include "client/application/app.h"
#include "client/application/icons.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

// The one application of the process; lives until the process ends.
VeyraApplication* theApp = nullptr;

}  // namespace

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
