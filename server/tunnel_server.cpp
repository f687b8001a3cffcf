/*
 * Admits KCP sessions whose first datagram opens with a Handshake, gives each handshaken session
 * an address from the pool, and moves IPv4 packets between sessions, the TUN device, or back to
 * the sender when there is no device. SessionWorkers calls admit to reserve room, then attach to
 * register a Session as the Conn's handler; on the worker, onData splits the stream into frames
 * and handle dispatches them. Handshakes publish a session in byAddr_, which routing on workers
 * and on srv-tun reads under mu_. srv-reaper ends sessions that never shake hands or fall silent,
 * and endSession undoes everything admit, attach and the handshake set up.
 */
#include "server/tunnel_server.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "adapter/linux/netlink.h"
#include "shared/base/thread.h"
#include "shared/kcp/kcp.h"
#include "shared/log/log.h"
#include "shared/net/net.h"
#include "shared/pool/pool.h"
#include "shared/protocol/addr.h"

namespace veyra::server {

using protocol::Packet;
using protocol::PacketType;

namespace {

// How long srv-tun waits for room in a destination's send window; one deadline covers a whole
// drain after a wake-up.
constexpr std::chrono::milliseconds kDataDeadline{50};

// Set on a worker thread when the frames it is handling wrote to the TUN device.
thread_local bool wroteTun = false;

// IPv4 header: version/IHL at 0, source at 12..15, destination at 16..19.
constexpr size_t kIPv4Header = 20;

// The version nibble is the only header field checked; the 20-byte minimum is what keeps the reads
// at offsets 12 and 16 in range.
bool isIPv4(std::span<const uint8_t> p) { return p.size() >= kIPv4Header && (p[0] >> 4) == 4; }
// Network byte order to a host-order value, matching the pool's addresses: bytes 10 0 0 2 give
// 0x0A000002.
uint32_t readU32(std::span<const uint8_t> p, size_t off) {
  return uint32_t{p[off]} << 24 | uint32_t{p[off + 1]} << 16 | uint32_t{p[off + 2]} << 8 |
         uint32_t{p[off + 3]};
}

// Monotonic time for created and lastSeen, so the reaper's age checks ignore wall-clock changes.
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A Handshake frame as the client sends it: length 2, type Handshake, no flags.
constexpr uint8_t kHandshakeFrame[4] = {2, 0, static_cast<uint8_t>(PacketType::Handshake), 0};

// Whether the KCP segments of a first datagram start the protocol: a data segment
// with sequence number 0 whose payload begins with a Handshake frame.
bool startsWithHandshake(std::span<const uint8_t> segs) {
  // Little-endian, unlike readU32: KCP header fields are read here, not IP fields.
  auto get32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  // Walks the segments packed into one datagram; as read here, each header has its command at 4,
  // sequence number at 12 and payload length at 20.
  while (segs.size() >= kcp::kSegmentHeader) {
    const uint8_t* h = segs.data();
    const uint32_t len = get32(h + 20);
    // The loop condition guarantees the subtraction cannot underflow; a length past the datagram's
    // end refuses it.
    if (len > segs.size() - kcp::kSegmentHeader) return false;
    // The first push segment with sequence number 0 decides; ACKs and later segments before it are
    // skipped.
    if (h[4] == kcp::kCmdPush && get32(h + 12) == 0) {
      return len >= sizeof(kHandshakeFrame) &&
             std::memcmp(h + kcp::kSegmentHeader, kHandshakeFrame, sizeof(kHandshakeFrame)) == 0;
    }
    segs = segs.subspan(kcp::kSegmentHeader + len);
  }
  // No push segment with sequence number 0: the datagram cannot start a session.
  return false;
}

// A frame codec output to one session with the deadline of this one write.
class DeadlineWriter final : public ByteStream {
 public:
  // Lets Packet::WriteTo write through the ByteStream interface; every piece it writes goes to the
  // Conn with the same deadline and traffic class. Reading always fails with EOF.
  DeadlineWriter(Conn& c, Clock::time_point deadline, Conn::Traffic traffic)
      : c_(c), deadline_(deadline), traffic_(traffic) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(ErrEOF()); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    // A timeout, a closed session or a full backlog fails the whole packet; otherwise every byte
    // counts as written.
    if (auto r = c_.Write(buf, deadline_, traffic_); !r) return Fail(r.error());
    return buf.size();
  }

 private:
  Conn& c_;
  const Clock::time_point deadline_;
  const Conn::Traffic traffic_;
};

}  // namespace

