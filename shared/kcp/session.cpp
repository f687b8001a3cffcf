#include "shared/kcp/session.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "shared/base/thread.h"
#include "shared/kcp/clock.h"
#include "shared/kcp/listener_state.h"
#include "shared/kcp/random.h"
#include "shared/kcp/recv_pacer.h"
#include "shared/kcp/timer.h"

namespace veyra::kcp {

namespace {

int64_t SteadyMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A reader whose recent waits were this short spins instead of sleeping: waking a
// sleeping thread costs more than the wait itself. Longer waits (game traffic between
// frames) sleep at once and cost no CPU.
constexpr int64_t kReadSpinLimitNs = 100'000;

}  // namespace

// The send queue: a ring of 2048 datagram slots. One producer at a time (under the
// session lock), one consumer at a time (whoever holds the drain lock). Buffers go round
// between the two: a released slot's buffer goes back through the spare ring and the
// producer takes spares before it makes a buffer. So a session holds only as many
// buffers as it ever had datagrams queued at once, a warm queue allocates nothing, and
// the few buffers a light flow (a game, a ping) uses stay in the cache instead of the
// flow walking through a buffer per slot.
class TxQueue final : public DatagramQueue {
 public:
  static constexpr uint64_t kSlots = 2048;

  explicit TxQueue(UDPSession* owner) : owner_(owner), slots_(kSlots), spares_(kSlots) {}

