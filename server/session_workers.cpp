#include "server/session_workers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/base/thread.h"
#include "shared/kcp/clock.h"
#include "shared/kcp/listener_route.h"

namespace veyra::server {

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// The send stage's scratch: one per thread that sends (workers, and whoever writes).
kcp::TxBatch& threadBatch() {
  thread_local kcp::TxBatch batch;
  return batch;
}

}  // namespace

const Error& ErrBacklogFull() { return Sentinel<"send backlog full">(); }

// What all workers of a set share: the backlog count and its bound.
struct Backlog {
  std::atomic<int64_t> segments{0}, peak{0};
  std::atomic<uint64_t> refused{0};
};

// ---- the staging buffer of each sending thread ----

namespace {

// The datagrams one locked section of a session produced, in order. Every section that
// can produce datagrams drains them before it lets go of the session's lock, so at most
// one session (the owner) has datagrams here at a time.
struct Staged {
  const void* owner = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> bufs;
  std::vector<uint32_t> lens;
  size_t n = 0;

  void Clear() {
    n = 0;
    owner = nullptr;
    // A burst (a window's worth of retransmissions) does not stay allocated.
    constexpr size_t kKeep = 64;
    if (bufs.size() > kKeep) {
      bufs.resize(kKeep);
      lens.resize(kKeep);
    }
  }
};

Staged& staged() {
  thread_local Staged s;
  return s;
}

}  // namespace

// The framed datagrams a worker thread produced for any of its sessions (and those it
// relays to) during one turn (a receive batch, a turn of its wheel): they leave together,
// one sendmmsg for up to net::kMaxBatch of them, on the worker's socket (every worker
// socket has the listen address, so a peer sees no difference). Other threads send at
// once.
struct Outbox {
  struct Item {
    std::shared_ptr<Conn> conn;
    uint32_t len = 0;
    bool parity = false;
  };
  net::UdpSocket* sock = nullptr;  // set on worker threads only
  std::vector<uint8_t> storage;    // net::kMaxBatch x kcp::kMaxDatagram
  Item items[net::kMaxBatch];
  size_t n = 0;

  uint8_t* Slot(size_t i) { return storage.data() + i * kcp::kMaxDatagram; }
};

namespace {

Outbox& outbox() {
  thread_local Outbox o;
  return o;
}

}  // namespace

void Conn::SendOutbox() {
  Outbox& o = outbox();
  net::SendSlot slots[net::kMaxBatch];
  for (size_t i = 0; i < o.n; ++i) {
    slots[i] = net::SendSlot{o.Slot(i), o.items[i].len, &o.items[i].conn->remote_sa_};
  }
  // sendmmsg stops at a datagram it cannot send: that one is lost (its session counts
  // the error; KCP sends again what mattered), the others still go.
  for (size_t at = 0; at < o.n;) {
    const net::SendResult r =
        o.sock->SendBatch(std::span<const net::SendSlot>(slots + at, o.n - at));
    for (size_t i = at; i < at + r.sent; ++i) {
      kcp::SessionCounters& c = o.items[i].conn->counters_;
      kcp::SessionCounters::Add(c.datagrams_out);
      kcp::SessionCounters::Add(c.bytes_out, o.items[i].len);
      if (o.items[i].parity) kcp::SessionCounters::Add(c.parity_out);
    }
    at += r.sent;
    if (!r.error) break;
    if (at < o.n) kcp::SessionCounters::Add(o.items[at].conn->counters_.send_errors);
    ++at;
  }
  for (size_t i = 0; i < o.n; ++i) o.items[i].conn.reset();
  o.n = 0;
}

void SessionWorkers::SendNow() {
  const Outbox& o = outbox();
  if (o.sock != nullptr && o.n > 0) Conn::SendOutbox();
}

uint8_t* Conn::OutQueue::Acquire() {
  Staged& st = staged();
  if (st.owner != owner_) {
    st.n = 0;  // never another session's datagrams (a section always drains its own)
    st.owner = owner_;
  }
  if (st.n == st.bufs.size()) {
    st.bufs.push_back(std::make_unique<uint8_t[]>(kcp::kMaxDatagram));
    st.lens.push_back(0);
  }
  return st.bufs[st.n].get();
}

void Conn::OutQueue::Commit(size_t len) {
  Staged& st = staged();
  st.lens[st.n++] = static_cast<uint32_t>(len);
}

// ---- worker ----

class Worker {
 public:
  Worker(const SessionWorkers::Callbacks* cb, const Conn::Settings& settings, Backlog* backlog,
         std::unique_ptr<net::UdpSocket> sock, int wake_fd)
      : cb_(cb),
        settings_(settings),
        backlog_(backlog),
        sock_(std::move(sock)),
        wake_fd_(wake_fd),
        wheel_(kSlots) {}

