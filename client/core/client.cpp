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

const Error& ErrClosedDuringHandshake() { return Sentinel<"connection closed during handshake">(); }

namespace {

int64_t nanosOf(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

SessionClock SystemSessionClock() {
  SessionClock c;
  c.steadyNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.wallNanos = [] { return protocol::NowUnixNanos(); };
  c.bootNanos = [] { return BootTimeNanos(); };
  return c;
}

std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds base,
                                         std::chrono::milliseconds cap) {
  if (attempt < 1) attempt = 1;
  auto d = base;
  for (int i = 1; i < attempt && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

bool RepeatedErrorLog::Report(int64_t now, const Error& err) {
  ++total_;
  if (total_ == 1) {
    lastLine_ = now;
    log::Errorf("{}: {}", what_, err);
    return true;
  }
  ++unreported_;
  if (now - lastLine_ < nanosOf(interval_)) return false;
  log::Errorf("{}: {} more since the last report, the latest: {}", what_, unreported_, err);
  unreported_ = 0;
  lastLine_ = now;
  return true;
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
      // The mask is an IPv4 mask in mapped form: the adapter and the routes take its
      // IPv4 part, or the prefix would read as /120.
      SetMask(n, mask.subspan(12));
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

VeyraClient::VeyraClient(ContextPtr ctx, TunnelFactory newTunnel, ClientOptions options)
    : VeyraClient(Context::WithCancel(ctx), std::move(newTunnel), std::move(options)) {}

VeyraClient::VeyraClient(std::pair<ContextPtr, CancelFunc> ctx, TunnelFactory newTunnel,
                         ClientOptions options)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      newTunnel_(std::move(newTunnel)),
      opts_(std::move(options)),
      tunnelWriteLog_("[TUNNEL] Write failed", opts_.logRepeatInterval) {
  if (opts_.watchNetwork) {
    auto w = opts_.watchNetwork([this] {
      log::Infof("[CLIENT] The default route changed; probing the session.");
      NotifyNetworkChange();
    });
    if (w) {
      watch_ = std::move(*w);
    } else {
      log::Warnf("[CLIENT] Network changes are not watched: {}", w.error());
    }
  }
  if (opts_.watchResume) {
    auto w = opts_.watchResume([this] { NotifyResume(); });
    if (w) {
      resumeWatch_ = std::move(*w);
    } else {
      log::Warnf("[CLIENT] Resume from sleep is not watched: {}", w.error());
    }
  }
}

VeyraClient::~VeyraClient() {
  watch_.reset();  // no change notice after this point
  resumeWatch_.reset();
  cancel_();  // wakes the monitor and ends a reconnection
  (void)Close();
  // A re-dial that was bringing a session up as Close ran may have started its pump and
  // monitor just before being joined; they end at once and are joined by the second call.
  workers_.Reap(true);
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
  ContextPtr run;
  {
    std::lock_guard lock(mu_);
    serverAddr_ = server.String();
    // A new Connect starts a new run; the previous one (if any) is over.
    if (runCancel_) runCancel_();
    auto [c, cancel] = Context::WithCancel(ctx_);
    run_ = c;
    runCancel_ = cancel;
    run = std::move(c);
    lastFailure_.reset();
  }
  // The user asked for a new session: the graph of the previous one goes.
  link_.Clear();
  state_.store(SessionState::kConnecting);
  reconnectAttempt_.store(0);
  notifyUpdate();
  Ticker ticker(kAttemptInterval);
  ScopeExit stop([&] { ticker.Stop(); });
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (!ticker.WaitTick(run.get())) {
      // Close (or the end of the root context) ends the whole Connect: no attempt after.
      state_.store(SessionState::kIdle);
      notifyUpdate();
      return Fail(run->Err().value_or(ErrCanceled()));
    }
    log::Debugf("[CLIENT] Connection attempt {}/{}...", attempt, kConnectAttempts);
    auto r = internalConnect(run, false);
    if (r) return Ok();
    if (run->Done()) {
      state_.store(SessionState::kIdle);
      notifyUpdate();
      return Fail(run->Err().value_or(ErrCanceled()));
    }
    log::Warnf("[CLIENT] Connection attempt {} failed: {}", attempt, r.error());
  }
  state_.store(SessionState::kIdle);
  notifyUpdate();
  return Fail(constant::ErrSessionRetriesExhausted());
}

Status VeyraClient::Close() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = runCancel_;
  }
  if (cancel) cancel();
  closeSession(nullptr);
  const SessionState was = state_.exchange(SessionState::kIdle);
  reconnectAttempt_.store(0);
  // A session closed while it re-dialled has no open connection to say so.
  if (was == SessionState::kReconnecting) notifyUpdate();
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

void VeyraClient::SetFailureCallback(std::function<void(const Error&)> callback) {
  std::lock_guard lock(mu_);
  failureCallback_ = std::move(callback);
}

std::optional<Error> VeyraClient::LastFailure() const {
  std::lock_guard lock(mu_);
  return lastFailure_;
}

std::shared_ptr<VeyraConnection> VeyraClient::CurrentConnection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<tun::VeyraTunnel> VeyraClient::CurrentTunnel() const {
  std::lock_guard lock(mu_);
  return tun_;
}

void VeyraClient::NotifyNetworkChange() {
  probeRequested_.store(true);
  (void)probe_.Offer();
}

void VeyraClient::NotifyResume() {
  log::Infof("[CLIENT] The system reports a resume from sleep; probing the session.");
  NotifyNetworkChange();
}

ContextPtr VeyraClient::runContext() const {
  std::lock_guard lock(mu_);
  return run_ ? run_ : ctx_;
}

// ---- connection attempts ----

Status VeyraClient::internalConnect(const ContextPtr& run, bool keepTunnel) {
  if (keepTunnel) {
    if (auto old = CurrentConnection()) (void)old->Close();
  } else {
    closeSession(nullptr);
  }
  // The previous connection's read loop calls into this client; let it finish first so
  // that a late message of the old session cannot act on the new one.
  if (auto old = CurrentConnection()) old->JoinReadLoop();
  workers_.Reap(false);
  (void)run->SleepFor(kDialPause);
  if (run->Done()) return Fail(run->Err().value_or(ErrCanceled()));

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

  auto r = doHandshake(run, conn);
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
  auto attached = attachTunnel(*server, *conn);
  if (!attached) return Fail(attached.error());
  // A Close that ran while the adapter came up found no tunnel to close (or cancelled the
  // run): the session is over, so the adapter must go again.
  if (!conn->Connected() || ctx->Done()) {
    closeSession(conn.get());
    if (ctx->Done()) closeSession(nullptr);
    return Fail(ctx->Done() ? ctx->Err().value_or(ErrCanceled()) : ErrClosedDuringHandshake());
  }

  lastPongReceived_.store(opts_.clock.wallNanos());
  lastPongSteady_.store(opts_.clock.steadyNanos());
  probeRequested_.store(false);
  state_.store(SessionState::kConnected);
  reconnectAttempt_.store(0);
  // The pump belongs to the adapter: a kept adapter keeps its pump, which sends through
  // whichever connection is current.
  if (*attached) {
    if (auto t = CurrentTunnel()) {
      workers_.Spawn("tun-pump", [this, t] { handleTunnelOutgoingPackets(t); });
    }
  }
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
  Packet p(PacketType::Ping, protocol::NewTimestamp(opts_.clock.wallNanos()));
  auto r = conn.WritePacket(p);
  p.Release();
  return r;
}

void VeyraClient::sampleLink(VeyraConnection& conn) {
  LinkReading r;
  r.connection = &conn;
  r.transport = conn.TransportStats();
  r.pongs = pongs_.load();
  r.pingNanos = conn.PingNanos();
  link_.Sample(opts_.clock.steadyNanos(), r);
}

void VeyraClient::notifyUpdate() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    callback = updateCallBack_;
  }
  if (callback) callback();
}