  uint8_t* Acquire() override {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Full: the consumer is sending (it never needs the session lock); wait for room.
    while (tail - head_.load(std::memory_order_acquire) >= kSlots) {
      owner_->WakeSender();
      std::this_thread::yield();
    }
    Slot& s = slots_[tail % kSlots];
    if (!s.buf) {
      const uint64_t take = spare_take_.load(std::memory_order_relaxed);
      if (take != spare_give_.load(std::memory_order_acquire)) {
        s.buf = std::move(spares_[take % kSlots]);
        spare_take_.store(take + 1, std::memory_order_release);
      } else {
        s.buf = std::make_unique<uint8_t[]>(kMaxDatagram);
        buffers_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return s.buf.get();
  }

  void Commit(size_t len) override {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    slots_[tail % kSlots].len = static_cast<uint32_t>(len);
    tail_.store(tail + 1, std::memory_order_seq_cst);
  }

  // Consumer side.
  uint64_t Available() const {
    return tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_relaxed);
  }
  bool Empty() const {
    return tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_seq_cst);
  }
  std::span<uint8_t> Peek(uint64_t i) {
    Slot& s = slots_[(head_.load(std::memory_order_relaxed) + i) % kSlots];
    return std::span<uint8_t>(s.buf.get(), s.len);
  }
  void Release(uint64_t n) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    uint64_t give = spare_give_.load(std::memory_order_relaxed);
    const uint64_t taken = spare_take_.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < n; ++i) {
      std::unique_ptr<uint8_t[]>& buf = slots_[(head + i) % kSlots].buf;
      // A full spare ring (the producer made buffers while spares were on their way)
      // lets the buffer go.
      if (give - taken < kSlots) {
        spares_[give++ % kSlots] = std::move(buf);
      } else {
        buf.reset();
        buffers_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    spare_give_.store(give, std::memory_order_release);
    head_.store(head + n, std::memory_order_seq_cst);
  }

  size_t Buffers() const { return buffers_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;
    uint32_t len = 0;
  };
  UDPSession* const owner_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<uint8_t[]>> spares_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> spare_give_{0};  // the consumer's
  alignas(64) std::atomic<uint64_t> spare_take_{0};  // the producer's
  std::atomic<size_t> buffers_{0};
};

UDPSession::UDPSession(Key, Setup setup)
    : conv_(setup.conv),
      remote_(setup.remote),
      remote_sa_(setup.remote_sa),
      own_socket_(setup.own_socket),
      socket_(std::move(setup.socket)),
      listener_(std::move(setup.listener)),
      txq_(std::make_unique<TxQueue>(this)),
      core_(setup.conv, setup.data_shards, setup.parity_shards, setup.remote_sa, txq_.get(),
            &counters_),
      framer_(setup.data_shards, setup.parity_shards) {
  send_thread_ = std::thread([this] { SendLoop(); });
  timer_at_ = Clock::now();
  timer_id_ = UpdateTimer::Get().Add(this, timer_at_);
}

UDPSession::~UDPSession() {
  (void)CloseInternal();
  if (send_thread_.joinable()) send_thread_.join();
  if (recv_thread_.joinable()) recv_thread_.join();
}

void UDPSession::StartReceiver() {
  reply_watch_ = std::make_unique<ReplyWatch>();
  recv_thread_ = std::thread([this] { RecvLoop(); });
}

// ---- receive path ----

void UDPSession::RecvLoop() {
  SetThreadName("kcp-recv");
  std::vector<uint8_t> storage(net::kMaxBatch * kMaxDatagram);
  net::RecvSlot slots[net::kMaxBatch];
  for (size_t i = 0; i < net::kMaxBatch; ++i) {
    slots[i].buf = storage.data() + i * kMaxDatagram;
    slots[i].cap = kMaxDatagram;
  }
  RecvPacer pacer;
  for (;;) {
    auto n = pacer.Receive(*socket_, slots, reply_watch_.get());
    if (!n) {
      if (!close_called_.load()) NotifyReadError(n.error());
      return;
    }
    reply_watch_->Arrived();
    Deliver(std::span<const net::RecvSlot>(slots, *n));
    pacer.Handled();
  }
}

void UDPSession::Deliver(std::span<const net::RecvSlot> slots) {
  bool readable, writable, idle = false;
  std::optional<Clock::time_point> earlier;
  {
    std::unique_lock lock(mu_);
    uint32_t now = NowMs();
    for (const net::RecvSlot& s : slots) core_.Input(s, now);
    if (readable_hook_ && core_.Readable()) {
      // The hook takes what it can straight away; a reply it provokes (the adapter's
      // answer to a delivered packet) is written before these ACKs are flushed, so
      // it carries them instead of queueing behind them.
      const auto hook = readable_hook_;
      read_hint_.store(true, std::memory_order_release);
      in_hook_ = true;
      lock.unlock();
      (*hook)();
      lock.lock();
      in_hook_ = false;
      now = NowMs();
    }
    // ACKs (and what the input released) go out once per receive batch: with one
    // datagram per batch that is right after each datagram.
    core_.FinishInput(now);
    readable = core_.Readable();
    if (readable) read_hint_.store(true, std::memory_order_release);
    readable = readable && read_waiters_ > 0;
    writable = write_waiters_ > 0 && core_.Writable();
    const Clock::time_point t = Clock::now();
    earlier = EarlierUpdateLocked(t);
    if (!earlier) idle = DropIdleDeadlineLocked(t);
  }
  NotifyAfterChange(readable, writable);
  Kick(true);
  Reschedule(earlier);
  if (idle) UpdateTimer::Get().Refresh(timer_id_);
}

bool UDPSession::DropIdleDeadlineLocked(Clock::time_point now) {
  if (!UpdateTimer::kCheapRearm || timer_at_ == UpdateTimer::kNever) return false;
  if (NextUpdateLocked(now) != UpdateTimer::kNever) return false;
  timer_at_ = UpdateTimer::kNever;
  return true;
}

Clock::time_point UDPSession::TimerDeadline() const {
  std::lock_guard lock(mu_);
  return timer_at_;
}

Clock::time_point UDPSession::NextUpdateLocked(Clock::time_point now) const {
  const uint32_t now_ms = MsSinceStart(now);
  const std::optional<uint32_t> at = core_.NextUpdateTime(now_ms);
  if (!at) return UpdateTimer::kNever;
  // The ts clock counts whole milliseconds since ProcessStart: `at` is that many.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - ProcessStart());
  return ProcessStart() + since + std::chrono::milliseconds(std::max(Diff(*at, now_ms), 0));
}

std::optional<Clock::time_point> UDPSession::EarlierUpdateLocked(Clock::time_point now) {
  const Clock::time_point at = NextUpdateLocked(now);
  if (at >= timer_at_) return std::nullopt;
  timer_at_ = at;
  return at;
}

void UDPSession::Reschedule(std::optional<Clock::time_point> at) {
  if (at) UpdateTimer::Get().Reschedule(timer_id_, *at);
}

void UDPSession::NotifyReadError(const Error& e) {
  {
    std::lock_guard lock(mu_);
    core_.SetReadError(e);
    read_hint_.store(true, std::memory_order_release);
  }
  read_cv_.notify_all();
}

void UDPSession::NotifyAfterChange(bool readable, bool writable) {
  if (readable) read_cv_.notify_all();
  if (writable) write_cv_.notify_all();
}

Clock::time_point UDPSession::OnTimer(Clock::time_point now) {
  Clock::time_point next;
  bool writable;
  {
    std::lock_guard lock(mu_);
    (void)core_.Update(MsSinceStart(now));
    next = NextUpdateLocked(now);
    timer_at_ = next;
    // A send failure stored by a drainer (which notifies without the lock) reaches a
    // waiting writer here at the latest.
    writable =
        write_waiters_ > 0 && (core_.Writable() || has_send_error_.load(std::memory_order_acquire));
  }
  NotifyAfterChange(false, writable);
  // The timer serves every session: hand the datagrams over rather than send here.
  Kick(false);
  return next;
}

// ---- user operations ----

Clock::duration UDPSession::ReadSpinBudget() const {
  if (read_wait_avg_ns_ >= kReadSpinLimitNs) return Clock::duration::zero();
  return std::chrono::nanoseconds(std::min(kReadSpinLimitNs, 2 * read_wait_avg_ns_ + 10'000));
}

void UDPSession::RecordReadWait(Clock::duration waited) {
  const int64_t ns = std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), 100 * kReadSpinLimitNs);
  read_wait_avg_ns_ += (ns - read_wait_avg_ns_) / 4;
}

Result<size_t> UDPSession::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  bool spun = false;
  Clock::time_point wait_start{};
  for (;;) {
    auto r = core_.TryRead(buf);
    if (r || !Is(r.error(), ErrWouldBlock())) {
      if (wait_start != Clock::time_point{}) RecordReadWait(Clock::now() - wait_start);
      const auto earlier = EarlierUpdateLocked(Clock::now());
      lock.unlock();
      Reschedule(earlier);
      return r;
    }
    read_hint_.store(false, std::memory_order_relaxed);
    if (wait_start == Clock::time_point{}) wait_start = Clock::now();
    if (!spun) {
      spun = true;
      const Clock::duration budget = ReadSpinBudget();
      if (budget > Clock::duration::zero()) {
        lock.unlock();
        const Clock::time_point until = Clock::now() + budget;
        // Yielding rather than pausing: the thread that brings the data may be waiting
        // for this very CPU.
        while (!read_hint_.load(std::memory_order_acquire) && Clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        continue;
      }
    }
    ++read_waiters_;
    read_cv_.wait(lock);
    --read_waiters_;
  }
}

Result<size_t> UDPSession::TryRead(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  auto r = core_.TryRead(buf);
  if (!r) {
    if (Is(r.error(), ErrWouldBlock())) read_hint_.store(false, std::memory_order_relaxed);
    return r;
  }
  // Inside the readable hook the batch's ACKs are still pending and go out right after
  // it, and the receive path sets the timer from what is left then: a deadline taken
  // here (the interval flush of those ACKs) would only wake the timer for nothing.
  if (in_hook_) return r;
  const auto earlier = EarlierUpdateLocked(Clock::now());
  lock.unlock();
  Reschedule(earlier);
  return r;
}

void UDPSession::WaitReadable() {
  std::unique_lock lock(mu_);
  ++read_waiters_;
  read_cv_.wait(lock, [this] {
    return reader_poked_ || core_.Readable() || core_.Closed() || core_.HasReadError();
  });
  --read_waiters_;
  reader_poked_ = false;
}

void UDPSession::WakeReader() {
  {
    std::lock_guard lock(mu_);
    reader_poked_ = true;
  }
  read_cv_.notify_all();
}

void UDPSession::SetReadableHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  if (hook) {
    readable_hook_ = std::make_shared<const std::function<void()>>(std::move(hook));
  } else {
    readable_hook_.reset();
  }
}

