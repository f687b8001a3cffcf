#include "server/tunnel_server.h"

#include <array>
#include <cstring>

#include "adapter/linux/netlink.h"
#include "shared/base/thread.h"
#include "shared/kcp/profile.h"
#include "shared/log/log.h"
#include "shared/net/net.h"
#include "shared/pool/pool.h"
#include "shared/protocol/addr.h"

namespace veyra::server {

using protocol::Packet;
using protocol::PacketType;

namespace {

constexpr std::chrono::milliseconds kDataDeadline{50};
constexpr std::chrono::milliseconds kControlDeadline{1000};

// IPv4 header: version/IHL at 0, source at 12..15, destination at 16..19.
constexpr size_t kIPv4Header = 20;

bool isIPv4(std::span<const uint8_t> p) { return p.size() >= kIPv4Header && (p[0] >> 4) == 4; }
uint32_t readU32(std::span<const uint8_t> p, size_t off) {
  return uint32_t{p[off]} << 24 | uint32_t{p[off + 1]} << 16 | uint32_t{p[off + 2]} << 8 |
         uint32_t{p[off + 3]};
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TunnelServer::Session {
  std::shared_ptr<kcp::UDPSession> kcp;
  UDPAddr peer;
  // The assigned address (host order) once the handshake is done; written and read only on
  // the session's own thread, published to others through byAddr_.
  uint32_t address = 0;
  std::atomic<int64_t> lastSeen{0};  // steady clock, ns
  std::atomic<bool> closing{false};
};

Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(const ServerOptions& options) {
  auto pool = AddressPool::New(options.subnet);
  if (!pool) return Fail(pool.error());
  auto listener = kcp::Listener::ListenWithOptions(options.listen, kcp::kTunnelProfile.dataShards,
                                                   kcp::kTunnelProfile.parityShards);
  if (!listener) return Fail(Error::Wrap(listener.error(), "listen " + options.listen));
  std::unique_ptr<TunnelServer> s(
      new TunnelServer(options, std::move(*listener), std::move(*pool)));
  const IP serverIP = FromU32(s->pool_.ServerAddress());

  if (!options.noTun) {
    auto dev = adapter::TunDevice::Create(options.tunName, adapter::GUID{});
    if (!dev) return Fail(Error::Wrap(dev.error(), "tun device"));
    auto index = (*dev)->GetAdapterIndex();
    if (!index) return Fail(index.error());
    const IP v4 = serverIP.To4();
    if (int e = adapter::netlink::AddAddress(*index, v4.Bytes(), s->pool_.PrefixLength(), true);
        e != 0 && e != EEXIST) {
      return Fail(NewError("tun device: add address {}: {}", serverIP, std::strerror(e)));
    }
    if (int e = adapter::netlink::SetMTU(*index, kServerTunMTU); e != 0) {
      return Fail(NewError("tun device: set MTU: {}", std::strerror(e)));
    }
    if (int e = adapter::netlink::SetLinkUp(*index, true); e != 0) {
      return Fail(NewError("tun device: link up: {}", std::strerror(e)));
    }
    auto name = (*dev)->GetAdapterName();
    s->tun_ = std::move(*dev);
    log::Infof("[SERVER] TUN device {} up with {}/{}", name ? *name : options.tunName, serverIP,
               s->pool_.PrefixLength());
  } else {
    log::Infof("[SERVER] Running without a TUN device: packets for unknown addresses are echoed");
  }

  auto listenAddr = net::ResolveUDPAddr(options.listen);
  auto version = VersionService::Start(listenAddr ? listenAddr->ip : IP(), options.versionPort,
                                       options.latestVersion);
  if (!version) {
    if (s->tun_) (void)s->tun_->Close();
    return Fail(version.error());
  }
  s->version_ = std::move(*version);

  log::Infof("[SERVER] Listening on {} (subnet {}, server address {})", s->ListenAddr(),
             options.subnet, serverIP);
  log::Infof("[SERVER] Version service on {} answering {}", s->version_->LocalAddr(),
             options.latestVersion);

  s->acceptThread_ = std::thread([p = s.get()] {
    SetThreadName("srv-accept");
    p->acceptLoop();
  });
  if (s->tun_) {
    s->tunThread_ = std::thread([p = s.get()] {
      SetThreadName("srv-tun");
      p->tunLoop();
    });
  }
  s->reaperThread_ = std::thread([p = s.get()] {
    SetThreadName("srv-reaper");
    p->reaperLoop();
  });
  return s;
}

TunnelServer::TunnelServer(ServerOptions options, std::unique_ptr<kcp::Listener> listener,
                           AddressPool pool)
    : options_(std::move(options)), listener_(std::move(listener)), pool_(std::move(pool)) {}

TunnelServer::~TunnelServer() { Shutdown(); }

void TunnelServer::Shutdown() {
  if (shutdown_.exchange(true)) return;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, v] : sessions_) all.push_back(v);
  }
  log::Infof("[SERVER] Shutting down: disconnecting {} session(s)", all.size());
  for (auto& s : all) {
    s->closing.store(true);
    (void)send(*s, Packet(PacketType::Disconnect, pool::Bytes()), kControlDeadline);
  }
  // The listener closes every session it holds; their threads then end.
  (void)listener_->Close();
  for (auto& s : all) (void)s->kcp->Close();
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (tun_) (void)tun_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (tunThread_.joinable()) tunThread_.join();
  if (reaperThread_.joinable()) reaperThread_.join();
  workers_.Reap(true);
  if (version_) version_->Stop();
  log::Infof("[SERVER] Stopped.");
}

