// VeyraConnect client entry point: reads the settings, then runs start-up (startup.h).
#include <cstdio>
#include <string>

#include "client/application/desktop.h"
#include "client/core/client.h"
#include "client/core/tunnel_factory.h"
#include "client/headless/headless.h"
#include "client/process_init.h"
#include "client/settings.h"
#include "client/startup.h"
#include "shared/constant/constant.h"
#include "shared/log/log.h"

namespace {

// Command-line errors go to standard error; standard output carries only the log.
void printTo(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veyra;
  Result<settings::Settings> parsed =
      settings::Parse(settings::ProcessArgs(argc, argv), settings::ProcessEnv);
  if (!parsed) {
    printTo(stderr, "veyra-connect: " + parsed.error().Text() + "\n" + settings::Usage());
    return 2;
  }
  if (parsed->help) {
    printTo(stdout, settings::Usage());
    return 0;
  }
  settings::SetCurrent(*parsed);

  if (settings::Current().headless && !settings::Current().install) {
    // No window, tray or boxes: connect, report, and end on SIGINT / SIGTERM.
    log::Infof("VeyraConnect Client starting...");
    for (const std::string& notice : client::ProcessInitNotices()) log::Warnf("{}", notice);
    headless::Options opts;
    opts.endpoint = settings::Current().ServerEndpoint();
    return headless::RunHeadless(opts, core::NativeTunnelFactory());
  }

  // The steps other modules provide are wired here as they are built: the installer
  // (installVeyraConnect), the update check (checkForUpdates) and the single-instance
  // guard (isSingleton). Until then start-up skips them.
  client::StartupHooks hooks;
  hooks.notices = client::ProcessInitNotices();
  // The tunnel session: one per process, holding the root context; start-up's clean-up
  // closes it (connection, adapter and routes). It lives until the process ends.
  std::unique_ptr<core::VeyraClient> session;
  hooks.newClient = [&session](const ContextPtr& root) -> Result<client::Cleanup> {
    session = std::make_unique<core::VeyraClient>(root, core::NativeTunnelFactory());
    return client::Cleanup([&session] { (void)session->Close(); });
  };
  // The window's pictures are part of the program: decoded before start-up proper, so a
  // broken build stops here (exit code 2) before anything is shown.
  app::LoadPictures();
  // The desktop application over that session: newApplication, initialize (statistics
  // model, page, update callback; the tray through the factory, none yet), openWindow and
  // the window loop on the main task.
  app::WireDesktop(
      hooks, [&session] { return session.get(); }, app::SysTrayFactory{});
  return client::RunStartup(hooks, settings::Current().install);
}
