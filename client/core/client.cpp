#include "client/core/client.h"

#include "shared/base/thread.h"
#include "shared/constant/constant.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/session.h"
#include "shared/log/log.h"
#include "shared/net/net.h"
#include "shared/protocol/addr.h"
#include "shared/protocol/timestamp.h"

namespace veyra::core {

using protocol::Packet;
using protocol::PacketType;

namespace {

// Runs f when the scope is left, on every way out.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

const Error& ErrClosedDuringHandshake() {
  static const Error e("connection closed during handshake");
  return e;
}

IPNet assignedSubnet(std::span<const uint8_t> address, std::span<const uint8_t> mask) {
  IPNet n;
  SetMask(n, mask);
  uint8_t net[16] = {};
  if (address.size() == mask.size() && (address.size() == 4 || address.size() == 16)) {
    for (size_t i = 0; i < address.size(); ++i) net[i] = address[i] & mask[i];
    n.ip = IP::FromBytes(std::span<const uint8_t>(net, address.size()));
    return n;
  }
  if (address.size() == 4 && mask.size() == 16) {
    bool ones = true;
    for (size_t i = 0; i < 12; ++i) ones = ones && mask[i] == 0xFF;
    if (ones) {
      for (size_t i = 0; i < 4; ++i) net[i] = address[i] & mask[12 + i];
      n.ip = IP::FromBytes(std::span<const uint8_t>(net, 4));
    }
    return n;
  }
  if (address.size() == 16 && mask.size() == 4) {
    bool mapped = true;
    for (size_t i = 0; i < 10; ++i) mapped = mapped && address[i] == 0;
    mapped = mapped && address[10] == 0xFF && address[11] == 0xFF;
    if (mapped) {
      for (size_t i = 0; i < 4; ++i) net[i] = address[12 + i] & mask[i];
      n.ip = IP::FromBytes(std::span<const uint8_t>(net, 4));
    }
  }
  return n;
}

VeyraClient::VeyraClient(ContextPtr ctx, TunnelFactory newTunnel)
    : VeyraClient(Context::WithCancel(ctx), std::move(newTunnel)) {}

VeyraClient::VeyraClient(std::pair<ContextPtr, CancelFunc> ctx, TunnelFactory newTunnel)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      newTunnel_(std::move(newTunnel)) {}

VeyraClient::~VeyraClient() {
  cancel_();  // wakes the monitor
  (void)Close();
  workers_.Reap(true);
  std::shared_ptr<VeyraConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    version_.fetch_add(1, std::memory_order_release);
  }
  // Its read loop calls into this client: it must be over before the members go.
  if (conn) conn->JoinReadLoop();
}

// ---- public operations ----

Status VeyraClient::Connect(const UDPAddr& server) {
  {
    std::lock_guard lock(mu_);
    serverAddr_ = server.String();
  }
  Ticker ticker(kAttemptInterval);
  ScopeExit stop([&] { ticker.Stop(); });
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (!ticker.WaitTick(ctx_.get())) return Fail(ctx_->Err().value_or(ErrCanceled()));
    log::Debugf("[CLIENT] Connection attempt {}/{}...", attempt, kConnectAttempts);
    auto r = internalConnect();
    if (r) return Ok();
    log::Warnf("[CLIENT] Connection attempt {} failed: {}", attempt, r.error());
  }
  return Fail(constant::ErrSessionRetriesExhausted());
}

Status VeyraClient::Close() {
  closeSession(nullptr);
  return Ok();
}

bool VeyraClient::IsConnected() const {
  auto c = CurrentConnection();
  return c && c->Connected();
}

std::string VeyraClient::GetIP() const {
  auto c = CurrentConnection();
  if (!c) return "N/A";
  const IP ip = c->IPAddress();
  if (ip.Empty()) return "N/A";
  return ip.String();
}

void VeyraClient::SetUpdateCallback(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  updateCallBack_ = std::move(callback);
}

std::shared_ptr<VeyraConnection> VeyraClient::CurrentConnection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<tun::VeyraTunnel> VeyraClient::CurrentTunnel() const {
  std::lock_guard lock(mu_);
  return tun_;
}

// ---- connection attempts ----