std::optional<UDPAddr> TunnelServer::VersionAddr() const {
  if (!version_) return std::nullopt;
  return version_->LocalAddr();
}

size_t TunnelServer::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

ServerStats TunnelServer::Stats() const {
  return ServerStats{nSessions_.load(), relayed_.load(), echoed_.load(),
                     toTun_.load(),     fromTun_.load(), dropped_.load()};
}

// ---- sessions ----

void TunnelServer::acceptLoop() {
  for (;;) {
    auto k = listener_->Accept();
    if (!k) {
      if (!shutdown_.load()) log::Errorf("[SERVER] Accept failed: {}", k.error());
      return;
    }
    auto& ks = **k;
    kcp::ApplyTunnelProfile(ks);
    auto s = std::make_shared<Session>();
    s->kcp = std::move(*k);
    s->peer = s->kcp->RemoteAddr();
    s->lastSeen.store(steadyNanos());
    {
      std::unique_lock lock(mu_);
      if (shutdown_.load()) {
        lock.unlock();
        (void)s->kcp->Close();
        return;
      }
      sessions_.emplace(s.get(), s);
    }
    nSessions_.fetch_add(1);
    log::Infof("[SERVER] New session from {}", s->peer);
    workers_.Spawn("srv-session", [this, s] { sessionLoop(s); });
  }
}

void TunnelServer::sessionLoop(const std::shared_ptr<Session>& s) {
  Error err = ErrEOF();
  for (;;) {
    Packet p;
    auto r = p.ReadFrom(*s->kcp);
    if (!r) {
      err = r.error();
      break;
    }
    s->lastSeen.store(steadyNanos());
    switch (p.Type) {
      case PacketType::Handshake:
        handleHandshake(*s);
        break;
      case PacketType::Ping: {
        const auto b = p.Bytes();
        Packet pong(PacketType::Pong, pool::Bytes::CopyOf(b.first(std::min<size_t>(b.size(), 8))));
        (void)send(*s, pong, kControlDeadline);
        break;
      }
      case PacketType::TunnelData:
        handleTunnelData(*s, p);
        break;
      default:
        break;  // nothing else travels from client to server
    }
  }
  const bool local = s->closing.load() || shutdown_.load();
  if (!local && !Is(err, ErrEOF())) {
    log::Warnf("[SERVER] Session {} ended: {}", s->peer, err);
  }
  (void)s->kcp->Close();
  {
    std::unique_lock lock(mu_);
    sessions_.erase(s.get());
    if (s->address != 0) {
      auto it = byAddr_.find(s->address);
      if (it != byAddr_.end() && it->second == s) byAddr_.erase(it);
    }
  }
  if (s->address != 0) {
    pool_.Release(s->address);
    log::Infof("[SERVER] Session {} closed, address {} released", s->peer, FromU32(s->address));
  } else {
    log::Infof("[SERVER] Session {} closed", s->peer);
  }
}

