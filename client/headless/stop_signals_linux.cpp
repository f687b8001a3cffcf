// Linux: a signal handler may do almost nothing, so it writes one byte into a pipe and a
// watcher thread (signals) turns that byte into the Signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "client/headless/stop_signals.h"
#include "shared/base/thread.h"

namespace veyra::headless {

namespace {

std::atomic<int> g_writeFd{-1};

constexpr char kStopByte = 1;
constexpr char kQuitByte = 0;

void onSignal(int) {
  const int saved = errno;
  const int fd = g_writeFd.load();
  if (fd >= 0) {
    const char c = kStopByte;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

struct StopOnSignals::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  std::thread watcher;
};

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Install(Signal& stop) {
  auto impl = std::make_unique<Impl>();
  if (::pipe2(impl->pipe, O_CLOEXEC) != 0) return Fail(NewError("pipe: {}", std::strerror(errno)));
  ::fcntl(impl->pipe[1], F_SETFL, O_NONBLOCK);
  g_writeFd.store(impl->pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl->oldInt);
  ::sigaction(SIGTERM, &sa, &impl->oldTerm);
  // Closing the terminal hangs the program up: that is a request to stop as well, and the
  // routes must go with it.
  ::sigaction(SIGHUP, &sa, &impl->oldHup);
  impl->watcher = std::thread([fd = impl->pipe[0], &stop] {
    SetThreadName("signals");
    for (;;) {
      char c = kQuitByte;
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuitByte) return;
      stop.Close();
    }
  });
  return std::unique_ptr<StopOnSignals>(new StopOnSignals(std::move(impl)));
}

StopOnSignals::StopOnSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopOnSignals::~StopOnSignals() {
  ::sigaction(SIGINT, &impl_->oldInt, nullptr);
  ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  ::sigaction(SIGHUP, &impl_->oldHup, nullptr);
  g_writeFd.store(-1);
  const char c = kQuitByte;
  (void)!::write(impl_->pipe[1], &c, 1);
  impl_->watcher.join();
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
}

}  // namespace veyra::headless
