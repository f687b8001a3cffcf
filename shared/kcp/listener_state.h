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
#include "shared/kcp/listener_route.h"
#include "shared/net/net.h"

namespace veyra::kcp {

class UDPSession;

struct ListenerState {
  int data_shards = 0;
  int parity_shards = 0;
  std::shared_ptr<net::UdpSocket> socket;
  std::thread recv_thread;

  // Routing by (address, conv). Lock order: its lock, then mu (a new session).
  RouteTable<UDPSession> routes;

  mutable std::mutex mu;  // guards what follows
  std::condition_variable accept_cv;
  bool closed = false;
  std::optional<Error> read_error;
  std::deque<std::shared_ptr<UDPSession>> backlog;
  std::atomic<uint64_t> drop_backlog_full{0};  // new peers while the backlog is full

  // A closing session leaves the routing tables.
  void Forget(const net::SockAddr& from, uint32_t conv, const UDPSession* s);
};

}  // namespace veyra::kcp