void TunnelServer::handleHandshake(Session& s) {
  if (s.address == 0) {
    auto a = pool_.Allocate();
    if (!a) {
      log::Warnf("[SERVER] Session {}: no free address in {}", s.peer, options_.subnet);
      s.closing.store(true);
      (void)send(s, Packet(PacketType::Disconnect, pool::Bytes()), kControlDeadline);
      (void)s.kcp->Close();
      return;
    }
    s.address = *a;
    {
      std::unique_lock lock(mu_);
      if (auto it = sessions_.find(&s); it != sessions_.end()) byAddr_[s.address] = it->second;
    }
    log::Infof("[SERVER] Session {} assigned {}", s.peer, FromU32(s.address));
  }
  (void)send(s,
             Packet(PacketType::Accept,
                    protocol::PackAddr(s.address, static_cast<uint8_t>(pool_.PrefixLength()))),
             kControlDeadline);
}

void TunnelServer::handleTunnelData(Session& s, Packet& p) {
  const auto b = p.Bytes();
  // Only IPv4 from the session's own address goes anywhere.
  if (s.address == 0 || !isIPv4(b) || readU32(b, 12) != s.address) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t dst = readU32(b, 16);
  if (auto peer = byAddress(dst)) {
    if (send(*peer, p, kDataDeadline)) {
      relayed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (tun_) {
    if (tun_->Write(b)) {
      toTun_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (send(s, p, kDataDeadline)) {
    echoed_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void TunnelServer::tunLoop() {
  std::array<uint8_t, 65536> buf;
  for (;;) {
    auto n = tun_->Read(buf);
    if (!n) {
      if (!shutdown_.load()) log::Errorf("[SERVER] TUN read failed: {}", n.error());
      return;
    }
    const std::span<const uint8_t> pkt(buf.data(), *n);
    std::shared_ptr<Session> s;
    if (isIPv4(pkt)) s = byAddress(readU32(pkt, 16));
    if (!s) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Packet p(PacketType::TunnelData, pool::Bytes::CopyOf(pkt));
    if (send(*s, p, kDataDeadline)) {
      fromTun_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void TunnelServer::reaperLoop() {
  const int64_t limit = std::chrono::nanoseconds(options_.idleTimeout).count();
  std::unique_lock lock(stopMu_);
  while (!stopping_) {
    stopCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    std::vector<std::shared_ptr<Session>> idle;
    const int64_t now = steadyNanos();
    {
      std::shared_lock slock(mu_);
      for (auto& [k, s] : sessions_) {
        if (!s->closing.load() && now - s->lastSeen.load() > limit) idle.push_back(s);
      }
    }
    for (auto& s : idle) {
      log::Infof("[SERVER] Session {} silent for {}s, closing", s->peer,
                 options_.idleTimeout.count());
      s->closing.store(true);
      (void)send(*s, Packet(PacketType::Disconnect, pool::Bytes()), kDataDeadline);
      (void)s->kcp->Close();
    }
    workers_.Reap(false);
    lock.lock();
  }
}

bool TunnelServer::send(Session& s, const Packet& p, std::chrono::milliseconds deadline) {
  s.kcp->SetWriteDeadline(Clock::now() + deadline);
  return p.WriteTo(*s.kcp).has_value();
}

std::shared_ptr<TunnelServer::Session> TunnelServer::byAddress(uint32_t addr) const {
  std::shared_lock lock(mu_);
  auto it = byAddr_.find(addr);
  if (it == byAddr_.end()) return nullptr;
  return it->second;
}

}  // namespace veyra::server
