#include "server/version_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::server {

namespace {

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, type, body.size(), body);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string VersionResponse(std::string_view head, std::string_view version) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return response("400 Bad Request", "text/plain", "bad request\n");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (method != "GET") return response("405 Method Not Allowed", "text/plain", "GET only\n");
  if (target != "/version") return response("404 Not Found", "text/plain", "not found\n");
  const nlohmann::json body = {{"version", std::string(version)}};
  // Bytes that are not UTF-8 are replaced rather than thrown over: the reply still goes out.
  return response("200 OK", "application/json",
                  body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::unique_ptr<VersionService>> VersionService::Start(const IP& host, uint16_t port,
                                                              std::string version) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v4 = host.Empty() || host.IsV4();
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    if (!host.Empty()) std::memcpy(&sin->sin_addr, host.To4().Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, host.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(NewError("version service socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(NewError("version service on port {}: {}", port, std::strerror(err)));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  UDPAddr local;
  local.ip = host;
  local.port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Fail(NewError("eventfd: {}", std::strerror(errno)));
  }
  std::unique_ptr<VersionService> s(new VersionService(fd, wake, local, std::move(version)));
  s->acceptThread_ = std::thread([p = s.get()] {
    SetThreadName("srv-version");
    p->acceptLoop();
  });
  return s;
}

VersionService::VersionService(int fd, int wakeFd, UDPAddr local, std::string version)
    : fd_(fd), wakeFd_(wakeFd), local_(std::move(local)), version_(std::move(version)) {}

VersionService::~VersionService() {
  Stop();
  ::close(fd_);
  ::close(wakeFd_);
}

void VersionService::Stop() {
  if (stopped_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mu_);
  for (int c : active_) ::shutdown(c, SHUT_RDWR);
  idle_.wait(lock, [&] { return active_.empty(); });
}

void VersionService::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Errorf("[SERVER] Version service poll: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents != 0 || stopped_.load()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (active_.size() >= kMaxConnections) {
        ::close(c);
        continue;
      }
      active_.insert(c);
    }
    std::thread([this, c] {
      SetThreadName("srv-http");
      serve(c);
      std::lock_guard lock(mu_);
      active_.erase(c);
      ::close(c);
      idle_.notify_all();
    }).detach();
  }
}

void VersionService::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      writeAll(fd, response("431 Request Header Fields Too Large", "text/plain", "too large\n"));
      return;
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // peer gone, time-out or shutdown: nothing to answer
    head.append(buf, static_cast<size_t>(n));
  }
  writeAll(fd, VersionResponse(head, version_));
}

}  // namespace veyra::server
