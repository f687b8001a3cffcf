#include "server/session_workers.h"

#include <algorithm>
#include <array>
#include <thread>
#include <unordered_map>

#include "shared/base/thread.h"
#include "shared/kcp/clock.h"
#include "shared/kcp/listener_state.h"

namespace veyra::server {

namespace {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A first segment that could start a session: a whole header, a known cmd, and a
// length within the datagram.
bool wellFormedSegment(const uint8_t* p, size_t avail) {
  if (avail < kcp::kSegmentHeader) return false;
  const uint8_t cmd = p[4];
  if (cmd < kcp::kCmdPush || cmd > kcp::kCmdWindowAnswer) return false;
  return get32(p + 20) <= avail - kcp::kSegmentHeader;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// Sessions are found by (address, conv), as the transport's own listener finds them.
using kcp::PeerKey;
using kcp::PeerKeyHash;

PeerKey makeKey(const UDPAddr& a, uint32_t conv) {
  PeerKey k;
  const IP ip16 = a.ip.To16();
  if (ip16.Size() == 16) std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), k.ip.begin());
  k.port = a.port;
  k.conv = conv;
  return k;
}

// The send stage's scratch: one per thread that sends (workers, and whoever writes).
kcp::TxBatch& threadBatch() {
  thread_local kcp::TxBatch batch;
  return batch;
}

}  // namespace

// ---- worker ----

class Worker {
 public:
  Worker(const SessionWorkers::Callbacks* cb, const Conn::Settings& settings,
         std::unique_ptr<net::UdpSocket> sock)
      : cb_(cb), settings_(settings), sock_(std::move(sock)), wheel_(kSlots) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Stops the thread, then closes every session left.
  void Stop() {
    sock_->ShutdownRead();
    if (thread_.joinable()) thread_.join();
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->Close();
    std::lock_guard lock(mu_);
    conns_.clear();
    byAddr_.clear();
  }

  void Forget(const Conn* c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(makeKey(c->Remote(), c->Conv()));
    if (it != conns_.end() && it->second.get() == c) conns_.erase(it);
    auto at = byAddr_.find(makeKey(c->Remote(), 0));
    if (at != byAddr_.end() && at->second.get() == c) byAddr_.erase(at);
  }

  net::UdpSocket& Socket() { return *sock_; }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  struct Counters {
    std::atomic<uint64_t> datagrams_in{0}, sessions_created{0}, drop_short{0}, drop_unroutable{0},
        drop_refused{0};
  } counters;

 private:
  // The wheel turns in milliseconds; a session's next update is at most this far ahead
  // (later ones are updated early, which does no harm).
  static constexpr uint32_t kSlots = 2048;

  void Run();
  std::shared_ptr<Conn> Route(const net::RecvSlot& slot);
  void Schedule(std::shared_ptr<Conn> c, uint32_t at);
  void Turn(uint32_t now);
  std::chrono::milliseconds UntilNext(uint32_t now) const;

  const SessionWorkers::Callbacks* const cb_;
  const Conn::Settings settings_;
  const std::unique_ptr<net::UdpSocket> sock_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards the two tables
  std::unordered_map<PeerKey, std::shared_ptr<Conn>, PeerKeyHash> conns_;
  // The session of each address that sent the latest data datagram (parity goes there).
  std::unordered_map<PeerKey, std::shared_ptr<Conn>, PeerKeyHash> byAddr_;

  // The worker thread's own: the timer wheel and the next tick it turns.
  std::vector<std::vector<std::shared_ptr<Conn>>> wheel_;
  std::vector<std::shared_ptr<Conn>> due_;
  uint32_t tick_ = 0;
};