void VeyraClient::monitorConnection(const std::shared_ptr<VeyraConnection>& mine) {
  const ContextPtr run = runContext();
  const int64_t limit = nanosOf(opts_.livenessLimit);
  Ticker ticker(opts_.pingInterval);
  Ticker sampler(opts_.sampleInterval);
  ScopeExit stop([&] {
    ticker.Stop();
    sampler.Stop();
  });
  // The session's first second: the baseline of the link's counters.
  sampleLink(*mine);
  int64_t lastSteady = opts_.clock.steadyNanos();
  int64_t lastBoot = opts_.clock.bootNanos();
  bool probing = false;   // a probe waits for its answer
  int64_t probeSent = 0;  // steady time of that probe
  uint64_t pongsAtProbe = 0;
  const char* lost = nullptr;
  for (;;) {
    // A newer session has its own monitor; this one must neither ping twice nor close
    // the newer session.
    if (CurrentConnection() != mine) return;
    if (!mine->Connected()) {
      lost = "connection closed";
      break;
    }
    // While a probe waits for its answer, look again soon rather than at the next tick.
    const auto until = probing
                           ? Clock::now() + std::min<Clock::duration>(
                                                opts_.pingInterval, std::chrono::milliseconds(100))
                           : Clock::time_point::max();
    const int w = SelectUntil({run.get(), &mine->CloseChan(), &probe_, &ticker, &sampler}, until);
    if (w == 0) return;  // Close or the end of the process: Close tears down
    if (w == 1) continue;
    if (w == 4) {
      // Only while this connection is the session's: a re-dial's gap stays a gap.
      if (CurrentConnection() == mine && mine->Connected()) {
        sampleLink(*mine);
        mine->Update();
      }
      continue;
    }
    const int64_t steady = opts_.clock.steadyNanos();
    const int64_t boot = opts_.clock.bootNanos();
    if ((boot - lastBoot) - (steady - lastSteady) > nanosOf(opts_.resumeJump)) {
      log::Infof("[CLIENT] The machine resumed from sleep; probing the session.");
      probeRequested_.store(true);
    }
    lastSteady = steady;
    lastBoot = boot;
    if (probeRequested_.exchange(false)) {
      if (auto t = CurrentTunnel()) {
        if (auto server = net::ResolveUDPAddr(serverAddr())) {
          if (auto moved = t->RepointServerRoute(*server); !moved) {
            log::Warnf("[CLIENT] Server route not re-pointed: {}", moved.error());
          }
        }
      }
      if (!probing) {
        probeSent = steady;
        pongsAtProbe = pongs_.load();
      }
      probing = true;
      (void)sendPing(*mine);
    }
    if (probing && pongs_.load() > pongsAtProbe) probing = false;
    if (probing && steady - probeSent > nanosOf(opts_.probeTimeout)) {
      lost = "no answer to the probe";
      break;
    }
    if (steady - lastPongSteady_.load() > limit) {
      lost = "no Pong within the liveness limit";
      break;
    }
    if (w == 3) {
      (void)sendPing(*mine);
      mine->Update();
    }
  }
  sessionLost(mine, lost);
}