// The handler of one Conn. The server's sessions_ table owns it, byAddr_ shares it once
// handshaken, and srv-reaper, srv-tun and other workers read its atomic fields.
struct TunnelServer::Session final : ConnHandler {
  TunnelServer* server = nullptr;
  std::shared_ptr<Conn> conn;
  UDPAddr peer;
  AddrKey key;
  // The assigned address (host order) once the handshake is done: set under the
  // server's lock, published to others through byAddr_.
  std::atomic<uint32_t> address{0};
  // Both in steadyNanos: the reaper measures handshake time from created and idleness from
  // lastSeen.
  std::atomic<int64_t> created{0};
  std::atomic<int64_t> lastSeen{0};  // steady clock, ns
  // Set by the first Handshake frame; until then the handshake time-out applies instead of the
  // idle one.
  std::atomic<bool> handshaken{false};
  // Exchanged to true once, so endSession runs its body a single time; onData checks it to stop
  // parsing.
  std::atomic<bool> ended{false};
  // Stream bytes not yet a whole frame; the session's worker only.
  std::vector<uint8_t> pending;

  void OnData(std::span<const uint8_t> bytes) override { server->onData(*this, bytes); }
};

// FNV-1a over the 16 address bytes, with its standard 64-bit offset basis and prime.
size_t TunnelServer::AddrKeyHash::operator()(const AddrKey& k) const {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k.ip) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// Order matters: pool, TUN device (address, MTU, link up), version service, workers, then threads.
// A failure closes what was already opened.
Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(const ServerOptions& options) {
  auto pool = AddressPool::New(options.subnet);
  if (!pool) return Fail(pool.error());
  std::unique_ptr<TunnelServer> s(new TunnelServer(options, std::move(*pool)));
  const IP serverIP = FromU32(s->pool_.ServerAddress());

  if (!options.noTun) {
    auto dev = adapter::TunDevice::Create(options.tunName, adapter::GUID{});
    if (!dev) return Fail(Error::Wrap(dev.error(), "tun device"));
    auto index = (*dev)->GetAdapterIndex();
    if (!index) return Fail(index.error());
    const IP v4 = serverIP.To4();
    // EEXIST is accepted so a device that already has the address does not stop the start.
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

  // Only the host part of the listen address is reused for the version service on its own port; an
  // unresolvable address hands it a default IP() rather than failing here.
  auto listenAddr = net::ResolveUDPAddr(options.listen);
  auto version = VersionService::Start(listenAddr ? listenAddr->ip : IP(), options.versionPort,
                                       options.latestVersion);
  if (!version) {
    if (s->tun_) (void)s->tun_->Close();
    return Fail(version.error());
  }
  s->version_ = std::move(*version);

  SessionWorkers::Callbacks cb;
  TunnelServer* p = s.get();
  // The conv is ignored: admission depends only on the peer address and the first datagram's
  // segments.
  cb.admit = [p](const UDPAddr& from, uint32_t, std::span<const uint8_t> segs) {
    return p->admit(from, segs);
  };
  cb.attach = [p](const std::shared_ptr<Conn>& c) { return p->attach(c); };
  // Default settings, the tunnel profile; options.workers of 0 becomes one worker per core.
  auto workers = SessionWorkers::Start(options.listen, static_cast<int>(options.workers),
                                       Conn::Settings{}, std::move(cb));
  if (!workers) {
    if (s->tun_) (void)s->tun_->Close();
    s->version_->Stop();
    return Fail(Error::Wrap(workers.error(), "listen " + options.listen));
  }
  s->workers_ = std::move(*workers);

  log::Infof("[SERVER] Listening on {} (subnet {}, server address {})", s->ListenAddr(),
             options.subnet, serverIP);
  log::Infof("[SERVER] Version service on {} answering {}", s->version_->LocalAddr(),
             options.latestVersion);
  log::Infof("[SERVER] {} session workers; at most {} sessions, {} per address",
             s->workers_->WorkerCount(), options.maxSessions, options.maxSessionsPerAddress);

  // srv-tun runs only with a device; without one, handleTunnelData echoes.
  if (s->tun_) {
    // The threads hold a raw pointer; Shutdown joins them before the server is destroyed.
    s->tunThread_ = std::thread([p] {
      SetThreadName("srv-tun");
      p->tunLoop();
    });
  }
  s->reaperThread_ = std::thread([p] {
    SetThreadName("srv-reaper");
    p->reaperLoop();
  });
  return s;
}

TunnelServer::TunnelServer(ServerOptions options, AddressPool pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

// Shutdown is idempotent through shutdown_, so an earlier explicit call makes this one do nothing.
TunnelServer::~TunnelServer() { Shutdown(); }

// Setting shutdown_ first makes admit refuse new sessions and silences the expected errors of
// closing threads.
void TunnelServer::Shutdown() {
  if (shutdown_.exchange(true)) return;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, v] : sessions_) all.push_back(v);
  }
  log::Infof("[SERVER] Shutting down: disconnecting {} session(s)", all.size());
  // One absolute deadline for all: with 100 full windows the Disconnects still give up 200 ms
  // after this point, not 100 × 200 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  for (auto& s : all) (void)send(*s, Packet(PacketType::Disconnect, pool::Bytes()), deadline);
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Closing the device makes srv-tun's wait or read fail, so tunLoop returns and the join below
  // finishes.
  if (tun_) (void)tun_->Close();
  if (tunThread_.joinable()) tunThread_.join();
  if (reaperThread_.joinable()) reaperThread_.join();
  // Closes every session; no worker runs a handler afterwards.
  if (workers_) workers_->Stop();
  // Runs after workers stop, so no handler touches a session while its address and counts are
  // released.
  for (auto& s : all) endSession(*s);
  if (version_) version_->Stop();
  // Forced: the last refusals are logged even within a minute of the previous report.
  reportRefusals(true);
  const ServerStats st = Stats();
  const WorkerStats w = workers_ ? workers_->Stats() : WorkerStats{};
  log::Infof(
      "[SERVER] Totals: {} sessions, {} relayed, {} echoed, {} to TUN, {} from TUN, {} dropped; "
      "{} datagrams in, {} KCP updates, {} worker wake-ups; {} dropped for a full backlog "
      "(at most {} segments held at once)",
      st.sessions, st.relayed, st.echoed, st.toTun, st.fromTun, st.dropped, w.datagrams_in,
      w.updates, w.wakeups, st.droppedBacklog, st.backlogPeak);
  log::Infof("[SERVER] Stopped.");
}