std::shared_ptr<Conn> Worker::Route(const net::RecvSlot& slot) {
  bump(counters.datagrams_in);
  if (slot.truncated || slot.len < kcp::kMinDatagram) {
    bump(counters.drop_short);
    return nullptr;
  }
  const uint8_t* d = slot.buf;
  const uint16_t kind = get16(d + 4);
  const uint8_t* first = nullptr;  // the first segment, when the datagram names a conv
  size_t avail = 0;
  if (kind == fec::kTypeData) {
    if (slot.len >= kcp::kFecHeader + kcp::kSegmentHeader) {
      first = d + kcp::kFecHeader;
      avail = slot.len - kcp::kFecHeader;
    }
  } else if (kind == fec::kTypeOOB) {
    bump(counters.drop_unroutable);
    return nullptr;
  } else if (kind != fec::kTypeParity && slot.len >= kcp::kSegmentHeader) {
    first = d;  // bare KCP
    avail = slot.len;
  }
  const UDPAddr from = net::ToUDPAddr(slot.from);
  const PeerKey addrKey = makeKey(from, 0);
  if (first == nullptr) {
    std::lock_guard lock(mu_);
    auto it = byAddr_.find(addrKey);
    if (it == byAddr_.end()) {
      bump(counters.drop_unroutable);
      return nullptr;
    }
    return it->second;
  }
  const uint32_t conv = get32(first);
  const PeerKey key = makeKey(from, conv);
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) {
      byAddr_[addrKey] = it->second;
      return it->second;
    }
  }
  if (!wellFormedSegment(first, avail)) {
    bump(counters.drop_unroutable);
    return nullptr;
  }
  if (!cb_->admit(from, conv, std::span<const uint8_t>(first, avail))) {
    bump(counters.drop_refused);
    return nullptr;
  }
  auto c = std::make_shared<Conn>(this, conv, slot.from, settings_);
  auto handler = cb_->attach(c);
  if (!handler) {
    c->Close();
    return nullptr;
  }
  c->handler_ = handler;
  {
    std::lock_guard lock(mu_);
    conns_[key] = c;
    byAddr_[addrKey] = c;
  }
  bump(counters.sessions_created);
  Schedule(c, kcp::NowMs());
  return c;
}

void Worker::Schedule(std::shared_ptr<Conn> c, uint32_t at) {
  uint32_t ahead = at - tick_;
  if (static_cast<int32_t>(ahead) < 0) ahead = 0;
  ahead = std::min(ahead, kSlots - 1);
  wheel_[(tick_ + ahead) % kSlots].push_back(std::move(c));
}

void Worker::Turn(uint32_t now) {
  while (static_cast<int32_t>(now - tick_) >= 0) {
    auto& slot = wheel_[tick_ % kSlots];
    if (!slot.empty()) {
      due_.swap(slot);
      ++tick_;
      for (auto& c : due_) {
        if (c->Closed()) continue;  // the wheel's reference was the last but one
        const uint32_t next = c->Update(now);
        Schedule(std::move(c), now + std::max<uint32_t>(next, 1));
      }
      due_.clear();
    } else {
      ++tick_;
    }
  }
}

std::chrono::milliseconds Worker::UntilNext(uint32_t now) const {
  // Looks a little way ahead; with nothing scheduled soon it waits for datagrams only.
  constexpr uint32_t kLook = 100;
  for (uint32_t i = 0; i < kLook; ++i) {
    if (!wheel_[(tick_ + i) % kSlots].empty()) {
      const uint32_t at = tick_ + i;
      return std::chrono::milliseconds(static_cast<int32_t>(at - now) > 0 ? at - now : 0);
    }
  }
  return std::chrono::milliseconds(kLook);
}

void Worker::Run() {
  SetThreadName("srv-worker");
  std::vector<uint8_t> storage(net::kMaxBatch * kcp::kMaxDatagram);
  net::RecvSlot slots[net::kMaxBatch];
  for (size_t i = 0; i < net::kMaxBatch; ++i) {
    slots[i].buf = storage.data() + i * kcp::kMaxDatagram;
    slots[i].cap = kcp::kMaxDatagram;
  }
  std::shared_ptr<Conn> target[net::kMaxBatch];
  net::RecvSlot run[net::kMaxBatch];
  std::vector<uint8_t> rx;
  rx.reserve(64 * 1024);
  tick_ = kcp::NowMs();
  for (;;) {
    auto got = sock_->RecvBatchFor(slots, UntilNext(kcp::NowMs()));
    if (!got) return;  // shut down (or the socket failed: nothing more comes)
    const size_t n = *got;
    for (size_t i = 0; i < n; ++i) target[i] = Route(slots[i]);
    // Consecutive datagrams of one session go in as one batch; its readable bytes go
    // to its handler right here.
    for (size_t i = 0; i < n;) {
      if (!target[i]) {
        ++i;
        continue;
      }
      size_t k = 0, j = i;
      for (; j < n && (!target[j] || target[j] == target[i]); ++j) {
        if (target[j]) run[k++] = slots[j];
      }
      Conn& c = *target[i];
      c.Input(std::span<const net::RecvSlot>(run, k), &rx);
      if (!rx.empty()) {
        if (auto h = c.handler_.lock()) h->OnData(rx);
        rx.clear();
      }
      i = j;
    }
    for (size_t i = 0; i < n; ++i) target[i].reset();
    Turn(kcp::NowMs());
  }
}

