// A deterministic two-endpoint simulation of the transport: each endpoint is the
// session core (segment layer, FEC decoder, datagram framing) plus the send stage (FEC
// encoder), exactly as the real session runs them, minus sockets and threads. The
// endpoints talk over an in-memory link with a fake millisecond clock and seeded loss,
// reordering and duplication.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "shared/kcp/session_core.h"
#include "shared/net/net.h"

namespace veyra::kcp::sim {

using Bytes = std::vector<uint8_t>;

// The session core's output queue, as a list of datagrams.
class VectorQueue final : public DatagramQueue {
 public:
  uint8_t* Acquire() override {
    cur_.assign(kMaxDatagram, 0);
    return cur_.data();
  }
  void Commit(size_t len) override {
    cur_.resize(len);
    items.push_back(std::move(cur_));
    cur_ = Bytes();
  }
  std::deque<Bytes> items;

 private:
  Bytes cur_;
};

struct LinkConfig {
  double loss = 0;     // probability a datagram is lost
  double dup = 0;      // probability a datagram arrives twice
  double reorder = 0;  // probability a datagram is held back behind later ones
  int delay_ms = 5;    // one-way delay
  uint64_t seed = 1;
};

// One direction of the path.
class Link {
 public:
  explicit Link(LinkConfig c) : c_(c), rng_(c.seed) {}

  // Deterministic losses on top of the random ones: index counts the datagrams sent
  // over this link from 0.
  std::function<bool(uint64_t index, const Bytes& d)> drop_if;

  void Send(std::span<const uint8_t> d, int64_t now) {
    const uint64_t index = sent_++;
    Bytes b(d.begin(), d.end());
    log.push_back(b);
    if ((drop_if && drop_if(index, b)) || Chance(c_.loss)) {
      ++dropped_;
      return;
    }
    int64_t at = now + c_.delay_ms;
    if (Chance(c_.reorder)) at += 1 + static_cast<int64_t>(rng_() % (3 * c_.delay_ms + 10));
    if (Chance(c_.dup)) q_.emplace(std::make_pair(at + 1, seq_++), b);
    q_.emplace(std::make_pair(at, seq_++), std::move(b));
  }

  // Datagrams due by now, in arrival order.
  std::vector<Bytes> TakeDue(int64_t now) {
    std::vector<Bytes> out;
    while (!q_.empty() && q_.begin()->first.first <= now) {
      out.push_back(std::move(q_.begin()->second));
      q_.erase(q_.begin());
    }
    return out;
  }

  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  bool idle() const { return q_.empty(); }
  std::vector<Bytes> log;  // every datagram sent, lost or not

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  LinkConfig c_;
  std::mt19937_64 rng_;
  std::map<std::pair<int64_t, uint64_t>, Bytes> q_;
  uint64_t sent_ = 0, dropped_ = 0, seq_ = 0;
};

inline net::SockAddr Addr(uint8_t last, uint16_t port) {
  return *net::ToSockAddr(UDPAddr{IP::V4(10, 0, 0, last), port}, net::UdpSocket::Family::kV4);
}

class Endpoint {
 public:
  Endpoint(uint32_t conv, int data_shards, int parity_shards, net::SockAddr peer)
      : peer_sa(peer),
        core(conv, data_shards, parity_shards, peer, &queue, &counters),
        framer(data_shards, parity_shards) {
    // The client's settings, in the client's order.
    core.SetNoDelay(1, 10, 2, 1);
    core.SetWindowSize(4096, 4096);
    core.SetMtu(1390);
    core.SetACKNoDelay(true);
    core.SetWriteDelay(false);
  }

  // Frames what the core queued and puts it on the link, in batches as the session does.
  void Pump(int64_t now, Link& out) {
    while (!queue.items.empty()) {
      batch.clear();
      size_t taken = 0;
      while (taken < queue.items.size() && batch.HasRoom(framer.ParityShards())) {
        framer.Frame(queue.items[taken], now, &batch);
        ++taken;
      }
      for (size_t i = 0; i < batch.size(); ++i) out.Send(batch[i], now);
      for (size_t i = 0; i < taken; ++i) queue.items.pop_front();
    }
  }

  // One receive batch from `from`.
  void Receive(std::vector<Bytes>& dgrams, int64_t now, const net::SockAddr& from) {
    if (dgrams.empty()) return;
    for (Bytes& d : dgrams) {
      net::RecvSlot slot;
      slot.buf = d.data();
      slot.cap = static_cast<uint32_t>(d.size());
      slot.len = static_cast<uint32_t>(d.size());
      slot.from = from;
      core.Input(slot, static_cast<uint32_t>(now));
    }
    core.FinishInput(static_cast<uint32_t>(now));
  }
  void Receive(std::vector<Bytes>& dgrams, int64_t now) { Receive(dgrams, now, peer_sa); }

  // The session's timer: an update only when the core says one is needed.
  void Tick(int64_t now) {
    const auto at = core.NextUpdateTime(static_cast<uint32_t>(now));
    if (!at || Diff(*at, static_cast<uint32_t>(now)) > 0) return;
    core.Update(static_cast<uint32_t>(now));
    ++updates;
  }

  Result<size_t> Write(std::span<const uint8_t> b, int64_t now, int64_t deadline_ms = -1) {
    const Clock::time_point t{std::chrono::milliseconds(now)};
    const Clock::time_point dl = deadline_ms < 0
                                     ? Clock::time_point{}
                                     : Clock::time_point{std::chrono::milliseconds(deadline_ms)};
    return core.TryWrite(b, static_cast<uint32_t>(now), t, dl);
  }

  net::SockAddr peer_sa;
  SessionCounters counters;
  VectorQueue queue;
  SessionCore core;
  TxFramer framer;
  TxBatch batch;
  int64_t updates = 0;  // timer updates run
};

// Two endpoints, two links, one clock.
class Sim {
 public:
  static constexpr uint32_t kConv = 0x5eed1234;

  Sim(LinkConfig ab, LinkConfig ba, int a_data = 10, int a_parity = 3, int b_data = 10,
      int b_parity = 3)
      : addr_a(Addr(1, 40000)),
        addr_b(Addr(2, 7000)),
        a(kConv, a_data, a_parity, addr_b),
        b(kConv, b_data, b_parity, addr_a),
        ab_link(ab),
        ba_link(ba) {}

  // One millisecond: arrivals, timers, then what they produced goes out.
  void Step() {
    ++now;
    auto to_b = ab_link.TakeDue(now);
    b.Receive(to_b, now, addr_a);
    auto to_a = ba_link.TakeDue(now);
    a.Receive(to_a, now, addr_b);
    a.Tick(now);
    b.Tick(now);
    Pump();
  }
  void Pump() {
    a.Pump(now, ab_link);
    b.Pump(now, ba_link);
  }
  void RunFor(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) Step();
  }

  int64_t now = 1000;
  net::SockAddr addr_a, addr_b;
  Endpoint a, b;
  Link ab_link, ba_link;
};

}  // namespace veyra::kcp::sim