std::optional<UDPAddr> TunnelServer::VersionAddr() const {
  if (!version_) return std::nullopt;
  return version_->LocalAddr();
}

// Counts attached sessions not yet ended, handshaken or not.
size_t TunnelServer::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Each counter is loaded separately, so the totals need not come from one instant.
ServerStats TunnelServer::Stats() const {
  ServerStats st{nSessions_.load(), relayed_.load(), echoed_.load(),
                 toTun_.load(),     fromTun_.load(), dropped_.load()};
  st.refusedNotHandshake = refusedNotHandshake_.load();
  st.refusedPerAddress = refusedPerAddress_.load();
  st.refusedTotal = refusedTotal_.load();
  st.handshakeTimeouts = handshakeTimeouts_.load();
  st.noAddress = noAddress_.load();
  if (workers_) {
    const WorkerStats w = workers_->Stats();
    st.droppedBacklog = w.drop_backlog;
    st.backlog = w.backlog;
    st.backlogPeak = w.backlog_peak;
  }
  return st;
}

// ---- admission ----

bool TunnelServer::admit(const UDPAddr& from, std::span<const uint8_t> segs) {
  // Runs on a worker for every unknown datagram, so the cheap checks come before taking mu_
  // exclusively.
  if (shutdown_.load(std::memory_order_relaxed)) return false;
  if (!startsWithHandshake(segs)) {
    refusedNotHandshake_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // An address whose To16 is not 16 bytes leaves the key default-constructed, so all such peers
  // share one per-address count.
  AddrKey key;
  const IP ip16 = from.ip.To16();
  if (ip16.Size() == 16) std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), key.ip.begin());
  std::unique_lock lock(mu_);
  // reserved_ counts admissions until endSession, including sessions not yet attached: with
  // maxSessions 2 and two live, a third is refused.
  if (reserved_ >= options_.maxSessions) {
    refusedTotal_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // operator[] creates the entry on first use; endSession erases it when the count returns to
  // zero.
  uint32_t& n = perAddress_[key];
  if (n >= options_.maxSessionsPerAddress) {
    refusedPerAddress_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Both reservations are paid back once per session, in endSession.
  ++n;
  ++reserved_;
  return true;
}

// The key is derived as in admit, so endSession decrements the same per-address entry admit
// incremented. Registration happens before the first OnData.
std::shared_ptr<ConnHandler> TunnelServer::attach(const std::shared_ptr<Conn>& conn) {
  auto s = std::make_shared<Session>();
  s->server = this;
  s->conn = conn;
  s->peer = conn->Remote();
  const IP ip16 = s->peer.ip.To16();
  if (ip16.Size() == 16) std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), s->key.ip.begin());
  const int64_t now = steadyNanos();
  s->created.store(now);
  s->lastSeen.store(now);
  {
    std::unique_lock lock(mu_);
    // Keyed by raw pointer so endSession and handleHandshake can find the owning shared_ptr from a
    // Session&.
    sessions_.emplace(s.get(), s);
  }
  nSessions_.fetch_add(1);
  log::Infof("[SERVER] New session from {}", s->peer);
  return s;
}

