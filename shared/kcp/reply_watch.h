// Internal to veyra_kcp: a client session's receive thread, told by its writers that a
// message just left, polls the socket for the answer for a short while instead of
// sleeping in the kernel. Waking a thread that sleeps on an idle core costs tens of
// microseconds (the core has to leave its idle state first), as much as the answer takes
// to come back over a short path; the writer's nudge wakes the receive thread while the
// message is still on its way, so that it is awake when the answer arrives.
//
// It only does so while answers have recently come back soon after what was sent (a
// ping, a request and its response, a TCP stream and its ACKs): a moving average of the
// time from a send to the next datagram decides whether, and how long, to poll. One-way
// traffic and sparse game traffic, whose datagrams arrive independently of what was
// sent, keep the average high and cost neither nudges nor polling; neither does an idle
// session.
//
// Thread safety: Sending from any writer thread, Receive from the one receive thread; a
// ShutdownRead of the socket wakes a waiting Receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "shared/net/net.h"

namespace veyra::kcp {

class ReplyWatch {
 public:
  // Longest poll after a send; answers slower than this are waited for asleep.
  static constexpr int64_t kMaxPollNs = 400'000;

  ReplyWatch();
  ~ReplyWatch();
  ReplyWatch(const ReplyWatch&) = delete;
  ReplyWatch& operator=(const ReplyWatch&) = delete;

  // A writer's message is about to leave: called before the send, so that the nudged
  // thread wakes while the datagram is on its way rather than after it left.
  void Sending();

  // The receive thread's wait for its next batch (blocking): a batch (never 0 datagrams)
  // or the socket's error.
  Result<size_t> Receive(net::UdpSocket& sock, std::span<net::RecvSlot> slots);
  // The receive thread got a batch (however it waited for it).
  void Arrived();

  // How long the receive thread polls after a send at the moment (0: it sleeps).
  int64_t PollBudgetNs() const;
  // Times a writer woke the sleeping receive thread to poll.
  uint64_t Nudges() const { return nudges_.load(std::memory_order_relaxed); }

 private:
  // The datagram after the send at since_ns came waited_ns after it (or none came within
  // the poll): feeds the average, and the send counts as answered.
  void Settle(int64_t since_ns, int64_t waited_ns);
  // Sleeps until the socket is readable or a writer nudges: a batch, or 0 (nudged).
  Result<size_t> Park(net::UdpSocket& sock, std::span<net::RecvSlot> slots);

  // When the latest unanswered send left (steady clock, ns; 0: none).
  std::atomic<int64_t> sent_ns_{0};
  // Moving average of the time from a send to the next datagram (ns).
  std::atomic<int64_t> answer_avg_ns_;
  // The receive thread sleeps in the kernel (or is about to).
  std::atomic<bool> parked_{false};
  std::atomic<uint64_t> nudges_{0};
  int wake_fd_ = -1;  // eventfd on Linux; elsewhere no nudge (the thread just sleeps)
};

}  // namespace veyra::kcp
