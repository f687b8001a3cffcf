// Install mode's steps in order; what differs by system is in platform.h.
#include "client/install/install.h"

#include "client/install/platform.h"
#include "shared/log/log.h"

namespace veyra::install {

Status installVeyraConnect(const InstallContext& ctx) {
  const Result<std::string> data = platform::DataDir(ctx.env);
  // Errors from these steps are returned as they are; only InstallApplication wraps its failures
  // with the step's name.
  if (!data) return Fail(data.error());
  log::Debugf("AppDataDir: {}", *data);
  const std::string appDir = platform::AppDir(*data);
  log::Debugf("Target installation directory: {}", appDir);
  if (Status st = platform::MakeDirs(appDir); !st) return st;
  // The folder is made runnable right after it is made and before the program is written into it,
  // so a failure here leaves no copy behind.
  if (Status st = platform::OpenToRun(appDir); !st) return st;

  log::Debugf("Reading current executable from: {}", ctx.program);
  Result<std::string> bytes = platform::ReadFile(ctx.program);
  if (!bytes) return Fail(bytes.error());
  const std::string target = platform::InDir(appDir, ctx.program);
  log::Debugf("Writing executable to: {}", target);
  if (Status st = platform::WriteProgram(target, *bytes); !st) return st;
  if (Status st = platform::OpenToRun(target); !st) return st;

  log::Debugf("Calling platform-specific installer.");
  // The copy's path, not ctx.program, is passed on, so InstallApplication's own read and write act
  // on the installed file.
  return InstallApplication(appDir, target, ctx);
}

Status InstallApplication(const std::string& appDir, const std::string& exePath,
                          const InstallContext& ctx) {
  log::Infof("Installing {} application: {}", platform::kSystemName, exePath);
  if (Status st = platform::MakeDirs(appDir); !st) {
    return Fail(Error::Wrap(st.error(), "failed to create app dir"));
  }
  Result<std::string> bytes = platform::ReadFile(exePath);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "failed to read app file"));
  const std::string copy = platform::InDir(appDir, exePath);
  if (Status st = platform::WriteProgram(copy, *bytes); !st) {
    return Fail(Error::Wrap(st.error(), "failed to copy app file to install dir"));
  }
  // AddLauncher returns nothing to check: a launcher that cannot be made does not fail the
  // install, and the success line is still logged.
  platform::AddLauncher(appDir, exePath, ctx);
  log::Infof("Application installed successfully to {}", appDir);
  return Ok();
}

}  // namespace veyra::install