// Closing the Conn first means later datagrams from the peer form a new session that must pass
// admit again. The address goes back to the pool only after the tables stop pointing at this
// session.
void TunnelServer::endSession(Session& s) {
  if (s.ended.exchange(true)) return;
  s.conn->Close();
  std::shared_ptr<Session> keep;  // the last reference may be the table's
  uint32_t address;
  {
    std::unique_lock lock(mu_);
    // Exchanged to zero so a concurrent handshake path sees no address to publish or release
    // twice.
    address = s.address.exchange(0);
    if (address != 0) {
      auto it = byAddr_.find(address);
      // Erased only while the entry still points at this session.
      if (it != byAddr_.end() && it->second.get() == &s) byAddr_.erase(it);
    }
    if (auto it = perAddress_.find(s.key); it != perAddress_.end() && --it->second == 0) {
      perAddress_.erase(it);
    }
    --reserved_;
    if (auto it = sessions_.find(&s); it != sessions_.end()) {
      // keep outlives the lock, so the Session is still valid for the log lines below even if the
      // caller held only a reference.
      keep = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (address != 0) {
    pool_.Release(address);
    log::Infof("[SERVER] Session {} closed, address {} released", s.peer, FromU32(address));
  } else {
    log::Infof("[SERVER] Session {} closed", s.peer);
  }
}

// ---- frames ----

void TunnelServer::onData(Session& s, std::span<const uint8_t> bytes) {
  // Bytes that arrive after the session ended are discarded unparsed.
  if (s.ended.load(std::memory_order_relaxed)) return;
  std::vector<uint8_t>& buf = s.pending;
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  std::optional<Error> err;
  // Frames are a little-endian 2-byte length, then that many bytes starting with type and flags: a
  // Handshake is 02 00 type 00, four bytes with an empty payload.
  while (buf.size() - off >= 2) {
    const size_t length = buf[off] | size_t{buf[off + 1]} << 8;
    // The codec's own checks, made before waiting for the rest of a frame.
    if (length < 2) {
      err = protocol::ErrInvalidPacketLength();
      break;
    }
    // Too-large frames are rejected from their header, before their body is buffered.
    if (length - 2 > protocol::kMaxWirePayload) {
      err = protocol::ErrPacketTooLarge();
      break;
    }
    // Incomplete frame: off stays at its start and the bytes wait for the next call.
    if (buf.size() - off < 2 + length) break;
    SpanReader r(std::span<const uint8_t>(buf).subspan(off, 2 + length));
    Packet p;
    if (auto st = p.ReadFrom(r); !st) {
      err = st.error();
      break;
    }
    off += 2 + length;
    // Only whole frames refresh lastSeen; a trickle of partial frame bytes does not delay the idle
    // time-out.
    s.lastSeen.store(steadyNanos(), std::memory_order_relaxed);
    handle(s, p);
    // A frame may end the session (no free address); pending is then left as it is.
    if (s.ended.load(std::memory_order_relaxed)) return;
  }
  // Any malformed frame ends the session without a Disconnect; the warning is skipped during
  // shutdown.
  if (err) {
    if (!shutdown_.load()) log::Warnf("[SERVER] Session {} ended: {}", s.peer, *err);
    endSession(s);
    return;
  }
  // One erase removes every consumed frame and keeps a trailing partial one.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
  // Returns the memory of one large frame once the buffer is empty.
  if (buf.empty() && buf.capacity() > 4096) buf.shrink_to_fit();
  // Frames of this call wrote to the device: replies are collected while the worker still holds
  // the turn.
  if (std::exchange(wroteTun, false)) takeTunReplies();
}

void TunnelServer::handle(Session& s, Packet& p) {
  switch (p.Type) {
    case PacketType::Handshake:
      handleHandshake(s);
      break;
    case PacketType::Ping: {
      // The Pong echoes at most the first 8 payload bytes; the past deadline means the worker
      // never waits.
      const auto b = p.Bytes();
      Packet pong(PacketType::Pong, pool::Bytes::CopyOf(b.first(std::min<size_t>(b.size(), 8))));
      (void)send(s, pong, Clock::time_point{});
      break;
    }
    case PacketType::TunnelData:
      handleTunnelData(s, p);
      break;
    default:
      break;  // nothing else travels from client to server
  }
}

// A repeated Handshake keeps the address and just resends Accept, which carries the address and
// prefix length.
void TunnelServer::handleHandshake(Session& s) {
  s.handshaken.store(true);
  uint32_t address = s.address.load();
  if (address == 0) {
    auto a = pool_.Allocate();
    if (!a) {
      noAddress_.fetch_add(1, std::memory_order_relaxed);
      log::Warnf("[SERVER] Session {}: no free address in {}", s.peer, options_.subnet);
      (void)send(s, Packet(PacketType::Disconnect, pool::Bytes()), Clock::time_point{});
      endSession(s);
      return;
    }
    {
      std::unique_lock lock(mu_);
      auto it = sessions_.find(&s);
      // srv-reaper or shutdown may have ended the session between allocation and the lock; the
      // address then goes back unused.
      if (it == sessions_.end() || s.ended.load()) {
        lock.unlock();
        pool_.Release(*a);
        return;
      }
      s.address.store(*a);
      // Copies the table's shared_ptr, which publishes the session for routing.
      byAddr_[*a] = it->second;
    }
    address = *a;
    log::Infof("[SERVER] Session {} assigned {}", s.peer, FromU32(address));
  }
  (void)send(s,
             Packet(PacketType::Accept,
                    protocol::PackAddr(address, static_cast<uint8_t>(pool_.PrefixLength()))),
             Clock::time_point{});
}

void TunnelServer::handleTunnelData(Session& s, Packet& p) {
  const auto b = p.Bytes();
  const uint32_t own = s.address.load(std::memory_order_relaxed);
  // Only IPv4 from the session's own address goes anywhere.
  if (own == 0 || !isIPv4(b) || readU32(b, 12) != own) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t dst = readU32(b, 16);
  // Workers never wait for room in a session's window: a peer that falls that far
  // behind loses the packet, as on any congested link.
  if (auto peer = byAddress(dst)) {
    // Data traffic: fails at once when the destination's backlog or window is full.
    if (send(*peer, p, Clock::time_point{})) {
      relayed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (tun_) {
    if (tun_->Write(b)) {
      toTun_.fetch_add(1, std::memory_order_relaxed);
      // Tells onData to collect the device's replies at the end of this batch.
      wroteTun = true;
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  // No device: the packet goes back to its sender.
  if (send(s, p, Clock::time_point{})) {
    echoed_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Drains under tunReadMu_ so a worker's takeTunReplies never reads the device at the same time;
// the first read error ends the loop.
void TunnelServer::tunLoop() {
  for (;;) {
    Status st = tun_->WaitReadable();
    if (st) {
      std::lock_guard lock(tunReadMu_);
      st = drainTun(Clock::now() + kDataDeadline);
    }
    if (!st) {
      if (!shutdown_.load()) log::Errorf("[SERVER] TUN read failed: {}", st.error());
      return;
    }
  }
}

// Collects an answer the device already has, typically to the packet just written, without
// delaying the worker.
void TunnelServer::takeTunReplies() {
  // A worker never waits for room: it is the thread that frees it. A failed read is
  // srv-tun's to report (once), when it reads next.
  int taken = 0;
  {
    std::unique_lock lock(tunReadMu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // A failed read or an empty device leaves the rest to srv-tun.
    if (!drainTun(Clock::time_point{}, 1, &taken) || taken == 0) return;
  }
  // The answer leaves before the device is asked for more (usually nothing).
  SessionWorkers::SendNow();
  // srv-tun may have taken the lock meanwhile; then it forwards whatever remains.
  std::unique_lock lock(tunReadMu_, std::try_to_lock);
  if (lock.owns_lock()) (void)drainTun(Clock::time_point{});
}

// Reads up to burst packets without blocking; a zero-length read means the device is empty.
// Packets that are not IPv4 or have no session for their destination count as dropped.
Status TunnelServer::drainTun(Clock::time_point deadline, int burst, int* taken) {
  // 65536 bytes fits any IPv4 packet, whose total length field is 16 bits.
  thread_local std::vector<uint8_t> buf(65536);
  for (int i = 0; i < burst; ++i) {
    auto n = tun_->TryRead(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (taken != nullptr) ++*taken;
    const std::span<const uint8_t> pkt(buf.data(), *n);
    std::shared_ptr<Session> s;
    if (isIPv4(pkt)) s = byAddress(readU32(pkt, 16));
    if (!s) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Copied because buf is overwritten by the next read.
    Packet p(PacketType::TunnelData, pool::Bytes::CopyOf(pkt));
    if (send(*s, p, deadline)) {
      fromTun_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return Ok();
}

// Wakes once a second or at stop, collects candidates under the shared lock and ends them
// afterwards, since endSession takes mu_ exclusively. With a 60 s idle limit, a session last heard
// at t closes at the first scan after t+60 s.
void TunnelServer::reaperLoop() {
  const int64_t idleLimit = std::chrono::nanoseconds(options_.idleTimeout).count();
  const int64_t handshakeLimit = std::chrono::nanoseconds(kHandshakeTimeout).count();
  lastReport_ = std::chrono::steady_clock::now();
  std::unique_lock lock(stopMu_);
  while (!stopping_) {
    stopCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_) break;
    // stopMu_ is released during the scan so Shutdown can set stopping_ without waiting for it.
    lock.unlock();
    std::vector<std::shared_ptr<Session>> idle, silent;
    const int64_t now = steadyNanos();
    {
      std::shared_lock slock(mu_);
      for (auto& [k, s] : sessions_) {
        if (s->ended.load()) continue;
        if (!s->handshaken.load()) {
          if (now - s->created.load() > handshakeLimit) silent.push_back(s);
        } else if (now - s->lastSeen.load() > idleLimit) {
          idle.push_back(s);
        }
      }
    }
    // No Handshake: nothing tells the peer (it may not be one).
    for (auto& s : silent) {
      handshakeTimeouts_.fetch_add(1, std::memory_order_relaxed);
      endSession(*s);
    }
    for (auto& s : idle) {
      log::Infof("[SERVER] Session {} silent for {}s, closing", s->peer,
                 options_.idleTimeout.count());
      (void)send(*s, Packet(PacketType::Disconnect, pool::Bytes()), Clock::time_point{});
      endSession(*s);
    }
    reportRefusals(false);
    lock.lock();
  }
}

// Logs the refusal counts gained since the last report, at most once a minute unless forced: 10 at
// the last report and 25 now logs 15. Only srv-reaper and, after it is joined, Shutdown call it,
// so its snapshot fields are never shared.
void TunnelServer::reportRefusals(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastReport_ < std::chrono::minutes(1)) return;
  const WorkerStats w = workers_ ? workers_->Stats() : WorkerStats{};
  const std::array<uint64_t, 7> cur = {refusedNotHandshake_.load(),
                                       refusedPerAddress_.load(),
                                       refusedTotal_.load(),
                                       handshakeTimeouts_.load(),
                                       noAddress_.load(),
                                       w.drop_short,
                                       w.drop_unroutable};
  // Unchanged counts do not move lastReport_, so the next change is logged at the next scan.
  if (cur == reported_) return;
  std::array<uint64_t, 7> d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = cur[i] - reported_[i];
  log::Warnf(
      "[SERVER] Refused since the last report: {} without a Handshake, {} over the per-address "
      "cap, {} over the session cap, {} handshake time-outs, {} without a free address, {} short "
      "and {} unroutable datagrams",
      d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
  reported_ = cur;
  lastReport_ = now;
}

// Returns false on any failure. TunnelData is backlog-limited data; Accept, Pong and Disconnect
// are control.
bool TunnelServer::send(Session& s, const Packet& p, Clock::time_point deadline) {
  // Tunnelled packets give way when the destination's backlog is full; the protocol's
  // own messages do not.
  const Conn::Traffic traffic =
      p.Type == PacketType::TunnelData ? Conn::Traffic::kData : Conn::Traffic::kControl;
  DeadlineWriter w(*s.conn, deadline, traffic);
  return p.WriteTo(w).has_value();
}

// Returns a shared copy, so the session stays valid even if another thread removes it from
// byAddr_.
std::shared_ptr<TunnelServer::Session> TunnelServer::byAddress(uint32_t addr) const {
  std::shared_lock lock(mu_);
  auto it = byAddr_.find(addr);
  if (it == byAddr_.end()) return nullptr;
  return it->second;
}

}  // namespace veyra::server
