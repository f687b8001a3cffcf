#include "server/version_service.h"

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
  Result<std::unique_ptr<net::tcp::Listener>> listener =
      net::tcp::Listen(UDPAddr{host, port}, /*backlog=*/64);
  if (!listener) return Fail(Error::Wrap(listener.error(), "version service"));
  const UDPAddr local{host, (*listener)->Port()};
  std::unique_ptr<VersionService> s(
      new VersionService(std::move(*listener), local, std::move(version)));
  s->acceptThread_ = std::thread([p = s.get()] {
    SetThreadName("srv-version");
    p->acceptLoop();
  });
  return s;
}

VersionService::VersionService(std::unique_ptr<net::tcp::Listener> listener, UDPAddr local,
                               std::string version)
    : listener_(std::move(listener)), local_(std::move(local)), version_(std::move(version)) {}

VersionService::~VersionService() { Stop(); }

void VersionService::Stop() {
  if (stopped_.exchange(true)) return;
  listener_->Shutdown();
  {
    std::lock_guard lock(mu_);  // the accept loop may wait for a slot
  }
  idle_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mu_);
  for (net::tcp::Conn* c : active_) c->Shutdown();
  idle_.wait(lock, [&] { return active_.empty(); });
}

bool VersionService::waitForSlot() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] {
    return stopped_.load() || active_.size() < static_cast<size_t>(kMaxConnections);
  });
  return !stopped_.load();
}

bool VersionService::admit(net::tcp::Conn* conn, const std::string& key) {
  std::lock_guard lock(mu_);
  int& mine = perAddress_[key];
  if (mine >= kMaxPerAddress) return false;
  ++mine;
  active_.insert(conn);
  return true;
}

void VersionService::release(std::unique_ptr<net::tcp::Conn> conn, const std::string& key) {
  // Under the lock: Stop may be shutting the connections in active_ down, and once
  // active_ is empty it may return and the service may go.
  std::lock_guard lock(mu_);
  active_.erase(conn.get());
  if (auto it = perAddress_.find(key); it != perAddress_.end() && --it->second <= 0) {
    perAddress_.erase(it);
  }
  conn.reset();
  idle_.notify_all();
}

void VersionService::acceptLoop() {
  for (;;) {
    // With every slot taken, new connections wait in the listen queue until one frees
    // (at most the head deadline away).
    if (!waitForSlot()) return;
    Result<std::unique_ptr<net::tcp::Conn>> accepted = listener_->Accept();
    if (!accepted) {
      if (stopped_.load() || Is(accepted.error(), ErrClosedConn())) return;
      // Out of descriptors or memory for the moment: a pause instead of a busy loop,
      // and the service goes on once the system has room again.
      log::Errorf("[SERVER] Version service: {}", accepted.error());
      std::unique_lock lock(mu_);
      idle_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopped_.load(); });
      continue;
    }
    // The peer's address without its port; IPv4-mapped and plain IPv4 count alike.
    const IP peer = (*accepted)->RemoteIP();
    const std::string key(reinterpret_cast<const char*>(peer.Bytes().data()), peer.Size());
    std::unique_ptr<net::tcp::Conn> conn = std::move(*accepted);
    if (!admit(conn.get(), key)) continue;  // closed at once
    std::thread([this, c = std::move(conn), key]() mutable {
      SetThreadName("srv-http");
      serve(*c);
      release(std::move(c), key);
    }).detach();
  }
}

void VersionService::serve(net::tcp::Conn& conn) {
  conn.SetWriteTimeout(std::chrono::seconds(5));
  auto reply = [&](std::string_view text) {
    (void)conn.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // One deadline for the whole head, however slowly it trickles in.
  const auto deadline = net::tcp::Clock::now() + kHeadDeadline;
  std::string head;
  uint8_t buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      reply(response("431 Request Header Fields Too Large", "text/plain", "too large\n"));
      return;
    }
    // Too slow (closed without an answer), peer gone or shut down: nothing to answer.
    Result<size_t> n = conn.Read(buf, deadline);
    if (!n || *n == 0) return;
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  reply(VersionResponse(head, version_));
}

}  // namespace veyra::server
