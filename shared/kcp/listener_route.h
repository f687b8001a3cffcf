// Routing of a listening socket's datagrams to server-side sessions, shared by the
// transport's Listener and the server's session workers.
//
// A datagram is routed by the peer's address and the conversation id of its first
// segment; parity datagrams (which carry no conv) go to the session of their address
// that sent the latest data datagram. A datagram of an unknown (address, conv) whose
// first segment is well formed is offered to the owner's `make`, which decides whether
// a session comes of it. Everything else is dropped and counted.
//
// Thread safety: Route runs on one receive thread per table; Forget, Close, Snapshot,
// Size and the counters may be used from any thread. Lock order: the table's lock, then
// whatever the owner's `make` takes (nothing of the table's); nothing else runs under it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "shared/base/endian.h"
#include "shared/kcp/fec/fec.h"
#include "shared/kcp/kcp.h"
#include "shared/kcp/session_core.h"
#include "shared/net/net.h"

namespace veyra::kcp {

struct PeerKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint32_t conv = 0;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
      h ^= v;
      h *= 1099511628211ull;
    };
    for (uint8_t b : k.ip) mix(b);
    mix(k.port);
    mix(k.conv);
    return static_cast<size_t>(h);
  }
};

// The (address, conv) key of a datagram source; conv 0 for the address alone.
PeerKey MakePeerKey(const net::SockAddr& from, uint32_t conv);

// A first segment that could start a session: a whole header, a known cmd, and a
// length within the datagram.
inline bool WellFormedSegment(const uint8_t* p, size_t avail) {
  if (avail < kSegmentHeader) return false;
  const uint8_t cmd = p[4];
  if (cmd < kCmdPush || cmd > kCmdWindowAnswer) return false;
  return LoadLE32(p + 20) <= avail - kSegmentHeader;
}

struct RouteCounters {
  std::atomic<uint64_t> datagrams_in{0}, sessions_created{0};
  std::atomic<uint64_t> drop_short{0};       // too short to route
  std::atomic<uint64_t> drop_oversize{0};    // longer than the receive buffer
  std::atomic<uint64_t> drop_unroutable{0};  // parity or malformed data of no known session
  std::atomic<uint64_t> drop_oob{0};

  static void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static uint64_t Load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

template <class S>
class RouteTable {
 public:
  using Ptr = std::shared_ptr<S>;

  // The session `slot` belongs to; nullptr when it is dropped. For a well-formed first
  // segment of an unknown (address, conv), make(from, conv, segments) returns the new
  // session, or nullptr to refuse it (the owner counts its refusals); the new session is
  // routed to from then on. make runs under the table's lock: it must not call back
  // into the table (Forget, Close, Size), nor close a session it made.
  template <class Make>
  Ptr Route(const net::RecvSlot& slot, Make&& make) {
    RouteCounters::Bump(counters.datagrams_in);
    if (slot.truncated) {
      RouteCounters::Bump(counters.drop_oversize);
      return nullptr;
    }
    if (slot.len < kMinDatagram) {
      RouteCounters::Bump(counters.drop_short);
      return nullptr;
    }
    const uint8_t* d = slot.buf;
    const uint16_t kind = LoadLE16(d + 4);
    const uint8_t* first = nullptr;  // the first segment, when the datagram names a conv
    size_t avail = 0;
    if (kind == fec::kTypeData) {
      if (slot.len >= kFecHeader + kSegmentHeader) {
        first = d + kFecHeader;
        avail = slot.len - kFecHeader;
      }
    } else if (kind == fec::kTypeOOB) {
      RouteCounters::Bump(counters.drop_oob);
      return nullptr;
    } else if (kind != fec::kTypeParity && slot.len >= kSegmentHeader) {
      first = d;  // bare KCP
      avail = slot.len;
    }

    const PeerKey addr_key = MakePeerKey(slot.from, 0);
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (first == nullptr) {
      auto it = by_addr_.find(addr_key);
      if (it == by_addr_.end()) {
        RouteCounters::Bump(counters.drop_unroutable);
        return nullptr;
      }
      return it->second;
    }
    const uint32_t conv = LoadLE32(first);
    const PeerKey key = MakePeerKey(slot.from, conv);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      // Nearly always the same session as before: no reference count to touch then.
      Ptr& latest = by_addr_[addr_key];
      if (latest != it->second) latest = it->second;
      return it->second;
    }
    if (!WellFormedSegment(first, avail)) {
      RouteCounters::Bump(counters.drop_unroutable);
      return nullptr;
    }
    // Under the lock: a session is routed to before anyone else can see it (and close
    // it), so a closed one never stays in the tables.
    Ptr s = make(slot.from, conv, std::span<const uint8_t>(first, avail));
    if (!s) return nullptr;
    sessions_[key] = s;
    by_addr_[addr_key] = s;
    RouteCounters::Bump(counters.sessions_created);
    return s;
  }

  // A closing session leaves the tables (only its own entries).
  void Forget(const net::SockAddr& from, uint32_t conv, const S* s) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(MakePeerKey(from, conv));
    if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
    auto at = by_addr_.find(MakePeerKey(from, 0));
    if (at != by_addr_.end() && at->second.get() == s) by_addr_.erase(at);
  }

  // Empties the tables and routes nothing from then on; returns the sessions it held.
  std::vector<Ptr> Close() {
    std::vector<Ptr> all;
    std::lock_guard lock(mu_);
    closed_ = true;
    all.reserve(sessions_.size());
    for (auto& [k, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
    by_addr_.clear();
    return all;
  }

  // The sessions routed to, without closing the table.
  std::vector<Ptr> Snapshot() const {
    std::vector<Ptr> all;
    std::lock_guard lock(mu_);
    all.reserve(sessions_.size());
    for (auto& [k, s] : sessions_) all.push_back(s);
    return all;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

  RouteCounters counters;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<PeerKey, Ptr, PeerKeyHash> sessions_;
  // The session of each address that sent the latest data datagram (conv 0 keys).
  std::unordered_map<PeerKey, Ptr, PeerKeyHash> by_addr_;
};

// Hands a received batch to its sessions: consecutive datagrams of one session (dropped
// ones in between do not count) go to deliver(session, run) as one run, in arrival
// order. targets[i] is the session of slots[i] (nullptr: dropped); they are released
// afterwards.
template <class S, class Deliver>
void DeliverRuns(std::span<const net::RecvSlot> slots, std::span<std::shared_ptr<S>> targets,
                 Deliver&& deliver) {
  net::RecvSlot run[net::kMaxBatch];
  const size_t n = std::min({slots.size(), targets.size(), net::kMaxBatch});
  for (size_t i = 0; i < n;) {
    if (!targets[i]) {
      ++i;
      continue;
    }
    size_t k = 0, j = i;
    for (; j < n && (!targets[j] || targets[j] == targets[i]); ++j) {
      if (targets[j]) run[k++] = slots[j];
    }
    deliver(targets[i], std::span<const net::RecvSlot>(run, k));
    i = j;
  }
  for (size_t i = 0; i < n; ++i) targets[i].reset();
}

}  // namespace veyra::kcp
