// VeyraConnect client entry point: reads the settings, then runs start-up (startup.h).
#include <cstdio>
#include <string>
#include <vector>

#include "client/application/singleton/singleton.h"
#include "client/application/update/version.h"
#include "client/application/window/desktop.h"
#include "client/core/client.h"
#include "client/core/resume_watch.h"
#include "client/core/tunnel_factory.h"
#include "client/headless/headless.h"
#include "client/install/install.h"
#include "client/install/veyra_desktop_icons_embedded.h"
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

// Desktop integration: install mode, the update check and the single-instance guard.
namespace veyra::desktop {

std::vector<uint8_t> EmbeddedIcon(std::string_view path) {
  const auto bytes = desktop_icons::Find(path);
  if (!bytes) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

void WireDesktopIntegration(client::StartupHooks& hooks, const char* argv0) {
  hooks.installVeyraConnect = [argv0]() -> Status {
    install::InstallContext ctx = install::ProcessInstallContext(argv0);
    const std::vector<uint8_t> png = EmbeddedIcon("icons/appicon.png");
    ctx.iconPng = png;
    return install::installVeyraConnect(ctx);
  };
  hooks.checkForUpdates = []() -> Status {
    app::UpdateCheckOptions opts;
    opts.url = settings::Current().version_url;
    opts.downloadSite = settings::Current().download_site;
    (void)app::CheckForUpdates(opts);  // a failed check only logs; a new version ends here
    return Ok();
  };
  hooks.isSingleton = []() -> Result<bool> {
    app::SingletonOptions opts;
    opts.port = settings::Current().singleton_port;
    // A signal opens or raises the application's window.
    return app::IsSingleton([] { app::ShowWindow(); }, opts);
  };
  // A build without the window still reaches the guard: the application is then only its
  // owner, and start-up ends after it. The window's wiring replaces this.
  hooks.newApplication = []() -> Result<client::Cleanup> { return client::Cleanup(); };
}

}  // namespace veyra::desktop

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
    opts.reconnect = !settings::Current().noReconnect;
    opts.client.watchNetwork = core::WatchNetwork;
    opts.client.watchResume = core::WatchResume;
    return headless::RunHeadless(opts, core::NativeTunnelFactory());
  }

  // The steps of start-up: the installer (installVeyraConnect), the update check
  // (checkForUpdates), the single-instance guard (isSingleton), then the tunnel session and
  // the desktop application below.
  client::StartupHooks hooks;
  hooks.notices = client::ProcessInitNotices();
  desktop::WireDesktopIntegration(hooks, argc > 0 ? argv[0] : nullptr);
  // The tunnel session: one per process, holding the root context; start-up's clean-up
  // closes it (connection, adapter and routes). It lives until the process ends.
  std::unique_ptr<core::VeyraClient> session;
  hooks.newClient = [&session](const ContextPtr& root) -> Result<client::Cleanup> {
    core::ClientOptions options;
    options.watchNetwork = core::WatchNetwork;
    options.watchResume = core::WatchResume;
    session = std::make_unique<core::VeyraClient>(root, core::NativeTunnelFactory(), options);
    return client::Cleanup([&session] { (void)session->Close(); });
  };
  // The window's pictures are part of the program: decoded before start-up proper, so a
  // broken build stops here (exit code 2) before anything is shown.
  app::LoadPictures();
  // The desktop application over that session: newApplication, initialize (tray,
  // statistics model, page, update callback), openWindow and the window loop on the main
  // task.
  app::WireDesktop(
      hooks, [&session] { return session.get(); }, app::NewSysTrayFactory());
  return client::RunStartup(hooks, settings::Current().install);
}