Status VeyraClient::internalConnect() {
  (void)Close();
  // The previous connection's read loop calls into this client; let it finish first so
  // that a late message of the old session cannot act on the new one.
  if (auto old = CurrentConnection()) old->JoinReadLoop();
  workers_.Reap(false);
  (void)ctx_->SleepFor(kDialPause);

  auto session = kcp::DialWithOptions(serverAddr(), kcp::kTunnelProfile.dataShards,
                                      kcp::kTunnelProfile.parityShards);
  if (!session) return Fail(session.error());
  auto& s = **session;
  kcp::ApplyTunnelProfile(s);
  (void)s.SetReadBuffer(kSocketBuffer);
  (void)s.SetWriteBuffer(kSocketBuffer);

  std::function<void()> update;
  {
    std::lock_guard lock(mu_);
    update = updateCallBack_;
  }
  // The tunnel cache lives in the callback, which only this connection's read loop runs.
  auto conn =
      VeyraConnection::New(std::move(*session), std::move(update),
                           [this, cache = TunCache{}](VeyraConnection& from, Packet&& p) mutable {
                             handleServicePacket(from, cache, std::move(p));
                           });
  std::shared_ptr<VeyraConnection> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(conn_, conn);
    version_.fetch_add(1, std::memory_order_release);
  }
  previous.reset();  // outside the lock: its destructor may wait for its read loop

  auto r = doHandshake(ctx_, conn);
  if (r) return Ok();
  (void)conn->Close();
  return r;
}

Status VeyraClient::doHandshake(const ContextPtr& ctx,
                                const std::shared_ptr<VeyraConnection>& conn) {
  auto [hctx, cancel] = Context::WithTimeout(ctx, kHandshakeTimeout);
  ScopeExit done([c = cancel] { c(); });

  conn->StartReadLoop();
  if (auto r = sendHandshake(*conn); !r) return r;
  switch (Select({&conn->CloseChan(), &conn->HandshakeChan(), hctx.get()})) {
    case 0:
      return Fail(ErrClosedDuringHandshake());
    case 1:
      break;
    default:
      return Fail(ErrDeadlineExceeded());
  }

  auto server = net::ResolveUDPAddr(serverAddr());
  if (!server) return Fail(server.error());
  if (auto r = setupTunnel(*server, *conn); !r) return r;
  // A Close that ran while the adapter came up found no tunnel to close: the session is
  // over, so the adapter must go again.
  if (!conn->Connected()) {
    closeSession(conn.get());
    return Fail(ErrClosedDuringHandshake());
  }

  lastPongReceived_.store(protocol::NowUnixNanos());
  workers_.Spawn("tun-pump", [this, conn] { handleTunnelOutgoingPackets(conn); });
  workers_.Spawn("monitor", [this, conn] { monitorConnection(conn); });
  conn->Update();  // connected, with its address
  return Ok();
}

Status VeyraClient::sendHandshake(VeyraConnection& conn) {
  log::Debugf("[CLIENT] Sending Handshake packet.");
  Packet p(PacketType::Handshake, pool::Bytes());
  auto r = conn.WritePacket(p);
  p.Release();
  return r;
}

Status VeyraClient::sendPing(VeyraConnection& conn) {
  Packet p(PacketType::Ping, protocol::NewTimestamp(protocol::NowUnixNanos()));
  auto r = conn.WritePacket(p);
  p.Release();
  return r;
}

void VeyraClient::monitorConnection(const std::shared_ptr<VeyraConnection>& mine) {
  bool closeClient = true;
  {
    Ticker ticker(kPingInterval);
    ScopeExit stop([&] { ticker.Stop(); });
    const int64_t limit = std::chrono::nanoseconds(kLivenessLimit).count();
    for (;;) {
      auto conn = CurrentConnection();
      if (!conn || !conn->Connected()) break;
      // A newer session has its own monitor; this one must neither ping twice nor close
      // the newer session.
      if (conn != mine) {
        closeClient = false;
        break;
      }
      if (!ticker.WaitTick(ctx_.get())) break;
      if (protocol::NowUnixNanos() - lastPongReceived_.load() > limit) break;
      (void)sendPing(*conn);
      conn->Update();
    }
  }
  if (closeClient) closeSession(mine.get());
}

