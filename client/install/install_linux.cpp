/*
 * Linux side of install mode's platform steps: paths follow the XDG data folder, files are read
 * and written with POSIX calls that retry on EINTR, and OpenToRun sets mode 0755 with chmod,
 * because open's mode only applies when open creates the file. ProcessInstallContext fills the
 * context with a getenv lookup, the program's own path and a runner that always fails, since
 * nothing here starts a command. AddLauncher writes the icon and the .desktop entry, and it logs
 * the first failure rather than returning it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "client/install/install.h"
#include "client/install/platform.h"
#include "shared/log/log.h"

namespace veyra::install {
namespace {

namespace fs = std::filesystem;

// Folder and program: readable and runnable by everyone, writable by the owner only.
constexpr mode_t kMode = 0755;
// Base name of the icon and desktop entry files that AddLauncher writes.
constexpr const char* kProgramName = "veyra-connect";

Error pathError(std::string_view op, const std::string& path, int err) {
  return NewError("{} {}: {}", op, path, std::strerror(err));
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  // Reads 64 KiB at a time until read returns 0 at end of file, so an empty file yields an empty
  // string.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // An interrupted read is retried. Any other error closes the descriptor and fails, with errno
    // saved first because close may change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Creates the file or replaces the contents of an existing one (a running program file
// cannot be opened for writing: "text file busy").
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC empties an existing file in place. The mode only applies when the file is created, and
  // then after the umask, which is why OpenToRun sets 0755 separately.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop advances by what was written until all of
  // data is out.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(pathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // The result of close is checked too, so an error that is reported only at close still fails the
  // write.
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return Ok();
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  // A folder that already exists is not an error. ec carries errno-style values here, so strerror
  // gives their text.
  fs::create_directories(path, ec);
  if (ec) return Fail(pathError("mkdir", path, ec.value()));
  return Ok();
}

Status chmodTo(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(pathError("chmod", path, errno));
  return Ok();
}

std::string dataHome(const EnvLookup& env) {
  const std::string xdg = env("XDG_DATA_HOME").value_or("");
  // Only an absolute path counts, as the XDG base directory rules say.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = env("HOME").value_or("");
  // With HOME unset or empty the result is empty, which DataDir turns into an error.
  if (home.empty()) return {};
  // For example, HOME=/home/u gives /home/u/.local/share.
  return (fs::path(home) / ".local" / "share").string();
}

}  // namespace

CommandOutput RunCollectingOutput(const std::string& program, const std::vector<std::string>&) {
  CommandOutput out;
  // Always fails with empty output; the Linux launcher is written as files and needs no command.
  out.status = Fail(NewError("exec: \"{}\": not used on this platform", program));
  return out;
}

InstallContext ProcessInstallContext(const char* argv0) {
  InstallContext ctx;
  ctx.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // The running program itself: argv[0] may be a bare name found on PATH.
  std::error_code ec;
  // /proc/self/exe resolves to the absolute path of the running executable. If it cannot be read,
  // argv0 is used instead, or an empty string when argv0 is null.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ctx.program = ec ? std::string(argv0 != nullptr ? argv0 : "") : self.string();
  ctx.run = RunCollectingOutput;
  return ctx;
}

namespace platform {

const char* const kSystemName = "Linux";

Result<std::string> DataDir(const EnvLookup& env) {
  const std::string data = dataHome(env);
  if (data.empty()) return Fail("$XDG_DATA_HOME and $HOME are not defined");
  return data;
}

// For example, "/home/u/.local/share" becomes "/home/u/.local/share/veyra".
std::string AppDir(const std::string& dataDir) { return (fs::path(dataDir) / "veyra").string(); }

std::string InDir(const std::string& dir, const std::string& path) {
  // Only the file name of path is kept: "/tmp/x/veyra-connect" placed in "/opt/a" gives
  // "/opt/a/veyra-connect".
  return (fs::path(dir) / fs::path(path).filename()).string();
}

Status MakeDirs(const std::string& path) { return makeDirs(path); }
Result<std::string> ReadFile(const std::string& path) { return readFile(path); }
Status WriteProgram(const std::string& path, const std::string& data) {
  return writeFile(path, data, kMode);
}
Status OpenToRun(const std::string& path) { return chmodTo(path, kMode); }

void AddLauncher(const std::string& appDir, const std::string& exePath, const InstallContext& ctx) {
  // The entry in the applications folder is what desktops list.
  const std::string data = dataHome(ctx.env);
  const std::string icon = (fs::path(appDir) / (std::string(kProgramName) + ".png")).string();
  const std::string appsDir = (fs::path(data) / "applications").string();
  const std::string entryPath =
      (fs::path(appsDir) / (std::string(kProgramName) + ".desktop")).string();
  Status entry = Ok();
  // The icon is written only when the context holds PNG bytes, yet the entry's Icon key names the
  // icon path either way.
  if (!ctx.iconPng.empty()) {
    entry = writeFile(
        icon,
        std::string_view(reinterpret_cast<const char*>(ctx.iconPng.data()), ctx.iconPng.size()),
        0644);
  }
  // Each step runs only if the previous one succeeded, so the first failure is the one logged;
  // nothing is returned to the caller.
  if (entry) entry = makeDirs(appsDir);
  if (entry) entry = writeFile(entryPath, text::DesktopEntry(exePath, appDir, icon), 0644);
  if (!entry) log::Warnf("failed to create desktop entry: {}", entry.error());
}

}  // namespace platform

}  // namespace veyra::install
