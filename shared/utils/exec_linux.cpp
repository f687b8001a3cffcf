/*
 * Runs system programs on Linux. LookPath finds the executable, then ExecCommand spawns it with
 * posix_spawn, its input from /dev/null and both output streams into one pipe. It reads that pipe
 * to its end, reaps the child with waitpid and turns the wait status into an error. FdGuard and
 * SpawnSetup release the pipe ends and spawn objects on every return.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/log/log.h"
#include "shared/utils/exec.h"

extern char** environ;

namespace veyra::utils {

namespace {

Error errnoError(int err) { return Error(std::strerror(err)); }

// Only a regular file this process may execute counts, so directories with the execute bit set are
// passed over.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor on every way out.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<std::string> LookPath(std::string_view program) {
  if (program.empty()) return std::nullopt;
  const std::string name(program);
  // A name with a slash is used as the path it is, and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon give a last empty entry: for "/bin:" the loop tries /bin, then
  // start is 5, equal to the size, and "." is tried.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Status ExecCommand(std::string_view program, const std::vector<std::string>& args) {
  log::Debugf("Running command: {}", CommandLineText(program, args));

  const auto path = LookPath(program);
  if (!path) {
    return Fail(NewError("exec: \"{}\": executable file not found in $PATH", program));
  }

  // One pipe takes both output streams; its read end never reaches the child.
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except where the file actions dup2 the write end
  // onto descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Wrap(errnoError(errno), "pipe"));
  FdGuard out_r{fds[0]};
  FdGuard out_w{fds[1]};

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.fd, STDERR_FILENO);
  // The child starts with default signal handling and nothing blocked, whatever this
  // process did with SIGPIPE or its own masks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string arg0(program);
  argv.push_back(arg0.data());
  // posix_spawn takes non-const char pointers, so the arguments are copied into writable strings
  // that live until the call returns.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  ::close(out_w.fd);
  out_w.fd = -1;
  if (rc != 0) {
    // posix_spawn returns its error number rather than setting errno.
    return Fail(Error::Wrap(errnoError(rc), fmt::format("fork/exec {}", *path)));
  }

  // Drain the output to its end so that a talkative child never blocks on a full pipe.
  char sink[4096];
  for (;;) {
    const ssize_t n = ::read(out_r.fd, sink, sizeof sink);
    if (n > 0) continue;
    // EINTR retries; end of file or any other read error ends the drain.
    if (n < 0 && errno == EINTR) continue;
    break;
  }

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return Fail(Error::Wrap(errnoError(errno), "wait"));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail(NewError("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return Fail(NewError("signal: {}", name != nullptr ? name : "unknown"));
  }
  // Neither exited nor signalled: the raw status is reported.
  return Fail(NewError("exit status {}", status));
}

}  // namespace veyra::utils