Status VeyraClient::setupTunnel(const UDPAddr& server, VeyraConnection& conn) {
  std::shared_ptr<tun::VeyraTunnel> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(tun_);
    version_.fetch_add(1, std::memory_order_release);
  }
  if (old) (void)old->Close(server);
  const auto assigned = conn.Assigned();
  auto t = newTunnel_(assigned.address, assigned.cidr, server);
  if (!t) return Fail(t.error());
  {
    std::lock_guard lock(mu_);
    tun_ = std::move(*t);
    version_.fetch_add(1, std::memory_order_release);
  }
  return Ok();
}

// ---- dispatcher ----

void VeyraClient::DispatchForTest(VeyraConnection& from, Packet&& packet) {
  TunCache cache;
  handleServicePacket(from, cache, std::move(packet));
}

void VeyraClient::handleServicePacket(VeyraConnection& from, TunCache& cache, Packet&& packet) {
  Packet p = std::move(packet);
  switch (p.Type) {
    case PacketType::Accept:
      handleAcceptPacket(from, p);
      break;
    case PacketType::TunnelData:
      handleTunnelDataTransfer(cache, p);
      break;
    case PacketType::Pong:
      handlePongPacket(from, p);
      break;
    case PacketType::Disconnect:
      log::Infof("[CLIENT] Received Disconnect.");
      closeSession(&from);
      break;
    default:
      break;
  }
  p.Release();
}

void VeyraClient::handleAcceptPacket(VeyraConnection& from, const Packet& packet) {
  auto u = protocol::UnpackAddr(packet.Bytes());
  if (!u) {
    log::Errorf("[CLIENT] Failed to unpack address: {}", u.error());
    closeSession(&from);
    return;
  }
  const IP address = IP::FromBytes(u->addr);
  from.SetAssigned(address, assignedSubnet(u->addr, u->mask));
  log::Infof("[CLIENT] IP Assigned: {}", address);
  from.HandshakeChan().Close();
}

void VeyraClient::handlePongPacket(VeyraConnection& from, const Packet& packet) {
  const int64_t now = protocol::NowUnixNanos();
  lastPongReceived_.store(now);
  auto sent = protocol::ReadTimestamp(packet.Bytes());
  if (!sent) return;
  // The stamp is the server's echo of ours, but nothing stops a peer from sending any
  // eight bytes: the difference wraps instead of overflowing.
  int64_t rtt = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(*sent));
  if (rtt <= 0) rtt = kPingFloorNanos;
  from.SetPing(rtt);
  from.Update();
}

// ---- closing and shared state ----

void VeyraClient::closeSession(VeyraConnection* owner) {
  std::shared_ptr<VeyraConnection> conn;
  std::shared_ptr<tun::VeyraTunnel> tunnel;
  std::string addr;
  {
    std::lock_guard lock(mu_);
    if (owner == nullptr || conn_.get() == owner) {
      conn = conn_;
      tunnel = std::move(tun_);
      version_.fetch_add(1, std::memory_order_release);
      addr = serverAddr_;
    }
  }
  if (!conn && owner != nullptr) {
    (void)owner->Close();
    return;
  }
  if (conn) {
    const bool wasConnected = conn->Connected();
    (void)conn->Close();
    if (wasConnected) conn->Update();  // the window shows the session as ended
  }
  if (tunnel) {
    std::optional<UDPAddr> server;
    if (auto a = net::ResolveUDPAddr(addr)) server = *a;
    (void)tunnel->Close(server);
  }
}

std::string VeyraClient::serverAddr() const {
  std::lock_guard lock(mu_);
  return serverAddr_;
}

void VeyraClient::refresh(RefCache& c) const {
  const uint64_t v = version_.load(std::memory_order_acquire);
  if (v == c.version) return;
  std::lock_guard lock(mu_);
  c.conn = conn_;
  c.tun = tun_;
  c.version = version_.load(std::memory_order_relaxed);
}

void VeyraClient::refresh(TunCache& c) const {
  const uint64_t v = version_.load(std::memory_order_acquire);
  if (v == c.version) return;
  std::lock_guard lock(mu_);
  c.tun = tun_;
  c.version = version_.load(std::memory_order_relaxed);
}

}  // namespace veyra::core