Result<size_t> UDPSession::Write(std::span<const uint8_t> buf) { return write(buf, true); }

Result<size_t> UDPSession::WriteHeld(std::span<const uint8_t> buf) { return write(buf, false); }

void UDPSession::Flush() {
  std::optional<Clock::time_point> earlier;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    core_.Flush(MsSinceStart(now));
    earlier = EarlierUpdateLocked(now);
  }
  if (reply_watch_) reply_watch_->Sending();
  Kick(true);
  Reschedule(earlier);
}

Result<size_t> UDPSession::write(std::span<const uint8_t> buf, bool flush) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (has_send_error_.load(std::memory_order_acquire)) {
      std::lock_guard elock(send_error_mu_);
      core_.SetWriteError(*send_error_);
    }
    const Clock::time_point now = Clock::now();
    auto r = core_.TryWrite(buf, MsSinceStart(now), now, write_deadline_, flush);
    if (r) {
      // A held write leaves the timer to the Flush that follows it.
      const auto earlier = flush ? EarlierUpdateLocked(now) : std::nullopt;
      lock.unlock();
      if (flush && reply_watch_) reply_watch_->Sending();
      Kick(true);
      // After the datagram left: the timer's wake-up is off the packet's path.
      Reschedule(earlier);
      return r;
    }
    if (!Is(r.error(), ErrWouldBlock())) return r;
    ++write_waiters_;
    if (write_deadline_ == Clock::time_point{}) {
      write_cv_.wait(lock);
    } else {
      write_cv_.wait_until(lock, write_deadline_);
    }
    --write_waiters_;
  }
}

