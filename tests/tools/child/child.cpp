/*
 * Runs a program as a child process with its standard output on a pipe, then reads that output
 * line by line, waits for the child, or kills it. Spawn sets up the pipe and the process. ReadLine
 * keeps leftover bytes in buffered_ between calls. Kill checks reaped_, so it sends nothing once
 * Wait or an earlier Kill has collected the exit status.
 */
#include "tests/tools/child/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace veyra::testing {

Result<std::unique_ptr<Child>> Child::Spawn(const std::vector<std::string>& argv) {
  int fds[2];
  // Both ends are close-on-exec. The child keeps only the copy that the dup2 action puts on its fd
  // 1, because dup2 clears the flag on the new descriptor.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes args[0] as a path and does no PATH lookup. It returns an error number
  // instead of setting errno.
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // Once posix_spawn has returned, the parent's write end is closed too. ReadLine can then see end
  // of output after the child, and anything it passed the pipe to, has exited.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(NewError("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  return std::unique_ptr<Child>(new Child(pid, fds[0]));
}

Child::~Child() {
  Kill();
  ::close(out_fd_);
}

Result<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes after the first newline stay in buffered_ for the next call.
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(NewError("no line from the child in time"));
    pollfd p{out_fd_, POLLIN, 0};
    // A poll that times out or fails loops back, and the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n <= 0) return Fail(NewError("the child's output ended"));
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so the loop checks every 10 ms until the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal gives 128 plus the signal number: SIGKILL (9) gives 137.
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0) return Fail(NewError("waitpid: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= until) return Fail(NewError("the child runs on"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::Kill() {
  // Once the status has been collected, no signal goes to that pid.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  // The blocking waitpid reaps the killed child, so no zombie is left.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

}  // namespace veyra::testing