// ---- session ----

uint8_t* Conn::OutQueue::Acquire() {
  if (n_ == bufs_.size()) {
    bufs_.push_back(std::make_unique<uint8_t[]>(kcp::kMaxDatagram));
    lens_.push_back(0);
  }
  return bufs_[n_].get();
}

void Conn::OutQueue::Commit(size_t len) { lens_[n_++] = static_cast<uint32_t>(len); }

void Conn::OutQueue::Clear() {
  n_ = 0;
  // A burst (a window's worth of retransmissions) does not stay allocated.
  constexpr size_t kKeep = 16;
  if (bufs_.size() > kKeep) {
    bufs_.resize(kKeep);
    lens_.resize(kKeep);
  }
}

Conn::Conn(Worker* worker, uint32_t conv, const net::SockAddr& remote, const Settings& s)
    : worker_(worker),
      conv_(conv),
      remote_sa_(remote),
      remote_(net::ToUDPAddr(remote)),
      data_shards_(s.data_shards),
      parity_shards_(s.parity_shards),
      core_(conv, s.data_shards, s.parity_shards, remote, &out_, &counters_) {
  const kcp::TunnelProfile& p = kcp::kTunnelProfile;
  core_.SetNoDelay(p.noDelay, p.intervalMs, p.fastResend, p.noCongestion);
  core_.SetWindowSize(s.snd_wnd, s.rcv_wnd);
  core_.SetMtu(s.mtu);
  core_.SetACKNoDelay(true);
  core_.SetWriteDelay(false);
}

Conn::~Conn() = default;

void Conn::DrainLocked() {
  if (out_.size() == 0) return;
  if (!framer_) framer_.emplace(data_shards_, parity_shards_);
  kcp::TxBatch& batch = threadBatch();
  const int64_t now = steadyMs();
  net::SendSlot slots[kcp::TxBatch::kCapacity];
  auto flush = [&] {
    if (batch.empty()) return;
    size_t parity = 0, bytes = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      slots[i] =
          net::SendSlot{batch[i].data(), static_cast<uint32_t>(batch[i].size()), &remote_sa_};
    }
    const net::SendResult r =
        worker_->Socket().SendBatch(std::span<const net::SendSlot>(slots, batch.size()));
    for (size_t i = 0; i < r.sent; ++i) {
      bytes += slots[i].len;
      if (batch.IsParity(i)) ++parity;
    }
    kcp::SessionCounters::Add(counters_.datagrams_out, r.sent);
    kcp::SessionCounters::Add(counters_.bytes_out, bytes);
    kcp::SessionCounters::Add(counters_.parity_out, parity);
    // A failed send loses the rest of the batch; KCP sends again what mattered.
    if (r.error) kcp::SessionCounters::Add(counters_.send_errors);
    batch.clear();
  };
  batch.clear();
  for (size_t i = 0; i < out_.size(); ++i) {
    if (!batch.HasRoom(framer_->ParityShards())) flush();
    framer_->Frame(out_.at(i), now, &batch);
  }
  flush();
  out_.Clear();
}

void Conn::Input(std::span<const net::RecvSlot> slots, std::vector<uint8_t>* rx) {
  bool writable;
  {
    std::lock_guard lock(mu_);
    if (core_.Closed()) return;
    const uint32_t now = kcp::NowMs();
    for (const net::RecvSlot& s : slots) core_.Input(s, now);
    core_.FinishInput(now);
    uint8_t chunk[4096];
    for (;;) {
      auto r = core_.TryRead(chunk);
      if (!r) break;
      rx->insert(rx->end(), chunk, chunk + *r);
    }
    writable = write_waiters_ > 0 && core_.Writable();
    DrainLocked();
  }
  if (writable) write_cv_.notify_all();
}

