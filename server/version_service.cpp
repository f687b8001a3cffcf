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
  {
    std::lock_guard lock(mu_);  // the accept loop may wait for a slot
  }
  idle_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mu_);
  for (int c : active_) ::shutdown(c, SHUT_RDWR);
  idle_.wait(lock, [&] { return active_.empty(); });
}

bool VersionService::waitForSlot() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] {
    return stopped_.load() || active_.size() < static_cast<size_t>(kMaxConnections);
  });
  return !stopped_.load();
}

void VersionService::acceptLoop() {
  for (;;) {
    // With every slot taken, new connections wait in the listen queue until one frees
    // (at most the head deadline away).
    if (!waitForSlot()) return;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Errorf("[SERVER] Version service poll: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents != 0 || stopped_.load()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The peer's address without its port; IPv4-mapped and plain IPv4 count alike.
    std::string key;
    if (peer.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
      key.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (peer.ss_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      const auto* b = reinterpret_cast<const char*>(&sin6->sin6_addr);
      key.assign(IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) ? std::string(b + 12, 4)
                                                        : std::string(b, 16));
    }
    {
      std::lock_guard lock(mu_);
      int& mine = perAddress_[key];
      if (mine >= kMaxPerAddress) {
        ::close(c);
        continue;
      }
      ++mine;
      active_.insert(c);
    }
    std::thread([this, c, key] {
      SetThreadName("srv-http");
      serve(c);
      std::lock_guard lock(mu_);
      active_.erase(c);
      if (auto it = perAddress_.find(key); it != perAddress_.end() && --it->second <= 0) {
        perAddress_.erase(it);
      }
      ::close(c);
      idle_.notify_all();
    }).detach();
  }
}

void VersionService::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // One deadline for the whole head, however slowly it trickles in.
  const auto deadline = std::chrono::steady_clock::now() + kHeadDeadline;
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      writeAll(fd, response("431 Request Header Fields Too Large", "text/plain", "too large\n"));
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;  // too slow: closed without an answer
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;  // peer gone or shutdown: nothing to answer
    head.append(buf, static_cast<size_t>(n));
  }
  writeAll(fd, VersionResponse(head, version_));
}

}  // namespace veyra::server