void UDPSession::SetWriteDeadline(Clock::time_point t) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }
  write_cv_.notify_all();
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lock(mu_);
  core_.SetNoDelay(nodelay, interval, resend, nc);
}

void UDPSession::SetWindowSize(int snd, int rcv) {
  std::lock_guard lock(mu_);
  core_.SetWindowSize(snd, rcv);
}

bool UDPSession::SetMtu(int mtu) {
  std::lock_guard lock(mu_);
  return core_.SetMtu(mtu);
}

void UDPSession::SetACKNoDelay(bool on) {
  std::lock_guard lock(mu_);
  core_.SetACKNoDelay(on);
}

void UDPSession::SetWriteDelay(bool on) {
  std::lock_guard lock(mu_);
  core_.SetWriteDelay(on);
}

Status UDPSession::SetReadBuffer(int bytes) { return socket_->SetReadBuffer(bytes); }
Status UDPSession::SetWriteBuffer(int bytes) { return socket_->SetWriteBuffer(bytes); }

size_t UDPSession::SendBuffers() const { return txq_->Buffers(); }

Result<UDPAddr> UDPSession::LocalAddr() const { return socket_->LocalAddr(); }

SessionStats UDPSession::Stats() const {
  SessionStats s;
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const SessionCounters& c = counters_;
  s.datagrams_in = ld(c.datagrams_in);
  s.bytes_in = ld(c.bytes_in);
  s.datagrams_out = ld(c.datagrams_out);
  s.bytes_out = ld(c.bytes_out);
  s.parity_in = ld(c.parity_in);
  s.parity_out = ld(c.parity_out);
  s.fec_rebuilt = ld(c.fec_rebuilt);
  s.fec_rebuild_failed = ld(c.fec_rebuild_failed);
  s.fec_adaptations = ld(c.fec_adaptations);
  s.data_in = ld(c.data_in);
  s.data_lost_in = ld(c.data_lost_in);
  s.drop_short = ld(c.drop_short);
  s.drop_foreign_addr = ld(c.drop_foreign_addr);
  s.drop_foreign_conv = ld(c.drop_foreign_conv);
  s.drop_malformed = ld(c.drop_malformed);
  s.drop_oob = ld(c.drop_oob);
  s.drop_oversize = ld(c.drop_oversize);
  s.send_errors = ld(c.send_errors);
  const KcpCounters& k = core_.kcp().Counters();
  s.segments_in = ld(k.segments_in);
  s.segments_out = ld(k.segments_out);
  s.retrans_timeout = ld(k.retrans_timeout);
  s.retrans_fast = ld(k.retrans_fast);
  s.srtt_ms = k.srtt_ms.load(std::memory_order_relaxed);
  s.rttvar_ms = k.rttvar_ms.load(std::memory_order_relaxed);
  return s;
}