uint32_t Conn::Update(uint32_t now_ms) {
  bool writable;
  uint32_t next;
  {
    std::lock_guard lock(mu_);
    if (core_.Closed()) return 1000;
    next = core_.Update(now_ms);
    writable = write_waiters_ > 0 && core_.Writable();
    DrainLocked();
  }
  if (writable) write_cv_.notify_all();
  return next;
}

Status Conn::Write(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    // The core waits for no one: a missing or past deadline means "do not wait".
    const Clock::time_point until = deadline == Clock::time_point{} ? now : deadline;
    auto r = core_.TryWrite(bytes, kcp::MsSinceStart(now), now, until);
    if (r) {
      DrainLocked();
      return Ok();
    }
    if (!Is(r.error(), kcp::ErrWouldBlock())) return Fail(r.error());
    ++write_waiters_;
    write_cv_.wait_until(lock, until);
    --write_waiters_;
  }
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    (void)core_.Close(kcp::NowMs());  // the last flush
    DrainLocked();
    closed_.store(true, std::memory_order_release);
  }
  write_cv_.notify_all();
  worker_->Forget(this);
}

kcp::SessionStats Conn::Stats() const {
  kcp::SessionStats s;
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const kcp::SessionCounters& c = counters_;
  s.datagrams_in = ld(c.datagrams_in);
  s.bytes_in = ld(c.bytes_in);
  s.datagrams_out = ld(c.datagrams_out);
  s.bytes_out = ld(c.bytes_out);
  s.parity_out = ld(c.parity_out);
  s.send_errors = ld(c.send_errors);
  std::lock_guard lock(mu_);
  const kcp::KcpCounters& k = core_.kcp().Counters();
  s.segments_in = ld(k.segments_in);
  s.segments_out = ld(k.segments_out);
  s.retrans_timeout = ld(k.retrans_timeout);
  s.retrans_fast = ld(k.retrans_fast);
  return s;
}

// ---- the set ----

Result<std::unique_ptr<SessionWorkers>> SessionWorkers::Start(std::string_view addr, int workers,
                                                              Conn::Settings settings,
                                                              Callbacks callbacks) {
  auto a = net::ResolveUDPAddr(addr);
  if (!a) return Fail(a.error());
  if (workers <= 0) workers = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  std::unique_ptr<SessionWorkers> sw(new SessionWorkers());
  sw->callbacks_ = std::make_unique<Callbacks>(std::move(callbacks));
  UDPAddr local = *a;
  for (int i = 0; i < workers; ++i) {
    auto sock = net::UdpSocket::ListenShared(local);
    if (!sock) return Fail(sock.error());
    // Best effort: an unprivileged process gets what the system allows.
    (void)(*sock)->SetReadBuffer(4 << 20);
    (void)(*sock)->SetWriteBuffer(4 << 20);
    if (i == 0) {
      auto got = (*sock)->LocalAddr();
      if (!got) return Fail(got.error());
      local.port = got->port;  // ":0": the others join the port the first one got
      sw->local_ = *got;
    }
    sw->workers_.push_back(
        std::make_unique<Worker>(sw->callbacks_.get(), settings, std::move(*sock)));
  }
  for (auto& w : sw->workers_) w->Start();
  return sw;
}

SessionWorkers::~SessionWorkers() { Stop(); }

void SessionWorkers::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w->Stop();
}

size_t SessionWorkers::SessionCount() const {
  size_t n = 0;
  for (auto& w : workers_) n += w->Count();
  return n;
}

WorkerStats SessionWorkers::Stats() const {
  WorkerStats s;
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  for (auto& w : workers_) {
    s.datagrams_in += ld(w->counters.datagrams_in);
    s.sessions_created += ld(w->counters.sessions_created);
    s.drop_short += ld(w->counters.drop_short);
    s.drop_unroutable += ld(w->counters.drop_unroutable);
    s.drop_refused += ld(w->counters.drop_refused);
  }
  return s;
}

}  // namespace veyra::server
