/*
 * Linux form of the single-instance TCP layer, built on POSIX sockets. Listen sets up a
 * non-blocking IPv4 listening socket and an eventfd. LinuxListener::Accept polls both, so that
 * Shutdown on another thread can wake it. LinuxConn wraps a connected socket and uses poll with a
 * deadline for each read. Dial starts a non-blocking connect, waits for it with poll until the
 * time-out, then makes the socket blocking. Error texts carry the operation and both addresses.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/application/singleton/loopback_tcp.h"

namespace veyra::app::tcp {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// Only dotted IPv4 text is accepted; host names are not resolved.
Result<sockaddr_in> makeAddr(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return Fail(NewError("address {}: not an IPv4 address", host));
  }
  return a;
}

std::string sockName(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  // A failed lookup gives "?" instead of an error, so an error text can still be built.
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 ? addrText(a) : std::string("?");
}

int msUntil(Clock::time_point deadline) {
  // Rounding up keeps the wait from ending just before the deadline. The clamp to 1,000,000 ms
  // keeps the value inside poll's int; callers loop when poll returns early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

class LinuxConn final : public Conn {
 public:
  // Both addresses are captured at construction, so error texts still name them after the peer has
  // gone.
  explicit LinuxConn(int fd) : fd_(fd), local_(sockName(fd, false)), remote_(sockName(fd, true)) {}
  ~LinuxConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, msUntil(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(opError("read", errnoText(errno)));
      if (rc == 0) {
        // A zero return can come from the clamped wait before the deadline, so the clock is
        // checked again before reporting a time-out.
        if (Clock::now() < deadline) continue;
        return Fail(opError("read", "i/o timeout"));
      }
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(opError("read", errnoText(errno)));
      // Zero bytes count as end of stream only for a non-empty buffer; an empty buffer reads 0
      // legitimately.
      if (n == 0 && !buf.empty()) return Fail(ErrEOF());
      return static_cast<size_t>(n);
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(opError("write", errnoText(errno)));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  // Only the sending side closes, so the peer sees end of stream while this end can still read the
  // reply.
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  Error opError(std::string_view op, std::string_view why) const {
    return NewError("{} tcp {}->{}: {}", op, local_, remote_, why);
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
};

class LinuxListener final : public Listener {
 public:
  LinuxListener(int fd, int wake, uint16_t port, std::string addr)
      : fd_(fd), wake_(wake), port_(port), addr_(std::move(addr)) {}
  ~LinuxListener() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      // The flag is checked before waiting, so a Shutdown that has already happened is seen even
      // if its wake-up was consumed earlier.
      if (shut_.load()) return Fail(ErrClosedConn());
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // There is no time-out; only a connection or the eventfd written by Shutdown ends the wait.
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(NewError("accept tcp {}: {}", addr_, errnoText(errno)));
      if (shut_.load()) return Fail(ErrClosedConn());
      // Wake-ups that bring no readable listening socket go round again and re-check the flag.
      if ((p[0].revents & POLLIN) == 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // The peer gave up between poll and accept: wait for the next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return Fail(NewError("accept tcp {}: {}", addr_, errnoText(errno)));
      }
      // accept4 is given no SOCK_NONBLOCK, so the new connection is in blocking mode, and
      // LinuxConn::Read depends on poll for its deadline.
      return std::unique_ptr<Conn>(new LinuxConn(c));
    }
  }

  void Shutdown() override {
    // exchange lets only the first call write to the eventfd, which makes repeated calls harmless.
    if (shut_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

  uint16_t Port() const override { return port_; }

 private:
  const int fd_;
  const int wake_;
  const uint16_t port_;
  const std::string addr_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port, int backlog) {
  const std::string where = fmt::format("{}:{}", host, port);
  Result<sockaddr_in> addr = makeAddr(host, port);
  if (!addr) return Fail(Error::Wrap(addr.error(), fmt::format("listen tcp {}", where)));
  // Non-blocking, so that a connection that vanishes between poll and accept never
  // blocks the accepting thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(NewError("listen tcp {}: socket: {}", where, errnoText(errno)));
  // SO_REUSEADDR lets the port be bound again while connections of an instance that has
  // ended sit in TIME_WAIT. Linux still refuses a second socket listening on the same
  // address, so the address keeps belonging to one listener.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(NewError("listen tcp {}: setsockopt: {}", where, errnoText(err)));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(NewError("listen tcp {}: bind: {}", where, errnoText(err)));
  }
  if (::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(NewError("listen tcp {}: listen: {}", where, errnoText(err)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(NewError("listen tcp {}: eventfd: {}", where, errnoText(err)));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  // When port 0 was asked for, this reads back the port the system chose, so Port() and the error
  // texts show the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<Listener>(
      new LinuxListener(fd, wake, ntohs(bound.sin_port), addrText(bound)));
}

Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  const std::string where = fmt::format("{}:{}", host, port);
  Result<sockaddr_in> addr = makeAddr(host, port);
  if (!addr) return Fail(Error::Wrap(addr.error(), fmt::format("dial tcp {}", where)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(NewError("dial tcp {}: socket: {}", where, errnoText(errno)));
  auto fail = [&](std::string why) -> Result<std::unique_ptr<Conn>> {
    ::close(fd);
    return Fail(NewError("dial tcp {}: {}", where, why));
  };
  // A connect on loopback can finish at once (return 0), in which case the wait below is skipped.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + errnoText(errno));
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      // POLLOUT means the connect has ended, whether it succeeded or failed; SO_ERROR below tells
      // which.
      const int rc = ::poll(&p, 1, msUntil(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail("connect: " + errnoText(errno));
      if (rc == 0) {
        if (Clock::now() < deadline) continue;
        return fail("i/o timeout");
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail("connect: " + errnoText(err));
  }
  // Blocking from here on: writes are tiny and reads wait with poll.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<Conn>(new LinuxConn(fd));
}

}  // namespace veyra::app::tcp