  ~Worker() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Stops the thread, then closes every session left.
  void Stop() {
    stop_.store(true);
    sock_->ShutdownRead();
    Wake();
    if (thread_.joinable()) thread_.join();
    // Close leaves the table on its own; the table is closed first so that nothing
    // routes to a closing session.
    for (auto& c : routes_.Close()) c->Close();
    std::lock_guard plock(post_mu_);
    posted_.clear();
  }

  void Forget(const Conn* c) { routes_.Forget(c->RemoteSockAddr(), c->Conv(), c); }

  // A session of this worker needs an update at `at` (it was written to): the entry
  // goes on the wheel at the worker's next turn, and a sleeping worker wakes for it.
  void Post(std::shared_ptr<Conn> c, uint32_t at) {
    {
      std::lock_guard lock(post_mu_);
      posted_.push_back(Entry{std::move(c), at});
      has_posted_.store(true);
    }
    if (sleeping_.load()) Wake();
  }

  net::UdpSocket& Socket() { return *sock_; }
  Backlog& SharedBacklog() { return *backlog_; }
  const Conn::Settings& Settings() const { return settings_; }

  size_t Count() const { return routes_.Size(); }
  const kcp::RouteCounters& RouteCounters() const { return routes_.counters; }

  struct Counters {
    std::atomic<uint64_t> drop_refused{0}, updates{0}, wakeups{0};
  } counters;

 private:
  // The wheel turns in milliseconds; a session's next update is at most this far ahead
  // (later ones are updated early, which does no harm).
  static constexpr uint32_t kSlots = 2048;

  struct Entry {
    std::shared_ptr<Conn> conn;
    uint32_t at;
  };

  void Run();
  // A session for a well-formed first datagram of an unknown (address, conv), when the
  // admit callback takes it. Under the routing table's lock.
  std::shared_ptr<Conn> Admit(const net::SockAddr& from, uint32_t conv,
                              std::span<const uint8_t> segments);
  void Schedule(std::shared_ptr<Conn> c, uint32_t at);
  void TakePosted();
  void Turn(uint32_t now);
  // How long to wait for datagrams: until the next wheel entry, -1 (for ever) with none.
  int UntilNext(uint32_t now) const;
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  const SessionWorkers::Callbacks* const cb_;
  const Conn::Settings settings_;
  Backlog* const backlog_;
  const std::unique_ptr<net::UdpSocket> sock_;
  const int wake_fd_;  // eventfd: posted entries, Stop
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // The sessions of this worker's socket, by (address, conv).
  kcp::RouteTable<Conn> routes_;
  // A session its handler refused: closed after routing, outside the table's lock.
  std::shared_ptr<Conn> refused_;

  // Entries posted by other threads, and whether the worker waits in poll (a poster
  // then wakes it). Both are sequentially consistent: either the worker sees the post
  // before it sleeps, or the poster sees it sleeping.
  std::mutex post_mu_;
  std::vector<Entry> posted_;
  std::atomic<bool> has_posted_{false};
  std::atomic<bool> sleeping_{false};

  // The worker thread's own: the timer wheel, its entry count and the next tick it turns.
  std::vector<std::vector<Entry>> wheel_;
  std::vector<Entry> due_, taken_;
  size_t entries_ = 0;
  uint32_t tick_ = 0;
};

std::shared_ptr<Conn> Worker::Admit(const net::SockAddr& from, uint32_t conv,
                                    std::span<const uint8_t> segments) {
  if (!cb_->admit(net::ToUDPAddr(from), conv, segments)) {
    bump(counters.drop_refused);
    return nullptr;
  }
  auto c = std::make_shared<Conn>(this, conv, from, settings_);
  auto handler = cb_->attach(c);
  if (!handler) {
    refused_ = std::move(c);
    return nullptr;
  }
  c->handler_ = handler;
  return c;
}

void Worker::Schedule(std::shared_ptr<Conn> c, uint32_t at) {
  uint32_t ahead = at - tick_;
  if (static_cast<int32_t>(ahead) < 0) ahead = 0;
  ahead = std::min(ahead, kSlots - 1);
  wheel_[(tick_ + ahead) % kSlots].push_back(Entry{std::move(c), at});
  ++entries_;
}

void Worker::TakePosted() {
  if (!has_posted_.load()) return;
  {
    std::lock_guard lock(post_mu_);
    taken_.swap(posted_);
    has_posted_.store(false);
  }
  for (Entry& e : taken_) Schedule(std::move(e.conn), e.at);
  taken_.clear();
}