void VeyraClient::sessionLost(const std::shared_ptr<VeyraConnection>& mine, std::string_view why) {
  const ContextPtr run = runContext();
  if (!opts_.reconnect || run->Done()) {
    closeSession(mine.get());
    if (CurrentConnection() == mine) state_.store(SessionState::kIdle);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (conn_ != mine) return;  // a newer session owns the client
  }
  log::Warnf("[CLIENT] Session lost ({}); reconnecting.", why);
  (void)mine->Close();
  state_.store(SessionState::kReconnecting);
  // The monitor is the only one that re-dials, one session at a time: it turns into the
  // reconnection loop and ends when a new session (with a monitor of its own) is up.
  reconnectLoop(run);
}

void VeyraClient::reconnectLoop(const ContextPtr& run) {
  for (int attempt = 1;; ++attempt) {
    reconnectAttempt_.store(attempt);
    notifyUpdate();  // the window and the tray show the attempt
    const auto delay = ReconnectDelay(attempt, opts_.backoffBase, opts_.backoffCap);
    log::Infof("[CLIENT] Reconnection attempt {} in {} ms.", attempt, delay.count());
    // A network change or a resume is a reason to try at once: the path may be back. The
    // wait looks at the request at least once a second, so a notice that came just before
    // it began waiting is not lost.
    const auto until = Clock::now() + delay;
    bool early = false;
    while (!(early = probeRequested_.exchange(false)) && Clock::now() < until) {
      const auto slice = std::min<Clock::time_point>(until, Clock::now() + std::chrono::seconds(1));
      if (SelectUntil({run.get(), &probe_}, slice) == 0) return;  // Close: all torn down
    }
    if (run->Done()) return;
    if (early) log::Infof("[CLIENT] The network changed; re-dialling now.");
    auto r = internalConnect(run, true);
    if (r) {
      log::Infof("[CLIENT] Reconnected.");
      return;
    }
    if (run->Done()) return;
    log::Warnf("[CLIENT] Reconnection attempt {} failed: {}", attempt, r.error());
    state_.store(SessionState::kReconnecting);
  }
}

void VeyraClient::adapterFailed(const std::shared_ptr<tun::VeyraTunnel>& mine, const Error& err) {
  std::function<void(const Error&)> callback;
  {
    std::lock_guard lock(mu_);
    if (tun_ != mine) return;
    lastFailure_ = err;
    callback = failureCallback_;
    if (runCancel_) runCancel_();  // no reconnection: the adapter itself is broken
  }
  log::Errorf("[TUNNEL] The adapter keeps failing; the session ends: {}", err);
  closeSession(nullptr);
  state_.store(SessionState::kIdle);
  if (callback) callback(err);
}

Result<bool> VeyraClient::attachTunnel(const UDPAddr& server, VeyraConnection& conn) {
  const auto assigned = conn.Assigned();
  if (auto t = CurrentTunnel()) {
    if (t->Address() == assigned.address && t->CIDR().has_value() == assigned.cidr.has_value() &&
        (!assigned.cidr ||
         (t->CIDR()->ip == assigned.cidr->ip && t->CIDR()->mask_len == assigned.cidr->mask_len &&
          t->CIDR()->mask == assigned.cidr->mask))) {
      // The same address: the adapter and its routes stay, games keep their sockets.
      if (auto moved = t->RepointServerRoute(server); !moved) {
        log::Warnf("[CLIENT] Server route not re-pointed: {}", moved.error());
      }
      return false;
    }
    log::Infof("[CLIENT] The server assigned another address; the adapter is made again.");
  }
  if (auto r = setupTunnel(server, conn); !r) return Fail(r.error());
  return true;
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
      // The monitor sees the connection close and re-dials when it may (a server that
      // restarts says Disconnect first); otherwise it is the end of the session.
      if (opts_.reconnect && !runContext()->Done()) {
        (void)from.Close();
      } else {
        closeSession(&from);
      }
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
  const int64_t now = opts_.clock.wallNanos();
  lastPongReceived_.store(now);
  lastPongSteady_.store(opts_.clock.steadyNanos());
  pongs_.fetch_add(1);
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
