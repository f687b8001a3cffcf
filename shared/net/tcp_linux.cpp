#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"
#include "shared/net/tcp.h"
#include "shared/net/tcp_impl.h"

namespace veyra::net::tcp {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Milliseconds for poll until deadline (0 once it has passed).
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events` (true) or deadline passes (false).
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, msUntil(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Fail(Error(errnoText(errno)));
    if (rc == 0 && Clock::now() >= deadline) return false;
  }
}

// A socket of sa's family. Non-blocking, so that a connection that vanishes between poll
// and accept never blocks the accepting thread, and so that a dial can give up at its
// time-out.
Result<int> openFor(const SockAddr& sa) {
  sa_family_t family = AF_INET;
  std::memcpy(&family, sa.raw, sizeof(family));
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(NewError("socket: {}", errnoText(errno)));
  return fd;
}

class LinuxConn final : public detail::ConnBase {
 public:
  explicit LinuxConn(int fd) : ConnBase(static_cast<uintptr_t>(fd)), fd_(fd) {}
  ~LinuxConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override {
    for (;;) {
      Result<bool> ready = waitFor(fd_, POLLIN, deadline);
      if (!ready) return Fail(opError("read", ready.error().Text()));
      if (!*ready) return Fail(opError("read", "i/o timeout"));
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(opError("read", errnoText(errno)));
      if (n == 0 && !buf.empty()) return Fail(ErrEOF());
      return static_cast<size_t>(n);
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Fail(opError("write", "i/o timeout"));
      if (n < 0) return Fail(opError("write", errnoText(errno)));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  void SetWriteTimeout(std::chrono::milliseconds timeout) override {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
};

class LinuxListener final : public detail::ListenerBase {
 public:
  LinuxListener(int fd, int wake)
      : ListenerBase(static_cast<uintptr_t>(fd)), fd_(fd), wake_(wake) {}
  ~LinuxListener() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (shut()) return Fail(ErrClosedConn());
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(acceptError(errnoText(errno)));
      if (shut()) return Fail(ErrClosedConn());
      if ((p[0].revents & POLLIN) == 0) continue;
      // Accepted sockets block (Linux does not pass O_NONBLOCK on); reads wait with poll.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // The peer gave up between poll and accept: wait for the next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return Fail(acceptError(errnoText(errno)));
      }
      return std::unique_ptr<Conn>(new LinuxConn(c));
    }
  }

  void Shutdown() override {
    if (markShut()) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

 private:
  const int fd_;
  const int wake_;
};

}  // namespace

Result<std::unique_ptr<Listener>> detail::ListenOn(const SockAddr& sa, int backlog) {
  Result<int> opened = openFor(sa);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  auto fail = [&](std::string_view step, int err) -> Result<std::unique_ptr<Listener>> {
    ::close(fd);
    return Fail(NewError("{}: {}", step, errnoText(err)));
  };
  // SO_REUSEADDR lets the port be bound again while connections of a process that has
  // ended sit in TIME_WAIT. Linux still refuses a second socket listening on the same
  // address, so the address keeps belonging to one listener.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return fail("setsockopt", errno);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(sa.raw), sa.len) != 0) {
    return fail("bind", errno);
  }
  if (::listen(fd, backlog) != 0) return fail("listen", errno);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno);
  return std::unique_ptr<Listener>(new LinuxListener(fd, wake));
}

Result<std::unique_ptr<Conn>> detail::DialTo(const SockAddr& sa,
                                             std::chrono::milliseconds timeout) {
  Result<int> opened = openFor(sa);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  auto fail = [&](std::string why) -> Result<std::unique_ptr<Conn>> {
    ::close(fd);
    return Fail(Error(std::move(why)));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(sa.raw), sa.len) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + errnoText(errno));
    Result<bool> ready = waitFor(fd, POLLOUT, Clock::now() + timeout);
    if (!ready) return fail("connect: " + ready.error().Text());
    if (!*ready) return fail("i/o timeout");
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail("connect: " + errnoText(err));
  }
  // Blocking from here on: writes are small and reads wait with poll.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<Conn>(new LinuxConn(fd));
}

}  // namespace veyra::net::tcp