// ---- send path ----

bool UDPSession::TryLockDrain() { return !drain_busy_.exchange(true, std::memory_order_seq_cst); }

void UDPSession::UnlockDrain() { drain_busy_.store(false, std::memory_order_seq_cst); }

void UDPSession::WakeSender() {
  if (!sender_sleeping_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard lock(park_mu_);
    park_signal_ = true;
  }
  park_cv_.notify_one();
}

void UDPSession::Kick(bool direct) {
  if (txq_->Empty()) return;
  if (direct && sender_sleeping_.load(std::memory_order_seq_cst) && TryLockDrain()) {
    DrainLocked(1);
    UnlockDrain();
  }
  // Whatever is left (also what another drainer may have missed while we held the
  // lock) is the send thread's.
  if (!txq_->Empty()) WakeSender();
}

void UDPSession::DrainLocked(size_t max_batches) {
  const int64_t now_ms = SteadyMs(Clock::now());
  net::SendSlot out[TxBatch::kCapacity];
  for (size_t b = 0; b < max_batches; ++b) {
    const uint64_t avail = txq_->Available();
    if (avail == 0) return;
    batch_.clear();
    uint64_t taken = 0;
    while (taken < avail && batch_.HasRoom(framer_.ParityShards())) {
      framer_.Frame(txq_->Peek(taken), now_ms, &batch_);
      ++taken;
    }
    size_t parity = 0, bytes = 0, handed = 0;
    for (size_t i = 0; i < batch_.size(); ++i) {
      const std::span<const uint8_t> d = batch_[i];
      out[i] = net::SendSlot{d.data(), static_cast<uint32_t>(d.size()), &remote_sa_};
    }
    std::optional<Error> failure;
    for (size_t from = 0; from < batch_.size();) {
      const net::SendResult r =
          socket_->SendBatch(std::span<const net::SendSlot>(out + from, batch_.size() - from));
      for (size_t i = from; i < from + r.sent; ++i) {
        bytes += out[i].len;
        if (batch_.IsParity(i)) ++parity;
      }
      handed += r.sent;
      from += r.sent;
      if (!r.error) break;
      SessionCounters::Add(counters_.send_errors);
      if (!Is(*r.error, net::ErrTransientSend())) {
        failure = r.error;
        break;
      }
      // Only this datagram is lost (KCP resends what mattered, FEC may rebuild it); the
      // network may be back for the next one.
      ++from;
    }
    SessionCounters::Add(counters_.datagrams_out, handed);
    SessionCounters::Add(counters_.bytes_out, bytes);
    SessionCounters::Add(counters_.parity_out, parity);
    txq_->Release(taken);
    if (failure) {
      // The rest of this batch is dropped; later Writes report the failure.
      {
        std::lock_guard lock(send_error_mu_);
        if (!send_error_) send_error_ = *failure;
      }
      has_send_error_.store(true, std::memory_order_release);
      // A writer waiting for room learns of it when it wakes.
      write_cv_.notify_all();
    }
  }
}

