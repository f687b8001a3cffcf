/*
 * Starts the program with posix_spawn, its standard output and error sent to two temporary files
 * and its input read from /dev/null. It then waits for the child and returns its exit code and the
 * contents of both files, deleting them. The child's environment is this process's, minus every
 * variable named in env, plus each env entry that has a value.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

extern char** environ;

namespace veyra::testing {

std::optional<ProcessResult> RunProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    // A variable is dropped when it begins with the name and '=', so removals and replacements
    // both drop it, while A does not match AB=1.
    for (const auto& [name, value] : env) replaced |= var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp and argv point into the strings of vars and argv_s, which must stay unchanged until
  // posix_spawn returns.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  char path[] = "/tmp/veyra-child-out-XXXXXX";
  char err_path[] = "/tmp/veyra-child-err-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const int err_fd = mkstemp(err_path);
  if (err_fd < 0) {
    close(fd);
    unlink(path);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's descriptors are closed whether or not the spawn worked, since only the child
  // needs them.
  close(fd);
  close(err_fd);
  if (rc != 0) {
    unlink(path);
    unlink(err_path);
    return std::nullopt;
  }
  int status = 0;
  // Waits again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  // A child ended by a signal reports 128 plus its number, so signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  unlink(path);
  std::ifstream err_in(err_path, std::ios::binary);
  std::stringstream err_ss;
  err_ss << err_in.rdbuf();
  r.err = err_ss.str();
  unlink(err_path);
  return r;
}

}  // namespace veyra::testing
