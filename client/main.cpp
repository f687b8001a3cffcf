// VeyraConnect client entry point: reads the settings, then runs start-up (startup.h).
#include <cstdio>
#include <string>

#include "client/application/desktop.h"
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
  // The built-in pictures are decoded before anything else: a broken build stops here.
  app::LoadPictures();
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

  // The steps other modules provide are wired here as they are built: the installer
  // (installVeyraConnect), the update check (checkForUpdates), the tunnel session
  // (newClient) and the single-instance guard (isSingleton). Until then start-up skips
  // them.
  client::StartupHooks hooks;
  // The desktop application: newApplication, initialize, openWindow and the main loop.
  app::WireDesktop(hooks, nullptr, {});
  return client::RunStartup(hooks, settings::Current().install);
}
