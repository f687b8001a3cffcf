/*
 * Keeps a ring of one sample per second and derives window figures from it. Sample turns each
 * cumulative reading into per-second differences against the previous reading of the same
 * connection. It pushes empty gap samples for the seconds missed, then the new sample, through
 * pushLocked. Figures walks the ring from newest to oldest to sum counters and work out loss,
 * repair and jitter. One mutex guards the ring, head, previous reading and version.
 */
#include "client/core/link_quality.h"

#include <fmt/format.h>

#include <algorithm>

namespace veyra::core {

namespace {

// Nanoseconds per second; readings less than half of this apart are dropped.
constexpr int64_t kSecond = 1'000'000'000;

// b - a of a counter that only grows within one connection; 0 if it went back.
uint64_t delta(uint64_t a, uint64_t b) { return b >= a ? b - a : 0; }

// Negative values become 0 and values above INT32_MAX are capped, so any ping fits an int32.
int32_t clampMs(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

}  // namespace

int32_t LinkSample::LatencyMs() const {
  // A gap sample has no latency.
  if (!up) return -1;
  if (srttMs >= 0) return srttMs;
  return pingMs;
}

void LinkQuality::Sample(int64_t nowNanos, const LinkReading& r) {
  std::lock_guard lock(mu_);
  int64_t gap = 0;
  if (lastAt_) {
    const int64_t since = nowNanos - *lastAt_;
    // Returning before lastAt_ is updated keeps the accepted reading's time as the base for the
    // next one.
    if (since < kSecond / 2) return;  // a second reading in the same second
    // Whole seconds missed between the two readings (a re-dial, a stalled thread).
    gap = std::min<int64_t>((since + kSecond / 2) / kSecond - 1, kSeconds);
  }
  // Gap worked example: since 3.4 s gives (3.4+0.5)/1 = 3, minus 1, so 2 gap samples; since 0.7 s
  // gives 0. The cap of kSeconds means a long outage at most refills the whole ring.
  lastAt_ = nowNanos;
  for (int64_t i = 0; i < gap; ++i) pushLocked(LinkSample{});

  LinkSample s;
  s.up = true;
  s.srttMs = std::max(r.transport.srtt_ms, -1);
  s.rttvarMs = std::max(r.transport.rttvar_ms, 0);
  // A null connection never counts as the same one, so such a reading always has zero counters.
  const bool sameConnection = connection_ == r.connection && r.connection != nullptr;
  // The Ping's round trip belongs to the connection (0 before its first Pong); the Pong
  // counter is the client's and tells whether one came in since the last reading.
  if (r.pingNanos > 0 && r.pongs != previous_.pongs) s.pingMs = clampMs(r.pingNanos / 1'000'000);
  // The first reading of a connection leaves every counter at 0 and only serves as the baseline.
  if (sameConnection) {
    const kcp::SessionStats& a = previous_.transport;
    const kcp::SessionStats& b = r.transport;
    s.sent = delta(a.datagrams_out, b.datagrams_out);
    s.received = delta(a.datagrams_in, b.datagrams_in);
    // Timeout and fast retransmissions are counted together.
    s.resent = delta(a.retrans_timeout + a.retrans_fast, b.retrans_timeout + b.retrans_fast);
    s.rebuilt = delta(a.fec_rebuilt, b.fec_rebuilt);
    s.lost = delta(a.data_lost_in, b.data_lost_in);
    s.dataIn = delta(a.data_in, b.data_in);
  }
  connection_ = r.connection;
  // Stored even when the connection changed, so this reading becomes the next baseline.
  previous_ = r;
  pushLocked(s);
}

void LinkQuality::pushLocked(const LinkSample& s) {
  // The ring grows by push_back up to kSeconds slots. After that, head_ is the oldest slot, which
  // is overwritten before head_ advances.
  if (ring_.size() < static_cast<size_t>(kSeconds)) {
    ring_.push_back(s);
  } else {
    ring_[head_] = s;
    head_ = (head_ + 1) % ring_.size();
  }
  ++version_;
}

void LinkQuality::Clear() {
  std::lock_guard lock(mu_);
  // With lastAt_ reset, the next Sample leaves no gap before it.
  ring_.clear();
  head_ = 0;
  lastAt_.reset();
  connection_ = nullptr;
  previous_ = LinkReading{};
  ++version_;
}

std::vector<LinkSample> LinkQuality::Samples() const {
  std::lock_guard lock(mu_);
  std::vector<LinkSample> out;
  out.reserve(ring_.size());
  // Rotates from head_ so the oldest sample comes first; until the ring is full, head_ stays 0.
  for (size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

uint64_t LinkQuality::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

LinkFigures LinkQuality::Figures(int seconds) const {
  std::lock_guard lock(mu_);
  return figuresLocked(seconds);
}

LinkFigures LinkQuality::figuresLocked(int seconds) const {
  LinkFigures f;
  const size_t n = ring_.size();
  // A negative window counts as 0, and one longer than the ring is cut to its size.
  const size_t take = std::min(n, static_cast<size_t>(std::max(seconds, 0)));
  int64_t rttvarSum = 0;
  int rttvarCount = 0;
  // Newest first, so the first latency found is the newest one.
  for (size_t k = 0; k < take; ++k) {
    // k = 0 is the newest sample: with n = 120 and head_ = 5 it reads slot 4.
    const LinkSample& s = ring_[(head_ + n - 1 - k) % n];
    // Gaps add neither a second nor any counts.
    if (!s.up) continue;
    ++f.seconds;
    f.sent += s.sent;
    f.received += s.received;
    f.resent += s.resent;
    f.rebuilt += s.rebuilt;
    f.lost += s.lost;
    f.dataIn += s.dataIn;
    // If the newest connected sample has no latency (-1), the next older one is tried.
    if (f.latencyMs < 0) f.latencyMs = s.LatencyMs();
    // Jitter averages only samples that had a smoothed round trip.
    if (s.srttMs >= 0) {
      rttvarSum += s.rttvarMs;
      ++rttvarCount;
    }
  }
  // Example: dataIn 996, lost 4, rebuilt 3 gives lossBefore 0.004, lossAfter 1/1000 = 0.001 and
  // repairedShare 0.75.
  const uint64_t expected = f.dataIn + f.lost;
  if (expected > 0) {
    f.lossBefore = static_cast<double>(f.lost) / static_cast<double>(expected);
    // Rebuilt can exceed lost, so unrepaired is floored at 0.
    const uint64_t unrepaired = f.lost > f.rebuilt ? f.lost - f.rebuilt : 0;
    f.lossAfter = static_cast<double>(unrepaired) / static_cast<double>(expected);
  }
  if (f.lost > 0) {
    f.repairedShare = std::min(1.0, static_cast<double>(f.rebuilt) / static_cast<double>(f.lost));
  }
  if (rttvarCount > 0) f.jitterMs = static_cast<double>(rttvarSum) / rttvarCount;
  return f;
}

// For example, 0.004 gives "0.4%".
std::string PercentText(double share) { return fmt::format("{:.1f}%", share * 100.0); }

std::string LinkLine(const LinkFigures& f) {
  return fmt::format("loss {} - repaired {} - resent {}", PercentText(f.lossBefore), f.rebuilt,
                     f.resent);
}

std::string LinkStatusFields(const LinkFigures& f) {
  // Jitter is rounded half up: 2.5 ms prints as 3.
  return fmt::format("loss={} loss_after_fec={} jitter={}ms", PercentText(f.lossBefore),
                     PercentText(f.lossAfter), static_cast<int64_t>(f.jitterMs + 0.5));
}

}  // namespace veyra::core
