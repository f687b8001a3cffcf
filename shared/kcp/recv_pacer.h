// Internal to veyra_kcp: how a receive thread waits for its next batch. When recent
// batches came close together (a ping-pong, a bulk transfer), it polls the socket
// without blocking, yielding the CPU between polls, for a bounded time before it blocks:
// a thread blocked in the kernel costs a wake-up of several microseconds for every
// datagram. When traffic is sparse (game traffic between frames) it blocks at once and
// costs no CPU.
//
// Thread safety: one receive thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "shared/base/sync.h"
#include "shared/kcp/reply_watch.h"
#include "shared/net/net.h"

namespace veyra::kcp {

class RecvPacer {
 public:
  static constexpr int64_t kLimitNs = 100'000;

  // watch (may be null): the session's writers tell when an answer is due.
  Result<size_t> Receive(net::UdpSocket& sock, std::span<net::RecvSlot> slots,
                         ReplyWatch* watch = nullptr) {
    if (avg_gap_ns_ < kLimitNs) {
      const auto budget = std::chrono::nanoseconds(std::min(kLimitNs, 2 * avg_gap_ns_ + 10'000));
      const Clock::time_point until = Clock::now() + budget;
      for (;;) {
        auto n = sock.RecvBatch(slots, false);
        if (!n || *n > 0) {
          Record();
          return n;
        }
        if (Clock::now() >= until) break;
        std::this_thread::yield();
      }
    }
    auto n = watch ? watch->Receive(sock, slots) : sock.RecvBatch(slots, true);
    Record();
    return n;
  }

  // The batch has been handled: the next gap starts now.
  void Handled() { idle_since_ = Clock::now(); }

 private:
  void Record() {
    const int64_t gap = std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - idle_since_).count(),
        100 * kLimitNs);
    avg_gap_ns_ += (gap - avg_gap_ns_) / 4;
  }

  Clock::time_point idle_since_ = Clock::now();
  int64_t avg_gap_ns_ = 100 * kLimitNs;
};

}  // namespace veyra::kcp