void Worker::Turn(uint32_t now) {
  if (entries_ == 0) {
    tick_ = now + 1;  // nothing to run: the wheel jumps ahead
    return;
  }
  while (static_cast<int32_t>(now - tick_) >= 0) {
    auto& slot = wheel_[tick_ % kSlots];
    ++tick_;
    if (slot.empty()) continue;
    due_.swap(slot);
    entries_ -= due_.size();
    for (Entry& e : due_) {
      // An entry for an update scheduled further ahead than the wheel reaches waits for
      // another turn.
      if (kcp::Diff(e.at, now) > 0) {
        Schedule(std::move(e.conn), e.at);
        continue;
      }
      if (e.conn->Closed()) continue;
      bump(counters.updates);
      if (auto next = e.conn->Update(now, e.at)) Schedule(std::move(e.conn), *next);
    }
    due_.clear();
  }
}

int Worker::UntilNext(uint32_t now) const {
  if (entries_ == 0) return -1;
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (!wheel_[(tick_ + i) % kSlots].empty()) {
      const uint32_t at = tick_ + i;
      return static_cast<int32_t>(at - now) > 0 ? static_cast<int>(at - now) : 0;
    }
  }
  return static_cast<int>(kSlots);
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
  auto admit = [this](const net::SockAddr& from, uint32_t conv, std::span<const uint8_t> segs) {
    return Admit(from, conv, segs);
  };
  std::vector<uint8_t> rx;
  rx.reserve(64 * 1024);
  Outbox& ob = outbox();
  ob.storage.resize(net::kMaxBatch * kcp::kMaxDatagram);
  ob.sock = sock_.get();
  auto sendAll = [&ob] {
    if (ob.n > 0) Conn::SendOutbox();
  };
  tick_ = kcp::NowMs();
  pollfd fds[2] = {{sock_->NativeHandle(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    TakePosted();
    Turn(kcp::NowMs());
    sendAll();
    auto got = sock_->RecvBatch(slots, false);
    if (!got || stop_.load(std::memory_order_relaxed)) {  // shut down, or failed
      ob.sock = nullptr;
      return;
    }
    if (*got == 0) {
      const int timeout = UntilNext(kcp::NowMs());
      if (timeout != 0) {
        sleeping_.store(true);
        if (!has_posted_.load()) {
          const int r = ::poll(fds, 2, timeout);
          bump(counters.wakeups);
          if (r > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof(v));
          }
        }
        sleeping_.store(false);
      }
      continue;
    }
    const size_t n = *got;
    for (size_t i = 0; i < n; ++i) {
      target[i] = routes_.Route(slots[i], admit);
      if (refused_) std::exchange(refused_, nullptr)->Close();
    }
    // Consecutive datagrams of one session go in as one batch; its readable bytes go
    // to its handler right here, and the ACKs after the handler's replies.
    kcp::DeliverRuns(std::span<const net::RecvSlot>(slots, n),
                     std::span<std::shared_ptr<Conn>>(target, n),
                     [&](const std::shared_ptr<Conn>& c, std::span<const net::RecvSlot> run) {
                       c->Input(run, &rx);
                       if (!rx.empty()) {
                         if (auto h = c->handler_.lock()) h->OnData(rx);
                         rx.clear();
                       }
                       if (auto at = c->Settle()) Schedule(c, *at);
                     });
    sendAll();
  }
}

// ---- session ----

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
  Staged& st = staged();
  if (st.owner != this || st.n == 0) return;
  if (!framer_) framer_.emplace(data_shards_, parity_shards_);
  kcp::TxBatch& batch = threadBatch();
  const int64_t now = steadyMs();
  Outbox& ob = outbox();
  std::shared_ptr<Conn> self;  // what the outbox holds until its datagrams left
  net::SendSlot slots[kcp::TxBatch::kCapacity];
  auto flush = [&] {
    if (batch.empty()) return;
    if (ob.sock != nullptr) {
      if (!self) self = shared_from_this();
      for (size_t i = 0; i < batch.size(); ++i) {
        if (ob.n == net::kMaxBatch) SendOutbox();
        std::memcpy(ob.Slot(ob.n), batch[i].data(), batch[i].size());
        ob.items[ob.n++] =
            Outbox::Item{self, static_cast<uint32_t>(batch[i].size()), batch.IsParity(i)};
      }
      batch.clear();
      return;
    }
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
  for (size_t i = 0; i < st.n; ++i) {
    if (!batch.HasRoom(framer_->ParityShards())) flush();
    framer_->Frame(std::span<uint8_t>(st.bufs[i].get(), st.lens[i]), now, &batch);
  }
  flush();
  st.Clear();
}