void UDPSession::SendLoop() {
  SetThreadName("kcp-send");
  for (;;) {
    if (!txq_->Empty() && TryLockDrain()) {
      DrainLocked(SIZE_MAX);
      UnlockDrain();
    }
    std::unique_lock lock(park_mu_);
    if (stop_sender_ && txq_->Empty()) return;
    sender_sleeping_.store(true, std::memory_order_seq_cst);
    // Re-check after announcing sleep: a producer that saw us awake has queued before
    // this load. If another thread holds the drain lock, it looks again when it lets
    // go and wakes us.
    if (!txq_->Empty() && !drain_busy_.load(std::memory_order_seq_cst)) {
      sender_sleeping_.store(false, std::memory_order_seq_cst);
      continue;
    }
    park_cv_.wait(lock, [this] { return park_signal_ || stop_sender_; });
    park_signal_ = false;
    sender_sleeping_.store(false, std::memory_order_seq_cst);
  }
}

// ---- close ----

Status UDPSession::Close() { return CloseInternal(); }

Status UDPSession::CloseInternal() {
  if (close_called_.exchange(true)) return Fail(ErrClosedSession());
  {
    std::lock_guard lock(mu_);
    (void)core_.Close(NowMs());  // the last full flush
    read_hint_.store(true, std::memory_order_release);
  }
  read_cv_.notify_all();
  write_cv_.notify_all();
  Kick(true);
  UpdateTimer::Get().Remove(timer_id_);
  {
    std::lock_guard lock(park_mu_);
    stop_sender_ = true;
  }
  park_cv_.notify_one();
  // Joining from the send thread itself cannot happen: it runs no user code.
  if (send_thread_.joinable()) send_thread_.join();
  // A writer that queued before the close may still be sending on its own thread;
  // taking the drain lock waits for it, and keeping it stops any later attempt.
  while (!TryLockDrain()) std::this_thread::yield();
  if (own_socket_) {
    socket_->ShutdownRead();
    if (recv_thread_.joinable() && recv_thread_.get_id() != std::this_thread::get_id()) {
      recv_thread_.join();
    }
    socket_->Close();
  } else if (auto l = listener_.lock()) {
    l->Forget(remote_sa_, conv_, this);
  }
  return Ok();
}

// ---- dial ----

Result<std::shared_ptr<UDPSession>> DialWithOptions(std::string_view host_port, int data_shards,
                                                    int parity_shards) {
  auto addr = net::ResolveUDPAddr(host_port);
  if (!addr) return Fail(addr.error());
  const bool v4 = addr->ip.Empty() || addr->ip.IsV4();
  auto sock = net::UdpSocket::Open(v4 ? net::UdpSocket::Family::kV4 : net::UdpSocket::Family::kDual,
                                   UDPAddr{});
  if (!sock) return Fail(sock.error());
  auto sa =
      (*sock)->MakeSockAddr(addr->ip.Empty() ? UDPAddr{IP::V4(127, 0, 0, 1), addr->port} : *addr);
  if (!sa) return Fail(sa.error());
  auto conv = SecureRandomU32();
  if (!conv) return Fail(conv.error());
  UDPSession::Setup setup;
  setup.conv = *conv;
  setup.data_shards = data_shards;
  setup.parity_shards = parity_shards;
  setup.socket = std::shared_ptr<net::UdpSocket>(std::move(*sock));
  setup.own_socket = true;
  setup.remote = *addr;
  setup.remote_sa = *sa;
  auto s = std::make_shared<UDPSession>(UDPSession::Key{}, std::move(setup));
  s->StartReceiver();
  return s;
}

}  // namespace veyra::kcp
