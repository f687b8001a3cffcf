// Internal to veyra_kcp: the state a Listener shares with its sessions (which hold it
// weakly, to leave the listener when they close).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "shared/base/error.h"
#include "shared/net/net.h"

namespace veyra::kcp {

class UDPSession;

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

struct ListenerState {
  int data_shards = 0;
  int parity_shards = 0;
  std::shared_ptr<net::UdpSocket> socket;
  std::thread recv_thread;

  mutable std::mutex mu;
  std::condition_variable accept_cv;
  bool closed = false;
  std::optional<Error> read_error;
  std::unordered_map<PeerKey, std::shared_ptr<UDPSession>, PeerKeyHash> sessions;
  // The session of each address that sent the latest data datagram (conv 0 keys).
  std::unordered_map<PeerKey, std::shared_ptr<UDPSession>, PeerKeyHash> by_addr;
  std::deque<std::shared_ptr<UDPSession>> backlog;

  struct Counters {
    std::atomic<uint64_t> datagrams_in{0}, sessions_created{0}, drop_short{0}, drop_oversize{0};
    std::atomic<uint64_t> drop_unroutable{0}, drop_backlog_full{0}, drop_oob{0};
  } counters;

  // A closing session leaves the routing tables.
  void Forget(const net::SockAddr& from, uint32_t conv, const UDPSession* s);
};

}  // namespace veyra::kcp