void Conn::AccountLocked() {
  const int64_t now =
      closed_.load(std::memory_order_relaxed) ? 0 : static_cast<int64_t>(core_.kcp().WaitSnd());
  const int64_t delta = now - accounted_;
  if (delta == 0) return;
  accounted_ = now;
  Backlog& b = worker_->SharedBacklog();
  const int64_t total = b.segments.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) {
    int64_t peak = b.peak.load(std::memory_order_relaxed);
    while (total > peak && !b.peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
    }
  }
}

std::optional<uint32_t> Conn::WantUpdateLocked(uint32_t now_ms) {
  if (core_.Closed()) return std::nullopt;
  const std::optional<uint32_t> want = core_.kcp().NextUpdateTime(now_ms);
  if (!want || (has_due_ && kcp::Diff(*want, due_) >= 0)) return std::nullopt;
  has_due_ = true;
  due_ = *want;
  return want;
}

void Conn::Input(std::span<const net::RecvSlot> slots, std::vector<uint8_t>* rx) {
  std::lock_guard lock(mu_);
  if (core_.Closed()) return;
  const uint32_t now = kcp::NowMs();
  for (const net::RecvSlot& s : slots) core_.Input(s, now);
  uint8_t chunk[4096];
  for (;;) {
    auto r = core_.TryRead(chunk);
    if (!r) break;
    rx->insert(rx->end(), chunk, chunk + *r);
  }
}

std::optional<uint32_t> Conn::Settle() {
  bool writable;
  std::optional<uint32_t> at;
  {
    std::lock_guard lock(mu_);
    if (core_.Closed()) return std::nullopt;
    const uint32_t now = kcp::NowMs();
    core_.FinishInput(now);
    DrainLocked();
    AccountLocked();
    writable = write_waiters_ > 0 && core_.Writable();
    at = WantUpdateLocked(now);
  }
  if (writable) write_cv_.notify_all();
  return at;
}

std::optional<uint32_t> Conn::Update(uint32_t now_ms, uint32_t at) {
  bool writable;
  std::optional<uint32_t> next;
  {
    std::lock_guard lock(mu_);
    if (core_.Closed() || !has_due_ || due_ != at) return std::nullopt;  // superseded
    has_due_ = false;
    (void)core_.Update(now_ms);
    DrainLocked();
    AccountLocked();
    writable = write_waiters_ > 0 && core_.Writable();
    next = WantUpdateLocked(now_ms);
  }
  if (writable) write_cv_.notify_all();
  return next;
}

Status Conn::Write(std::span<const uint8_t> bytes, Clock::time_point deadline, Traffic traffic) {
  std::unique_lock lock(mu_);
  if (traffic == Traffic::kData && !core_.Closed()) {
    // Data never waits for a backlog to drain: it is dropped, as a router drops it.
    const Conn::Settings& s = worker_->Settings();
    Backlog& b = worker_->SharedBacklog();
    if (static_cast<int64_t>(core_.kcp().WaitSnd()) >= s.data_backlog ||
        b.segments.load(std::memory_order_relaxed) >= s.total_backlog) {
      b.refused.fetch_add(1, std::memory_order_relaxed);
      return Fail(ErrBacklogFull());
    }
  }
  for (;;) {
    const Clock::time_point now = Clock::now();
    // The core waits for no one: a missing or past deadline means "do not wait".
    const Clock::time_point until = deadline == Clock::time_point{} ? now : deadline;
    const uint32_t now_ms = kcp::MsSinceStart(now);
    auto r = core_.TryWrite(bytes, now_ms, now, until);
    if (r) {
      DrainLocked();
      AccountLocked();
      const std::optional<uint32_t> at = WantUpdateLocked(now_ms);
      lock.unlock();
      if (at) worker_->Post(shared_from_this(), *at);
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
    has_due_ = false;
    closed_.store(true, std::memory_order_release);
    AccountLocked();  // a closed session holds nothing of the set's backlog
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
  sw->backlog_ = std::make_unique<Backlog>();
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
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Fail(NewError("eventfd: {}", std::strerror(errno)));
    sw->workers_.push_back(std::make_unique<Worker>(sw->callbacks_.get(), settings,
                                                    sw->backlog_.get(), std::move(*sock), wake));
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
    const kcp::RouteCounters& r = w->RouteCounters();
    s.datagrams_in += ld(r.datagrams_in);
    s.sessions_created += ld(r.sessions_created);
    s.drop_short += ld(r.drop_short) + ld(r.drop_oversize);
    s.drop_unroutable += ld(r.drop_unroutable) + ld(r.drop_oob);
    s.drop_refused += ld(w->counters.drop_refused);
    s.updates += ld(w->counters.updates);
    s.wakeups += ld(w->counters.wakeups);
  }
  if (backlog_) {
    s.drop_backlog = ld(backlog_->refused);
    s.backlog = backlog_->segments.load(std::memory_order_relaxed);
    s.backlog_peak = backlog_->peak.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace veyra::server
