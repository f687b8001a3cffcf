#include "shared/kcp/reply_watch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#ifdef __linux__
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include "shared/base/sync.h"

namespace veyra::kcp {

namespace {

// Samples are capped here; the average starts here too, so that a session polls only
// after it has seen answers come back quickly.
constexpr int64_t kSampleCapNs = 4 * ReplyWatch::kMaxPollNs;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

ReplyWatch::ReplyWatch() : answer_avg_ns_(kSampleCapNs) {
#ifdef __linux__
  // Without the eventfd the receive thread simply sleeps until data comes.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
}

ReplyWatch::~ReplyWatch() {
#ifdef __linux__
  if (wake_fd_ >= 0) ::close(wake_fd_);
#endif
}

int64_t ReplyWatch::PollBudgetNs() const {
  const int64_t avg = answer_avg_ns_.load(std::memory_order_relaxed);
  if (avg >= kMaxPollNs) return 0;
  return std::min(kMaxPollNs, 2 * avg + 20'000);
}

void ReplyWatch::Sending() {
  // The oldest unanswered send is the one the next datagram is timed against.
  int64_t none = 0;
  sent_ns_.compare_exchange_strong(none, NowNs(), std::memory_order_seq_cst);
  if (wake_fd_ < 0 || PollBudgetNs() == 0) return;
  // Pairs with the receive thread's parked_ store and sent_ns_ load before it sleeps:
  // either it sees this send, or this sees it parked and nudges it.
  if (!parked_.exchange(false, std::memory_order_seq_cst)) return;
#ifdef __linux__
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof(one)) == sizeof(one)) {
    nudges_.fetch_add(1, std::memory_order_relaxed);
  }
#endif
}

void ReplyWatch::Settle(int64_t since_ns, int64_t waited_ns) {
  // Only the receive thread writes the average.
  const int64_t sample = std::clamp<int64_t>(waited_ns, 0, kSampleCapNs);
  const int64_t avg = answer_avg_ns_.load(std::memory_order_relaxed);
  answer_avg_ns_.store(avg + (sample - avg) / 4, std::memory_order_relaxed);
  // A newer send (after this one was answered) stays for the next datagram.
  sent_ns_.compare_exchange_strong(since_ns, 0, std::memory_order_seq_cst);
}

void ReplyWatch::Arrived() {
  const int64_t since = sent_ns_.load(std::memory_order_seq_cst);
  if (since != 0) Settle(since, NowNs() - since);
}

Result<size_t> ReplyWatch::Receive(net::UdpSocket& sock, std::span<net::RecvSlot> slots) {
  for (;;) {
    const int64_t since = sent_ns_.load(std::memory_order_seq_cst);
    const int64_t budget = PollBudgetNs();
    if (since != 0 && budget > 0) {
      const int64_t until = since + budget;
      for (;;) {
        auto n = sock.RecvBatch(slots, false);
        if (!n || *n > 0) return n;
        if (NowNs() >= until) break;
        std::this_thread::yield();
      }
      // No answer within the poll: the wait counts as a long one.
      Settle(since, kSampleCapNs);
      continue;
    }
    auto n = Park(sock, slots);
    if (!n || *n > 0) return n;
  }
}

Result<size_t> ReplyWatch::Park(net::UdpSocket& sock, std::span<net::RecvSlot> slots) {
#ifdef __linux__
  if (wake_fd_ >= 0) {
    parked_.store(true, std::memory_order_seq_cst);
    if (sent_ns_.load(std::memory_order_seq_cst) != 0 && PollBudgetNs() > 0) {
      // A send came in since the last look: poll for its answer instead.
      parked_.store(false, std::memory_order_relaxed);
      return size_t{0};
    }
    pollfd p[2] = {{sock.NativeHandle(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // ShutdownRead makes the socket readable, which ends the wait.
    const int r = ::poll(p, 2, -1);
    parked_.store(false, std::memory_order_relaxed);
    if (r > 0 && (p[1].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof(count));
    }
    if (r < 0 && errno != EINTR) return sock.RecvBatch(slots, true);
    return sock.RecvBatch(slots, false);
  }
#endif
  return sock.RecvBatch(slots, true);
}

}  // namespace veyra::kcp
